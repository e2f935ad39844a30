// SPDX-License-Identifier: Apache-2.0
// Test preload: a host's own functions under the names of the library's string helpers. Preloaded into
// the JVM they come first in the global scope, so any call that the library makes through those names
// ends here and shows in the results.
#include <jni.h>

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
