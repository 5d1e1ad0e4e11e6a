// What only the Linux stand-in promises: FreeBSD differs here (it ignores unknown
// flag bits, has no epoll) or the check needs Linux calls.

#include "platform/event.h"

#if defined(__linux__)

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdarg.h>
#include <linux/sockios.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tests/cpp/support/kevent.h"

// Counts this thread's epoll_ctl calls. The test binary's own definition takes
// the place of libc's for everything linked into it, and forwards unchanged.
thread_local int tEpollCtlCalls = 0;
extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) noexcept {
    tEpollCtlCalls++;
    return static_cast<int>(syscall(SYS_epoll_ctl, epfd, op, fd, event));
}

// Counts this thread's epoll_pwait2 calls (the layer makes them through
// syscall()), and can hold a thread on either side of one: the windows between
// the queue's lock and the kernel that a test must reach on purpose.
enum class Gate { kNone, kBefore, kAfter };
thread_local int tPwait2Calls = 0;
thread_local Gate tGate = Gate::kNone;
std::atomic<bool> gAtGate{false};
std::atomic<bool> gGateOpen{false};

void holdAtGate() {
    gAtGate = true;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!gGateOpen && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

extern "C" long syscall(long n, ...) noexcept {
    va_list ap;
    va_start(ap, n);
    long a[6];
    for (long& v : a) {
        v = va_arg(ap, long);
    }
    va_end(ap);
    // No function-local static: where the C++ runtime is linked in statically
    // (the arm64 suite), its guard for such statics waits through syscall()
    // itself, and would wait on its own guard here.
    static std::atomic<long (*)(long, ...)> realSyscall{nullptr};
    auto real = realSyscall.load();
    if (real == nullptr) {
        real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
        realSyscall.store(real);
    }
    const bool pwait2 = n == SYS_epoll_pwait2;
    if (pwait2) {
        tPwait2Calls++;
        if (tGate == Gate::kBefore) {
            holdAtGate();
        }
    }
    long r = real(n, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (pwait2 && tGate == Gate::kAfter) {
        int err = errno;
        holdAtGate();
        errno = err;
    }
    return r;
}

namespace {

using ovrel_test::change;

// Sets up the gate for one thread; opens it, whatever happens, when it goes.
struct GateGuard {
    GateGuard() {
        gAtGate = false;
        gGateOpen = false;
    }
    ~GateGuard() { gGateOpen = true; }
    bool reached() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!gAtGate && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        return gAtGate;
    }
    void open() { gGateOpen = true; }
};

struct Queue {
    int fd = kqueue();
    ~Queue() { close(fd); }
};

struct kevent pollOne(int kq, int fd, short filter) {
    struct kevent out[4];
    timespec zero{0, 0};
    int n = kevent(kq, nullptr, 0, out, 4, &zero);
    for (int i = 0; i < n; i++) {
        if (out[i].ident == uintptr_t(fd) && out[i].filter == filter) {
            return out[i];
        }
    }
    ADD_FAILURE() << "no event for " << fd << "/" << filter;
    return {};
}

struct Rejected {
    const char* what;
    short filter;
    unsigned short flags;
    unsigned fflags;
};

// A descriptor with a level read filter next to an EV_CLEAR write filter is
// edge-triggered underneath, and its read filter is re-checked ("carried")
// on every wait while it stays readable. With more such descriptors ready than
// the event list holds, every one of them, and a descriptor that becomes
// readable meanwhile, must still be reported within a few waits.
TEST(KqueueLinux, ReadyDescriptorsShareASmallEventListFairly) {
    Queue q;
    const int kPairs = 24;
    const int kRoom = 4;
    int pairs[kPairs][2];
    for (auto& p : pairs) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, p), 0);
        ASSERT_EQ(change(q.fd, p[0], EVFILT_READ, EV_ADD), 0);
        ASSERT_EQ(change(q.fd, p[0], EVFILT_WRITE, EV_ADD | EV_CLEAR), 0);
        ASSERT_EQ(write(p[1], "x", 1), 1);  // stays readable: nobody reads
    }
    int fresh[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fresh), 0);
    ASSERT_EQ(change(q.fd, fresh[0], EVFILT_READ, EV_ADD), 0);

    std::map<uintptr_t, int> firstSeen;
    timespec zero{0, 0};
    const int kWaits = 4 * kPairs / kRoom;
    for (int wait = 0; wait < kWaits; ++wait) {
        if (wait == 2) {
            ASSERT_EQ(write(fresh[1], "y", 1), 1);
        }
        struct kevent out[kRoom];
        int n = kevent(q.fd, nullptr, 0, out, kRoom, &zero);
        ASSERT_GT(n, 0);
        for (int i = 0; i < n; ++i) {
            if (out[i].filter == EVFILT_READ) {
                firstSeen.emplace(out[i].ident, wait);
            }
        }
    }
    for (auto& p : pairs) {
        EXPECT_EQ(firstSeen.count(uintptr_t(p[0])), 1u) << "descriptor " << p[0] << " starved";
    }
    ASSERT_EQ(firstSeen.count(uintptr_t(fresh[0])), 1u) << "a newly readable descriptor starved";
    EXPECT_LE(firstSeen[uintptr_t(fresh[0])], 2 + 2 * kPairs / kRoom);
    for (auto& p : pairs) {
        close(p[0]);
        close(p[1]);
    }
    close(fresh[0]);
    close(fresh[1]);
}

// A wait without changes is the epoll_wait and the FIONREAD of each read event,
// nothing else: no identity probe, no wake-marker traffic in a loop of one
// thread. A call with changes proves once that the number is still the queue.
TEST(KqueueLinux, APureWaitMakesNoEpollCtlAndAChangeCallOne) {
    Queue q;
    int s[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, s));
    ASSERT_EQ(1, write(s[1], "x", 1));
    ASSERT_EQ(0, change(q.fd, uintptr_t(s[0]), EVFILT_READ, EV_ADD));
    ASSERT_EQ(0, change(q.fd, 9, EVFILT_USER, EV_ADD | EV_CLEAR));
    struct kevent out[4];
    timespec zero{0, 0}, brief{0, 1000000};
    struct Step {
        const char* what;
        bool triggerFirst;
        const timespec* timeout;
        int events;
    };
    for (Step step : {Step{"poll, one read ready", false, &zero, 1},
                      Step{"timed wait, one read ready", false, &brief, 1},
                      Step{"poll after a trigger", true, &zero, 2},
                      Step{"timed wait after a trigger", true, &brief, 2}}) {
        SCOPED_TRACE(step.what);
        if (step.triggerFirst) {
            tEpollCtlCalls = 0;
            ASSERT_EQ(0, change(q.fd, 9, EVFILT_USER, 0, NOTE_TRIGGER));
            EXPECT_EQ(1, tEpollCtlCalls) << "a change call checks the queue once";
        }
        tEpollCtlCalls = 0;
        EXPECT_EQ(step.events, kevent(q.fd, nullptr, 0, out, 4, step.timeout));
        EXPECT_EQ(0, tEpollCtlCalls);
    }
    Queue idle;
    tEpollCtlCalls = 0;
    EXPECT_EQ(0, kevent(idle.fd, nullptr, 0, out, 4, &brief));
    EXPECT_EQ(0, tEpollCtlCalls) << "a wait that times out";
    close(s[0]);
    close(s[1]);
}

TEST(KqueueLinux, ChangesAskingForWhatIsNotImplementedFailWithEinval) {
    Queue q;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    for (Rejected r :
         {Rejected{"unknown flag bit", EVFILT_READ, EV_ADD | 0x0100, 0},
          Rejected{"another unknown flag bit", EVFILT_USER, EV_ADD | 0x2000, 0},
          Rejected{"read notes other than NOTE_LOWAT", EVFILT_READ, EV_ADD, 0x2},
          Rejected{"write notes other than NOTE_LOWAT", EVFILT_WRITE, EV_ADD, 0x4},
          Rejected{"unknown user note bits", EVFILT_USER, EV_ADD, 0x02000000},
          Rejected{"enable and disable at once", EVFILT_READ, EV_ADD | EV_ENABLE | EV_DISABLE, 0},
          Rejected{"timer filter", -7, EV_ADD, 0}, Rejected{"filter zero", 0, EV_ADD, 0}}) {
        EXPECT_EQ(EINVAL, change(q.fd, uintptr_t(fds[0]), r.filter, r.flags, r.fflags)) << r.what;
    }
    // None of them left anything behind.
    EXPECT_EQ(ENOENT, change(q.fd, uintptr_t(fds[0]), EVFILT_READ, EV_DELETE));
    EXPECT_EQ(ENOENT, change(q.fd, uintptr_t(fds[0]), EVFILT_USER, EV_DELETE));
    close(fds[0]);
    close(fds[1]);
}

// An epoll set of someone else's that got a closed queue's number, holding one
// pending edge-triggered item: whatever kevent() does must leave that edge there.
struct ForeignSet {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int item = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    ForeignSet() {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = 0x5eed;
        EXPECT_EQ(0, epoll_ctl(ep, EPOLL_CTL_ADD, item, &ev));
    }
    ~ForeignSet() {
        close(item);
        close(ep);
    }
    bool edgeStillPending() {
        epoll_event evs[2];
        return epoll_wait(ep, evs, 2, 0) == 1 && evs[0].data.u64 == 0x5eed;
    }
};

int pureWait(int kq) {
    struct kevent out[2];
    timespec zero{0, 0};
    return kevent(kq, nullptr, 0, out, 2, &zero) == -1 ? errno : 0;
}

// A queue closed through the library's close path is known to be gone: neither a
// wait nor a change reaches the epoll set that takes its number next.
TEST(KqueueLinux, QueueClosedThroughTheLibraryIsNeverMistakenForTheNextSetOnItsNumber) {
    int kq = kqueue();
    ASSERT_GE(kq, 0);
    ASSERT_EQ(0, change(kq, 7, EVFILT_USER, EV_ADD, NOTE_TRIGGER));
    ovrel_event_closing(kq);
    close(kq);
    ForeignSet foreign;
    if (foreign.ep != kq) {
        GTEST_SKIP() << "the number was not handed out again";
    }
    EXPECT_EQ(EBADF, pureWait(kq));
    EXPECT_EQ(EBADF, change(kq, 7, EVFILT_USER, 0, NOTE_TRIGGER));
    EXPECT_EQ(EBADF, change(kq, uintptr_t(foreign.item), EVFILT_READ, EV_ADD));
    EXPECT_TRUE(foreign.edgeStillPending());
}

// Closed with a plain close(2), which the layer never hears of: a change must
// still find out and fail, and from then on a wait fails too.
TEST(KqueueLinux, PlainlyClosedQueueNumberTakenByAnotherEpollSetTakesNoChanges) {
    int kq = kqueue();
    ASSERT_GE(kq, 0);
    ASSERT_EQ(0, change(kq, 7, EVFILT_USER, EV_ADD));
    close(kq);
    ForeignSet foreign;
    if (foreign.ep != kq) {
        GTEST_SKIP() << "the number was not handed out again";
    }
    EXPECT_EQ(EBADF, change(kq, uintptr_t(foreign.item), EVFILT_READ, EV_ADD));
    EXPECT_EQ(EBADF, change(kq, 7, EVFILT_USER, 0, NOTE_TRIGGER));
    EXPECT_EQ(EBADF, pureWait(kq));
    EXPECT_TRUE(foreign.edgeStillPending());
}

// The same, but the first call on the stale number is a pure wait and the other
// set holds a level-triggered item, which the wait gets back: an event that names
// nothing of ours makes the layer check, and fail.
TEST(KqueueLinux, PureWaitOnAPlainlyClosedQueueNumberFailsOnceWhatItGetsIsNotOurs) {
    int kq = kqueue();
    ASSERT_GE(kq, 0);
    close(kq);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int item = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep != kq) {
        close(item);
        close(ep);
        GTEST_SKIP() << "the number was not handed out again";
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0x5eed;
    ASSERT_EQ(0, epoll_ctl(ep, EPOLL_CTL_ADD, item, &ev));
    EXPECT_EQ(EBADF, pureWait(kq));
    EXPECT_EQ(EBADF, pureWait(kq)) << "and from then on without looking";
    epoll_event evs[2];
    EXPECT_EQ(1, epoll_wait(ep, evs, 2, 0));
    close(item);
    close(ep);
}

// Closing a queue through the library wakes a thread asleep in it at once; it
// fails with EBADF rather than sleeping out its timeout or serving a new queue.
TEST(KqueueLinux, LibraryCloseWakesTheQueuesSleepers) {
    int kq = kqueue();
    ASSERT_GE(kq, 0);
    int result = 0, err = 0;
    std::atomic<bool> started{false};
    auto t0 = std::chrono::steady_clock::now();
    std::thread sleeper([&] {
        struct kevent out[2];
        timespec ts{5, 0};
        started = true;
        result = kevent(kq, nullptr, 0, out, 2, &ts);
        err = errno;
    });
    while (!started) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ovrel_event_closing(kq);
    close(kq);
    sleeper.join();
    EXPECT_EQ(-1, result);
    EXPECT_EQ(EBADF, err);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// Linux has no FIONREAD for a listener; TCP tells its accept queue through
// TCP_INFO, a Unix-domain listener only through the socket diagnostics.
TEST(KqueueLinux, UnixDomainListenerReportsHowManyConnectionsWait) {
    Queue q;
    int l = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(l, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract name: nothing to clean up in the file system.
    snprintf(addr.sun_path + 1, sizeof(addr.sun_path) - 1, "ovrel-kq-%d", int(getpid()));
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + strlen(addr.sun_path + 1));
    ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr*>(&addr), len));
    ASSERT_EQ(0, listen(l, 8));
    ASSERT_EQ(0, change(q.fd, uintptr_t(l), EVFILT_READ, EV_ADD));
    int clients[3];
    for (int& c : clients) {
        c = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(c, 0);
        ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&addr), len));
    }
    EXPECT_EQ(3, pollOne(q.fd, l, EVFILT_READ).data);
    int a = accept(l, nullptr, nullptr);
    ASSERT_GE(a, 0);
    EXPECT_EQ(2, pollOne(q.fd, l, EVFILT_READ).data);
    for (int fd : {a, l, clients[0], clients[1], clients[2]}) {
        close(fd);
    }
}

TEST(KqueueLinux, WriteDataIsTheFreeSpaceTheKernelReports) {
    Queue q;
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_NONBLOCK));
    char buf[1000] = {};
    ASSERT_EQ(1000, write(p[1], buf, sizeof(buf)));
    ASSERT_EQ(0, change(q.fd, uintptr_t(p[1]), EVFILT_WRITE, EV_ADD));
    EXPECT_EQ(fcntl(p[1], F_GETPIPE_SZ) - 1000, pollOne(q.fd, p[1], EVFILT_WRITE).data);

    int s[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, s));
    ASSERT_EQ(1000, write(s[0], buf, sizeof(buf)));
    ASSERT_EQ(0, change(q.fd, uintptr_t(s[0]), EVFILT_WRITE, EV_ADD));
    int sndbuf = 0, queued = 0;
    socklen_t len = sizeof(sndbuf);
    ASSERT_EQ(0, getsockopt(s[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, &len));
    ASSERT_EQ(0, ioctl(s[0], SIOCOUTQ, &queued));
    EXPECT_GT(queued, 0);
    EXPECT_EQ(sndbuf - queued, pollOne(q.fd, s[0], EVFILT_WRITE).data);
    for (int fd : {p[0], p[1], s[0], s[1]}) {
        close(fd);
    }
}

TEST(KqueueLinux, EventfdIsPollableLikeAnyDescriptor) {
    Queue q;
    int e = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(e, 0);
    ASSERT_EQ(0, change(q.fd, uintptr_t(e), EVFILT_READ, EV_ADD | EV_CLEAR));
    uint64_t one = 1;
    ASSERT_EQ(8, write(e, &one, sizeof(one)));
    EXPECT_GE(pollOne(q.fd, e, EVFILT_READ).data, 1);
    close(e);
}

// ---- close races ----

// A thread that left the queue's lock for its sleep, but has not reached the
// kernel yet, when the queue is closed through the library and its number handed
// out again by kqueue(): it sleeps in the new queue's set and may take an edge
// there. It fails with EBADF, and the new owner still gets the edge.
TEST(KqueueLinux, EdgeTakenByASleeperOfTheNumbersOldQueueReachesTheNewOwner) {
    int kq = kqueue();
    ASSERT_GE(kq, 0);
    GateGuard gate;
    int result = 0, err = 0;
    std::thread late([&] {
        tGate = Gate::kBefore;
        struct kevent out[4];
        timespec ts{2, 0};
        result = kevent(kq, nullptr, 0, out, 4, &ts);
        err = errno;
    });
    ASSERT_TRUE(gate.reached());
    ovrel_event_closing(kq);
    close(kq);
    Queue next;
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_NONBLOCK));
    if (next.fd == kq) {
        ASSERT_EQ(0, change(next.fd, p[0], EVFILT_READ, EV_ADD | EV_CLEAR));
        ASSERT_EQ(1, write(p[1], "e", 1));
    }
    gate.open();
    late.join();
    if (next.fd != kq) {
        close(p[0]);
        close(p[1]);
        GTEST_SKIP() << "the number was not handed out again";
    }
    EXPECT_EQ(-1, result);
    EXPECT_EQ(EBADF, err);
    EXPECT_EQ(1, pollOne(next.fd, p[0], EVFILT_READ).data) << "the edge was lost to the new queue";
    close(p[0]);
    close(p[1]);
}

// A sleeper of a queue closed behind the library's back wakes for an event of
// the old set after another epoll set took the number: what the delivery would
// change (EV_ONESHOT deletes, EV_DISPATCH disables) must not reach that set.
TEST(KqueueLinux, SleeperOfAPlainlyClosedQueueChangesNothingInTheSetOnItsNumber) {
    for (unsigned short flag : {uint16_t(EV_ONESHOT), uint16_t(EV_DISPATCH)}) {
        SCOPED_TRACE(flag == EV_ONESHOT ? "EV_ONESHOT" : "EV_DISPATCH");
        int kq = kqueue();
        ASSERT_GE(kq, 0);
        int p[2];
        ASSERT_EQ(0, pipe2(p, O_NONBLOCK));
        ASSERT_EQ(0, change(kq, p[0], EVFILT_READ, EV_ADD | flag));
        int result = 0;
        std::thread sleeper([&] {
            struct kevent out[4];
            timespec ts{2, 0};
            result = kevent(kq, nullptr, 0, out, 4, &ts);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        close(kq);
        int ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = 0x5eed;
        if (ep == kq) {
            ASSERT_EQ(0, epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev));
        }
        ASSERT_EQ(1, write(p[1], "x", 1));  // wakes the sleeper in the old set
        sleeper.join();
        if (ep != kq) {
            for (int fd : {ep, p[0], p[1]}) {
                close(fd);
            }
            GTEST_SKIP() << "the number was not handed out again";
        }
        EXPECT_LE(result, 1);
        epoll_event got[2];
        EXPECT_EQ(1, epoll_wait(ep, got, 2, 0)) << "the other set's item was changed or removed";
        EXPECT_EQ(0x5eedu, got[0].data.u64);
        for (int fd : {ep, p[0], p[1]}) {
            close(fd);
        }
    }
}

// An event the kernel handed to a waiter for a descriptor that another thread
// closes through the library before the waiter hands it out: it is dropped, not
// reported with the old udata and data read from whatever took the number.
TEST(KqueueLinux, EventOfADescriptorClosedBeforeItIsHandedOutIsDropped) {
    Queue q;
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_NONBLOCK));
    ASSERT_EQ(1, write(p[1], "x", 1));
    struct kevent add;
    EV_SET(&add, p[0], EVFILT_READ, EV_ADD, 0, 0, reinterpret_cast<void*>(0x0dd));
    ASSERT_EQ(0, kevent(q.fd, &add, 1, nullptr, 0, nullptr));
    GateGuard gate;
    int result = -2;
    struct kevent out[4];
    std::thread waiter([&] {
        tGate = Gate::kAfter;
        timespec ts{0, 300 * 1000000};
        result = kevent(q.fd, nullptr, 0, out, 4, &ts);
    });
    ASSERT_TRUE(gate.reached());
    const int number = p[0];
    ovrel_event_closing(number);
    close(number);
    int next[2];
    ASSERT_EQ(0, pipe2(next, O_NONBLOCK));
    ASSERT_EQ(3, write(next[1], "abc", 3));
    if (next[0] != number) {
        ASSERT_EQ(number, dup2(next[0], number));
        close(next[0]);
    }
    gate.open();
    waiter.join();
    EXPECT_EQ(0, result) << "reported udata " << (result > 0 ? out[0].udata : nullptr);
    for (int fd : {number, next[1], p[1]}) {
        close(fd);
    }
}

// A queue whose number belonged to a queue that a thread still sleeps in (closed
// behind the library's back): that thread is no waiter of the new queue, so the
// new queue's own wait sleeps instead of being woken for it.
TEST(KqueueLinux, NewQueueOnANumberWithASleeperInItsOldSetSleeps) {
    int kq = kqueue();
    ASSERT_GE(kq, 0);
    std::thread sleeper([&] {
        struct kevent out[2];
        timespec ts{1, 0};
        kevent(kq, nullptr, 0, out, 2, &ts);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    close(kq);
    Queue next;
    int s[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, s));
    if (next.fd == kq) {
        ASSERT_EQ(0, change(next.fd, s[0], EVFILT_READ, EV_ADD | EV_CLEAR));
        ASSERT_EQ(0, change(next.fd, s[0], EVFILT_READ, EV_ENABLE));
        struct kevent out[2];
        timespec ts{0, 300 * 1000000};
        tPwait2Calls = 0;
        EXPECT_EQ(0, kevent(next.fd, nullptr, 0, out, 2, &ts));
        EXPECT_LE(tPwait2Calls, 2) << "woken for nothing";
    }
    sleeper.join();
    close(s[0]);
    close(s[1]);
    if (next.fd != kq) {
        GTEST_SKIP() << "the number was not handed out again";
    }
}

// ---- memory ----

// glibc has mallinfo2 since 2.33; the arm64 suite links against 2.17's stubs
// and finds it at run time in the emulator's newer C library.
#pragma weak mallinfo2

size_t heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A registration costs a pointer per descriptor number up to the highest one
// watched, plus its own entry; the library's close gives it all back. (Under a
// sanitizer's allocator mallinfo2 says nothing, and neither does the test.)
TEST(KqueueLinux, RegistrationOfAHighNumberCostsAPointerPerNumberAndIsGivenBack) {
    const int kHigh = 19999;
    struct rlimit lim;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &lim));
    if (lim.rlim_cur <= rlim_t(kHigh)) {
        GTEST_SKIP() << "descriptor limit below " << kHigh;
    }
    if (&mallinfo2 == nullptr) {
        GTEST_SKIP() << "no mallinfo2 in this C library";
    }
    Queue queues[4];
    int s[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, s));
    const size_t before = heapInUse();
    ASSERT_EQ(kHigh, dup2(s[0], kHigh));
    for (Queue& q : queues) {
        ASSERT_EQ(0, change(q.fd, kHigh, EVFILT_READ, EV_ADD));
    }
    const size_t watched = heapInUse() - before;
    EXPECT_LT(watched, 4 * (kHigh + 1) * sizeof(void*) + 64 * 1024)
        << "bytes for one registration in 4 queues";
    ovrel_event_closing(kHigh);
    close(kHigh);
    EXPECT_LT(heapInUse() - before, 16u * 1024) << "kept after the close";
    close(s[0]);
    close(s[1]);
}

// ---- regular files ----

// A wait on a queue that watches a regular file sleeps until the file changes:
// a handful of wake-ups a second at most (to see a seek, which nothing
// announces), none while the filter is disabled; and growth wakes it at once.
TEST(KqueueLinux, IdleWaitOnARegularFileSleepsUntilTheFileGrows) {
    struct Case {
        const char* what;
        unsigned short flags;
        int maxWakeups;
    };
    for (Case c : {Case{"read filter at the end of the file", EV_ADD, 6},
                   Case{"EV_CLEAR read filter at the end of the file", EV_ADD | EV_CLEAR, 6},
                   Case{"disabled read filter", EV_ADD | EV_DISABLE, 1}}) {
        SCOPED_TRACE(c.what);
        Queue q;
        char path[] = "/tmp/ovrel_kq_file_XXXXXX";
        int w = mkstemp(path);
        ASSERT_GE(w, 0);
        int r = open(path, O_RDONLY);
        unlink(path);
        ASSERT_GE(r, 0);
        ASSERT_EQ(0, change(q.fd, r, EVFILT_READ, c.flags));
        struct kevent out[2];
        timespec second{1, 0};
        tPwait2Calls = 0;
        EXPECT_EQ(0, kevent(q.fd, nullptr, 0, out, 2, &second));
        EXPECT_LE(tPwait2Calls, c.maxWakeups);
        if (!(c.flags & EV_DISABLE)) {
            std::thread grow([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                EXPECT_EQ(4, write(w, "grow", 4));
            });
            auto start = std::chrono::steady_clock::now();
            timespec two{2, 0};
            EXPECT_EQ(1, kevent(q.fd, nullptr, 0, out, 2, &two));
            grow.join();
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250))
                << "the growth did not wake the wait";
            EXPECT_EQ(4, out[0].data);
        }
        close(r);
        close(w);
    }
}

}  // namespace

#endif