// fork(): the child gets no queue.

#include "compat/linux/kqueue/internal.h"

#include <errno.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace ovrel_kq {

// ---- fork ----

bool sameFile(int fd, dev_t dev, ino_t ino) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

namespace {

void beforeFork() { gMu.lock(); }

void afterForkParent() { gMu.unlock(); }

// Whether fd is one of our epoll sets: only those hold the wake marker, so adding
// it again fails with EEXIST there. Anywhere else the add fails (not an epoll
// set) or makes an item with no events that is removed at once.
bool holdsMarker(int fd) {
    if (markerCtl(fd, EPOLL_CTL_ADD, 0) == 0) {
        markerCtl(fd, EPOLL_CTL_DEL, 0);
        return false;
    }
    return errno == EEXIST;
}

// The child gets no queue: close them and abandon their objects, whose locks may
// be held by threads that do not exist here. Only what is proven ours is closed:
// a queue closed with a plain close(2) may have left its number to a pipe. Its
// epoll set is shared with the parent, so the proof must not change it.
void afterForkChild() {
    for (auto& slot : gChunks) {
        std::atomic<Queue*>* chunk = slot.load(std::memory_order_relaxed);
        if (!chunk) {
            continue;
        }
        for (int i = 0; i < kChunkSize; i++) {
            Queue* q = chunk[i].load(std::memory_order_relaxed);
            if (!q) {
                continue;
            }
            if (q->open.load(std::memory_order_relaxed) && holdsMarker(q->fd)) {
                if (sameFile(q->inotify, q->inotifyDev, q->inotifyIno)) {
                    close(q->inotify);
                }
                if (sameFile(q->diag, q->diagDev, q->diagIno)) {
                    close(q->diag);
                }
                close(q->fd);
            }
            chunk[i].store(nullptr, std::memory_order_relaxed);
        }
    }
    gAll.store(nullptr, std::memory_order_relaxed);
    gMu.unlock();
}

}  // namespace

void installForkHandlers() { pthread_atfork(beforeFork, afterForkParent, afterForkChild); }

}  // namespace ovrel_kq
