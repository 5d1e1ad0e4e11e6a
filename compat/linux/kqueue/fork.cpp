// fork(): the child gets no queue.

#include "compat/linux/kqueue/internal.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace ovrel_kq {

// ---- fork ----

void before_fork() {
    g_mu.lock();
    g_diag_mu.lock();
}

void after_fork_parent() {
    g_diag_mu.unlock();
    g_mu.unlock();
}

// The child gets no queue: close them all and abandon their objects, whose locks
// may be held by threads that do not exist here.
void after_fork_child() {
    for (auto& slot : g_chunks) {
        std::atomic<Queue*>* chunk = slot.load(std::memory_order_relaxed);
        if (!chunk) continue;
        for (int i = 0; i < kChunkSize; i++) {
            Queue* q = chunk[i].load(std::memory_order_relaxed);
            if (!q) continue;
            if (q->open.load(std::memory_order_relaxed)) close(q->fd);
            chunk[i].store(nullptr, std::memory_order_relaxed);
        }
    }
    if (g_diag >= 0) close(g_diag);  // shared with the parent: answers would mix
    g_diag = -1;
    g_diag_mu.unlock();
    g_mu.unlock();
}


void install_fork_handlers() { pthread_atfork(before_fork, after_fork_parent, after_fork_child); }

}  // namespace ovrel_kq
