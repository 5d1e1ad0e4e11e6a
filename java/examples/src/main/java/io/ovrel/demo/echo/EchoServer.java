package io.ovrel.demo.echo;

import io.ovrel.channel.unix.Buffer;
import io.ovrel.channel.unix.FileDescriptor;
import io.ovrel.channel.unix.Socket;
import io.ovrel.demo.loop.Errno;
import io.ovrel.demo.loop.FdMap;
import io.ovrel.demo.loop.KEvents;
import io.ovrel.demo.loop.KQueue;
import io.ovrel.demo.loop.ThreadAllocation;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Echo server loop: accepts on a non-blocking listener and writes back whatever each
 * connection sends, on one thread and one kqueue.
 *
 * <p>Reads use a level-triggered EVFILT_READ. Writes go out straight after the read;
 * when the socket takes only part of them, the rest stays in the connection's slot of
 * native memory, reading pauses (EV_DISABLE on EVFILT_READ, so a slow peer cannot
 * make us buffer without bound) and the edge-triggered EVFILT_WRITE is enabled until the
 * slot has drained. Connection state lives in primitive arrays indexed by slot, so the
 * steady state allocates nothing.
 *
 * <p>How a connection ended is counted by cause: an orderly end of stream, a reset
 * (ECONNRESET from a read or a write), any other error, or our own close at the stop. A
 * reset that read as an end of stream would hide a swallowed socket error, so callers
 * that reset connections on purpose compare the two counts with what they did.
 *
 * <p>With {@link #growing} the slots grow in blocks when all are taken, instead of
 * refusing the connection: a client that replaces its connections at once has more open
 * on the server side than on its own, until the server has seen the old ones end.
 */
public final class EchoServer implements Runnable {
    public static final int WAKEUP_ID = 1;
    /** Bytes a connection may have read but not yet written back. */
    public static final int CHUNK = 16 * 1024;
    private static final int EVENTS = 256;
    private static final int ACCEPT_RESULT_BYTES = 32; // length byte + up to 24 address bytes

    private final int listenFd;
    private final boolean grow;
    private final KQueue kq;
    private final byte[] acceptResult = new byte[ACCEPT_RESULT_BYTES];

    // Slots come in blocks of native memory, held here so that they stay allocated; a
    // slot's bytes start at slotAddress.
    private final List<ByteBuffer> blocks = new ArrayList<>();
    private long[] slotAddress = new long[0];
    private int[] slotFd = new int[0];
    private int[] pendingFrom = new int[0];
    private int[] pendingTo = new int[0];
    private int[] freeSlots = new int[0];
    private int freeCount;
    private final FdMap fdSlot = new FdMap(1024);

    private volatile long stopDeadline; // 0 until the main thread asks for the end

    int open;
    long accepted;
    long rejected;
    long closedOnEof;
    long closedOnReset;
    long closedOnError;
    long closedAtStop;
    long bytesEchoed;
    long partialWrites;
    long readEvents;
    long writeEvents;
    long wakeups;
    long changeErrors;
    String lastError;
    Throwable failure;
    long loopHeapBytes = -1;

    private EchoServer(int listenFd, int slots, boolean grow) {
        if (slots < 1) {
            throw new IllegalArgumentException("slots must be positive");
        }
        this.listenFd = listenFd;
        this.grow = grow;
        this.kq = KQueue.open(256, EVENTS, WAKEUP_ID);
        addSlots(slots);
        kq.change(listenFd, KEvents.EVFILT_READ, KEvents.EV_ADD);
    }

    /** A server for at most {@code maxConnections} at once; one more is accepted and closed. */
    public EchoServer(int listenFd, int maxConnections) {
        this(listenFd, maxConnections, false);
    }

    /** A server that starts with {@code initialSlots} and adds more whenever all are taken. */
    public static EchoServer growing(int listenFd, int initialSlots) {
        return new EchoServer(listenFd, initialSlots, true);
    }

    private void addSlots(int more) {
        int old = slotFd.length;
        int total = old + more;
        ByteBuffer block = ByteBuffer.allocateDirect(more * CHUNK);
        blocks.add(block);
        long address = Buffer.memoryAddress0(block);
        slotAddress = Arrays.copyOf(slotAddress, total);
        slotFd = Arrays.copyOf(slotFd, total);
        pendingFrom = Arrays.copyOf(pendingFrom, total);
        pendingTo = Arrays.copyOf(pendingTo, total);
        freeSlots = Arrays.copyOf(freeSlots, total);
        // Lowest slot first out of the free stack, as the connections arrive.
        for (int s = total - 1; s >= old; s--) {
            slotAddress[s] = address + (long) (s - old) * CHUNK;
            slotFd[s] = -1;
            freeSlots[freeCount++] = s;
        }
    }

    /**
     * Ends the loop once every connection is closed by its peer, or at the latest after
     * {@code graceNanos}; whatever is still open then is closed by us and counted.
     */
    public void requestStop(long graceNanos) {
        stopDeadline = System.nanoTime() + Math.max(1, graceNanos);
        kq.wakeup();
    }

    @Override
    public void run() {
        try {
            long before = ThreadAllocation.current();
            loop();
            long after = ThreadAllocation.current();
            loopHeapBytes = before < 0 ? -1 : after - before;
        } catch (Throwable t) {
            failure = t;
        } finally {
            closeAll();
        }
    }

    // What the loop counted; read them after its thread has ended.

    public int open() {
        return open;
    }

    public long accepted() {
        return accepted;
    }

    /** Connections closed at once because every slot was taken (never when growing). */
    public long rejected() {
        return rejected;
    }

    public long closedOnEof() {
        return closedOnEof;
    }

    /** Connections whose read or write failed with ECONNRESET. */
    public long closedOnReset() {
        return closedOnReset;
    }

    /** Connections closed on any other failed read or write; see {@link #lastError()}. */
    public long closedOnError() {
        return closedOnError;
    }

    public long closedAtStop() {
        return closedAtStop;
    }

    public long bytesEchoed() {
        return bytesEchoed;
    }

    public long partialWrites() {
        return partialWrites;
    }

    public long readEvents() {
        return readEvents;
    }

    public long writeEvents() {
        return writeEvents;
    }

    public long wakeups() {
        return wakeups;
    }

    public long changeErrors() {
        return changeErrors;
    }

    public String lastError() {
        return lastError;
    }

    /** What ended the loop early, or null. */
    public Throwable failure() {
        return failure;
    }

    /** Heap the loop thread allocated after start-up, or -1 where the JVM cannot tell. */
    public long loopHeapBytes() {
        return loopHeapBytes;
    }

    private void loop() {
        while (true) {
            long stopAt = stopDeadline;
            long timeout = KQueue.MAX_WAIT_NANOS;
            if (stopAt != 0) {
                long left = stopAt - System.nanoTime();
                if (open == 0 || left <= 0) {
                    return;
                }
                timeout = Math.min(left, 50_000_000L);
            }
            int n = kq.await(timeout);
            for (int i = 0; i < n; i++) {
                dispatch(i);
            }
        }
    }

    private void dispatch(int i) {
        int flags = kq.flags(i);
        if ((flags & KEvents.EV_ERROR) != 0) {
            // A change the kernel refused; data holds the errno.
            changeErrors++;
            lastError = "change on " + kq.ident(i) + " filter " + kq.filter(i) + ": " + Errno.describe(-kq.data(i));
            return;
        }
        short filter = kq.filter(i);
        if (filter == KEvents.EVFILT_USER) {
            wakeups++;
            return;
        }
        int fd = kq.ident(i);
        if (fd == listenFd) {
            acceptAll();
            return;
        }
        int slot = fdSlot.get(fd);
        if (slot < 0) {
            return; // reported before we closed it, in this same batch
        }
        if (filter == KEvents.EVFILT_READ) {
            readEvents++;
            onReadable(slot);
        } else if (filter == KEvents.EVFILT_WRITE) {
            writeEvents++;
            onWritable(slot);
        }
    }

    private void acceptAll() {
        while (true) {
            int fd = Socket.accept(listenFd, acceptResult);
            if (fd < 0) {
                if (Errno.wouldBlock(fd)) {
                    return;
                }
                throw new IllegalStateException("accept: " + Errno.describe(fd));
            }
            if (freeCount == 0) {
                if (!grow) {
                    rejected++;
                    FileDescriptor.close(fd);
                    continue;
                }
                addSlots(Math.max(64, slotFd.length / 4));
            }
            int slot = freeSlots[--freeCount];
            slotFd[slot] = fd;
            pendingFrom[slot] = 0;
            pendingTo[slot] = 0;
            fdSlot.put(fd, slot);
            open++;
            accepted++;
            Socket.setTcpNoDelay(fd, 1);
            kq.change(fd, KEvents.EVFILT_READ, KEvents.EV_ADD);
            kq.change(fd, KEvents.EVFILT_WRITE, KEvents.flags(KEvents.EV_ADD, KEvents.EV_CLEAR, KEvents.EV_DISABLE));
        }
    }

    private void onReadable(int slot) {
        if (pendingTo[slot] != 0) {
            return; // reading is paused; this event was already queued when we paused it
        }
        int n = FileDescriptor.readAddress(slotFd[slot], slotAddress[slot], 0, CHUNK);
        if (n > 0) {
            send(slot, 0, n, false);
        } else if (n == 0) {
            closedOnEof++;
            close(slot);
        } else if (!Errno.wouldBlock(n)) {
            fail(slot, "read", n);
        }
    }

    private void onWritable(int slot) {
        if (pendingTo[slot] == 0) {
            return; // nothing left to send: a late or duplicate edge
        }
        send(slot, pendingFrom[slot], pendingTo[slot], true);
    }

    /** Writes slot bytes [from, to); keeps what the socket did not take for EVFILT_WRITE. */
    private void send(int slot, int from, int to, boolean paused) {
        int fd = slotFd[slot];
        int w = FileDescriptor.writeAddress(fd, slotAddress[slot], from, to);
        if (w < 0 && !Errno.wouldBlock(w)) {
            fail(slot, "write", w);
            return;
        }
        int written = Math.max(w, 0);
        bytesEchoed += written;
        if (from + written == to) {
            pendingFrom[slot] = 0;
            pendingTo[slot] = 0;
            if (paused) {
                kq.change(fd, KEvents.EVFILT_WRITE, KEvents.EV_DISABLE);
                kq.change(fd, KEvents.EVFILT_READ, KEvents.EV_ENABLE);
            }
            return;
        }
        pendingFrom[slot] = from + written;
        pendingTo[slot] = to;
        if (!paused) {
            partialWrites++;
            kq.change(fd, KEvents.EVFILT_READ, KEvents.EV_DISABLE);
            kq.change(fd, KEvents.EVFILT_WRITE, KEvents.EV_ENABLE);
        }
    }

    private void fail(int slot, String what, long result) {
        if (result == -Errno.ECONNRESET) {
            closedOnReset++;
            close(slot);
            return;
        }
        closedOnError++;
        lastError = what + " on " + slotFd[slot] + ": " + Errno.describe(result);
        close(slot);
    }

    private void close(int slot) {
        int fd = slotFd[slot];
        kq.forget(fd);
        fdSlot.remove(fd);
        FileDescriptor.close(fd);
        slotFd[slot] = -1;
        pendingFrom[slot] = 0;
        pendingTo[slot] = 0;
        freeSlots[freeCount++] = slot;
        open--;
    }

    private void closeAll() {
        for (int slot = 0; slot < slotFd.length; slot++) {
            if (slotFd[slot] >= 0) {
                closedAtStop++;
                close(slot);
            }
        }
        kq.close();
    }
}
