// What lives in user space only: user events and regular files.

#include "compat/linux/kqueue/internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace ovrel_kq {

// ---- user events ----

int applyUser(Queue* q, const struct kevent& c, unsigned short fl) {
    if (c.fflags & ~kUserKnownFflags) {
        return EINVAL;
    }
    UserEvent* u = nullptr;
    size_t idx = 0;
    for (; idx < q->users.size(); idx++) {
        if (q->users[idx].ident == c.ident && !q->users[idx].gone) {
            u = &q->users[idx];
            break;
        }
    }
    if (!u) {
        if ((fl & EV_DELETE) || !(fl & EV_ADD)) {
            return ENOENT;
        }
        UserEvent n{};
        n.ident = c.ident;
        n.udata = c.udata;
        for (int i = 0; i < 4; i++) {
            n.ext[i] = c.ext[i];
        }
        n.data = c.data;
        n.fflags = c.fflags & NOTE_FFLAGSMASK;
        n.flags = fl & kKeptFlags;
        n.enabled = !(fl & EV_DISABLE);
        n.triggered = (c.fflags & NOTE_TRIGGER) != 0;
        q->users.push_back(n);
        return 0;
    }
    if (fl & EV_DELETE) {
        q->users[idx] = q->users.back();
        q->users.pop_back();
        return 0;
    }
    u->udata = c.udata;
    if (c.fflags & NOTE_TRIGGER) {
        u->triggered = true;
    }
    unsigned user = c.fflags & NOTE_FFLAGSMASK;
    switch (c.fflags & NOTE_FFCTRLMASK) {
        case NOTE_FFAND: u->fflags &= user; break;
        case NOTE_FFOR: u->fflags |= user; break;
        case NOTE_FFCOPY: u->fflags = user; break;
        default: break;
    }
    u->data = c.data;
    if (fl & EV_CLEAR) {
        u->triggered = false;
    }
    if (fl & (EV_ADD | EV_ENABLE)) {
        u->enabled = true;
    }
    if (fl & EV_DISABLE) {
        u->enabled = false;
    }
    return 0;
}

// Round-robin from where the last scan stopped, so that a level event that stays
// triggered does not keep the others out when room is short.
int deliverUsers(Queue* q, struct kevent* out, int room, uint64_t stamp) {
    const size_t count = q->users.size();
    if (count == 0 || room == 0) {
        return 0;
    }
    int n = 0;
    bool anyGone = false;
    const size_t start = q->userNext % count;
    size_t k = 0;
    for (; k < count && n < room; k++) {
        UserEvent& u = q->users[(start + k) % count];
        if (!u.enabled || !u.triggered || u.gone || u.stamp == stamp) {
            continue;
        }
        struct kevent& e = out[n++];
        e.ident = u.ident;
        e.filter = EVFILT_USER;
        e.flags = u.flags;
        e.fflags = u.fflags;
        e.data = u.data;
        e.udata = u.udata;
        for (int i = 0; i < 4; i++) {
            e.ext[i] = u.ext[i];
        }
        u.stamp = stamp;
        if (u.flags & EV_CLEAR) {
            u.triggered = false;
        }
        if (u.flags & EV_DISPATCH) {
            u.enabled = false;
        }
        if (u.flags & EV_ONESHOT) {
            u.gone = true;
            anyGone = true;
        }
    }
    q->userNext = start + k;
    if (anyGone) {
        q->users.erase(std::remove_if(q->users.begin(), q->users.end(),
                                      [](const UserEvent& u) { return u.gone; }),
                       q->users.end());
    }
    return n;
}

// ---- regular files ----

// epoll refuses regular files. inotify tells when one is written to or
// truncated, so a blocking wait sleeps until then; what nothing tells (a seek on
// the watched descriptor) is looked at every kFileSeekPollNs while a read filter
// is enabled. Without inotify (no /proc, no watch left) the wait looks every
// kFilePollNs instead.
void watchFile(Queue* q, FileEntry* e) {
    e->wd = -1;
    if (q->inotify < 0) {
        int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (in < 0) {
            return;
        }
        struct stat st;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kInotifyToken;
        if (fstat(in, &st) != 0 || epoll_ctl(q->fd, EPOLL_CTL_ADD, in, &ev) != 0) {
            close(in);
            return;
        }
        q->inotify = in;
        q->inotifyDev = st.st_dev;
        q->inotifyIno = st.st_ino;
    }
    char path[40];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", e->fd);
    e->wd = inotify_add_watch(q->inotify, path, IN_MODIFY | IN_ATTRIB);
}

void unwatchFile(Queue* q, const FileEntry& e) {
    if (e.wd < 0 || q->inotify < 0) {
        return;
    }
    // inotify gives one watch per file: another descriptor of the same file in
    // this queue keeps it.
    for (const FileEntry& o : q->files) {
        if (&o == &e || o.wd != e.wd) {
            continue;
        }
        const Reg* r = regAt(q, o.fd);
        if (r && r->gen == o.gen) {
            return;
        }
    }
    inotify_rm_watch(q->inotify, e.wd);
}

void drainInotify(Queue* q) {
    if (q->inotify < 0) {
        return;
    }
    alignas(inotify_event) char buf[4096];
    while (read(q->inotify, buf, sizeof(buf)) > 0) {
    }
}

namespace {

// Whether the filters of e are ready; *size and *off what was seen.
void fileState(const Reg& r, const FileEntry& e, int64_t size, off_t off, bool* rd, bool* wr) {
    const Filter& f0 = r.f[0];
    const Filter& f1 = r.f[1];
    *rd = f0.added && f0.enabled && off >= 0 && size != off &&
          (!(f0.flags & EV_CLEAR) || size != e.seenSize[0] || off != e.seenOff);
    *wr = f1.added && f1.enabled && (!(f1.flags & EV_CLEAR) || size != e.seenSize[1]);
}

bool entryLive(const Queue* q, const FileEntry& e) {
    const Reg* r = regAt(q, e.fd);
    return r && r->gen == e.gen && r->kind == kFile && r->events != 0;
}

}  // namespace

bool filesReadyNow(Queue* q) {
    for (const FileEntry& e : q->files) {
        if (!entryLive(q, e)) {
            continue;
        }
        const Reg& r = *regAt(q, e.fd);
        if (!(r.f[0].added && r.f[0].enabled) && !(r.f[1].added && r.f[1].enabled)) {
            continue;
        }
        struct stat st;
        if (fstat(e.fd, &st) != 0 || st.st_dev != e.dev || st.st_ino != e.ino) {
            continue;
        }
        bool rd, wr;
        fileState(r, e, st.st_size, lseek(e.fd, 0, SEEK_CUR), &rd, &wr);
        if (rd || wr) {
            return true;
        }
    }
    return false;
}

// Regular files: looked at on every collection.
int deliverFiles(Queue* q, struct kevent* out, int room, uint64_t stamp) {
    q->filesReady = false;
    q->filesCapNs = 0;
    if (q->files.empty()) {
        return 0;
    }
    // Drop entries whose registration has gone, and find how long a sleep may last.
    int64_t cap = 0;
    for (size_t i = 0; i < q->files.size();) {
        const FileEntry& e = q->files[i];
        if (!entryLive(q, e)) {
            q->files[i] = q->files.back();
            q->files.pop_back();
            continue;
        }
        const Reg& r = *regAt(q, e.fd);
        int64_t c = 0;
        if (r.f[0].added && r.f[0].enabled) {
            c = e.wd >= 0 ? kFileSeekPollNs : kFilePollNs;
        }
        if (r.f[1].added && r.f[1].enabled && e.wd < 0) {
            c = kFilePollNs;
        }
        if (c > 0 && (cap == 0 || c < cap)) {
            cap = c;
        }
        i++;
    }
    q->filesCapNs = cap;
    const size_t count = q->files.size();
    if (count == 0) {
        return 0;
    }
    if (room == 0) {
        q->filesReady = true;  // not looked at: may be
        return 0;
    }
    int n = 0;
    const size_t start = q->filesNext % count;
    size_t k = 0;
    for (; k < count && n < room; k++) {
        FileEntry& e = q->files[(start + k) % count];
        if (!entryLive(q, e)) {
            continue;  // dropped earlier in this scan
        }
        Reg& r = *regAt(q, e.fd);
        bool wantRead = r.f[0].added && r.f[0].enabled;
        bool wantWrite = r.f[1].added && r.f[1].enabled;
        if (!wantRead && !wantWrite) {
            continue;
        }
        struct stat st;
        if (fstat(e.fd, &st) != 0 || st.st_dev != e.dev || st.st_ino != e.ino) {
            forget(q, e.fd);  // closed, or the number names another file now
            continue;
        }
        const int64_t size = st.st_size;
        const off_t off = wantRead ? lseek(e.fd, 0, SEEK_CUR) : -1;
        bool rd, wr;
        fileState(r, e, size, off, &rd, &wr);
        const bool readLevel = !(r.f[0].flags & (EV_CLEAR | EV_ONESHOT | EV_DISPATCH));
        const bool writeLevel = !(r.f[1].flags & (EV_CLEAR | EV_ONESHOT | EV_DISPATCH));
        const uint32_t gen = e.gen;
        const int fd = e.fd;
        if (rd) {
            if (r.f[0].stamp != stamp) {
                e.seenSize[0] = size;
                e.seenOff = off;
                fillEvent(q, fd, 0, false, size - off, out + n++, stamp);
            }
            if (readLevel) {
                q->filesReady = true;  // still ready after the report
            }
        }
        Reg* now = regAt(q, fd);
        if (wr && now && now->gen == gen && now->f[1].added) {
            if (n == room) {
                q->filesReady = true;
            } else if (now->f[1].stamp != stamp) {
                e.seenSize[1] = size;
                fillEvent(q, fd, 1, false, 0, out + n++, stamp);
            }
            if (writeLevel) {
                q->filesReady = true;
            }
        }
    }
    if (k < count) {
        q->filesReady = true;  // out of room before the end
    }
    q->filesNext = start + k;
    return n;
}

}  // namespace ovrel_kq
