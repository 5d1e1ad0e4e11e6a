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

namespace {

// Connections waiting on a listening Unix-domain socket, from the kernel's socket
// diagnostics (the only place Linux tells it); 1 if that cannot be had. The
// queue's own netlink socket, under the queue's lock: no lock of the process, and
// a kernel without these diagnostics is asked once, not on every event.
int64_t unixBacklog(Queue* q, ino_t ino) {
    if (q->diag == -2) {
        return 1;
    }
    if (q->diag < 0) {
        int d = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        struct stat st;
        if (d < 0 || fstat(d, &st) != 0) {
            if (d >= 0) {
                close(d);
            }
            q->diag = -2;
            return 1;
        }
        q->diag = d;
        q->diagDev = st.st_dev;
        q->diagIno = st.st_ino;
    }
    struct {
        nlmsghdr nh;
        unix_diag_req req;
    } msg{};
    msg.nh.nlmsg_len = sizeof(msg);
    msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nh.nlmsg_flags = NLM_F_REQUEST;
    msg.nh.nlmsg_seq = ++q->diagSeq;
    msg.req.sdiag_family = AF_UNIX;
    msg.req.udiag_states = ~0u;
    msg.req.udiag_ino = static_cast<uint32_t>(ino);
    msg.req.udiag_show = UDIAG_SHOW_RQLEN;
    msg.req.udiag_cookie[0] = ~0u;
    msg.req.udiag_cookie[1] = ~0u;
    if (send(q->diag, &msg, sizeof(msg), 0) != ssize_t(sizeof(msg))) {
        if (errno == EBADF || errno == ENOTSOCK) {
            q->diag = -2;  // closed behind our back
        }
        return 1;
    }
    alignas(nlmsghdr) char buf[1024];
    for (;;) {
        ssize_t len = recv(q->diag, buf, sizeof(buf), MSG_DONTWAIT);
        if (len <= 0) {
            return 1;
        }
        const nlmsghdr* nh = reinterpret_cast<const nlmsghdr*>(buf);
        if (!NLMSG_OK(nh, size_t(len))) {
            return 1;
        }
        if (nh->nlmsg_seq != q->diagSeq) {
            continue;  // an answer to an earlier, abandoned question
        }
        if (nh->nlmsg_type == NLMSG_ERROR) {
            // No diagnostics for Unix-domain sockets in this kernel: it will not change.
            const nlmsgerr* e = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
            if (nh->nlmsg_len >= NLMSG_LENGTH(sizeof(*e)) &&
                (e->error == -ENOENT || e->error == -EOPNOTSUPP || e->error == -EINVAL)) {
                if (e->error != -ENOENT) {
                    close(q->diag);
                    q->diag = -2;
                }
            }
            return 1;
        }
        if (nh->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            nh->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
            return 1;
        }
        const unix_diag_msg* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(nh));
        int alen = int(nh->nlmsg_len - NLMSG_LENGTH(sizeof(*m)));
        const char* p = reinterpret_cast<const char*>(m) + NLMSG_ALIGN(sizeof(*m));
        while (alen >= int(sizeof(nlattr))) {
            const nlattr* a = reinterpret_cast<const nlattr*>(p);
            if (a->nla_len < sizeof(nlattr) || a->nla_len > alen) {
                break;
            }
            if (a->nla_type == UNIX_DIAG_RQLEN &&
                a->nla_len >= NLA_HDRLEN + sizeof(unix_diag_rqlen)) {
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
int64_t listenBacklog(Queue* q, int fd, Reg& r) {
    if (r.sub == kSubUnknown) {
        r.sub = subOf(fd);
    }
    if (r.sub == kSubTcp) {
        tcp_info ti{};
        socklen_t len = sizeof(ti);
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) {
            return errno == EBADF ? -1 : 1;
        }
        // A listening TCP socket reports its accept queue as tcpi_unacked.
        if (ti.tcpi_state == TCP_LISTEN) {
            return ti.tcpi_unacked > 0 ? int64_t(ti.tcpi_unacked) : -2;
        }
        r.listener = false;  // connected after all
        return 1;
    }
    if (r.sub == kSubUnixStream) {
        if (r.listenIno == 0) {
            struct stat st;
            if (fstat(fd, &st) != 0) {
                return errno == EBADF ? -1 : 1;
            }
            r.listenIno = st.st_ino;
        }
        int64_t n = unixBacklog(q, r.listenIno);
        return n > 0 ? n : -2;
    }
    return 1;
}

}  // namespace

Sub subOf(int fd) {
    int domain = 0, type = 0;
    socklen_t len = sizeof(domain);
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
        return kSubUnknown;
    }
    len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
        return kSubUnknown;
    }
    if (type != SOCK_STREAM) {
        return kSubOther;
    }
    if (domain == AF_UNIX) {
        return kSubUnixStream;
    }
    if (domain == AF_INET || domain == AF_INET6) {
        int proto = 0;
        len = sizeof(proto);
        if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) == 0 && proto == IPPROTO_TCP) {
            return kSubTcp;
        }
    }
    return kSubOther;
}

// err: what FIONREAD failed with, 0 for a socket already known to listen, which
// goes straight to its backlog.
int64_t readDataSlow(Queue* q, int fd, Reg& r, int err) {
    if (err != 0) {
        if (err == EBADF) {
            return -1;
        }
        // Linux answers FIONREAD on a listening socket with EINVAL.
        if (r.kind != kSocket || err != EINVAL) {
            return 1;
        }
        r.listener = true;
    }
    return listenBacklog(q, fd, r);
}

int64_t writeData(int fd, Kind kind) {
    int used = 0;
    if (kind == kSocket) {
        int sndbuf = 0;
        socklen_t len = sizeof(sndbuf);
        if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) != 0) {
            return errno == EBADF ? -1 : 1;
        }
        if (ioctl(fd, SIOCOUTQ, &used) != 0) {
            used = 0;
        }
        return sndbuf > used ? sndbuf - used : 0;
    }
    if (kind == kFifo) {
        int cap = fcntl(fd, F_GETPIPE_SZ);
        if (cap < 0) {
            return errno == EBADF ? -1 : 1;
        }
        if (ioctl(fd, FIONREAD, &used) != 0) {
            used = 0;
        }
        return cap > used ? cap - used : 0;
    }
    return 1;
}

// Linux keeps EPOLLOUT up, without EPOLLHUP, on a socket whose own sending side
// is shut down; FreeBSD reports EV_EOF. TCP tells by its state; a Unix-domain
// stream by refusing an empty send with EPIPE (sending nothing, and no error of
// the socket is consumed: Unix-domain sockets keep none there). Other sockets
// are not asked.
bool sendShut(int fd, Reg& r) {
    if (r.sub == kSubUnknown) {
        r.sub = subOf(fd);
    }
    if (r.sub == kSubTcp) {
        tcp_info ti{};
        socklen_t len = sizeof(ti);
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) {
            return false;
        }
        switch (ti.tcpi_state) {
            case TCP_FIN_WAIT1:
            case TCP_FIN_WAIT2:
            case TCP_CLOSING:
            case TCP_LAST_ACK:
            case TCP_TIME_WAIT:
            case TCP_CLOSE: return true;
            default: return false;
        }
    }
    if (r.sub == kSubUnixStream) {
        return send(fd, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EPIPE;
    }
    return false;
}

}  // namespace ovrel_kq
