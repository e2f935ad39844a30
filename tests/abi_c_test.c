/* SPDX-License-Identifier: Apache-2.0 */
/* The public header compiled as C11: record layout and a call of the MD5 engine through the C ABI. */
#include <vmangle.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* The assertions fix the record's 88 bytes as 16 of state, 8 of count and 64 of buffer, so a drift
   in layout stops the build. main then digests three bytes in two updates of unequal length and
   checks both the digest and the finished context. Its exit status is the verdict: 1 at the first
   mismatch, 0 when both hold. */
_Static_assert(sizeof(MD5Context) == 88, "MD5Context is 88 bytes");
_Static_assert(offsetof(MD5Context, state) == 0, "state comes first");
_Static_assert(offsetof(MD5Context, count) == 16, "count follows the four state words");
_Static_assert(offsetof(MD5Context, buffer) == 24, "buffer follows the two count words");
_Static_assert(sizeof(((MD5Context *)0)->buffer) == 64, "buffer holds one block");

int main(void)
{
    /* RFC 1321 test suite: MD5("abc"). */
    static const unsigned char want[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                           0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
    /* Static storage makes these bytes zero without an initialiser: the expected image of a wiped
       context. */
    static const unsigned char zero[sizeof(MD5Context)];
    MD5Context context;
    unsigned char digest[16];

    QK_MD5Init(&context);
    QK_MD5Update(&context, (const unsigned char *)"a", 1);
    QK_MD5Update(&context, (const unsigned char *)"bc", 2);
    QK_MD5Final(digest, &context);
    if (memcmp(digest, want, sizeof want) != 0) {
        fputs("MD5(\"abc\") is wrong through the C ABI\n", stderr);
        return 1;
    }
    if (memcmp(&context, zero, sizeof zero) != 0) {
        fputs("QK_MD5Final left the context unwiped\n", stderr);
        return 1;
    }
    return 0;
}
