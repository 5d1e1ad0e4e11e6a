// Many threads on one kqueue at once, for a bounded time: waiters with room for
// one to three events, threads triggering user events, writing to sockets,
// disabling and enabling a filter, closing registered sockets and reusing their
// numbers, and, between rounds, the queue itself closed under sleeping waiters
// and its number reused by the next round's queue. Every registration's udata
// names its round, kind, slot and generation, so a delivery can be checked
// against what the delivering call could legitimately have seen:
//
// - no trigger lost: each trigger (and each byte written) is answered by a
//   delivery within a deadline, the next one only follows that answer;
// - nothing for a closed file: an event whose generation had been closed and
//   replaced before the call began is a stale registration;
// - nothing while disabled: a delivery by a call that ran entirely while the
//   filter was disabled;
// - nothing across queues: every event belongs to the caller's round, also for
//   the waiters asleep on a queue while it is closed and its number reused, and
//   each round's own marker event reaches that round exactly once.
//
// Runs OVREL_KQUEUE_STRESS_SECONDS seconds (default 3). Linux only: it watches
// /proc to know that the waiters are asleep before their queue is closed.

#include "platform/event.h"

#if defined(__linux__)

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/support/kevent.h"

namespace {

using ovrel_test::change;
using ovrel_test::drain;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kTriggers = 2;    // user events 1 and 2, EV_CLEAR, one triggering thread each
constexpr int kDataSlots = 4;   // socket pairs, EV_CLEAR read filters, fed one byte at a time
constexpr int kChurnSlots = 2;  // EV_DISPATCH write filters whose files are replaced under them
constexpr int kWaiters = 3;
constexpr uintptr_t kStopIdent = 100;   // level user event that ends a round's waits
constexpr uintptr_t kMarkerIdent = 50;  // triggered once when a round's queue is made
constexpr auto kDeadline = milliseconds(2000);

enum Kind : uint64_t { kTrig = 1, kData, kToggle, kChurn, kStop, kMarker };

// udata: round (high 32 bits), kind, slot, generation. Every change passes the
// registration's udata again: any change of a filter sets it, as on FreeBSD.
void* makeTag(uint32_t round, Kind kind, uint32_t slot, uint32_t gen) {
    return reinterpret_cast<void*>((uint64_t(round) << 32) | (uint64_t(kind) << 28) |
                                   (uint64_t(slot) << 20) | (gen & 0xfffff));
}
uint32_t tagRound(void* t) { return uint32_t(reinterpret_cast<uint64_t>(t) >> 32); }
uint64_t tagKind(void* t) { return (reinterpret_cast<uint64_t>(t) >> 28) & 0xf; }
uint32_t tagSlot(void* t) { return uint32_t((reinterpret_cast<uint64_t>(t) >> 20) & 0xff); }
uint32_t tagGen(void* t) { return uint32_t(reinterpret_cast<uint64_t>(t) & 0xfffff); }

void socketPair(int fds[2]) {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds)) << strerror(errno);
}

bool waitUntil(const std::function<bool()>& done, Clock::duration limit) {
    auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// True once thread `tid` of this process is blocked (state S): after it has
// announced that it is calling kevent(), that means it is inside the call.
bool asleep(long tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string s;
    std::getline(f, s);
    size_t p = s.rfind(')');
    return p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'S';
}

struct Totals {
    std::atomic<long> triggers{0}, bytes{0}, deliveries{0}, toggles{0}, churns{0};
    // Faults.
    std::atomic<long> lostTriggers{0}, lostBytes{0}, lostWakeups{0};
    std::atomic<long> wrongRound{0}, wrongIdent{0}, stale{0}, whileDisabled{0};
    std::atomic<long> duplicateTriggers{0}, markerMisses{0}, errors{0};
};

// One round: a queue and everything registered on it.
struct Round {
    uint32_t id;
    int kq = -1;
    Totals* totals;
    std::atomic<bool> over{false};
    std::atomic<bool> finalGo{false};
    // All waiters were seen asleep in their last wait before the queue was
    // closed. If one was not (a machine too busy to schedule it), it may call
    // kevent() only after the number is reused, and then it rightly gets the
    // next queue's events: that round's cross-queue checks are skipped.
    std::atomic<bool> finalVerified{false};
    std::atomic<int> stopAcks{0};
    std::atomic<int> inFinal{0};
    std::atomic<long> waiterTids[kWaiters] = {};
    std::atomic<int> markerSeen{0};
    std::atomic<bool> trigOutstanding[kTriggers] = {};
    int data[kDataSlots][2];
    std::atomic<bool> dataOutstanding[kDataSlots] = {};
    int toggle[2];
    std::atomic<long> togglePhase{0};  // odd while the toggled filter is disabled
    int churnNumber[kChurnSlots];
    int churnPeer[kChurnSlots];
    std::atomic<uint32_t> churnClosedGen[kChurnSlots] = {};
    std::vector<std::thread> workers;  // everything but the waiters
    std::vector<std::thread> waiters;

    Round(uint32_t round, Totals* t) : id(round), totals(t) {
        for (auto& d : data) {
            d[0] = d[1] = -1;
        }
        toggle[0] = toggle[1] = -1;
        for (int s = 0; s < kChurnSlots; s++) {
            churnNumber[s] = churnPeer[s] = -1;
        }
    }
    ~Round() {
        for (auto& d : data) {
            close(d[0]);
            close(d[1]);
        }
        close(toggle[0]);
        close(toggle[1]);
        for (int s = 0; s < kChurnSlots; s++) {
            close(churnNumber[s]);
            close(churnPeer[s]);
        }
    }
};

void handle(Round* r, const struct kevent& e, long phaseBefore, long phaseAfter,
            const uint32_t* closedBefore) {
    Totals& t = *r->totals;
    t.deliveries++;
    void* u = e.udata;
    if (tagRound(u) != r->id) {
        t.wrongRound++;
        return;
    }
    uint32_t slot = tagSlot(u);
    switch (tagKind(u)) {
        case kTrig:
            if (e.ident != slot + 1 || e.filter != EVFILT_USER) {
                t.wrongIdent++;
            }
            if (!r->trigOutstanding[slot].exchange(false)) {
                t.duplicateTriggers++;
            }
            break;
        case kData:
            if (e.ident != uintptr_t(r->data[slot][0]) || e.filter != EVFILT_READ) {
                t.wrongIdent++;
            }
            drain(r->data[slot][0]);
            r->dataOutstanding[slot] = false;
            break;
        case kToggle:
            if (e.ident != uintptr_t(r->toggle[0])) {
                t.wrongIdent++;
            }
            if (phaseBefore == phaseAfter && (phaseBefore & 1)) {
                t.whileDisabled++;
            }
            break;
        case kChurn:
            if (e.ident != uintptr_t(r->churnNumber[slot]) || e.filter != EVFILT_WRITE) {
                t.wrongIdent++;
            }
            if (tagGen(u) <= closedBefore[slot]) {
                t.stale++;
            }
            break;
        case kStop: break;
        case kMarker: r->markerSeen++; break;
        default: t.wrongIdent++;
    }
}

void waiter(Round* r, int index) {
    const int room = 1 + index % 3;
    struct kevent out[3];
    bool acked = false;
    for (;;) {
        long phaseBefore = r->togglePhase.load();
        uint32_t closedBefore[kChurnSlots];
        for (int s = 0; s < kChurnSlots; s++) {
            closedBefore[s] = r->churnClosedGen[s].load();
        }
        timespec ts{3, 0};
        int n = kevent(r->kq, nullptr, 0, out, room, &ts);
        if (n < 0) {
            if (errno != EINTR) {
                r->totals->errors++;
            }
            break;
        }
        long phaseAfter = r->togglePhase.load();
        for (int i = 0; i < n; i++) {
            handle(r, out[i], phaseBefore, phaseAfter, closedBefore);
            if (out[i].ident == kStopIdent && out[i].filter == EVFILT_USER && !acked) {
                acked = true;
                r->stopAcks++;
            }
        }
        if (acked || r->finalGo.load()) {
            break;  // final_go without an ack: the stop was lost
        }
    }
    // The last wait: asleep on this round's queue while it is closed and its
    // number handed to the next round's queue.
    while (!r->finalGo.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    r->waiterTids[index] = syscall(SYS_gettid);
    r->inFinal++;
    timespec ts{0, 250000000};
    int n = kevent(r->kq, nullptr, 0, out, room, &ts);
    for (int i = 0; i < n; i++) {
        r->totals->deliveries++;
        if (tagRound(out[i].udata) != r->id && r->finalVerified.load()) {
            r->totals->wrongRound++;
        }
    }
}

void triggerer(Round* r, int slot) {
    while (!r->over.load()) {
        r->trigOutstanding[slot] = true;
        if (change(r->kq, uintptr_t(slot + 1), EVFILT_USER, 0, NOTE_TRIGGER,
                   makeTag(r->id, kTrig, uint32_t(slot), 0)) != 0) {
            r->totals->errors++;
            return;
        }
        r->totals->triggers++;
        if (!waitUntil([&] { return !r->trigOutstanding[slot].load(); }, kDeadline)) {
            r->totals->lostTriggers++;
            return;
        }
    }
}

void writer(Round* r) {
    Clock::time_point sent[kDataSlots];
    bool givenUp[kDataSlots] = {};
    while (!r->over.load()) {
        for (int s = 0; s < kDataSlots; s++) {
            if (givenUp[s]) {
                continue;
            }
            if (!r->dataOutstanding[s].load()) {
                r->dataOutstanding[s] = true;
                sent[s] = Clock::now();
                if (write(r->data[s][1], "b", 1) != 1) {
                    r->totals->errors++;
                }
                r->totals->bytes++;
            } else if (Clock::now() - sent[s] > kDeadline) {
                r->totals->lostBytes++;
                givenUp[s] = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void toggler(Round* r) {
    void* tag = makeTag(r->id, kToggle, 0, 0);
    while (!r->over.load()) {
        if (change(r->kq, r->toggle[0], EVFILT_READ, EV_DISABLE, 0, tag) != 0) {
            r->totals->errors++;
        }
        r->togglePhase++;  // odd: disabled, and the disable has taken effect
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        r->togglePhase++;  // even from before the enable takes effect
        if (change(r->kq, r->toggle[0], EVFILT_READ, EV_ENABLE, 0, tag) != 0) {
            r->totals->errors++;
        }
        r->totals->toggles++;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
}

void churner(Round* r) {
    uint32_t gen[kChurnSlots];
    for (int s = 0; s < kChurnSlots; s++) {
        gen[s] = 1;
    }
    for (bool replace = false; !r->over.load(); replace = !replace) {
        for (int s = 0; s < kChurnSlots; s++) {
            if (!replace) {
                // A delivery disabled it (EV_DISPATCH): enable it again, udata unchanged.
                if (change(r->kq, r->churnNumber[s], EVFILT_WRITE, EV_ENABLE, 0,
                           makeTag(r->id, kChurn, s, gen[s])) != 0) {
                    r->totals->errors++;
                }
                continue;
            }
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
                r->totals->errors++;
                return;
            }
            // dup2 closes the old socket and puts the new one on its number in one step.
            if (dup2(fds[0], r->churnNumber[s]) != r->churnNumber[s]) {
                r->totals->errors++;
            }
            close(fds[0]);
            r->churnClosedGen[s] = gen[s];
            close(r->churnPeer[s]);
            r->churnPeer[s] = fds[1];
            gen[s]++;
            if (change(r->kq, r->churnNumber[s], EVFILT_WRITE, EV_ADD | EV_DISPATCH, 0,
                       makeTag(r->id, kChurn, s, gen[s])) != 0) {
                r->totals->errors++;
            }
            r->totals->churns++;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// Registers everything of round `r` on its (fresh) queue and fires its marker.
void setup(Round* r) {
    int kq = r->kq;
    uint32_t id = r->id;
    for (int i = 0; i < kTriggers; i++) {
        ASSERT_EQ(0, change(kq, uintptr_t(i + 1), EVFILT_USER, EV_ADD | EV_CLEAR, 0,
                            makeTag(id, kTrig, i, 0)));
    }
    for (int s = 0; s < kDataSlots; s++) {
        socketPair(r->data[s]);
        ASSERT_EQ(0, change(kq, r->data[s][0], EVFILT_READ, EV_ADD | EV_CLEAR, 0,
                            makeTag(id, kData, s, 0)));
    }
    socketPair(r->toggle);
    ASSERT_EQ(1, write(r->toggle[1], "t", 1));  // always readable; EV_DISPATCH: once per enable
    ASSERT_EQ(0, change(kq, r->toggle[0], EVFILT_READ, EV_ADD | EV_DISPATCH, 0,
                        makeTag(id, kToggle, 0, 0)));
    for (int s = 0; s < kChurnSlots; s++) {
        int fds[2];
        socketPair(fds);
        r->churnNumber[s] = fds[0];
        r->churnPeer[s] = fds[1];
        ASSERT_EQ(0, change(kq, fds[0], EVFILT_WRITE, EV_ADD | EV_DISPATCH, 0,
                            makeTag(id, kChurn, s, 1)));
    }
    ASSERT_EQ(
        0, change(kq, kMarkerIdent, EVFILT_USER, EV_ADD | EV_CLEAR, 0, makeTag(id, kMarker, 0, 0)));
    ASSERT_EQ(0,
              change(kq, kMarkerIdent, EVFILT_USER, 0, NOTE_TRIGGER, makeTag(id, kMarker, 0, 0)));
}

void start(Round* r) {
    for (int i = 0; i < kWaiters; i++) {
        r->waiters.emplace_back(waiter, r, i);
    }
    for (int i = 0; i < kTriggers; i++) {
        r->workers.emplace_back(triggerer, r, i);
    }
    r->workers.emplace_back(writer, r);
    r->workers.emplace_back(toggler, r);
    r->workers.emplace_back(churner, r);
}

// Stops the round's workers and makes its waiters leave their loop; they are
// then in (or about to make) their last wait.
void windDown(Round* r) {
    Totals& t = *r->totals;
    r->over = true;
    for (auto& w : r->workers) {
        w.join();
    }
    if (!waitUntil(
            [&] {
                for (auto& o : r->dataOutstanding) {
                    if (o.load()) {
                        return false;
                    }
                }
                return true;
            },
            kDeadline)) {
        t.lostBytes++;
    }
    EXPECT_EQ(0, change(r->kq, kStopIdent, EVFILT_USER, EV_ADD, 0, makeTag(r->id, kStop, 0, 0)));
    EXPECT_EQ(0,
              change(r->kq, kStopIdent, EVFILT_USER, 0, NOTE_TRIGGER, makeTag(r->id, kStop, 0, 0)));
    if (!waitUntil([&] { return r->stopAcks.load() == kWaiters; }, kDeadline)) {
        t.lostWakeups++;
    }
    EXPECT_EQ(0, change(r->kq, kStopIdent, EVFILT_USER, EV_DELETE));
    r->finalGo = true;
    r->finalVerified = waitUntil(
        [&] {
            if (r->inFinal.load() < kWaiters) {
                return false;
            }
            for (auto& tid : r->waiterTids) {
                if (!asleep(tid.load())) {
                    return false;
                }
            }
            return true;
        },
        milliseconds(500));
}

double stressSeconds() {
    const char* s = getenv("OVREL_KQUEUE_STRESS_SECONDS");
    double v = s ? atof(s) : 3.0;
    return v > 0 ? v : 3.0;
}

TEST(KqueueStress, ThreadsSharingQueuesLoseNothingAndSeeNothingStale) {
    Totals t;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(stressSeconds()));
    std::unique_ptr<Round> current(new Round(1, &t));
    current->kq = kqueue();
    ASSERT_GE(current->kq, 0);
    setup(current.get());
    start(current.get());
    long rounds = 1, reusedNumbers = 0;
    long unverified = 0;
    bool markerChecked = true;  // false after a round whose waiters were not all seen asleep
    for (;;) {
        std::this_thread::sleep_for(milliseconds(300));
        Round* old = current.get();
        windDown(old);
        // Close the queue under its sleeping waiters; the next round's queue
        // normally gets the same number, with its marker already pending.
        int oldNumber = old->kq;
        close(old->kq);
        std::unique_ptr<Round> next;
        if (Clock::now() < end && !HasFailure()) {
            next.reset(new Round(old->id + 1, &t));
            next->kq = kqueue();
            if (next->kq < 0) {
                ADD_FAILURE() << "kqueue(): " << strerror(errno);
                next.reset();
            } else {
                reusedNumbers += next->kq == oldNumber;
                setup(next.get());
                start(next.get());
                rounds++;
            }
        }
        // Activity on the closed queue's sockets, which may wake its sleepers.
        for (auto& d : old->data) {
            if (write(d[1], "c", 1) != 1) {
                t.errors++;
            }
        }
        for (auto& w : old->waiters) {
            w.join();
        }
        if (old->markerSeen.load() != 1 && markerChecked) {
            t.markerMisses++;
        }
        markerChecked = old->finalVerified.load();
        unverified += !markerChecked;
        if (!next) {
            break;
        }
        current = std::move(next);
    }
    std::cout << "kqueue stress: " << rounds << " rounds (" << reusedNumbers
              << " queue numbers reused, " << unverified
              << " without all waiters seen asleep at the close), " << t.triggers << " triggers, "
              << t.bytes << " bytes, " << t.toggles << " toggles, " << t.churns
              << " sockets replaced, " << t.deliveries << " events delivered\n";
    EXPECT_EQ(0, t.lostTriggers.load()) << "a trigger was never delivered";
    EXPECT_EQ(0, t.lostBytes.load()) << "a byte's read event was never delivered";
    EXPECT_EQ(0, t.lostWakeups.load()) << "a level user event did not reach every waiter";
    EXPECT_EQ(0, t.wrongRound.load()) << "an event of another queue";
    EXPECT_EQ(0, t.wrongIdent.load()) << "udata delivered with another ident or filter";
    EXPECT_EQ(0, t.stale.load()) << "an event for a socket closed before the wait began";
    EXPECT_EQ(0, t.whileDisabled.load()) << "an event while its filter was disabled";
    EXPECT_EQ(0, t.duplicateTriggers.load())
        << "one trigger of an EV_CLEAR user event, two deliveries";
    EXPECT_EQ(0, t.markerMisses.load()) << "a round's marker did not arrive exactly once";
    EXPECT_EQ(0, t.errors.load()) << "a call failed";
    EXPECT_GT(rounds, 1);
}

}  // namespace

#endif
