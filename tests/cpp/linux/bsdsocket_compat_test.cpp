// The Linux stand-ins for the BSD socket interfaces, tested directly: record
// layouts, LOCAL_PEERCRED, SO_ACCEPTFILTER and the BSD-signature sendfile.
#if defined(__linux__)

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/un.h>
#include <grp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/bsd_socket.h"
#include "tests/cpp/support/fd.h"
#include "tests/cpp/support/loopback.h"

namespace {

using ovrel_test::listeningTcpSocket;
// ---- helpers ----------------------------------------------------------------

using ovrel_test::Fd;

// A connected loopback TCP pair; buffers shrunk when asked, so that a peer
// that does not read stops the sender after a little data.
struct TcpPair {
    Fd sender;
    Fd receiver;
};

void makeTcpPair(TcpPair* pair, int bufferSize = 0) {
    Fd listener(listeningTcpSocket());
    struct sockaddr_in address = {};
    socklen_t len = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len), 0);
    pair->sender.reset(socket(AF_INET, SOCK_STREAM, 0));
    if (bufferSize > 0) {
        ASSERT_EQ(setsockopt(pair->sender, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(int)), 0);
        ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(int)), 0);
    }
    ASSERT_EQ(connect(pair->sender, reinterpret_cast<sockaddr*>(&address), len), 0);
    pair->receiver.reset(accept(listener, nullptr, nullptr));
    ASSERT_GE(pair->receiver, 0);
    // Every read of a test ends, even when the bytes it waits for never come.
    struct timeval timeout = {5, 0};
    setsockopt(pair->receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(pair->sender, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

// A temporary regular file holding a known byte pattern; unlinked at once.
std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    }
    return bytes;
}

int temporaryFile(const std::string& content) {
    char path[] = "/tmp/ovrel-bsdsocket-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "mkstemp: " << strerror(errno);
        return -1;
    }
    unlink(path);
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        ADD_FAILURE() << "cannot fill the temporary file";
    }
    return fd;
}

// Reads until `expected` bytes came, the peer closed, or the read timed out.
std::string readUpTo(int fd, size_t expected) {
    std::string received;
    char buffer[65536];
    while (received.size() < expected) {
        ssize_t n = read(fd, buffer, std::min(sizeof(buffer), expected - received.size()));
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

// Whatever is in the receive queue right now.
std::string drain(int fd) {
    std::string received;
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) {
            break;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
    return received;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// ---- layouts ----------------------------------------------------------------

struct FieldLayout {
    const char* field;
    size_t offset;
    size_t expected;
};

TEST(BsdRecordLayout, XucredHasFreeBsdOffsetsAndSize) {
    const FieldLayout fields[] = {
        {"cr_version", offsetof(struct xucred, cr_version), 0},
        {"cr_uid", offsetof(struct xucred, cr_uid), 4},
        {"cr_ngroups", offsetof(struct xucred, cr_ngroups), 8},
        {"cr_groups", offsetof(struct xucred, cr_groups), 12},
        {"cr_pid", offsetof(struct xucred, cr_pid), 80},
        {"sizeof", sizeof(struct xucred), 88},
    };
    for (const FieldLayout& f : fields) {
        EXPECT_EQ(f.offset, f.expected) << f.field;
    }
    EXPECT_EQ(sizeof(((struct xucred*)nullptr)->cr_groups), 64u);
    EXPECT_EQ(sizeof(((struct xucred*)nullptr)->cr_ngroups), 2u);
}

TEST(BsdRecordLayout, AcceptFilterArgIsNameThenArgument) {
    EXPECT_EQ(offsetof(struct accept_filter_arg, af_name), 0u);
    EXPECT_EQ(offsetof(struct accept_filter_arg, af_arg), 16u);
    EXPECT_EQ(sizeof(struct accept_filter_arg), 256u);
}

TEST(BsdRecordLayout, OptionNamesMapOntoLinux) {
    EXPECT_EQ(TCP_NOPUSH, TCP_CORK);
    // Not FreeBSD's 0: on Linux that level is IPPROTO_IP, whose option 1 is IP_TOS.
    EXPECT_NE(SOL_LOCAL, IPPROTO_IP);
    EXPECT_GT(SOL_LOCAL, 0xff) << "a protocol number is a level on Linux";
    EXPECT_EQ(LOCAL_PEERCRED, 1);
    EXPECT_EQ(XUCRED_VERSION, 0);
}

// ---- LOCAL_PEERCRED ---------------------------------------------------------

// What FreeBSD reports for a process: the effective group first, then the
// supplementary groups as the system lists them, the effective one again if it
// is among them, 16 at most.
std::vector<gid_t> expectedGroups(gid_t egid, const std::vector<gid_t>& supplementary) {
    std::vector<gid_t> groups{egid};
    for (gid_t g : supplementary) {
        if (groups.size() < XU_NGROUPS) {
            groups.push_back(g);
        }
    }
    return groups;
}

std::vector<gid_t> ownSupplementaryGroups() {
    int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? n : 0);
    if (n > 0) {
        groups.resize(getgroups(n, groups.data()));
    }
    return groups;
}

std::vector<gid_t> groupsOf(const struct xucred& cred) {
    return std::vector<gid_t>(cred.cr_groups, cred.cr_groups + cred.cr_ngroups);
}

// A stream or seqpacket pair has a peer; what it reports is this process.
TEST(LocalPeerCred, SocketPairReportsThisProcess) {
    for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, type, 0, fds), 0);
        Fd a(fds[0]), b(fds[1]);

        struct xucred cred;
        memset(&cred, 0xAB, sizeof(cred));
        socklen_t len = sizeof(cred);
        ASSERT_EQ(ovrel_bsd_getsockopt(a, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len), 0)
            << "type " << type << ": " << strerror(errno);
        EXPECT_EQ(len, sizeof(cred));
        EXPECT_EQ(cred.cr_version, static_cast<unsigned>(XUCRED_VERSION));
        EXPECT_EQ(cred.cr_uid, geteuid());
        EXPECT_EQ(cred.cr_pid, getpid());
        EXPECT_EQ(groupsOf(cred), expectedGroups(getegid(), ownSupplementaryGroups()));
        for (int i = cred.cr_ngroups; i < XU_NGROUPS; ++i) {
            EXPECT_EQ(cred.cr_groups[i], 0u) << "unused group slot " << i << " is not cleared";
        }
    }
}

// In a child that may change its groups (root only): twenty supplementary
// groups with the effective group among them give the effective group, then the
// first fifteen of the list as the system keeps it, the effective group
// repeated there too, not dropped.
TEST(LocalPeerCred, ManyGroupsAreCutAtSixteenAndARepeatedEffectiveGroupStays) {
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    Fd readEnd(result[0]), writeEnd(result[1]);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<gid_t> groups;
        gid_t egid = getegid();
        for (gid_t g = 5000; g < 5019; ++g) {
            groups.push_back(g);
        }
        groups.insert(groups.begin() + 3, egid);
        char verdict = 'S';  // skipped: not allowed to set groups
        if (setgroups(groups.size(), groups.data()) == 0) {
            int fds[2];
            struct xucred cred;
            memset(&cred, 0, sizeof(cred));
            socklen_t len = sizeof(cred);
            verdict = 'F';
            // The system's own order (Linux sorts the list it is given).
            std::vector<gid_t> kept = ownSupplementaryGroups();
            std::vector<gid_t> got;
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0 &&
                ovrel_bsd_getsockopt(fds[0], SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) == 0) {
                got = groupsOf(cred);
            }
            if (kept.size() == 20 && cred.cr_ngroups == 16 && got == expectedGroups(egid, kept) &&
                std::count(got.begin(), got.end(), egid) == 2) {
                verdict = 'P';
            }
        }
        (void)!write(result[1], &verdict, 1);
        _exit(0);
    }
    writeEnd.reset();
    char verdict = 0;
    ASSERT_EQ(read(readEnd, &verdict, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    if (verdict == 'S') {
        GTEST_SKIP() << "needs permission to set supplementary groups";
    }
    EXPECT_EQ(verdict, 'P') << "the group list was not cut at 16 or not copied unchanged";
}

TEST(LocalPeerCred, ShortBufferGetsThePrefixOfTheRecord) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Fd a(fds[0]), b(fds[1]);
    unsigned char bytes[12];
    memset(bytes, 0xAB, sizeof(bytes));
    socklen_t len = 8;
    ASSERT_EQ(ovrel_bsd_getsockopt(a, SOL_LOCAL, LOCAL_PEERCRED, bytes, &len), 0);
    EXPECT_EQ(len, 8u);
    uid_t uid;
    memcpy(&uid, bytes + 4, sizeof(uid));
    EXPECT_EQ(uid, geteuid());
    EXPECT_EQ(bytes[8], 0xAB) << "wrote past the caller's length";
}

// A Unix-domain socket listening at a fresh abstract name, and its address.
struct UnixListener {
    Fd fd;
    struct sockaddr_un address;
    socklen_t length;
};

void listenUnix(UnixListener* l, int type) {
    l->fd.reset(socket(AF_UNIX, type, 0));
    struct sockaddr_un any = {};
    any.sun_family = AF_UNIX;
    ASSERT_EQ(bind(l->fd, reinterpret_cast<sockaddr*>(&any), sizeof(any.sun_family)), 0);
    if (type != SOCK_DGRAM) {
        ASSERT_EQ(listen(l->fd, 4), 0);
    }
    l->length = sizeof(l->address);
    ASSERT_EQ(getsockname(l->fd, reinterpret_cast<sockaddr*>(&l->address), &l->length), 0);
}

// FreeBSD has peer credentials only for a stream or seqpacket connection:
// without one a stream socket is ENOTCONN and a seqpacket one EINVAL, and a
// datagram socket is EINVAL connected or not.
TEST(LocalPeerCred, Failures) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    Fd dgramA(pair[0]), dgramB(pair[1]);
    UnixListener dgramServer, streamListener, seqpacketListener;
    listenUnix(&dgramServer, SOCK_DGRAM);
    listenUnix(&streamListener, SOCK_STREAM);
    listenUnix(&seqpacketListener, SOCK_SEQPACKET);
    Fd dgramConnected(socket(AF_UNIX, SOCK_DGRAM, 0));
    ASSERT_EQ(connect(dgramConnected, reinterpret_cast<sockaddr*>(&dgramServer.address),
                      dgramServer.length),
              0);
    Fd unconnected(socket(AF_UNIX, SOCK_STREAM, 0));
    Fd unconnectedDgram(socket(AF_UNIX, SOCK_DGRAM, 0));
    Fd unconnectedSeqpacket(socket(AF_UNIX, SOCK_SEQPACKET, 0));
    Fd file(temporaryFile("x"));
    Fd closed(socket(AF_UNIX, SOCK_STREAM, 0));
    int closedFd = closed.release();
    close(closedFd);
    struct Case {
        const char* what;
        int fd;
        int err;
    } cases[] = {
        {"datagram socketpair", dgramA, EINVAL},
        {"connected datagram socket", dgramConnected, EINVAL},
        {"bound datagram socket", dgramServer.fd, EINVAL},
        {"unconnected datagram socket", unconnectedDgram, EINVAL},
        {"unconnected seqpacket socket", unconnectedSeqpacket, EINVAL},
        {"listening seqpacket socket", seqpacketListener.fd, EINVAL},
        {"unconnected stream socket", unconnected, ENOTCONN},
        {"listening stream socket", streamListener.fd, ENOTCONN},
        {"regular file", file, ENOTSOCK},
        {"closed descriptor", closedFd, EBADF},
    };
    for (const Case& c : cases) {
        struct xucred cred;
        memset(&cred, 0xAB, sizeof(cred));
        socklen_t len = sizeof(cred);
        errno = 0;
        EXPECT_EQ(ovrel_bsd_getsockopt(c.fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what << ": " << strerror(errno);
        EXPECT_EQ(cred.cr_version, 0xABABABABu) << c.what << ": wrote into the record";
    }
}

// A seqpacket connection made by connect and accept describes its peer, as a
// stream one does.
TEST(LocalPeerCred, ConnectedSeqpacketReportsThisProcess) {
    UnixListener listener;
    listenUnix(&listener, SOCK_SEQPACKET);
    Fd client(socket(AF_UNIX, SOCK_SEQPACKET, 0));
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&listener.address), listener.length), 0);
    Fd accepted(accept(listener.fd, nullptr, nullptr));
    for (int fd : {client.fd, accepted.fd}) {
        struct xucred cred;
        socklen_t len = sizeof(cred);
        ASSERT_EQ(ovrel_bsd_getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len), 0)
            << strerror(errno);
        EXPECT_EQ(cred.cr_uid, geteuid());
        EXPECT_EQ(cred.cr_pid, getpid());
    }
}

// IP_TOS has FreeBSD's LOCAL_PEERCRED numbers under another level name: it
// must reach Linux untouched.
TEST(LocalPeerCred, IpTosPassesThroughUntouched) {
    Fd tcp(socket(AF_INET, SOCK_STREAM, 0));
    int tos = 0x10;
    ASSERT_EQ(ovrel_bsd_setsockopt(tcp, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)), 0);
    int value = 0;
    socklen_t len = sizeof(value);
    ASSERT_EQ(ovrel_bsd_getsockopt(tcp, IPPROTO_IP, IP_TOS, &value, &len), 0);
    EXPECT_EQ(value, 0x10);
    EXPECT_EQ(len, sizeof(int));
}

// A socket that is not Unix-domain has no local peer. An IPv4 one answers as
// BSD's IP level does for these numbers, with no bytes at all (a caller must
// look at the length); any other family refuses. Nothing is written either way.
TEST(LocalPeerCred, SocketsOfOtherFamiliesDescribeNoPeer) {
    TcpPair connected;
    makeTcpPair(&connected);
    struct Case {
        const char* what;
        int domain;
        int type;
        int fd;
        int result;
        int err;
    } cases[] = {
        {"connected IPv4 TCP", AF_INET, SOCK_STREAM, connected.sender, 0, 0},
        {"IPv4 TCP", AF_INET, SOCK_STREAM, -1, 0, 0},
        {"IPv4 UDP", AF_INET, SOCK_DGRAM, -1, 0, 0},
        {"IPv6 TCP", AF_INET6, SOCK_STREAM, -1, -1, EINVAL},
        {"IPv6 UDP", AF_INET6, SOCK_DGRAM, -1, -1, EINVAL},
    };
    for (const Case& c : cases) {
        Fd own(c.fd < 0 ? socket(c.domain, c.type, 0) : -1);
        int fd = c.fd < 0 ? own.fd : c.fd;
        ASSERT_GE(fd, 0) << c.what;
        unsigned char bytes[sizeof(struct xucred)];
        memset(bytes, 0xAB, sizeof(bytes));
        socklen_t len = sizeof(bytes);
        errno = 0;
        EXPECT_EQ(ovrel_bsd_getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, bytes, &len), c.result)
            << c.what;
        if (c.result == 0) {
            EXPECT_EQ(len, 0u) << c.what;
        } else {
            EXPECT_EQ(errno, c.err) << c.what;
        }
        EXPECT_EQ(std::count(bytes, bytes + sizeof(bytes), 0xAB), static_cast<long>(sizeof(bytes)))
            << c.what << ": wrote into the record";
    }
}

// ---- SO_ACCEPTFILTER --------------------------------------------------------

struct accept_filter_arg filterArg(const std::string& name, const std::string& arg) {
    struct accept_filter_arg a;
    memset(&a, 0, sizeof(a));
    memcpy(a.af_name, name.data(), std::min(name.size(), sizeof(a.af_name)));
    memcpy(a.af_arg, arg.data(), std::min(arg.size(), sizeof(a.af_arg)));
    return a;
}

int setFilter(int fd, const struct accept_filter_arg* a,
              socklen_t len = sizeof(accept_filter_arg)) {
    return ovrel_bsd_setsockopt(fd, SOL_SOCKET, SO_ACCEPTFILTER, a, len);
}

int getFilter(int fd, struct accept_filter_arg* a) {
    socklen_t len = sizeof(*a);
    memset(a, 0x5A, sizeof(*a));
    return ovrel_bsd_getsockopt(fd, SOL_SOCKET, SO_ACCEPTFILTER, a, &len);
}

int deferAccept(int fd) {
    int value = -1;
    socklen_t len = sizeof(value);
    getsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &value, &len);
    return value;
}

// Listening sockets of every kind BSD filters: TCP over either family, and
// Unix-domain streams.
struct ListenerKind {
    const char* what;
    int domain;
    bool deferred;  // whether Linux can hold connections back for it
};

const ListenerKind kListenerKinds[] = {
    {"IPv4 TCP", AF_INET, true},
    {"IPv6 TCP", AF_INET6, true},
    {"Unix-domain stream", AF_UNIX, false},
};

int listeningSocket(int domain) {
    if (domain == AF_INET) {
        return listeningTcpSocket();
    }
    int s = socket(domain, SOCK_STREAM, 0);
    int bound = -1;
    if (domain == AF_INET6) {
        struct sockaddr_in6 address = {};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
        // A bare family asks Linux for a fresh abstract name: no file to remove.
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address.sun_family));
    }
    if (s < 0 || bound < 0 || listen(s, 4) < 0) {
        ADD_FAILURE() << "cannot listen: " << strerror(errno);
    }
    return s;
}

// Both filters install on every kind of listener and read back by name with an
// empty argument, whatever argument they were given: neither keeps it.
TEST(AcceptFilter, KnownFiltersInstallAndReadBackWithoutTheirArgument) {
    for (const ListenerKind& kind : kListenerKinds) {
        for (const char* name : {"dataready", "httpready"}) {
            for (const std::string& argument :
                 {std::string(), std::string("x"), std::string(240, 'a')}) {
                Fd listener(listeningSocket(kind.domain));
                struct accept_filter_arg set = filterArg(name, argument);
                ASSERT_EQ(setFilter(listener, &set), 0)
                    << kind.what << ", " << name << ": " << strerror(errno);
                if (kind.deferred) {
                    EXPECT_GT(deferAccept(listener), 0) << kind.what << ", " << name;
                }
                struct accept_filter_arg got;
                ASSERT_EQ(getFilter(listener, &got), 0) << kind.what << ", " << name;
                struct accept_filter_arg expected = filterArg(name, "");
                EXPECT_EQ(memcmp(&got, &expected, sizeof(got)), 0)
                    << kind.what << ", " << name << ", argument of " << argument.size() << " bytes";
            }
        }
    }
}

// A Unix-domain listener has no deferral on Linux: with a filter recorded it
// still hands over a connection that has sent nothing.
TEST(AcceptFilter, UnixDomainListenerHandsOverAtOnce) {
    Fd listener(listeningSocket(AF_UNIX));
    struct accept_filter_arg set = filterArg("dataready", "");
    ASSERT_EQ(setFilter(listener, &set), 0);
    struct sockaddr_un address = {};
    socklen_t len = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len), 0);
    Fd client(socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), len), 0);
    setNonBlocking(listener);
    Fd accepted(accept(listener, nullptr, nullptr));
    EXPECT_GE(accepted.fd, 0) << strerror(errno);
}

TEST(AcceptFilter, ShortReadBufferGetsTheNameOnly) {
    Fd listener(listeningTcpSocket());
    struct accept_filter_arg set = filterArg("dataready", "x");
    ASSERT_EQ(setFilter(listener, &set), 0);
    char name[20];
    memset(name, 0x5A, sizeof(name));
    socklen_t len = 16;
    ASSERT_EQ(ovrel_bsd_getsockopt(listener, SOL_SOCKET, SO_ACCEPTFILTER, name, &len), 0);
    EXPECT_EQ(len, 16u);
    EXPECT_STREQ(name, "dataready");
    EXPECT_EQ(name[16], 0x5A) << "wrote past the caller's length";
}

// Only a null record removes a filter (an empty name is looked up and not
// found); installing over one, even the same, is refused until it is removed.
TEST(AcceptFilter, OnlyANullRecordRemovesAndNothingInstallsOverAFilter) {
    for (const ListenerKind& kind : kListenerKinds) {
        Fd listener(listeningSocket(kind.domain));
        struct accept_filter_arg data = filterArg("dataready", "");
        struct accept_filter_arg http = filterArg("httpready", "");
        struct accept_filter_arg empty = filterArg("", "");
        ASSERT_EQ(setFilter(listener, &data), 0) << kind.what;

        struct Refusal {
            const char* what;
            const struct accept_filter_arg* arg;
            int err;
        } refusals[] = {
            {"another filter", &http, EINVAL},
            {"the same filter again", &data, EINVAL},
            {"an empty name", &empty, ENOENT},
        };
        for (const Refusal& r : refusals) {
            errno = 0;
            EXPECT_EQ(setFilter(listener, r.arg), -1) << kind.what << ", " << r.what;
            EXPECT_EQ(errno, r.err) << kind.what << ", " << r.what;
            struct accept_filter_arg got;
            ASSERT_EQ(getFilter(listener, &got), 0) << kind.what << ", " << r.what;
            EXPECT_STREQ(got.af_name, "dataready") << kind.what << ", " << r.what;
        }

        ASSERT_EQ(setFilter(listener, nullptr), 0) << kind.what << ": " << strerror(errno);
        if (kind.deferred) {
            EXPECT_EQ(deferAccept(listener), 0) << kind.what;
        }
        struct accept_filter_arg got;
        EXPECT_EQ(getFilter(listener, &got), -1) << kind.what;
        EXPECT_EQ(errno, EINVAL) << kind.what;
        EXPECT_EQ(setFilter(listener, nullptr), 0) << kind.what << ": removing none is harmless";

        ASSERT_EQ(setFilter(listener, &http), 0) << kind.what << ": install after removal";
        ASSERT_EQ(getFilter(listener, &got), 0) << kind.what;
        EXPECT_STREQ(got.af_name, "httpready") << kind.what;
    }
}

// The filter belongs to the socket: a duplicate descriptor sees it, also once
// the descriptor it was installed through is closed, and a new socket that gets
// a closed one's number does not.
TEST(AcceptFilter, BelongsToTheSocketNotToTheDescriptorNumber) {
    Fd listener(listeningTcpSocket());
    struct accept_filter_arg set = filterArg("dataready", "");
    ASSERT_EQ(setFilter(listener, &set), 0);
    Fd duplicate(dup(listener));
    int number = listener.fd;
    listener.reset();

    struct accept_filter_arg got;
    ASSERT_EQ(getFilter(duplicate, &got), 0);
    EXPECT_STREQ(got.af_name, "dataready");
    errno = 0;
    EXPECT_EQ(setFilter(duplicate, &set), -1) << "the filter is still installed";
    EXPECT_EQ(errno, EINVAL);

    Fd reused(listeningTcpSocket());
    ASSERT_EQ(reused.fd, number) << "the descriptor number was not reused; nothing to check";
    EXPECT_EQ(getFilter(reused, &got), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(setFilter(reused, &set), 0) << strerror(errno);

    duplicate.reset();
    Fd second(listeningTcpSocket());
    EXPECT_EQ(getFilter(second, &got), -1) << "a socket got the filter of a closed one";
    EXPECT_EQ(errno, EINVAL);
}

TEST(AcceptFilter, Failures) {
    Fd listener(listeningTcpSocket());
    Fd notListening(socket(AF_INET, SOCK_STREAM, 0));
    Fd file(temporaryFile("x"));
    Fd closed(socket(AF_INET, SOCK_STREAM, 0));
    int closedFd = closed.release();
    close(closedFd);
    struct accept_filter_arg data = filterArg("dataready", "");
    struct accept_filter_arg unknown = filterArg("nosuchfilter", "");
    struct accept_filter_arg empty = filterArg("", "ignored");
    struct accept_filter_arg fullName = filterArg("datareadydataready", "");

    struct Case {
        const char* what;
        int fd;
        const struct accept_filter_arg* arg;
        socklen_t len;
        int err;
    } sets[] = {
        {"unknown filter", listener, &unknown, sizeof(unknown), ENOENT},
        {"empty name: looked up like any other", listener, &empty, sizeof(empty), ENOENT},
        {"16-byte name without terminator", listener, &fullName, sizeof(fullName), ENOENT},
        {"record too short", listener, &data, sizeof(data) - 1, EINVAL},
        {"socket not listening", notListening, &data, sizeof(data), EINVAL},
        {"null record, socket not listening", notListening, nullptr, sizeof(data), EINVAL},
        // The name is looked up before the socket is: FreeBSD's order.
        {"unknown filter, socket not listening", notListening, &unknown, sizeof(unknown), ENOENT},
        {"empty name, socket not listening", notListening, &empty, sizeof(empty), ENOENT},
        {"record too short, socket not listening", notListening, &unknown, sizeof(unknown) - 1,
         EINVAL},
        {"regular file", file, &data, sizeof(data), ENOTSOCK},
        {"unknown filter, regular file", file, &unknown, sizeof(unknown), ENOTSOCK},
        {"closed descriptor", closedFd, &data, sizeof(data), EBADF},
        {"unknown filter, closed descriptor", closedFd, &unknown, sizeof(unknown), EBADF},
    };
    for (const Case& c : sets) {
        errno = 0;
        EXPECT_EQ(setFilter(c.fd, c.arg, c.len), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    EXPECT_EQ(deferAccept(listener), 0) << "a failed install left TCP_DEFER_ACCEPT set";

    struct GetCase {
        const char* what;
        int fd;
        int err;
    } gets[] = {
        {"listening without a filter", listener, EINVAL},
        {"socket not listening", notListening, EINVAL},
        {"regular file", file, ENOTSOCK},
        {"closed descriptor", closedFd, EBADF},
    };
    for (const GetCase& c : gets) {
        struct accept_filter_arg got;
        errno = 0;
        EXPECT_EQ(getFilter(c.fd, &got), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
}

// As many filtered listeners as the process likes, and nothing of them is
// kept by the process: the filter lives in the socket.
TEST(AcceptFilter, NoCapAndNothingKeptByTheProcess) {
    struct accept_filter_arg data = filterArg("dataready", "");
    const size_t before = ovrel_bsd_socket_state_entries();
    std::vector<int> listeners;
    for (size_t i = 0; i < 300; ++i) {
        listeners.push_back(listeningSocket(i % 2 == 0 ? AF_INET : AF_UNIX));
        ASSERT_EQ(setFilter(listeners.back(), &data), 0)
            << "listener " << i << ": " << strerror(errno);
    }
    struct accept_filter_arg got;
    for (int s : listeners) {
        ASSERT_EQ(getFilter(s, &got), 0);
        close(s);
    }
    EXPECT_EQ(ovrel_bsd_socket_state_entries(), before);
}

// A listener that is neither TCP nor Unix-domain (here MPTCP, where the kernel
// has it) keeps its filter in the process's state, still per socket.
TEST(AcceptFilter, OtherListenersKeepItPerSocket) {
    Fd listener(socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener.fd < 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0 ||
        listen(listener, 4) < 0) {
        GTEST_SKIP() << "no MPTCP listener here: " << strerror(errno);
    }
    struct accept_filter_arg http = filterArg("httpready", "");
    ASSERT_EQ(setFilter(listener, &http), 0) << strerror(errno);
    Fd duplicate(dup(listener));
    struct accept_filter_arg got;
    ASSERT_EQ(getFilter(duplicate, &got), 0);
    EXPECT_STREQ(got.af_name, "httpready");
    EXPECT_EQ(setFilter(duplicate, &http), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(setFilter(listener, nullptr), 0);
    EXPECT_EQ(getFilter(duplicate, &got), -1);
    EXPECT_EQ(errno, EINVAL);
}

// The filter lives in the socket, so a program the listener is handed to by
// exec finds it installed: the child below runs in this test's binary.
TEST(AcceptFilter, ListenerInheritedAcrossExecKeepsItsFilter) {
    for (const ListenerKind& kind : kListenerKinds) {
        for (const char* name : {"dataready", "httpready"}) {
            Fd listener(listeningSocket(kind.domain));
            struct accept_filter_arg set = filterArg(name, "");
            ASSERT_EQ(setFilter(listener, &set), 0);
            int report[2];
            ASSERT_EQ(pipe(report), 0);
            Fd reportRead(report[0]), reportWrite(report[1]);
            // posix_spawn rather than fork: other tests' atfork handlers must
            // not get a say in which descriptors the child keeps.
            std::vector<std::string> env = {
                "OVREL_INHERITED_LISTENER=" + std::to_string(listener.fd),
                std::string("OVREL_INHERITED_FILTER=") + name,
                "OVREL_INHERITED_REPORT=" + std::to_string(reportWrite.fd),
            };
            char* envp[] = {&env[0][0], &env[1][0], &env[2][0], nullptr};
            char exe[] = "/proc/self/exe";
            char filter[] = "--gtest_filter=AcceptFilterAfterExec.FilterIsStillInstalled";
            char* argv[] = {exe, filter, nullptr};
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            pid_t child = -1;
            int spawned = posix_spawn(&child, exe, &actions, nullptr, argv, envp);
            posix_spawn_file_actions_destroy(&actions);
            ASSERT_EQ(spawned, 0) << strerror(spawned);
            reportWrite.reset();
            char verdict = 0;
            EXPECT_EQ(read(reportRead, &verdict, 1), 1)
                << kind.what << ", " << name << ": no report";
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_EQ(verdict, 'P')
                << kind.what << ", " << name << ": the program after exec did not find the filter";
        }
    }
}

// The other side of the test above; it has nothing to check when run alone.
TEST(AcceptFilterAfterExec, FilterIsStillInstalled) {
    const char* fd = getenv("OVREL_INHERITED_LISTENER");
    const char* name = getenv("OVREL_INHERITED_FILTER");
    const char* report = getenv("OVREL_INHERITED_REPORT");
    if (fd == nullptr || name == nullptr || report == nullptr) {
        GTEST_SKIP() << "runs only as the program a listener is handed to";
    }
    int listener = atoi(fd);
    struct accept_filter_arg got;
    ASSERT_EQ(getFilter(listener, &got), 0) << strerror(errno);
    EXPECT_STREQ(got.af_name, name);
    struct accept_filter_arg again = filterArg(name, "");
    EXPECT_EQ(setFilter(listener, &again), -1) << "installed over an inherited filter";
    EXPECT_EQ(errno, EINVAL);
    char verdict = HasFailure() ? 'F' : 'P';
    EXPECT_EQ(write(atoi(report), &verdict, 1), 1);
}

// ---- TCP_NOPUSH -------------------------------------------------------------

// FreeBSD refuses a TCP option on every socket that is not TCP with EINVAL;
// Linux would say ENOPROTOOPT (UDP) or EOPNOTSUPP (Unix domain).
TEST(TcpNoPush, TcpOnly) {
    Fd tcp(socket(AF_INET, SOCK_STREAM, 0));
    Fd tcp6(socket(AF_INET6, SOCK_STREAM, 0));
    Fd udp(socket(AF_INET, SOCK_DGRAM, 0));
    Fd udp6(socket(AF_INET6, SOCK_DGRAM, 0));
    Fd unixStream(socket(AF_UNIX, SOCK_STREAM, 0));
    Fd unixDgram(socket(AF_UNIX, SOCK_DGRAM, 0));
    Fd file(temporaryFile("x"));
    Fd closed(socket(AF_INET, SOCK_STREAM, 0));
    int closedFd = closed.release();
    close(closedFd);
    struct Case {
        const char* what;
        int fd;
        int err;  // 0: the option works
    } cases[] = {
        {"IPv4 TCP", tcp, 0},
        {"IPv6 TCP", tcp6, 0},
        {"IPv4 UDP", udp, EINVAL},
        {"IPv6 UDP", udp6, EINVAL},
        {"Unix-domain stream", unixStream, EINVAL},
        {"Unix-domain datagram", unixDgram, EINVAL},
        {"regular file", file, ENOTSOCK},
        {"closed descriptor", closedFd, EBADF},
    };
    for (const Case& c : cases) {
        for (int on : {1, 0}) {
            errno = 0;
            EXPECT_EQ(ovrel_bsd_setsockopt(c.fd, IPPROTO_TCP, TCP_NOPUSH, &on, sizeof(on)),
                      c.err == 0 ? 0 : -1)
                << c.what;
            EXPECT_EQ(errno, c.err) << c.what << ", set: " << strerror(errno);
            int value = -1;
            socklen_t len = sizeof(value);
            errno = 0;
            EXPECT_EQ(ovrel_bsd_getsockopt(c.fd, IPPROTO_TCP, TCP_NOPUSH, &value, &len),
                      c.err == 0 ? 0 : -1)
                << c.what;
            EXPECT_EQ(errno, c.err) << c.what << ", get: " << strerror(errno);
            if (c.err == 0) {
                EXPECT_EQ(value != 0, on != 0) << c.what;
            }
        }
    }
}

// ---- SO_SNDLOWAT ------------------------------------------------------------

int sendLowat(int fd) {
    int value = -1;
    socklen_t len = sizeof(value);
    if (ovrel_bsd_getsockopt(fd, SOL_SOCKET, SO_SNDLOWAT, &value, &len) < 0) {
        return -errno;
    }
    EXPECT_EQ(len, sizeof(int));
    return value;
}

int setSendLowat(int fd, int value, socklen_t len = sizeof(int)) {
    return ovrel_bsd_setsockopt(fd, SOL_SOCKET, SO_SNDLOWAT, &value, len) < 0 ? -errno : 0;
}

int sendBuffer(int fd) {
    int value = -1;
    socklen_t len = sizeof(value);
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &len);
    return value;
}

// FreeBSD's answers on every kind of socket: 2048 until set, any value of 1 or
// more taken (held at the send buffer's size), less than 1 refused.
TEST(SendLowat, FreeBsdDefaultAndLimits) {
    struct Kind {
        const char* what;
        int domain;
        int type;
    } kinds[] = {
        {"IPv4 TCP", AF_INET, SOCK_STREAM},
        {"IPv6 TCP", AF_INET6, SOCK_STREAM},
        {"IPv4 UDP", AF_INET, SOCK_DGRAM},
        {"Unix-domain stream", AF_UNIX, SOCK_STREAM},
        {"Unix-domain datagram", AF_UNIX, SOCK_DGRAM},
    };
    for (const Kind& k : kinds) {
        Fd s(socket(k.domain, k.type, 0));
        const int buffer = sendBuffer(s);
        EXPECT_EQ(sendLowat(s), 2048) << k.what;
        struct Step {
            int value;
            socklen_t len;
            int result;
            int readBack;
        } steps[] = {
            {1, sizeof(int), 0, 1},
            {4096, sizeof(int), 0, 4096},
            {0, sizeof(int), -EINVAL, 4096},
            {-1, sizeof(int), -EINVAL, 4096},
            {INT32_MIN, sizeof(int), -EINVAL, 4096},
            {100, sizeof(int) - 1, -EINVAL, 4096},
            {INT32_MAX, sizeof(int), 0, buffer},
            {2048, sizeof(int), 0, 2048},
        };
        for (const Step& step : steps) {
            EXPECT_EQ(setSendLowat(s, step.value, step.len), step.result)
                << k.what << ", " << step.value;
            EXPECT_EQ(sendLowat(s), step.readBack) << k.what << ", after " << step.value;
        }
    }
}

TEST(SendLowat, HeldAtTheSendBufferWhenItShrinks) {
    Fd tcp(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(setSendLowat(tcp, 100000), 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(tcp, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    EXPECT_EQ(sendLowat(tcp), sendBuffer(tcp));
    EXPECT_LT(sendLowat(tcp), 100000);
}

TEST(SendLowat, Failures) {
    Fd file(temporaryFile("x"));
    Fd closed(socket(AF_INET, SOCK_STREAM, 0));
    int closedFd = closed.release();
    close(closedFd);
    for (int fd : {static_cast<int>(file.fd), closedFd}) {
        int err = fd == closedFd ? EBADF : ENOTSOCK;
        EXPECT_EQ(sendLowat(fd), -err);
        EXPECT_EQ(setSendLowat(fd, 4096), -err);
        EXPECT_EQ(setSendLowat(fd, 0), -err) << "the descriptor comes before the value";
    }
    Fd tcp(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(ovrel_bsd_setsockopt(tcp, SOL_SOCKET, SO_SNDLOWAT, nullptr, sizeof(int)), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(sendLowat(tcp), 2048);
}

// The value belongs to the socket: a dup sees it, a new socket that gets a
// closed one's number does not; as many sockets as the process likes have one,
// and the state of closed ones is forgotten as they go, while a socket that
// lives on only through a duplicate keeps its value through every clean-up.
TEST(SendLowat, BelongsToTheSocketAndClosedSocketsAreForgotten) {
    Fd survivor(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(setSendLowat(survivor, 3000), 0);
    {
        Fd original(survivor.release());
        survivor.reset(dup(original));
    }
    EXPECT_EQ(sendLowat(survivor), 3000);
    int number;
    {
        Fd s(socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(setSendLowat(s, 5000), 0);
        number = s.fd;
    }
    Fd reused(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(reused.fd, number) << "the descriptor number was not reused; nothing to check";
    EXPECT_EQ(sendLowat(reused), 2048) << "a socket got the value of a closed one";

    std::vector<int> open;
    for (int i = 0; i < 300; ++i) {
        open.push_back(socket(AF_UNIX, SOCK_DGRAM, 0));
        ASSERT_EQ(setSendLowat(open.back(), 100 + i), 0) << i;
    }
    EXPECT_GE(ovrel_bsd_socket_state_entries(), 301u);
    for (size_t i = 0; i < open.size(); ++i) {
        EXPECT_EQ(sendLowat(open[i]), 100 + static_cast<int>(i));
        close(open[i]);
    }
    for (int round = 0; round < 2000; ++round) {
        Fd s(socket(AF_UNIX, SOCK_DGRAM, 0));
        ASSERT_EQ(setSendLowat(s, 4096), 0) << "round " << round << ": " << strerror(errno);
    }
    EXPECT_LT(ovrel_bsd_socket_state_entries(), 64u) << "state of closed sockets is kept";
    EXPECT_EQ(sendLowat(survivor), 3000) << "a clean-up dropped a socket still open";
}

TEST(SocketOptions, OtherOptionsPassThrough) {
    Fd tcp(socket(AF_INET, SOCK_STREAM, 0));
    int on = 1;
    ASSERT_EQ(ovrel_bsd_setsockopt(tcp, IPPROTO_TCP, TCP_NOPUSH, &on, sizeof(on)), 0);
    int value = 0;
    socklen_t len = sizeof(value);
    ASSERT_EQ(ovrel_bsd_getsockopt(tcp, IPPROTO_TCP, TCP_CORK, &value, &len), 0);
    EXPECT_NE(value, 0);
    int lowat = 1000;
    ASSERT_EQ(ovrel_bsd_setsockopt(tcp, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof(lowat)), 0);
    len = sizeof(value);
    ASSERT_EQ(ovrel_bsd_getsockopt(tcp, SOL_SOCKET, SO_RCVLOWAT, &value, &len), 0);
    EXPECT_EQ(value, 1000);
}

// ---- sendfile ---------------------------------------------------------------

TEST(BsdSendfile, SendsTheAskedRangeAndReportsItInSbytes) {
    const std::string content = pattern(200000);
    struct Case {
        const char* what;
        off_t offset;
        size_t nbytes;
        size_t expectedStart;
        size_t expectedLength;
    } cases[] = {
        {"whole file", 0, content.size(), 0, content.size()},
        {"nbytes 0 from the start: to the end", 0, 0, 0, content.size()},
        {"nbytes 0 from the middle: to the end", 70001, 0, 70001, content.size() - 70001},
        {"a range inside", 1000, 4321, 1000, 4321},
        {"range past the end: up to the end", 199990, 100, 199990, 10},
        {"offset past the end: nothing", 300000, 0, 0, 0},
        {"offset at the end, nbytes given: nothing", 200000, 5, 0, 0},
        // Linux itself refuses these (EOVERFLOW, EINVAL); BSD sends nothing.
        {"offset 2^44, nbytes given: nothing", off_t(1) << 44, 100, 0, 0},
        {"offset near the top of off_t, nbytes given: nothing", INT64_MAX - 10, 100, 0, 0},
        {"offset near the top of off_t, to the end: nothing", INT64_MAX - 10, 0, 0, 0},
    };
    Fd file(temporaryFile(content));
    for (const Case& c : cases) {
        TcpPair pair;
        makeTcpPair(&pair);
        std::string received;
        std::thread reader([&] { received = readUpTo(pair.receiver, c.expectedLength + 1); });
        off_t sbytes = -1;
        int result = sendfile(file, pair.sender, c.offset, c.nbytes, nullptr, &sbytes, 0);
        int err = errno;
        shutdown(pair.sender, SHUT_WR);
        reader.join();
        EXPECT_EQ(result, 0) << c.what << ": " << strerror(err);
        EXPECT_EQ(sbytes, static_cast<off_t>(c.expectedLength)) << c.what;
        EXPECT_TRUE(received == content.substr(c.expectedStart, c.expectedLength))
            << c.what << ": received " << received.size() << " bytes, not the expected ones";
    }
    // The file position is never used or moved.
    EXPECT_EQ(lseek(file, 0, SEEK_CUR), static_cast<off_t>(content.size()));
}

TEST(BsdSendfile, HeadersAndTrailersSurroundTheFileBytesAndCount) {
    const std::string content = pattern(100);
    Fd file(temporaryFile(content));
    TcpPair pair;
    makeTcpPair(&pair);
    char head1[] = "HE", head2[] = "AD", tail[] = "TAIL";
    struct iovec headers[] = {{head1, 2}, {head2, 2}};
    struct iovec trailers[] = {{tail, 4}};
    struct sf_hdtr hdtr = {headers, 2, trailers, 1};
    off_t sbytes = 0;
    ASSERT_EQ(sendfile(file, pair.sender, 10, 20, &hdtr, &sbytes, 0), 0) << strerror(errno);
    EXPECT_EQ(sbytes, 28);
    EXPECT_EQ(readUpTo(pair.receiver, 28), "HEAD" + content.substr(10, 20) + "TAIL");
}

TEST(BsdSendfile, NonBlockingSocketSendsWhatFitsThenEagainWithSbytes) {
    const std::string content = pattern(8 << 20);
    Fd file(temporaryFile(content));
    TcpPair pair;
    makeTcpPair(&pair, 4096);
    setNonBlocking(pair.sender);

    off_t sbytes = -1;
    errno = 0;
    EXPECT_EQ(sendfile(file, pair.sender, 0, content.size(), nullptr, &sbytes, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(sbytes, 0);
    EXPECT_LT(sbytes, static_cast<off_t>(content.size()));

    // The stack may still move a little towards the peer; once it stops, a
    // call sends nothing and says so.
    off_t again = -1;
    int result = 0;
    for (int i = 0; i < 1000 && again != 0; ++i) {
        errno = 0;
        result = sendfile(file, pair.sender, sbytes, 0, nullptr, &again, 0);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EAGAIN);
        sbytes += again;
    }
    EXPECT_EQ(again, 0);

    shutdown(pair.sender, SHUT_WR);
    std::string received = readUpTo(pair.receiver, content.size());
    EXPECT_EQ(received.size(), static_cast<size_t>(sbytes));
    EXPECT_TRUE(received == content.substr(0, received.size()));
}

volatile sig_atomic_t alarms = 0;
void countAlarm(int) { alarms = alarms + 1; }

// A signal that comes while a blocking send waits for room: the call fails
// with EINTR and reports in sbytes what it had sent.
TEST(BsdSendfile, SignalAfterPartialSendGivesEintrWithSbytes) {
    const std::string content = pattern(8 << 20);
    Fd file(temporaryFile(content));
    TcpPair pair;
    makeTcpPair(&pair, 4096);

    struct sigaction action = {}, previous = {};
    action.sa_handler = countAlarm;  // no SA_RESTART: the wait must end
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    struct itimerval timer = {{0, 100000}, {0, 100000}};
    struct itimerval stop = {};
    alarms = 0;
    setitimer(ITIMER_REAL, &timer, nullptr);

    off_t sbytes = -1;
    errno = 0;
    int result = sendfile(file, pair.sender, 0, content.size(), nullptr, &sbytes, 0);
    int err = errno;
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &previous, nullptr);

    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, EINTR) << strerror(err);
    EXPECT_GT(alarms, 0);
    EXPECT_GT(sbytes, 0);
    EXPECT_LT(sbytes, static_cast<off_t>(content.size()));
    shutdown(pair.sender, SHUT_WR);
    std::string received = readUpTo(pair.receiver, content.size());
    EXPECT_EQ(received.size(), static_cast<size_t>(sbytes));
}

// Linux signals SIGPIPE for a send on an unconnected TCP socket, as for a
// write; the JVM ignores that signal, and so does this test.
struct IgnoreSigpipe {
    struct sigaction previous;
    IgnoreSigpipe() {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous);
    }
    ~IgnoreSigpipe() { sigaction(SIGPIPE, &previous, nullptr); }
};

// Waits until the socket shows the connection's end (a reset, a refusal)
// without taking its pending error.
bool waitForHangUp(int fd) {
    for (int i = 0; i < 1000; ++i) {
        struct pollfd p = {fd, 0, 0};
        if (poll(&p, 1, 1) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0) {
            return true;
        }
    }
    return false;
}

// Once a connection is gone the answer is EPIPE from the first call on, as
// FreeBSD gives it, however it went: reset by the peer, or shut down for
// sending here. A reset stays pending for the reader, as on FreeBSD: the call
// does not take it.
TEST(BsdSendfile, GoneConnectionIsEpipe) {
    IgnoreSigpipe ignoreSigpipe;
    Fd file(temporaryFile(pattern(100)));
    struct linger abort = {1, 0};
    struct Case {
        const char* what;
        void (*end)(TcpPair*, const struct linger&);
        bool senderIsReceiver;
        int pendingForRead;  // 0: none
    } cases[] = {
        {"connecting side, reset by the accepted side",
         [](TcpPair* p, const struct linger& l) {
             setsockopt(p->receiver, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
             p->receiver.reset();
         },
         false, ECONNRESET},
        {"accepted side, reset by the connecting side",
         [](TcpPair* p, const struct linger& l) {
             setsockopt(p->sender, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
             p->sender.reset();
         },
         true, ECONNRESET},
        {"shut down for sending",
         [](TcpPair* p, const struct linger&) { shutdown(p->sender, SHUT_WR); }, false, 0},
    };
    for (const Case& c : cases) {
        TcpPair pair;
        makeTcpPair(&pair);
        c.end(&pair, abort);
        int s = c.senderIsReceiver ? pair.receiver.fd : pair.sender.fd;
        if (c.pendingForRead != 0) {
            ASSERT_TRUE(waitForHangUp(s)) << c.what << ": the reset never arrived";
        }
        for (const char* call : {"first call", "second call"}) {
            off_t sbytes = -1;
            errno = 0;
            EXPECT_EQ(sendfile(file, s, 0, 10, nullptr, &sbytes, 0), -1) << c.what << ", " << call;
            EXPECT_EQ(errno, EPIPE) << c.what << ", " << call << ": " << strerror(errno);
            EXPECT_EQ(sbytes, 0) << c.what << ", " << call;
        }
        if (c.pendingForRead != 0) {
            char byte;
            errno = 0;
            EXPECT_EQ(recv(s, &byte, 1, MSG_DONTWAIT), -1) << c.what;
            EXPECT_EQ(errno, c.pendingForRead) << c.what << ": the reset was lost";
        }
    }
}

// A non-blocking connect to a loopback port nobody listens on, once the
// refusal has come back.
int refusedSocket() {
    Fd probe(socket(AF_INET, SOCK_STREAM, 0));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(address);
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), len) < 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &len) < 0) {
        ADD_FAILURE() << "no free port: " << strerror(errno);
    }
    probe.reset();
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), len) == 0 || errno != EINPROGRESS ||
        !waitForHangUp(s)) {
        ADD_FAILURE() << "the connect was not refused";
    }
    return s;
}

// A listener whose one-place queue is full drops every further SYN, so a
// non-blocking connect to it stays in progress.
struct StalledConnect {
    Fd listener;
    Fd queued;
    Fd connecting;
};

void stallConnect(StalledConnect* c) {
    c->listener.reset(listeningTcpSocket(0));
    struct sockaddr_in address = {};
    socklen_t len = sizeof(address);
    ASSERT_EQ(getsockname(c->listener, reinterpret_cast<sockaddr*>(&address), &len), 0);
    c->queued.reset(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(connect(c->queued, reinterpret_cast<sockaddr*>(&address), len), 0);
    c->connecting.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ASSERT_EQ(connect(c->connecting, reinterpret_cast<sockaddr*>(&address), len), -1);
    ASSERT_EQ(errno, EINPROGRESS);
    struct tcp_info info = {};
    len = sizeof(info);
    ASSERT_EQ(getsockopt(c->connecting, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    ASSERT_EQ(info.tcpi_state, TCP_SYN_SENT) << "the connect did not stall";
}

TEST(BsdSendfile, Failures) {
    IgnoreSigpipe ignoreSigpipe;
    const std::string content = pattern(100);
    Fd file(temporaryFile(content));
    char path[] = "/tmp/ovrel-bsdsocket-XXXXXX";
    Fd created(mkstemp(path));
    ASSERT_EQ(write(created, content.data(), content.size()), 100);
    Fd writeOnly(open(path, O_WRONLY));
    Fd pathOnly(open(path, O_PATH));
    unlink(path);
    TcpPair pair;
    makeTcpPair(&pair);
    Fd unconnected(socket(AF_INET, SOCK_STREAM, 0));
    Fd udp(socket(AF_INET, SOCK_DGRAM, 0));
    Fd listener(listeningTcpSocket());
    Fd unixListener(listeningSocket(AF_UNIX));
    Fd unixUnconnected(socket(AF_UNIX, SOCK_STREAM, 0));
    int unixFds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, unixFds), 0);
    Fd unixPeerGone(unixFds[0]);
    close(unixFds[1]);
    Fd refused(refusedSocket());
    StalledConnect stalled;
    stallConnect(&stalled);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    Fd pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
    Fd closed(socket(AF_INET, SOCK_STREAM, 0));
    int closedFd = closed.release();
    close(closedFd);

    // FreeBSD's order: the offset, the source (readable, then a regular
    // file), the destination (a stream socket, not listening), and only with
    // bytes to send the connection.
    struct Case {
        const char* what;
        int fd;
        int s;
        off_t offset;
        int err;
    } cases[] = {
        {"negative offset", file, pair.sender, -1, EINVAL},
        {"source is a pipe", pipeRead, pair.sender, 0, EINVAL},
        {"source is a socket", pair.receiver, pair.sender, 0, EINVAL},
        {"source closed", closedFd, pair.sender, 0, EBADF},
        {"source write-only", writeOnly, pair.sender, 0, EBADF},
        {"source write-only, offset at the end", writeOnly, pair.sender, 100, EBADF},
        {"source write-only, destination a file", writeOnly, file, 0, EBADF},
        {"source opened for its path only", pathOnly, pair.sender, 100, EBADF},
        {"destination is a file", file, file, 0, ENOTSOCK},
        {"destination is a pipe", file, pipeWrite, 0, ENOTSOCK},
        {"destination is a datagram socket", file, udp, 0, EINVAL},
        {"destination closed", file, closedFd, 0, EBADF},
        {"destination listening", file, listener, 0, ENOTCONN},
        {"destination listening, offset at the end", file, listener, 100, ENOTCONN},
        {"destination a Unix-domain listener, offset at the end", file, unixListener, 100,
         ENOTCONN},
        {"destination not connected", file, unconnected, 0, ENOTCONN},
        {"destination a Unix-domain stream socket never connected", file, unixUnconnected, 0,
         ENOTCONN},
        {"destination a Unix-domain stream socket whose peer is gone", file, unixPeerGone, 0,
         EPIPE},
        {"destination still connecting", file, stalled.connecting, 0, ENOTCONN},
        {"destination refused, first call", file, refused, 0, EPIPE},
        {"destination refused, second call", file, refused, 0, EPIPE},
    };
    for (const Case& c : cases) {
        off_t sbytes = -1;
        errno = 0;
        EXPECT_EQ(sendfile(c.fd, c.s, c.offset, 10, nullptr, &sbytes, 0), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what << ": " << strerror(errno);
        EXPECT_EQ(sbytes, 0) << c.what;
    }
    EXPECT_EQ(drain(pair.receiver), "");

    // With nothing to send, FreeBSD never looks at the connection: only a
    // listener is refused (above).
    const int quiet[] = {unconnected.fd, stalled.connecting.fd, refused.fd};
    for (int s : quiet) {
        off_t sbytes = -1;
        EXPECT_EQ(sendfile(file, s, 100, 10, nullptr, &sbytes, 0), 0)
            << s << ": " << strerror(errno);
        EXPECT_EQ(sbytes, 0);
    }
    // The refusal is still there for whoever asks.
    int error = 0;
    socklen_t len = sizeof(error);
    ASSERT_EQ(getsockopt(refused, SOL_SOCKET, SO_ERROR, &error, &len), 0);
    EXPECT_EQ(error, ECONNREFUSED);
    off_t sbytes = -1;
    EXPECT_EQ(sendfile(file, refused, 0, 10, nullptr, &sbytes, 0), -1);
    EXPECT_EQ(errno, EPIPE) << "after the refusal was read";
}

// FreeBSD's sendfile raises no SIGPIPE. Each case runs in a child with the
// default disposition, which the signal would kill; the signal mask and what
// was pending before must come out as they went in.
TEST(BsdSendfile, NoSigpipe) {
    struct Case {
        const char* what;
        bool unixPeerGone;  // else TCP shut down for sending
        bool headers;
        bool blockedBefore;  // the thread already blocks SIGPIPE
        bool pendingBefore;  // ... and one is pending
    } cases[] = {
        {"TCP shut down for sending", false, false, false, false},
        {"Unix-domain peer gone", true, false, false, false},
        {"Unix-domain peer gone, with headers", true, true, false, false},
        {"Unix-domain peer gone, SIGPIPE blocked", true, false, true, false},
        {"Unix-domain peer gone, SIGPIPE blocked and pending", true, false, true, true},
    };
    for (const Case& c : cases) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            signal(SIGPIPE, SIG_DFL);
            Fd file(temporaryFile(pattern(100)));
            int fds[2] = {-1, -1};
            TcpPair pair;
            if (c.unixPeerGone) {
                if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
                    _exit(10);
                }
                close(fds[1]);
            } else {
                makeTcpPair(&pair);
                shutdown(pair.sender, SHUT_WR);
                fds[0] = pair.sender.fd;
            }
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            if (c.blockedBefore) {
                pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
            }
            if (c.pendingBefore) {
                pthread_kill(pthread_self(), SIGPIPE);
            }
            char head[] = "HEAD";
            struct iovec headers[] = {{head, 4}};
            struct sf_hdtr hdtr = {headers, 1, nullptr, 0};
            off_t sbytes = -1;
            errno = 0;
            int result = sendfile(file, fds[0], 0, 10, c.headers ? &hdtr : nullptr, &sbytes, 0);
            if (result != -1 || errno != EPIPE || sbytes != 0) {
                _exit(11);
            }
            sigset_t mask, pending;
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            sigpending(&pending);
            if (sigismember(&mask, SIGPIPE) != (c.blockedBefore ? 1 : 0)) {
                _exit(12);
            }
            if (sigismember(&pending, SIGPIPE) != (c.pendingBefore ? 1 : 0)) {
                _exit(13);
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_FALSE(WIFSIGNALED(status)) << c.what << ": killed by signal " << WTERMSIG(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << c.what << ": exit " << WEXITSTATUS(status)
            << " (11 wrong answer, 12 mask changed, 13 pending signal lost or left)";
    }
}

}  // namespace

#endif
