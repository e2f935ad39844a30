// SPDX-License-Identifier: Apache-2.0
// JUnit tests of many threads mangling and unmangling at once.
package zorv.common.server;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/** Many threads mangle and unmangle at once; every result is checked. */
class ConcurrencyTest {

    private static final int THREADS = 8;
    private static final int CALLS = 4000;

    @Test
    void manyThreadsMangleAndUnmangleAtOnce() throws Exception {
        ReferenceCipher reference = ReferenceCipher.fromKeyFile();
        ExecutorService pool = Executors.newFixedThreadPool(THREADS);
        CountDownLatch start = new CountDownLatch(1);
        List<Future<?>> results = new ArrayList<>();
        try {
            for (int i = 0; i < CALLS; i++) {
                String first = "user" + i % 7;
                String second = "host-" + i + "-\uD83D\uDE00";
                String text = "secret #" + i + " grüße " + "x".repeat(i % 70);
                results.add(pool.submit(() -> {
                    start.await();
                    String mangled = VMangle.mangle(first, second, text);
                    assertEquals(reference.mangle(first, second, text), mangled);
                    byte[] bytes = text.getBytes();
                    String expected = bytes.length > 64 ? new String(bytes, 0, 64) : text;
                    assertEquals(expected, VMangle.unmangle(first, second, mangled));
                    return null;
                }));
            }
            start.countDown();
            for (Future<?> result : results) {
                result.get();
            }
        } finally {
            pool.shutdownNow();
            pool.awaitTermination(1, TimeUnit.MINUTES);
        }
    }
}
