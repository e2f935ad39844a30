// SPDX-License-Identifier: Apache-2.0
// Test preload: a host's own functions under every name the library exports. Preloaded into the JVM
// they come first in the global scope, so any call that the library makes through those names ends
// here and shows in the results.
#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kDiverted[] = "diverted to the host's helper";

}  // namespace

extern "C" JNIEXPORT void ThrowByName(JNIEnv* env, const char*, const char*)
{
    jclass error = env->FindClass("java/lang/AssertionError");
    if (error) env->ThrowNew(error, kDiverted);
    env->DeleteLocalRef(error);
}

extern "C" JNIEXPORT jstring NewStringNative(JNIEnv* env, const char*)
{
    return env->NewStringUTF(kDiverted);
}

extern "C" JNIEXPORT char* GetStringNativeChars(JNIEnv*, jstring)
{
    auto* chars = static_cast<char*>(std::malloc(sizeof kDiverted));
    if (chars) std::memcpy(chars, kDiverted, sizeof kDiverted);
    return chars;
}

// A mangled string of 128 'f's, a text of its own and a key table never ready: each shows as a wrong
// result or an exception where the natives called it.
extern "C" JNIEXPORT int get_final_config(const char*, const char*, const char*, char* out, std::size_t out_len)
{
    if (out_len < 129) return -1;
    std::memset(out, 'f', 128);
    out[128] = '\0';
    return 0;
}

extern "C" JNIEXPORT int return_first_file(const char*, const char*, const char*, char* out)
{
    std::memcpy(out, kDiverted, sizeof kDiverted);
    return 0;
}

extern "C" JNIEXPORT int VMangleKeysReady(char* why, std::size_t why_len)
{
    if (why && why_len > 0) std::snprintf(why, why_len, "%s", kDiverted);
    return -1;
}

// The rest of the exported names: an engine that digests nothing, and failures. MD5DebugFD, the one
// exported variable, is the library's channel and stays the library's.
extern "C" {
JNIEXPORT void QK_MD5Init(void* context)
{
    std::memset(context, 0, 88);
}
JNIEXPORT void QK_MD5Update(void*, const unsigned char*, std::uint32_t) {}
JNIEXPORT void QK_MD5Final(unsigned char digest[16], void*)
{
    std::memset(digest, 0, 16);
}
JNIEXPORT void check_system_time(unsigned char digest[16], void*)
{
    std::memset(digest, 0, 16);
}
JNIEXPORT void list_mode_bits(unsigned char digest[16], void*)
{
    std::memset(digest, 0, 16);
}
JNIEXPORT const char* VMangleKeyFile(void)
{
    return kDiverted;
}
JNIEXPORT const char* VMangleVersion(void)
{
    return kDiverted;
}
JNIEXPORT char* MD5DigestToLine(const unsigned char*, char*, int)
{
    return nullptr;
}
JNIEXPORT int MD5LineToDigest(const char*, unsigned char*)
{
    return -1;
}
JNIEXPORT int MD5TextFileDigest(FILE*, int, unsigned char*, unsigned char*, int*)
{
    return -1;
}
JNIEXPORT int MD5AppendDigest(FILE*, int)
{
    return -1;
}
JNIEXPORT int MD5VerifyDigest(FILE*, int)
{
    return -1;
}
JNIEXPORT jstring Java_zorv_common_server_VMangle_mangle(JNIEnv* env, jclass, jstring, jstring, jstring)
{
    return env->NewStringUTF(kDiverted);
}
JNIEXPORT jstring Java_zorv_common_server_VMangle_unmangle(JNIEnv* env, jclass, jstring, jstring, jstring)
{
    return env->NewStringUTF(kDiverted);
}
}
