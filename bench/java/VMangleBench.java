// SPDX-License-Identifier: Apache-2.0
// The Java benchmark: VMangle's natives against the same cipher on MessageDigest.
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.Arrays;
import java.util.concurrent.BrokenBarrierException;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.LongAdder;

import zorv.common.server.VMangle;

/**
 * VMangle's native methods against the same cipher written in Java on MessageDigest, in one JVM.
 *
 * <p>Each measurement alternates slices of the natives and of the Java cipher on the same threads and
 * prints the median of the per-pair ratios of their throughputs; the scaling rows alternate rounds of
 * one thread and of many, on the same fixed threads. The machines drift, so only figures taken side by
 * side compare. Usage: {@code VMangleBench [slice_ms] [pairs] [threads...]}; the key
 * file is the one named by VMANGLE_KEY_FILE.
 */
public final class VMangleBench {

    /** The cipher in Java: every block key MD5(what it is derived from || KEY_BLOCK_B), hex by table. */
    static final class JavaCipher {
        private static final char[] DIGITS = "0123456789abcdef".toCharArray();
        private final byte[] keyB;
        private final ThreadLocal<MessageDigest> md5 = ThreadLocal.withInitial(JavaCipher::newMd5);

        JavaCipher(byte[] keyB) {
            this.keyB = keyB.clone();
        }

        String mangle(String first, String second, String text) {
            MessageDigest md = md5.get();
            byte[] block = new byte[64];
            byte[] t = text.getBytes();
            for (int i = 0; i < Math.min(64, t.length) && t[i] != 0; i++) {
                block[i] = t[i];
            }
            byte[] key = firstKey(md, first, second);
            char[] out = new char[128];
            for (int b = 0; b < 4; b++) {
                for (int j = 0; j < 16; j++) {
                    int v = (key[j] ^ block[16 * b + j]) & 0xff;
                    out[32 * b + 2 * j] = DIGITS[v >> 4];
                    out[32 * b + 2 * j + 1] = DIGITS[v & 15];
                }
                if (b < 3) {
                    key = nextKey(md, key, block, 16 * b);
                }
            }
            return new String(out);
        }

        String unmangle(String first, String second, String hex) {
            int n = hex.length() / 2;
            if (hex.length() % 2 != 0 || n > 64) {
                throw new IllegalArgumentException("not a mangled string");
            }
            byte[] work = new byte[n];
            for (int i = 0; i < n; i++) {
                work[i] = (byte) pair(hex.charAt(2 * i), hex.charAt(2 * i + 1));
            }
            MessageDigest md = md5.get();
            byte[] key = firstKey(md, first, second);
            byte[] out = new byte[64];
            int len = n;
            blocks:
            for (int b = 0; 16 * b < n; b++) {
                for (int j = 0; j < 16 && 16 * b + j < n; j++) {
                    out[16 * b + j] = (byte) (work[16 * b + j] ^ key[j]);
                    if (out[16 * b + j] == 0) {
                        len = 16 * b + j;
                        break blocks;
                    }
                }
                if (16 * b + 16 < n) {
                    key = nextKey(md, key, out, 16 * b);
                }
            }
            return new String(out, 0, len);
        }

        // What strtol takes whole from two characters: two digits, or white space or a sign and one digit.
        private static int pair(char a, char b) {
            int hi = Character.digit(a, 16);
            int lo = Character.digit(b, 16);
            if (a < 128 && b < 128 && lo >= 0) {
                if (hi >= 0) {
                    return hi << 4 | lo;
                }
                if (a == ' ' || (a >= '\t' && a <= '\r') || a == '+') {
                    return lo;
                }
                if (a == '-') {
                    return -lo & 0xff;
                }
            }
            throw new IllegalArgumentException("not a mangled string");
        }

        private byte[] firstKey(MessageDigest md, String first, String second) {
            md.update(modifiedUtf8(first));
            md.update(modifiedUtf8(second));
            md.update(keyB);
            return md.digest();
        }

        private byte[] nextKey(MessageDigest md, byte[] key, byte[] plain, int offset) {
            md.update(key);
            md.update(plain, offset, 16);
            md.update(keyB);
            return md.digest();
        }

        // The JNI form of a string: U+0000 as two bytes, supplementary characters as two surrogates.
        static byte[] modifiedUtf8(String s) {
            byte[] out = new byte[3 * s.length()];
            int n = 0;
            for (int i = 0; i < s.length(); i++) {
                char c = s.charAt(i);
                if (c != 0 && c < 0x80) {
                    out[n++] = (byte) c;
                } else if (c < 0x800) {
                    out[n++] = (byte) (0xc0 | c >> 6);
                    out[n++] = (byte) (0x80 | (c & 0x3f));
                } else {
                    out[n++] = (byte) (0xe0 | c >> 12);
                    out[n++] = (byte) (0x80 | (c >> 6 & 0x3f));
                    out[n++] = (byte) (0x80 | (c & 0x3f));
                }
            }
            return Arrays.copyOf(out, n);
        }

        private static MessageDigest newMd5() {
            try {
                return MessageDigest.getInstance("MD5");
            } catch (NoSuchAlgorithmException e) {
                throw new IllegalStateException(e);
            }
        }
    }

    interface Op {
        void run(int i);
    }

    static final String FIRST = "db-admin";
    static final String SECOND = "orders";
    static final String[] TEXTS = {"correct horse battery staple", "s3cret", "a somewhat longer passphrase of 40 chr"};

    /**
     * A fixed set of threads, started once: each round runs an operation on the first `threads` of them
     * while the others wait, so that one thread and many are measured on the same threads.
     */
    static final class Pool {
        private final Thread[] workers;
        private final CyclicBarrier start;
        private final CyclicBarrier end;
        private final LongAdder done = new LongAdder();
        private volatile Op op;
        private volatile int active;
        private volatile boolean stop;
        private volatile boolean closed;
        private volatile Throwable failure;

        Pool(int size) {
            workers = new Thread[size];
            start = new CyclicBarrier(size + 1);
            end = new CyclicBarrier(size + 1);
            for (int t = 0; t < size; t++) {
                final int index = t;
                workers[t] = new Thread(() -> work(index), "bench-" + t);
                workers[t].setDaemon(true);
                workers[t].start();
            }
        }

        private void work(int index) {
            try {
                while (true) {
                    start.await();
                    if (closed) {
                        return;
                    }
                    if (index < active) {
                        run(op);
                    }
                    end.await();
                }
            } catch (BrokenBarrierException | InterruptedException e) {
                throw new IllegalStateException(e);
            }
        }

        // A failure ends this thread's part of the round; rate() reports it once the round is over.
        private void run(Op o) {
            long n = 0;
            try {
                while (!stop) {
                    for (int k = 0; k < 64; k++) {
                        o.run((int) n++);
                    }
                }
            } catch (RuntimeException | Error e) {
                failure = e;
            }
            done.add(n);
        }

        /** Operations per second of `o` on `threads` of the pool's threads during `millis`. */
        double rate(Op o, int threads, long millis) throws Exception {
            op = o;
            active = threads;
            stop = false;
            done.reset();
            start.await();
            long t0 = System.nanoTime();
            Thread.sleep(millis);
            stop = true;
            end.await();
            long t1 = System.nanoTime();
            if (failure != null) {
                throw new IllegalStateException("a benchmark thread failed", failure);
            }
            return done.sum() * 1e9 / (t1 - t0);
        }

        void close() throws Exception {
            closed = true;
            start.await();
            for (Thread w : workers) {
                w.join();
            }
        }
    }

    /** The value at fraction `q` of the sorted values (0.5: the median), as the native benchmarks take it. */
    static double quantile(double[] v, double q) {
        double[] s = v.clone();
        Arrays.sort(s);
        return s[(int) ((s.length - 1) * q + 0.5)];
    }

    static double median(double[] v) {
        return quantile(v, 0.5);
    }

    /** Prints `name ratio ours_per_s peer_per_s ratio_q1 ratio_q3`: medians and quartiles over the pairs. */
    static void print(String name, double[] ratios, double[] o, double[] p) {
        System.out.printf("%s ratio=%.4f ours_per_s=%.0f peer_per_s=%.0f ratio_q1=%.4f ratio_q3=%.4f%n", name,
                median(ratios), median(o), median(p), quantile(ratios, 0.25), quantile(ratios, 0.75));
    }

    /** Races `ours` against `peer` in `pairs` pairs of alternating slices. */
    static void race(String name, Pool pool, Op ours, Op peer, int threads, long slice, int pairs) throws Exception {
        double[] ratios = new double[pairs];
        double[] o = new double[pairs];
        double[] p = new double[pairs];
        for (int i = 0; i < pairs; i++) {
            if (i % 2 == 0) {
                o[i] = pool.rate(ours, threads, slice);
                p[i] = pool.rate(peer, threads, slice);
            } else {
                p[i] = pool.rate(peer, threads, slice);
                o[i] = pool.rate(ours, threads, slice);
            }
            ratios[i] = o[i] / p[i];
        }
        print(name, ratios, o, p);
    }

    /**
     * Prints how `op` scales: the throughput of `threads` threads over `threads` times that of one, from
     * alternating rounds of each on the same pool, the median of the per-pair ratios (1.0 is linear).
     */
    static void scaling(String name, Pool pool, Op op, int threads, long slice, int pairs) throws Exception {
        double[] ratios = new double[pairs];
        double[] many = new double[pairs];
        double[] linear = new double[pairs];
        for (int i = 0; i < pairs; i++) {
            if (i % 2 == 0) {
                many[i] = pool.rate(op, threads, slice);
                linear[i] = threads * pool.rate(op, 1, slice);
            } else {
                linear[i] = threads * pool.rate(op, 1, slice);
                many[i] = pool.rate(op, threads, slice);
            }
            ratios[i] = many[i] / linear[i];
        }
        print(name, ratios, many, linear);
    }

    static byte[] keyBlockB() throws IOException {
        String path = System.getenv("VMANGLE_KEY_FILE");
        if (path == null) {
            throw new IllegalStateException("VMANGLE_KEY_FILE is not set");
        }
        StringBuilder digits = new StringBuilder();
        for (String line : Files.readAllLines(Paths.get(path), StandardCharsets.US_ASCII)) {
            if (line.trim().startsWith("#")) {
                continue;
            }
            for (char c : line.toCharArray()) {
                if (Character.digit(c, 16) >= 0) {
                    digits.append(c);
                }
            }
        }
        if (digits.length() != 256) {
            throw new IllegalStateException(path + " does not hold 128 key bytes");
        }
        byte[] b = new byte[64];
        for (int i = 0; i < 64; i++) {
            b[i] = (byte) Integer.parseInt(digits.substring(128 + 2 * i, 130 + 2 * i), 16);
        }
        return b;
    }

    public static void main(String[] args) throws Exception {
        long slice = args.length > 0 ? Long.parseLong(args[0]) : 200;
        int pairs = args.length > 1 ? Integer.parseInt(args[1]) : 15;
        int[] threads = args.length > 2
                ? Arrays.stream(args, 2, args.length).mapToInt(Integer::parseInt).toArray()
                : new int[] {1, 8};

        JavaCipher java = new JavaCipher(keyBlockB());
        String[] mangled = new String[TEXTS.length];
        for (int i = 0; i < TEXTS.length; i++) {
            mangled[i] = VMangle.mangle(FIRST, SECOND, TEXTS[i]);
            if (!mangled[i].equals(java.mangle(FIRST, SECOND, TEXTS[i]))
                    || !TEXTS[i].equals(VMangle.unmangle(FIRST, SECOND, mangled[i]))
                    || !TEXTS[i].equals(java.unmangle(FIRST, SECOND, mangled[i]))) {
                throw new IllegalStateException("the natives and the Java cipher disagree on " + TEXTS[i]);
            }
        }
        Op nativeMangle = i -> VMangle.mangle(FIRST, SECOND, TEXTS[i % TEXTS.length]);
        Op javaMangle = i -> java.mangle(FIRST, SECOND, TEXTS[i % TEXTS.length]);
        Op nativeUnmangle = i -> VMangle.unmangle(FIRST, SECOND, mangled[i % mangled.length]);
        Op javaUnmangle = i -> java.unmangle(FIRST, SECOND, mangled[i % mangled.length]);

        int size = Arrays.stream(threads).max().orElse(1);
        Pool pool = new Pool(size);
        try {
            // Warm-up: the JIT compiles both sides before anything is timed.
            for (int t : threads) {
                race("warmup/mangle/" + t, pool, nativeMangle, javaMangle, t, slice, 3);
                race("warmup/unmangle/" + t, pool, nativeUnmangle, javaUnmangle, t, slice, 3);
            }
            for (int t : threads) {
                race("java/mangle/threads:" + t, pool, nativeMangle, javaMangle, t, slice, pairs);
                race("java/unmangle/threads:" + t, pool, nativeUnmangle, javaUnmangle, t, slice, pairs);
            }
            // The natives' scaling, and the Java cipher's beside it: what this machine lets threads gain.
            for (int t : threads) {
                if (t == 1) {
                    continue;
                }
                scaling("java/mangle/scaling:" + t, pool, nativeMangle, t, slice, pairs);
                scaling("java/mangle/cipher-scaling:" + t, pool, javaMangle, t, slice, pairs);
                scaling("java/unmangle/scaling:" + t, pool, nativeUnmangle, t, slice, pairs);
                scaling("java/unmangle/cipher-scaling:" + t, pool, javaUnmangle, t, slice, pairs);
            }
        } finally {
            pool.close();
        }
    }
}
