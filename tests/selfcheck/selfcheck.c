/* SPDX-License-Identifier: Apache-2.0 */
/* The build's self-check: every published vector of vectors.txt through the built library, with no
   more than a C compiler and the C library, so that it runs where the product runs.
   Usage: selfcheck VECTORS   (VMANGLE_KEY_FILE names the test key table). Prints each failure and
   "vectors: N passed, N failed"; exits 0 when all passed, 1 when one failed, 2 on bad input. */
#include "vmangle.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Bounds every copy in this program. fgets stores at most 8191 characters of a line, and no field
   is longer than the text it came from, since an escape only shrinks, so unquote and split copy
   without checking the room left. */
#define MAX_LINE 8192
#define MAX_FIELDS 6

/* One field of a record: a byte string (unquoted, may hold zero bytes) or a bare word. */
typedef struct {
    char bytes[MAX_LINE];
    /* Excludes the terminator stored after the bytes. A string with an embedded zero byte must be
       measured by this, not by strlen. */
    size_t len;
} Field;

/* Shared by split, which fills it, and the check functions, which read it. Entries past the count
   split returned still hold an earlier line, so main matches the count before it calls a check. */
static Field fields[MAX_FIELDS];
static int passed, failed;

/* Gives 0 to 15, or -1 for anything else, the string terminator included; unquote relies on that
   at the end of a line. For example 'b' is 98 - 97 + 10 = 11. */
static int hexval(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Reads the quoted string at `*p` into `f`, moving `*p` past its closing quote; -1 when malformed. */
static int unquote(const char **p, Field *f)
{
    const char *s = *p + 1;
    f->len = 0;
    for (; *s && *s != '"'; ++s) {
        char c = *s;
        if (c == '\\') {
            ++s;
            switch (*s) {
                case '\\':
                    c = '\\';
                    break;
                case '"':
                    c = '"';
                    break;
                case 'n':
                    c = '\n';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 't':
                    c = '\t';
                    break;
                case 'x':
                    if (hexval(s[1]) < 0 || hexval(s[2]) < 0) return -1;
                    c = (char)(hexval(s[1]) * 16 + hexval(s[2]));
                    s += 2;
                    break;
                default:
                    return -1;
            }
        }
        f->bytes[f->len++] = c;
    }
    if (*s != '"') return -1;
    f->bytes[f->len] = '\0';
    *p = s + 1;
    return 0;
}

/* Splits `line` into `fields`; returns their number, or -1 when the line is malformed. */
static int split(const char *line)
{
    int n = 0;
    const char *p = line;
    while (*p) {
        if (n == MAX_FIELDS) return -1;
        if (*p == '"') {
            if (unquote(&p, &fields[n]) != 0) return -1;
        } else {
            /* Two spaces in a row give a length of 0 here and so an empty field: "a", two spaces,
               "b" counts as three fields. */
            size_t len = strcspn(p, " ");
            memcpy(fields[n].bytes, p, len);
            fields[n].bytes[len] = '\0';
            fields[n].len = len;
            p += len;
        }
        ++n;
        if (*p == ' ') {
            ++p;
        } else if (*p) {
            /* Reached only after a quoted string with text directly behind its closing quote,
               because a bare word runs up to a space or the end. */
            return -1;
        }
    }
    return n;
}

/* Needs room for 2 * n + 1 characters. The digits are lower case and compared with strcmp, so the
   vectors must write digests in lower case too. */
static void to_hex(const unsigned char *d, size_t n, char *out)
{
    static const char digits[] = "0123456789abcdef";
    size_t i;
    for (i = 0; i < n; ++i) {
        out[2 * i] = digits[d[i] >> 4];
        out[2 * i + 1] = digits[d[i] & 15];
    }
    out[2 * n] = '\0';
}

static void expect(int ok, int line, const char *what, const char *got, const char *want)
{
    if (ok) {
        ++passed;
        return;
    }
    ++failed;
    /* One line per failure: a digest line's own line feed is not printed. */
    if (got)
        printf("FAIL: vectors line %d: %s: got %.*s, expected %.*s\n", line, what, (int)strcspn(got, "\n"), got,
               (int)strcspn(want, "\n"), want);
    else
        printf("FAIL: vectors line %d: %s\n", line, what);
}

/* The plain and the keyed finals share this signature, so digest_hex starts and feeds the context
   alike for all of them and the key matters only in the last call. */
typedef void (*Finish)(unsigned char digest[16], MD5Context *context);

static void digest_hex(const char *message, size_t len, Finish finish, char out[33])
{
    MD5Context c;
    unsigned char d[16];
    QK_MD5Init(&c);
    QK_MD5Update(&c, (const unsigned char *)message, (uint32_t)len);
    finish(d, &c);
    to_hex(d, 16, out);
}

/* key-block-X HEX: the key table holds the block, so MD5 of the block is the keyed digest of "". */
static void check_key_block(int line, Finish keyed)
{
    unsigned char block[64];
    char want[33], got[33];
    size_t i;
    int ok = fields[1].len == 128;
    for (i = 0; ok && i < 64; ++i) {
        int hi = hexval(fields[1].bytes[2 * i]), lo = hexval(fields[1].bytes[2 * i + 1]);
        ok = hi >= 0 && lo >= 0;
        /* With a bad digit this stores a meaningless byte, but ok is then 0, the loop ends and the
           block is not used. */
        block[i] = (unsigned char)(hi * 16 + lo);
    }
    if (!ok) {
        expect(0, line, "a key block is not 128 hex digits", NULL, NULL);
        return;
    }
    digest_hex((const char *)block, 64, QK_MD5Final, want);
    digest_hex("", 0, keyed, got);
    expect(strcmp(got, want) == 0, line, "the key table does not hold this block", NULL, NULL);
}

/* keyed MESSAGE MD5 MD5-under-A MD5-under-B */
static void check_keyed(int line)
{
    /* The order follows the record: entry i is checked against field 2 + i, so the final at index
       1 must match the third value after the word "keyed", less the message. */
    static const Finish finishes[3] = {QK_MD5Final, list_mode_bits, check_system_time};
    static const char *const names[3] = {"MD5", "keyed digest under KEY_BLOCK_A", "keyed digest under KEY_BLOCK_B"};
    int i;
    for (i = 0; i < 3; ++i) {
        char got[33];
        digest_hex(fields[1].bytes, fields[1].len, finishes[i], got);
        expect(strcmp(got, fields[2 + i].bytes) == 0, line, names[i], got, fields[2 + i].bytes);
    }
}

/* Rewinding first makes the read start at byte 0 and is also what lets a stream just written to be
   read. */
static size_t contents(FILE *fp, char *buf, size_t size)
{
    rewind(fp);
    return fread(buf, 1, size, fp);
}

/* file NAME BYTES PLAIN-LINE KEYED-LINE: the digest line of BYTES, its append, verify and parse. */
static void check_file(int line)
{
    static char buf[2 * MAX_LINE];
    int keyed;
    for (keyed = 0; keyed <= 1; ++keyed) {
        const Field *want = &fields[3 + keyed];
        const Field *bytes = &fields[2];
        const size_t ended = bytes->len > 0 && bytes->bytes[bytes->len - 1] != '\n';
        unsigned char digest[16], found_digest[16], parsed[16];
        char got[62], again[62];
        int found = -1;
        FILE *fp = tmpfile();
        if (!fp || fwrite(bytes->bytes, 1, bytes->len, fp) != bytes->len || fflush(fp) != 0) {
            expect(0, line, "cannot write a temporary file", NULL, NULL);
            if (fp) fclose(fp);
            return;
        }
        if (MD5TextFileDigest(fp, keyed, digest, found_digest, &found) != 0) {
            expect(0, line, keyed ? "MD5TextFileDigest, keyed, failed" : "MD5TextFileDigest failed", NULL, NULL);
            fclose(fp);
            continue;
        }
        MD5DigestToLine(digest, got, sizeof got);
        /* Signing ends an unfinished last line first, and the digest covers that line feed. */
        if (!ended)
            expect(strcmp(got, want->bytes) == 0, line, keyed ? "keyed digest line" : "digest line", got, want->bytes);
        expect(MD5AppendDigest(fp, keyed) == 0 && contents(fp, buf, sizeof buf) == bytes->len + ended + want->len &&
                   memcmp(buf, bytes->bytes, bytes->len) == 0 && (!ended || buf[bytes->len] == '\n') &&
                   memcmp(buf + bytes->len + ended, want->bytes, want->len) == 0,
               line, "the appended file is not the bytes and the digest line", NULL, NULL);
        if (ended)
            expect(MD5TextFileDigest(fp, keyed, digest, found_digest, &found) == 0 &&
                       strcmp(MD5DigestToLine(digest, got, sizeof got), want->bytes) == 0,
                   line, keyed ? "keyed digest line of the signed file" : "digest line of the signed file", got,
                   want->bytes);
        expect(MD5VerifyDigest(fp, keyed) == 0, line, "the signed file does not verify", NULL, NULL);
        expect(MD5VerifyDigest(fp, !keyed) == 1, line, "the signed file verifies in the other mode", NULL, NULL);
        expect(MD5LineToDigest(want->bytes, parsed) == 0 &&
                   strcmp(MD5DigestToLine(parsed, again, sizeof again), want->bytes) == 0,
               line, "the digest line does not parse back to itself", NULL, NULL);
        fclose(fp);
    }
}

/* mangle FIRST SECOND TEXT MANGLED: mangled, and unmangled from lower and upper case. */
static void check_mangle(int line)
{
    const char *first = fields[1].bytes, *second = fields[2].bytes, *want = fields[4].bytes;
    char out[129], upper[129], back[65], text[65];
    size_t i;
    get_final_config(first, second, fields[3].bytes, out, sizeof out);
    expect(strcmp(out, want) == 0, line, "mangled string", out, want);

    /* Unmangling is expected to give back at most 64 characters, so a 70-character text is
       compared by its first 64. For a shorter one the copy takes leftover bytes too, which the
       terminator below cuts off. */
    memcpy(text, fields[3].bytes, 64);
    text[fields[3].len < 64 ? fields[3].len : 64] = '\0';
    for (i = 0; want[i] && i < 128; ++i) upper[i] = (char)toupper((unsigned char)want[i]);
    upper[i] = '\0';
    expect(return_first_file(first, second, want, back) == 0 && strcmp(back, text) == 0, line,
           "unmangling gives another text", NULL, NULL);
    expect(return_first_file(first, second, upper, back) == 0 && strcmp(back, text) == 0, line,
           "unmangling upper-case hex gives another text", NULL, NULL);
}

int main(int argc, char **argv)
{
    static char text[MAX_LINE];
    char why[256];
    int line = 0, seen_keyed = 0, seen_file = 0, seen_mangle = 0, seen_keys = 0;
    FILE *in;
    if (argc != 2) {
        fprintf(stderr, "usage: selfcheck VECTORS\n");
        return 2;
    }
    if (VMangleKeysReady(why, sizeof why) != 0) {
        fprintf(stderr, "selfcheck: no key table: %s\n", why);
        return 2;
    }
    in = fopen(argv[1], "r");
    if (!in) {
        fprintf(stderr, "selfcheck: cannot open %s\n", argv[1]);
        return 2;
    }
    while (fgets(text, sizeof text, in)) {
        size_t len = strlen(text);
        const char *kind;
        int n;
        ++line;
        /* A missing line feed means more than 8190 characters or an unfinished last line; either
           could hide part of a record. */
        if (len == 0 || text[len - 1] != '\n') {
            fprintf(stderr, "selfcheck: %s line %d: too long or unterminated\n", argv[1], line);
            return 2;
        }
        text[--len] = '\0';
        if (len == 0 || text[0] == '#') continue;
        n = split(text);
        kind = fields[0].bytes;
        if (n == 2 && strcmp(kind, "key-block-a") == 0) {
            check_key_block(line, list_mode_bits);
            ++seen_keys;
        } else if (n == 2 && strcmp(kind, "key-block-b") == 0) {
            check_key_block(line, check_system_time);
            ++seen_keys;
        } else if (n == 5 && strcmp(kind, "keyed") == 0) {
            check_keyed(line);
            ++seen_keyed;
        } else if (n == 5 && strcmp(kind, "file") == 0) {
            check_file(line);
            ++seen_file;
        } else if (n == 5 && strcmp(kind, "mangle") == 0) {
            check_mangle(line);
            ++seen_mangle;
        } else {
            fprintf(stderr, "selfcheck: %s line %d: not a vector record\n", argv[1], line);
            return 2;
        }
    }
    fclose(in);
    /* Without this, an empty or cut-off vectors file would report no failures and exit 0. */
    if (seen_keys != 2 || !seen_keyed || !seen_file || !seen_mangle) {
        fprintf(stderr, "selfcheck: %s lacks a kind of record\n", argv[1]);
        return 2;
    }
    printf("vectors: %d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
