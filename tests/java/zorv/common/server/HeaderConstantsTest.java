// SPDX-License-Identifier: Apache-2.0
// JUnit test: the class's sizes are those that the C header publishes.
package zorv.common.server;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/** Run with zorv.vmangle.test.header naming vmangle.h. */
class HeaderConstantsTest {

    private static int defined(String header, String name) {
        Matcher m = Pattern.compile("(?m)^#define " + name + " (\\d+)$").matcher(header);
        assertTrue(m.find(), name + " is not defined in the header");
        return Integer.parseInt(m.group(1));
    }

    @Test
    void sizesMatchTheHeader() throws Exception {
        String header = new String(Files.readAllBytes(Paths.get(System.getProperty("zorv.vmangle.test.header"))),
                StandardCharsets.UTF_8);
        assertEquals(defined(header, "VMANGLE_TEXT_MAX"), VMangle.MAX_TEXT_BYTES);
    }
}
