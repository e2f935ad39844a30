// SPDX-License-Identifier: Apache-2.0
// A Java program run against an installed jar and library: the JVM finds libVmangle by itself.
import zorv.common.server.VMangle;

public final class JavaConsumer {
    /** Usage: JavaConsumer MANGLED, the published mangled string of "hunter2" under "server" and "db". */
    public static void main(String[] args) {
        String mangled = VMangle.mangle("server", "db", "hunter2");
        if (!mangled.equals(args[0])) {
            throw new AssertionError("mangled \"hunter2\": got " + mangled + ", expected " + args[0]);
        }
        String back = VMangle.unmangle("server", "db", mangled);
        if (!back.equals("hunter2")) {
            throw new AssertionError("unmangled: got " + back + ", expected hunter2");
        }
        System.out.println("java consumer: ok");
    }
}
