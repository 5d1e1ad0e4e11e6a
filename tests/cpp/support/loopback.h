#ifndef OVREL_TESTS_SUPPORT_LOOPBACK_H_
#define OVREL_TESTS_SUPPORT_LOOPBACK_H_

// Sockets on the loopback interface, the only network the tests talk to. Ports
// are always the kernel's choice (bind to port 0, then ask), so parallel runs
// never collide.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <gtest/gtest.h>

namespace ovrel_test {

inline sockaddr_in loopback(int port) {
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// The loopback address of `family` (AF_INET or AF_INET6) with `port`; its length.
inline socklen_t loopbackAddress(int family, int port, struct sockaddr_storage* ss) {
    memset(ss, 0, sizeof(*ss));
    if (family == AF_INET) {
        struct sockaddr_in* s = reinterpret_cast<struct sockaddr_in*>(ss);
        *s = loopback(port);
        return sizeof(*s);
    }
    struct sockaddr_in6* s = reinterpret_cast<struct sockaddr_in6*>(ss);
    s->sin6_family = AF_INET6;
    s->sin6_addr = in6addr_loopback;
    s->sin6_port = htons(port);
    return sizeof(*s);
}

// The port a socket of either family is bound to.
inline int boundPort(int fd) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len);
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<struct sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<struct sockaddr_in6*>(&ss)->sin6_port);
}

// A non-blocking socket bound to the loopback address; a stream socket also listens.
inline int loopbackSocket(int family, int type) {
    int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_storage ss;
    socklen_t len = loopbackAddress(family, 0, &ss);
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&ss), len), 0) << strerror(errno);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(listen(fd, 8), 0);
    }
    return fd;
}

// A blocking stream socket connected to the loopback listener on `port`.
inline int connectTo(int family, int port) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_storage ss;
    socklen_t len = loopbackAddress(family, port, &ss);
    EXPECT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&ss), len), 0) << strerror(errno);
    return fd;
}

inline void sendLoopback(int fd, int port, const char* data, size_t n) {
    struct sockaddr_in to = loopback(port);
    ASSERT_EQ(sendto(fd, data, n, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(n));
}

// A blocking TCP listener on the loopback address.
inline int listeningTcpSocket(int backlog = 4) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = loopback(0);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0 ||
        listen(s, backlog) < 0) {
        ADD_FAILURE() << "cannot listen on loopback: " << strerror(errno);
    }
    return s;
}

}  // namespace ovrel_test

#endif
