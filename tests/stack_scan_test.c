/* SPDX-License-Identifier: Apache-2.0 */
/* Scans the stack below the caller after one keyed call and the caller's next first call of a library
   function for any 8 bytes of the key table, of a mangling's block keys or of its text; the natives run
   against a stand-in JNIEnv. Linux: it runs itself again through /proc/self/exe. */
#include <vmangle.h>

#include <jni.h>
#include <zorv_common_server_VMangle.h>

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* How deep below the scanning frame to look: well past the dynamic linker's lazy-binding frame, which
   saves the whole vector register file. */
#define SCAN_DEPTH 49152
#define MASK 0x5a
#define RUNS 64
#define TEXT_LEN 64

/* All four blocks of text and no zero fill: a block of zeros would make its mangled bytes the block
   key itself. */
static const char text[TEXT_LEN + 1] = "The 64 bytes of this text fill all four of the mangling's blocks";
/* The text mangled with the key strings "server" and "db" under the test key table. */
static const char text_mangled[] =
    "bb418f11f4416b74154331d3558a2f27fc76a9450562c0d277150c1b586e23a7"
    "93cf4be703b4cabd3d6bef356463de23faa70b838554234fa222af17fd0f9b9b";

/* The secrets, each byte XORed with MASK: the plain table and block keys never sit in this program's
   memory while it scans. */
static unsigned char masked_table[128];
static unsigned char masked_text[TEXT_LEN];
static unsigned char masked_block_keys[TEXT_LEN];
/* The stack below the scanning frame, each byte XORed with MASK. */
static unsigned char below[SCAN_DEPTH];
/* What the call gave (the mangled string, or the text unmangled), each byte XORed with MASK. */
static unsigned char masked_result[129];
static size_t result_len;

static int hex_value(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static int read_masked_table(const char *path)
{
    FILE *f = fopen(path, "r");
    int c, hi = -1, comment = 0, line_start = 1;
    size_t n = 0;
    if (!f) return -1;
    while ((c = getc(f)) != EOF) {
        if (c == '\n') {
            comment = 0;
            line_start = 1;
            continue;
        }
        if (line_start && c == '#') comment = 1;
        line_start = 0;
        if (comment || hex_value(c) < 0) continue;
        if (hi < 0) {
            hi = hex_value(c);
        } else if (n < sizeof masked_table) {
            masked_table[n++] = (unsigned char)(((hi << 4) | hex_value(c)) ^ MASK);
            hi = -1;
        }
    }
    fclose(f);
    return n == sizeof masked_table ? 0 : -1;
}

/* Fills the stack below the caller with zeros, so that only what comes after shows in the scan. */
__attribute__((noinline)) static void clear_stack(void)
{
    volatile unsigned char area[SCAN_DEPTH + 4096];
    for (size_t i = 0; i < sizeof area; ++i) area[i] = 0;
}

/* Copies the stack below this frame, masked. It calls nothing, so nothing it does writes below its own
   frame. */
__attribute__((noinline)) static void scan_stack(void)
{
    const volatile unsigned char *top = (const volatile unsigned char *)__builtin_frame_address(0);
    size_t i;
    for (i = 0; i < SCAN_DEPTH; ++i) below[i] = (unsigned char)(top[(ptrdiff_t)i - SCAN_DEPTH] ^ MASK);
}

/* Counts the 8-byte windows of the scanned stack that equal an 8-byte window of `secret` (`n` masked
   bytes); `deepest` becomes the depth of the deepest one below the caller, if deeper. */
static size_t windows_of(const unsigned char *secret, size_t n, long *deepest)
{
    size_t i, k, count = 0;
    for (i = 0; i + 8 <= SCAN_DEPTH; ++i) {
        for (k = 0; k + 8 <= n; ++k) {
            if (below[i] == secret[k] && memcmp(below + i, secret + k, 8) == 0) {
                ++count;
                if ((long)(SCAN_DEPTH - i) > *deepest) *deepest = (long)(SCAN_DEPTH - i);
                break;
            }
        }
    }
    return count;
}

/* A stand-in for the VM, enough for the natives' successful calls: the argument strings, the array of
   the text's bytes and the result's array. */
struct object {
    const char *bytes;
    size_t len;
};
static struct object first_string = {"server", 6}, second_string = {"db", 2}, text_string, text_bytes, other;

static jint JNICALL ensure_local_capacity(JNIEnv *env, jint capacity)
{
    (void)env, (void)capacity;
    return 0;
}

static jclass JNICALL find_class(JNIEnv *env, const char *name)
{
    (void)env, (void)name;
    return (jclass)&other;
}

static jmethodID JNICALL get_method_id(JNIEnv *env, jclass cls, const char *name, const char *signature)
{
    (void)env, (void)cls, (void)name, (void)signature;
    return (jmethodID)&other;
}

/* String.getBytes */
static jobject JNICALL call_object_method_v(JNIEnv *env, jobject string, jmethodID method, va_list args)
{
    (void)env, (void)method, (void)args;
    text_bytes = *(struct object *)string;
    return (jobject)&text_bytes;
}

static jthrowable JNICALL exception_occurred(JNIEnv *env)
{
    (void)env;
    return NULL;
}

static jsize JNICALL get_array_length(JNIEnv *env, jarray array)
{
    (void)env;
    return (jsize)((struct object *)array)->len;
}

static void JNICALL get_byte_array_region(JNIEnv *env, jbyteArray array, jsize start, jsize len, jbyte *buf)
{
    const char *bytes = ((struct object *)array)->bytes;
    jsize i;
    (void)env;
    for (i = 0; i < len; ++i) buf[i] = (jbyte)bytes[start + i];
}

static jbyteArray JNICALL new_byte_array(JNIEnv *env, jsize len)
{
    (void)env, (void)len;
    return (jbyteArray)&other;
}

/* The result's bytes, kept masked. */
static void JNICALL set_byte_array_region(JNIEnv *env, jbyteArray array, jsize start, jsize len, const jbyte *buf)
{
    jsize i;
    (void)env, (void)array;
    for (i = 0; i < len && (size_t)(start + i) < sizeof masked_result; ++i)
        masked_result[start + i] = (unsigned char)(buf[i] ^ MASK);
    result_len = (size_t)(start + len);
}

static jobject JNICALL new_object_v(JNIEnv *env, jclass cls, jmethodID method, va_list args)
{
    (void)env, (void)cls, (void)method, (void)args;
    return (jobject)&other;
}

static const char *JNICALL get_string_utf_chars(JNIEnv *env, jstring string, jboolean *is_copy)
{
    (void)env, (void)is_copy;
    return ((struct object *)string)->bytes;
}

static void JNICALL release_string_utf_chars(JNIEnv *env, jstring string, const char *chars)
{
    (void)env, (void)string, (void)chars;
}

static void JNICALL delete_local_ref(JNIEnv *env, jobject ref)
{
    (void)env, (void)ref;
}

static struct JNINativeInterface_ functions;
static JNIEnv vm = &functions;

static void make_vm(void)
{
    functions.EnsureLocalCapacity = ensure_local_capacity;
    functions.FindClass = find_class;
    functions.GetMethodID = get_method_id;
    functions.CallObjectMethodV = call_object_method_v;
    functions.ExceptionOccurred = exception_occurred;
    functions.GetArrayLength = get_array_length;
    functions.GetByteArrayRegion = get_byte_array_region;
    functions.NewByteArray = new_byte_array;
    functions.SetByteArrayRegion = set_byte_array_region;
    functions.NewObjectV = new_object_v;
    functions.GetStringUTFChars = get_string_utf_chars;
    functions.ReleaseStringUTFChars = release_string_utf_chars;
    functions.DeleteLocalRef = delete_local_ref;
}

/* Keeps what a call through the C interface gave, masked. */
static void keep_result(const char *s)
{
    for (result_len = 0; s[result_len] && result_len < sizeof masked_result; ++result_len)
        masked_result[result_len] = (unsigned char)(s[result_len] ^ MASK);
}

/* True when the call gave `want`. */
static int result_is(const char *want)
{
    size_t i;
    if (result_len != strlen(want)) return 0;
    for (i = 0; i < result_len; ++i)
        if ((masked_result[i] ^ MASK) != (unsigned char)want[i]) return 0;
    return 1;
}

__attribute__((noinline)) static int run(const char *what)
{
    char mangled[129], plain[65], line[62];
    unsigned char digest[16] = {0};
    MD5Context context;
    int mangling = 1;
    const char *want = text_mangled;
    size_t i, table_hits, key_hits = 0, text_hits = 0;
    long deepest = 0;

    make_vm();
    text_string.bytes = strncmp(what, "jni-", 4) == 0 && strcmp(what + 4, "unmangle") == 0 ? text_mangled : text;
    text_string.len = strlen(text_string.bytes);
    /* One keyed call that this process makes first and alone, so the library loads its table in it. */
    clear_stack();
    if (strcmp(what, "mangle") == 0) {
        get_final_config("server", "db", text, mangled, sizeof mangled);
        keep_result(mangled);
    } else if (strcmp(what, "unmangle") == 0) {
        if (return_first_file("server", "db", text_mangled, plain) == 0) keep_result(plain);
        want = text;
    } else if (strcmp(what, "jni-mangle") == 0) {
        Java_zorv_common_server_VMangle_mangle(&vm, NULL, (jstring)&first_string, (jstring)&second_string,
                                               (jstring)&text_string);
    } else if (strcmp(what, "jni-unmangle") == 0) {
        Java_zorv_common_server_VMangle_unmangle(&vm, NULL, (jstring)&first_string, (jstring)&second_string,
                                                 (jstring)&text_string);
        want = text;
    } else if (strcmp(what, "keyed-digest") == 0) {
        QK_MD5Init(&context);
        QK_MD5Update(&context, (const unsigned char *)"abc", 3);
        check_system_time(digest, &context);
        mangling = 0;
    } else {
        fprintf(stderr, "stack_scan_test: no keyed call named %s\n", what);
        return 2;
    }
    /* The first call of another library function, and its first calls of libc: each one resolved
       lazily would have the dynamic linker save the vector registers below this frame. */
    MD5DigestToLine(digest, line, sizeof line);
    scan_stack();

    table_hits = windows_of(masked_table, sizeof masked_table, &deepest);
    if (mangling) {
        if (!result_is(want)) {
            fprintf(stderr,
                    "stack_scan_test %s: not the expected result (is the test key table the one the "
                    "mangled text was made with?)\n",
                    what);
            return 2;
        }
        /* Each mangled byte is the block key's byte XOR the text's. */
        for (i = 0; i < TEXT_LEN; ++i) {
            masked_text[i] = (unsigned char)(text[i] ^ MASK);
            masked_block_keys[i] =
                (unsigned char)((hex_value(text_mangled[2 * i]) << 4 | hex_value(text_mangled[2 * i + 1])) ^ text[i] ^
                                MASK);
        }
        key_hits = windows_of(masked_block_keys, sizeof masked_block_keys, &deepest);
        text_hits = windows_of(masked_text, sizeof masked_text, &deepest);
    }
    if (table_hits + key_hits + text_hits != 0) {
        fprintf(stderr,
                "stack_scan_test %s: windows on the stack of the key table %lu, of the block keys %lu, "
                "of the text %lu, the deepest %ld bytes below the caller\n",
                what, (unsigned long)table_hits, (unsigned long)key_hits, (unsigned long)text_hits, deepest);
        return 1;
    }
    return 0;
}

/* Runs `what` in fresh processes, each with its stack at another place: whether the bytes that a
   lazy-binding resolver saves land in one 8-byte window depends on where the stack lies. */
static int drive(const char *self, const char *what)
{
    char pad[RUNS * 97 + 1];
    int run_no, leaked = 0;
    for (run_no = 0; run_no < RUNS; ++run_no) {
        int status;
        pid_t pid = fork();
        if (pid < 0) return 2;
        if (pid == 0) {
            memset(pad, 'x', (size_t)run_no * 97);
            pad[run_no * 97] = '\0';
            setenv("STACK_SCAN_PAD", pad, 1);
            execl("/proc/self/exe", self, what, "once", (char *)NULL);
            _exit(2);
        }
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return 2;
        leaked += WEXITSTATUS(status);
    }
    if (leaked) fprintf(stderr, "stack_scan_test %s: key bytes on the stack in %d of %d runs\n", what, leaked, RUNS);
    return leaked ? 1 : 0;
}

int main(int argc, char **argv)
{
    const char *key_file = getenv("VMANGLE_KEY_FILE");
    if (argc < 2) {
        fputs("usage: stack_scan_test mangle|unmangle|jni-mangle|jni-unmangle|keyed-digest\n", stderr);
        return 2;
    }
    if (argc == 2) return drive(argv[0], argv[1]);
    if (!key_file || read_masked_table(key_file) != 0) {
        fputs("stack_scan_test: no test key table in $VMANGLE_KEY_FILE\n", stderr);
        return 2;
    }
    return run(argv[1]);
}
