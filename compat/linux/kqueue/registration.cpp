// Registrations of descriptors: adding, changing and deleting read and write
// filters, the trigger mode of their epoll item, and the checks that a number
// still names the file it was registered for.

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
#include <new>
#include <vector>

namespace ovrel_kq {

// ---- descriptor registrations ----

uint64_t regData(int fd, const Reg& r) {
    return (static_cast<uint64_t>(r.gen) << 32) | uint32_t(fd);
}

uint32_t wantedEvents(const Reg& r) {
    const Filter& rd = r.f[0];
    const Filter& wr = r.f[1];
    if (!rd.added && !wr.added) {
        return 0;
    }
    if (r.kind == kFile) {
        return kUserSpace;
    }
    bool edge = (rd.added && ((rd.flags & EV_CLEAR) || rd.lowat > 0)) ||
                (wr.added && ((wr.flags & EV_CLEAR) || wr.lowat > 0));
    bool rdOn = rd.added && rd.enabled;
    bool wrOn = wr.added && wr.enabled;
    // Nothing enabled: stay registered (EV_ENABLE must find the item) but
    // edge-triggered, or a hung-up descriptor would make every wait return at once.
    if (edge || (!rdOn && !wrOn)) {
        return kEdgeEvents;
    }
    return (rdOn ? EPOLLIN | EPOLLRDHUP : 0u) | (wrOn ? EPOLLOUT : 0u);
}

namespace {

void dropEntry(std::vector<Carry>& list, int fd, int fi) {
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i].fd == fd && list[i].fi == fi) {
            list[i] = list.back();
            list.pop_back();
            return;
        }
    }
}

}  // namespace

void uncarry(Queue* q, int fd, int fi) {
    Reg* r = regAt(q, fd);
    if (!r || !r->f[fi].carried) {
        return;
    }
    r->f[fi].carried = false;
    dropEntry(q->carry, fd, fi);
}

void dropListed(Queue* q, int fd, int fi) {
    uncarry(q, fd, fi);
    Reg* r = regAt(q, fd);
    if (!r) {
        return;
    }
    Filter& f = r->f[fi];
    if (f.lowatWait) {
        f.lowatWait = false;
        dropEntry(q->lowat, fd, fi);
    }
}

void carry(Queue* q, int fd, int fi) {
    Reg* r = regAt(q, fd);
    if (!r || r->f[fi].carried) {
        return;
    }
    r->f[fi].carried = true;
    q->carry.push_back(Carry{fd, r->gen, fi});
}

Reg* newReg(Queue* q) {
    Reg* r = q->spare;
    if (r) {
        q->spare = r->nextDead;
        q->nspare--;
    } else {
        r = new (std::nothrow) Reg;
        if (!r) {
            return nullptr;
        }
    }
    *r = Reg{};
    return r;
}

// The registration leaves the table at once; its memory when the call ends
// (releaseDead). Regular-file entries of the queue's list are dropped lazily,
// once their registration is gone (see deliverFiles); their inotify watch now.
void forget(Queue* q, int fd) {
    Reg* r = regAt(q, fd);
    if (!r) {
        return;
    }
    dropListed(q, fd, 0);
    dropListed(q, fd, 1);
    if (r->kind == kFile) {
        if (FileEntry* e = fileEntry(q, fd, r->gen)) {
            unwatchFile(q, *e);
            e->wd = -1;
        }
    }
    r->events = 0;
    r->f[0] = Filter{};
    r->f[1] = Filter{};
    q->regs[size_t(fd)] = nullptr;
    q->nregs--;
    r->nextDead = q->dead;
    q->dead = r;
    if (q->nregs == 0 && q->regs.capacity() > 64) {
        std::vector<Reg*>().swap(q->regs);
    }
}

void dropForClose(Queue* q, int fd) {
    Reg* r = regAt(q, fd);
    if (!r) {
        return;
    }
    // fd is still open: deleting its item works even where a duplicate would keep
    // it alive past the close. Only in a set proven ours, though.
    if (r->kind != kFile && r->events != 0) {
        if (!stillOurs(q)) {
            return;  // not our set any more: the queue was dropped whole
        }
        epoll_event ev{};
        epoll_ctl(q->fd, EPOLL_CTL_DEL, fd, &ev);
    }
    forget(q, fd);
    settleMarker(q);
}

FileEntry* fileEntry(Queue* q, int fd, uint32_t gen) {
    for (FileEntry& e : q->files) {
        if (e.fd == fd && e.gen == gen) {
            return &e;
        }
    }
    return nullptr;
}

// 0 when fd still names the file we registered under that number; otherwise
// EBADF (closed) or ENOENT (the number now names another file).
int stillRegistered(Queue* q, int fd, const Reg& r) {
    if (r.kind == kFile) {
        const FileEntry* e = fileEntry(q, fd, r.gen);
        struct stat st;
        if (fstat(fd, &st) != 0) {
            return errno == EBADF ? EBADF : ENOENT;
        }
        return e && st.st_dev == e->dev && st.st_ino == e->ino && S_ISREG(st.st_mode) ? 0 : ENOENT;
    }
    epoll_event ev{};
    ev.events = r.events;
    ev.data.u64 = kProbeToken;
    if (epoll_ctl(q->fd, EPOLL_CTL_ADD, fd, &ev) == 0) {
        epoll_ctl(q->fd, EPOLL_CTL_DEL, fd, &ev);
        return ENOENT;
    }
    if (errno == EEXIST) {
        return 0;
    }
    return errno == EBADF ? EBADF : ENOENT;
}

// Brings the kernel registration in line with the filters. Never adds: the item
// was added by addFresh, and if it is gone now, so is the file it was for.
int syncReg(Queue* q, int fd) {
    Reg* rp = regAt(q, fd);
    if (!rp) {
        return 0;
    }
    Reg& r = *rp;
    uint32_t want = wantedEvents(r);
    if (want == r.events) {
        return 0;
    }
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = regData(fd, r);
    if (want == 0) {
        if (r.kind != kFile) {
            epoll_ctl(q->fd, EPOLL_CTL_DEL, fd, &ev);
        }
        forget(q, fd);
        return 0;
    }
    if (epoll_ctl(q->fd, EPOLL_CTL_MOD, fd, &ev) != 0) {
        int err = errno == EBADF ? EBADF : ENOENT;
        forget(q, fd);
        return err;
    }
    if (!(want & EPOLLET)) {
        uncarry(q, fd, 0);  // the kernel re-checks level filters from now on
        uncarry(q, fd, 1);
    }
    r.events = want;
    return 0;
}

namespace {

Kind kindOf(int fd, int* err, dev_t* dev, ino_t* ino) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *err = errno;
        return kOther;
    }
    *err = 0;
    *dev = st.st_dev;
    *ino = st.st_ino;
    if (S_ISSOCK(st.st_mode)) {
        return kSocket;
    }
    if (S_ISFIFO(st.st_mode)) {
        return kFifo;
    }
    if (S_ISREG(st.st_mode)) {
        return kFile;
    }
    return kOther;
}

void setFilter(Queue* q, int fd, int fi, const struct kevent& c, unsigned short fl) {
    Reg& r = *regAt(q, fd);
    Filter& f = r.f[fi];
    f = Filter{};
    f.added = true;
    f.enabled = !(fl & EV_DISABLE);
    f.flags = fl & kKeptFlags;
    f.udata = c.udata;
    for (int i = 0; i < 4; i++) {
        r.ext[fi][i] = c.ext[i];
        f.hasExt |= c.ext[i] != 0;
    }
    if (r.kind == kFile) {
        if (FileEntry* e = fileEntry(q, fd, r.gen)) {
            e->seenSize[fi] = -1;
        }
    }
}

int64_t lowatOf(const struct kevent& c) {
    return (c.fflags & NOTE_LOWAT) && c.data > 1 ? c.data : 0;
}

// FreeBSD runs the filter on every change. The kernel does not re-check an
// edge-triggered item, so look now, and have the next collection report it only
// if it is ready: a change to a quiet descriptor wakes nobody.
void recheckAfterChange(Queue* q, int fd, int fi) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN | POLLOUT | POLLRDHUP;
    if (poll(&p, 1, 0) < 0) {
        return;
    }
    if (uint32_t(p.revents) & (kReadyBits[fi] | POLLNVAL)) {
        carry(q, fd, fi);
    }
}

int addFresh(Queue* q, int fd, int fi, const struct kevent& c, unsigned short fl) {
    int err;
    dev_t dev = 0;
    ino_t ino = 0;
    Kind kind = kindOf(fd, &err, &dev, &ino);
    if (err) {
        return err;
    }
    forget(q, fd);
    Reg* rp = newReg(q);
    if (!rp) {
        return ENOMEM;
    }
    if (q->regs.size() <= size_t(fd)) {
        // Grown to the highest number watched; pointer-sized slots only.
        size_t want = std::max(size_t(fd) + 1, std::min(q->regs.size() * 2, size_t(fd) + 4096));
        q->regs.resize(want, nullptr);
    }
    q->regs[size_t(fd)] = rp;
    q->nregs++;
    Reg& r = *rp;
    r.kind = kind;
    r.gen = q->nextGen++;
    if (r.gen == 0) {
        r.gen = q->nextGen++;
    }
    if (kind == kFile) {
        q->files.push_back(FileEntry{fd, r.gen, dev, ino, -1, {-1, -1}, -1});
        watchFile(q, &q->files.back());
    }
    setFilter(q, fd, fi, c, fl);
    r.f[fi].lowat = lowatOf(c);
    if (kind == kFile) {
        r.events = kUserSpace;
        return 0;
    }
    epoll_event ev{};
    ev.events = wantedEvents(r);
    ev.data.u64 = regData(fd, r);
    // EEXIST: a registration we lost track of (say, its number was closed and a
    // duplicate brought the same file back); take it over.
    if (epoll_ctl(q->fd, EPOLL_CTL_ADD, fd, &ev) != 0 &&
        (errno != EEXIST || epoll_ctl(q->fd, EPOLL_CTL_MOD, fd, &ev) != 0)) {
        err = errno;
        forget(q, fd);
        return err;
    }
    r.events = ev.events;
    if (fi == 0 && kind == kOther) {
        markWatched(q, fd);
    }
    return 0;
}

}  // namespace

// Another queue of ours now watches this one: from here on its pending user-space
// work must show in its epoll set, which is what makes it readable.
void markWatched(Queue* outer, int fd) {
    Queue* inner = findQueue(fd);
    if (!inner || inner == outer || !inner->open.load(std::memory_order_acquire)) {
        return;
    }
    // The kernel refuses a watch that would close a loop, so two queues never
    // take each other's locks in opposite order here.
    std::lock_guard<std::mutex> l(inner->mu);
    if (!inner->open.load(std::memory_order_relaxed) || inner->fd != fd) {
        return;
    }
    inner->watched = true;
    inner->filesReady = filesReadyNow(inner);
    settleMarker(inner);
}

int applyFd(Queue* q, const struct kevent& c, unsigned short fl) {
    if (c.fflags & ~NOTE_LOWAT) {
        return EINVAL;  // no other read/write notes here
    }
    if (c.ident > uintptr_t(INT_MAX)) {
        return EBADF;
    }
    int fd = static_cast<int>(c.ident);
    int fi = c.filter == EVFILT_READ ? 0 : 1;
    Reg* rp = regAt(q, fd);
    bool known = rp && (rp->f[0].added || rp->f[1].added);
    if (known) {
        int err = stillRegistered(q, fd, *rp);
        if (err) {
            forget(q, fd);
            if (err == EBADF || !(fl & EV_ADD) || (fl & EV_DELETE)) {
                return err;
            }
            known = false;
        }
    }
    if (!known) {
        if ((fl & EV_DELETE) || !(fl & EV_ADD)) {
            return fcntl(fd, F_GETFD) < 0 ? EBADF : ENOENT;
        }
        // A new item: the kernel looks at its levels as it adds it.
        return addFresh(q, fd, fi, c, fl);
    }
    Reg& r = *rp;
    Filter& f = r.f[fi];
    if (fl & EV_DELETE) {
        if (!f.added) {
            return ENOENT;
        }
        dropListed(q, fd, fi);
        f = Filter{};
        return syncReg(q, fd);
    }
    if (!f.added) {
        if (!(fl & EV_ADD)) {
            return ENOENT;
        }
        setFilter(q, fd, fi, c, fl);
    } else {
        f.udata = c.udata;  // any change to an existing event replaces udata, as on FreeBSD
        if (fl & EV_ADD) {
            f.enabled = true;
        }
    }
    f.lowat = lowatOf(c);
    if (fl & EV_ENABLE) {
        f.enabled = true;
    }
    if (fl & EV_DISABLE) {
        f.enabled = false;
    }
    const uint32_t before = r.events;
    int err = syncReg(q, fd);
    if (err) {
        return err;
    }
    if (!f.enabled) {
        dropListed(q, fd, fi);
    } else if ((r.events & EPOLLET) && before == r.events) {
        recheckAfterChange(q, fd, fi);
    }
    return 0;
}

}  // namespace ovrel_kq
