/* SPDX-License-Identifier: Apache-2.0 */
/* Scans the stack below the caller after one keyed call and the caller's next first call of a library
   function for any 8 bytes of the key table. Linux: it runs itself again through /proc/self/exe. */
#include <vmangle.h>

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

/* The key table, each byte XORed with MASK: the plain table never sits in this program's memory. */
static unsigned char masked[128];
static size_t hits;
static ptrdiff_t deepest;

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
        } else if (n < sizeof masked) {
            masked[n++] = (unsigned char)(((hi << 4) | hex_value(c)) ^ MASK);
            hi = -1;
        }
    }
    fclose(f);
    return n == sizeof masked ? 0 : -1;
}

/* Fills the stack below the caller with zeros, so that only what comes after shows in the scan. */
__attribute__((noinline)) static void clear_stack(void)
{
    volatile unsigned char area[SCAN_DEPTH + 4096];
    for (size_t i = 0; i < sizeof area; ++i) area[i] = 0;
}

/* Compares every 8-byte window below this frame with every 8-byte window of the table. It calls
   nothing, so nothing it does writes below its own frame. */
__attribute__((noinline)) static void scan_stack(void)
{
    const volatile unsigned char *top = (const volatile unsigned char *)__builtin_frame_address(0);
    const volatile unsigned char *p;
    for (p = top - SCAN_DEPTH; p + 8 <= top; ++p) {
        size_t k, j;
        for (k = 0; k + 8 <= sizeof masked; ++k) {
            for (j = 0; j < 8 && (unsigned char)(p[j] ^ MASK) == masked[k + j]; ++j) {
            }
            if (j == 8) {
                ++hits;
                if (top - p > deepest) deepest = top - p;
                break;
            }
        }
    }
}

__attribute__((noinline)) static int run(const char *what)
{
    char mangled[129], plain[65], line[62];
    unsigned char digest[16] = {0};
    MD5Context context;

    /* One keyed call that this process makes first and alone, so the library loads its table in it. */
    clear_stack();
    if (strcmp(what, "mangle") == 0) {
        get_final_config("server", "db", "hunter2", mangled, sizeof mangled);
    } else if (strcmp(what, "unmangle") == 0) {
        if (return_first_file("server", "db", "875c8445a7", plain) != 0) return 2;
    } else if (strcmp(what, "keyed-digest") == 0) {
        QK_MD5Init(&context);
        QK_MD5Update(&context, (const unsigned char *)"abc", 3);
        check_system_time(digest, &context);
    } else {
        fprintf(stderr, "stack_scan_test: no keyed call named %s\n", what);
        return 2;
    }
    /* The first call of another library function, and its first calls of libc: each one resolved
       lazily would have the dynamic linker save the vector registers below this frame. */
    MD5DigestToLine(digest, line, sizeof line);
    scan_stack();
    if (hits != 0) {
        fprintf(stderr, "stack_scan_test %s: %lu windows of the key table on the stack, the deepest %ld bytes "
                        "below the caller\n",
                what, (unsigned long)hits, (long)deepest);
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
        fputs("usage: stack_scan_test mangle|unmangle|keyed-digest\n", stderr);
        return 2;
    }
    if (argc == 2) return drive(argv[0], argv[1]);
    if (!key_file || read_masked_table(key_file) != 0) {
        fputs("stack_scan_test: no test key table in $VMANGLE_KEY_FILE\n", stderr);
        return 2;
    }
    return run(argv[1]);
}
