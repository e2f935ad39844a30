// SPDX-License-Identifier: Apache-2.0
// JUnit tests of how the key strings reach the cipher: as their modified UTF-8 bytes.
package zorv.common.server;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.nio.charset.StandardCharsets;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The key strings reach the cipher as their modified UTF-8 bytes. */
class KeyStringEncodingTest {

    private static final String TEXT = "the secret";
    private static ReferenceCipher reference;

    @BeforeAll
    static void setUp() {
        reference = ReferenceCipher.fromKeyFile();
    }

    static Stream<Arguments> keyStrings() {
        return Stream.of(
                Arguments.of("plain", "ascii"),
                Arguments.of("", ""),
                Arguments.of("nul\u0000inside", "second"),
                Arguments.of("first", "clef \uD834\uDD1E"),
                Arguments.of("\u0000", "\uD83D\uDE00"),
                Arguments.of("grüße", "日本"));
    }

    @ParameterizedTest
    @MethodSource("keyStrings")
    void keyIsDerivedFromModifiedUtf8(String first, String second) {
        String mangled = VMangle.mangle(first, second, TEXT);
        assertEquals(reference.mangle(first, second, TEXT), mangled);
        assertEquals(TEXT, VMangle.unmangle(first, second, mangled));
    }

    @Test
    void modifiedUtf8GivesAnotherKeyThanStandardUtf8() {
        String first = "a\u0000b";
        String second = "\uD834\uDD1E";
        // U+0000 as C0 80; U+1D11E as one three-byte sequence per surrogate.
        assertArrayEquals(new byte[] {'a', (byte) 0xC0, (byte) 0x80, 'b'}, ReferenceCipher.modifiedUtf8(first));
        assertArrayEquals(new byte[] {(byte) 0xED, (byte) 0xA0, (byte) 0xB4, (byte) 0xED, (byte) 0xB4, (byte) 0x9E},
                ReferenceCipher.modifiedUtf8(second));

        String standard = reference.mangle(first.getBytes(StandardCharsets.UTF_8),
                second.getBytes(StandardCharsets.UTF_8), TEXT.getBytes());
        assertNotEquals(standard, VMangle.mangle(first, second, TEXT));
    }
}
