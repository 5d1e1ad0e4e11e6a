// The `data` of an event: bytes readable, free space, connections waiting.

#include "compat/linux/kqueue/internal.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace ovrel_kq {

std::mutex g_diag_mu;
int g_diag = -1;
uint32_t g_diag_seq = 0;

// Connections waiting on a listening Unix-domain socket, from the kernel's socket
// diagnostics (the only place Linux tells it); 1 if that cannot be had.
int64_t unix_backlog(ino_t ino) {
    std::lock_guard<std::mutex> g(g_diag_mu);
    if (g_diag < 0) {
        g_diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (g_diag < 0) return 1;
    }
    struct {
        nlmsghdr nh;
        unix_diag_req req;
    } msg{};
    msg.nh.nlmsg_len = sizeof(msg);
    msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nh.nlmsg_flags = NLM_F_REQUEST;
    msg.nh.nlmsg_seq = ++g_diag_seq;
    msg.req.sdiag_family = AF_UNIX;
    msg.req.udiag_states = ~0u;
    msg.req.udiag_ino = static_cast<uint32_t>(ino);
    msg.req.udiag_show = UDIAG_SHOW_RQLEN;
    msg.req.udiag_cookie[0] = ~0u;
    msg.req.udiag_cookie[1] = ~0u;
    if (send(g_diag, &msg, sizeof(msg), 0) != ssize_t(sizeof(msg))) return 1;
    alignas(nlmsghdr) char buf[1024];
    for (;;) {
        ssize_t len = recv(g_diag, buf, sizeof(buf), MSG_DONTWAIT);
        if (len <= 0) return 1;
        const nlmsghdr* nh = reinterpret_cast<const nlmsghdr*>(buf);
        if (!NLMSG_OK(nh, size_t(len))) return 1;
        if (nh->nlmsg_seq != g_diag_seq) continue;  // an answer to an earlier, abandoned question
        if (nh->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            nh->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
            return 1;
        }
        const unix_diag_msg* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(nh));
        int alen = int(nh->nlmsg_len - NLMSG_LENGTH(sizeof(*m)));
        const char* p = reinterpret_cast<const char*>(m) + NLMSG_ALIGN(sizeof(*m));
        while (alen >= int(sizeof(nlattr))) {
            const nlattr* a = reinterpret_cast<const nlattr*>(p);
            if (a->nla_len < sizeof(nlattr) || a->nla_len > alen) break;
            if (a->nla_type == UNIX_DIAG_RQLEN && a->nla_len >= NLA_HDRLEN + sizeof(unix_diag_rqlen)) {
                unix_diag_rqlen rq;
                memcpy(&rq, p + NLA_HDRLEN, sizeof(rq));
                return rq.udiag_rqueue;
            }
            alen -= NLA_ALIGN(a->nla_len);
            p += NLA_ALIGN(a->nla_len);
        }
        return 1;
    }
}

// Connections waiting to be accepted on a listening socket, or -2 for a socket
// that turns out not to listen (nothing to report).
int64_t listen_backlog(int fd) {
    tcp_info ti{};
    socklen_t len = sizeof(ti);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0) {
        // A listening TCP socket reports its accept queue as tcpi_unacked.
        if (ti.tcpi_state == TCP_LISTEN) return ti.tcpi_unacked > 0 ? int64_t(ti.tcpi_unacked) : -2;
        return 1;
    }
    int listening = 0;
    len = sizeof(listening);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return 1;
    int domain = 0;
    socklen_t dlen = sizeof(domain);
    struct stat st;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &dlen) == 0 && domain == AF_UNIX &&
        fstat(fd, &st) == 0) {
        int64_t n = unix_backlog(st.st_ino);
        return n > 0 ? n : -2;
    }
    return 1;
}

// Bytes readable; -1 when fd has been closed under us, -2 when it is not ready after all.
int64_t read_data(int fd, const Reg& r, bool eof) {
    if (r.kind == kOther) return 1;
    int v = 0;
    if (ioctl(fd, FIONREAD, &v) == 0) return v > 0 ? v : (eof ? 0 : 1);
    if (errno == EBADF) return -1;
    // Linux answers FIONREAD on a listening socket with EINVAL.
    if (r.kind == kSocket && errno == EINVAL) return listen_backlog(fd);
    return 1;
}

int64_t write_data(int fd, Kind kind) {
    int used = 0;
    if (kind == kSocket) {
        int sndbuf = 0;
        socklen_t len = sizeof(sndbuf);
        if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0) return errno == EBADF ? -1 : 1;
        if (ioctl(fd, SIOCOUTQ, &used) != 0) used = 0;
        return sndbuf > used ? sndbuf - used : 0;
    }
    if (kind == kFifo) {
        int cap = fcntl(fd, F_GETPIPE_SZ);
        if (cap < 0) return errno == EBADF ? -1 : 1;
        if (ioctl(fd, FIONREAD, &used) != 0) used = 0;
        return cap > used ? cap - used : 0;
    }
    return 1;
}

}  // namespace ovrel_kq
