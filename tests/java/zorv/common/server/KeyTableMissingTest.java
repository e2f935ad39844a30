// SPDX-License-Identifier: Apache-2.0
// JUnit tests of the natives without a key table.
package zorv.common.server;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

/** Run in a JVM of its own with VMANGLE_KEY_FILE at a file that does not exist. */
class KeyTableMissingTest {

    private static void assertGivesTheReason(IllegalStateException e) {
        String reason = "key file " + System.getenv("VMANGLE_KEY_FILE") + ": ";
        assertTrue(e.getMessage().contains(reason), e.getMessage());
        // The library does not load the table again, so the message says what it takes.
        assertTrue(e.getMessage().endsWith(
                "; the table is loaded once per process: fix the key file, then restart the process"), e.getMessage());
    }

    @Test
    void bothMethodsThrowIllegalStateExceptionWithTheReason() {
        assertGivesTheReason(assertThrows(IllegalStateException.class, () -> VMangle.mangle("f", "s", "text")));
        assertGivesTheReason(assertThrows(IllegalStateException.class, () -> VMangle.unmangle("f", "s", "00")));
    }

    @Test
    void keysReadyIsFalse() {
        assertFalse(VMangle.keysReady());
    }

    @Test
    void nullArgumentIsReportedFirst() {
        assertThrows(NullPointerException.class, () -> VMangle.mangle("f", null, "text"));
    }
}
