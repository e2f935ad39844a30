// SPDX-License-Identifier: Apache-2.0
// JUnit tests of the exported JNI string helpers, called as other native code calls them.
package zorv.common.server;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/** The exported string helpers, driven through a probe library as other native code would call them. */
class StringHelpersTest {

    static Stream<String> strings() {
        return Stream.of("", "abc", "pässwörd", "\uD83D\uDE00 \uD834\uDD1E", "a\u0000b", "\u0000");
    }

    @ParameterizedTest
    @MethodSource("strings")
    void nativeCharsHoldTheDefaultEncodingAndOneZeroByte(String s) {
        byte[] encoded = s.getBytes();
        byte[] expected = Arrays.copyOf(encoded, encoded.length + 1);
        assertArrayEquals(expected, StringHelpersProbe.nativeChars(s, expected.length));
    }

    @ParameterizedTest
    @MethodSource("strings")
    void newStringNativeDecodesTheBytesUpToTheFirstZero(String s) {
        int zero = s.indexOf('\u0000');
        String beforeZero = zero < 0 ? s : s.substring(0, zero);
        // What the default charset can hold of it: all of it under UTF-8.
        String expected = new String(beforeZero.getBytes());
        if (Charset.defaultCharset().equals(StandardCharsets.UTF_8)) {
            assertEquals(beforeZero, expected);
        }
        assertEquals(expected, StringHelpersProbe.newStringNative(s.getBytes()));
    }

    @Test
    void newStringNativeDecodesMalformedBytesAsTheJvmDoes() {
        byte[] malformed = {(byte) 0xFF, 'a', (byte) 0xC3};
        assertEquals(new String(malformed), StringHelpersProbe.newStringNative(malformed));
    }

    @Test
    void nullArgumentsThrowNullPointerException() {
        assertThrows(NullPointerException.class, () -> StringHelpersProbe.nativeChars(null, 1));
        assertThrows(NullPointerException.class, () -> StringHelpersProbe.newStringNative(null));
    }

    @Test
    void throwByNameRaisesTheNamedException() {
        IllegalStateException e = assertThrows(IllegalStateException.class,
                () -> StringHelpersProbe.throwByName("java/lang/IllegalStateException", "the reason"));
        assertEquals("the reason", e.getMessage());
        UnsupportedOperationException bare = assertThrows(UnsupportedOperationException.class,
                () -> StringHelpersProbe.throwByName("java/lang/UnsupportedOperationException", null));
        assertNull(bare.getMessage());
    }

    @Test
    void throwByNameOfAMissingClassLeavesTheLookupsException() {
        NoClassDefFoundError e = assertThrows(NoClassDefFoundError.class,
                () -> StringHelpersProbe.throwByName("no/such/Exception", "unused"));
        assertTrue(e.getMessage().contains("no/such/Exception"), e.getMessage());
    }
}
