// kqueue()/kevent() on top of epoll, for running the natives on Linux. What a
// caller gets, and where it differs from FreeBSD, is written down once in
// docs/linux-emulation.md; this comment says how it is built, and why.
//
// How it is put together, and why (the files of this folder: kqueue.cpp the
// queue table, identity and the entry points; registration.cpp the filters of a
// descriptor and their trigger mode; collect.cpp the wait and its fairness;
// sources.cpp user events and regular files; probes.cpp the `data` of an event;
// fork.cpp the child's side of fork):
//
// * The kqueue descriptor is the epoll descriptor itself, so a plain close() from
//   Java releases every kernel registration at once. What lives in user space (the
//   filters' flags and udata, the user events) sits in a per-queue object reached
//   through a table indexed by that descriptor number. Objects are recycled, never
//   freed, so a thread still inside kevent() on a queue that another thread closed
//   cannot touch freed memory. A queue's registrations sit behind a table of
//   pointers, one slot per descriptor number up to the highest watched; each is
//   allocated when its descriptor is first added and released with it.
//
// * Which queue a number names. Each object carries an `open` flag and an epoch
//   that moves on whenever its number stops naming the queue it describes:
//   kqueue() handing the number out again, the library's own close path
//   (ovrel_event_closing, called by FileDescriptor.close just before it closes),
//   a failed identity check, and a fork. A pure wait (no changes) trusts the flag
//   and makes no extra system call: epoll_wait itself fails with EBADF on a closed
//   number and EINVAL on one that is no epoll set. A call that carries changes
//   first proves the number still names this queue's epoll set by re-setting the
//   wake marker (below) with EPOLL_CTL_MOD under the queue's lock: only our own
//   sets hold the marker, so any other epoll set answers ENOENT and is left
//   exactly as it was, and so is a fresh set of a concurrent kqueue() that has not
//   added its marker yet. A thread that sleeps in a queue while it is closed and
//   its number reused goes on sleeping in the old set, as on FreeBSD; when it wakes
//   it sees the epoch moved and fails with EBADF instead of serving the number's
//   next owner. A thread caught between the lock and the kernel when that happens
//   sleeps in the new queue's set instead: what it takes there carries a
//   generation of the new queue, and it hands those edges over to it (carried
//   entries) before it fails. The library's close wakes sleepers at once, and they
//   stop counting as waiters of whatever takes the number. A sleeper that wakes
//   with events whose delivery changes the kernel registration (EV_ONESHOT,
//   EV_DISPATCH) proves the number first, as a change call does. So changes are
//   applied only to a live queue of ours, and a queue closed through the library,
//   or re-created on its number, is never mistaken for the old one. A pure wait
//   stays unchecked on purpose; what that leaves open after a plain close(2)
//   behind the library's back is on the page.
//
// * Every epoll set made here holds one process-wide eventfd, the wake marker,
//   registered with no events. Work that exists only in user space (a triggered
//   user event, a filter carried over from an earlier wait, see below) is invisible
//   to a thread asleep in epoll_wait. The rule: whenever such work is pending and
//   someone may be waiting for it (a thread asleep in the queue, or another queue
//   watching this one), the marker is armed for EPOLLOUT, which an idle eventfd
//   always is, level-triggered; otherwise it is disarmed. Every call settles this
//   under the lock before it returns, so the thread that leaves work undelivered
//   (too little room, two events for two waiters) leaves the marker armed for the
//   next sleeper, and so does a thread about to sleep, having found nothing: a
//   marker armed for work that turned out to be nothing never keeps it spinning.
//   A change to an edge-triggered filter is looked at with one poll() and made
//   pending only if it is ready, so a change to a quiet descriptor wakes nobody.
//   A single-threaded loop never touches the marker.
//
// * Trigger mode, chosen per descriptor. A descriptor whose filters are all level
//   (no EV_CLEAR, no NOTE_LOWAT) is registered level-triggered, with only the
//   enabled filters' events: the kernel re-checks it on each wait, so the wait
//   costs O(ready) with no user-space bookkeeping. As soon as one of its filters
//   uses EV_CLEAR or a low-water mark it is registered edge-triggered, with read
//   and write interest both fixed from then on, and enabling, disabling or deleting
//   a filter never touches the kernel registration again. That matters because
//   epoll_ctl(MOD) re-queues the item with its current levels, which would report
//   the other filter again although nothing changed for it. A level filter living
//   on such a descriptor is re-checked with poll() on each wait for as long as it
//   stays ready (the "carried" list), and the kernel's next edge reports it once it
//   has gone quiet. One residue cannot be removed with a single epoll item per
//   descriptor: when the other direction of an edge-triggered descriptor gets a
//   kernel wakeup while an EV_CLEAR filter's condition still holds, that filter is
//   reported once more. We accept a duplicate over ever losing an edge. The fixed
//   interest costs wake-ups too: a sleeper wakes for write space on a descriptor
//   that has only a read filter. Narrowing it means a MOD, which re-queues the
//   item with the other direction's level and breaks the rule above; we keep the
//   rule.
//
// * A write filter's low-water mark on TCP. Linux signals new send space only
//   after a write found none, so the edge that comes while the space is still
//   below the mark is the last one. Such a filter waits in the queue's lowat list,
//   looked at every kLowatPollNs by a blocking wait until the mark is reached.
//   Linux also keeps EPOLLOUT up, without EPOLLHUP, on a socket whose own sending
//   side is shut down: the write filter asks (TCP's state; an empty send on a
//   Unix-domain stream) and reports EV_EOF.
//
// * Closed and reused descriptor numbers. epoll forgets a registration only when
//   the open file description dies, and user space never sees the close. Each
//   registration carries a generation in its epoll data; events whose generation
//   is not the live one are dropped. Every change to a known descriptor first
//   asks the kernel whether that number, with the file it now names, is still
//   registered (an EPOLL_CTL_ADD that must fail with EEXIST; should it succeed,
//   the item it made carries a token that is never reported and is removed at
//   once), so a stale entry never blocks a new EV_ADD and never lends its state to
//   a new file. Later updates of a registration go by EPOLL_CTL_MOD only: a MOD
//   that finds nothing means the file is gone, and the entry is forgotten instead
//   of the number's new file being registered in its place. Carried entries are
//   checked the same way before one is reported again, and EBADF from the ioctl
//   that computes `data` drops the entry. The library's close path tells us
//   before it closes (ovrel_event_closing): every queue that watches the
//   descriptor then deletes its item, while the number still names the file, and
//   forgets its filters, carried entries and pending reports, as FreeBSD's close
//   removes the knotes. A thread that took one of its events from the kernel
//   before and hands it out after finds the generation gone and drops it. After a
//   plain close(2), an item kept alive by a duplicate elsewhere cannot be deleted
//   from user space any more, so only its reports can be dropped.
//
// * Regular files, which epoll refuses, are watched in user space, ready as
//   FreeBSD defines it for a file. Their device and inode are kept to notice a
//   reused number. The queue's inotify descriptor, in its epoll set, wakes a
//   waiter when a watched file is written to or truncated; a seek, which nothing
//   announces, is seen by looking every kFileSeekPollNs while a read filter is
//   enabled. Without inotify a waiter looks every kFilePollNs. A ready file
//   filter arms the marker like any user-space work, so a queue watching this one
//   sees it readable.
//
// * `data` of a listening socket: TCP tells its accept queue through TCP_INFO, a
//   Unix-domain listener only through the kernel's socket diagnostics, asked on
//   the queue's own netlink socket (no process-wide lock; a kernel without them is
//   asked once). A socket found to listen skips FIONREAD from then on.
//
// * Socket errors. Linux clears a socket's pending error when SO_ERROR is read,
//   and nothing reads it without clearing it; reading it here would hide a refused
//   connect from finishConnect and turn a reset into an orderly end of stream for
//   read. So EV_EOF is reported, and fflags stays 0.
//
// * Fairness. User events are scanned round-robin, and a call whose room was
//   taken by user events puts them after the descriptors in the next call, the way
//   FreeBSD queues a re-armed level event behind the others. Carried entries take
//   at most half of the room before the kernel is asked and are scanned
//   round-robin; the kernel's own ready list is round-robin already. When one
//   kernel event readies both filters of a descriptor, the filter handed out
//   longer ago goes first, so that two waiters with room for one each get one
//   filter each.
//
// * One lock per queue guards the user-space state. It is never held across a
//   wait that may sleep, so other threads can apply changes or trigger user
//   events meanwhile; a zero-timeout epoll_wait cannot sleep and keeps it. The
//   wait reuses a per-queue buffer sized to the largest nevents seen, so the
//   steady state allocates nothing.
//
// * fork(): FreeBSD does not pass a kqueue to a child. An at-fork handler closes
//   in the child every queue of ours whose number still holds the wake marker
//   (proven without changing the set, which the parent shares), and abandons their
//   objects (a lock may have been held by a thread that does not exist there). A
//   number that a plain close(2) gave to something else stays open. A JVM starts
//   processes with posix_spawn, which runs no at-fork handlers; close-on-exec
//   covers those.

#include "compat/linux/kqueue/internal.h"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <new>

namespace ovrel_kq {

// ---- the process-wide wake marker and the table of queues ----

std::mutex gMu;
int gMarker = -1;

std::atomic<std::atomic<Queue*>*> gChunks[kChunks];
// Every queue object ever made; they are never freed, so the list only grows and
// can be walked without a lock.
std::atomic<Queue*> gAll{nullptr};

Queue* findQueue(int fd) {
    if (fd < 0 || (fd >> kChunkShift) >= kChunks) {
        return nullptr;
    }
    std::atomic<Queue*>* chunk = gChunks[fd >> kChunkShift].load(std::memory_order_acquire);
    return chunk ? chunk[fd & (kChunkSize - 1)].load(std::memory_order_acquire) : nullptr;
}

int markerCtl(int epfd, int op, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = kWakeToken;
    return epoll_ctl(epfd, op, gMarker, &ev);
}

void freeList(Reg* r) {
    while (r) {
        Reg* next = r->nextDead;
        delete r;
        r = next;
    }
}

void releaseDead(Queue* q) {
    // Keep a few for the next EV_ADD, so that a loop of one-shot registrations
    // does not go to the allocator for each.
    while (q->dead) {
        Reg* r = q->dead;
        q->dead = r->nextDead;
        if (q->nspare < 16) {
            r->nextDead = q->spare;
            q->spare = r;
            q->nspare++;
        } else {
            delete r;
        }
    }
}

// Under q->mu. Drops what a queue held; the scratch buffer stays, a thread may
// still be leaving a wait with it. Threads asleep in the old set no longer count
// as waiters of whatever the queue is next.
void resetState(Queue* q) {
    for (Reg* r : q->regs) {
        delete r;
    }
    std::vector<Reg*>().swap(q->regs);
    q->nregs = 0;
    freeList(q->dead);
    freeList(q->spare);
    q->dead = nullptr;
    q->spare = nullptr;
    q->nspare = 0;
    std::vector<UserEvent>().swap(q->users);
    std::vector<Carry>().swap(q->carry);
    std::vector<Carry>().swap(q->lowat);
    std::vector<FileEntry>().swap(q->files);
    if (q->inotify >= 0) {
        close(q->inotify);
    }
    q->inotify = -1;
    if (q->diag >= 0) {
        close(q->diag);
    }
    q->diag = -1;
    q->userNext = 0;
    q->usersLast = false;
    q->carryNext = 0;
    q->filesNext = 0;
    q->filesReady = false;
    q->filesCapNs = 0;
    q->waiters = 0;
    q->armed = false;
    q->watched = false;
}

// Under q->mu, for calls that change something: true when q->fd still is this
// queue's epoll set (see the top of the file). MOD of our marker changes nothing
// in any other set, and leaves ours as it was.
bool stillOurs(Queue* q) {
    if (markerCtl(q->fd, EPOLL_CTL_MOD, q->armed ? uint32_t(EPOLLOUT) : 0u) == 0) {
        return true;
    }
    q->open.store(false, std::memory_order_release);
    q->epoch.fetch_add(1, std::memory_order_relaxed);
    resetState(q);
    return false;
}

bool usersPending(const Queue* q) {
    for (const UserEvent& u : q->users) {
        if (u.enabled && u.triggered && !u.gone) {
            return true;
        }
    }
    return false;
}

// Under q->mu: arms the marker while user-space work is pending and someone may
// be waiting for it, disarms it otherwise. A thread about to sleep calls it too,
// having found nothing to hand out: so a marker armed for work that turned out to
// be nothing (a re-check that found the descriptor quiet) never keeps a sleeper
// spinning.
void settleMarker(Queue* q) {
    bool want =
        (q->waiters > 0 || q->watched) && (!q->carry.empty() || usersPending(q) || q->filesReady);
    if (want != q->armed && markerCtl(q->fd, EPOLL_CTL_MOD, want ? uint32_t(EPOLLOUT) : 0u) == 0) {
        q->armed = want;
    }
}

// The close hook for a queue's own number: it is gone, and whoever sleeps in it
// must know at once.
void closeQueue(Queue* q, int fd) {
    std::lock_guard<std::mutex> l(q->mu);
    if (!q->open.load(std::memory_order_relaxed) || q->fd != fd) {
        return;
    }
    // Wake whoever sleeps in it: they find the epoch moved and fail with EBADF.
    // Should the number not be our set any more, the marker MOD changes nothing.
    if (q->waiters > 0) {
        markerCtl(fd, EPOLL_CTL_MOD, EPOLLOUT);
    }
    q->open.store(false, std::memory_order_release);
    q->epoch.fetch_add(1, std::memory_order_relaxed);
    resetState(q);
}

}  // namespace ovrel_kq

using namespace ovrel_kq;

extern "C" int kqueue(void) {
    {
        std::lock_guard<std::mutex> g(gMu);
        if (gMarker < 0) {
            int m = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (m < 0) {
                return -1;
            }
            gMarker = m;
            installForkHandlers();
        }
    }
    // Close-on-exec: FreeBSD does not hand a kqueue to a child either.
    int fd = epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if ((fd >> kChunkShift) >= kChunks) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    std::lock_guard<std::mutex> g(gMu);
    std::atomic<std::atomic<Queue*>*>& slot = gChunks[fd >> kChunkShift];
    std::atomic<Queue*>* chunk = slot.load(std::memory_order_acquire);
    if (!chunk) {
        chunk = new (std::nothrow) std::atomic<Queue*>[kChunkSize]();
        if (!chunk) {
            close(fd);
            errno = ENOMEM;
            return -1;
        }
        slot.store(chunk, std::memory_order_release);
    }
    std::atomic<Queue*>& entry = chunk[fd & (kChunkSize - 1)];
    Queue* q = entry.load(std::memory_order_acquire);
    if (!q) {
        q = new (std::nothrow) Queue;
        if (!q) {
            close(fd);
            errno = ENOMEM;
            return -1;
        }
        q->nextAll = gAll.load(std::memory_order_relaxed);
        gAll.store(q, std::memory_order_release);
        entry.store(q, std::memory_order_release);
    }
    // The number may have belonged to a queue that was closed: start over, and move
    // the epoch on so that a thread still leaving a wait on the old set knows.
    std::lock_guard<std::mutex> l(q->mu);
    resetState(q);
    q->fd = fd;
    q->epoch.fetch_add(1, std::memory_order_relaxed);
    // Nobody else adds the marker anywhere, so EEXIST cannot come back; take it as
    // success all the same rather than fail a creation over it.
    if (markerCtl(fd, EPOLL_CTL_ADD, 0) != 0 &&
        (errno != EEXIST || markerCtl(fd, EPOLL_CTL_MOD, 0) != 0)) {
        int err = errno;
        q->open.store(false, std::memory_order_release);
        close(fd);
        errno = err;
        return -1;
    }
    q->open.store(true, std::memory_order_release);
    return fd;
}

// Called by the library's close path before fd is closed. As FreeBSD's close
// removes every knote of a descriptor, so does this: in every queue that watches
// fd, its filters, their carried and pending reports, and its epoll item, which
// a duplicate held elsewhere (a forked child's) would otherwise keep alive and
// undeletable. A thread that took an event of fd from the kernel but has not yet
// handed it out drops it: the registration it names is gone.
extern "C" void ovrel_event_closing(int fd) {
    if (fd < 0) {
        return;
    }
    if (Queue* own = findQueue(fd)) {
        if (own->open.load(std::memory_order_acquire)) {
            closeQueue(own, fd);
        }
    }
    for (Queue* q = gAll.load(std::memory_order_acquire); q; q = q->nextAll) {
        if (!q->open.load(std::memory_order_acquire)) {
            continue;
        }
        std::lock_guard<std::mutex> l(q->mu);
        if (!q->open.load(std::memory_order_relaxed) || !regAt(q, fd)) {
            continue;
        }
        dropForClose(q, fd);
        releaseDead(q);
    }
}

extern "C" int kevent(int kq, const struct kevent* changelist, int nchanges,
                      struct kevent* eventlist, int nevents, const struct timespec* timeout) {
    if (nchanges < 0 || nevents < 0) {
        errno = EINVAL;
        return -1;
    }
    // FreeBSD's kernel answers a list it cannot reach with EFAULT; here the lists are
    // read and written in user space, where the null page would crash the caller.
    if ((nchanges > 0 && changelist == nullptr) || (nevents > 0 && eventlist == nullptr)) {
        errno = EFAULT;
        return -1;
    }
    Queue* q = findQueue(kq);
    if (!q || !q->open.load(std::memory_order_acquire)) {
        errno = EBADF;
        return -1;
    }
    int n = 0;
    if (nchanges > 0) {
        std::lock_guard<std::mutex> lock(q->mu);
        if (!q->open.load(std::memory_order_relaxed) || !stillOurs(q)) {
            errno = EBADF;
            return -1;
        }
        for (int i = 0; i < nchanges; i++) {
            // A copy: the change and event lists may be the same array.
            struct kevent c = changelist[i];
            unsigned short fl = c.flags & static_cast<unsigned short>(~kOutputFlags);
            int err;
            if ((fl & ~kKnownFlags) ||
                (fl & (EV_ENABLE | EV_DISABLE)) == (EV_ENABLE | EV_DISABLE)) {
                err = EINVAL;
            } else if (c.filter == EVFILT_READ || c.filter == EVFILT_WRITE) {
                err = applyFd(q, c, fl);
            } else if (c.filter == EVFILT_USER) {
                err = applyUser(q, c, fl);
            } else {
                err = EINVAL;
            }
            if (err == 0 && !(fl & EV_RECEIPT)) {
                continue;
            }
            if (n == nevents) {
                // No room to report it: FreeBSD stops here and fails the call.
                settleMarker(q);
                releaseDead(q);
                if (err == 0) {
                    return n;
                }
                errno = err;
                return -1;
            }
            c.flags = EV_ERROR;
            c.data = err;
            eventlist[n++] = c;
        }
        if (q->watched && !q->files.empty()) {
            q->filesReady = filesReadyNow(q);
        }
        settleMarker(q);
        releaseDead(q);
    }
    // As on FreeBSD, a call that reported errors hands back only those.
    if (n > 0 || nevents == 0) {
        return n;
    }
    if (timeout &&
        (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000)) {
        errno = EINVAL;
        return -1;
    }
    return collect(q, eventlist, nevents, timeout);
}
