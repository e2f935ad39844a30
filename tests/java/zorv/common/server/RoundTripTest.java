// SPDX-License-Identifier: Apache-2.0
// JUnit tests of texts through mangle and unmangle, against the reference cipher.
package zorv.common.server;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.Locale;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/** Texts through mangle and unmangle, checked against the reference cipher. */
class RoundTripTest {

    private static final String FIRST = "db-user";
    private static final String SECOND = "prod.example";
    private static ReferenceCipher reference;

    @BeforeAll
    static void setUp() {
        reference = ReferenceCipher.fromKeyFile();
        assertTrue(VMangle.keysReady());
    }

    /**
     * What unmangle gives back for {@code text}: its default-charset bytes up to the first zero byte, at
     * most 64 of them, decoded. Under UTF-8 that is the text itself when it fits.
     */
    private static String comesBack(String text) {
        byte[] bytes = text.getBytes();
        int end = 0;
        while (end < Math.min(bytes.length, 64) && bytes[end] != 0) {
            end++;
        }
        return new String(bytes, 0, end);
    }

    static Stream<String> texts() {
        return Stream.of(
                "", "a", "password", "a".repeat(15), "b".repeat(16), "c".repeat(17), "d".repeat(63),
                "e".repeat(64),
                "pässwörd", "Ωμέγα 日本語", "é".repeat(32),
                "\uD83D\uDE00 grin", "clef \uD834\uDD1E", "\uD83D\uDE00".repeat(16));
    }

    @ParameterizedTest
    @MethodSource("texts")
    void mangleMatchesTheReferenceAndUnmangles(String text) {
        String mangled = VMangle.mangle(FIRST, SECOND, text);
        assertTrue(mangled.matches("[0-9a-f]{128}"), mangled);
        assertEquals(reference.mangle(FIRST, SECOND, text), mangled);
        String expected = comesBack(text);
        if (Charset.defaultCharset().equals(StandardCharsets.UTF_8)) {
            assertEquals(text, expected);
        }
        assertEquals(expected, VMangle.unmangle(FIRST, SECOND, mangled));
        assertEquals(expected, VMangle.unmangle(FIRST, SECOND, mangled.toUpperCase(Locale.ROOT)));
    }

    static Stream<String> longTexts() {
        return Stream.of(
                "a".repeat(65), "b".repeat(300),
                "c".repeat(63) + "é",              // the two bytes of é straddle the cut
                "d".repeat(62) + "\uD83D\uDE00",    // so do the four of U+1F600
                "\uD83D\uDE00".repeat(17));
    }

    @ParameterizedTest
    @MethodSource("longTexts")
    void textOver64BytesKeepsItsFirst64Bytes(String text) {
        // Under UTF-8 each is longer than 64 bytes; a charset with fewer bytes for them keeps them whole.
        byte[] bytes = text.getBytes();
        String mangled = VMangle.mangle(FIRST, SECOND, text);
        assertEquals(reference.mangle(FIRST, SECOND, text), mangled);
        assertEquals(new String(Arrays.copyOf(bytes, Math.min(bytes.length, 64))),
                VMangle.unmangle(FIRST, SECOND, mangled));
    }

    static Stream<String> allTexts() {
        return Stream.concat(Stream.concat(texts(), longTexts()),
                Stream.of("ab\u0000cd", "\u0000", "x".repeat(100_000),
                        // Over 64 UTF-16 units, yet 64 bytes where the charset has one byte for U+1F600.
                        "f".repeat(63) + "\uD83D\uDE00", "\uD83D\uDE00".repeat(64), "\uD83D\uDE00".repeat(65)));
    }

    @ParameterizedTest
    @MethodSource("allTexts")
    void fitsExactlyWhenTheTextComesBackWhole(String text) {
        String whole = new String(text.getBytes());
        String back = VMangle.unmangle(FIRST, SECOND, VMangle.mangle(FIRST, SECOND, text));
        assertEquals(whole.equals(back), VMangle.fits(text));
    }

    @Test
    void zeroCharacterEndsTheText() {
        String mangled = VMangle.mangle(FIRST, SECOND, "ab\u0000cd");
        assertEquals(VMangle.mangle(FIRST, SECOND, "ab"), mangled);
        assertEquals("ab", VMangle.unmangle(FIRST, SECOND, mangled));
    }

    @Test
    void callPathDoesNotChangeTheResult() throws Throwable {
        String direct = VMangle.mangle(FIRST, SECOND, "text");
        Object reflective = VMangle.class.getMethod("mangle", String.class, String.class, String.class)
                .invoke(null, FIRST, SECOND, "text");
        MethodHandle handle = MethodHandles.publicLookup().findStatic(VMangle.class, "mangle",
                MethodType.methodType(String.class, String.class, String.class, String.class));
        String viaHandle = (String) handle.invokeExact(FIRST, SECOND, "text");
        assertEquals(direct, reflective);
        assertEquals(direct, viaHandle);
    }
}
