/* SPDX-License-Identifier: Apache-2.0 */
/* Stand-in for an older JDK's <jni_md.h> on Solaris, whose JNIEXPORT is empty: what exports the natives
   must then be the library's own marking. LP64 types. For compiling only. */
#ifndef VMANGLE_STANDIN_JNI_MD_H
#define VMANGLE_STANDIN_JNI_MD_H

#define JNIEXPORT
#define JNIIMPORT
#define JNICALL

typedef int jint;
typedef long jlong;
typedef signed char jbyte;

#endif
