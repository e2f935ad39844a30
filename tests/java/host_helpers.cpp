// SPDX-License-Identifier: Apache-2.0
// Test preload: a host's own functions under the names of the library's string helpers, its cipher and
// its key table check. Preloaded into the JVM they come first in the global scope, so any call that the
// library makes through those names ends here and shows in the results.
#include <jni.h>

#include <cstddef>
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
