// SPDX-License-Identifier: Apache-2.0
// JUnit tests of loading the native library from the full path in zorv.vmangle.library.path.
package zorv.common.server;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;

/**
 * Run in a JVM of its own with the library's full path in zorv.vmangle.library.path and without its
 * directory on java.library.path.
 */
class LibraryPathPropertyTest {

    @Test
    void libraryIsLoadedFromThePropertysPath() throws Exception {
        String path = System.getProperty(VMangle.LIBRARY_PATH_PROPERTY);
        assertNotNull(path);
        String mangled = VMangle.mangle("f", "s", "text");
        assertEquals("text", VMangle.unmangle("f", "s", mangled));

        Path maps = Path.of("/proc/self/maps");
        if (Files.isReadable(maps)) {
            String real = Path.of(path).toRealPath().toString();
            assertTrue(Files.readString(maps).contains(real), "not mapped: " + real);
        }
    }
}
