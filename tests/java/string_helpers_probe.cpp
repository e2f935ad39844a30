// SPDX-License-Identifier: Apache-2.0
// Test probe: natives that pass their arguments straight to the library's exported string helpers.
#include "vmangle_jni.h"

#include "zorv_common_server_StringHelpersProbe.h"

#include <cstdlib>
#include <vector>

extern "C" JNIEXPORT jbyteArray JNICALL Java_zorv_common_server_StringHelpersProbe_nativeChars(JNIEnv* env, jclass,
                                                                                               jstring s, jint size)
{
    // The returned buffer comes from malloc and belongs to this function, so each path past the
    // null check must reach the free below.
    char* chars = GetStringNativeChars(env, s);
    if (!chars) return nullptr;
    jbyteArray out = env->NewByteArray(size);
    // The caller picks size, which must stay within the buffer, terminator included: 4 at most for
    // "abc".
    if (out) env->SetByteArrayRegion(out, 0, size, reinterpret_cast<const jbyte*>(chars));
    std::free(chars);
    return out;
}

extern "C" JNIEXPORT jstring JNICALL Java_zorv_common_server_StringHelpersProbe_newStringNative(JNIEnv* env, jclass,
                                                                                                jbyteArray bytes)
{
    // A null array goes on as a null pointer, so Java can reach the helper's null case.
    if (!bytes) return NewStringNative(env, nullptr);
    const jsize n = env->GetArrayLength(bytes);
    // Java arrays carry no terminator, so the extra zero byte ends the string: 3 bytes fill 4
    // chars, and an empty array gives "".
    std::vector<char> str(static_cast<std::size_t>(n) + 1, '\0');
    env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte*>(str.data()));
    return NewStringNative(env, str.data());
}

extern "C" JNIEXPORT void JNICALL Java_zorv_common_server_StringHelpersProbe_throwByName(JNIEnv* env, jclass,
                                                                                         jstring name, jstring msg)
{
    const char* n = env->GetStringUTFChars(name, nullptr);
    if (!n) return;
    const char* m = msg ? env->GetStringUTFChars(msg, nullptr) : nullptr;
    // A null msg is passed on as null, but a failed conversion has already left an exception
    // pending, so nothing more is thrown.
    if (!msg || m) ThrowByName(env, n, m);
    // JNI allows these releases while the thrown exception is pending.
    if (m) env->ReleaseStringUTFChars(msg, m);
    env->ReleaseStringUTFChars(name, n);
}
