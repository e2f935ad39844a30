// SPDX-License-Identifier: Apache-2.0
// JUnit tests of what the natives throw for null arguments and for strings that are not mangled.
package zorv.common.server;

import static org.junit.jupiter.api.Assertions.assertDoesNotThrow;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.jupiter.params.provider.ValueSource;

/** What the natives throw for null arguments and for input that is not a mangled string. */
class ExceptionsTest {

    static Stream<Arguments> nullArguments() {
        return Stream.of(
                Arguments.of("first", (Executable) () -> VMangle.mangle(null, "s", "t")),
                Arguments.of("second", (Executable) () -> VMangle.mangle("f", null, "t")),
                Arguments.of("text", (Executable) () -> VMangle.mangle("f", "s", null)),
                Arguments.of("first", (Executable) () -> VMangle.unmangle(null, "s", "00")),
                Arguments.of("second", (Executable) () -> VMangle.unmangle("f", null, "00")),
                Arguments.of("hex", (Executable) () -> VMangle.unmangle("f", "s", null)),
                Arguments.of("first", (Executable) () -> VMangle.mangle(null, null, null)),
                Arguments.of("text", (Executable) () -> VMangle.fits(null)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("nullArguments")
    void nullArgumentThrowsNullPointerExceptionNamingIt(String name, Executable call) {
        NullPointerException e = assertThrows(NullPointerException.class, call);
        assertEquals(name + " is null", e.getMessage());
    }

    @ParameterizedTest
    @ValueSource(strings = {"0", "abc", "zz", "0x12", "12g4", "éé"})
    void invalidHexThrowsIllegalArgumentException(String hex) {
        IllegalArgumentException e =
                assertThrows(IllegalArgumentException.class, () -> VMangle.unmangle("f", "s", hex));
        assertTrue(e.getMessage().contains("hexadecimal"), e.getMessage());
    }

    @Test
    void hexLongerThan128DigitsThrowsIllegalArgumentException() {
        String mangled = VMangle.mangle("f", "s", "text");
        assertDoesNotThrow(() -> VMangle.unmangle("f", "s", mangled));
        assertThrows(IllegalArgumentException.class, () -> VMangle.unmangle("f", "s", mangled + "0"));
        assertThrows(IllegalArgumentException.class, () -> VMangle.unmangle("f", "s", mangled + "00"));
    }

    @Test
    void hexHoldingAZeroByteThrowsIllegalArgumentException() {
        String mangled = VMangle.mangle("server", "db", "hunter2");
        assertEquals("hunter2", VMangle.unmangle("server", "db", mangled));
        for (String hex : new String[] {
                mangled.substring(0, 10) + "\u0000junk", mangled + "\u0000", "\u0000" + mangled, "\u0000"}) {
            IllegalArgumentException e =
                    assertThrows(IllegalArgumentException.class, () -> VMangle.unmangle("server", "db", hex));
            assertTrue(e.getMessage().contains("zero byte"), e.getMessage());
        }
    }
}
