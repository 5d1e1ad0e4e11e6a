package io.ovrel.demo.echo;

/**
 * Latencies in nanoseconds, in log-linear buckets: exact below 128 ns, then 64 buckets
 * per power of two, so any percentile is within 1/64 (about 1.6 %) of the recorded
 * value. Recording is a few arithmetic operations and an array increment, with no
 * allocation, so it can sit on the hot path of an event loop. Not thread-safe: each
 * loop keeps its own.
 */
public final class LatencyHistogram {
    private static final int LINEAR = 128;
    private static final int SUB_BITS = 6;
    private static final int SUB = 1 << SUB_BITS;
    /** Exponents 7..62 each get SUB buckets after the linear ones. */
    private static final int BUCKETS = LINEAR + (63 - 7) * SUB;

    private final long[] counts = new long[BUCKETS];
    private long count;
    private long max;
    private long min = Long.MAX_VALUE;
    private double sum;

    public void record(long nanos) {
        long v = Math.max(0, nanos);
        counts[index(v)]++;
        count++;
        sum += v;
        if (v > max) {
            max = v;
        }
        if (v < min) {
            min = v;
        }
    }

    static int index(long v) {
        if (v < LINEAR) {
            return (int) v;
        }
        int exponent = 63 - Long.numberOfLeadingZeros(v); // >= 7
        int mantissa = (int) (v >>> (exponent - SUB_BITS)) & (SUB - 1);
        return LINEAR + (exponent - 7) * SUB + mantissa;
    }

    /** Highest value that falls into bucket {@code index}. */
    static long upperBound(int index) {
        if (index < LINEAR) {
            return index;
        }
        int exponent = (index - LINEAR) / SUB + 7;
        long mantissa = (index - LINEAR) % SUB;
        long low = (1L << exponent) | (mantissa << (exponent - SUB_BITS));
        return low + (1L << (exponent - SUB_BITS)) - 1;
    }

    public long count() {
        return count;
    }

    public long max() {
        return count == 0 ? 0 : max;
    }

    public long min() {
        return count == 0 ? 0 : min;
    }

    public double mean() {
        return count == 0 ? 0 : sum / count;
    }

    /**
     * The value at or below which {@code percent} % of the recordings fall (bucket upper
     * bound, never above the true maximum); 0 when nothing was recorded.
     */
    public long percentile(double percent) {
        if (count == 0) {
            return 0;
        }
        long rank = (long) Math.ceil(percent / 100.0 * count);
        rank = Math.max(1, Math.min(count, rank));
        long seen = 0;
        for (int i = 0; i < BUCKETS; i++) {
            seen += counts[i];
            if (seen >= rank) {
                return Math.min(upperBound(i), max);
            }
        }
        return max;
    }

    public void add(LatencyHistogram other) {
        for (int i = 0; i < BUCKETS; i++) {
            counts[i] += other.counts[i];
        }
        count += other.count;
        sum += other.sum;
        max = Math.max(max, other.max);
        min = Math.min(min, other.min);
    }
}
