/* SPDX-License-Identifier: Apache-2.0 */
/* libVmangle: helpers that carry strings between a Java virtual machine and native byte strings. */
#ifndef VMANGLE_JNI_H
#define VMANGLE_JNI_H

#include <jni.h>

#include "vmangle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each helper runs on the thread that owns `env`, inside a native method call, with no Java exception
   pending. On failure it leaves a Java exception pending and never clears one. */

/* `GetStringNativeChars` returns the bytes of `jstr` in the platform's default encoding (what
   String.getBytes() gives) and one zero byte, in a buffer of exactly length + 1 bytes from malloc that the
   caller releases with free. Zero bytes inside the text are kept. Returns NULL with an exception pending
   on failure; a null `jstr` raises NullPointerException. */
VMANGLE_API char *GetStringNativeChars(JNIEnv *env, jstring jstr);

/* `NewStringNative` returns a new String, as a local reference, decoded in the platform's default
   encoding from the bytes of `str` before its terminator. Returns NULL on failure, as a rule with an
   exception pending; a null `str` raises NullPointerException. */
VMANGLE_API jstring NewStringNative(JNIEnv *env, const char *str);

/* `ThrowByName` raises an exception of the class `name` ("java/lang/IllegalStateException") with the
   message `msg` in modified UTF-8, or none when NULL. When the class is not found, the lookup's own
   exception is left pending instead. */
VMANGLE_API void ThrowByName(JNIEnv *env, const char *name, const char *msg);

#ifdef __cplusplus
}
#endif

#endif
