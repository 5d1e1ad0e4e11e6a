// Behaviour of kqueue()/kevent() that the natives rely on. Written against the
// kqueue interface and POSIX only, so the same file runs on FreeBSD against the
// real thing and on Linux against our stand-in, and both must agree.

#include "platform/event.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/support/fd.h"
#include "tests/cpp/support/kevent.h"

namespace {

using ovrel_test::change;
using ovrel_test::count;
using ovrel_test::drain;
using ovrel_test::fill;
using ovrel_test::put;

using Clock = std::chrono::steady_clock;

using ovrel_test::Fd;
using ovrel_test::setNonblocking;

// Two connected descriptors: [0] is watched, [1] is the peer (for a pipe, [0]
// is the read end and [1] the write end).
struct Pair {
    Fd a, b;
};

// The three transports makePair can build; kTcp is a loopback connection made through tcpListener,
// so only it goes through a real TCP handshake.
enum class Kind { kSocketPair, kTcp, kPipe };

// Gives the lower-case names used in parameterised test names and SCOPED_TRACE output; the switch
// has no default, so "?" comes back only for a value outside the three enumerators.
const char* kindName(Kind k) {
    switch (k) {
        case Kind::kSocketPair: return "socketpair";
        case Kind::kTcp: return "tcp";
        case Kind::kPipe: return "pipe";
    }
    return "?";
}

int tcpListener(sockaddr_in* addr) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    if (l < 0) {
        return -1;
    }
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(*addr);
    if (bind(l, reinterpret_cast<sockaddr*>(addr), sizeof(*addr)) != 0 || listen(l, 8) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
        close(l);
        return -1;
    }
    return l;
}

// Fills p with fds[0] as the watched end a and fds[1] as the peer b. An ASSERT failure returns
// from makePair only, leaving p's descriptors as far as they were set. Both ends end up
// nonblocking, so a read on an empty end or a write on a full one fails with EAGAIN instead of
// waiting.
void makePair(Kind kind, Pair* p) {
    int fds[2];
    if (kind == Kind::kSocketPair) {
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    } else if (kind == Kind::kPipe) {
        ASSERT_EQ(0, pipe(fds));
    } else {
        sockaddr_in addr;
        Fd l(tcpListener(&addr));
        ASSERT_GE(l.fd, 0);
        // The blocking connect completes against the listener's backlog, so the accept after it
        // needs no second thread.
        fds[1] = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fds[1], 0);
        ASSERT_EQ(0, connect(fds[1], reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        // a is the accepted end and b the connecting end; the listener is only needed up to this
        // accept.
        fds[0] = accept(l, nullptr, nullptr);
        ASSERT_GE(fds[0], 0);
    }
    p->a.fd = fds[0];
    p->b.fd = fds[1];
    setNonblocking(p->a);
    setNonblocking(p->b);
}

// Builds one kevent by value with EV_SET, so a change can be written inline in an array
// initializer; fflags, data and udata default to 0 and null.
struct kevent ev(uintptr_t ident, short filter, unsigned short flags, unsigned fflags = 0,
                 int64_t data = 0, void* udata = nullptr) {
    struct kevent e;
    EV_SET(&e, ident, filter, flags, fflags, data, udata);
    return e;
}

// Collects events only, passing no changes, into a vector of max slots (16 by default), then
// shrinks it to the count returned. The millisecond timeout is split into seconds and nanoseconds:
// 1500 becomes {1, 500000000}, and the default 0 makes the call poll and return at once. A failing
// call records a non-fatal failure with errno's text and yields an empty vector.
std::vector<struct kevent> waitFor(int kq, int timeoutMs = 0, int max = 16) {
    std::vector<struct kevent> out(static_cast<size_t>(max));
    timespec ts{timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    int n = kevent(kq, nullptr, 0, out.data(), max, &ts);
    EXPECT_GE(n, 0) << strerror(errno);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// Returns the first event matching both ident and filter, or null. The pointer points into evs, so
// it is only usable while that vector is alive and not reassigned, which is why each call here
// passes a named vector.
const struct kevent* find(const std::vector<struct kevent>& evs, uintptr_t ident, short filter) {
    for (const auto& e : evs) {
        if (e.ident == ident && e.filter == filter) {
            return &e;
        }
    }
    return nullptr;
}

// Gives every test a fresh queue in kq; a failing kqueue() is a fatal failure in SetUp, and gtest
// then does not run the test body.
class KeventTest : public ::testing::Test {
protected:
    void SetUp() override {
        kq.fd = kqueue();
        ASSERT_GE(kq.fd, 0) << strerror(errno);
    }
    Fd kq;
};

// ---- adding, modifying, deleting, enabling and disabling ----

struct Step {
    // One change applied to the watched end of the pair: filter and flags go to change() with
    // fflags 0, and udata travels with the change.
    short filter;
    unsigned short flags;
    int expect;  // errno, 0 for success
    void* udata;
};

// One table row: the steps are applied in order, then a single poll checks whether the read and
// write filters each reported exactly once or not at all; readUdata and the data of 10 are checked
// only when a read event came back.
struct ChangeCase {
    const char* name;
    std::vector<Step> steps;
    bool readReported;
    bool writeReported;
    void* readUdata;
};

// Two distinct non-null udata tags; the tests only compare them by value and never dereference
// them.
void* const kU1 = reinterpret_cast<void*>(0x11);
void* const kU2 = reinterpret_cast<void*>(0x22);

class ChangeTable : public KeventTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeTable, AppliesChangesToTheReadAndWriteFilters) {
    // Data is waiting and there is room to write, so every enabled filter fires.
    Pair p;
    makePair(Kind::kSocketPair, &p);
    // 10 bytes from the peer make the read filter ready with data 10, and the empty send side
    // keeps the write filter ready, so only the table decides what gets reported.
    put(p.b, 10);
    const ChangeCase& c = GetParam();
    // Every step runs even after one returns an unexpected value, so one failure does not hide
    // what the later steps do; change is expected to give 0 or the errno of the failed change.
    for (const Step& s : c.steps) {
        EXPECT_EQ(s.expect, change(kq, p.a.fd, s.filter, s.flags, 0, s.udata))
            << "filter " << s.filter << " flags " << s.flags;
    }
    // One zero-timeout poll after all steps; the count must be exactly 0 or 1, so a filter
    // reported twice for the same descriptor also fails.
    auto evs = waitFor(kq);
    EXPECT_EQ(c.readReported ? 1 : 0, count(evs, p.a.fd, EVFILT_READ));
    EXPECT_EQ(c.writeReported ? 1 : 0, count(evs, p.a.fd, EVFILT_WRITE));
    if (const struct kevent* r = find(evs, p.a.fd, EVFILT_READ)) {
        EXPECT_EQ(c.readUdata, r->udata);
        EXPECT_EQ(10, r->data);
    }
}

// ReAddModifiesUdata shows a second EV_ADD updating the one registration instead of making
// another, and DeleteOtherFilterOfRegisteredFd shows registrations keyed by descriptor and filter
// together, so a registered read does not make a write delete succeed. The last argument names
// each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeTable,
    ::testing::Values(
        ChangeCase{"AddRead", {{EVFILT_READ, EV_ADD, 0, kU1}}, true, false, kU1},
        ChangeCase{"AddWrite", {{EVFILT_WRITE, EV_ADD, 0, kU1}}, false, true, nullptr},
        ChangeCase{"AddBoth",
                   {{EVFILT_READ, EV_ADD, 0, kU1}, {EVFILT_WRITE, EV_ADD, 0, kU2}},
                   true,
                   true,
                   kU1},
        ChangeCase{
            "AddDisabled", {{EVFILT_READ, EV_ADD | EV_DISABLE, 0, kU1}}, false, false, nullptr},
        ChangeCase{"AddThenDisable",
                   {{EVFILT_READ, EV_ADD, 0, kU1}, {EVFILT_READ, EV_DISABLE, 0, kU1}},
                   false,
                   false,
                   nullptr},
        ChangeCase{"DisabledThenEnabled",
                   {{EVFILT_READ, EV_ADD | EV_DISABLE, 0, kU1}, {EVFILT_READ, EV_ENABLE, 0, kU1}},
                   true,
                   false,
                   kU1},
        ChangeCase{"ReAddModifiesUdata",
                   {{EVFILT_READ, EV_ADD, 0, kU1}, {EVFILT_READ, EV_ADD, 0, kU2}},
                   true,
                   false,
                   kU2},
        ChangeCase{"DeleteWriteKeepsRead",
                   {{EVFILT_READ, EV_ADD, 0, kU1},
                    {EVFILT_WRITE, EV_ADD, 0, kU2},
                    {EVFILT_WRITE, EV_DELETE, 0, nullptr}},
                   true,
                   false,
                   kU1},
        ChangeCase{"DisableReadKeepsWrite",
                   {{EVFILT_READ, EV_ADD, 0, kU1},
                    {EVFILT_WRITE, EV_ADD, 0, kU2},
                    {EVFILT_READ, EV_DISABLE, 0, kU1}},
                   false,
                   true,
                   nullptr},
        ChangeCase{"DeleteBoth",
                   {{EVFILT_READ, EV_ADD, 0, kU1},
                    {EVFILT_WRITE, EV_ADD, 0, kU2},
                    {EVFILT_READ, EV_DELETE, 0, nullptr},
                    {EVFILT_WRITE, EV_DELETE, 0, nullptr}},
                   false,
                   false,
                   nullptr},
        ChangeCase{
            "DeleteAbsent", {{EVFILT_READ, EV_DELETE, ENOENT, nullptr}}, false, false, nullptr},
        ChangeCase{"DeleteTwice",
                   {{EVFILT_WRITE, EV_ADD, 0, kU1},
                    {EVFILT_WRITE, EV_DELETE, 0, nullptr},
                    {EVFILT_WRITE, EV_DELETE, ENOENT, nullptr}},
                   false,
                   false,
                   nullptr},
        ChangeCase{"DeleteOtherFilterOfRegisteredFd",
                   {{EVFILT_READ, EV_ADD, 0, kU1}, {EVFILT_WRITE, EV_DELETE, ENOENT, nullptr}},
                   true,
                   false,
                   kU1},
        ChangeCase{
            "EnableAbsent", {{EVFILT_READ, EV_ENABLE, ENOENT, nullptr}}, false, false, nullptr},
        ChangeCase{
            "DisableAbsent", {{EVFILT_WRITE, EV_DISABLE, ENOENT, nullptr}}, false, false, nullptr},
        ChangeCase{"UnknownFilter", {{-100, EV_ADD, EINVAL, nullptr}}, false, false, nullptr}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// Both ends are closed first, so fds[0] names no open file when the add is attempted.
TEST_F(KeventTest, AddOnAClosedDescriptorFailsWithEbadf) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(EBADF, change(kq, fds[0], EVFILT_READ, EV_ADD));
}

// ---- reporting failed changes ----

TEST_F(KeventTest, FailedChangesComeBackAsEvErrorEntriesThatCountInTheResult) {
    Pair p;
    makePair(Kind::kSocketPair, &p);
    put(p.b, 5);
    // The first and third changes delete a read filter that was never added and fail with ENOENT;
    // the write add between them is valid. With room in the output, each failure becomes an
    // EV_ERROR entry carrying the change's ident, filter and udata, with the errno in data.
    struct kevent changes[3] = {ev(p.a.fd, EVFILT_READ, EV_DELETE, 0, 0, kU1),
                                ev(p.a.fd, EVFILT_WRITE, EV_ADD, 0, 0, kU2),
                                ev(p.a.fd, EVFILT_READ, EV_DELETE)};
    struct kevent out[8];
    timespec zero{0, 0};
    int n = kevent(kq, changes, 3, out, 8, &zero);
    // Exactly the two error entries: although the write filter is ready, this call returns without
    // collecting it, which the later poll confirms.
    ASSERT_EQ(2, n);
    for (int i = 0; i < n; i++) {
        EXPECT_TRUE(out[i].flags & EV_ERROR);
        EXPECT_EQ(ENOENT, out[i].data);
        EXPECT_EQ(uintptr_t(p.a.fd), out[i].ident);
        EXPECT_EQ(EVFILT_READ, out[i].filter);
    }
    // Only the first entry is checked for udata, since the third change was built with null.
    EXPECT_EQ(kU1, out[0].udata);
    // The good change in between was applied all the same.
    auto evs = waitFor(kq);
    EXPECT_EQ(1, count(evs, p.a.fd, EVFILT_WRITE));
}

TEST_F(KeventTest, FailedChangeWithoutRoomFailsTheCall) {
    Pair p;
    makePair(Kind::kSocketPair, &p);
    struct kevent c = ev(p.a.fd, EVFILT_READ, EV_DELETE);
    errno = 0;
    // errno is cleared first so that only this call can set ENOENT. With no output array to hold
    // an EV_ERROR entry, the call fails as a whole with -1 and the change's errno; the null
    // timeout does not make it wait, since a call with no room for events returns at once.
    EXPECT_EQ(-1, kevent(kq, &c, 1, nullptr, 0, nullptr));
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(KeventTest, ReceiptReportsSuccessAsEvErrorWithZeroData) {
    Pair p;
    makePair(Kind::kSocketPair, &p);
    put(p.b, 1);
    // EV_RECEIPT makes even a successful add come back as an EV_ERROR entry, with data 0.
    struct kevent c = ev(p.a.fd, EVFILT_READ, EV_ADD | EV_RECEIPT, 0, 0, kU1);
    struct kevent out[4];
    timespec zero{0, 0};
    // The call returns the receipt only, not the read event the pending byte makes ready; that one
    // shows up on the next poll.
    ASSERT_EQ(1, kevent(kq, &c, 1, out, 4, &zero));
    EXPECT_TRUE(out[0].flags & EV_ERROR);
    EXPECT_EQ(0, out[0].data);
    EXPECT_EQ(1, count(waitFor(kq), p.a.fd, EVFILT_READ));
}

TEST_F(KeventTest, ChangesAreAppliedBeforeEventsAreCollected) {
    Pair p;
    makePair(Kind::kPipe, &p);
    put(p.b, 7);
    // Same array for changes and events, as the interface allows.
    struct kevent buf[4] = {ev(p.a.fd, EVFILT_READ, EV_ADD, 0, 0, kU1)};
    timespec zero{0, 0};
    // The change is read from buf[0] before the event overwrites it; data 7 is the byte count
    // waiting in the pipe, and udata is the one the add carried.
    ASSERT_EQ(1, kevent(kq, buf, 1, buf, 4, &zero));
    EXPECT_EQ(uintptr_t(p.a.fd), buf[0].ident);
    EXPECT_EQ(EVFILT_READ, buf[0].filter);
    EXPECT_EQ(7, buf[0].data);
    EXPECT_EQ(kU1, buf[0].udata);
}

TEST_F(KeventTest, NoRoomForEventsReturnsAtOnceEvenWithoutTimeout) {
    Pair p;
    makePair(Kind::kPipe, &p);
    // -2 means the thread's call has not returned yet, as kevent itself returns -1 or more.
    std::atomic<int> result{-2};
    std::thread t([&] {
        // The pipe is empty, so the read filter is not ready, while user event 42 is added already
        // triggered; with nevents 0 and a null timeout the call must still return at once.
        struct kevent c[2] = {ev(p.a.fd, EVFILT_READ, EV_ADD),
                              ev(42, EVFILT_USER, EV_ADD | EV_CLEAR, NOTE_TRIGGER)};
        result = kevent(kq, c, 2, nullptr, 0, nullptr);
    });
    // Polls for up to 2 seconds, checking every millisecond.
    auto until = Clock::now() + std::chrono::seconds(2);
    while (result == -2 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (result == -2) {
        // Unblock it so the test ends instead of hanging.
        struct kevent wake = ev(43, EVFILT_USER, EV_ADD, NOTE_TRIGGER);
        kevent(kq, &wake, 1, nullptr, 0, nullptr);
        put(p.b, 1);
    }
    t.join();
    // 0 means both changes succeeded and, with no room, no events were returned.
    EXPECT_EQ(0, result.load());
    // The user event was applied by that call, and with EV_CLEAR it is reported on this first
    // poll.
    EXPECT_EQ(1, count(waitFor(kq), 42, EVFILT_USER));
}

// ---- EV_CLEAR ----

TEST_F(KeventTest, ClearReadReportsOncePerArrivalLevelReadEveryTime) {
    // Runs the same steps on a fresh queue and pair for each mode, so a registration left from one
    // mode cannot affect the other.
    for (bool clear : {true, false}) {
        SCOPED_TRACE(clear ? "EV_CLEAR" : "level");
        Fd q(kqueue());
        Pair p;
        makePair(Kind::kSocketPair, &p);
        ASSERT_EQ(0, change(q, p.a.fd, EVFILT_READ, EV_ADD | (clear ? EV_CLEAR : 0)));
        put(p.b, 3);
        const struct kevent* e;
        auto evs = waitFor(q);
        ASSERT_NE(nullptr, e = find(evs, p.a.fd, EVFILT_READ));
        EXPECT_EQ(3, e->data);
        // After the first report, EV_CLEAR stays silent while nothing new arrives; level reports
        // on every poll, here on both.
        EXPECT_EQ(clear ? 0 : 1, count(waitFor(q), p.a.fd, EVFILT_READ));
        EXPECT_EQ(clear ? 0 : 1, count(waitFor(q), p.a.fd, EVFILT_READ));
        // New data re-arms the clear filter: 4 more bytes join the 3 that are still unread.
        put(p.b, 4);
        evs = waitFor(q);
        ASSERT_NE(nullptr, e = find(evs, p.a.fd, EVFILT_READ));
        EXPECT_EQ(7, e->data);  // everything pending, not just what arrived last
        EXPECT_EQ(clear ? 0 : 1, count(waitFor(q), p.a.fd, EVFILT_READ));
    }
}

TEST_F(KeventTest, ClearWriteReportsAgainOnlyWhenSpaceComesBack) {
    Pair p;
    makePair(Kind::kSocketPair, &p);
    // The empty send side is writable at once, so the clear filter reports on the first poll and
    // not again while nothing changes.
    ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_WRITE, EV_ADD | EV_CLEAR));
    EXPECT_EQ(1, count(waitFor(kq), p.a.fd, EVFILT_WRITE));
    EXPECT_EQ(0, count(waitFor(kq), p.a.fd, EVFILT_WRITE));
    // With the watched end's send side full, there is nothing to report.
    fill(p.a);
    EXPECT_EQ(0, count(waitFor(kq), p.a.fd, EVFILT_WRITE));
    // Emptying the peer frees the space again; the wait allows 2000 ms for it to show, and the
    // report must carry a positive amount of free space.
    drain(p.b);
    auto evs = waitFor(kq, 2000);
    const struct kevent* e = find(evs, p.a.fd, EVFILT_WRITE);
    ASSERT_NE(nullptr, e);
    EXPECT_GT(e->data, 0);
    EXPECT_EQ(0, count(waitFor(kq), p.a.fd, EVFILT_WRITE));
}

TEST_F(KeventTest, ClearReadNextToLevelWriteOnOneDescriptor) {
    Pair p;
    makePair(Kind::kSocketPair, &p);
    ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_READ, EV_ADD | EV_CLEAR));
    ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_WRITE, EV_ADD));
    put(p.b, 2);
    auto evs = waitFor(kq);
    // The 2 bytes make both filters report on the first poll.
    EXPECT_EQ(1, count(evs, p.a.fd, EVFILT_READ));
    EXPECT_EQ(1, count(evs, p.a.fd, EVFILT_WRITE));
    // Three rounds with no new data: the clear read stays silent, while the level write, still
    // writable, reports every time.
    for (int i = 0; i < 3; i++) {
        evs = waitFor(kq);
        EXPECT_EQ(0, count(evs, p.a.fd, EVFILT_READ)) << "round " << i;
        EXPECT_EQ(1, count(evs, p.a.fd, EVFILT_WRITE)) << "round " << i;
    }
    // Two more bytes re-arm the read filter, so both report together again.
    put(p.b, 2);
    evs = waitFor(kq);
    EXPECT_EQ(1, count(evs, p.a.fd, EVFILT_READ));
    EXPECT_EQ(1, count(evs, p.a.fd, EVFILT_WRITE));
}

TEST_F(KeventTest, LevelReadNextToClearWriteOnOneDescriptor) {
    Pair p;
    makePair(Kind::kSocketPair, &p);
    // The bytes are pending before the filters are added, so the level read is ready from its
    // first poll.
    put(p.b, 2);
    ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_READ, EV_ADD));
    ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_WRITE, EV_ADD | EV_CLEAR));
    auto evs = waitFor(kq);
    EXPECT_EQ(1, count(evs, p.a.fd, EVFILT_READ));
    EXPECT_EQ(1, count(evs, p.a.fd, EVFILT_WRITE));
    // With the 2 bytes still unread, the level read reports every round; the clear write reported
    // only once.
    for (int i = 0; i < 3; i++) {
        evs = waitFor(kq);
        EXPECT_EQ(1, count(evs, p.a.fd, EVFILT_READ)) << "round " << i;
        EXPECT_EQ(0, count(evs, p.a.fd, EVFILT_WRITE)) << "round " << i;
    }
    // drain empties the watched end, so the level read has no data and the clear write has nothing
    // new: the poll is empty.
    drain(p.a);
    EXPECT_EQ(0u, waitFor(kq).size());
}

// Removing or disabling one filter must leave the other's clear state alone.
TEST_F(KeventTest, DeletingOrDisablingOneFilterKeepsTheOthersClearState) {
    // Runs once with the write filter deleted and once with it disabled, each on its own queue and
    // pair.
    for (unsigned short op : {EV_DELETE, EV_DISABLE}) {
        SCOPED_TRACE(op == EV_DELETE ? "delete" : "disable");
        Fd q(kqueue());
        Pair p;
        makePair(Kind::kSocketPair, &p);
        ASSERT_EQ(0, change(q, p.a.fd, EVFILT_READ, EV_ADD | EV_CLEAR));
        ASSERT_EQ(0, change(q, p.a.fd, EVFILT_WRITE, EV_ADD | EV_CLEAR));
        put(p.b, 2);
        auto evs = waitFor(q);
        EXPECT_EQ(1, count(evs, p.a.fd, EVFILT_READ));
        EXPECT_EQ(1, count(evs, p.a.fd, EVFILT_WRITE));
        // Both clear filters have reported, so the next poll is empty.
        EXPECT_EQ(0u, waitFor(q).size());
        ASSERT_EQ(0, change(q, p.a.fd, EVFILT_WRITE, op));
        EXPECT_EQ(0u, waitFor(q).size()) << "the read filter must not fire again by itself";
        // New data re-arms only the read filter; the write filter, deleted or disabled, stays
        // silent.
        put(p.b, 2);
        evs = waitFor(q);
        EXPECT_EQ(1, count(evs, p.a.fd, EVFILT_READ));
        EXPECT_EQ(0, count(evs, p.a.fd, EVFILT_WRITE));
        EXPECT_EQ(0u, waitFor(q).size());
    }
}

TEST_F(KeventTest, TogglingWriteDoesNotReportAClearReadAgain) {
    Pair p;
    makePair(Kind::kSocketPair, &p);
    ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_READ, EV_ADD | EV_CLEAR));
    // The write filter starts disabled, so only the read filter reports the 2 bytes.
    ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_WRITE, EV_ADD | EV_CLEAR | EV_DISABLE));
    put(p.b, 2);
    EXPECT_EQ(1, count(waitFor(kq), p.a.fd, EVFILT_READ));
    for (int i = 0; i < 3; i++) {
        // Each enable makes the writable clear write filter report once more, while the clear
        // read, with no new data, must not report.
        ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_WRITE, EV_ENABLE));
        auto evs = waitFor(kq);
        EXPECT_EQ(0, count(evs, p.a.fd, EVFILT_READ)) << "round " << i;
        EXPECT_EQ(1, count(evs, p.a.fd, EVFILT_WRITE)) << "round " << i;
        // Disabling again leaves nothing to report.
        ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_WRITE, EV_DISABLE));
        EXPECT_EQ(0u, waitFor(kq).size());
    }
}

// ---- EOF ----

struct EofCase {
    // The transport carrying the stream; pipes appear only with shutdownOnly false.
    Kind kind;
    bool shutdownOnly;  // the peer shuts its sending side instead of closing
};

class EofTable : public KeventTest, public ::testing::WithParamInterface<EofCase> {};

TEST_P(EofTable, ReportsEofWithTheDataStillReadable) {
    Pair p;
    makePair(GetParam().kind, &p);
    // A clear read filter, so the EOF must arrive as a change of its own for the filter to report
    // it.
    ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_READ, EV_ADD | EV_CLEAR));
    put(p.b, 5);
    if (GetParam().shutdownOnly) {
        ASSERT_EQ(0, shutdown(p.b, SHUT_WR));
    } else {
        p.b.reset();
    }
    const struct kevent* e = nullptr;
    std::vector<struct kevent> evs;
    // TCP delivers the FIN asynchronously; give it a moment.
    for (int i = 0; i < 200; i++) {
        evs = waitFor(kq, 10);
        e = find(evs, p.a.fd, EVFILT_READ);
        // A read report without EV_EOF, as can come before the end of stream lands, is passed
        // over; up to 200 polls of 10 ms are allowed.
        if (e && (e->flags & EV_EOF)) {
            break;
        }
    }
    ASSERT_NE(nullptr, e);
    EXPECT_TRUE(e->flags & EV_EOF);
    // EOF comes with the 5 unread bytes still counted in data.
    EXPECT_EQ(5, e->data);
    if (GetParam().shutdownOnly) {
        // Only the peer's direction ended: we can still write, without EOF.
        ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_WRITE, EV_ADD));
        const struct kevent* w = find(evs = waitFor(kq), p.a.fd, EVFILT_WRITE);
        ASSERT_NE(nullptr, w);
        EXPECT_FALSE(w->flags & EV_EOF);
    }
    // After draining, the filter is added again and must still report EOF, now with data 0: the
    // end of stream stays after the last byte is read.
    drain(p.a);
    ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_READ, EV_ADD));
    e = find(evs = waitFor(kq), p.a.fd, EVFILT_READ);
    ASSERT_NE(nullptr, e);
    EXPECT_TRUE(e->flags & EV_EOF);
    EXPECT_EQ(0, e->data);
}

// Pipes take only the close case, as shutdown applies to sockets; names are the kind plus Shutdown
// or Close, such as tcpShutdown.
INSTANTIATE_TEST_SUITE_P(Eof, EofTable,
                         ::testing::Values(EofCase{Kind::kSocketPair, false},
                                           EofCase{Kind::kSocketPair, true},
                                           EofCase{Kind::kTcp, false}, EofCase{Kind::kTcp, true},
                                           EofCase{Kind::kPipe, false}),
                         [](const ::testing::TestParamInfo<EofCase>& info) {
                             return std::string(kindName(info.param.kind)) +
                                    (info.param.shutdownOnly ? "Shutdown" : "Close");
                         });

TEST_F(KeventTest, WriteFilterSeesTheReaderGoAway) {
    Pair p;
    makePair(Kind::kPipe, &p);
    // The watched end here is the pipe's write end b; EV_CLEAR lets the first, writable report be
    // taken before the reader goes away.
    ASSERT_EQ(0, change(kq, p.b.fd, EVFILT_WRITE, EV_ADD | EV_CLEAR));
    EXPECT_EQ(1, count(waitFor(kq), p.b.fd, EVFILT_WRITE));
    // Closing the read end must make the write filter report again, with EV_EOF, within 1000 ms.
    p.a.reset();
    const struct kevent* e;
    auto evs = waitFor(kq, 1000);
    ASSERT_NE(nullptr, e = find(evs, p.b.fd, EVFILT_WRITE));
    EXPECT_TRUE(e->flags & EV_EOF);
}

// Our own side shut for sending: the write filter reports EV_EOF, as the socket
// can send no more, while the read side goes on.
class OwnShutdown : public KeventTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(OwnShutdown, WriteFilterReportsEofOnceTheSocketCanSendNoMore) {
    Pair p;
    makePair(GetParam(), &p);
    ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_WRITE, EV_ADD, 0, kU1));
    std::vector<struct kevent> evs = waitFor(kq);
    const struct kevent* w = find(evs, p.a.fd, EVFILT_WRITE);
    ASSERT_NE(nullptr, w);
    EXPECT_FALSE(w->flags & EV_EOF) << "before the shutdown";
    // After our own sending side is shut, the write filter is polled until EV_EOF shows, for up to
    // 100 polls of 10 ms, and must keep the udata it was added with.
    ASSERT_EQ(0, shutdown(p.a, SHUT_WR));
    w = nullptr;
    for (int i = 0; i < 100 && !(w && (w->flags & EV_EOF)); i++) {
        w = find(evs = waitFor(kq, 10), p.a.fd, EVFILT_WRITE);
    }
    ASSERT_NE(nullptr, w);
    EXPECT_TRUE(w->flags & EV_EOF);
    EXPECT_EQ(kU1, w->udata);
    // The other direction is untouched: the peer can still send to us.
    ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_READ, EV_ADD));
    // 3 bytes from the peer must arrive as a plain read report, without EV_EOF.
    put(p.b, 3);
    const struct kevent* r = nullptr;
    for (int i = 0; i < 100 && !r; i++) {
        r = find(evs = waitFor(kq, 10), p.a.fd, EVFILT_READ);
    }
    ASSERT_NE(nullptr, r);
    EXPECT_FALSE(r->flags & EV_EOF);
    EXPECT_EQ(3, r->data);
}

// Pipes are left out, as shutdown applies only to sockets.
INSTANTIATE_TEST_SUITE_P(Shutdown, OwnShutdown, ::testing::Values(Kind::kSocketPair, Kind::kTcp),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(kindName(info.param));
                         });

// A bound socket that does not listen: its port stays ours and refuses.
struct RefusingPort {
    Fd fd{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in addr{};
    // addr starts zeroed, so bind gets port 0 and the system picks a free port, which getsockname
    // writes back for the connect.
    RefusingPort() {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
    }
};

// Returns the socket's pending error through SO_ERROR, which reading also clears; err starts at -1
// so that a call that fails without writing it cannot look like no error.
int soError(int fd) {
    int err = -1;
    socklen_t len = sizeof(err);
    EXPECT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len)) << strerror(errno);
    return err;
}

// The event carries the error in fflags (or 0 where the layer cannot read it
// without consuming it), but the error itself stays pending on the socket:
// whoever finishes the connect after the wait must still see the refusal.
TEST_F(KeventTest, RefusedConnectReportsEofAndLeavesTheErrorPending) {
    // Runs with EV_ONESHOT, EV_CLEAR and a level filter, each with a fresh queue, socket and
    // refusing port; SCOPED_TRACE prints the flag value.
    for (unsigned short flags : {EV_ONESHOT, EV_CLEAR, 0}) {
        SCOPED_TRACE(flags);
        Fd q(kqueue());
        RefusingPort port;
        Fd s(socket(AF_INET, SOCK_STREAM, 0));
        setNonblocking(s);
        // The refusal must still be in flight, shown by EINPROGRESS; if the connect ends at once,
        // GTEST_SKIP skips the whole test, not just this round.
        if (connect(s, reinterpret_cast<sockaddr*>(&port.addr), sizeof(port.addr)) == 0 ||
            errno != EINPROGRESS) {
            GTEST_SKIP() << "connect finished at once (" << strerror(errno) << ")";
        }
        ASSERT_EQ(0, change(q, s.fd, EVFILT_WRITE, EV_ADD | flags));
        auto evs = waitFor(q, 2000);
        const struct kevent* e = find(evs, s.fd, EVFILT_WRITE);
        ASSERT_NE(nullptr, e);
        EXPECT_TRUE(e->flags & EV_EOF);
        EXPECT_TRUE(e->fflags == unsigned(ECONNREFUSED) || e->fflags == 0) << e->fflags;
        if (flags == 0) {
            // A level filter reports it again; the second look must not use it up either.
            EXPECT_EQ(1, count(waitFor(q), s.fd, EVFILT_WRITE));
        }
        // The refusal is still pending after the waits: the first SO_ERROR read returns it, and
        // the second shows that reading cleared it.
        EXPECT_EQ(ECONNREFUSED, soError(s));
        EXPECT_EQ(0, soError(s)) << "reading SO_ERROR clears it, as it always does";
    }
}

// A peer that aborts (linger 0, then close) resets the connection. The wait
// reports EOF; the error behind it must still be there for the read, or an
// aborted peer would look like an orderly end of stream.
struct ResetCase {
    // Names the instance; filter and flags choose the registration that watches the accepted end.
    const char* name;
    short filter;
    unsigned short flags;
    int waits;  // how many times the event is collected before the read
};

class ResetTable : public KeventTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetTable, ReadAfterTheWaitStillFailsWithEconnreset) {
    const ResetCase& c = GetParam();
    Pair p;
    makePair(Kind::kTcp, &p);
    ASSERT_EQ(0, change(kq, p.a.fd, c.filter, EV_ADD | c.flags));
    if (c.filter == EVFILT_WRITE) {
        // Writable from the start: take that report first, so what follows is the reset.
        EXPECT_EQ(1, count(waitFor(kq, 1000), p.a.fd, EVFILT_WRITE));
        // A level write filter is disabled across the close so its ordinary writable reports stop;
        // a clear one needs no such step, as it stays quiet until something changes.
        if (!(c.flags & EV_CLEAR)) {
            ASSERT_EQ(0, change(kq, p.a.fd, c.filter, EV_DISABLE));
        }
    }
    // l_onoff 1 with l_linger 0: the close below aborts the connection with a reset instead of an
    // orderly end of stream.
    struct linger lg {
        1, 0
    };
    ASSERT_EQ(0, setsockopt(p.b, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)));
    p.b.reset();
    if (c.filter == EVFILT_WRITE && !(c.flags & EV_CLEAR)) {
        // Re-enabled only after the close, so the next report is the reset.
        ASSERT_EQ(0, change(kq, p.a.fd, c.filter, EV_ENABLE));
    }
    const struct kevent* e = nullptr;
    std::vector<struct kevent> evs;
    // Polls up to 200 times for 10 ms until the filter reports EV_EOF.
    for (int i = 0; i < 200 && !(e && (e->flags & EV_EOF)); i++) {
        e = find(evs = waitFor(kq, 10), p.a.fd, c.filter);
    }
    ASSERT_NE(nullptr, e);
    ASSERT_TRUE(e->flags & EV_EOF);
    EXPECT_TRUE(e->fflags == unsigned(ECONNRESET) || e->fflags == 0) << e->fflags;
    // The same event is collected waits − 1 more times before the read; only level rows ask for
    // this, as a clear or oneshot filter would not report again.
    for (int i = 1; i < c.waits; i++) {
        EXPECT_EQ(1, count(waitFor(kq), p.a.fd, c.filter)) << "wait " << i;
    }
    char buf[16];
    // errno is cleared first so that only this read can set ECONNRESET.
    errno = 0;
    EXPECT_EQ(-1, read(p.a, buf, sizeof(buf)));
    EXPECT_EQ(ECONNRESET, errno) << strerror(errno);
}

// ReadLevelSeenThreeTimes and WriteLevelSeenTwice check that collecting the event repeatedly does
// not use up the error.
INSTANTIATE_TEST_SUITE_P(Reset, ResetTable,
                         ::testing::Values(ResetCase{"ReadLevel", EVFILT_READ, 0, 1},
                                           ResetCase{"ReadLevelSeenThreeTimes", EVFILT_READ, 0, 3},
                                           ResetCase{"ReadClear", EVFILT_READ, EV_CLEAR, 1},
                                           ResetCase{"ReadOneshot", EVFILT_READ, EV_ONESHOT, 1},
                                           ResetCase{"WriteLevelSeenTwice", EVFILT_WRITE, 0, 2},
                                           ResetCase{"WriteClear", EVFILT_WRITE, EV_CLEAR, 1}),
                         [](const ::testing::TestParamInfo<ResetCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- data ----

TEST_F(KeventTest, ReadDataIsBytesReadableWriteDataIsFreeSpace) {
    // Each kind runs on its own queue and pair.
    for (Kind kind : {Kind::kSocketPair, Kind::kTcp, Kind::kPipe}) {
        SCOPED_TRACE(kindName(kind));
        Fd q(kqueue());
        Pair p;
        makePair(kind, &p);
        // For a pipe only b can be written, so the write filter goes on b; a socket end does both,
        // so a is watched for both.
        int writer = kind == Kind::kPipe ? p.b.fd : p.a.fd;
        ASSERT_EQ(0, change(q, p.a.fd, EVFILT_READ, EV_ADD));
        ASSERT_EQ(0, change(q, writer, EVFILT_WRITE, EV_ADD));
        put(p.b, 123);
        const struct kevent* r = nullptr;
        std::vector<struct kevent> evs;
        // Up to 100 polls of 10 ms, so that bytes sent over TCP have time to arrive.
        for (int i = 0; i < 100 && !r; i++) {
            r = find(evs = waitFor(q, 10), p.a.fd, EVFILT_READ);
        }
        ASSERT_NE(nullptr, r);
        // data is the 123 unread bytes.
        EXPECT_EQ(123, r->data);
        const struct kevent* w = find(evs, writer, EVFILT_WRITE);
        ASSERT_NE(nullptr, w);
        // Write data is the free send space: positive and below 1 << 30.
        EXPECT_GT(w->data, 0);
        EXPECT_LT(w->data, int64_t(1) << 30);
        // A full send side is not writable at all.
        if (kind != Kind::kTcp) {
            fill(writer);
            EXPECT_EQ(0, count(waitFor(q), writer, EVFILT_WRITE));
        }
    }
}

// Waits until the listener's read event reports `want` pending connections:
// the handshake completes on the listener's side a moment after connect().
const struct kevent* waitForBacklog(int kq, int listener, int64_t want,
                                    std::vector<struct kevent>* evs) {
    const struct kevent* e = nullptr;
    for (int i = 0; i < 200; i++) {
        e = find(*evs = waitFor(kq, 10), listener, EVFILT_READ);
        if (e && e->data == want) {
            return e;
        }
        if (!e) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return e;
}

TEST_F(KeventTest, ListeningSocketReportsHowManyConnectionsWait) {
    sockaddr_in addr;
    Fd l(tcpListener(&addr));
    ASSERT_GE(l.fd, 0);
    ASSERT_EQ(0, change(kq, l.fd, EVFILT_READ, EV_ADD));
    // No client yet: a listener with no pending connection is not reported.
    EXPECT_EQ(0u, waitFor(kq).size());
    Fd clients[3];
    std::vector<struct kevent> evs;
    // Each blocking connect completes against the backlog before anything is accepted, so the
    // count rises 1, 2, 3.
    for (int n = 1; n <= 3; n++) {
        clients[n - 1].fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(0, connect(clients[n - 1], reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        const struct kevent* e = waitForBacklog(kq, l.fd, n, &evs);
        ASSERT_NE(nullptr, e) << n << " waiting";
        EXPECT_EQ(n, e->data);
        EXPECT_FALSE(e->flags & EV_EOF);
    }
    // Each accept takes one connection, so the count falls to 2, then 1, and at 0 the listener is
    // no longer reported.
    for (int left = 2; left >= 0; left--) {
        Fd accepted(accept(l, nullptr, nullptr));
        ASSERT_GE(accepted.fd, 0);
        evs = waitFor(kq);
        const struct kevent* e = find(evs, l.fd, EVFILT_READ);
        if (left == 0) {
            EXPECT_EQ(nullptr, e) << "nothing left to accept";
        } else {
            ASSERT_NE(nullptr, e);
            EXPECT_EQ(left, e->data);
        }
    }
}

// EV_RECEIPT only changes how the change itself is acknowledged; the filter
// keeps it, like the other flags it was added with, on what it delivers.
struct ReceiptCase {
    const char* name;
    Kind kind;  // what is watched, for the descriptor cases
    bool user;  // a user event triggered with a bare NOTE_TRIGGER instead
    bool eof;   // the peer goes away instead of writing
};

class ReceiptTable : public KeventTest, public ::testing::WithParamInterface<ReceiptCase> {};

TEST_P(ReceiptTable, DeliveredEventsKeepEvReceipt) {
    const ReceiptCase& c = GetParam();
    Pair p;
    // Defaults for the user-event row: ident 7 with EV_CLEAR; descriptor rows replace them with
    // the watched end and a level read filter.
    uintptr_t ident = 7;
    short filter = EVFILT_USER;
    unsigned short flags = EV_ADD | EV_CLEAR | EV_RECEIPT;
    if (!c.user) {
        makePair(c.kind, &p);
        ident = uintptr_t(p.a.fd);
        filter = EVFILT_READ;
        flags = EV_ADD | EV_RECEIPT;
    }
    struct kevent add = ev(ident, filter, flags, 0, 0, kU1);
    struct kevent out[4];
    timespec zero{0, 0};
    // The add comes back only as its receipt: EV_ERROR with data 0.
    ASSERT_EQ(1, kevent(kq, &add, 1, out, 4, &zero));
    ASSERT_TRUE(out[0].flags & EV_ERROR);
    ASSERT_EQ(0, out[0].data);
    if (c.user) {
        // udata again: every change of a filter sets it.
        ASSERT_EQ(0, change(kq, ident, EVFILT_USER, 0, NOTE_TRIGGER, kU1));
    } else if (c.eof) {
        p.b.reset();
    } else {
        put(p.b, 3);
    }
    const struct kevent* e = nullptr;
    std::vector<struct kevent> evs;
    // Up to 200 polls of 10 ms until the event shows.
    for (int i = 0; i < 200 && !e; i++) {
        e = find(evs = waitFor(kq, 10), ident, filter);
    }
    ASSERT_NE(nullptr, e);
    // The delivered event keeps EV_RECEIPT among its flags yet has no EV_ERROR, so EV_ERROR, not
    // EV_RECEIPT, tells an acknowledgement from an event; flags are printed in hex on failure.
    EXPECT_TRUE(e->flags & EV_RECEIPT) << std::hex << e->flags;
    EXPECT_FALSE(e->flags & EV_ERROR) << std::hex << e->flags;
    EXPECT_EQ(kU1, e->udata);
    if (c.eof) {
        EXPECT_TRUE(e->flags & EV_EOF);
    }
    if (c.user) {
        EXPECT_TRUE(e->flags & EV_CLEAR) << std::hex << e->flags;
    }
}

// UserTrigger's kind is not used, since the user branch never calls makePair.
INSTANTIATE_TEST_SUITE_P(
    Receipt, ReceiptTable,
    ::testing::Values(ReceiptCase{"SocketData", Kind::kSocketPair, false, false},
                      ReceiptCase{"SocketEof", Kind::kSocketPair, false, true},
                      ReceiptCase{"TcpEof", Kind::kTcp, false, true},
                      ReceiptCase{"PipeEof", Kind::kPipe, false, true},
                      ReceiptCase{"UserTrigger", Kind::kPipe, true, false}),
    [](const ::testing::TestParamInfo<ReceiptCase>& info) { return std::string(info.param.name); });

// ---- regular files ----

// A regular file, opened twice: `reader` is watched, `writer` appends.
struct TempFile {
    Fd reader, writer;
    // mkstemp fills in the template's trailing X's and opens the file read-write as writer; reader
    // is a separate open with its own offset, which the writer's appends do not move. The name is
    // unlinked at once, so the file stays reachable only through the two descriptors.
    TempFile() {
        char path[] = "/tmp/ovrel_kevent_XXXXXX";
        writer.fd = mkstemp(path);
        EXPECT_GE(writer.fd, 0) << strerror(errno);
        reader.fd = open(path, O_RDONLY);
        EXPECT_GE(reader.fd, 0) << strerror(errno);
        unlink(path);
    }
};

TEST_F(KeventTest, ReadFilterOnARegularFileReportsTheBytesLeftFromTheOffset) {
    TempFile f;
    put(f.writer, 100);
    ASSERT_EQ(0, change(kq, f.reader.fd, EVFILT_READ, EV_ADD, 0, kU1));
    // Polls once and checks the read report for one stage; for 0 it expects no report at all,
    // since a file read to its end is not ready. An ASSERT here returns from the lambda only.
    auto expectLeft = [&](int64_t left, const char* when) {
        auto evs = waitFor(kq);
        const struct kevent* e = find(evs, f.reader.fd, EVFILT_READ);
        if (left == 0) {
            EXPECT_EQ(nullptr, e) << when << ": at the end of the file";
            return;
        }
        ASSERT_NE(nullptr, e) << when;
        EXPECT_EQ(left, e->data) << when;
        EXPECT_EQ(kU1, e->udata) << when;
        EXPECT_FALSE(e->flags & EV_EOF) << when;
    };
    expectLeft(100, "fresh");
    // Level filter, nothing read: 100 again.
    expectLeft(100, "level: again");
    char buf[100];
    ASSERT_EQ(40, read(f.reader, buf, 40));
    // 100 − 40 = 60 bytes left past the offset.
    expectLeft(60, "after reading 40");
    ASSERT_EQ(60, read(f.reader, buf, 60));
    expectLeft(0, "after reading all");
    put(f.writer, 10);
    // The file grows by 10 while the offset sits at 100.
    expectLeft(10, "after the file grew");
    ASSERT_EQ(0, lseek(f.reader, 0, SEEK_SET));
    // Back at offset 0, all 100 + 10 = 110 bytes are ahead.
    expectLeft(110, "after seeking back");
}

TEST_F(KeventTest, WriteFilterOnARegularFileIsAlwaysReady) {
    TempFile f;
    ASSERT_EQ(0, change(kq, f.writer.fd, EVFILT_WRITE, EV_ADD, 0, kU2));
    for (int round = 0; round < 2; round++) {
        // Appending 4096 bytes does not change readiness: a regular file reports writable each
        // round, with the udata it was added with.
        put(f.writer, 4096);
        auto evs = waitFor(kq);
        ASSERT_EQ(1, count(evs, f.writer.fd, EVFILT_WRITE)) << "round " << round;
        EXPECT_EQ(kU2, find(evs, f.writer.fd, EVFILT_WRITE)->udata);
    }
    // Once the filter is deleted, nothing is reported.
    ASSERT_EQ(0, change(kq, f.writer.fd, EVFILT_WRITE, EV_DELETE));
    EXPECT_EQ(0u, waitFor(kq).size());
}

// ---- the low-water mark ----

#ifndef NOTE_LOWAT
#define NOTE_LOWAT 0x0001  // the read filter's per-filter low-water mark, FreeBSD's value
#endif

class LowatTable : public KeventTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(LowatTable, ReadFilterWaitsForTheMarkButNotPastEof) {
    Pair p;
    makePair(GetParam(), &p);
    // NOTE_LOWAT with data 10 sets the mark: the read filter waits for 10 unread bytes.
    struct kevent add = ev(p.a.fd, EVFILT_READ, EV_ADD, NOTE_LOWAT, 10, kU1);
    ASSERT_EQ(0, kevent(kq, &add, 1, nullptr, 0, nullptr)) << strerror(errno);
    put(p.b, 4);
    // Each negative check waits 50 ms, giving a report that was due time to show.
    EXPECT_EQ(0u, waitFor(kq, 50).size()) << "4 bytes are below the mark of 10";
    put(p.b, 5);
    EXPECT_EQ(0u, waitFor(kq, 50).size()) << "9 bytes are below the mark of 10";
    put(p.b, 1);
    const struct kevent* e = nullptr;
    std::vector<struct kevent> evs;
    for (int i = 0; i < 100 && !e; i++) {
        e = find(evs = waitFor(kq, 10), p.a.fd, EVFILT_READ);
    }
    ASSERT_NE(nullptr, e) << "10 bytes reach the mark";
    EXPECT_EQ(10, e->data);
    EXPECT_EQ(kU1, e->udata);
    char buf[8];
    // Reading 8 of the 10 leaves 2.
    ASSERT_EQ(8, read(p.a, buf, sizeof(buf)));
    EXPECT_EQ(0u, waitFor(kq, 20).size()) << "2 bytes left, below the mark again";
    // The end of the stream is reported whatever is left.
    p.b.reset();
    e = nullptr;
    for (int i = 0; i < 100 && !e; i++) {
        e = find(evs = waitFor(kq, 10), p.a.fd, EVFILT_READ);
    }
    ASSERT_NE(nullptr, e) << "EOF below the mark";
    EXPECT_TRUE(e->flags & EV_EOF);
    // data is the 2 bytes still unread, below the mark.
    EXPECT_EQ(2, e->data);
}

// Sockets only; pipes are not run with a mark.
INSTANTIATE_TEST_SUITE_P(Lowat, LowatTable, ::testing::Values(Kind::kSocketPair, Kind::kTcp),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return std::string(kindName(info.param));
                         });

// The write filter's mark: it fires once the free space in the send buffer
// reaches it, however the space came back. The peer takes the data a piece at
// a time, so the space grows slowly through the mark.
TEST_F(KeventTest, WriteFilterWithAMarkFiresOnceTheFreeSpaceReachesIt) {
    Pair p;
    makePair(Kind::kTcp, &p);
    // The send side starts full, so the filter starts below any mark.
    fill(p.a);
    int sndbuf = 0;
    socklen_t len = sizeof(sndbuf);
    ASSERT_EQ(0, getsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len));
    // Three quarters of the send buffer size from SO_SNDBUF: for 16384 the mark is 12288.
    const int64_t mark = sndbuf * 3 / 4;
    struct kevent add = ev(p.a.fd, EVFILT_WRITE, EV_ADD, NOTE_LOWAT, mark, kU2);
    ASSERT_EQ(0, kevent(kq, &add, 1, nullptr, 0, nullptr)) << strerror(errno);
    EXPECT_EQ(0u, waitFor(kq, 50).size()) << "the send buffer is full";
    const struct kevent* e = nullptr;
    std::vector<struct kevent> evs;
    char buf[16384];
    // Up to 1000 rounds: the peer reads up to 16384 bytes, EAGAIN allowed when nothing has arrived
    // yet, then a 2 ms poll checks for the report.
    for (int i = 0; i < 1000 && !e; i++) {
        if (read(p.b, buf, sizeof(buf)) < 0) {
            ASSERT_EQ(EAGAIN, errno);
        }
        e = find(evs = waitFor(kq, 2), p.a.fd, EVFILT_WRITE);
    }
    ASSERT_NE(nullptr, e) << "the mark of " << mark << " was never reported";
    // The report must come only at or above the mark.
    EXPECT_GE(e->data, mark);
    EXPECT_EQ(kU2, e->udata);
}

// ---- a kqueue inside a kqueue ----

TEST_F(KeventTest, QueueWatchedByAnotherQueueIsReadableWhileItHoldsEvents) {
    Fd inner(kqueue());
    ASSERT_GE(inner.fd, 0);
    Pair p;
    makePair(Kind::kPipe, &p);
    // Both inner filters use EV_CLEAR, so once collected from the inner queue they stay quiet, and
    // the second source starts from an empty inner queue.
    ASSERT_EQ(0, change(inner, 1, EVFILT_USER, EV_ADD | EV_CLEAR));
    ASSERT_EQ(0, change(inner, p.a.fd, EVFILT_READ, EV_ADD | EV_CLEAR));
    // The outer queue watches the inner queue's descriptor for reads, with udata kU1.
    ASSERT_EQ(0, change(kq, inner.fd, EVFILT_READ, EV_ADD, 0, kU1));
    EXPECT_EQ(0u, waitFor(kq).size()) << "nothing pending inside";

    // A name for the trace and the action that makes one inner event pending.
    struct Source {
        const char* name;
        std::function<void()> makePending;
    };
    for (const Source& s :
         {Source{"user event", [&] { change(inner, 1, EVFILT_USER, 0, NOTE_TRIGGER); }},
          Source{"readable pipe", [&] { put(p.b, 1); }}}) {
        SCOPED_TRACE(s.name);
        // Made pending by another thread while the outer queue sleeps.
        std::thread t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            s.makePending();
        });
        auto start = Clock::now();
        // Waits up to 2000 ms; returning before 1500 ms shows the outer wait was woken, not timed
        // out.
        auto evs = waitFor(kq, 2000);
        t.join();
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
        const struct kevent* e = find(evs, inner.fd, EVFILT_READ);
        ASSERT_NE(nullptr, e);
        // data counts at least the 1 pending inner event.
        EXPECT_GE(e->data, 1);
        EXPECT_EQ(kU1, e->udata);
        // Taking the events out of the inner queue ends the outer report.
        EXPECT_EQ(1u, waitFor(inner).size());
        EXPECT_EQ(0u, waitFor(kq).size());
    }
}

// A regular file's read filter in the inner queue: ready from the start, and
// ready again once the file grows while the outer queue sleeps.
TEST_F(KeventTest, QueueWatchedByAnotherQueueIsReadableWhileItsFileIsReady) {
    Fd inner(kqueue());
    ASSERT_GE(inner.fd, 0);
    TempFile f;
    put(f.writer, 10);
    // EV_CLEAR on the inner read: once collected, the file is not reported again until it grows.
    ASSERT_EQ(0, change(inner, f.reader.fd, EVFILT_READ, EV_ADD | EV_CLEAR));
    ASSERT_EQ(0, change(kq, inner.fd, EVFILT_READ, EV_ADD, 0, kU1));
    auto evs = waitFor(kq, 1000);
    const struct kevent* e = find(evs, inner.fd, EVFILT_READ);
    ASSERT_NE(nullptr, e) << "a ready file inside";
    EXPECT_EQ(kU1, e->udata);
    // Collecting the inner event, with data 10, ends the outer report.
    evs = waitFor(inner);
    ASSERT_EQ(1, count(evs, f.reader.fd, EVFILT_READ));
    EXPECT_EQ(10, find(evs, f.reader.fd, EVFILT_READ)->data);
    EXPECT_EQ(0u, waitFor(kq).size()) << "taken out of the inner queue";

    // The file grows by 5 while the outer queue waits.
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        put(f.writer, 5);
    });
    auto start = Clock::now();
    evs = waitFor(kq, 2000);
    t.join();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_NE(nullptr, find(evs, inner.fd, EVFILT_READ)) << "the file grew";
    evs = waitFor(inner);
    ASSERT_EQ(1, count(evs, f.reader.fd, EVFILT_READ));
    // Nothing was read, so the offset is still 0 and all 10 + 5 = 15 bytes are ahead.
    EXPECT_EQ(15, find(evs, f.reader.fd, EVFILT_READ)->data);
}

// ---- fork ----

// A child of fork() does not inherit the queue: its number is not a queue
// there, and nothing the child does through it reaches the parent's queue.
// The child only makes system calls and leaves with _exit.
TEST_F(KeventTest, ChildOfForkDoesNotInheritTheQueue) {
    // A clear user event 1 registered in the parent, checked again after the child is done.
    ASSERT_EQ(0, change(kq, 1, EVFILT_USER, EV_ADD | EV_CLEAR));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(5);  // never outlive a stuck call
        // Each failed check sets its own bit, 1 and 2 for the parent's queue and 4 and 8 for the
        // child's own, so the parent can tell them apart in the exit status.
        int code = 0;
        struct kevent c;
        EV_SET(&c, 1, EVFILT_USER, EV_DELETE, 0, 0, nullptr);
        if (kevent(kq.fd, &c, 1, nullptr, 0, nullptr) != -1 || errno != EBADF) {
            code |= 1;
        }
        struct kevent out[1];
        timespec zero{0, 0};
        if (kevent(kq.fd, nullptr, 0, out, 1, &zero) != -1 || errno != EBADF) {
            code |= 2;
        }
        int own = kqueue();
        if (own < 0) {
            code |= 4;
        } else {
            // Added already triggered, so the same call returns it, and out[0].ident must be 2.
            EV_SET(&c, 2, EVFILT_USER, EV_ADD, NOTE_TRIGGER, 0, nullptr);
            if (kevent(own, &c, 1, out, 1, &zero) != 1 || out[0].ident != 2) {
                code |= 8;
            }
        }
        // _exit ends the child without running atexit handlers or flushing stdio.
        _exit(code);
    }
    int status = 0;
    pid_t done = 0;
    // Up to 500 polls of 10 ms, 5 seconds in all; a child still running after that is killed and
    // reaped before the failure is reported.
    for (int i = 0; i < 500 && done == 0; i++) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child did not finish";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    int code = WEXITSTATUS(status);
    EXPECT_FALSE(code & 1) << "the child deleted through the parent's queue";
    EXPECT_FALSE(code & 2) << "the child waited on the parent's queue";
    EXPECT_FALSE(code & 4) << "the child could not make its own queue";
    EXPECT_FALSE(code & 8) << "the child's own queue did not work";
    // The parent's user event is still there.
    ASSERT_EQ(0, change(kq, 1, EVFILT_USER, 0, NOTE_TRIGGER));
    EXPECT_EQ(1, count(waitFor(kq), 1, EVFILT_USER));
}

// A queue closed with a plain close(2) whose number a pipe then takes: the child
// of a fork gets the pipe as it is, open.
TEST_F(KeventTest, ChildOfForkKeepsWhatTookAClosedQueuesNumber) {
    Fd old(kqueue());
    ASSERT_GE(old.fd, 0);
    ASSERT_EQ(0, change(old, 1, EVFILT_USER, EV_ADD));
    const int number = old.fd;
    old.reset();
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    Fd r(fds[0]), w(fds[1]);
    // New descriptors take the lowest free number, so one pipe end normally lands on the queue's
    // old number; otherwise the test is skipped.
    if (r.fd != number && w.fd != number) {
        GTEST_SKIP() << "the number was not handed out again";
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(5);
        // Both ends still open: the write end writes, the read end is still valid.
        _exit(fcntl(r.fd, F_GETFD) >= 0 && write(w.fd, "k", 1) == 1 ? 0 : 1);
    }
    int status = 0;
    // A blocking wait; the child's alarm bounds how long it can run.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "the child lost the pipe on a former queue's number";
    char c = 0;
    // The byte the child wrote is read here, so the child's write reached the same pipe.
    EXPECT_EQ(1, read(r.fd, &c, 1));
}

// ---- user events ----

TEST_F(KeventTest, UserEventTriggeredFromAnotherThreadWakesTheWaiter) {
    void* tag = reinterpret_cast<void*>(0x5eed);
    ASSERT_EQ(0, change(kq, 1, EVFILT_USER, EV_ADD | EV_CLEAR, 0, tag));
    // Set by the waiter just before it blocks; the main thread spins until then and sleeps 50 ms
    // more, so the trigger most likely lands while the wait is in progress.
    std::atomic<bool> waiting{false};
    std::vector<struct kevent> evs;
    Clock::time_point start;
    std::thread waiter([&] {
        // start is written here and read in the main thread only after join, which orders the two.
        start = Clock::now();
        waiting = true;
        evs = waitFor(kq, 5000);
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The trigger passes tag again, so udata stays tag.
    ASSERT_EQ(0, change(kq, 1, EVFILT_USER, 0, NOTE_TRIGGER, tag));
    waiter.join();
    // Well under the 5000 ms timeout: the trigger woke the wait.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    ASSERT_EQ(1u, evs.size());
    EXPECT_EQ(1u, evs[0].ident);
    EXPECT_EQ(EVFILT_USER, evs[0].filter);
    EXPECT_EQ(tag, evs[0].udata);
}

TEST_F(KeventTest, ChangeFromAnotherThreadReachesTheWaiter) {
    Pair p;
    makePair(Kind::kPipe, &p);
    // 3 bytes are waiting before anything is registered, so the registration is ready the moment
    // it is applied.
    put(p.b, 3);
    std::atomic<bool> waiting{false};
    std::vector<struct kevent> evs;
    std::thread waiter([&] {
        waiting = true;
        evs = waitFor(kq, 5000);
    });
    while (!waiting) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Applied from this thread while the waiter sits in its 5000 ms wait; the waiter must return
    // the read event.
    ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_READ, EV_ADD | EV_CLEAR));
    waiter.join();
    EXPECT_EQ(1, count(evs, p.a.fd, EVFILT_READ));
}

TEST_F(KeventTest, TriggeringAUserEventThatWasNeverAddedFails) {
    // Triggering needs an existing registration, both before any add and after a delete.
    EXPECT_EQ(ENOENT, change(kq, 9, EVFILT_USER, 0, NOTE_TRIGGER));
    ASSERT_EQ(0, change(kq, 9, EVFILT_USER, EV_ADD));
    ASSERT_EQ(0, change(kq, 9, EVFILT_USER, EV_DELETE));
    EXPECT_EQ(ENOENT, change(kq, 9, EVFILT_USER, 0, NOTE_TRIGGER));
}

TEST_F(KeventTest, UserEventClearResetsTheTriggerLevelKeepsIt) {
    ASSERT_EQ(0, change(kq, 1, EVFILT_USER, EV_ADD | EV_CLEAR));
    ASSERT_EQ(0, change(kq, 2, EVFILT_USER, EV_ADD));
    // Added but not triggered: nothing to report.
    EXPECT_EQ(0u, waitFor(kq).size());
    ASSERT_EQ(0, change(kq, 1, EVFILT_USER, 0, NOTE_TRIGGER));
    ASSERT_EQ(0, change(kq, 2, EVFILT_USER, 0, NOTE_TRIGGER));
    // The clear event 1 reports in round 0 only; the level event 2 reports in all three.
    for (int round = 0; round < 3; round++) {
        auto evs = waitFor(kq);
        EXPECT_EQ(round == 0 ? 1 : 0, count(evs, 1, EVFILT_USER)) << "round " << round;
        EXPECT_EQ(1, count(evs, 2, EVFILT_USER)) << "round " << round;
    }
    // A new trigger makes the clear event report once more.
    ASSERT_EQ(0, change(kq, 1, EVFILT_USER, 0, NOTE_TRIGGER));
    EXPECT_EQ(1, count(waitFor(kq), 1, EVFILT_USER));
}

TEST_F(KeventTest, UserEventFflagsFollowTheControlBits) {
    ASSERT_EQ(0, change(kq, 3, EVFILT_USER, EV_ADD | EV_CLEAR));
    struct Op {
        unsigned fflags;
        unsigned expect;
    };
    // Each op is triggered and collected alone, and EV_CLEAR makes it report once. Worked through:
    // COPY sets 0x5; OR with 0x12 gives 0x17; AND with 0x6 gives 0x6; NOP ignores its 0xff and
    // leaves 0x6. NOTE_FFLAGSMASK drops the control bits before the comparison.
    for (Op op : {Op{NOTE_FFCOPY | 0x5, 0x5}, Op{NOTE_FFOR | 0x12, 0x17}, Op{NOTE_FFAND | 0x6, 0x6},
                  Op{NOTE_FFNOP | 0xff, 0x6}}) {
        ASSERT_EQ(0, change(kq, 3, EVFILT_USER, 0, op.fflags | NOTE_TRIGGER));
        auto evs = waitFor(kq);
        ASSERT_EQ(1u, evs.size());
        EXPECT_EQ(op.expect, evs[0].fflags & NOTE_FFLAGSMASK) << std::hex << op.fflags;
    }
}

// ---- waiting ----

std::atomic<int> gSignals{0};
// Counts deliveries, so the test can confirm the handler ran.
void onSignal(int) { gSignals++; }

TEST_F(KeventTest, SignalInterruptsTheWaitWithEintr) {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART
    // The previous action is saved and put back after the join.
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
    std::atomic<bool> done{false};
    int result = 0;
    int err = 0;
    // The waiter keeps its own result and errno, errno being per thread; both are read only after
    // the join.
    std::thread waiter([&] {
        struct kevent out[4];
        timespec ts{10, 0};  // safety net; the signal ends the wait long before
        result = kevent(kq, nullptr, 0, out, 4, &ts);
        err = errno;
        done = true;
    });
    // Repeat the signal: one sent before the thread blocks would be lost.
    auto start = Clock::now();
    while (!done && Clock::now() - start < std::chrono::seconds(5)) {
        // pthread_kill sends to the waiter thread alone, every 20 ms until it is done or 5 seconds
        // pass.
        pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    waiter.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(-1, result);
    EXPECT_EQ(EINTR, err);
    EXPECT_GT(gSignals.load(), 0);
}

TEST_F(KeventTest, TimeoutsAreHonouredWithoutRoundingDown) {
    struct kevent out[4];
    // No events are registered, so each call returns 0 only after its timeout: 0, 0.1 ms, 1.5 ms
    // and 50 ms. The elapsed time must reach the full timeout, so 1500000 ns may not shrink to 1
    // ms.
    for (long ns : {0L, 100000L, 1500000L, 50000000L}) {
        SCOPED_TRACE(ns);
        timespec ts{0, ns};
        auto start = Clock::now();
        EXPECT_EQ(0, kevent(kq, nullptr, 0, out, 4, &ts));
        auto took = Clock::now() - start;
        EXPECT_GE(took, std::chrono::nanoseconds(ns));
        // 2 seconds only bounds a wait that would otherwise not end.
        EXPECT_LT(took, std::chrono::seconds(2));
    }
}

TEST_F(KeventTest, NullTimeoutWaitsForAnEvent) {
    ASSERT_EQ(0, change(kq, 1, EVFILT_USER, EV_ADD | EV_CLEAR));
    std::thread trigger([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        change(kq, 1, EVFILT_USER, 0, NOTE_TRIGGER);
    });
    struct kevent out[4];
    auto start = Clock::now();
    // A null timeout blocks until the trigger 100 ms later; at least 50 ms elapsed shows it really
    // waited.
    int n = kevent(kq, nullptr, 0, out, 4, nullptr);
    auto took = Clock::now() - start;
    trigger.join();
    EXPECT_EQ(1, n);
    EXPECT_GE(took, std::chrono::milliseconds(50));
}

TEST_F(KeventTest, InvalidTimeoutsFailWithEinval) {
    struct kevent out[4];
    // Negative seconds, negative nanoseconds, and nanoseconds of a full second, outside 0 to
    // 999999999; errno is cleared before each call.
    for (timespec ts : {timespec{-1, 0}, timespec{0, -1}, timespec{0, 1000000000L}}) {
        errno = 0;
        EXPECT_EQ(-1, kevent(kq, nullptr, 0, out, 4, &ts)) << ts.tv_sec << " " << ts.tv_nsec;
        EXPECT_EQ(EINVAL, errno);
    }
}

// ---- descriptors that go away ----

TEST_F(KeventTest, ClosedAndReusedDescriptorNumberStartsClean) {
    for (bool registerAgain : {true, false}) {
        SCOPED_TRACE(registerAgain ? "registered again" : "not registered again");
        Fd q(kqueue());
        Pair oldPair;
        makePair(Kind::kPipe, &oldPair);
        // The watched read end's number, reused below for a different pipe.
        int number = oldPair.a.fd;
        ASSERT_EQ(0, change(q, number, EVFILT_READ, EV_ADD, 0, kU1));
        put(oldPair.b, 1);
        EXPECT_EQ(1, count(waitFor(q), number, EVFILT_READ));
        // Closing the old read end drops its registration along with the 1 byte still pending.
        oldPair.a.reset();
        Pair fresh;
        makePair(Kind::kPipe, &fresh);
        // dup2 puts the fresh read end on the old number; reused takes that number, while fresh.a
        // keeps its own.
        ASSERT_EQ(number, dup2(fresh.a.fd, number));
        Fd reused(number);
        if (registerAgain) {
            ASSERT_EQ(0, change(q, number, EVFILT_READ, EV_ADD, 0, kU2));
        } else {
            // Without a new add, the number has no registration left to disable.
            EXPECT_EQ(ENOENT, change(q, number, EVFILT_READ, EV_DISABLE));
        }
        // The fresh pipe is empty and the old one's data is gone with it, so nothing is reported.
        EXPECT_EQ(0u, waitFor(q).size());
        put(fresh.b, 4);
        auto evs = waitFor(q);
        // Registered again: one event with the new udata kU2 and the 4 bytes; otherwise none.
        if (registerAgain) {
            ASSERT_EQ(1u, evs.size());
            EXPECT_EQ(kU2, evs[0].udata);
            EXPECT_EQ(4, evs[0].data);
        } else {
            EXPECT_EQ(0u, evs.size());
        }
    }
}

TEST_F(KeventTest, ClosingARegisteredNumberEndsItsEventsEvenWithADuplicateOpen) {
    Pair p;
    makePair(Kind::kPipe, &p);
    int number = p.a.fd;
    ASSERT_EQ(0, change(kq, number, EVFILT_READ, EV_ADD));
    // The duplicate keeps the pipe's read side open after the registered number closes.
    Fd dupFd(dup(number));
    ASSERT_GE(dupFd.fd, 0);
    p.a.reset();
    put(p.b, 2);
    // Closing the number ended the registration even though the file lives on, so the 2 bytes go
    // unreported.
    EXPECT_EQ(0u, waitFor(kq).size());
    // The same file back under its old number is a new registration.
    ASSERT_EQ(number, dup2(dupFd, number));
    Fd back(number);
    // EV_CLEAR: the 2 bytes still pending are reported once, then the queue is empty.
    ASSERT_EQ(0, change(kq, number, EVFILT_READ, EV_ADD | EV_CLEAR, 0, kU2));
    auto evs = waitFor(kq);
    ASSERT_EQ(1, count(evs, number, EVFILT_READ));
    EXPECT_EQ(kU2, find(evs, number, EVFILT_READ)->udata);
    EXPECT_EQ(0u, waitFor(kq).size());
}

TEST_F(KeventTest, OldFileKeptOpenByADuplicateDoesNotSpeakForTheNumbersNewFile) {
    Pair oldPair, fresh;
    makePair(Kind::kPipe, &oldPair);
    makePair(Kind::kPipe, &fresh);
    int number = oldPair.a.fd;
    ASSERT_EQ(0, change(kq, number, EVFILT_READ, EV_ADD, 0, kU1));
    // keepOld keeps the old pipe's read side open once number moves to the fresh pipe.
    Fd keepOld(dup(number));
    ASSERT_EQ(number, dup2(fresh.a.fd, number));  // closes the old file's number
    // number now belongs to reused, so oldPair.a no longer refers to it.
    oldPair.a.fd = -1;
    Fd reused(number);
    ASSERT_EQ(0, change(kq, number, EVFILT_READ, EV_ADD, 0, kU2));
    // Data in the old pipe, still open through keepOld, must not reach the registration on number.
    put(oldPair.b, 3);
    EXPECT_EQ(0u, waitFor(kq).size()) << "the old file's data must not show up";
    put(fresh.b, 2);
    auto evs = waitFor(kq);
    ASSERT_EQ(1u, evs.size());
    EXPECT_EQ(kU2, evs[0].udata);
    // Only the fresh pipe's 2 bytes, with udata kU2.
    EXPECT_EQ(2, evs[0].data);
}

TEST_F(KeventTest, NewQueueOnAClosedQueuesNumberStartsEmpty) {
    Pair p;
    makePair(Kind::kPipe, &p);
    put(p.b, 1);
    int number = kq.fd;
    ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_READ, EV_ADD));
    // Added already triggered, so the old queue holds a pending user event as well as a ready
    // read.
    ASSERT_EQ(0, change(kq, 5, EVFILT_USER, EV_ADD, NOTE_TRIGGER));
    kq.reset();
    kq.fd = kqueue();
    ASSERT_GE(kq.fd, 0);
    if (kq.fd != number) {
        GTEST_SKIP() << "the number was not handed out again";
    }
    // The new queue has no events and no registrations: user event 5 and the read filter are both
    // unknown, and the pipe's byte is reported only after a fresh add.
    EXPECT_EQ(0u, waitFor(kq).size());
    EXPECT_EQ(ENOENT, change(kq, 5, EVFILT_USER, 0, NOTE_TRIGGER));
    EXPECT_EQ(ENOENT, change(kq, p.a.fd, EVFILT_READ, EV_DELETE));
    ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_READ, EV_ADD));
    EXPECT_EQ(1, count(waitFor(kq), p.a.fd, EVFILT_READ));
}

TEST_F(KeventTest, KeventOnSomethingThatIsNotAQueueFailsWithEbadf) {
    Pair p;
    makePair(Kind::kSocketPair, &p);
    Fd closedQueue(kqueue());
    int closedNumber = closedQueue.fd;
    closedQueue.reset();
    struct kevent out[2];
    timespec zero{0, 0};
    // A socket, -1 and the number of a closed queue; none of them is a queue, so each call fails
    // with EBADF.
    for (int fd : {p.a.fd, -1, closedNumber}) {
        errno = 0;
        EXPECT_EQ(-1, kevent(fd, nullptr, 0, out, 2, &zero)) << fd;
        EXPECT_EQ(EBADF, errno) << fd;
    }
}

// ---- the library's close ----

// How the library closes a descriptor: its close hook first, then close(2).
void libraryClose(Fd& fd) {
    // The hook gets the number while it still names the open file; reset then closes it.
    ovrel_event_closing(fd.fd);
    fd.reset();
}

// A file closed through the library takes its registrations with it: the same
// file opened again on the same number is not watched, and nothing reports the
// old udata for it.
TEST_F(KeventTest, LibraryCloseEndsTheRegistrationsOfTheDescriptor) {
    char path[] = "/tmp/ovrel_kevent_close_XXXXXX";
    Fd w(mkstemp(path));
    ASSERT_GE(w.fd, 0);
    // 8 bytes written through w make r's read filter ready once it is registered.
    put(w, 8);
    Fd r(open(path, O_RDONLY));
    ASSERT_GE(r.fd, 0);
    const int number = r.fd;
    ASSERT_EQ(0, change(kq, number, EVFILT_READ, EV_ADD, 0, kU1));
    ASSERT_EQ(1, count(waitFor(kq), number, EVFILT_READ));
    // Closed through the library; the file itself remains, as the path is unlinked only after it
    // is opened again.
    libraryClose(r);
    Fd again(open(path, O_RDONLY));
    unlink(path);
    ASSERT_GE(again.fd, 0);
    // If the reopened file landed on another number, dup2 moves it onto number, so the checks
    // below use the registration's number.
    if (again.fd != number) {
        ASSERT_EQ(number, dup2(again.fd, number));
        again.reset(number);
    }
    // The file has 8 bytes ahead of offset 0, so a surviving registration would report it.
    EXPECT_EQ(0u, waitFor(kq).size()) << "the old registration speaks for the file opened again";
    EXPECT_EQ(ENOENT, change(kq, number, EVFILT_READ, EV_DELETE));
}

// The same for a socket that another holder (here a duplicate, as a forked child
// would hold it) keeps open: its registration is gone with the close, so a
// readable socket no longer wakes the queue, and a wait sleeps out its time.
TEST_F(KeventTest, LibraryCloseEndsTheRegistrationWhileADuplicateKeepsTheSocketOpen) {
    // The uint16_t casts give the initializer list one element type; each round uses a fresh pair
    // on the shared queue.
    for (unsigned short flags : {uint16_t(EV_ADD), uint16_t(EV_ADD | EV_CLEAR)}) {
        SCOPED_TRACE(flags & EV_CLEAR ? "EV_CLEAR" : "level");
        Pair p;
        makePair(Kind::kSocketPair, &p);
        // A byte is pending before the add, so the filter is ready the moment it is registered.
        put(p.b, 1);
        ASSERT_EQ(0, change(kq, p.a.fd, EVFILT_READ, flags, 0, kU1));
        Fd other(dup(p.a.fd));
        ASSERT_GE(other.fd, 0);
        libraryClose(p.a);
        put(p.b, 1);
        // Thread CPU time around the wait tells a wait that sleeps from one that keeps polling.
        timespec t0{0, 0}, t1{0, 0};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        auto start = Clock::now();
        EXPECT_EQ(0u, waitFor(kq, 300).size());
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250)) << "the wait did not sleep";
        // Seconds and nanoseconds are combined before converting: t0 {0, 900000000} and t1 {1,
        // 100000000} give 1000 − 800 = 200 ms.
        double cpuMs = double(t1.tv_sec - t0.tv_sec) * 1e3 + double(t1.tv_nsec - t0.tv_nsec) / 1e6;
        EXPECT_LT(cpuMs, 100.0) << "the wait spun on the closed socket's item";
    }
}

}  // namespace
