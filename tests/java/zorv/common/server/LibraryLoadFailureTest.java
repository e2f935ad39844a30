// SPDX-License-Identifier: Apache-2.0
// JUnit tests of the class when the native library cannot be loaded.
package zorv.common.server;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.URL;
import java.net.URLClassLoader;
import java.util.logging.Level;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * Run in JVMs of their own where the library cannot be loaded: once with zorv.vmangle.library.path at a
 * regular file that is no library, once without it and with java.library.path at an empty directory.
 */
class LibraryLoadFailureTest {

    private LogRecords log;

    @BeforeEach
    void catchLogRecords() {
        log = LogRecords.start();
    }

    @AfterEach
    void releaseLogRecords() {
        log.close();
    }

    @Test
    void failedLoadSaysWhatWasTriedAndWhyOnceAndLaterUsesThrowNoClassDefFoundError() {
        UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class,
                () -> Class.forName("zorv.common.server.VMangle"));
        String message = e.getMessage();
        assertNotNull(e.getCause());
        assertTrue(message.endsWith(": " + e.getCause().getMessage()), message);

        String path = System.getProperty(VMangle.LIBRARY_PATH_PROPERTY);
        String tried = path != null ? "System.load(\"" + path + "\")" : "System.loadLibrary(\"Vmangle\")";
        assertTrue(message.contains(tried), message);
        assertTrue(message.contains(VMangle.LIBRARY_PATH_PROPERTY), message);

        // A later use does not carry the reason on Java 8, so it is logged, once.
        assertEquals(1, log.records().size());
        assertEquals(Level.SEVERE, log.records().get(0).getLevel());
        assertTrue(log.records().get(0).getMessage().endsWith("NoClassDefFoundError: " + message),
                log.records().get(0).getMessage());
        assertThrows(NoClassDefFoundError.class, () -> Class.forName("zorv.common.server.VMangle"));
        assertEquals(1, log.records().size());
    }

    static Stream<Arguments> notRegularFiles() {
        return Stream.of(
                Arguments.of("/no/such/libVmangle.so", "/no/such/libVmangle.so", "does not exist or cannot be reached"),
                Arguments.of("/", "/", "is a directory"),
                Arguments.of("/dev/null", "/dev/null", "is not a regular file"),
                Arguments.of("/no/such\n\tdir\u0001\\/lib.so", "/no/such\\n\\tdir\\001\\\\/lib.so",
                        "does not exist or cannot be reached"));
    }

    @ParameterizedTest(name = "{1}")
    @MethodSource("notRegularFiles")
    void propertyNamingNoRegularFileIsRefusedBeforeLoading(String path, String shown, String what) throws Exception {
        String saved = System.getProperty(VMangle.LIBRARY_PATH_PROPERTY);
        URL jar = VMangle.class.getProtectionDomain().getCodeSource().getLocation();
        // A class loader of its own initialises the class afresh; the library is never loaded.
        try (URLClassLoader loader = new URLClassLoader(new URL[] {jar}, null)) {
            System.setProperty(VMangle.LIBRARY_PATH_PROPERTY, path);
            UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class,
                    () -> Class.forName(VMangle.class.getName(), true, loader));
            assertEquals("cannot load libVmangle: system property " + VMangle.LIBRARY_PATH_PROPERTY + " is \""
                    + shown + "\", which " + what + ": set it to the full path of libVmangle.so", e.getMessage());
            assertNull(e.getCause());
        } finally {
            if (saved != null) {
                System.setProperty(VMangle.LIBRARY_PATH_PROPERTY, saved);
            } else {
                System.clearProperty(VMangle.LIBRARY_PATH_PROPERTY);
            }
        }
    }
}
