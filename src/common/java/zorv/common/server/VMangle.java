// SPDX-License-Identifier: Apache-2.0
// The Java class that mangles and unmangles strings through libVmangle's natives.
package zorv.common.server;

/**
 * Keyed mangling of short strings into 128 hexadecimal characters and back, carried out by the native
 * library {@code libVmangle}.
 *
 * <p>The key is derived from two key strings and the secret block of the deployment's key table, which
 * the library loads once per process from the file named by the environment variable
 * {@code VMANGLE_KEY_FILE} (or its built-in default). Equal key strings and an equal text always give
 * the same mangled string; there is no integrity check, so a mangled string unmangled under other key
 * strings yields unrelated text rather than an error.
 *
 * <p>The texts are carried as bytes in the JVM's default charset (UTF-8 from Java 18 on, the locale's
 * before), and so is the mangled string: it reads as 128 hexadecimal characters only under an
 * ASCII-compatible default charset (UTF-8, ISO-8859-1, ...); under UTF-16, for one, its 128 bytes
 * decode to 64 other characters, and a mangled string given to {@link #unmangle} encodes to bytes
 * that are not hexadecimal digits. A deployment therefore pins {@code -Dfile.encoding=UTF-8}: the same
 * Java string then gives the same bytes, and so the same mangled string, on every JVM and locale, and
 * stored values stay readable when the JVM or its locale changes.
 *
 * <p>A native library can belong to only one class loader of a JVM at a time. A second class loader
 * that defines this class again (a second web application carrying its own copy of the jar, say) fails
 * to initialise it with an {@link UnsatisfiedLinkError} whose message ends in "already loaded in
 * another classloader", and the class stays unusable in that loader. An application server therefore
 * holds the jar once, in its shared (common) class loader, for every application to use; the
 * applications do not carry it.
 *
 * <p>The library is loaded when the class is initialised: from the full path in the system property
 * {@value #LIBRARY_PATH_PROPERTY} when it is set, otherwise with {@code System.loadLibrary("Vmangle")}
 * from {@code java.library.path}. A failed load throws an {@link UnsatisfiedLinkError} that says what
 * was tried and why it failed.
 *
 * <p>Both methods are thread-safe.
 */
public final class VMangle {

    /** System property that names the full path of the native library to load. */
    public static final String LIBRARY_PATH_PROPERTY = "zorv.vmangle.library.path";

    static {
        String path = System.getProperty(LIBRARY_PATH_PROPERTY);
        try {
            if (path != null) {
                System.load(path);
            } else {
                System.loadLibrary("Vmangle");
            }
        } catch (UnsatisfiedLinkError e) {
            String tried = path != null
                    ? "System.load(\"" + path + "\"), the path in system property " + LIBRARY_PATH_PROPERTY
                    : "System.loadLibrary(\"Vmangle\"), which looks for " + System.mapLibraryName("Vmangle")
                            + " on java.library.path (or set system property " + LIBRARY_PATH_PROPERTY
                            + " to the library's full path)";
            UnsatisfiedLinkError error =
                    new UnsatisfiedLinkError("cannot load libVmangle: tried " + tried + ": " + e.getMessage());
            error.initCause(e);
            throw error;
        }
    }

    private VMangle() {
    }

    /**
     * Mangles {@code text} under the key strings {@code first} and {@code second}.
     *
     * <p>The key strings enter the key as their modified UTF-8 bytes, joined without a separator. The
     * text is encoded in the default charset; only its first 64 bytes are mangled, and a zero byte (the
     * character U+0000 in UTF-8) ends it early.
     *
     * @param first the first key string
     * @param second the second key string
     * @param text the text to mangle; at most 64 bytes in the default charset are kept
     * @return the mangled string: 128 lower-case hexadecimal characters, whatever the text's length,
     *     under an ASCII-compatible default charset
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
     * hexadecimal digits are accepted. Under other key strings the result is unrelated text; no error
     * tells so.
     *
     * @param first the first key string, as given to {@code mangle}
     * @param second the second key string, as given to {@code mangle}
     * @param hex the mangled string: an even number of hexadecimal digits, at most 128
     * @return the unmangled text, at most 64 bytes in the default charset
     * @throws NullPointerException if an argument is null; the message names it
     * @throws IllegalArgumentException if {@code hex} is not an even number of hexadecimal digits, has
     *     more than 128, or holds a zero byte in the default charset (the character U+0000 under UTF-8)
     * @throws IllegalStateException if the key table is not in place; the message gives the reason
     * @throws OutOfMemoryError if native memory for the converted argument cannot be had
     */
    public static native String unmangle(String first, String second, String hex);
}
