// Linux stand-ins for the BSD-only socket interfaces (see bsd_socket.h for the
// mapping of each).

#include "compat/linux/bsd_socket.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdint.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace {

// Linux moves at most this much in one sendfile(2) call.
constexpr size_t kMaxSendfileChunk = 0x7ffff000;

// The filters BSD has built in that a listener here can take.
const char* const kKnownFilters[] = {"dataready", "httpready"};
constexpr int kNoFilter = -1;

// SO_SNDLOWAT until set: BSD's MCLBYTES.
constexpr int kDefaultSendLowat = 2048;

// ---- sendfile ---------------------------------------------------------------

// Writes every byte of iov, one element at a time so that a partial write
// never needs a modified copy of the caller's array. On failure *sent holds
// what went before it. MSG_NOSIGNAL: BSD's sendfile raises no SIGPIPE.
int writeAll(int s, const struct iovec* iov, int count, off_t* sent) {
    for (int i = 0; i < count; ++i) {
        const char* base = static_cast<const char*>(iov[i].iov_base);
        size_t left = iov[i].iov_len;
        while (left > 0) {
            ssize_t n = send(s, base, left, MSG_NOSIGNAL);
            if (n < 0) {
                return -1;
            }
            base += n;
            left -= static_cast<size_t>(n);
            *sent += n;
        }
    }
    return 0;
}

bool badVector(const struct iovec* iov, int count) {
    return count < 0 || (count > 0 && iov == nullptr);
}

bool hasBytes(const struct iovec* iov, int count) {
    for (int i = 0; i < count; ++i) {
        if (iov[i].iov_len > 0) {
            return true;
        }
    }
    return false;
}

// The segment counters Linux has had since 4.2 sit at a fixed place in the
// kernel's tcp_info. glibc's struct of that name ends before them in older
// releases and goes on past them in newer ones, so it is read only for its
// start, which every release shares, and the counter at its kernel offset.
constexpr size_t kTcpInfoSegsOut = 136;
union TcpInfo {
    struct tcp_info base;
    unsigned char bytes[kTcpInfoSegsOut + sizeof(uint32_t)];
};
static_assert(offsetof(struct tcp_info, tcpi_total_retrans) + sizeof(uint32_t) <= kTcpInfoSegsOut,
              "Linux's tcp_info layout");

// Where a stream socket stands, in BSD's terms.
enum class SendState {
    kConnected,     // Linux's own send decides
    kListening,     // ENOTCONN, even when nothing is to be sent
    kNotConnected,  // ENOTCONN once there is something to send
    kCannotSend,    // EPIPE once there is something to send: BSD's SBS_CANTSENDMORE
};

// Also checks that s is a stream socket (EBADF, ENOTSOCK, EINVAL otherwise).
// For TCP, TCP_INFO tells it all in one call, without touching the pending
// socket error, which BSD leaves for a later read after answering EPIPE. A
// connection that is gone, reset or refused alike, leaves Linux's socket
// closed with segments counted; one that never started has none. Other stream
// sockets (Unix-domain) only need the listening check: Linux's answers are
// BSD's there.
int sendState(int s, SendState* state) {
    TcpInfo info;
    memset(&info, 0, sizeof(info));
    socklen_t len = sizeof(info);
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) < 0) {
        if (errno == EBADF || errno == ENOTSOCK) {
            return -1;
        }
    } else {
        uint32_t segsOut = 0;
        if (len >= kTcpInfoSegsOut + sizeof(segsOut)) {
            memcpy(&segsOut, info.bytes + kTcpInfoSegsOut, sizeof(segsOut));
        }
        bool started = info.base.tcpi_rtt != 0 || segsOut != 0;
        switch (info.base.tcpi_state) {
            case TCP_ESTABLISHED:
            case TCP_CLOSE_WAIT: *state = SendState::kConnected; break;
            case TCP_LISTEN: *state = SendState::kListening; break;
            case TCP_SYN_SENT:
            case TCP_SYN_RECV: *state = SendState::kNotConnected; break;
            case TCP_CLOSE:
                *state = started ? SendState::kCannotSend : SendState::kNotConnected;
                break;
            default:  // shut down for sending: FIN_WAIT1/2, CLOSING, LAST_ACK, TIME_WAIT
                *state = SendState::kCannotSend;
                break;
        }
        return 0;
    }
    // Linux would also copy into pipes and files; BSD sends to stream sockets only.
    int type = 0;
    len = sizeof(type);
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) < 0) {
        return -1;
    }
    if (type != SOCK_STREAM) {
        errno = EINVAL;
        return -1;
    }
    int protocol = 0;
    len = sizeof(protocol);
    if (getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) < 0) {
        return -1;
    }
    if (protocol == IPPROTO_SCTP) {
        errno = EINVAL;  // BSD refuses SCTP's stream sockets too
        return -1;
    }
    int listening = 0;
    len = sizeof(listening);
    if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) < 0) {
        return -1;
    }
    *state = listening ? SendState::kListening : SendState::kConnected;
    return 0;
}

// Linux answers EPIPE for a Unix-domain stream socket that never had a peer
// as for one whose peer is gone; BSD keeps EPIPE for the second.
void reportSendFailure(int s) {
    if (errno != EPIPE) {
        return;
    }
    struct sockaddr_storage peer;
    socklen_t len = sizeof(peer);
    if (getpeername(s, reinterpret_cast<struct sockaddr*>(&peer), &len) == 0 || errno != ENOTCONN) {
        errno = EPIPE;
        return;
    }
    int protocol = 0;
    len = sizeof(protocol);
    bool tcp =
        getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == IPPROTO_TCP;
    errno = tcp ? EPIPE : ENOTCONN;
}

// Linux's sendfile(2) signals SIGPIPE along with EPIPE, and has no
// MSG_NOSIGNAL; BSD's raises none. The signal is held back in this thread for
// the call, and the one the call raised, if any, is taken back before the mask
// is restored. One that was already pending is left alone: signals of a kind
// do not queue, so taking "ours" would take that one.
class SigpipeHeldBack {
public:
    SigpipeHeldBack() {
        sigemptyset(&pipeOnly_);
        sigaddset(&pipeOnly_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly_, &previous_);
        if (sigismember(&previous_, SIGPIPE)) {
            // Only a thread that already blocked it can have one pending.
            sigset_t pending;
            alreadyPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
        }
    }
    ~SigpipeHeldBack() {
        int saved = errno;
        if (raised_ && !alreadyPending_) {
            struct timespec none = {0, 0};
            while (sigtimedwait(&pipeOnly_, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        errno = saved;
    }
    void raisedIfEpipe() { raised_ = raised_ || errno == EPIPE; }

private:
    sigset_t pipeOnly_;
    sigset_t previous_;
    bool alreadyPending_ = false;
    bool raised_ = false;
};

// The file part, through Linux's zero-copy sendfile(2).
int sendFileBytes(int fd, int s, off_t offset, size_t left, off_t* sent) {
    SigpipeHeldBack heldBack;
    off_t position = offset;
    while (left > 0) {
        off_t at = position;
        ssize_t n = ::sendfile(s, fd, &at, left < kMaxSendfileChunk ? left : kMaxSendfileChunk);
        if (n < 0) {
            heldBack.raisedIfEpipe();
            // A reset that came in between the state check and this call:
            // Linux has taken it off the socket to report it here. It stays
            // ECONNRESET rather than turn into EPIPE and leave a later read
            // a clean end of stream.
            reportSendFailure(s);
            return -1;
        }
        if (n == 0) {
            break;  // end of file: BSD reports success with what was sent
        }
        position += n;
        left -= static_cast<size_t>(n);
        *sent += n;
    }
    return 0;
}

// The checks run in the order of BSD's: the arguments, the source (readable,
// then a regular file), the destination (a stream socket, not listening), and
// only when there is something to send the connection's state.
int sendFileBody(int fd, int s, off_t offset, size_t nbytes, const struct sf_hdtr* hdtr,
                 off_t* sent) {
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (hdtr != nullptr &&
        (badVector(hdtr->headers, hdtr->hdr_cnt) || badVector(hdtr->trailers, hdtr->trl_cnt))) {
        errno = EINVAL;
        return -1;
    }
    int mode = fcntl(fd, F_GETFL);
    if (mode < 0) {
        return -1;
    }
    if ((mode & O_PATH) != 0 || (mode & O_ACCMODE) == O_WRONLY) {
        errno = EBADF;  // BSD takes the source for reading before looking at it
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    SendState state;
    if (sendState(s, &state) < 0) {
        return -1;
    }
    if (state == SendState::kListening) {
        errno = ENOTCONN;
        return -1;
    }

    // "To the end of the file" is fixed when the call starts, so that a file
    // that keeps growing cannot keep the call going.
    // An offset at or past the end sends nothing and succeeds, as on BSD;
    // Linux would refuse offsets beyond its largest file size or near the
    // top of off_t.
    size_t rest = offset < st.st_size ? static_cast<size_t>(st.st_size - offset) : 0;
    size_t left = nbytes == 0 || rest == 0 ? rest : nbytes;
    bool anything = left > 0 || (hdtr != nullptr && (hasBytes(hdtr->headers, hdtr->hdr_cnt) ||
                                                     hasBytes(hdtr->trailers, hdtr->trl_cnt)));
    if (!anything) {
        return 0;
    }
    if (state == SendState::kNotConnected) {
        errno = ENOTCONN;
        return -1;
    }
    if (state == SendState::kCannotSend) {
        errno = EPIPE;
        return -1;
    }

    if (hdtr != nullptr && writeAll(s, hdtr->headers, hdtr->hdr_cnt, sent) < 0) {
        reportSendFailure(s);
        return -1;
    }
    if (sendFileBytes(fd, s, offset, left, sent) < 0) {
        return -1;
    }
    if (hdtr != nullptr && writeAll(s, hdtr->trailers, hdtr->trl_cnt, sent) < 0) {
        reportSendFailure(s);
        return -1;
    }
    return 0;
}

// ---- state the process keeps for a socket ----------------------------------

// What Linux has no place for in the socket itself: SO_SNDLOWAT, and the
// accept filter of a listener that is neither TCP nor Unix-domain. It belongs
// to the socket, not to one descriptor of it, as on BSD: a dup sees it, and a
// new socket that gets a closed one's number does not. Entries are keyed by
// the socket's cookie, which Linux never hands out twice while it runs,
// together with its inode; kernels without cookies have the inode alone, which
// is unique while the socket lives.
struct SocketId {
    uint64_t cookie;  // 0 where the kernel has no SO_COOKIE
    dev_t dev;
    ino_t ino;
};

struct SocketState {
    SocketId id;
    int fd;         // where the socket was last seen; a hint only, the number may be reused
    int filter;     // index into kKnownFilters, or kNoFilter
    int sendLowat;  // 0 while never set
};

// A growing array under one lock: options are set and read rarely, and a
// lookup is a scan. Entries of closed sockets are dropped by a sweep once the
// array has doubled since the last one, so it never holds more than about twice
// the sockets alive with state (plus a few), and each addition costs O(1)
// checks on average.
struct SocketStates {
    SocketState* entries;
    size_t count;
    size_t capacity;
    size_t sweepAt;
};

constexpr size_t kFirstSweep = 16;

SocketStates states = {nullptr, 0, 0, kFirstSweep};
pthread_mutex_t statesLock = PTHREAD_MUTEX_INITIALIZER;

// The table dies with the library: dlclose must not leave it behind.
__attribute__((destructor)) void releaseSocketStates() {
    free(states.entries);
    states.entries = nullptr;
    states.count = states.capacity = 0;
}

bool sameSocket(const SocketId& a, const SocketId& b) {
    return a.cookie == b.cookie && a.dev == b.dev && a.ino == b.ino;
}

bool before(const SocketId& a, const SocketId& b) {
    if (a.ino != b.ino) {
        return a.ino < b.ino;
    }
    if (a.dev != b.dev) {
        return a.dev < b.dev;
    }
    return a.cookie < b.cookie;
}

// The identity of the socket behind fd; -1 with errno (EBADF, ENOTSOCK) for
// anything else.
int socketId(int fd, SocketId* id) {
    struct stat st;
    if (fstat(fd, &st) < 0) {
        return -1;
    }
    if (!S_ISSOCK(st.st_mode)) {
        errno = ENOTSOCK;
        return -1;
    }
    uint64_t cookie = 0;
    socklen_t len = sizeof(cookie);
    if (getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) < 0) {
        cookie = 0;
    }
    id->cookie = cookie;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    return 0;
}

bool seenAt(const SocketState& entry, int fd) {
    SocketId id;
    return fd >= 0 && socketId(fd, &id) == 0 && sameSocket(id, entry.id);
}

// Callers hold statesLock. An entry is kept while some descriptor of this
// process still holds its socket: its hint is tried first; the others are
// sought in one pass over the open descriptors, so a sweep costs one look at
// each descriptor, however many entries went. Without /proc nothing can be
// proven gone, and everything stays.
void sweepClosedSockets() {
    size_t confirmed = 0;
    for (size_t i = 0; i < states.count; ++i) {
        if (seenAt(states.entries[i], states.entries[i].fd)) {
            std::swap(states.entries[confirmed++], states.entries[i]);
        }
    }
    SocketState* unsure = states.entries + confirmed;
    SocketState* end = states.entries + states.count;
    DIR* dir = unsure == end ? nullptr : opendir("/proc/self/fd");
    if (dir != nullptr) {
        std::sort(unsure, end,
                  [](const SocketState& a, const SocketState& b) { return before(a.id, b.id); });
        for (SocketState* e = unsure; e != end; ++e) {
            e->fd = -1;
        }
        int own = dirfd(dir);
        while (struct dirent* d = readdir(dir)) {
            char* last = nullptr;
            long fd = strtol(d->d_name, &last, 10);
            SocketId id;
            if (last == d->d_name || *last != '\0' || fd == own ||
                socketId(static_cast<int>(fd), &id) < 0) {
                continue;
            }
            SocketState* found = std::lower_bound(
                unsure, end, id,
                [](const SocketState& e, const SocketId& x) { return before(e.id, x); });
            if (found != end && sameSocket(found->id, id)) {
                found->fd = static_cast<int>(fd);
            }
        }
        closedir(dir);
        size_t kept = confirmed;
        for (SocketState* e = unsure; e != end; ++e) {
            if (e->fd >= 0) {
                states.entries[kept++] = *e;
            }
        }
        states.count = kept;
    }
    states.sweepAt = states.count * 2 > kFirstSweep ? states.count * 2 : kFirstSweep;
}

// Callers hold statesLock.
SocketState* findState(const SocketId& id, int fd) {
    for (size_t i = 0; i < states.count; ++i) {
        if (sameSocket(states.entries[i].id, id)) {
            states.entries[i].fd = fd;
            return &states.entries[i];
        }
    }
    return nullptr;
}

// Callers hold statesLock. The socket's entry, a new empty one if it had
// none; ENOMEM only when memory runs out, as a failed allocation does on BSD.
SocketState* stateFor(const SocketId& id, int fd) {
    SocketState* found = findState(id, fd);
    if (found != nullptr) {
        return found;
    }
    if (states.count >= states.sweepAt) {
        sweepClosedSockets();
    }
    if (states.count == states.capacity) {
        size_t capacity = states.capacity == 0 ? kFirstSweep : states.capacity * 2;
        void* grown = realloc(states.entries, capacity * sizeof(SocketState));
        if (grown == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        states.entries = static_cast<SocketState*>(grown);
        states.capacity = capacity;
    }
    SocketState* entry = &states.entries[states.count++];
    entry->id = id;
    entry->fd = fd;
    entry->filter = kNoFilter;
    entry->sendLowat = 0;
    return entry;
}

// Callers hold statesLock. An entry that holds nothing any more goes.
void dropIfEmpty(SocketState* entry) {
    if (entry->filter == kNoFilter && entry->sendLowat == 0) {
        *entry = states.entries[--states.count];
    }
}

int unlocked(int result) {
    int saved = errno;
    pthread_mutex_unlock(&statesLock);
    errno = saved;
    return result;
}

// Copies an option value out as BSD does: as much of it as the caller has
// room for, the length set to what was copied.
int copyOut(const void* value, size_t size, void* optval, socklen_t* optlen) {
    if (optval == nullptr || optlen == nullptr) {
        errno = EFAULT;
        return -1;
    }
    size_t length = *optlen < size ? *optlen : size;
    memcpy(optval, value, length);
    *optlen = static_cast<socklen_t>(length);
    return 0;
}

// ---- SO_SNDLOWAT ------------------------------------------------------------

// Linux keeps its SO_SNDLOWAT at 1 and refuses to change it, so BSD's is kept
// here. The value is only read back: nothing on Linux waits for it. BSD holds
// it at most at the send buffer's size, also when the buffer shrinks later.
int sendBufferSize(int s) {
    int size = 0;
    socklen_t len = sizeof(size);
    return getsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, &len) < 0 ? -1 : size;
}

int setSendLowat(int s, const void* optval, socklen_t optlen) {
    SocketId id;
    if (socketId(s, &id) < 0) {
        return -1;
    }
    if (optlen < sizeof(int)) {
        errno = EINVAL;
        return -1;
    }
    if (optval == nullptr) {
        errno = EFAULT;
        return -1;
    }
    int value;
    memcpy(&value, optval, sizeof(value));
    if (value < 1) {
        errno = EINVAL;  // BSD: "values < 1 make no sense"
        return -1;
    }
    int buffer = sendBufferSize(s);
    if (buffer < 0) {
        return -1;
    }
    pthread_mutex_lock(&statesLock);
    SocketState* entry = stateFor(id, s);
    if (entry == nullptr) {
        return unlocked(-1);
    }
    entry->sendLowat = value < buffer ? value : buffer;
    return unlocked(0);
}

int getSendLowat(int s, void* optval, socklen_t* optlen) {
    SocketId id;
    if (socketId(s, &id) < 0) {
        return -1;
    }
    int value = kDefaultSendLowat;
    pthread_mutex_lock(&statesLock);
    SocketState* entry = findState(id, s);
    if (entry != nullptr && entry->sendLowat != 0) {
        value = entry->sendLowat;
    }
    pthread_mutex_unlock(&statesLock);
    int buffer = sendBufferSize(s);
    if (buffer < 0) {
        return -1;
    }
    if (value > buffer) {
        value = buffer;
    }
    return copyOut(&value, sizeof(value), optval, optlen);
}

// ---- SO_ACCEPTFILTER --------------------------------------------------------

// A listener's filter lives in the socket itself wherever Linux has a place
// for it, so that it lasts as long as the socket, across fork and exec too,
// as on BSD:
// - TCP: TCP_DEFER_ACCEPT, the only deferral Linux has. Each filter has its own
//   deferral (Linux bounds it, in SYN-ACK retries; BSD holds a silent
//   connection until data comes), and the value read back names the filter.
// - Unix-domain: there is no deferral, so the filter is only a record, kept as
//   the listener's peek offset, which nothing reads on a listening socket (an
//   accepted socket starts with its own).
// - Any other family: the process's own state, which an exec forgets.
enum class FilterHome { kDeferAccept, kPeekOffset, kProcess };

// TCP_DEFER_ACCEPT in seconds; Linux reads back 63 and 127 (6 and 7 retries).
const int kDeferSeconds[] = {60, 120};
constexpr int kDeferDataReadyAtMost = 100;
// Peek offsets far beyond any a program would ask of a listener.
constexpr int kPeekOffsetMark = 0x4f760000;

static_assert(sizeof(kDeferSeconds) / sizeof(kDeferSeconds[0]) ==
                  sizeof(kKnownFilters) / sizeof(kKnownFilters[0]),
              "a deferral for every filter");

// 0 for a listening socket, with where its filter lives; -1 with errno
// otherwise (EINVAL for a socket that does not listen: BSD accepts filters on
// listening sockets only, for setting and reading alike).
int listenerHome(int s, FilterHome* home) {
    int listening = 0;
    socklen_t len = sizeof(listening);
    if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) < 0) {
        return -1;
    }
    if (!listening) {
        errno = EINVAL;
        return -1;
    }
    int domain = 0;
    len = sizeof(domain);
    int protocol = 0;
    socklen_t protocolLen = sizeof(protocol);
    if (getsockopt(s, SOL_SOCKET, SO_DOMAIN, &domain, &len) < 0 ||
        getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &protocol, &protocolLen) < 0) {
        return -1;
    }
    if (domain == AF_UNIX) {
        *home = FilterHome::kPeekOffset;
    } else if ((domain == AF_INET || domain == AF_INET6) && protocol == IPPROTO_TCP) {
        *home = FilterHome::kDeferAccept;
    } else {
        *home = FilterHome::kProcess;
    }
    return 0;
}

// The installed filter's index, or kNoFilter; -1 with errno.
int installedFilter(int s, FilterHome home, int* filter) {
    *filter = kNoFilter;
    int value = 0;
    socklen_t len = sizeof(value);
    if (home == FilterHome::kDeferAccept) {
        if (getsockopt(s, IPPROTO_TCP, TCP_DEFER_ACCEPT, &value, &len) < 0) {
            return -1;
        }
        if (value != 0) {
            *filter = value <= kDeferDataReadyAtMost ? 0 : 1;
        }
        return 0;
    }
    if (home == FilterHome::kPeekOffset) {
        if (getsockopt(s, SOL_SOCKET, SO_PEEK_OFF, &value, &len) < 0) {
            return -1;
        }
        int index = value - kPeekOffsetMark;
        if (index >= 0 &&
            index < static_cast<int>(sizeof(kKnownFilters) / sizeof(kKnownFilters[0]))) {
            *filter = index;
        }
        return 0;
    }
    SocketId id;
    if (socketId(s, &id) < 0) {
        return -1;
    }
    pthread_mutex_lock(&statesLock);
    SocketState* entry = findState(id, s);
    if (entry != nullptr) {
        *filter = entry->filter;
    }
    pthread_mutex_unlock(&statesLock);
    return 0;
}

// Installs filter (or removes the installed one, for kNoFilter).
int storeFilter(int s, FilterHome home, int filter) {
    if (home == FilterHome::kDeferAccept) {
        int seconds = filter == kNoFilter ? 0 : kDeferSeconds[filter];
        return setsockopt(s, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds));
    }
    if (home == FilterHome::kPeekOffset) {
        int offset = filter == kNoFilter ? -1 : kPeekOffsetMark + filter;
        return setsockopt(s, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof(offset));
    }
    SocketId id;
    if (socketId(s, &id) < 0) {
        return -1;
    }
    pthread_mutex_lock(&statesLock);
    SocketState* entry = filter == kNoFilter ? findState(id, s) : stateFor(id, s);
    if (entry == nullptr) {
        return unlocked(filter == kNoFilter ? 0 : -1);
    }
    entry->filter = filter;
    dropIfEmpty(entry);
    return unlocked(0);
}

// BSD looks a name up in its first 15 bytes: the 16th is always cut off.
int filterIndex(const char* name) {
    size_t length = strnlen(name, sizeof(((struct accept_filter_arg*)nullptr)->af_name) - 1);
    for (size_t i = 0; i < sizeof(kKnownFilters) / sizeof(kKnownFilters[0]); ++i) {
        if (length == strlen(kKnownFilters[i]) && memcmp(name, kKnownFilters[i], length) == 0) {
            return static_cast<int>(i);
        }
    }
    return kNoFilter;
}

// In BSD's order: the descriptor; a null record removes (from a listener
// only); the record's size; the name; then the listener, without a filter.
int setAcceptFilter(int s, const void* optval, socklen_t optlen) {
    FilterHome home;
    int listening = listenerHome(s, &home);
    if (listening < 0 && errno != EINVAL) {
        return -1;
    }
    if (optval == nullptr) {
        return listening < 0 ? -1 : storeFilter(s, home, kNoFilter);  // removing none is no failure
    }
    if (optlen < sizeof(struct accept_filter_arg)) {
        errno = EINVAL;
        return -1;
    }
    // A record is looked up by its name, an empty one included.
    const struct accept_filter_arg* requested =
        static_cast<const struct accept_filter_arg*>(optval);
    int filter = filterIndex(requested->af_name);
    if (filter == kNoFilter) {
        errno = ENOENT;
        return -1;
    }
    if (listening < 0) {
        errno = EINVAL;
        return -1;
    }
    int installed;
    if (installedFilter(s, home, &installed) < 0) {
        return -1;
    }
    if (installed != kNoFilter) {
        errno = EINVAL;  // BSD installs over no filter: it must be removed first
        return -1;
    }
    return storeFilter(s, home, filter);
}

// Only the name reads back: neither filter keeps its argument.
int getAcceptFilter(int s, void* optval, socklen_t* optlen) {
    if (optval == nullptr || optlen == nullptr) {
        errno = EFAULT;
        return -1;
    }
    FilterHome home;
    int filter;
    if (listenerHome(s, &home) < 0 || installedFilter(s, home, &filter) < 0) {
        return -1;
    }
    if (filter == kNoFilter) {
        errno = EINVAL;  // what BSD answers for a listening socket without a filter
        return -1;
    }
    struct accept_filter_arg installed;
    memset(&installed, 0, sizeof(installed));
    memcpy(installed.af_name, kKnownFilters[filter], strlen(kKnownFilters[filter]));
    return copyOut(&installed, sizeof(installed), optval, optlen);
}

// ---- TCP_NOPUSH -------------------------------------------------------------

// TCP_CORK at Linux's TCP level, where a UDP socket answers ENOPROTOOPT and a
// Unix-domain one EOPNOTSUPP; BSD refuses a TCP option on any socket that is
// not TCP with EINVAL.
int requireTcp(int s) {
    int protocol = 0;
    socklen_t len = sizeof(protocol);
    if (getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) < 0) {
        return -1;
    }
    if (protocol != IPPROTO_TCP) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// ---- LOCAL_PEERCRED ---------------------------------------------------------

// The socket's family; -1 with errno when it has none.
int socketDomain(int s) {
    int domain = 0;
    socklen_t len = sizeof(domain);
    if (getsockopt(s, SOL_SOCKET, SO_DOMAIN, &domain, &len) < 0) {
        return -1;
    }
    return domain;
}

// Appends the peer's supplementary groups after the effective group as Linux
// lists them, one the same as the effective group included (BSD copies the
// list unchanged), up to the record's 16 entries. A kernel without SO_PEERGROUPS
// leaves the effective group alone.
int addPeerGroups(int s, struct xucred* cred) {
    gid_t onStack[64];
    gid_t* groups = onStack;
    socklen_t len = sizeof(onStack);
    int rc = getsockopt(s, SOL_SOCKET, SO_PEERGROUPS, groups, &len);
    if (rc < 0 && errno == ERANGE) {
        // len now holds the size the kernel needs; the peer's groups were fixed
        // when it connected, so one retry is enough.
        groups = static_cast<gid_t*>(malloc(len));
        if (groups == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        rc = getsockopt(s, SOL_SOCKET, SO_PEERGROUPS, groups, &len);
    }
    int saved = errno;
    if (rc == 0) {
        size_t count = len / sizeof(gid_t);
        for (size_t i = 0; i < count && cred->cr_ngroups < XU_NGROUPS; ++i) {
            cred->cr_groups[cred->cr_ngroups++] = groups[i];
        }
    }
    if (groups != onStack) {
        free(groups);
    }
    if (rc < 0 && saved != ENOPROTOOPT) {
        errno = saved;
        return -1;
    }
    return 0;
}

int getPeerCredentials(int s, void* optval, socklen_t* optlen) {
    if (optval == nullptr || optlen == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // Only Unix-domain sockets have a local peer. BSD's level 0 is the IP
    // level of an IPv4 socket, where option 1 (IP_OPTIONS) succeeds with the
    // socket's IP options: none, 0 bytes. Answering the same here lets callers
    // meet that answer on Linux too; other families refuse the option.
    int domain = socketDomain(s);
    if (domain < 0) {
        return -1;
    }
    if (domain == AF_INET) {
        *optlen = 0;
        return 0;
    }
    if (domain != AF_UNIX) {
        errno = EINVAL;
        return -1;
    }
    // BSD describes only the peer of a connection it made itself: a stream or
    // seqpacket socket, connected by connect/accept or made by socketpair.
    // Datagram sockets never have one, connected or not (EINVAL); an
    // unconnected stream socket is ENOTCONN, an unconnected seqpacket one
    // EINVAL. Linux would answer with the peer's or "nobody" credentials.
    int type = 0;
    socklen_t typeLen = sizeof(type);
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &typeLen) < 0) {
        return -1;
    }
    if (type == SOCK_DGRAM) {
        errno = EINVAL;
        return -1;
    }
    struct sockaddr_un address;
    socklen_t addressLen = sizeof(address);
    if (getpeername(s, reinterpret_cast<struct sockaddr*>(&address), &addressLen) < 0) {
        if (errno == ENOTCONN && type != SOCK_STREAM) {
            errno = EINVAL;
        }
        return -1;
    }
    struct ucred peer;
    socklen_t len = sizeof(peer);
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &len) < 0) {
        return -1;
    }

    struct xucred cred;
    memset(&cred, 0, sizeof(cred));
    cred.cr_version = XUCRED_VERSION;
    cred.cr_uid = peer.uid;
    cred.cr_pid = peer.pid;
    cred.cr_groups[0] = peer.gid;
    cred.cr_ngroups = 1;
    if (addPeerGroups(s, &cred) < 0) {
        return -1;
    }
    size_t length = *optlen < sizeof(cred) ? *optlen : sizeof(cred);
    memcpy(optval, &cred, length);
    *optlen = static_cast<socklen_t>(length);
    return 0;
}

}  // namespace

extern "C" int ovrel_bsd_sendfile(int fd, int s, off_t offset, size_t nbytes, struct sf_hdtr* hdtr,
                                  off_t* sbytes, int flags) {
    // flags (SF_NODISKIO, readahead) only tune FreeBSD's VM; Linux has nothing
    // to apply them to.
    off_t sent = 0;
    int result = sendFileBody(fd, s, offset, nbytes, hdtr, &sent);
    int saved = errno;
    if (sbytes != nullptr) {
        *sbytes = sent;
    }
    errno = saved;
    return result;
}

extern "C" size_t ovrel_bsd_socket_state_entries(void) {
    pthread_mutex_lock(&statesLock);
    size_t count = states.count;
    pthread_mutex_unlock(&statesLock);
    return count;
}

extern "C" int ovrel_bsd_getsockopt(int s, int level, int optname, void* optval,
                                    socklen_t* optlen) {
    if (level == SOL_SOCKET && optname == SO_ACCEPTFILTER) {
        return getAcceptFilter(s, optval, optlen);
    }
    if (level == SOL_SOCKET && optname == SO_SNDLOWAT) {
        return getSendLowat(s, optval, optlen);
    }
    if (level == IPPROTO_TCP && optname == TCP_NOPUSH && requireTcp(s) < 0) {
        return -1;
    }
    if (level == SOL_LOCAL && optname == LOCAL_PEERCRED) {
        return getPeerCredentials(s, optval, optlen);
    }
    return getsockopt(s, level, optname, optval, optlen);
}

extern "C" int ovrel_bsd_setsockopt(int s, int level, int optname, const void* optval,
                                    socklen_t optlen) {
    if (level == SOL_SOCKET && optname == SO_ACCEPTFILTER) {
        return setAcceptFilter(s, optval, optlen);
    }
    if (level == SOL_SOCKET && optname == SO_SNDLOWAT) {
        return setSendLowat(s, optval, optlen);
    }
    if (level == IPPROTO_TCP && optname == TCP_NOPUSH && requireTcp(s) < 0) {
        return -1;
    }
    return setsockopt(s, level, optname, optval, optlen);
}
