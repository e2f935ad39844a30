/* SPDX-License-Identifier: Apache-2.0 */
/* Every established function called with its result ignored, as existing C and C++ callers do: built
   with -Wall -Werror, as C and (through abi_ignore_results.cpp) as C++, this fails to compile when the
   header marks one of their results. */
#include <vmangle.h>

#include <stdio.h>

int main(void)
{
    MD5Context context;
    unsigned char digest[16] = {0}, found_digest[16];
    char line[62], out[129], plain[65];
    int found;
    FILE *fp = tmpfile();

    if (!fp) return 1;
    fputs("text\n", fp);
    QK_MD5Init(&context);
    QK_MD5Update(&context, (const unsigned char *)"abc", 3);
    QK_MD5Final(digest, &context);
    MD5DigestToLine(digest, line, (int)sizeof line);
    MD5LineToDigest(line, digest);
    MD5TextFileDigest(fp, 0, digest, found_digest, &found);
    MD5AppendDigest(fp, 0);
    get_final_config("server", "db", "text", out, sizeof out);
    return_first_file("server", "db", out, plain);
    QK_MD5Init(&context);
    check_system_time(digest, &context);
    QK_MD5Init(&context);
    list_mode_bits(digest, &context);
    fclose(fp);
    return 0;
}
