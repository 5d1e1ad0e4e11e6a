/*
 * Natives of io/ovrel/channel/unix/Socket for IP and Unix-domain sockets: creation, bind, connect,
 * accept and shutdown, datagram send and receive, descriptor passing and socket options. Most
 * lifecycle, send and Unix-domain natives report failure as a negative errno with nothing raised.
 * Option calls, isIPv6 and the datagram receives instead raise through the errors module and
 * return a dummy or null. cacheLookups, the module's load hook, caches DatagramSocketAddress and
 * InetSocketAddress with their constructors; the receive natives build their results from the
 * first, and releaseLookups drops both. initialize sets the preferred family that isIPv6Preferred
 * reads from any thread.
 */
#include "unix/socket.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/bsd_socket.h"
#include "platform/descriptors.h"
#include "unix/control_message.h"
#include "unix/errors.h"
#include "unix/socket_address.h"
#include "unix/util.h"

namespace {

// Global references and constructor IDs filled by cacheLookups; they are null until then.
jclass datagramSocketAddressClass = nullptr;
// Takes, in this order, the address bytes, scope ID, port, received byte count, and either a local
// DatagramSocketAddress or null.
jmethodID datagramSocketAddressConstructor = nullptr;
jclass inetSocketAddressClass = nullptr;
jmethodID inetSocketAddressConstructor = nullptr;

// Written by initialize on one thread, read by isIPv6Preferred on others.
std::atomic<int> preferredFamily{AF_INET};

// Paths longer than this are cut to it when a Unix-domain address is built.
const size_t kSunPathSize = sizeof(((struct sockaddr_un*)nullptr)->sun_path);

// The failure report of every option call: a closed descriptor is a closed
// channel, anything else a ChannelException carrying the system's text.
void reportOptionError(JNIEnv* env, int err, const char* prefix) {
    if (err == EBADF) {
        ovrel_unix_errors_throwClosedChannelException(env);
    } else {
        ovrel_unix_errors_throwChannelExceptionErrorNo(env, prefix, err);
    }
}

// Prefixes for the system's error text, which the channel exception helper appends after them.
const char kSetOptionFailed[] = "setsockopt() failed: ";
const char kGetOptionFailed[] = "getsockopt() failed: ";

// ---- Lifecycle -------------------------------------------------------------

// Two conventions in one result, told apart by the pending exception: a
// failed socket() is -errno with nothing raised, a failed dual-stack option
// raises and returns kDummyAfterThrow (which Java, seeing the exception first,
// never takes for -EPERM).
jint createSocketFd(JNIEnv* env, int family, int type) {
    int fd = ovrel_socket_nonblocking(family, type);
    if (fd < 0) {
        return -errno;
    }
    // Only IPv6 sockets get IPV6_V6ONLY cleared. An EAFNOSUPPORT from that call is ignored, and
    // the socket is returned without dual stack.
    if (family == AF_INET6) {
        // Dual-stack, so one IPv6 socket also serves IPv4 peers.
        int zero = 0;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero)) < 0 &&
            errno != EAFNOSUPPORT) {
            // Saved first, since close and the JNI calls made by the report can overwrite errno.
            int err = errno;
            reportOptionError(env, err, kSetOptionFailed);
            // Closed so that a socket Java never receives does not stay open.
            close(fd);
            return kDummyAfterThrow;
        }
    }
    return fd;
}

// ipv6 chooses between AF_INET6 and AF_INET; the datagram variant below works the same way.
jint newSocketStreamFd(JNIEnv* env, jclass, jboolean ipv6) {
    return createSocketFd(env, ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM);
}

jint newSocketDgramFd(JNIEnv* env, jclass, jboolean ipv6) {
    return createSocketFd(env, ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM);
}

void initialize(JNIEnv*, jclass, jboolean ipv4Preferred) {
    // A caller asking for IPv4 skips the probe entirely.
    if (ipv4Preferred) {
        preferredFamily.store(AF_INET, std::memory_order_relaxed);
        return;
    }
    // Otherwise IPv6 is preferred when an IPv6 socket can be made and bound to the loopback
    // address ::1.
    int fd = ovrel_socket_nonblocking(AF_INET6, SOCK_STREAM);
    if (fd < 0) {
        // Only a missing address family says anything about IPv6 support.
        preferredFamily.store(errno == EAFNOSUPPORT ? AF_INET : AF_INET6,
                              std::memory_order_relaxed);
        return;
    }
    struct sockaddr_in6 loopback;
    memset(&loopback, 0, sizeof(loopback));
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    // The zeroed sin6_port is 0, so the system picks any free port and the probe cannot clash with
    // a port in use.
    int res = bind(fd, reinterpret_cast<struct sockaddr*>(&loopback), sizeof(loopback));
    // The probe socket is closed whatever bind returned; only the result is kept.
    close(fd);
    preferredFamily.store(res == 0 ? AF_INET6 : AF_INET, std::memory_order_relaxed);
}

jboolean isIPv6Preferred(JNIEnv*, jclass) {
    // Relaxed order is enough here: the value is a single int, and nothing else is published
    // alongside it.
    return preferredFamily.load(std::memory_order_relaxed) == AF_INET6 ? JNI_TRUE : JNI_FALSE;
}

jboolean isIPv6(JNIEnv* env, jclass, jint fd) {
    struct sockaddr_storage addr;
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) < 0) {
        // A failure raises and returns false, so Java can tell it from an IPv4 socket only by the
        // pending exception.
        ovrel_unix_errors_throwChannelExceptionErrorNo(env, "getsockname(...) failed: ", errno);
        return JNI_FALSE;
    }
    return addr.ss_family == AF_INET6 ? JNI_TRUE : JNI_FALSE;
}

jint bind0(JNIEnv* env, jclass, jint fd, jboolean ipv6, jbyteArray address, jint scopeId,
           jint port) {
    struct sockaddr_storage addr;
    // Zeroes just the bytes that a sockaddr_in6, the larger of the two IP forms, occupies.
    memset(&addr, 0, sizeof(struct sockaddr_in6));
    socklen_t len;
    int res = ovrel_unix_socket_initSockaddr(env, ipv6, address, scopeId, port, &addr, &len);
    // A nonzero result from initSockaddr goes back to Java unchanged; on zero it has filled addr
    // and len.
    if (res != 0) {
        return res;
    }
    return bind(fd, reinterpret_cast<struct sockaddr*>(&addr), len) < 0 ? -errno : 0;
}

jint listen0(JNIEnv*, jclass, jint fd, jint backlog) {
    // backlog goes to the system as given, and the system may cap it.
    return listen(fd, backlog) < 0 ? -errno : 0;
}

jint connect0(JNIEnv* env, jclass, jint fd, jboolean ipv6, jbyteArray address, jint scopeId,
              jint port) {
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof(struct sockaddr_in6));
    socklen_t len;
    int res = ovrel_unix_socket_initSockaddr(env, ipv6, address, scopeId, port, &addr, &len);
    if (res != 0) {
        return res;
    }
    do {
        // On these nonblocking sockets, a connect still in progress gives -EINPROGRESS;
        // finishConnect reports how it ended.
        res = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), len);
    } while (res < 0 && errno == EINTR);
    return res < 0 ? -errno : 0;
}

jint finishConnect(JNIEnv* env, jclass, jint fd) {
    int optval = 0;
    if (ovrel_unix_socket_getOption(env, fd, SOL_SOCKET, SO_ERROR, &optval, sizeof(optval)) < 0) {
        return kDummyAfterThrow;
    }
    // Negating optval keeps the negative errno convention: 0 once the connect succeeded,
    // -ECONNREFUSED when the peer refused. Reading SO_ERROR also clears it.
    return -optval;
}

jint disconnect(JNIEnv*, jclass, jint fd, jboolean ipv6) {
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof(addr));  // AF_UNSPEC dissolves the association
    // The length matches the socket's family even though the address is all zeros.
    socklen_t len = ipv6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    int res;
    do {
        res = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), len);
    } while (res < 0 && errno == EINTR);
    // EAFNOSUPPORT counts as success; any other failure is returned as -errno.
    if (res < 0 && errno != EAFNOSUPPORT) {
        return -errno;
    }
    return 0;
}

jint accept0(JNIEnv* env, jclass, jint fd, jbyteArray acceptedAddress) {
    if (acceptedAddress == nullptr) {
        return -EINVAL;  // nothing is taken off the queue
    }
    // Zeroed so that a listener of another family hands Java no stack contents.
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof(addr));
    socklen_t len;
    int socketFd;
    do {
        // len is reset on every try because accept overwrites it with the size it wrote.
        len = sizeof(addr);
        socketFd = ovrel_accept_nonblocking(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
    } while (socketFd < 0 && errno == EINTR);
    if (socketFd < 0) {
        return -errno;
    }

    const int encoded = ovrel_socket_address_encoding_length(&addr);
    // Byte 0 holds the encoded length and the address follows it, so an encoding of 24 bytes needs
    // an array of at least 25.
    if (env->GetArrayLength(acceptedAddress) < 1 + encoded) {
        // The peer could not be reported; do not hand back (or leak) a
        // connection that Java cannot describe.
        close(socketFd);
        return -EINVAL;
    }
    const jbyte lengthByte = static_cast<jbyte>(encoded);
    env->SetByteArrayRegion(acceptedAddress, 0, 1, &lengthByte);
    ovrel_socket_address_fill(env, &addr, acceptedAddress, 1, encoded);
    // From here on, the new descriptor is Java's to close.
    return socketFd;
}

jint shutdown0(JNIEnv*, jclass, jint fd, jboolean read, jboolean write) {
    int how;
    if (read && write) {
        how = SHUT_RDWR;
    } else if (read) {
        how = SHUT_RD;
    } else if (write) {
        how = SHUT_WR;
    } else {
        // Asking for neither direction makes no system call at all.
        return -EINVAL;
    }
    return shutdown(fd, how) < 0 ? -errno : 0;
}

jbyteArray remoteAddress(JNIEnv* env, jclass, jint fd) {
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof(addr));
    socklen_t len = sizeof(addr);
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) < 0) {
        // Failure returns null without raising, and errno is discarded; an unconnected socket, for
        // example, fails with ENOTCONN.
        return nullptr;
    }
    return ovrel_unix_socket_createInetSocketAddressArray(env, &addr);
}

jbyteArray localAddress(JNIEnv* env, jclass, jint fd) {
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof(addr));
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) < 0) {
        // As in remoteAddress, failure is a null result with nothing raised.
        return nullptr;
    }
    return ovrel_unix_socket_createInetSocketAddressArray(env, &addr);
}

// ---- Datagrams -------------------------------------------------------------

jint sendToCommon(JNIEnv* env, jint fd, jboolean ipv6, const char* base, jint pos, jint limit,
                  jbyteArray address, jint scopeId, jint port) {
    // A bad region returns -EINVAL before any address is built or anything is sent.
    if (!ovrel_region_valid(base, pos, limit)) {
        return -EINVAL;
    }
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof(struct sockaddr_in6));
    socklen_t len;
    int res = ovrel_unix_socket_initSockaddr(env, ipv6, address, scopeId, port, &addr, &len);
    if (res != 0) {
        return res;
    }
    ssize_t sent;
    do {
        // The whole region, limit - pos bytes, goes as one datagram; for pos 10 and limit 110 that
        // is 100 bytes.
        sent = sendto(fd, base + pos, static_cast<size_t>(limit - pos), 0,
                      reinterpret_cast<struct sockaddr*>(&addr), len);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -errno : static_cast<jint>(sent);
}

jint sendTo(JNIEnv* env, jclass, jint fd, jboolean ipv6, jobject buffer, jint pos, jint limit,
            jbyteArray address, jint scopeId, jint port) {
    // The limit is checked against the buffer's capacity before its address is used.
    if (!ovrel_region_within_capacity(env, buffer, limit)) {
        return -EINVAL;
    }
    return sendToCommon(env, fd, ipv6,
                        static_cast<const char*>(env->GetDirectBufferAddress(buffer)), pos, limit,
                        address, scopeId, port);
}

jint sendToAddress(JNIEnv* env, jclass, jint fd, jboolean ipv6, jlong memoryAddress, jint pos,
                   jint limit, jbyteArray address, jint scopeId, jint port) {
    // A raw address comes with no capacity to check against, so only the region check in
    // sendToCommon applies.
    return sendToCommon(env, fd, ipv6,
                        reinterpret_cast<const char*>(static_cast<intptr_t>(memoryAddress)), pos,
                        limit, address, scopeId, port);
}

jint sendToAddresses(JNIEnv* env, jclass, jint fd, jboolean ipv6, jlong memoryAddress, jint length,
                     jbyteArray address, jint scopeId, jint port) {
    // length bounds msg_iovlen. The iovec entries themselves, length of them at memoryAddress, are
    // taken from Java's memory as they are.
    if (length < 0 || length > IOV_MAX) {
        return -EINVAL;
    }
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof(struct sockaddr_in6));
    socklen_t len;
    int res = ovrel_unix_socket_initSockaddr(env, ipv6, address, scopeId, port, &addr, &len);
    if (res != 0) {
        return res;
    }
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    // Every entry of the array goes out in a single datagram to the one destination.
    msg.msg_name = &addr;
    msg.msg_namelen = len;
    msg.msg_iov = reinterpret_cast<struct iovec*>(static_cast<intptr_t>(memoryAddress));
    msg.msg_iovlen = length;
    ssize_t sent;
    do {
        sent = sendmsg(fd, &msg, 0);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? -errno : static_cast<jint>(sent);
}

jobject newDatagramSocketAddress(JNIEnv* env, const struct sockaddr_storage* addr, int count,
                                 jobject local) {
    // The same length sizes the Java array and chooses which address bytes are copied.
    const int addressLength = ovrel_unix_socket_ipAddressLength(addr);
    jbyteArray bytes = env->NewByteArray(addressLength);
    if (bytes == nullptr) {
        return nullptr;
    }
    int port;
    int scopeId;
    if (addr->ss_family == AF_INET) {
        const struct sockaddr_in* s = reinterpret_cast<const struct sockaddr_in*>(addr);
        // ntohs turns the network-order port into a host number; for example, the bytes 0x1F 0x90
        // become 8080.
        port = ntohs(s->sin_port);
        scopeId = 0;
        // The four bytes of sin_addr go over in network order, highest byte first.
        env->SetByteArrayRegion(bytes, 0, 4, reinterpret_cast<const jbyte*>(&s->sin_addr));
    } else {
        const struct sockaddr_in6* s = reinterpret_cast<const struct sockaddr_in6*>(addr);
        port = ntohs(s->sin6_port);
        scopeId = static_cast<int>(s->sin6_scope_id);
        const unsigned char* ip = s->sin6_addr.s6_addr;
        env->SetByteArrayRegion(bytes, 0, addressLength,
                                reinterpret_cast<const jbyte*>(addressLength == 4 ? ip + 12 : ip));
    }
    jobject result = env->NewObject(datagramSocketAddressClass, datagramSocketAddressConstructor,
                                    bytes, scopeId, port, count, local);
    // A constructor that threw may still have handed back its object.
    if (env->ExceptionCheck()) {
        return nullptr;
    }
    return result;
}

jobject recvFromCommon(JNIEnv* env, jint fd, char* base, jint pos, jint limit) {
    if (!ovrel_region_valid(base, pos, limit)) {
        ovrel_unix_errors_throwIOExceptionErrorNo(env, "recvfrom() failed: ", EINVAL);
        return nullptr;
    }
    // Whether IP_RECVORIGDSTADDR is on decides between recvmsg, which can carry the destination,
    // and plain recvfrom.
    int reportsDestination = 0;
    if (ovrel_unix_socket_getOption(env, fd, IPPROTO_IP, IP_RECVORIGDSTADDR, &reportsDestination,
                                    sizeof(reportsDestination)) < 0) {
        // Raised already; the datagram stays queued for the next call instead
        // of being read and dropped.
        return nullptr;
    }

    struct sockaddr_storage sender;
    memset(&sender, 0, sizeof(struct sockaddr_in6));
    // The union aligns buf for a cmsghdr, and 64 bytes hold one IP_ORIGDSTADDR message with its
    // sockaddr_in.
    union {
        struct cmsghdr align;
        char buf[64];
    } control;
    struct msghdr msg;
    struct iovec iov;
    ssize_t res;
    if (reportsDestination) {
        // Each try rebuilds iov and msg, because recvmsg writes back msg_namelen, msg_controllen
        // and msg_flags.
        do {
            iov.iov_base = base + pos;
            iov.iov_len = static_cast<size_t>(limit - pos);
            memset(&msg, 0, sizeof(msg));
            msg.msg_name = &sender;
            msg.msg_namelen = sizeof(sender);
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control.buf;
            msg.msg_controllen = sizeof(control.buf);
            res = recvmsg(fd, &msg, 0);
        } while (res < 0 && errno == EINTR);
    } else {
        do {
            socklen_t senderLen = sizeof(sender);
            res = recvfrom(fd, base + pos, static_cast<size_t>(limit - pos), 0,
                           reinterpret_cast<struct sockaddr*>(&sender), &senderLen);
        } while (res < 0 && errno == EINTR);
    }

    if (res < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // No datagram is waiting: null with nothing raised, which Java tells apart from a
            // failure by the missing exception.
            return nullptr;
        }
        if (err == EBADF) {
            ovrel_unix_errors_throwClosedChannelException(env);
        } else if (err == ECONNREFUSED) {
            ovrel_unix_errors_throwPortUnreachableException(env, "recvfrom() failed");
        } else {
            ovrel_unix_errors_throwIOExceptionErrorNo(env, "recvfrom() failed: ", err);
        }
        return nullptr;
    }

    const int count = static_cast<int>(res);
    struct sockaddr_storage destination;
    // The && keeps msg, which is set only on the recvmsg path, from being read when the option is
    // off.
    if (reportsDestination && ovrel_control_find_destination(&msg, &destination)) {
        // The local address is built first so it can be handed to the sender's; if building it
        // fails, its exception stays pending.
        jobject local = newDatagramSocketAddress(env, &destination, count, nullptr);
        if (local == nullptr) {
            return nullptr;
        }
        // The result is the sender's address, carrying the local one and the byte count.
        return newDatagramSocketAddress(env, &sender, count, local);
    }
    // Either no destination was found or the option is off, so the sender's address stands alone.
    return newDatagramSocketAddress(env, &sender, count, nullptr);
}

jobject recvFrom(JNIEnv* env, jclass, jint fd, jobject buffer, jint pos, jint limit) {
    // A buffer that fails the capacity check goes on with a null base, which leaves it to the
    // region check in recvFromCommon.
    char* base = !ovrel_region_within_capacity(env, buffer, limit)
                     ? nullptr
                     : static_cast<char*>(env->GetDirectBufferAddress(buffer));
    return recvFromCommon(env, fd, base, pos, limit);
}

jobject recvFromAddress(JNIEnv* env, jclass, jint fd, jlong address, jint pos, jint limit) {
    return recvFromCommon(env, fd, reinterpret_cast<char*>(static_cast<intptr_t>(address)), pos,
                          limit);
}

// ---- Unix-domain sockets ---------------------------------------------------

jint newSocketDomainFd(JNIEnv*, jclass) {
    // Unix-domain sockets here are stream sockets and get no dual-stack option.
    int fd = ovrel_socket_nonblocking(AF_UNIX, SOCK_STREAM);
    return fd < 0 ? -errno : fd;
}

// Fills addr from the path bytes (cut to sun_path) and returns the number of
// path bytes used, or a negative errno. The bytes are copied straight into the
// address, so there is nothing to release afterwards.
int domainSocketAddress(JNIEnv* env, jbyteArray path, struct sockaddr_un* addr) {
    if (path == nullptr) {
        return -EINVAL;
    }
    jsize length = env->GetArrayLength(path);
    // The copy stops at the capacity: a 200-byte path with a 108-byte sun_path keeps only its
    // first 108 bytes.
    size_t n =
        static_cast<size_t>(length) < kSunPathSize ? static_cast<size_t>(length) : kSunPathSize;
    // Zeroing first leaves a terminator after the path whenever the path is shorter than sun_path.
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    env->GetByteArrayRegion(path, 0, static_cast<jsize>(n),
                            reinterpret_cast<jbyte*>(addr->sun_path));
    return static_cast<int>(n);
}

inline socklen_t domainSocketAddressLength(int pathLength) {
    // Covers only the path bytes used: where sun_path starts at offset 2, a five-byte path gives a
    // length of 7.
    return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + pathLength);
}

jint bindDomainSocket(JNIEnv* env, jclass, jint fd, jbyteArray path) {
    struct sockaddr_un addr;
    int n = domainSocketAddress(env, path, &addr);
    if (n < 0) {
        return n;
    }
    // sun_path may be full with no terminator; unlink gets a terminated copy
    // of exactly the bytes that bind will use.
    char name[sizeof(addr.sun_path) + 1];
    memcpy(name, addr.sun_path, n);
    name[n] = '\0';
    // Removes whatever file sits at the path so that bind does not meet an existing name; a
    // missing file is fine.
    if (unlink(name) < 0 && errno != ENOENT) {
        return -errno;
    }
    // bind gets the length of exactly the n path bytes, not the whole structure.
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), domainSocketAddressLength(n)) < 0) {
        return -errno;
    }
    return 0;
}

jint connectDomainSocket(JNIEnv* env, jclass, jint fd, jbyteArray path) {
    struct sockaddr_un addr;
    int n = domainSocketAddress(env, path, &addr);
    if (n < 0) {
        return n;
    }
    int res;
    do {
        res = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), domainSocketAddressLength(n));
    } while (res < 0 && errno == EINTR);
    return res < 0 ? -errno : 0;
}

union FdControl {
    struct cmsghdr align;
    // Room for one header carrying one int, aligned as a cmsghdr by the union.
    char buf[CMSG_SPACE(sizeof(int))];
};

jint sendFd(JNIEnv*, jclass, jint socketFd, jint fd) {
    // On a stream socket, a descriptor travels with at least one byte of ordinary data; this zero
    // byte is that data.
    char data = 0;
    struct iovec iov;
    iov.iov_base = &data;
    iov.iov_len = 1;
    FdControl control;
    // Zeroed so that any padding in the control buffer goes out as zeros.
    memset(&control, 0, sizeof(control));
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);
    // CMSG_FIRSTHDR is not null here because msg_controllen holds a whole header.
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(cmsg), &fd, sizeof(fd));
    ssize_t res;
    do {
        res = sendmsg(socketFd, &msg, 0);
    } while (res < 0 && errno == EINTR);
    // Success is 1, the data byte. The sender's fd stays open, and the receiver gets its own
    // descriptor for the same open file.
    return res < 0 ? -errno : static_cast<jint>(res);
}

jint recvFd(JNIEnv*, jclass, jint socketFd) {
    // Messages without a usable descriptor are dropped, and the next one is read.
    for (;;) {
        char data;
        struct iovec iov;
        iov.iov_base = &data;
        iov.iov_len = 1;
        FdControl control;
        memset(&control, 0, sizeof(control));
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buf;
        msg.msg_controllen = sizeof(control.buf);

        ssize_t res;
        do {
            res = recvmsg(socketFd, &msg, 0);
        } while (res < 0 && errno == EINTR);
        if (res < 0) {
            return -errno;
        }
        if (res == 0) {
            // 0 means the peer closed the connection.
            return 0;
        }
        if (msg.msg_control == nullptr || msg.msg_controllen < sizeof(struct cmsghdr)) {
            // No system call failed, so no errno names this: a message without
            // a descriptor is reported as malformed.
            return -EBADMSG;
        }
        // Only a first header carrying exactly one whole descriptor is an
        // answer; anything else is dropped, with every descriptor it brought.
        struct ovrel_control_walk walk;
        ovrel_control_walk_begin(&msg, &walk);
        struct ovrel_control_message first;
        if (ovrel_control_walk_next(&walk, &first) && first.whole &&
            first.dataLength == sizeof(int) && first.level == SOL_SOCKET &&
            first.type == SCM_RIGHTS) {
            int fd;
            memcpy(&fd, first.data, sizeof(fd));
            // The walk carries on through any later headers of the same message and closes their
            // descriptors, so only the first descriptor reaches Java.
            ovrel_control_close_descriptors(&walk);
            // Keep the flags the sender set (O_APPEND...): the open file is shared.
            int flags = fcntl(fd, F_GETFL);
            if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
                int err = errno;
                close(fd);
                // The received descriptor is closed so that a failed flag change leaks nothing.
                return -err;
            }
            return fd;
        }
        // The walk starts over so that the first header's own descriptors are closed as well.
        ovrel_control_walk_begin(&msg, &walk);
        ovrel_control_close_descriptors(&walk);
    }
}

// ---- Options ---------------------------------------------------------------

void setIntOption(JNIEnv* env, jint fd, int level, int optname, jint value) {
    int optval = value;
    // A failure is raised inside setOption; the setters return nothing.
    ovrel_unix_socket_setOption(env, fd, level, optname, &optval, sizeof(optval));
}

// Returns the option's int value, or kDummyAfterThrow with a ChannelException or
// ClosedChannelException pending.
jint getIntOption(JNIEnv* env, jint fd, int level, int optname) {
    int optval = 0;
    if (ovrel_unix_socket_getOption(env, fd, level, optname, &optval, sizeof(optval)) < 0) {
        return kDummyAfterThrow;
    }
    return optval;
}

// Boolean options take 0 for off and any other value for on.
void setTcpNoDelay(JNIEnv* env, jclass, jint fd, jint v) {
    setIntOption(env, fd, IPPROTO_TCP, TCP_NODELAY, v);
}
void setReusePort(JNIEnv* env, jclass, jint fd, jint v) {
    setIntOption(env, fd, SOL_SOCKET, SO_REUSEPORT, v);
}
void setBroadcast(JNIEnv* env, jclass, jint fd, jint v) {
    setIntOption(env, fd, SOL_SOCKET, SO_BROADCAST, v);
}
void setReuseAddress(JNIEnv* env, jclass, jint fd, jint v) {
    setIntOption(env, fd, SOL_SOCKET, SO_REUSEADDR, v);
}
void setReceiveBufferSize(JNIEnv* env, jclass, jint fd, jint v) {
    // Linux doubles a requested SO_RCVBUF or SO_SNDBUF, so the getter may report twice the value
    // that was set.
    setIntOption(env, fd, SOL_SOCKET, SO_RCVBUF, v);
}
void setSendBufferSize(JNIEnv* env, jclass, jint fd, jint v) {
    setIntOption(env, fd, SOL_SOCKET, SO_SNDBUF, v);
}
void setKeepAlive(JNIEnv* env, jclass, jint fd, jint v) {
    setIntOption(env, fd, SOL_SOCKET, SO_KEEPALIVE, v);
}

void setSoLinger(JNIEnv* env, jclass, jint fd, jint v) {
    struct linger l;
    // A negative v turns lingering off. A v of 0 or more turns it on for v seconds, and 0 makes
    // close discard unsent data and reset the connection.
    l.l_onoff = v >= 0 ? 1 : 0;
    l.l_linger = v >= 0 ? v : 0;
    ovrel_unix_socket_setOption(env, fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

void setTrafficClass(JNIEnv* env, jclass, jint fd, jboolean ipv6, jint v) {
    // ipv6 picks IPV6_TCLASS on IPPROTO_IPV6; otherwise IP_TOS on IPPROTO_IP is used.
    if (ipv6) {
        setIntOption(env, fd, IPPROTO_IPV6, IPV6_TCLASS, v);
    } else {
        setIntOption(env, fd, IPPROTO_IP, IP_TOS, v);
    }
}

// The getters return the option's value, with booleans coming back as 0 or nonzero.
jint isKeepAlive(JNIEnv* env, jclass, jint fd) {
    return getIntOption(env, fd, SOL_SOCKET, SO_KEEPALIVE);
}
jint isTcpNoDelay(JNIEnv* env, jclass, jint fd) {
    return getIntOption(env, fd, IPPROTO_TCP, TCP_NODELAY);
}
jint isBroadcast(JNIEnv* env, jclass, jint fd) {
    return getIntOption(env, fd, SOL_SOCKET, SO_BROADCAST);
}
jint isReuseAddress(JNIEnv* env, jclass, jint fd) {
    return getIntOption(env, fd, SOL_SOCKET, SO_REUSEADDR);
}
jint isReusePort(JNIEnv* env, jclass, jint fd) {
    return getIntOption(env, fd, SOL_SOCKET, SO_REUSEPORT);
}
jint getReceiveBufferSize(JNIEnv* env, jclass, jint fd) {
    return getIntOption(env, fd, SOL_SOCKET, SO_RCVBUF);
}
jint getSendBufferSize(JNIEnv* env, jclass, jint fd) {
    return getIntOption(env, fd, SOL_SOCKET, SO_SNDBUF);
}
jint getSoError(JNIEnv* env, jclass, jint fd) {
    // Returns the pending error as a positive errno, unlike finishConnect, which negates it.
    return getIntOption(env, fd, SOL_SOCKET, SO_ERROR);
}

jint getSoLinger(JNIEnv* env, jclass, jint fd) {
    struct linger l;
    memset(&l, 0, sizeof(l));
    if (ovrel_unix_socket_getOption(env, fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) < 0) {
        return kDummyAfterThrow;
    }
    // -1 here is no dummy: it is how Java hears that lingering is off.
    return l.l_onoff == 0 ? -1 : l.l_linger;
}

jint getTrafficClass(JNIEnv* env, jclass, jint fd, jboolean ipv6) {
    if (ipv6) {
        int optval = 0;
        // getOption0 raises nothing, which lets ENOPROTOOPT fall back to IP_TOS.
        if (ovrel_unix_socket_getOption0(fd, IPPROTO_IPV6, IPV6_TCLASS, &optval, sizeof(optval)) ==
            0) {
            return optval;
        }
        // An IPv4 socket has no IPv6 traffic class; its IP_TOS is the answer.
        if (errno != ENOPROTOOPT) {
            ovrel_unix_socket_getOptionHandleError(env, errno);
            return kDummyAfterThrow;
        }
    }
    // This is also the only path for a socket Java marks as IPv4.
    return getIntOption(env, fd, IPPROTO_IP, IP_TOS);
}

// ---- Registration ----------------------------------------------------------

const JNINativeMethod fixedMethods[] = {
    OVREL_NATIVE("shutdown", "(IZZ)I", shutdown0),
    OVREL_NATIVE("bind", "(IZ[BII)I", bind0),
    OVREL_NATIVE("listen", "(II)I", listen0),
    OVREL_NATIVE("connect", "(IZ[BII)I", connect0),
    OVREL_NATIVE("finishConnect", "(I)I", finishConnect),
    OVREL_NATIVE("disconnect", "(IZ)I", disconnect),
    OVREL_NATIVE("accept", "(I[B)I", accept0),
    OVREL_NATIVE("remoteAddress", "(I)[B", remoteAddress),
    OVREL_NATIVE("localAddress", "(I)[B", localAddress),
    OVREL_NATIVE("newSocketDgramFd", "(Z)I", newSocketDgramFd),
    OVREL_NATIVE("newSocketStreamFd", "(Z)I", newSocketStreamFd),
    OVREL_NATIVE("newSocketDomainFd", "()I", newSocketDomainFd),
    OVREL_NATIVE("sendTo", "(IZLjava/nio/ByteBuffer;II[BII)I", sendTo),
    OVREL_NATIVE("sendToAddress", "(IZJII[BII)I", sendToAddress),
    OVREL_NATIVE("sendToAddresses", "(IZJI[BII)I", sendToAddresses),
    OVREL_NATIVE("recvFd", "(I)I", recvFd),
    OVREL_NATIVE("sendFd", "(II)I", sendFd),
    OVREL_NATIVE("bindDomainSocket", "(I[B)I", bindDomainSocket),
    OVREL_NATIVE("connectDomainSocket", "(I[B)I", connectDomainSocket),
    OVREL_NATIVE("setTcpNoDelay", "(II)V", setTcpNoDelay),
    OVREL_NATIVE("setReusePort", "(II)V", setReusePort),
    OVREL_NATIVE("setBroadcast", "(II)V", setBroadcast),
    OVREL_NATIVE("setReuseAddress", "(II)V", setReuseAddress),
    OVREL_NATIVE("setReceiveBufferSize", "(II)V", setReceiveBufferSize),
    OVREL_NATIVE("setSendBufferSize", "(II)V", setSendBufferSize),
    OVREL_NATIVE("setKeepAlive", "(II)V", setKeepAlive),
    OVREL_NATIVE("setSoLinger", "(II)V", setSoLinger),
    OVREL_NATIVE("setTrafficClass", "(IZI)V", setTrafficClass),
    OVREL_NATIVE("isKeepAlive", "(I)I", isKeepAlive),
    OVREL_NATIVE("isTcpNoDelay", "(I)I", isTcpNoDelay),
    OVREL_NATIVE("isBroadcast", "(I)I", isBroadcast),
    OVREL_NATIVE("isReuseAddress", "(I)I", isReuseAddress),
    OVREL_NATIVE("isReusePort", "(I)I", isReusePort),
    OVREL_NATIVE("getReceiveBufferSize", "(I)I", getReceiveBufferSize),
    OVREL_NATIVE("getSendBufferSize", "(I)I", getSendBufferSize),
    OVREL_NATIVE("getSoLinger", "(I)I", getSoLinger),
    OVREL_NATIVE("getTrafficClass", "(IZ)I", getTrafficClass),
    OVREL_NATIVE("getSoError", "(I)I", getSoError),
    OVREL_NATIVE("initialize", "(Z)V", initialize),
    OVREL_NATIVE("isIPv6Preferred", "()Z", isIPv6Preferred),
    OVREL_NATIVE("isIPv6", "(I)Z", isIPv6),
};
// Stored without the package prefix; cacheLookups puts the prefix in front.
const char kDatagramSocketAddress[] = "io/ovrel/channel/unix/DatagramSocketAddress";
// Ends with ';' to close the class type that each signature below leaves open after 'L'.
const char kDatagramSocketAddressClassPart[] = "io/ovrel/channel/unix/DatagramSocketAddress;";

// The two trailing entries whose return type carries the package prefix.
const ovrel_unix_util_dynamic_method prefixedMethods[] = {
    {"recvFrom", "(ILjava/nio/ByteBuffer;II)L", kDatagramSocketAddressClassPart,
     reinterpret_cast<void*>(recvFrom)},
    {"recvFromAddress", "(IJII)L", kDatagramSocketAddressClassPart,
     reinterpret_cast<void*>(recvFromAddress)},
};

// Releases both cached classes; constructor IDs are not references and need no release.
void releaseLookups(JNIEnv* env) {
    ovrel_unix_util_delete_global_class(env, &datagramSocketAddressClass);
    ovrel_unix_util_delete_global_class(env, &inetSocketAddressClass);
}

// The datagram receives build DatagramSocketAddress objects. No native here
// uses InetSocketAddress: it is part of what this module has always required
// of the JVM, and a JVM without it fails the load. The probe refuses a JVM
// that would hand the buffer natives no storage.
bool cacheLookups(JNIEnv* env, const char* packagePrefix) {
    datagramSocketAddressClass =
        ovrel_unix_util_new_global_class(env, packagePrefix, kDatagramSocketAddress);
    if (datagramSocketAddressClass == nullptr) {
        return false;
    }
    // The constructor's last parameter is the class itself, so its signature needs the prefix:
    // "([BIIIL" + prefix + class name + ";)V".
    char constructorSignature[1024];
    memset(constructorSignature, 0, sizeof(constructorSignature));
    int written = snprintf(constructorSignature, sizeof(constructorSignature), "([BIIIL%s%s;)V",
                           packagePrefix == nullptr ? "" : packagePrefix, kDatagramSocketAddress);
    // A prefix long enough to truncate the signature fails the load instead of looking up a
    // cut-short signature.
    if (written < 0 || static_cast<size_t>(written) >= sizeof(constructorSignature)) {
        return false;
    }
    datagramSocketAddressConstructor =
        env->GetMethodID(datagramSocketAddressClass, "<init>", constructorSignature);
    // GetMethodID returns null with NoSuchMethodError pending when no constructor matches.
    if (datagramSocketAddressConstructor == nullptr) {
        return false;
    }

    inetSocketAddressClass =
        ovrel_unix_util_new_global_class(env, nullptr, "java/net/InetSocketAddress");
    if (inetSocketAddressClass == nullptr) {
        return false;
    }
    inetSocketAddressConstructor =
        env->GetMethodID(inetSocketAddressClass, "<init>", "(Ljava/lang/String;I)V");
    if (inetSocketAddressConstructor == nullptr) {
        return false;
    }

    jclass directBufferClass = ovrel_unix_util_direct_buffer_class(env);
    if (directBufferClass == nullptr) {
        return false;
    }
    // Only the class's existence is checked, so its local reference is deleted at once.
    env->DeleteLocalRef(directBufferClass);
    return true;
}

const ovrel_unix_util_module module = {"io/ovrel/channel/unix/Socket", OVREL_METHODS(fixedMethods),
                                       OVREL_METHODS(prefixedMethods), cacheLookups,
                                       releaseLookups};

}  // namespace

// ---- Exported --------------------------------------------------------------

int ovrel_unix_socket_setOption(JNIEnv* env, jint fd, int level, int optname, const void* optval,
                                socklen_t len) {
    int res = ovrel_bsd_setsockopt(fd, level, optname, optval, len);
    if (res < 0) {
        // errno is read straight after the failed call, before any JNI call could change it.
        reportOptionError(env, errno, kSetOptionFailed);
    }
    // res is returned so callers can tell success from a raised failure.
    return res;
}

int ovrel_unix_socket_getOption(JNIEnv* env, jint fd, int level, int optname, void* optval,
                                socklen_t optlen) {
    // A copy is used because getsockopt writes the length it filled back through the pointer; that
    // length is then discarded.
    socklen_t len = optlen;
    int res = ovrel_bsd_getsockopt(fd, level, optname, optval, &len);
    if (res < 0) {
        reportOptionError(env, errno, kGetOptionFailed);
    }
    return res;
}

int ovrel_unix_socket_getOption0(jint fd, int level, int optname, void* optval, socklen_t optlen) {
    socklen_t len = optlen;
    // Like getOption but raising nothing, so the caller can inspect errno first.
    return ovrel_bsd_getsockopt(fd, level, optname, optval, &len);
}

void ovrel_unix_socket_getOptionHandleError(JNIEnv* env, int err) {
    // For an error found after getOption0, raises what getOption would have raised.
    reportOptionError(env, err, kGetOptionFailed);
}

jint ovrel_unix_socket_JNI_OnLoad(JNIEnv* env, const char* packagePrefix) {
    return ovrel_unix_util_load_module(env, packagePrefix, &module);
}

void ovrel_unix_socket_JNI_OnUnLoad(JNIEnv* env) { ovrel_unix_util_unload_module(env, &module); }
