// SPDX-License-Identifier: Apache-2.0
// The natives of the test probe library for the exported JNI string helpers.
package zorv.common.server;

/** Natives of the test probe library that hand their arguments straight to the exported string helpers. */
final class StringHelpersProbe {

    static {
        System.loadLibrary("vmangle_string_helpers_probe");
    }

    private StringHelpersProbe() {
    }

    /** The first {@code size} bytes of GetStringNativeChars({@code s}), or null when it returned NULL. */
    static native byte[] nativeChars(String s, int size);

    /** NewStringNative of {@code bytes} and a terminator; NewStringNative(NULL) when {@code bytes} is null. */
    static native String newStringNative(byte[] bytes);

    /** ThrowByName({@code name}, {@code msg}), with a NULL message when {@code msg} is null. */
    static native void throwByName(String name, String msg);
}
