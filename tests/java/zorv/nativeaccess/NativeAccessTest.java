// SPDX-License-Identifier: Apache-2.0
// JUnit tests of loading the native library on a JDK that restricts native access.
package zorv.nativeaccess;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.condition.DisabledIfSystemProperty;
import org.junit.jupiter.api.condition.EnabledIfSystemProperty;
import zorv.common.server.VMangle;

/**
 * Run on a JDK of 24 or later with --illegal-native-access=deny, the jar on the class path or on the
 * module path (so this class lives outside the jar's package). Where native access is not enabled for the
 * jar, zorv.vmangle.test.hint holds the option that the failure must name.
 */
class NativeAccessTest {

    private static final String HINT = "zorv.vmangle.test.hint";

    @Test
    @EnabledIfSystemProperty(named = HINT, matches = ".+")
    void deniedLoadNamesTheOptionThatEnablesNativeAccess() {
        UnsatisfiedLinkError e = assertThrows(UnsatisfiedLinkError.class,
                () -> Class.forName("zorv.common.server.VMangle"));
        String message = e.getMessage();
        assertTrue(message.startsWith("cannot load libVmangle: the JVM denies native access"), message);
        assertTrue(message.contains("run the JVM with " + System.getProperty(HINT)), message);
        assertEquals("java.lang.IllegalCallerException", e.getCause().getClass().getName());
        assertThrows(NoClassDefFoundError.class, () -> Class.forName("zorv.common.server.VMangle"));
    }

    @Test
    @DisabledIfSystemProperty(named = HINT, matches = ".+")
    void enabledLoadWorksFromTheNamedModule() {
        assertEquals("zorv.common.server", VMangle.class.getModule().getName());
        assertEquals("text", VMangle.unmangle("f", "s", VMangle.mangle("f", "s", "text")));
    }
}
