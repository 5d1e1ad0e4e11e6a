#ifndef OVREL_COMPAT_LINUX_BSD_SOCKET_H_
#define OVREL_COMPAT_LINUX_BSD_SOCKET_H_

// Linux stand-ins for the BSD-only socket interfaces, behaving as FreeBSD
// documents them as far as Linux allows. Only platform/bsd_socket.h includes
// this. Every function here stays inside the library (hidden).
//
// How each one maps onto Linux:
// - sendfile (BSD signature): Linux's zero-copy sendfile(2), called until the
//   request is done, EOF, or an error; EAGAIN and EINTR report in *sbytes what
//   went before them. nbytes 0 means "to the end of the file" (its size when
//   the call starts); an offset at or past the end sends nothing and succeeds.
//   The checks come in BSD's order (source readable, a regular file; a stream
//   socket, not listening; connected, once there is anything to send), so
//   EPIPE once the connection is gone and ENOTCONN for one not (yet) made.
//   No SIGPIPE: Linux's is held back for the call and taken back.
// - TCP_NOPUSH is Linux's TCP_CORK; any socket that is not TCP refuses it
//   with EINVAL.
// - SO_SNDLOWAT is kept by us, per socket: 2048 until set, values of 1 or more
//   (at most the send buffer's size), 0 or less refused (EINVAL). It is only
//   read back; Linux waits for no low-water mark.
// - SO_ACCEPTFILTER ("dataready", "httpready") on any listening socket lives
//   in the socket: a TCP listener's is TCP_DEFER_ACCEPT, a Unix-domain
//   listener's its peek offset (a record only); other listeners' is kept by
//   us. The name reads back, the argument reads back empty; installing over a
//   filter fails (EINVAL), a null record removes it.
// - LOCAL_PEERCRED fills struct xucred from SO_PEERCRED and SO_PEERGROUPS for
//   a connected Unix-domain stream or seqpacket socket; its level is a number
//   of our own (see SOL_LOCAL). An IPv4 socket answers as BSD's IP level does
//   for these numbers (success, 0 bytes); other sockets that are not
//   Unix-domain, and Unix-domain datagram sockets, fail with EINVAL.

#include <sys/types.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#define OVREL_BSD_HIDDEN __attribute__((visibility("hidden")))

// Headers and trailers written around the file data.
struct sf_hdtr {
    struct iovec* headers;
    int hdr_cnt;
    struct iovec* trailers;
    int trl_cnt;
};

// Linux has no value of its own at this level; FreeBSD's number is far above
// every Linux SOL_SOCKET option, so the translation below cannot shadow one.
#define SO_ACCEPTFILTER 0x1000

struct accept_filter_arg {
    char af_name[16];
    char af_arg[256 - 16];
};
static_assert(sizeof(struct accept_filter_arg) == 256, "accept filter record is 256 bytes");

#define TCP_NOPUSH TCP_CORK

// FreeBSD's level 0 is IPPROTO_IP on Linux, where option 1 is IP_TOS, which
// the portable option natives read through the same functions. A level no
// Linux protocol uses keeps the two apart without looking at the socket.
#define SOL_LOCAL 0x10000
#define LOCAL_PEERCRED 1

#define XU_NGROUPS 16
#define XUCRED_VERSION 0

struct xucred {
    unsigned int cr_version;
    uid_t cr_uid;
    short cr_ngroups;
    gid_t cr_groups[XU_NGROUPS];
    union {
        void* _cr_unused1;
        pid_t cr_pid;
    };
};
static_assert(sizeof(struct xucred) == 88, "xucred has FreeBSD's x86-64 size");

extern "C" {

OVREL_BSD_HIDDEN int ovrel_bsd_sendfile(int fd, int s, off_t offset, size_t nbytes,
                                        struct sf_hdtr* hdtr, off_t* sbytes, int flags);

// getsockopt/setsockopt that understand SO_ACCEPTFILTER and LOCAL_PEERCRED and
// pass every other option through untouched.
OVREL_BSD_HIDDEN int ovrel_bsd_getsockopt(int s, int level, int optname, void* optval,
                                          socklen_t* optlen);
OVREL_BSD_HIDDEN int ovrel_bsd_setsockopt(int s, int level, int optname, const void* optval,
                                          socklen_t optlen);

// How many sockets the state we keep (SO_SNDLOWAT, and accept filters where
// the socket has no place for them) describes right now, closed ones not yet
// forgotten included: lets tests see that it does not grow with sockets that
// are gone.
OVREL_BSD_HIDDEN size_t ovrel_bsd_socket_state_entries(void);
}

// FreeBSD's seven-argument sendfile, for code written against it; the natives
// go through ovrel_bsd_sendfile. glibc's sendfile(2) takes four arguments and
// C linkage, so both can be in scope together.
inline int sendfile(int fd, int s, off_t offset, size_t nbytes, struct sf_hdtr* hdtr,
                    off_t* sbytes, int flags) {
    return ovrel_bsd_sendfile(fd, s, offset, nbytes, hdtr, sbytes, flags);
}

#endif
