// SPDX-License-Identifier: Apache-2.0
// Mangles and unmangles a password through the Java class, as a server would.
import zorv.common.server.VMangle;

public final class VMangleDemo {
    public static void main(String[] args) {
        String first = args.length > 0 ? args[0] : "db-admin";
        String second = args.length > 1 ? args[1] : "orders";
        String password = args.length > 2 ? args[2] : "s3cret pässword";

        String mangled = VMangle.mangle(first, second, password);
        System.out.println("java: mangle(\"" + first + "\", \"" + second + "\", <password>) = " + mangled);
        String back = VMangle.unmangle(first, second, mangled);
        System.out.println("java: unmangle gives the password back: " + back.equals(password));
    }
}
