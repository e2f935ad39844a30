// SPDX-License-Identifier: Apache-2.0
// JUnit tests of the class when the native library cannot be loaded.
package zorv.common.server;

import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

/**
 * Run in JVMs of their own where the library cannot be loaded: once with zorv.vmangle.library.path at a
 * missing file, once without it and with java.library.path at an empty directory.
 */
class LibraryLoadFailureTest {

    @Test
    void failedLoadSaysWhatWasTriedAndWhy() {
        UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class,
                () -> Class.forName("zorv.common.server.VMangle"));
        String message = e.getMessage();
        assertNotNull(e.getCause());
        assertTrue(message.endsWith(": " + e.getCause().getMessage()), message);

        String path = System.getProperty(VMangle.LIBRARY_PATH_PROPERTY);
        String tried = path != null ? "System.load(\"" + path + "\")" : "System.loadLibrary(\"Vmangle\")";
        assertTrue(message.contains(tried), message);
        assertTrue(message.contains(VMangle.LIBRARY_PATH_PROPERTY), message);
    }
}
