// SPDX-License-Identifier: Apache-2.0
// JUnit tests of what a second class loader gets of the native library that a first one loaded.
package zorv.common.server;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.net.URL;
import java.net.URLClassLoader;
import org.junit.jupiter.api.Test;

/** A native library belongs to the one class loader that loaded it first: what a second loader gets. */
class ClassLoaderTest {

    @Test
    void secondClassLoaderOfTheClassGetsUnsatisfiedLinkError() throws Exception {
        String mangled = VMangle.mangle("f", "s", "text");
        URL jar = VMangle.class.getProtectionDomain().getCodeSource().getLocation();
        // No parent but the bootstrap loader: the class is defined again from the same jar, as by a
        // second web application that carries its own copy.
        try (URLClassLoader other = new URLClassLoader(new URL[] {jar}, null)) {
            UnsatisfiedLinkError e = assertThrows(
                    UnsatisfiedLinkError.class, () -> Class.forName(VMangle.class.getName(), true, other));
            // The hint is about class loaders, not about where the library was looked for.
            String message = e.getMessage();
            assertTrue(message.startsWith("cannot load libVmangle: another class loader of this JVM has loaded it"),
                    message);
            assertTrue(message.contains("load the jar once, from the server's shared class loader"), message);
            assertTrue(message.endsWith(": " + e.getCause().getMessage()), message);
            assertFalse(message.contains("java.library.path"), message);
            // The class stays unusable in that loader, and usable in the first.
            assertThrows(NoClassDefFoundError.class, () -> Class.forName(VMangle.class.getName(), true, other));
        }
        assertEquals("text", VMangle.unmangle("f", "s", mangled));
    }
}
