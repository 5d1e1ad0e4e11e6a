// What the files of the Linux kqueue share: the per-queue state and the
// functions that one concern offers the others. Everything here runs under the
// queue's lock unless it says otherwise. See kqueue.cpp for how it fits together.
#ifndef OVREL_COMPAT_LINUX_KQUEUE_INTERNAL_H_
#define OVREL_COMPAT_LINUX_KQUEUE_INTERNAL_H_

#include "compat/linux/kqueue.h"

#include <poll.h>
#include <errno.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace ovrel_kq {

constexpr uint64_t kWakeToken = ~uint64_t(0);
// Carried by the item an identity check may make for a number's new file; never
// reported, and the item is deleted right after.
constexpr uint64_t kProbeToken = ~uint64_t(0) - 1;
constexpr uint32_t kEdgeEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
// Marks a registration that lives in user space only (regular files).
constexpr uint32_t kUserSpace = EPOLLWAKEUP;
constexpr uint32_t kReadyBits[2] = {EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR,
                                    EPOLLOUT | EPOLLHUP | EPOLLERR};
constexpr unsigned short kKeptFlags = EV_ONESHOT | EV_CLEAR | EV_DISPATCH | EV_RECEIPT;
constexpr unsigned short kKnownFlags =
    EV_ADD | EV_DELETE | EV_ENABLE | EV_DISABLE | EV_ONESHOT | EV_CLEAR | EV_RECEIPT | EV_DISPATCH;
// Output-only bits; FreeBSD strips them from changes, so a caller that reuses an
// event array as a change list is not punished for it.
constexpr unsigned short kOutputFlags = EV_ERROR | EV_EOF;
constexpr unsigned kUserKnownFflags = NOTE_FFCTRLMASK | NOTE_TRIGGER | NOTE_FFLAGSMASK;
// Kernel events taken per epoll wait; bounds the scratch buffer whatever capacity
// the caller claims.
constexpr int kMaxBatch = 1024;
// Tokens of the queue's own items in its epoll set, never reported.
constexpr uint64_t kInotifyToken = ~uint64_t(0) - 2;
// How long a blocking wait sleeps at most while a regular file is watched without
// inotify (no /proc, or no watch to be had), and while a file's read filter waits
// for the offset to move, which nothing announces.
constexpr int64_t kFilePollNs = 5 * 1000 * 1000;
constexpr int64_t kFileSeekPollNs = 250 * 1000 * 1000;
// How long a blocking wait sleeps at most while a TCP write filter waits for its
// low-water mark: Linux signals new send space only after a write has failed.
constexpr int64_t kLowatPollNs = 10 * 1000 * 1000;

enum Kind : uint8_t { kOther, kSocket, kFifo, kFile };
// What a socket is, found out the first time it matters.
enum Sub : uint8_t { kSubUnknown, kSubTcp, kSubUnixStream, kSubOther };

// What a wait looks at for every event is kept small and together; ext, mostly
// zero, sits apart and is only read when it is not.
struct Filter {
    void* udata;
    uint64_t stamp;  // the kevent() call that last handed it out
    int64_t lowat;   // NOTE_LOWAT; 0 for none
    unsigned short flags;
    bool added;
    bool enabled;
    bool carried;
    bool hasExt;
    bool lowatWait;  // in the queue's lowat list
};

// One per watched descriptor and queue, reached through the queue's table of
// pointers. A registration that is forgotten goes to the queue's dead list and is
// released when the kevent() call that dropped it ends, so a reference taken
// earlier in the same call never dangles.
struct Reg {
    uint32_t gen;
    uint32_t events;  // as registered in the epoll set; 0 when not registered
    Kind kind;
    Sub sub;
    bool listener;    // FIONREAD said EINVAL: a listening socket
    ino_t listenIno;  // a Unix-domain listener's, for the diagnostics
    Filter f[2];      // [0] read, [1] write
    uint64_t ext[2][4];
    Reg* nextDead;
};

struct UserEvent {
    uintptr_t ident;
    void* udata;
    uint64_t ext[4];
    uint64_t stamp;
    int64_t data;
    unsigned fflags;
    unsigned short flags;
    bool enabled;
    bool triggered;
    bool gone;  // a delivered EV_ONESHOT, removed once the scan is over
};

struct Carry {
    int fd;
    uint32_t gen;
    int fi;
};

struct FileEntry {
    int fd;
    uint32_t gen;
    dev_t dev;  // to notice that the number names another file now
    ino_t ino;
    int wd;               // inotify watch; -1 for none
    int64_t seenSize[2];  // EV_CLEAR: what the filter last reported
    int64_t seenOff;
};

struct Queue {
    std::mutex mu;
    int fd = -1;
    std::atomic<bool> open{false};
    std::atomic<uint64_t> epoch{0};
    Queue* nextAll = nullptr;  // every queue object ever made, for the close hook
    std::vector<Reg*> regs;    // indexed by descriptor; null where nothing is watched
    size_t nregs = 0;          // non-null entries of regs
    Reg* dead = nullptr;
    Reg* spare = nullptr;  // a few released registrations kept for the next EV_ADD
    int nspare = 0;
    std::vector<UserEvent> users;
    size_t userNext = 0;     // where the next scan of the user events starts
    bool usersLast = false;  // user events took all the room last time: others first now
    std::vector<Carry> carry;
    size_t carryNext =
        0;  // where the next re-check starts: no carried entry waits behind others forever
    std::vector<Carry> lowat;  // write filters waiting for their mark
    std::vector<FileEntry> files;
    size_t filesNext = 0;
    bool filesReady = false;  // a file filter was ready at the last look
    int64_t filesCapNs = 0;   // how long a sleep may last given the files; 0: no limit
    int inotify = -1;
    dev_t inotifyDev = 0;  // to tell, after a fork, that the number is still ours
    ino_t inotifyIno = 0;
    int diag = -1;  // socket diagnostics; -2 once known not to work
    dev_t diagDev = 0;
    ino_t diagIno = 0;
    uint32_t diagSeq = 0;
    std::vector<pollfd> pfds;
    std::vector<epoll_event> scratch;
    bool scratchBusy = false;
    uint32_t nextGen = 1;
    uint64_t calls = 0;
    int waiters = 0;  // threads asleep in this incarnation of the queue
    bool armed = false;
    bool watched = false;  // another queue has a read filter on this one
};

inline Reg* regAt(const Queue* q, int fd) {
    return fd >= 0 && size_t(fd) < q->regs.size() ? q->regs[size_t(fd)] : nullptr;
}

// ---- queue table and identity (kqueue.cpp) ----

extern std::mutex gMu;
extern int gMarker;
constexpr int kChunkShift = 10;
constexpr int kChunkSize = 1 << kChunkShift;
constexpr int kChunks = 1 << 12;
extern std::atomic<std::atomic<Queue*>*> gChunks[kChunks];
extern std::atomic<Queue*> gAll;

Queue* findQueue(int fd);
int markerCtl(int epfd, int op, uint32_t events);
void resetState(Queue* q);
bool stillOurs(Queue* q);
void settleMarker(Queue* q);
// Releases the registrations forgotten during the call; at its end.
void releaseDead(Queue* q);

// ---- registration and trigger modes (registration.cpp) ----

uint32_t wantedEvents(const Reg& r);
void uncarry(Queue* q, int fd, int fi);
// Out of both the carried list and the list of filters waiting for their mark.
void dropListed(Queue* q, int fd, int fi);
void carry(Queue* q, int fd, int fi);
// Drops every filter of fd in q, in user space only.
void forget(Queue* q, int fd);
// Drops every filter of fd in q and its epoll item, for the close hook.
void dropForClose(Queue* q, int fd);
Reg* newReg(Queue* q);
int stillRegistered(Queue* q, int fd, const Reg& r);
int syncReg(Queue* q, int fd);
int applyFd(Queue* q, const struct kevent& c, unsigned short fl);

// ---- user-space sources (sources.cpp) ----

FileEntry* fileEntry(Queue* q, int fd, uint32_t gen);
void markWatched(Queue* outer, int fd);
int applyUser(Queue* q, const struct kevent& c, unsigned short fl);
bool usersPending(const Queue* q);
int deliverUsers(Queue* q, struct kevent* out, int room, uint64_t stamp);
int deliverFiles(Queue* q, struct kevent* out, int room, uint64_t stamp);
// A file entry is made or dropped: the inotify side of it.
void watchFile(Queue* q, FileEntry* e);
void unwatchFile(Queue* q, const FileEntry& e);
void drainInotify(Queue* q);
// Whether an enabled file filter is ready now, without handing anything out.
bool filesReadyNow(Queue* q);

// ---- the data probes (probes.cpp) ----

// Bytes readable; -1 when fd has been closed under us, -2 when it is not ready after all.
// FIONREAD answers for all but listening sockets; this is on every read event.
int64_t readDataSlow(Queue* q, int fd, Reg& r, int err);
inline int64_t readData(Queue* q, int fd, Reg& r, bool eof) {
    if (r.kind == kOther) {
        return 1;
    }
    if (!r.listener) {
        int v = 0;
        if (ioctl(fd, FIONREAD, &v) == 0) {
            return v > 0 ? v : (eof ? 0 : 1);
        }
        return readDataSlow(q, fd, r, errno);
    }
    return readDataSlow(q, fd, r, 0);
}
int64_t writeData(int fd, Kind kind);
// Whether this side of a socket has been shut down for sending.
bool sendShut(int fd, Reg& r);
Sub subOf(int fd);

// ---- collection and fairness (collect.cpp) ----

enum Emit { kNotReady, kEmitted, kStale };
void fillEvent(Queue* q, int fd, int fi, bool eof, int64_t data, struct kevent* out,
               uint64_t stamp);
int collect(Queue* q, struct kevent* out, int nevents, const timespec* timeout);

// ---- fork (fork.cpp) ----

void installForkHandlers();
// In a child of fork(): whether fd, recorded as dev/ino, is still that file.
bool sameFile(int fd, dev_t dev, ino_t ino);

}  // namespace ovrel_kq

#endif
