// SPDX-License-Identifier: Apache-2.0
// The mangling cipher written again in Java, the tests' independent oracle.
package zorv.common.server;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.Arrays;
import java.util.HexFormat;

/**
 * The mangling cipher written again on Java's MessageDigest, with KEY_BLOCK_B read from the key file
 * named by VMANGLE_KEY_FILE without the library: the independent oracle for the native results.
 */
final class ReferenceCipher {

    private final byte[] keyBlockB;

    private ReferenceCipher(byte[] keyBlockB) {
        this.keyBlockB = keyBlockB;
    }

    /** The cipher under the key file named by VMANGLE_KEY_FILE. */
    static ReferenceCipher fromKeyFile() {
        String path = System.getenv("VMANGLE_KEY_FILE");
        if (path == null) {
            throw new IllegalStateException("VMANGLE_KEY_FILE is not set");
        }
        StringBuilder digits = new StringBuilder();
        try {
            for (String line : Files.readAllLines(Path.of(path), StandardCharsets.US_ASCII)) {
                if (line.strip().startsWith("#")) {
                    continue;
                }
                line.chars().filter(c -> Character.digit(c, 16) >= 0).forEach(digits::appendCodePoint);
            }
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        byte[] table = HexFormat.of().parseHex(digits);
        if (table.length != 128) {
            throw new IllegalStateException(path + " does not hold 128 key bytes");
        }
        return new ReferenceCipher(Arrays.copyOfRange(table, 64, 128));
    }

    /**
     * The mangled string of {@code text} under the key-string bytes {@code first} and {@code second}:
     * the text block is the text up to its first zero byte, cut to 64 bytes and zero-filled; block key 0
     * is MD5(first || second || KEY_BLOCK_B), block b is XORed with its key, and the next key is
     * MD5(key || plaintext block b || KEY_BLOCK_B).
     */
    String mangle(byte[] first, byte[] second, byte[] text) {
        byte[] block = new byte[64];
        for (int i = 0; i < Math.min(64, text.length) && text[i] != 0; i++) {
            block[i] = text[i];
        }
        MessageDigest md5 = md5();
        md5.update(first);
        md5.update(second);
        md5.update(keyBlockB);
        byte[] key = md5.digest();
        byte[] result = new byte[64];
        for (int b = 0; b < 4; b++) {
            for (int j = 0; j < 16; j++) {
                result[16 * b + j] = (byte) (key[j] ^ block[16 * b + j]);
            }
            md5.update(key);
            md5.update(block, 16 * b, 16);
            md5.update(keyBlockB);
            key = md5.digest();
        }
        return HexFormat.of().formatHex(result);
    }

    /** The reference mangling of Java strings as the binding passes them: keys in modified UTF-8. */
    String mangle(String first, String second, String text) {
        return mangle(modifiedUtf8(first), modifiedUtf8(second), text.getBytes());
    }

    /** The JNI form of {@code s}: writeUTF's bytes after its two-byte length. */
    static byte[] modifiedUtf8(String s) {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        try (DataOutputStream out = new DataOutputStream(bytes)) {
            out.writeUTF(s);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        byte[] all = bytes.toByteArray();
        return Arrays.copyOfRange(all, 2, all.length);
    }

    private static MessageDigest md5() {
        try {
            return MessageDigest.getInstance("MD5");
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }
}
