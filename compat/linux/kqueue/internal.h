// What the files of the Linux kqueue share: the per-queue state and the
// functions that one concern offers the others. Everything here runs under the
// queue's lock unless it says otherwise. See kqueue.cpp for how it fits together.
#ifndef OVREL_COMPAT_LINUX_KQUEUE_INTERNAL_H_
#define OVREL_COMPAT_LINUX_KQUEUE_INTERNAL_H_

#include "compat/linux/kqueue.h"

#include <poll.h>
#include <sys/epoll.h>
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
constexpr unsigned short kKnownFlags = EV_ADD | EV_DELETE | EV_ENABLE | EV_DISABLE | EV_ONESHOT |
                                       EV_CLEAR | EV_RECEIPT | EV_DISPATCH;
// Output-only bits; FreeBSD strips them from changes, so a caller that reuses an
// event array as a change list is not punished for it.
constexpr unsigned short kOutputFlags = EV_ERROR | EV_EOF;
constexpr unsigned kUserKnownFflags = NOTE_FFCTRLMASK | NOTE_TRIGGER | NOTE_FFLAGSMASK;
// Kernel events taken per epoll wait; bounds the scratch buffer whatever capacity
// the caller claims.
constexpr int kMaxBatch = 1024;
// How long a blocking wait sleeps at most while a regular file is watched.
constexpr int64_t kFilePollNs = 5 * 1000 * 1000;

enum Kind : uint8_t { kOther, kSocket, kFifo, kFile };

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
    bool has_ext;
};

struct Reg {
    uint32_t gen;
    uint32_t events;  // as registered in the epoll set; 0 when not registered
    Kind kind;
    Filter f[2];  // [0] read, [1] write
    uint64_t ext[2][4];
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
    int64_t seen_size[2];  // EV_CLEAR: what the filter last reported
    int64_t seen_off;
};

struct Queue {
    std::mutex mu;
    int fd = -1;
    std::atomic<bool> open{false};
    std::atomic<uint64_t> epoch{0};
    std::vector<Reg> regs;  // indexed by descriptor
    std::vector<UserEvent> users;
    size_t user_next = 0;     // where the next scan of the user events starts
    bool users_last = false;  // user events took all the room last time: others first now
    std::vector<Carry> carry;
    size_t carry_next = 0;  // where the next re-check starts: no carried entry waits behind others forever
    std::vector<FileEntry> files;
    size_t files_next = 0;
    std::vector<pollfd> pfds;
    std::vector<epoll_event> scratch;
    bool scratch_busy = false;
    uint32_t next_gen = 1;
    uint64_t calls = 0;
    int waiters = 0;
    bool armed = false;
    bool watched = false;  // another queue has a read filter on this one
};

// ---- queue table and identity (kqueue.cpp) ----

extern std::mutex g_mu;
extern int g_marker;
constexpr int kChunkShift = 10;
constexpr int kChunkSize = 1 << kChunkShift;
constexpr int kChunks = 1 << 12;
extern std::atomic<std::atomic<Queue*>*> g_chunks[kChunks];

Queue* find_queue(int fd);
int marker_ctl(int epfd, int op, uint32_t events);
void reset_state(Queue* q);
bool still_ours(Queue* q);
void settle_marker(Queue* q);

// ---- registration and trigger modes (registration.cpp) ----

uint32_t wanted_events(const Reg& r);
void uncarry(Queue* q, int fd, int fi);
void carry(Queue* q, int fd, int fi);
void forget(Queue* q, int fd);
int still_registered(Queue* q, int fd, const Reg& r);
int sync_reg(Queue* q, int fd);
int apply_fd(Queue* q, const struct kevent& c, unsigned short fl);

// ---- user-space sources (sources.cpp) ----

FileEntry* file_entry(Queue* q, int fd, uint32_t gen);
void mark_watched(Queue* outer, int fd);
int apply_user(Queue* q, const struct kevent& c, unsigned short fl);
bool users_pending(const Queue* q);
int deliver_users(Queue* q, struct kevent* out, int room, uint64_t stamp);
int deliver_files(Queue* q, struct kevent* out, int room, uint64_t stamp);

// ---- the data probes (probes.cpp) ----

extern std::mutex g_diag_mu;
extern int g_diag;
// Bytes readable; -1 when fd has been closed under us, -2 when it is not ready after all.
int64_t read_data(int fd, const Reg& r, bool eof);
int64_t write_data(int fd, Kind kind);

// ---- collection and fairness (collect.cpp) ----

void fill_event(Queue* q, int fd, int fi, bool eof, int64_t data, struct kevent* out, uint64_t stamp);
int collect(Queue* q, struct kevent* out, int nevents, const timespec* timeout);

// ---- fork (fork.cpp) ----

void install_fork_handlers();

}  // namespace ovrel_kq

#endif
