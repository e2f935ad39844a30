// SPDX-License-Identifier: Apache-2.0
// The Java class that mangles and unmangles strings through libVmangle's natives.
package zorv.common.server;

import java.io.File;
import java.nio.charset.Charset;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.logging.Logger;

/**
 * Keyed mangling of short strings into 128 hexadecimal characters and back, carried out by the native
 * library {@code libVmangle}.
 *
 * <p>The key is derived from two key strings and the secret block of the deployment's key table, which
 * the library loads once per process from the file named by the environment variable
 * {@code VMANGLE_KEY_FILE} (or its built-in default). A table that fails to load stays missing until the
 * process restarts; {@link #keysReady} lets a server find that out at start-up. Equal key strings and an
 * equal text always give the same mangled string; there is no integrity check, so a mangled string
 * unmangled under other key strings yields unrelated text rather than an error.
 *
 * <p>The texts are carried as bytes in the JVM's default charset (UTF-8 from Java 18 on, the locale's
 * before), and so is the mangled string. The class refuses to initialise under a default charset that
 * is not ASCII-compatible (UTF-16, for one), where the mangled string could not read as hexadecimal
 * digits. A default charset that cannot encode every character (US-ASCII or ISO-8859-1, as a C or POSIX
 * locale gives before Java 18) is accepted with one warning through {@code java.util.logging}: each
 * character it cannot encode becomes its replacement byte ({@code ?}), so texts that differ only in such
 * characters mangle alike, and they do not unmangle to themselves. A deployment therefore pins
 * {@code -Dfile.encoding=UTF-8}: the same Java string then gives the same bytes, and so the same mangled
 * string, on every JVM and locale.
 *
 * <p>A native library can belong to only one class loader of a JVM at a time. A second class loader
 * that defines this class again (a second web application carrying its own copy of the jar, say) fails
 * to initialise it with an {@link UnsatisfiedLinkError} that says so, and the class stays unusable in
 * that loader. An application server therefore holds the jar once, in its shared (common) class loader,
 * for every application to use; the applications do not carry it.
 *
 * <p>The library is loaded when the class is initialised: from the full path in the system property
 * {@value #LIBRARY_PATH_PROPERTY} when it is set, otherwise with {@code System.loadLibrary("Vmangle")}
 * from {@code java.library.path}. From Java 24 on the JVM warns of that load, or refuses it under
 * {@code --illegal-native-access=deny}, unless native access is enabled for this class:
 * {@code --enable-native-access=ALL-UNNAMED} on the class path, or
 * {@code --enable-native-access=zorv.common.server} on the module path. A failed initialisation throws
 * an {@link Error} that says what was tried and why it failed, and logs that message through
 * {@code java.util.logging}; every later use of the class in that class loader throws
 * {@link NoClassDefFoundError}, which on Java 8 does not carry the first error.
 *
 * <p>All methods are thread-safe.
 */
public final class VMangle {

    /** System property that names the full path of the native library to load. */
    public static final String LIBRARY_PATH_PROPERTY = "zorv.vmangle.library.path";

    /**
     * The most bytes of a text, in the default charset, that {@link #mangle} keeps: a longer text is cut
     * to them.
     */
    public static final int MAX_TEXT_BYTES = 64;

    static {
        try {
            checkDefaultCharset();
            loadLibrary();
        } catch (Error | RuntimeException e) {
            // Java 8 gives later uses a NoClassDefFoundError without this reason, so it is told once here.
            logger().severe(VMangle.class.getName() + " is unusable in this class loader, and every later use"
                    + " throws NoClassDefFoundError: " + e.getMessage());
            throw e;
        }
    }

    private VMangle() {
    }

    // Looked up only when there is something to say: setting up java.util.logging takes some 20 ms.
    private static Logger logger() {
        return Logger.getLogger(VMangle.class.getName());
    }

    // The mangled string and the hexadecimal input cross as default-charset bytes, so ASCII must encode
    // to itself; a charset that cannot hold some characters loses them silently, which is worth a warning.
    private static void checkDefaultCharset() {
        Charset charset = Charset.defaultCharset();
        byte[] ascii = new byte[128];
        for (int i = 0; i < ascii.length; i++) {
            ascii[i] = (byte) i;
        }
        String asciiText = new String(ascii, StandardCharsets.US_ASCII);
        if (!Arrays.equals(ascii, asciiText.getBytes()) || !asciiText.equals(new String(ascii))) {
            throw new ExceptionInInitializerError("the default charset " + charset.name()
                    + " is not ASCII-compatible, so mangled strings cannot be hexadecimal text in it:"
                    + " run the JVM with -Dfile.encoding=UTF-8");
        }
        String cannot = unencodable(charset);
        if (cannot != null) {
            String replacement = new String(charset.newEncoder().replacement(), charset);
            logger().warning("the default charset " + charset.name() + " cannot encode " + cannot
                    + ": mangle turns each such character into '" + escape(replacement) + "', so texts that"
                    + " differ only in them mangle alike and do not unmangle to themselves;"
                    + " run the JVM with -Dfile.encoding=UTF-8");
        }
    }

    // What `charset` cannot encode, or null when it encodes every character.
    private static String unencodable(Charset charset) {
        // The usual case, known without the scan below, which takes some 25 ms.
        if (charset.equals(StandardCharsets.UTF_8)) {
            return null;
        }
        CharsetEncoder encoder = charset.newEncoder();
        StringBuilder all = new StringBuilder(0x10000);
        for (int c = 0; c <= 0xFFFF; c++) {
            if (!Character.isSurrogate((char) c)) {
                all.append((char) c);
            }
        }
        String supplementary = new String(Character.toChars(0x1F600));
        if (encoder.canEncode(all.append(supplementary))) {
            return null;
        }
        int first = -1;
        boolean holdsLater = encoder.canEncode(supplementary);
        for (int c = 0; c <= 0xFFFF; c++) {
            if (Character.isSurrogate((char) c)) {
                continue;
            }
            boolean holds = encoder.canEncode((char) c);
            if (first < 0 && !holds) {
                first = c;
            } else if (first >= 0 && holds) {
                holdsLater = true;
                break;
            }
        }
        String name = String.format("U+%04X", first);
        return holdsLater ? name + " and other characters" : "any character from " + name + " on";
    }

    private static void loadLibrary() {
        String path = System.getProperty(LIBRARY_PATH_PROPERTY);
        if (path != null) {
            // Given a directory, System.load would also make the JVM warn of a stack guard, which misleads.
            File file = new File(path);
            if (!file.isFile()) {
                throw new UnsatisfiedLinkError("cannot load libVmangle: system property " + LIBRARY_PATH_PROPERTY
                        + " is \"" + escape(path) + "\", which "
                        + (file.isDirectory() ? "is a directory" : file.exists() ? "is not a regular file"
                                : "does not exist or cannot be reached")
                        + ": set it to the full path of " + System.mapLibraryName("Vmangle"));
            }
        }
        try {
            if (path != null) {
                System.load(path);
            } else {
                System.loadLibrary("Vmangle");
            }
        } catch (UnsatisfiedLinkError e) {
            throw wrap(e, loadFailure(path, e));
        } catch (RuntimeException e) {
            // Java 24 on throws IllegalCallerException, a class Java 8 does not have, when native access
            // is denied to this class's module.
            if (!e.getClass().getName().equals("java.lang.IllegalCallerException")) {
                throw e;
            }
            throw wrap(e, "cannot load libVmangle: the JVM denies native access to " + VMangle.class.getName()
                    + ": " + nativeAccessHint() + ": " + escape(String.valueOf(e.getMessage())));
        }
    }

    private static String loadFailure(String path, UnsatisfiedLinkError e) {
        String reason = escape(String.valueOf(e.getMessage()));
        if (reason.contains("already loaded in another classloader")) {
            return "cannot load libVmangle: another class loader of this JVM has loaded it, and a native library"
                    + " belongs to one class loader: load the jar once, from the server's shared class loader,"
                    + " not from each application: " + reason;
        }
        String tried = path != null
                ? "System.load(\"" + escape(path) + "\"), the path in system property " + LIBRARY_PATH_PROPERTY
                : "System.loadLibrary(\"Vmangle\"), which looks for " + System.mapLibraryName("Vmangle")
                        + " on java.library.path (or set system property " + LIBRARY_PATH_PROPERTY
                        + " to the library's full path)";
        return "cannot load libVmangle: tried " + tried + ": " + reason;
    }

    private static UnsatisfiedLinkError wrap(Throwable cause, String message) {
        UnsatisfiedLinkError error = new UnsatisfiedLinkError(message);
        error.initCause(cause);
        return error;
    }

    // How to enable native access for this class's module: by its name on the module path, as
    // ALL-UNNAMED on the class path. Module is reached reflectively, as Java 8 has no such class.
    private static String nativeAccessHint() {
        Object name = null;
        try {
            Object module = Class.class.getMethod("getModule").invoke(VMangle.class);
            name = module.getClass().getMethod("getName").invoke(module);
        } catch (ReflectiveOperationException e) {
            // Then the class is taken to be on the class path.
        }
        return name != null
                ? "run the JVM with --enable-native-access=" + name
                : "run the JVM with --enable-native-access=ALL-UNNAMED (for java -jar, put Enable-Native-Access:"
                        + " ALL-UNNAMED in the manifest of the application's jar)";
    }

    // Messages are one line: control characters in a name or path are escaped, as \n, \t, \r or \ooo.
    private static String escape(String s) {
        StringBuilder out = new StringBuilder(s.length());
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            if (c == '\n') {
                out.append("\\n");
            } else if (c == '\t') {
                out.append("\\t");
            } else if (c == '\r') {
                out.append("\\r");
            } else if (c == '\\') {
                out.append("\\\\");
            } else if (Character.isISOControl(c)) {
                out.append('\\').append((char) ('0' + (c >> 6))).append((char) ('0' + ((c >> 3) & 7)))
                        .append((char) ('0' + (c & 7)));
            } else {
                out.append(c);
            }
        }
        return out.toString();
    }

    /**
     * Tells whether the key table is in place, so that a server can refuse to start without it rather
     * than fail on its first use. The table is loaded once per process: after a failure this stays false
     * until the key file is fixed and the process restarted, and {@link #mangle} then throws an
     * {@link IllegalStateException} that gives the reason.
     *
     * @return true when {@link #mangle} and {@link #unmangle} can work
     */
    public static boolean keysReady() {
        try {
            mangle("", "", "");
            return true;
        } catch (IllegalStateException e) {
            return false;
        }
    }

    /**
     * Tells whether {@link #mangle} keeps all of {@code text}: true when it encodes in the default
     * charset to at most {@value #MAX_TEXT_BYTES} bytes and holds no zero byte (U+0000 under UTF-8). A
     * text for which this is false is cut without an error, so callers check first. A character that the
     * default charset cannot encode counts as the replacement byte that it becomes.
     *
     * @param text the text to check
     * @return true when {@code text} fits
     * @throws NullPointerException if {@code text} is null
     */
    public static boolean fits(String text) {
        if (text == null) {
            throw new NullPointerException("text is null");
        }
        // No character encodes to fewer than one byte in an ASCII-compatible charset, and one beyond U+FFFF
        // takes two UTF-16 units (and may encode to a single replacement byte), so a string of more than
        // twice as many units does not fit, and a huge one is not encoded to learn that.
        if (text.length() > 2 * MAX_TEXT_BYTES) {
            return false;
        }
        byte[] bytes = text.getBytes();
        if (bytes.length > MAX_TEXT_BYTES) {
            return false;
        }
        for (byte b : bytes) {
            if (b == 0) {
                return false;
            }
        }
        return true;
    }

    /**
     * Mangles {@code text} under the key strings {@code first} and {@code second}.
     *
     * <p>The key strings enter the key as their modified UTF-8 bytes, joined without a separator: U+0000
     * as the two bytes C0 80, and a character beyond U+FFFF as one three-byte sequence per surrogate, so
     * a key string with such characters gives another key here than the same string does in UTF-8, as
     * the {@code vmangle} tool takes it. The text is encoded in the default charset; only its first
     * {@value #MAX_TEXT_BYTES} bytes are mangled, and a zero byte (the character U+0000 in UTF-8) ends it
     * early, both without an error: callers check {@link #fits} first. The whole text is encoded and
     * copied, however long, so callers bound what they accept from outside before passing it here.
     *
     * @param first the first key string
     * @param second the second key string
     * @param text the text to mangle; at most 64 bytes in the default charset are kept
     * @return the mangled string: 128 lower-case hexadecimal characters, whatever the text's length
     * @throws NullPointerException if an argument is null; the message names it
     * @throws IllegalStateException if the key table is not in place; the message gives the reason
     * @throws OutOfMemoryError if native memory for the converted text cannot be had
     */
    public static native String mangle(String first, String second, String text);

    /**
     * Unmangles {@code hex}, a string made by {@link #mangle}, under the same key strings.
     *
     * <p>The result is decoded in the default charset from at most 64 bytes: it is the text that was
     * mangled, or, for a text of more than 64 bytes, what its first 64 bytes decode to. Upper-case
     * hexadecimal digits are accepted, and so is a pair of white space, {@code +} or {@code -} and one digit
     * d, which stands for d, or after {@code -} for (256 - d) % 256, as {@code strtol} reads it. Under other
     * key strings the result is unrelated text; no error tells so.
     *
     * @param first the first key string, as given to {@code mangle}
     * @param second the second key string, as given to {@code mangle}
     * @param hex the mangled string: at most 128 characters in pairs as above
     * @return the unmangled text, at most 64 bytes in the default charset
     * @throws NullPointerException if an argument is null; the message names it
     * @throws IllegalArgumentException if {@code hex} is not made of such pairs, has more than 128
     *     characters, or holds a zero byte in the default charset (the character U+0000 under UTF-8)
     * @throws IllegalStateException if the key table is not in place; the message gives the reason
     * @throws OutOfMemoryError if native memory for the converted argument cannot be had
     */
    public static native String unmangle(String first, String second, String hex);
}
