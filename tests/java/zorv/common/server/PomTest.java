// SPDX-License-Identifier: Apache-2.0
// JUnit tests of the pom that describes the jar to a repository manager.
package zorv.common.server;

import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import javax.xml.parsers.DocumentBuilderFactory;
import javax.xml.xpath.XPath;
import javax.xml.xpath.XPathFactory;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import org.w3c.dom.Document;

/** Run with zorv.vmangle.test.pom naming the generated pom. */
class PomTest {

    private static Document pom;

    @BeforeAll
    static void parse() throws Exception {
        DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
        factory.setFeature("http://apache.org/xml/features/disallow-doctype-decl", true);
        pom = factory.newDocumentBuilder().parse(new File(System.getProperty("zorv.vmangle.test.pom")));
    }

    // What a repository such as Maven Central asks of a pom beyond its coordinates.
    @ParameterizedTest
    @ValueSource(strings = {
        "url", "organization/name", "organization/url", "licenses/license/name", "scm/url", "scm/connection",
        "developers/developer/name", "developers/developer/email"})
    void pomHolds(String path) throws Exception {
        XPath xpath = XPathFactory.newInstance().newXPath();
        String where = "/*[local-name()='project']/" + path.replaceAll("(\\w+)", "*[local-name()='$1']");
        String value = xpath.evaluate(where, pom).strip();
        assertFalse(value.isEmpty(), path);
        assertFalse(value.matches(".*@\\w+@.*"), path + " left unset: " + value);
        if (path.endsWith("url")) {
            assertTrue(value.startsWith("https://"), value);
        } else if (path.endsWith("email")) {
            assertTrue(value.matches("[^@\\s]+@[^@\\s]+\\.[a-z]+"), value);
        }
    }
}
