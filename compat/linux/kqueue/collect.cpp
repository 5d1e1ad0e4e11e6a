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

std::atomic<bool> g_has_pwait2{true};

int wait_events(int epfd, epoll_event* buf, int max, const timespec* ts) {
    // A poll needs no timespec: plain epoll_wait skips copying one in and the
    // signal-mask handling of epoll_pwait2, a measurable part of an empty poll.
    if (ts && ts->tv_sec == 0 && ts->tv_nsec == 0) return epoll_wait(epfd, buf, max, 0);
    if (g_has_pwait2.load(std::memory_order_relaxed)) {
        long r = syscall(SYS_epoll_pwait2, epfd, buf, max, ts, nullptr, 0);
        if (r >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(r);
        g_has_pwait2.store(false, std::memory_order_relaxed);
    }
    int ms = -1;
    if (ts) {
        // Round up: returning before the caller's timeout would be a lie.
        int64_t total = static_cast<int64_t>(ts->tv_sec) * 1000 + (ts->tv_nsec + 999999) / 1000000;
        ms = total > INT_MAX ? INT_MAX : static_cast<int>(total);
    }
    return epoll_wait(epfd, buf, max, ms);
}

int64_t now_ns() {
    timespec t{0, 0};
    clock_gettime(CLOCK_MONOTONIC, &t);  // cannot fail for this clock; t stays defined if it did
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}


enum Emit { kNotReady, kEmitted, kStale };

// Fills *out for filter fi of fd, then applies EV_ONESHOT / EV_DISPATCH and keeps
// level filters of edge-triggered items carried.
void fill_event(Queue* q, int fd, int fi, bool eof, int64_t data, struct kevent* out, uint64_t stamp) {
    Reg& r = q->regs[fd];
    Filter& f = r.f[fi];
    out->ident = uintptr_t(fd);
    out->filter = fi == 0 ? EVFILT_READ : EVFILT_WRITE;
    out->flags = static_cast<unsigned short>(f.flags | (eof ? EV_EOF : 0));
    out->fflags = 0;  // the socket error stays pending for the caller (top of the file)
    out->data = data;
    out->udata = f.udata;
    for (int k = 0; k < 4; k++) out->ext[k] = f.has_ext ? r.ext[fi][k] : 0;
    f.stamp = stamp;
    if (f.flags & EV_ONESHOT) {
        uncarry(q, fd, fi);
        f = Filter{};
        sync_reg(q, fd);
    } else if (f.flags & EV_DISPATCH) {
        uncarry(q, fd, fi);
        f.enabled = false;
        sync_reg(q, fd);
    } else if (f.flags & EV_CLEAR) {
        uncarry(q, fd, fi);
    } else if ((r.events & EPOLLET) && !(r.events & kUserSpace)) {
        carry(q, fd, fi);
    }
}

// For filter fi of fd given the readiness mask m.
Emit emit_fd(Queue* q, int fd, int fi, uint32_t m, struct kevent* out, uint64_t stamp) {
    Reg& r = q->regs[fd];
    Filter& f = r.f[fi];
    if (!(m & kReadyBits[fi])) return kNotReady;
    bool eof;
    int64_t data;
    if (fi == 0) {
        eof = (m & (EPOLLRDHUP | EPOLLHUP)) != 0;
        data = read_data(fd, r, eof);
        if (data == -2) return kNotReady;
    } else {
        // On a socket EPOLLERR alone is a pending error, not a shut-down send side.
        eof = (m & EPOLLHUP) || (r.kind != kSocket && (m & EPOLLERR));
        data = write_data(fd, r.kind);
    }
    if (data < 0) return kStale;
    // Below the low-water mark: not ready. The item is edge-triggered, so the next
    // arrival looks again.
    if (f.lowat > 0 && !eof && data < f.lowat) return kNotReady;
    fill_event(q, fd, fi, eof, data, out, stamp);
    return kEmitted;
}

bool live(const Queue* q, int fd, uint32_t gen, int fi) {
    if (size_t(fd) >= q->regs.size()) return false;
    const Reg& r = q->regs[fd];
    return r.events != 0 && r.gen == gen && r.f[fi].added && r.f[fi].enabled;
}

// Re-checks carried filters: level filters of edge-triggered items that were
// ready last time, and edges that did not fit into an earlier event list.
int deliver_carried(Queue* q, struct kevent* out, int room, uint64_t stamp) {
    if (q->carry.empty() || room == 0) return 0;
    q->pfds.clear();
    for (size_t i = 0; i < q->carry.size();) {
        Carry c = q->carry[i];
        bool ok = live(q, c.fd, c.gen, c.fi) && (q->regs[c.fd].events & EPOLLET);
        if (!ok) {
            if (size_t(c.fd) < q->regs.size() && q->regs[c.fd].gen == c.gen) {
                q->regs[c.fd].f[c.fi].carried = false;
            }
            q->carry[i] = q->carry.back();
            q->carry.pop_back();
            continue;
        }
        pollfd p{};
        p.fd = c.fd;
        p.events = POLLIN | POLLOUT | POLLRDHUP;
        q->pfds.push_back(p);
        i++;
    }
    if (q->pfds.empty() || poll(q->pfds.data(), q->pfds.size(), 0) < 0) return 0;
    // Work on the entries as they are now; emit_fd may add or drop carried entries.
    // The scan starts where the previous one stopped, so that with more ready
    // entries than room each gets its turn, as the kernel's own ready list does.
    int n = 0;
    size_t count = q->pfds.size();
    size_t start = q->carry_next % count;
    size_t scanned = 0;
    for (; scanned < count && n < room; scanned++) {
        size_t i = (start + scanned) % count;
        int fd = q->pfds[i].fd;
        uint32_t m = static_cast<uint32_t>(q->pfds[i].revents);
        bool verified = false;
        for (int fi = 0; fi < 2 && n < room; fi++) {
            Filter& f = q->regs[fd].f[fi];
            if (!f.carried || f.stamp == stamp || !live(q, fd, q->regs[fd].gen, fi)) continue;
            if (m & POLLNVAL) {
                forget(q, fd);
                break;
            }
            // Only an entry about to be reported must prove that its number still
            // names the registered file; one that went quiet is just dropped. Most
            // carried entries go quiet (the loop read everything), so this spares
            // them a system call each per wait.
            if (!verified && (m & kReadyBits[fi])) {
                if (still_registered(q, fd, q->regs[fd]) != 0) {
                    forget(q, fd);
                    break;
                }
                verified = true;
            }
            Emit e = emit_fd(q, fd, fi, m, out + n, stamp);
            if (e == kEmitted) {
                n++;
            } else if (e == kStale) {
                forget(q, fd);
                break;
            } else {
                uncarry(q, fd, fi);  // gone quiet: the next edge will report it
            }
        }
    }
    q->carry_next = start + scanned;
    return n;
}

// *odd is set for an event that names no registration of ours.
int process(Queue* q, const epoll_event* evs, int count, struct kevent* out, int room,
            uint64_t stamp, bool* odd) {
    int n = 0;
    for (int i = 0; i < count; i++) {
        uint64_t d = evs[i].data.u64;
        // The marker only wakes us: the collection loop looks at the user-space work.
        if (d == kWakeToken || d == kProbeToken) continue;
        int fd = static_cast<int>(uint32_t(d));
        uint32_t gen = uint32_t(d >> 32);
        if (size_t(fd) >= q->regs.size() || q->regs[fd].gen != gen || q->regs[fd].events == 0) {
            *odd = true;  // a registration that is no longer ours, or not ours at all
            continue;
        }
        // The filter handed out longer ago goes first: when one kernel edge readies
        // both and there is room for one, the other waiter gets the other filter.
        const Reg& reg = q->regs[fd];
        const int first = reg.f[1].added && reg.f[1].stamp < reg.f[0].stamp ? 1 : 0;
        for (int k = 0; k < 2; k++) {
            const int fi = k == 0 ? first : 1 - first;
            Reg& r = q->regs[fd];
            if (r.events == 0 || r.gen != gen) break;
            Filter& f = r.f[fi];
            if (!f.added || !f.enabled || f.stamp == stamp) continue;
            if (n == room) {
                // Out of room. A level-triggered item will be reported again; an
                // edge would be lost, so keep it for the next call.
                if ((r.events & EPOLLET) && (evs[i].events & kReadyBits[fi])) carry(q, fd, fi);
                continue;
            }
            Emit e = emit_fd(q, fd, fi, evs[i].events, out + n, stamp);
            if (e == kEmitted) n++;
            if (e == kStale) {
                forget(q, fd);
                break;
            }
        }
    }
    return n;
}

int collect(Queue* q, struct kevent* out, int nevents, const timespec* timeout) {
    const bool poll_only = timeout && timeout->tv_sec == 0 && timeout->tv_nsec == 0;
    int64_t deadline = 0;
    if (timeout && !poll_only) {
        deadline = now_ns() + static_cast<int64_t>(timeout->tv_nsec);
        int64_t secs = timeout->tv_sec;
        deadline = secs > (INT64_MAX - deadline) / 1000000000 ? INT64_MAX : deadline + secs * 1000000000;
    }
    std::vector<epoll_event> own;
    std::unique_lock<std::mutex> lock(q->mu);
    if (!q->open.load(std::memory_order_relaxed)) {
        errno = EBADF;  // closed between the caller's look and ours
        return -1;
    }
    const uint64_t epoch = q->epoch.load(std::memory_order_relaxed);
    const uint64_t stamp = ++q->calls;
    const bool users_first = !q->users_last;
    int n = 0;
    int given_to_users = 0;
    for (;;) {
        if (users_first) {
            int u = deliver_users(q, out + n, nevents - n, stamp);
            n += u;
            given_to_users += u;
        }
        // Carried entries take at most half of the room before the kernel is
        // asked, so descriptors that became ready meanwhile are not starved by
        // ones that stay ready; the rest of the room goes to them afterwards.
        const int room = nevents - n;
        const int carriedRoom = room > 1 ? (room + 1) / 2 : room;
        const int carried = deliver_carried(q, out + n, carriedRoom, stamp);
        const bool carriedCapped = carried == carriedRoom && carriedRoom < room;
        n += carried;
        n += deliver_files(q, out + n, nevents - n, stamp);
        if (n == nevents) break;
        const bool block = n == 0 && !poll_only && !(!users_first && users_pending(q));
        timespec left{0, 0};
        const timespec* wait_for = &left;
        if (block && timeout) {
            int64_t rest = deadline - now_ns();
            if (rest <= 0) break;
            if (!q->files.empty() && rest > kFilePollNs) rest = kFilePollNs;
            left.tv_sec = rest / 1000000000;
            left.tv_nsec = rest % 1000000000;
        } else if (block && !q->files.empty()) {
            left.tv_nsec = kFilePollNs;
        } else if (block) {
            wait_for = nullptr;
        }
        // The capacity is the caller's word, not memory we may allocate: take at most
        // a batch per wait, as the kernel does; what is left stays ready for the next.
        const int batch = std::min(nevents - n, kMaxBatch);
        epoll_event* buf;
        const bool mine = !q->scratch_busy;
        if (mine) {
            if (q->scratch.size() < size_t(batch)) q->scratch.resize(size_t(batch));
            q->scratch_busy = true;
            buf = q->scratch.data();
        } else {
            own.resize(size_t(batch));  // a second waiter on one queue: rare, may allocate
            buf = own.data();
        }
        int r;
        int err;
        if (block) {
            q->waiters++;
            const int fd = q->fd;
            lock.unlock();
            r = wait_events(fd, buf, batch, wait_for);
            err = errno;
            lock.lock();
            q->waiters--;
        } else {
            // A zero timeout never sleeps: keep the lock rather than take it twice more.
            r = wait_events(q->fd, buf, batch, wait_for);
            err = errno;
        }
        if (mine) q->scratch_busy = false;
        if (q->epoch.load(std::memory_order_relaxed) != epoch) {
            // Closed while we waited, maybe already handed out again: what we got
            // belongs to nobody now.
            if (n > 0) return n;
            errno = EBADF;
            return -1;
        }
        bool odd = false;
        if (r > 0) n += process(q, buf, r, out + n, nevents - n, stamp, &odd);
        // Something that does not add up: a left-over item of a closed number, or
        // a set that is not ours (its number closed behind the library's back and
        // taken by someone else). Only the second fails the check.
        if (odd && !still_ours(q)) {
            errno = EBADF;
            return -1;
        }
        if (carriedCapped && r >= 0 && n < nevents) {
            n += deliver_carried(q, out + n, nevents - n, stamp);
        }
        // Either their turn, or triggered while we slept.
        const int u = deliver_users(q, out + n, nevents - n, stamp);
        n += u;
        given_to_users += u;
        if (r < 0) {
            if (n > 0) break;
            if (err == EBADF || err == EINVAL) {
                // The number is closed or names something that is no epoll set:
                // not our queue any more, whatever comes next on it.
                q->open.store(false, std::memory_order_release);
                q->epoch.fetch_add(1, std::memory_order_relaxed);
                reset_state(q);
                errno = EBADF;
                return -1;
            }
            settle_marker(q);
            errno = err;
            return -1;
        }
        if (n > 0 || !block) break;
        // Woken for nothing we can hand out (the wake marker, a stale or disabled
        // registration), or the time is up: look once more at what lives in user
        // space, then wait out the rest of the time.
    }
    q->users_last = given_to_users > 0 && n == nevents;
    settle_marker(q);
    return n;
}

}  // namespace ovrel_kq
