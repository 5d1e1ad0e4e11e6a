// The socket natives through the fake JVM: retry paths scripted with the
// fault wrappers, and the failure paths a real JVM cannot reach.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/cpp/support/fake_jni.h"
#include "tests/cpp/support/natives.h"
#include "tests/cpp/support/loopback.h"
#include "tests/fault/fault.h"
#include "unix/errors.h"
#include "unix/socket.h"

namespace {

using ovrel_test::boundPort;
using ovrel_test::connectTo;
using ovrel_test::loopbackSocket;
using ovrel_test::sendLoopback;
using ovrel_test::FdFn;
using ovrel_test::FdIntFn;
using ovrel_test::FdBoolFn;
using ovrel_test::FdBytesFn;
using ovrel_test::AddressFn;
using ovrel_test::SendToFn;
using ovrel_test::SendToAddressFn;
using ovrel_test::SendToAddressesFn;
using ovrel_test::RecvFromFn;
using ovrel_test::RecvFromAddressFn;

using fakejni::FakeJvm;
using Bytes = std::vector<jbyte>;

// The Java class whose registered natives native<F>() looks up by name.
const char kSocketClass[] = "io/ovrel/channel/unix/Socket";

// Counts this process's open descriptors by listing /proc/self/fd and skipping the dot entries;
// returns -1 if the directory cannot be opened. The listing's own descriptor is counted each time,
// so before/after differences stay exact.
int openFdCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (struct dirent* e = readdir(dir)) {
        count += e->d_name[0] != '.';
    }
    closedir(dir);
    return count;
}

// The 16-byte IPv4-mapped form: ten zero bytes, two 0xff bytes, then the IPv4 address in bytes 12
// to 15.
Bytes mapped(const char* ipv4) {
    Bytes b(16, 0);
    b[10] = b[11] = static_cast<jbyte>(0xff);
    inet_pton(AF_INET, ipv4, b.data() + 12);
    return b;
}

// Sends one byte with the given descriptors in a single SCM_RIGHTS header.
void sendRights(int socketFd, const std::vector<int>& fds) {
    char byte = 'x';
    struct iovec iov = {&byte, 1};
    // CMSG_SPACE sizes the buffer for the header plus all the descriptors with alignment padding;
    // zeroing it leaves the padding defined.
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()), 0);
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    struct cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN, which has no trailing padding, is what tells the receiver how many descriptors the
    // header carries.
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    // The single data byte must go out with the control message in one sendmsg call.
    ASSERT_EQ(sendmsg(socketFd, &msg, 0), 1) << strerror(errno);
}

class SocketNatives : public testing::Test {
protected:
    // Each test starts with fresh fault counters and a FakeJvm that has the errors module loaded
    // and then the socket module.
    void SetUp() override {
        // Clears injected faults and call counts so that counts from an earlier test never reach
        // this test's ovrel_fault_calls checks.
        ovrel_fault_reset();
        ASSERT_EQ(ovrel_unix_errors_JNI_OnLoad(jvm.env(), nullptr), JNI_VERSION_1_6);
        ASSERT_EQ(ovrel_unix_socket_JNI_OnLoad(jvm.env(), nullptr), JNI_VERSION_1_6);
        ASSERT_FALSE(jvm.exceptionPending());
    }
    void TearDown() override {
        ovrel_fault_reset();
        // Closes every descriptor handed to keep(); a test that closes one itself must first
        // remove it from fds.
        for (int fd : fds) {
            close(fd);
        }
        ovrel_unix_socket_JNI_OnUnLoad(jvm.env());
        ovrel_unix_errors_JNI_OnUnLoad(jvm.env());
        // Unloading in reverse order must release every global reference the two loads created.
        EXPECT_EQ(jvm.liveGlobalRefs(), 0);
    }

    // Looks up the function registered under name for kSocketClass and casts it to the caller's
    // pointer type; a missing name fails the test and a null pointer is returned.
    template <typename F>
    F native(const char* name) {
        void* f = jvm.nativeFunction(kSocketClass, name);
        EXPECT_NE(f, nullptr) << name;
        return reinterpret_cast<F>(f);
    }

    // Records fd for closing in TearDown and returns it, so a call can be wrapped in place.
    int keep(int fd) {
        fds.push_back(fd);
        return fd;
    }

    // The constructor arguments of a DatagramSocketAddress the fake built.
    struct Received {
        std::vector<uint8_t> address;
        int scopeId;
        int port;
        int count;
        jobject local;
    };
    // Reads back the five recorded constructor arguments: the address array, then the scope, port
    // and count (read through the jvalue's long member and narrowed to jint), then the destination
    // object or null.
    Received decode(jobject object) {
        fakejni::Object* o = jvm.object(object);
        EXPECT_EQ(o->className, "io/ovrel/channel/unix/DatagramSocketAddress");
        Bytes bytes = jvm.bytesOf(reinterpret_cast<jobject>(o->ctorArgs[0].l));
        return Received{std::vector<uint8_t>(bytes.begin(), bytes.end()),
                        static_cast<jint>(o->ctorArgs[1].j), static_cast<jint>(o->ctorArgs[2].j),
                        static_cast<jint>(o->ctorArgs[3].j), o->ctorArgs[4].l};
    }

    FakeJvm jvm;
    std::vector<int> fds;
    // Shared data buffer for sends and receives; it starts zeroed so the bytes sent from it are
    // fixed.
    char buffer[256] = {0};
};

// ---- Registration and load --------------------------------------------------

TEST(SocketModuleLoad, RegistersAllNativesWithPrefixedDatagramSignatures) {
    FakeJvm jvm;
    // The "app/shaded/" prefix must be put before every class name that is registered or looked
    // up.
    ASSERT_EQ(ovrel_unix_socket_JNI_OnLoad(jvm.env(), "app/shaded/"), JNI_VERSION_1_6);
    ASSERT_EQ(jvm.registrations.size(), 1u);
    const fakejni::Registration& r = jvm.registrations[0];
    EXPECT_EQ(r.className, "app/shaded/io/ovrel/channel/unix/Socket");
    // 43 natives are registered, and none of them has a null function pointer.
    ASSERT_EQ(r.names.size(), 43u);
    for (void* f : r.functions) {
        EXPECT_NE(f, nullptr);
    }
    // The two datagram receives sit at indices 41 and 42, and their return types name the prefixed
    // DatagramSocketAddress.
    EXPECT_EQ(r.names[41], "recvFrom");
    EXPECT_EQ(r.signatures[41],
              "(ILjava/nio/ByteBuffer;II)Lapp/shaded/io/ovrel/channel/unix/DatagramSocketAddress;");
    EXPECT_EQ(r.names[42], "recvFromAddress");
    EXPECT_EQ(r.signatures[42], "(IJII)Lapp/shaded/io/ovrel/channel/unix/DatagramSocketAddress;");
    // The constructor lookup must use the prefixed class both as the owner and in its own
    // parameter type, which refers back to DatagramSocketAddress.
    bool constructorLooked = false;
    for (const std::string& call : jvm.calls) {
        constructorLooked |=
            call ==
            "GetMethodID app/shaded/io/ovrel/channel/unix/DatagramSocketAddress.<init>"
            "([BIIILapp/shaded/io/ovrel/channel/unix/DatagramSocketAddress;)V";
    }
    EXPECT_TRUE(constructorLooked);
    ovrel_unix_socket_JNI_OnUnLoad(jvm.env());
    EXPECT_EQ(jvm.liveGlobalRefs(), 0);
    ovrel_unix_socket_JNI_OnUnLoad(jvm.env());  // a second unload deletes nothing twice
}

// Each case refuses one load step: the load must return JNI_ERR and hold no global reference. The
// two missing-class cases must leave no exception pending, while every other case must leave one.
// The counters set to 2 hit the second call of their kind, which is the one made for
// InetSocketAddress.
TEST(SocketModuleLoad, EveryFailedStepFailsTheLoadAndKeepsNoReference) {
    struct Case {
        const char* name;
        std::function<void(FakeJvm&)> refuse;
        bool exceptionLeftPending;
    } cases[] = {
        {"RegisterNatives", [](FakeJvm& j) { j.failRegisterNativesAt = 1; }, true},
        {"DatagramSocketAddress missing",
         [](FakeJvm& j) { j.missingClasses.insert("io/ovrel/channel/unix/DatagramSocketAddress"); },
         false},
        {"first global ref", [](FakeJvm& j) { j.failNewGlobalRefAt = 1; }, true},
        {"constructor missing", [](FakeJvm& j) { j.failGetMethodIdAt = 1; }, true},
        {"InetSocketAddress missing",
         [](FakeJvm& j) { j.missingClasses.insert("java/net/InetSocketAddress"); }, false},
        {"second global ref", [](FakeJvm& j) { j.failNewGlobalRefAt = 2; }, true},
        {"InetSocketAddress constructor missing", [](FakeJvm& j) { j.failGetMethodIdAt = 2; },
         true},
        {"probe buffer", [](FakeJvm& j) { j.failNewDirectByteBufferAt = 1; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeJvm jvm;
        c.refuse(jvm);
        EXPECT_EQ(ovrel_unix_socket_JNI_OnLoad(jvm.env(), nullptr), JNI_ERR);
        EXPECT_EQ(jvm.liveGlobalRefs(), 0);
        EXPECT_EQ(jvm.exceptionPending(), c.exceptionLeftPending);
    }
}

// ---- Interrupted calls are retried ------------------------------------------

TEST_F(SocketNatives, InterruptedCallsAreRetriedUntilTheyComplete) {
    const int udpPeer = keep(loopbackSocket(AF_INET, SOCK_DGRAM));
    const int udpPort = boundPort(udpPeer);
    jbyteArray peerAddress = jvm.newByteArray(mapped("127.0.0.1"));

    struct Case {
        const char* name;
        // The system call whose first two calls are interrupted with EINTR.
        const char* call;
        std::function<void()> run;
    } cases[] = {
        {"connect", "connect",
         [&] {
             int listener = keep(loopbackSocket(AF_INET, SOCK_STREAM));
             // Non-blocking, so the retried connect may end with -EINPROGRESS instead of waiting
             // for the handshake.
             int fd = keep(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
             jint r = native<AddressFn>("connect")(jvm.env(), nullptr, fd, JNI_FALSE,
                                                   jvm.newByteArray(mapped("127.0.0.1")), 0,
                                                   boundPort(listener));
             EXPECT_TRUE(r == 0 || r == -EINPROGRESS) << r;
         }},
        {"accept", "accept4",
         [&] {
             int listener = keep(loopbackSocket(AF_INET, SOCK_STREAM));
             keep(connectTo(AF_INET, boundPort(listener)));
             // 25 bytes hold a length byte plus the largest encoding, 16 address + 4 scope + 4
             // port bytes for IPv6.
             jint fd = native<FdBytesFn>("accept")(jvm.env(), nullptr, listener,
                                                   jvm.newByteArray(Bytes(25, 0)));
             EXPECT_GE(fd, 0);
             keep(fd);
         }},
        {"disconnect", "connect",
         [&] {
             int fd = keep(socket(AF_INET, SOCK_DGRAM, 0));
             // Disconnecting a datagram socket is expected to go through connect, the system call
             // this case interrupts.
             EXPECT_EQ(native<FdBoolFn>("disconnect")(jvm.env(), nullptr, fd, JNI_FALSE), 0);
         }},
        {"sendTo", "sendto",
         [&] {
             int fd = keep(socket(AF_INET, SOCK_DGRAM, 0));
             jobject buf = jvm.newDirectBuffer(buffer, sizeof(buffer));
             // Sends bytes 0 up to the limit 3, so 3 is the count expected once the retries are
             // over.
             EXPECT_EQ(native<SendToFn>("sendTo")(jvm.env(), nullptr, fd, JNI_FALSE, buf, 0, 3,
                                                  peerAddress, 0, udpPort),
                       3);
         }},
        {"sendToAddresses", "sendmsg",
         [&] {
             int fd = keep(socket(AF_INET, SOCK_DGRAM, 0));
             // Two iovecs of 3 and 4 bytes go out as one 7-byte datagram in a single sendmsg.
             struct iovec iov[2] = {{buffer, 3}, {buffer + 3, 4}};
             EXPECT_EQ(native<SendToAddressesFn>("sendToAddresses")(
                           jvm.env(), nullptr, fd, JNI_FALSE, reinterpret_cast<jlong>(iov), 2,
                           peerAddress, 0, udpPort),
                       7);
         }},
        {"recvFrom", "recvfrom",
         [&] {
             int fd = keep(socket(AF_INET, SOCK_DGRAM, 0));
             // The datagram is queued before the receive, so the third recvfrom, the first one not
             // interrupted, returns it.
             sendLoopback(fd, udpPort, "abc", 3);
             jobject r = native<RecvFromFn>("recvFrom")(jvm.env(), nullptr, udpPeer,
                                                        jvm.newDirectBuffer(buffer, sizeof(buffer)),
                                                        0, sizeof(buffer));
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(decode(r).count, 3);
         }},
        {"connectDomainSocket", "connect",
         [&] {
             int fd = keep(socket(AF_UNIX, SOCK_STREAM, 0));
             // Nothing exists at this path, so after the two retries the real error comes back as
             // a negative errno, -ENOENT.
             std::string path = "/nonexistent-ovrel-socket";
             EXPECT_EQ(
                 native<FdBytesFn>("connectDomainSocket")(
                     jvm.env(), nullptr, fd, jvm.newByteArray(Bytes(path.begin(), path.end()))),
                 -ENOENT);
         }},
        {"sendFd and recvFd", "sendmsg",
         [&] {
             int pair[2];
             ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
             keep(pair[0]);
             keep(pair[1]);
             EXPECT_EQ(native<FdIntFn>("sendFd")(jvm.env(), nullptr, pair[0], udpPeer), 1);
             // The loop interrupts sendmsg for sendFd; this injection also interrupts recvmsg
             // twice, and recvmsg is counted on its own.
             ovrel_fault_inject("recvmsg", EINTR, 2, 0);
             jint received = native<FdFn>("recvFd")(jvm.env(), nullptr, pair[1]);
             EXPECT_GE(received, 0);
             keep(received);
             EXPECT_EQ(ovrel_fault_calls("recvmsg"), 3);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ovrel_fault_reset();
        // Two EINTR failures, then the real call; judging by the fcntl case below, the last
        // argument is how many calls pass before the injection starts, and 0 skips none.
        ovrel_fault_inject(c.call, EINTR, 2, 0);
        c.run();
        EXPECT_EQ(ovrel_fault_calls(c.call), 3)
            << "two interrupted calls and the one that went through";
        // A retried call that completes must not leave an exception behind.
        EXPECT_FALSE(jvm.exceptionPending()) << jvm.pendingClass() << ": " << jvm.pendingMessage();
    }
}

TEST_F(SocketNatives, RecvFromWithDestinationReportingRetriesRecvmsg) {
    int receiver = keep(loopbackSocket(AF_INET, SOCK_DGRAM));
    int one = 1;
    // With the original-destination option on, the receive must go through recvmsg to read the
    // control message, so recvfrom is never called and recvmsg takes the retries.
    ASSERT_EQ(ovrel_unix_socket_setOption(jvm.env(), receiver, IPPROTO_IP, IP_RECVORIGDSTADDR, &one,
                                          sizeof(one)),
              0);
    int sender = keep(socket(AF_INET, SOCK_DGRAM, 0));
    sendLoopback(sender, boundPort(receiver), "abcd", 4);
    ovrel_fault_inject("recvmsg", EINTR, 2, 0);
    jobject r = native<RecvFromAddressFn>("recvFromAddress")(
        jvm.env(), nullptr, receiver, reinterpret_cast<jlong>(buffer), 0, sizeof(buffer));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ovrel_fault_calls("recvmsg"), 3);
    EXPECT_EQ(ovrel_fault_calls("recvfrom"), 0);
    EXPECT_EQ(decode(r).count, 4);
}

// ---- Datagram destination address -------------------------------------------

TEST_F(SocketNatives, DestinationAddressFollowsOtherControlMessages) {
    // Messages the kernel puts before the destination: whether the destination
    // still fits the 64-byte control buffer decides whether it is reported, and
    // a destination cut short must never be read as an address.
    struct Case {
        const char* name;
        // Further IPPROTO_IP receive options whose control messages come before the destination.
        std::vector<int> alsoEnabled;
        // False where the cases expect the destination either cut short or pushed out of the
        // 64-byte buffer.
        bool destinationReported;
    } cases[] = {
        {"alone", {}, true},
        {"after the packet info", {IP_PKTINFO}, true},
        {"after the TOS byte", {IP_RECVTOS}, true},
        {"cut short after TTL and TOS", {IP_RECVTTL, IP_RECVTOS}, false},
        {"pushed out after packet info and TTL", {IP_PKTINFO, IP_RECVTTL}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int receiver = keep(loopbackSocket(AF_INET, SOCK_DGRAM));
        const int one = 1;
        ASSERT_EQ(ovrel_unix_socket_setOption(jvm.env(), receiver, IPPROTO_IP, IP_RECVORIGDSTADDR,
                                              &one, sizeof(one)),
                  0);
        for (int option : c.alsoEnabled) {
            ASSERT_EQ(ovrel_unix_socket_setOption(jvm.env(), receiver, IPPROTO_IP, option, &one,
                                                  sizeof(one)),
                      0);
        }
        int sender = keep(loopbackSocket(AF_INET, SOCK_DGRAM));
        sendLoopback(sender, boundPort(receiver), "hello", 5);

        // Position 3, so the payload must land at buffer + 3.
        jobject r = native<RecvFromFn>("recvFrom")(jvm.env(), nullptr, receiver,
                                                   jvm.newDirectBuffer(buffer, sizeof(buffer)), 3,
                                                   sizeof(buffer));
        ASSERT_NE(r, nullptr);
        ASSERT_FALSE(jvm.exceptionPending());
        EXPECT_EQ(memcmp(buffer + 3, "hello", 5), 0);
        Received from = decode(r);
        EXPECT_EQ(from.address, (std::vector<uint8_t>{127, 0, 0, 1}));
        EXPECT_EQ(from.port, boundPort(sender));
        EXPECT_EQ(from.scopeId, 0);
        EXPECT_EQ(from.count, 5);
        if (!c.destinationReported) {
            // When no destination is reported, the local argument is null and no partial address
            // is built.
            EXPECT_EQ(from.local, nullptr);
            continue;
        }
        ASSERT_NE(from.local, nullptr);
        Received to = decode(from.local);
        // The destination is the receiver's own bound address and port, and it carries the same
        // byte count of 5.
        EXPECT_EQ(to.address, (std::vector<uint8_t>{127, 0, 0, 1}));
        EXPECT_EQ(to.port, boundPort(receiver));
        EXPECT_EQ(to.scopeId, 0);
        EXPECT_EQ(to.count, 5);
        // The destination object never nests a further destination.
        EXPECT_EQ(to.local, nullptr);
    }
}

TEST_F(SocketNatives, FailedOptionQueryLeavesTheDatagramQueued) {
    int receiver = keep(loopbackSocket(AF_INET, SOCK_DGRAM));
    int sender = keep(socket(AF_INET, SOCK_DGRAM, 0));
    sendLoopback(sender, boundPort(receiver), "kept", 4);
    // Fails the first getsockopt; the receive makes this option query before any receive call.
    ovrel_fault_inject("getsockopt", ENOPROTOOPT, 1, 0);
    RecvFromFn recvFrom = native<RecvFromFn>("recvFrom");
    jobject buf = jvm.newDirectBuffer(buffer, sizeof(buffer));

    // The failed query returns null with a ChannelException, and recvfrom is never reached, so the
    // datagram stays queued.
    EXPECT_EQ(recvFrom(jvm.env(), nullptr, receiver, buf, 0, sizeof(buffer)), nullptr);
    EXPECT_EQ(jvm.pendingClass(), "io/ovrel/channel/ChannelException");
    EXPECT_EQ(jvm.pendingMessage(), std::string("getsockopt() failed: ") + strerror(ENOPROTOOPT));
    EXPECT_EQ(ovrel_fault_calls("recvfrom"), 0);
    jvm.clearException();

    // The query now succeeds, and the same datagram, "kept", is received.
    jobject r = recvFrom(jvm.env(), nullptr, receiver, buf, 0, sizeof(buffer));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(decode(r).count, 4);
    EXPECT_EQ(memcmp(buffer, "kept", 4), 0);
}

TEST_F(SocketNatives, AddressObjectsThatCannotBeBuiltGiveNull) {
    struct Case {
        const char* name;
        bool reportDestination;
        std::function<void(FakeJvm&)> refuse;
    } cases[] = {
        {"sender bytes", false,
         [](FakeJvm& j) { j.failNewByteArrayAt = j.counts["NewByteArray"] + 1; }},
        {"sender object", false, [](FakeJvm& j) { j.failNewObjectAt = j.counts["NewObject"] + 1; }},
        {"destination object", true,
         [](FakeJvm& j) { j.failNewObjectAt = j.counts["NewObject"] + 1; }},
        {"sender object after destination", true,
         [](FakeJvm& j) { j.failNewObjectAt = j.counts["NewObject"] + 2; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int receiver = keep(loopbackSocket(AF_INET, SOCK_DGRAM));
        int one = c.reportDestination ? 1 : 0;
        // Turns the option on or off directly, so only the receive itself goes through the
        // natives.
        setsockopt(receiver, IPPROTO_IP, IP_RECVORIGDSTADDR, &one, sizeof(one));
        int sender = keep(socket(AF_INET, SOCK_DGRAM, 0));
        sendLoopback(sender, boundPort(receiver), "x", 1);
        c.refuse(jvm);
        EXPECT_EQ(native<RecvFromAddressFn>("recvFromAddress")(
                      jvm.env(), nullptr, receiver, reinterpret_cast<jlong>(buffer), 0, 10),
                  nullptr);
        EXPECT_EQ(jvm.pendingClass(), "java/lang/OutOfMemoryError");
        jvm.clearException();
        // Clears both failure counters so that no leftover refusal hits the next case.
        jvm.failNewByteArrayAt = jvm.failNewObjectAt = 0;
    }
}

// ---- Arguments the kernel must never see ------------------------------------

TEST_F(SocketNatives, BadDatagramArgumentsFailBeforeAnySystemCall) {
    int fd = keep(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    jobject buf = jvm.newDirectBuffer(buffer, sizeof(buffer));
    jobject heap = jvm.newDirectBuffer(nullptr, 0);  // what a heap buffer looks like to JNI
    jbyteArray to = jvm.newByteArray(mapped("127.0.0.1"));
    struct iovec iov = {buffer, 1};
    const jlong iovAddress = reinterpret_cast<jlong>(&iov);
    SendToFn sendTo = native<SendToFn>("sendTo");
    SendToAddressFn sendToAddress = native<SendToAddressFn>("sendToAddress");
    SendToAddressesFn sendToAddresses = native<SendToAddressesFn>("sendToAddresses");

    struct Case {
        const char* name;
        std::function<jint()> call;
        // -EINVAL for a bad argument; -1 for a 17-byte address, as the address conversion refuses
        // it.
        jint expected;
    } cases[] = {
        {"limit before pos", [&] { return sendTo(jvm.env(), nullptr, fd, 0, buf, 5, 4, to, 0, 9); },
         -EINVAL},
        {"negative pos", [&] { return sendTo(jvm.env(), nullptr, fd, 0, buf, -1, 4, to, 0, 9); },
         -EINVAL},
        {"null buffer", [&] { return sendTo(jvm.env(), nullptr, fd, 0, nullptr, 0, 4, to, 0, 9); },
         -EINVAL},
        {"heap buffer", [&] { return sendTo(jvm.env(), nullptr, fd, 0, heap, 0, 4, to, 0, 9); },
         -EINVAL},
        {"null address array",
         [&] { return sendTo(jvm.env(), nullptr, fd, 0, buf, 0, 4, nullptr, 0, 9); }, -EINVAL},
        {"17-byte address",
         [&] {
             return sendTo(jvm.env(), nullptr, fd, 0, buf, 0, 4, jvm.newByteArray(Bytes(17, 0)), 0,
                           9);
         },
         -1},
        {"zero memory address",
         [&] { return sendToAddress(jvm.env(), nullptr, fd, 0, 0, 0, 4, to, 0, 9); }, -EINVAL},
        {"memory limit before pos",
         [&] {
             return sendToAddress(jvm.env(), nullptr, fd, 0, reinterpret_cast<jlong>(buffer), 2, 1,
                                  to, 0, 9);
         },
         -EINVAL},
        {"negative iovec count",
         [&] { return sendToAddresses(jvm.env(), nullptr, fd, 0, iovAddress, -1, to, 0, 9); },
         -EINVAL},
        {"iovec count over IOV_MAX",
         [&] {
             return sendToAddresses(jvm.env(), nullptr, fd, 0, iovAddress, IOV_MAX + 1, to, 0, 9);
         },
         -EINVAL},
        {"iovecs to a 17-byte address",
         [&] {
             return sendToAddresses(jvm.env(), nullptr, fd, 0, iovAddress, 1,
                                    jvm.newByteArray(Bytes(17, 0)), 0, 9);
         },
         -1},
        {"iovecs to no address",
         [&] { return sendToAddresses(jvm.env(), nullptr, fd, 0, iovAddress, 1, nullptr, 0, 9); },
         -EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
        // No bad argument may reach sendto or sendmsg.
        EXPECT_EQ(ovrel_fault_calls("sendto") + ovrel_fault_calls("sendmsg"), 0);
        EXPECT_FALSE(jvm.exceptionPending());
    }

    // Receives report the same mistakes as an IOException, and read nothing.
    RecvFromFn recvFrom = native<RecvFromFn>("recvFrom");
    RecvFromAddressFn recvFromAddress = native<RecvFromAddressFn>("recvFromAddress");
    // Limit before position, a null buffer, a heap buffer and a zero memory address, in that
    // order.
    std::function<jobject()> receives[] = {
        [&] { return recvFrom(jvm.env(), nullptr, fd, buf, 5, 4); },
        [&] { return recvFrom(jvm.env(), nullptr, fd, nullptr, 0, 4); },
        [&] { return recvFrom(jvm.env(), nullptr, fd, heap, 0, 4); },
        [&] { return recvFromAddress(jvm.env(), nullptr, fd, 0, 0, 4); },
    };
    for (auto& receive : receives) {
        EXPECT_EQ(receive(), nullptr);
        EXPECT_EQ(jvm.pendingClass(), "java/io/IOException");
        EXPECT_EQ(jvm.pendingMessage(), std::string("recvfrom() failed: ") + strerror(EINVAL));
        jvm.clearException();
    }
    // None of the refused receives reaches the kernel.
    EXPECT_EQ(ovrel_fault_calls("recvfrom") + ovrel_fault_calls("recvmsg"), 0);

    AddressFn calls[] = {native<AddressFn>("bind"), native<AddressFn>("connect")};
    for (AddressFn call : calls) {
        // A null address gives -EINVAL and a 17-byte one gives -1, for bind and for connect alike.
        EXPECT_EQ(call(jvm.env(), nullptr, fd, JNI_FALSE, nullptr, 0, 1), -EINVAL);
        EXPECT_EQ(call(jvm.env(), nullptr, fd, JNI_TRUE, jvm.newByteArray(Bytes(17, 0)), 0, 1), -1);
    }
    EXPECT_EQ(ovrel_fault_calls("connect"), 0);
}

// ---- Options -----------------------------------------------------------------

TEST_F(SocketNatives, TrafficClassFallsBackToTosOnlyWhenIPv6HasNoSuchOption) {
    typedef jint (*GetTrafficClass)(JNIEnv*, jclass, jint, jboolean);
    GetTrafficClass get = native<GetTrafficClass>("getTrafficClass");
    int fd = keep(socket(AF_INET, SOCK_DGRAM, 0));
    // 0x28 is set through IP_TOS so that the fallback read can be recognised.
    int tos = 0x28;
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)), 0);

    // The first getsockopt, made for the IPv6 socket, fails with ENOPROTOOPT; a second getsockopt
    // then returns the 0x28 stored through IP_TOS.
    ovrel_fault_inject("getsockopt", ENOPROTOOPT, 1, 0);
    EXPECT_EQ(get(jvm.env(), nullptr, fd, JNI_TRUE), 0x28);
    EXPECT_FALSE(jvm.exceptionPending());
    EXPECT_EQ(ovrel_fault_calls("getsockopt"), 2);

    ovrel_fault_reset();
    // Any other errno, here EINVAL, throws a ChannelException and returns -1 without a second
    // read.
    ovrel_fault_inject("getsockopt", EINVAL, 1, 0);
    EXPECT_EQ(get(jvm.env(), nullptr, fd, JNI_TRUE), -1);
    EXPECT_EQ(jvm.pendingClass(), "io/ovrel/channel/ChannelException");
    EXPECT_EQ(jvm.pendingMessage(), std::string("getsockopt() failed: ") + strerror(EINVAL));
    EXPECT_EQ(ovrel_fault_calls("getsockopt"), 1) << "no IP_TOS read after another failure";
    jvm.clearException();
}

TEST_F(SocketNatives, NewIPv6SocketsAreDualStackOrClosed) {
    typedef jint (*NewSocket)(JNIEnv*, jclass, jboolean);
    struct Case {
        const char* name;
        // 0 means the setsockopt call is left alone.
        int optionErrno;
        bool kept;
        const char* exceptionClass;
    } cases[] = {
        {"option set", 0, true, ""},
        {"family without the option", EAFNOSUPPORT, true, ""},
        {"option refused", EINVAL, false, "io/ovrel/channel/ChannelException"},
        {"descriptor gone", EBADF, false, "java/nio/channels/ClosedChannelException"},
    };
    const char* natives[] = {"newSocketStreamFd", "newSocketDgramFd"};
    for (const char* name : natives) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.name);
            ovrel_fault_reset();
            if (c.optionErrno != 0) {
                // Fails the single setsockopt that a new IPv6 socket makes.
                ovrel_fault_inject("setsockopt", c.optionErrno, 1, 0);
            }
            const int before = openFdCount();
            jint fd = native<NewSocket>(name)(jvm.env(), nullptr, JNI_TRUE);
            EXPECT_EQ(ovrel_fault_calls("setsockopt"), 1);
            if (!c.kept) {
                EXPECT_EQ(fd, -1);
                // The socket that was created is closed again, so the descriptor count is back
                // where it started.
                EXPECT_EQ(openFdCount(), before) << "the new socket is closed";
                EXPECT_EQ(jvm.pendingClass(), c.exceptionClass);
                // EBADF becomes a ClosedChannelException, whose message is not checked.
                if (c.optionErrno != EBADF) {
                    EXPECT_EQ(jvm.pendingMessage(),
                              std::string("setsockopt() failed: ") + strerror(c.optionErrno));
                }
                jvm.clearException();
                continue;
            }
            ASSERT_GE(fd, 0);
            keep(fd);
            EXPECT_FALSE(jvm.exceptionPending());
            int v6only = -1;
            socklen_t len = sizeof(v6only);
            ASSERT_EQ(getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
            // When the option was set, IPV6_V6ONLY must read 0, a dual-stack socket; after
            // EAFNOSUPPORT the value is compared with itself and so not checked.
            EXPECT_EQ(v6only, c.optionErrno == 0 ? 0 : v6only);
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
        }
    }
    ovrel_fault_reset();
    // An IPv4 socket makes no setsockopt call at all.
    jint v4 = native<NewSocket>("newSocketStreamFd")(jvm.env(), nullptr, JNI_FALSE);
    keep(v4);
    EXPECT_EQ(ovrel_fault_calls("setsockopt"), 0) << "IPv4 sockets have no dual-stack option";
}

// ---- accept ------------------------------------------------------------------

TEST_F(SocketNatives, AcceptWritesLengthByteAndEncodingAfterIt) {
    int listener = keep(loopbackSocket(AF_INET, SOCK_STREAM));
    int client = keep(connectTo(AF_INET, boundPort(listener)));
    // 30 bytes of 0x55, so bytes past the encoding are seen to stay untouched.
    jbyteArray result = jvm.newByteArray(Bytes(30, 0x55));
    jint fd = native<FdBytesFn>("accept")(jvm.env(), nullptr, listener, result);
    ASSERT_GE(fd, 0);
    keep(fd);
    Bytes b = jvm.bytesOf(result);
    const int port = boundPort(client);
    Bytes expected = {
        8, 127, 0, 0, 1, 0, 0, static_cast<jbyte>(port >> 8), static_cast<jbyte>(port & 0xff)};
    expected.resize(30, 0x55);
    EXPECT_EQ(b, expected);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    // The accepted descriptor is both non-blocking and close-on-exec.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(SocketNatives, AcceptIntoAnArrayTooShortClosesTheConnection) {
    int listener = keep(loopbackSocket(AF_INET6, SOCK_STREAM));
    int client = keep(connectTo(AF_INET6, boundPort(listener)));
    const int before = openFdCount();
    // Room for an IPv4 peer, not for this IPv6 one.
    EXPECT_EQ(
        native<FdBytesFn>("accept")(jvm.env(), nullptr, listener, jvm.newByteArray(Bytes(9, 0))),
        -EINVAL);
    EXPECT_FALSE(jvm.exceptionPending());
    // The descriptor accepted from the kernel is closed again, so the count is unchanged.
    EXPECT_EQ(openFdCount(), before);
    char c;
    EXPECT_EQ(read(client, &c, 1), 0) << "the client sees the connection closed";
}

TEST_F(SocketNatives, AcceptWithoutAnArrayLeavesTheConnectionQueued) {
    int listener = keep(loopbackSocket(AF_INET, SOCK_STREAM));
    keep(connectTo(AF_INET, boundPort(listener)));
    FdBytesFn accept = native<FdBytesFn>("accept");
    // A null array is refused before any accept call, so the connection stays queued for the next
    // call.
    EXPECT_EQ(accept(jvm.env(), nullptr, listener, nullptr), -EINVAL);
    EXPECT_EQ(ovrel_fault_calls("accept4") + ovrel_fault_calls("accept"), 0);
    jint fd = accept(jvm.env(), nullptr, listener, jvm.newByteArray(Bytes(25, 0)));
    EXPECT_GE(fd, 0);
    keep(fd);
}

// ---- Descriptor passing --------------------------------------------------------

class DescriptorPassing : public SocketNatives {
protected:
    void SetUp() override {
        SocketNatives::SetUp();
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        sender = keep(pair[0]);
        receiver = keep(pair[1]);
        // Non-blocking, so recvFd with nothing queued returns -EAGAIN instead of blocking.
        fcntl(receiver, F_SETFL, O_NONBLOCK);
        recvFd = native<FdFn>("recvFd");
    }
    int sender = -1;
    int receiver = -1;
    FdFn recvFd = nullptr;
};

TEST_F(DescriptorPassing, MessagesWithoutASingleDescriptorLeaveNothingOpen) {
    // Every descriptor a skipped message carried is closed; the next message's
    // descriptor is the one returned.
    struct Case {
        const char* name;
        int carried;
    } cases[] = {{"two in one header", 2}, {"three, cut to what fits", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pipes[2];
        ASSERT_EQ(pipe(pipes), 0);
        // The first message carries the pipe's read end c.carried times in one header.
        std::vector<int> carried(c.carried, pipes[0]);
        // Counted before sending; descriptors in flight are not open in this process.
        const int before = openFdCount();
        sendRights(sender, carried);
        sendRights(sender, {pipes[1]});
        jint fd = recvFd(jvm.env(), nullptr, receiver);
        ASSERT_GE(fd, 0);
        // Every copy carried by the skipped message was closed, so only the returned descriptor is
        // new.
        EXPECT_EQ(openFdCount(), before + 1) << "only the returned descriptor is new";
        EXPECT_EQ(write(fd, "z", 1), 1) << "it is the pipe's write end";
        close(fd);
        close(pipes[0]);
        close(pipes[1]);
        // Both messages were consumed, so nothing is left to read.
        EXPECT_EQ(recvFd(jvm.env(), nullptr, receiver), -EAGAIN);
    }
}

TEST_F(DescriptorPassing, PlainDataIsAMalformedMessage) {
    ASSERT_EQ(write(sender, "d", 1), 1);
    // A message without a descriptor is consumed and reported as -EBADMSG.
    EXPECT_EQ(recvFd(jvm.env(), nullptr, receiver), -EBADMSG);
    close(sender);
    // The sender is fds[0]; removing it keeps TearDown from closing it a second time.
    fds.erase(fds.begin());
    // With the peer closed, a 0 return means end of stream.
    EXPECT_EQ(recvFd(jvm.env(), nullptr, receiver), 0) << "end of stream";
}

TEST_F(DescriptorPassing, ReceivedDescriptorKeepsItsFlagsAndBecomesNonBlocking) {
    char dir[] = "/tmp/ovrel-fd-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/append";
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(native<FdIntFn>("sendFd")(jvm.env(), nullptr, sender, file), 1);
    jint fd = recvFd(jvm.env(), nullptr, receiver);
    ASSERT_GE(fd, 0);
    // The received descriptor is a new number in this process.
    EXPECT_NE(fd, file);
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_NONBLOCK, O_NONBLOCK);
    // O_APPEND belongs to the open file the sender shares, so it shows on the received descriptor.
    EXPECT_EQ(flags & O_APPEND, O_APPEND) << "the sender's append mode survives";
    close(fd);
    close(file);
    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(DescriptorPassing, DescriptorThatCannotBeMadeNonBlockingIsClosed) {
    int pipes[2];
    ASSERT_EQ(pipe(pipes), 0);
    sendRights(sender, {pipes[0]});
    const int before = openFdCount();
    ovrel_fault_inject("fcntl", EMFILE, 1, 1);  // F_GETFL goes through, F_SETFL fails
    // The failing errno comes back negated.
    EXPECT_EQ(recvFd(jvm.env(), nullptr, receiver), -EMFILE);
    // The received descriptor that could not be made non-blocking was closed, so the count is
    // unchanged.
    EXPECT_EQ(openFdCount(), before);
    close(pipes[0]);
    close(pipes[1]);
}

// ---- Unix-domain paths -----------------------------------------------------------

TEST_F(SocketNatives, BindRemovesExactlyThePathItBindsEvenWithoutATerminator) {
    char dir[] = "/tmp/ovrel-uds-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The size of sun_path, with no room to spare for a terminator.
    const size_t sunPath = sizeof(((struct sockaddr_un*)nullptr)->sun_path);
    std::string full = std::string(dir) + "/";
    // Fills sun_path exactly, with no terminating zero.
    full.resize(sunPath, 'p');
    // A longer array: only its first sun_path bytes name the socket.
    std::string longer = full + "-tail";
    FdBytesFn bindDomainSocket = native<FdBytesFn>("bindDomainSocket");

    for (const std::string& given : {full, longer}) {
        // A plain file at the path makes bind fail unless the native removes it first.
        int stale = open(full.c_str(), O_WRONLY | O_CREAT, 0600);  // a leftover in the way
        ASSERT_GE(stale, 0);
        close(stale);
        int fd = keep(socket(AF_UNIX, SOCK_STREAM, 0));
        ASSERT_EQ(bindDomainSocket(jvm.env(), nullptr, fd,
                                   jvm.newByteArray(Bytes(given.begin(), given.end()))),
                  0);
        struct stat st;
        ASSERT_EQ(stat(full.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        struct sockaddr_un bound;
        socklen_t len = sizeof(bound);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &len), 0);
        // strnlen is bounded by sun_path because the bound name has no terminator.
        EXPECT_EQ(std::string(bound.sun_path, strnlen(bound.sun_path, sunPath)), full);
        unlink(full.c_str());
    }

    // Only a missing file may be in the way; any other failure ends before bind.
    ovrel_fault_inject("unlink", EACCES, 1, 0);
    int fd = keep(socket(AF_UNIX, SOCK_STREAM, 0));
    std::string shortPath = std::string(dir) + "/s";
    EXPECT_EQ(bindDomainSocket(jvm.env(), nullptr, fd,
                               jvm.newByteArray(Bytes(shortPath.begin(), shortPath.end()))),
              -EACCES);
    struct stat st;
    EXPECT_NE(stat(shortPath.c_str(), &st), 0) << "no bind after the failed removal";

    // Null path arrays are refused with -EINVAL for both bind and connect.
    EXPECT_EQ(bindDomainSocket(jvm.env(), nullptr, fd, nullptr), -EINVAL);
    EXPECT_EQ(native<FdBytesFn>("connectDomainSocket")(jvm.env(), nullptr, fd, nullptr), -EINVAL);
    rmdir(dir);
}

}  // namespace
