// Collection: turning kernel readiness and user-space work into kevents, the
// wait itself, and the fairness rules between the sources.

#include "compat/linux/kqueue/internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace ovrel_kq {

// ---- waiting ----

std::atomic<bool> gHasPwait2{true};

int waitEvents(int epfd, epoll_event* buf, int max, const timespec* ts) {
    // A poll needs no timespec: plain epoll_wait skips copying one in and the
    // signal-mask handling of epoll_pwait2, a measurable part of an empty poll.
    if (ts && ts->tv_sec == 0 && ts->tv_nsec == 0) {
        return epoll_wait(epfd, buf, max, 0);
    }
    if (gHasPwait2.load(std::memory_order_relaxed)) {
        long r = syscall(SYS_epoll_pwait2, epfd, buf, max, ts, nullptr, 0);
        if (r >= 0 || (errno != ENOSYS && errno != EPERM)) {
            return static_cast<int>(r);
        }
        gHasPwait2.store(false, std::memory_order_relaxed);
    }
    int ms = -1;
    if (ts) {
        // Round up: returning before the caller's timeout would be a lie.
        int64_t total = static_cast<int64_t>(ts->tv_sec) * 1000 + (ts->tv_nsec + 999999) / 1000000;
        ms = total > INT_MAX ? INT_MAX : static_cast<int>(total);
    }
    return epoll_wait(epfd, buf, max, ms);
}

int64_t nowNs() {
    timespec t{0, 0};
    clock_gettime(CLOCK_MONOTONIC, &t);  // cannot fail for this clock; t stays defined if it did
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

namespace {

// Fills *out for filter fi of fd, then applies EV_ONESHOT / EV_DISPATCH and keeps
// level filters of edge-triggered items carried. Here for every event of a
// wait, so kept where the collection can inline it.
inline void fillReg(Queue* q, int fd, Reg& r, int fi, bool eof, int64_t data, struct kevent* out,
                    uint64_t stamp) {
    Filter& f = r.f[fi];
    out->ident = uintptr_t(fd);
    out->filter = fi == 0 ? EVFILT_READ : EVFILT_WRITE;
    out->flags = static_cast<unsigned short>(f.flags | (eof ? EV_EOF : 0));
    out->fflags = 0;  // the socket error stays pending for the caller (see kqueue.cpp)
    out->data = data;
    out->udata = f.udata;
    for (int k = 0; k < 4; k++) {
        out->ext[k] = f.hasExt ? r.ext[fi][k] : 0;
    }
    f.stamp = stamp;
    if (f.flags & EV_ONESHOT) {
        dropListed(q, fd, fi);
        f = Filter{};
        syncReg(q, fd);
    } else if (f.flags & EV_DISPATCH) {
        dropListed(q, fd, fi);
        f.enabled = false;
        syncReg(q, fd);
    } else if (f.flags & EV_CLEAR) {
        uncarry(q, fd, fi);
    } else if ((r.events & EPOLLET) && !(r.events & kUserSpace)) {
        carry(q, fd, fi);
    }
}

// A TCP write filter below its mark: Linux will not say when the space comes
// (it does only after a write failed), so the wait looks again now and then.
void waitForMark(Queue* q, int fd, int fi) {
    Reg& r = *regAt(q, fd);
    if (r.f[fi].lowatWait) {
        return;
    }
    if (r.sub == kSubUnknown) {
        r.sub = subOf(fd);
    }
    if (r.sub != kSubTcp) {
        return;
    }
    r.f[fi].lowatWait = true;
    q->lowat.push_back(Carry{fd, r.gen, fi});
}

// For filter fi of fd given the readiness mask m.
inline Emit emitReg(Queue* q, int fd, Reg& r, int fi, uint32_t m, struct kevent* out,
                    uint64_t stamp) {
    Filter& f = r.f[fi];
    if (!(m & kReadyBits[fi])) {
        return kNotReady;
    }
    bool eof;
    int64_t data;
    if (fi == 0) {
        eof = (m & (EPOLLRDHUP | EPOLLHUP)) != 0;
        data = readData(q, fd, r, eof);
        if (data == -2) {
            return kNotReady;
        }
    } else {
        // On a socket EPOLLERR alone is a pending error, not a shut-down send side.
        eof = (m & EPOLLHUP) || (r.kind != kSocket && (m & EPOLLERR));
        data = writeData(fd, r.kind);
        if (!eof && data >= 0 && r.kind == kSocket) {
            eof = sendShut(fd, r);
        }
    }
    if (data < 0) {
        return kStale;
    }
    // Below the low-water mark: not ready. The item is edge-triggered, so the next
    // arrival looks again; for the free space of TCP, the lowat list does.
    if (f.lowat > 0 && !eof && data < f.lowat) {
        if (fi == 1 && r.kind == kSocket) {
            waitForMark(q, fd, fi);
        }
        return kNotReady;
    }
    if (f.lowatWait) {
        dropListed(q, fd, fi);
    }
    fillReg(q, fd, r, fi, eof, data, out, stamp);
    return kEmitted;
}

bool live(const Queue* q, int fd, uint32_t gen, int fi) {
    const Reg* r = regAt(q, fd);
    return r && r->events != 0 && r->gen == gen && r->f[fi].added && r->f[fi].enabled;
}

// Re-checks the entries of list (carried filters, or write filters waiting for
// their mark) with one poll(). Carried are level filters of edge-triggered items
// that were ready last time, and edges that did not fit into an earlier event
// list; they leave the list once quiet. Entries waiting for a mark stay until it
// is reached.
int deliverListed(Queue* q, bool marks, struct kevent* out, int room, uint64_t stamp) {
    std::vector<Carry>& list = marks ? q->lowat : q->carry;
    if (list.empty() || room == 0) {
        return 0;
    }
    q->pfds.clear();
    for (size_t i = 0; i < list.size();) {
        Carry c = list[i];
        bool ok = live(q, c.fd, c.gen, c.fi) && (regAt(q, c.fd)->events & EPOLLET);
        if (!ok) {
            Reg* r = regAt(q, c.fd);
            if (r && r->gen == c.gen) {
                if (marks) {
                    r->f[c.fi].lowatWait = false;
                } else {
                    r->f[c.fi].carried = false;
                }
            }
            list[i] = list.back();
            list.pop_back();
            continue;
        }
        pollfd p{};
        p.fd = c.fd;
        p.events = POLLIN | POLLOUT | POLLRDHUP;
        q->pfds.push_back(p);
        i++;
    }
    if (q->pfds.empty() || poll(q->pfds.data(), q->pfds.size(), 0) < 0) {
        return 0;
    }
    // Work on the entries as they are now; emit_fd may add or drop listed entries.
    // The scan starts where the previous one stopped, so that with more ready
    // entries than room each gets its turn, as the kernel's own ready list does.
    int n = 0;
    size_t count = q->pfds.size();
    size_t start = marks ? 0 : q->carryNext % count;
    size_t scanned = 0;
    for (; scanned < count && n < room; scanned++) {
        size_t i = (start + scanned) % count;
        int fd = q->pfds[i].fd;
        uint32_t m = static_cast<uint32_t>(q->pfds[i].revents);
        bool verified = false;
        for (int fi = 0; fi < 2 && n < room; fi++) {
            Reg* r = regAt(q, fd);
            if (!r) {
                break;
            }
            Filter& f = r->f[fi];
            if (!(marks ? f.lowatWait : f.carried) || f.stamp == stamp ||
                !live(q, fd, r->gen, fi)) {
                continue;
            }
            if (m & POLLNVAL) {
                forget(q, fd);
                break;
            }
            // Only an entry about to be reported must prove that its number still
            // names the registered file; one that went quiet is just dropped. Most
            // carried entries go quiet (the loop read everything), so this spares
            // them a system call each per wait.
            if (!verified && (m & kReadyBits[fi])) {
                if (stillRegistered(q, fd, *r) != 0) {
                    forget(q, fd);
                    break;
                }
                verified = true;
            }
            Emit e = emitReg(q, fd, *r, fi, m, out + n, stamp);
            if (e == kEmitted) {
                n++;
            } else if (e == kStale) {
                forget(q, fd);
                break;
            } else if (!marks) {
                uncarry(q, fd, fi);  // gone quiet: the next edge will report it
            }
        }
    }
    if (!marks) {
        q->carryNext = start + scanned;
    }
    return n;
}

// *odd is set for an event that names no registration of ours.
int process(Queue* q, const epoll_event* evs, int count, struct kevent* out, int room,
            uint64_t stamp, bool* odd) {
    // Registrations sit behind a table of pointers: fetch the slots, then the
    // registrations, of the whole batch before working on any, so that their
    // cache misses overlap instead of coming one after another.
    const size_t slots = q->regs.size();
    Reg* const* table = q->regs.data();
    for (int i = 0; i < count; i++) {
        const size_t fd = uint32_t(evs[i].data.u64);
        if (fd < slots) {
            __builtin_prefetch(table + fd);
        }
    }
    for (int i = 0; i < count; i++) {
        const size_t fd = uint32_t(evs[i].data.u64);
        if (fd < slots && table[fd]) {
            __builtin_prefetch(table[fd]);
        }
    }
    int n = 0;
    for (int i = 0; i < count; i++) {
        uint64_t d = evs[i].data.u64;
        // The marker only wakes us: the collection loop looks at the user-space work.
        if (d == kWakeToken || d == kProbeToken) {
            continue;
        }
        if (d == kInotifyToken) {
            drainInotify(q);  // the collection loop looks at the files
            continue;
        }
        int fd = static_cast<int>(uint32_t(d));
        uint32_t gen = uint32_t(d >> 32);
        Reg* r = regAt(q, fd);
        if (!r || r->gen != gen || r->events == 0) {
            *odd = true;  // a registration that is no longer ours, or not ours at all
            continue;
        }
        // The filter handed out longer ago goes first: when one kernel edge readies
        // both and there is room for one, the other waiter gets the other filter.
        // A registration forgotten meanwhile keeps its memory until the call ends,
        // with no filter and no events.
        const int first = r->f[1].added && r->f[1].stamp < r->f[0].stamp ? 1 : 0;
        for (int k = 0; k < 2; k++) {
            const int fi = k == 0 ? first : 1 - first;
            if (r->events == 0) {
                break;
            }
            Filter& f = r->f[fi];
            if (!f.added || !f.enabled || f.stamp == stamp) {
                continue;
            }
            if (n == room) {
                // Out of room. A level-triggered item will be reported again; an
                // edge would be lost, so keep it for the next call.
                if ((r->events & EPOLLET) && (evs[i].events & kReadyBits[fi])) {
                    carry(q, fd, fi);
                }
                continue;
            }
            Emit e = emitReg(q, fd, *r, fi, evs[i].events, out + n, stamp);
            if (e == kEmitted) {
                n++;
            }
            if (e == kStale) {
                forget(q, fd);
                break;
            }
        }
    }
    return n;
}

// A thread that slept in the set its queue's number names now, after the queue
// was closed and the number given to a new queue, took that queue's events: an
// edge among them would be lost to its owner. Hand them over as carried entries.
void handOver(Queue* q, const epoll_event* evs, int count) {
    for (int i = 0; i < count; i++) {
        uint64_t d = evs[i].data.u64;
        if (d == kWakeToken || d == kProbeToken || d == kInotifyToken) {
            continue;  // level: still there
        }
        int fd = static_cast<int>(uint32_t(d));
        const Reg* r = regAt(q, fd);
        if (!r || r->gen != uint32_t(d >> 32) || !(r->events & EPOLLET)) {
            continue;
        }
        for (int fi = 0; fi < 2; fi++) {
            if (r->f[fi].added && r->f[fi].enabled && (evs[i].events & kReadyBits[fi])) {
                carry(q, fd, fi);
            }
        }
    }
    settleMarker(q);
}

// Whether applying what these events cause (EV_ONESHOT, EV_DISPATCH) would change
// the kernel registration.
bool changesKernel(const Queue* q, const epoll_event* evs, int count) {
    for (int i = 0; i < count; i++) {
        uint64_t d = evs[i].data.u64;
        const Reg* r = regAt(q, static_cast<int>(uint32_t(d)));
        if (!r || r->gen != uint32_t(d >> 32) || r->kind == kFile) {
            continue;
        }
        if ((r->f[0].flags | r->f[1].flags) & (EV_ONESHOT | EV_DISPATCH)) {
            return true;
        }
    }
    return false;
}

int finish(Queue* q, int n) {
    settleMarker(q);
    releaseDead(q);
    return n;
}

}  // namespace

void fillEvent(Queue* q, int fd, int fi, bool eof, int64_t data, struct kevent* out,
               uint64_t stamp) {
    fillReg(q, fd, *regAt(q, fd), fi, eof, data, out, stamp);
}

int collect(Queue* q, struct kevent* out, int nevents, const timespec* timeout) {
    const bool pollOnly = timeout && timeout->tv_sec == 0 && timeout->tv_nsec == 0;
    int64_t deadline = 0;
    if (timeout && !pollOnly) {
        deadline = nowNs() + static_cast<int64_t>(timeout->tv_nsec);
        int64_t secs = timeout->tv_sec;
        deadline =
            secs > (INT64_MAX - deadline) / 1000000000 ? INT64_MAX : deadline + secs * 1000000000;
    }
    std::vector<epoll_event> own;
    std::unique_lock<std::mutex> lock(q->mu);
    if (!q->open.load(std::memory_order_relaxed)) {
        errno = EBADF;  // closed between the caller's look and ours
        return -1;
    }
    const uint64_t epoch = q->epoch.load(std::memory_order_relaxed);
    const uint64_t stamp = ++q->calls;
    const bool usersFirst = !q->usersLast;
    int n = 0;
    int givenToUsers = 0;
    for (;;) {
        if (usersFirst) {
            int u = deliverUsers(q, out + n, nevents - n, stamp);
            n += u;
            givenToUsers += u;
        }
        // Carried entries take at most half of the room before the kernel is
        // asked, so descriptors that became ready meanwhile are not starved by
        // ones that stay ready; the rest of the room goes to them afterwards.
        const int room = nevents - n;
        const int carriedRoom = room > 1 ? (room + 1) / 2 : room;
        const int carried =
            q->carry.empty() ? 0 : deliverListed(q, false, out + n, carriedRoom, stamp);
        const bool carriedCapped = carried == carriedRoom && carriedRoom < room;
        n += carried;
        if (!q->lowat.empty()) {
            n += deliverListed(q, true, out + n, nevents - n, stamp);
        }
        if (!q->files.empty()) {
            n += deliverFiles(q, out + n, nevents - n, stamp);
        }
        if (n == nevents) {
            break;
        }
        const bool block = n == 0 && !pollOnly && !(!usersFirst && usersPending(q));
        // How long a sleep may last while something is looked at by the clock.
        int64_t cap = q->filesCapNs;
        if (!q->lowat.empty() && (cap == 0 || kLowatPollNs < cap)) {
            cap = kLowatPollNs;
        }
        timespec left{0, 0};
        const timespec* waitFor = &left;
        if (block && timeout) {
            int64_t rest = deadline - nowNs();
            if (rest <= 0) {
                break;
            }
            if (cap > 0 && rest > cap) {
                rest = cap;
            }
            left.tv_sec = rest / 1000000000;
            left.tv_nsec = rest % 1000000000;
        } else if (block && cap > 0) {
            left.tv_sec = cap / 1000000000;
            left.tv_nsec = cap % 1000000000;
        } else if (block) {
            waitFor = nullptr;
        }
        // The capacity is the caller's word, not memory we may allocate: take at most
        // a batch per wait, as the kernel does; what is left stays ready for the next.
        const int batch = std::min(nevents - n, kMaxBatch);
        epoll_event* buf;
        const bool mine = !q->scratchBusy;
        if (mine) {
            if (q->scratch.size() < size_t(batch)) {
                q->scratch.resize(size_t(batch));
            }
            q->scratchBusy = true;
            buf = q->scratch.data();
        } else {
            own.resize(size_t(batch));  // a second waiter on one queue: rare, may allocate
            buf = own.data();
        }
        int r;
        int err;
        if (block) {
            q->waiters++;
            // Nothing for us now: whatever armed the marker is not pending any
            // more, or we would not sleep. Leave it armed and we wake at once.
            settleMarker(q);
            releaseDead(q);
            const int fd = q->fd;
            lock.unlock();
            r = waitEvents(fd, buf, batch, waitFor);
            err = errno;
            lock.lock();
            // A waiter of an incarnation that is gone no longer counts (resetState).
            if (q->epoch.load(std::memory_order_relaxed) == epoch) {
                q->waiters--;
            }
        } else {
            // A zero timeout never sleeps: keep the lock rather than take it twice more.
            r = waitEvents(q->fd, buf, batch, waitFor);
            err = errno;
        }
        if (mine) {
            q->scratchBusy = false;
        }
        if (q->epoch.load(std::memory_order_relaxed) != epoch) {
            // Closed while we waited, maybe already handed out again: what we got
            // belongs to the number's new queue, if any.
            if (r > 0 && q->open.load(std::memory_order_relaxed)) {
                handOver(q, buf, r);
            }
            if (n > 0) {
                return n;
            }
            errno = EBADF;
            return -1;
        }
        // A sleeper's queue may have been closed behind the library's back and its
        // number taken by another epoll set: before what these events cause is
        // applied to the set the number names, prove it is ours.
        if (block && r > 0 && changesKernel(q, buf, r) && !stillOurs(q)) {
            if (n > 0) {
                return n;
            }
            errno = EBADF;
            return -1;
        }
        bool odd = false;
        if (r > 0) {
            n += process(q, buf, r, out + n, nevents - n, stamp, &odd);
        }
        // Something that does not add up: a left-over item of a closed number, or
        // a set that is not ours (its number closed behind the library's back and
        // taken by someone else). Only the second fails the check.
        if (odd && !stillOurs(q)) {
            errno = EBADF;
            return -1;
        }
        if (carriedCapped && r >= 0 && n < nevents) {
            n += deliverListed(q, false, out + n, nevents - n, stamp);
        }
        // Either their turn, or triggered while we slept.
        const int u = deliverUsers(q, out + n, nevents - n, stamp);
        n += u;
        givenToUsers += u;
        if (r < 0) {
            if (n > 0) {
                break;
            }
            if (err == EBADF || err == EINVAL) {
                // The number is closed or names something that is no epoll set:
                // not our queue any more, whatever comes next on it.
                q->open.store(false, std::memory_order_release);
                q->epoch.fetch_add(1, std::memory_order_relaxed);
                resetState(q);
                errno = EBADF;
                return -1;
            }
            finish(q, 0);
            errno = err;
            return -1;
        }
        if (n > 0 || !block) {
            break;
        }
        // Woken for nothing we can hand out (the wake marker, a stale or disabled
        // registration, a file that did not change in a way that matters), or the
        // time is up: look once more at what lives in user space, then wait out
        // the rest of the time.
    }
    q->usersLast = givenToUsers > 0 && n == nevents;
    return finish(q, n);
}

}  // namespace ovrel_kq
