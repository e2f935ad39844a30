/* SPDX-License-Identifier: Apache-2.0 */
/* A program built against an installed libVmangle: its C header, its library and the key table. */
#include <vmangle.h>

#include <stdio.h>
#include <string.h>

static int fail(const char *what, const char *got, const char *want)
{
    fprintf(stderr, "consumer: %s: got %s, expected %s\n", what, got, want);
    return 1;
}

/* Usage: consumer MANGLED, the published mangled string of "hunter2" under "server" and "db". */
int main(int argc, char **argv)
{
    static const char abc[] = "abc";
    MD5Context c;
    unsigned char d[16];
    char hex[33];
    int i;

    if (argc != 2) {
        fprintf(stderr, "usage: consumer MANGLED\n");
        return 2;
    }

    QK_MD5Init(&c);
    QK_MD5Update(&c, (const unsigned char *)abc, (uint32_t)strlen(abc));
    QK_MD5Final(d, &c);
    for (i = 0; i < 16; ++i) sprintf(hex + 2 * i, "%02x", d[i]);
    /* RFC 1321 test suite */
    if (strcmp(hex, "900150983cd24fb0d6963f7d28e17f72") != 0) return fail("MD5(\"abc\")", hex, "the RFC value");

    {
        char why[256];
        char mangled[129];
        char back[65];
        if (VMangleKeysReady(why, sizeof why) != 0) return fail("key table", why, "ready");
        get_final_config("server", "db", "hunter2", mangled, sizeof mangled);
        if (strcmp(mangled, argv[1]) != 0) return fail("mangled \"hunter2\"", mangled, argv[1]);
        if (return_first_file("server", "db", mangled, back) != 0) return fail("unmangle", "-1", "0");
        if (strcmp(back, "hunter2") != 0) return fail("unmangled", back, "hunter2");
    }
    puts("consumer: ok");
    return 0;
}
