// SPDX-License-Identifier: Apache-2.0
// Catches what the class logs through java.util.logging, for the tests to check.
package zorv.common.server;

import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.logging.Handler;
import java.util.logging.LogRecord;
import java.util.logging.Logger;

/** The records that VMangle's logger publishes from {@link #start} until {@link #close}. */
final class LogRecords extends Handler implements AutoCloseable {

    // Held here so that the logger, and the handler on it, outlive a garbage collection.
    private final Logger logger = Logger.getLogger(VMangle.class.getName());
    private final List<LogRecord> records = new CopyOnWriteArrayList<>();

    private LogRecords() {
    }

    static LogRecords start() {
        LogRecords handler = new LogRecords();
        handler.logger.addHandler(handler);
        return handler;
    }

    List<LogRecord> records() {
        return List.copyOf(records);
    }

    @Override
    public void publish(LogRecord record) {
        records.add(record);
    }

    @Override
    public void flush() {
    }

    @Override
    public void close() {
        logger.removeHandler(this);
    }
}
