// What lives in user space only: user events and regular files.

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

// ---- user events ----

int apply_user(Queue* q, const struct kevent& c, unsigned short fl) {
    if (c.fflags & ~kUserKnownFflags) return EINVAL;
    UserEvent* u = nullptr;
    size_t idx = 0;
    for (; idx < q->users.size(); idx++) {
        if (q->users[idx].ident == c.ident && !q->users[idx].gone) {
            u = &q->users[idx];
            break;
        }
    }
    if (!u) {
        if ((fl & EV_DELETE) || !(fl & EV_ADD)) return ENOENT;
        UserEvent n{};
        n.ident = c.ident;
        n.udata = c.udata;
        for (int i = 0; i < 4; i++) n.ext[i] = c.ext[i];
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
    if (c.fflags & NOTE_TRIGGER) u->triggered = true;
    unsigned user = c.fflags & NOTE_FFLAGSMASK;
    switch (c.fflags & NOTE_FFCTRLMASK) {
        case NOTE_FFAND: u->fflags &= user; break;
        case NOTE_FFOR: u->fflags |= user; break;
        case NOTE_FFCOPY: u->fflags = user; break;
        default: break;
    }
    u->data = c.data;
    if (fl & EV_CLEAR) u->triggered = false;
    if (fl & (EV_ADD | EV_ENABLE)) u->enabled = true;
    if (fl & EV_DISABLE) u->enabled = false;
    return 0;
}

// Round-robin from where the last scan stopped, so that a level event that stays
// triggered does not keep the others out when room is short.
int deliver_users(Queue* q, struct kevent* out, int room, uint64_t stamp) {
    const size_t count = q->users.size();
    if (count == 0 || room == 0) return 0;
    int n = 0;
    bool any_gone = false;
    const size_t start = q->user_next % count;
    size_t k = 0;
    for (; k < count && n < room; k++) {
        UserEvent& u = q->users[(start + k) % count];
        if (!u.enabled || !u.triggered || u.gone || u.stamp == stamp) continue;
        struct kevent& e = out[n++];
        e.ident = u.ident;
        e.filter = EVFILT_USER;
        e.flags = u.flags;
        e.fflags = u.fflags;
        e.data = u.data;
        e.udata = u.udata;
        for (int i = 0; i < 4; i++) e.ext[i] = u.ext[i];
        u.stamp = stamp;
        if (u.flags & EV_CLEAR) u.triggered = false;
        if (u.flags & EV_DISPATCH) u.enabled = false;
        if (u.flags & EV_ONESHOT) {
            u.gone = true;
            any_gone = true;
        }
    }
    q->user_next = start + k;
    if (any_gone) {
        q->users.erase(std::remove_if(q->users.begin(), q->users.end(),
                                      [](const UserEvent& u) { return u.gone; }),
                       q->users.end());
    }
    return n;
}

// Regular files: looked at on every collection, as nothing else tells of a change.
int deliver_files(Queue* q, struct kevent* out, int room, uint64_t stamp) {
    if (q->files.empty()) return 0;
    // Drop entries whose registration has gone.
    for (size_t i = 0; i < q->files.size();) {
        const FileEntry& e = q->files[i];
        bool ok = size_t(e.fd) < q->regs.size() && q->regs[e.fd].gen == e.gen &&
                  q->regs[e.fd].kind == kFile && q->regs[e.fd].events != 0;
        if (ok) {
            i++;
        } else {
            q->files[i] = q->files.back();
            q->files.pop_back();
        }
    }
    const size_t count = q->files.size();
    if (count == 0 || room == 0) return 0;
    int n = 0;
    const size_t start = q->files_next % count;
    size_t k = 0;
    for (; k < count && n < room; k++) {
        FileEntry& e = q->files[(start + k) % count];
        Reg& r = q->regs[e.fd];
        if (r.gen != e.gen || r.events == 0) continue;  // dropped earlier in this scan
        bool want_read = r.f[0].added && r.f[0].enabled && r.f[0].stamp != stamp;
        bool want_write = r.f[1].added && r.f[1].enabled && r.f[1].stamp != stamp;
        if (!want_read && !want_write) continue;
        struct stat st;
        if (fstat(e.fd, &st) != 0 || st.st_dev != e.dev || st.st_ino != e.ino) {
            forget(q, e.fd);  // closed, or the number names another file now
            continue;
        }
        const int64_t size = st.st_size;
        if (want_read) {
            off_t off = lseek(e.fd, 0, SEEK_CUR);
            Filter& f = r.f[0];
            bool ready = off >= 0 && size != off;
            if (ready && (f.flags & EV_CLEAR)) ready = size != e.seen_size[0] || off != e.seen_off;
            if (ready) {
                e.seen_size[0] = size;
                e.seen_off = off;
                fill_event(q, e.fd, 0, false, size - off, out + n++, stamp);
            }
        }
        if (want_write && n < room && r.gen == e.gen && r.f[1].added) {
            Filter& f = r.f[1];
            bool ready = !(f.flags & EV_CLEAR) || size != e.seen_size[1];
            if (ready) {
                e.seen_size[1] = size;
                fill_event(q, e.fd, 1, false, 0, out + n++, stamp);
            }
        }
    }
    q->files_next = start + k;
    return n;
}

}  // namespace ovrel_kq
