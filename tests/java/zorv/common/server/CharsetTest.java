// SPDX-License-Identifier: Apache-2.0
// JUnit tests of what the class says and does at initialisation under each kind of default charset.
package zorv.common.server;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.nio.charset.Charset;
import java.util.List;
import java.util.Map;
import java.util.logging.Level;
import java.util.logging.LogRecord;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Run in JVMs of their own, each with another -Dfile.encoding: the class is first initialised here, with
 * its log records caught.
 */
class CharsetTest {

    /** What each default charset cannot encode, as the warning says it; "" for none. Null: refused. */
    private static final Map<String, String> CANNOT_ENCODE = Map.of(
            "UTF-8", "",
            "ISO-8859-1", "any character from U+0100 on",
            "US-ASCII", "any character from U+0080 on");

    private static final LogRecords LOG = LogRecords.start();
    private static String charset;
    private static Throwable initError;

    @BeforeAll
    static void initialise() {
        charset = Charset.defaultCharset().name();
        assertTrue(CANNOT_ENCODE.containsKey(charset) || charset.startsWith("UTF-16"), "no case for " + charset);
        try {
            Class.forName(VMangle.class.getName());
        } catch (Throwable e) {
            initError = e;
        }
    }

    @Test
    void charsetThatCannotEncodeEveryCharacterIsNamedOnceInAWarning() {
        String cannot = CANNOT_ENCODE.get(charset);
        assumeTrue(cannot != null, "refused");
        assertNull(initError);
        if (cannot.isEmpty()) {
            assertEquals(List.of(), LOG.records());
            return;
        }
        assertEquals(1, LOG.records().size());
        LogRecord record = LOG.records().get(0);
        assertEquals(Level.WARNING, record.getLevel());
        String message = record.getMessage();
        assertTrue(message.contains("default charset " + charset + " cannot encode " + cannot), message);
        assertTrue(message.contains("-Dfile.encoding=UTF-8"), message);
        assertTrue(message.indexOf('\n') < 0, message);
    }

    @Test
    void charactersTheCharsetCannotEncodeCollide() {
        String cannot = CANNOT_ENCODE.get(charset);
        assumeTrue(cannot != null, "refused");
        String euro = VMangle.mangle("f", "s", "pass\u20AC");
        String question = VMangle.mangle("f", "s", "pass?");
        if (cannot.isEmpty()) {
            assertNotEquals(question, euro);
            assertEquals("pass\u20AC", VMangle.unmangle("f", "s", euro));
        } else {
            assertEquals(question, euro);
            assertEquals("pass?", VMangle.unmangle("f", "s", euro));
        }
    }

    @Test
    void charsetThatIsNotAsciiCompatibleIsRefusedByName() {
        assumeTrue(CANNOT_ENCODE.get(charset) == null, "accepted");
        ExceptionInInitializerError e = assertInstanceOf(ExceptionInInitializerError.class, initError);
        String message = e.getMessage();
        assertTrue(message.contains("default charset " + charset + " is not ASCII-compatible"), message);
        assertTrue(message.contains("-Dfile.encoding=UTF-8"), message);
        // Said once through logging, since a later use does not carry it on Java 8.
        assertEquals(1, LOG.records().size());
        assertEquals(Level.SEVERE, LOG.records().get(0).getLevel());
        assertTrue(LOG.records().get(0).getMessage().endsWith(": " + message), LOG.records().get(0).getMessage());
        assertThrows(NoClassDefFoundError.class, () -> Class.forName(VMangle.class.getName()));
        assertEquals(1, LOG.records().size());
    }
}
