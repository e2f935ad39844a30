// SPDX-License-Identifier: Apache-2.0
// Mangles and unmangles a password through the Java class, as a server would.
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import zorv.common.server.VMangle;

public final class VMangleDemo {
    public static void main(String[] args) throws IOException {
        String first = args.length > 0 ? args[0] : "db-admin";
        String second = args.length > 1 ? args[1] : "orders";
        // The password is one line of standard input, so that it shows on no command line.
        String password = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8)).readLine();
        if (password == null) password = "";

        // A server checks the key table once at start-up, and every input: mangle would cut a long one silently.
        if (!VMangle.keysReady()) {
            System.err.println("java: libVmangle has no key table; fix the key file, then restart");
            System.exit(1);
        }
        if (!VMangle.fits(password)) {
            System.err.println("java: the password takes more than " + VMangle.MAX_TEXT_BYTES
                    + " bytes in the default charset, or holds U+0000");
            System.exit(1);
        }

        String mangled = VMangle.mangle(first, second, password);
        System.out.println("java: mangle(\"" + first + "\", \"" + second + "\", <password>) = " + mangled);
        String back = VMangle.unmangle(first, second, mangled);
        System.out.println("java: unmangle gives the password back: " + back.equals(password));
    }
}
