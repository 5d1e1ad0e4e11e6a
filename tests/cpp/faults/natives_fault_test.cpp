// The natives that build Java objects or exception messages, on real loopback
// sockets, with every refusable JNI call and every allocation they make failed
// in turn ("fail at call k", k = 1, 2, ... until the native goes through
// untouched). A refused JNI allocation must give the native's documented
// failure value with the JVM's own error pending and nothing raised over it;
// an exception message that cannot be built raises nothing, and the native
// still gives its failure value. Neither may leave a heap block or a
// descriptor behind.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kqueue/library.h"
#include "platform/bsd_socket.h"
#include "tests/cpp/support/fake_jni.h"
#include "tests/cpp/support/natives.h"
#include "tests/cpp/support/loopback.h"
#include "tests/fault/fault.h"

namespace {

using ovrel_test::loopback;
using ovrel_test::boundPort;
using ovrel_test::FdFn;
using ovrel_test::BoolToIntFn;
using ovrel_test::FdToObjectFn;
using ovrel_test::FdToBoolFn;
using ovrel_test::FdBytesFn;
using ovrel_test::StrErrorFn;
using ovrel_test::RecvFromFn;
using ovrel_test::RecvFromAddressFn;

using fakejni::FakeJvm;

const char kSocket[] = "io/ovrel/channel/unix/Socket";
const char kBsdSocket[] = "io/ovrel/channel/kqueue/BsdSocket";
const char kErrors[] = "io/ovrel/channel/unix/ErrorsStaticallyReferencedJniMethods";
const char kOutOfMemory[] = "java/lang/OutOfMemoryError";
const char kChannelException[] = "io/ovrel/channel/ChannelException";
const char kClosedChannel[] = "java/nio/channels/ClosedChannelException";
const int kSweepLimit = 200;

// Binds to loopback with port 0 so the kernel picks a free port, which boundPort reads back later;
// a failed bind is recorded as a test failure, but the descriptor is still returned for the caller
// to close.
int boundSocket(int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << strerror(errno);
    return fd;
}

// Waits up to 2000 ms and is true only when poll reports the one descriptor readable. Callers use
// it so the native finds a datagram or connection already queued instead of meeting EAGAIN.
bool readable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 2000) == 1;
}

// A descriptor number that is certainly not open: one just closed.
int closedDescriptor() {
    // The number is free again after close. Callers pass it straight to the native, so the
    // native's call meets EBADF-style failure on it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    close(fd);
    return fd;
}

// A UDP receiver with one datagram waiting, from a sender that is closed
// again before the native runs.
int receiverWithDatagram(bool reportDestination) {
    int receiver = boundSocket(SOCK_DGRAM);
    if (reportDestination) {
        int one = 1;
        // Asks the kernel to deliver each datagram's original destination address as ancillary
        // data, so recvFromAddress has a destination to build into its result.
        EXPECT_EQ(setsockopt(receiver, IPPROTO_IP, IP_RECVORIGDSTADDR, &one, sizeof(one)), 0);
    }
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(boundPort(receiver));
    EXPECT_EQ(sendto(sender, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 4);
    // The datagram stays queued at the receiver. Closing the sender here keeps the open-descriptor
    // count measured around the call at its starting value.
    close(sender);
    EXPECT_TRUE(readable(receiver));
    return receiver;
}

// Resolves natives the loader registered on the fake JVM.
struct Natives {
    // Holds the fixture's fake JVM by reference. Every get resolves the native afresh from what
    // the loader registered.
    FakeJvm& jvm;
    template <typename F>
    F get(const char* className, const char* name) {
        void* f = jvm.nativeFunction(className, name);
        EXPECT_NE(f, nullptr) << className << "." << name;
        return reinterpret_cast<F>(f);
    }
};

// One call of one native, with whatever it needs set up and torn down around
// it. Answers whether the native gave its documented failure value.
struct NativeCall {
    const char* name;
    // True when the native returned its failure value (null, -1 or JNI_FALSE, depending on the
    // native).
    bool (*call)(Natives&);
    bool untouchedFails;           // the untouched call already takes a failure path
    const char* untouchedPending;  // and leaves this exception ("" none)
};

// Rows with untouchedFails set drive the error paths, where the native builds an exception
// message. On those rows the allocation sweep exercises message building rather than result
// building.
const NativeCall kNativeCalls[] = {
    {"localAddress",
     [](Natives& n) {
         int fd = boundSocket(SOCK_DGRAM);
         jobject r = n.get<FdToObjectFn>(kSocket, "localAddress")(n.jvm.env(), nullptr, fd);
         close(fd);
         return r == nullptr;
     },
     false, ""},
    {"remoteAddress",
     [](Natives& n) {
         int fd = boundSocket(SOCK_DGRAM);
         // Connecting a UDP socket sends nothing; it only fixes the peer, which gives
         // remoteAddress an address to report.
         sockaddr_in peer = loopback(9);
         EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), 0);
         jobject r = n.get<FdToObjectFn>(kSocket, "remoteAddress")(n.jvm.env(), nullptr, fd);
         close(fd);
         return r == nullptr;
     },
     false, ""},
    {"recvFromSenderOnly",
     [](Natives& n) {
         int fd = receiverWithDatagram(false);
         char storage[16];
         jobject buffer = n.jvm.newDirectBuffer(storage, sizeof(storage));
         jobject r = n.get<RecvFromFn>(kSocket, "recvFrom")(n.jvm.env(), nullptr, fd, buffer, 0,
                                                            sizeof(storage));
         close(fd);
         return r == nullptr;
     },
     false, ""},
    {"recvFromAddressWithDestination",
     [](Natives& n) {
         int fd = receiverWithDatagram(true);
         char storage[16];
         jobject r = n.get<RecvFromAddressFn>(kSocket, "recvFromAddress")(
             n.jvm.env(), nullptr, fd, reinterpret_cast<jlong>(storage), 0, sizeof(storage));
         close(fd);
         if (r != nullptr) {
             // The destination's object is the fifth constructor argument.
             EXPECT_NE(n.jvm.object(r)->ctorArgs[4].l, nullptr);
         }
         return r == nullptr;
     },
     false, ""},
    {"recvFromFailingWithAnIoError",
     [](Natives& n) {
         int fd = boundSocket(SOCK_DGRAM);
         // Makes the native's recvfrom fail with EIO, so it takes its IOException path on a socket
         // with nothing queued. The reset right after keeps the injection from reaching later
         // calls.
         ovrel_fault_inject("recvfrom", EIO, 1, 0);
         char storage[16];
         jobject r = n.get<RecvFromAddressFn>(kSocket, "recvFromAddress")(
             n.jvm.env(), nullptr, fd, reinterpret_cast<jlong>(storage), 0, sizeof(storage));
         ovrel_fault_reset();
         close(fd);
         return r == nullptr;
     },
     true, "java/io/IOException"},
    {"recvFromOnAClosedDescriptor",
     [](Natives& n) {
         char storage[16];
         jobject r = n.get<RecvFromAddressFn>(kSocket, "recvFromAddress")(
             n.jvm.env(), nullptr, closedDescriptor(), reinterpret_cast<jlong>(storage), 0,
             sizeof(storage));
         return r == nullptr;
     },
     true, kClosedChannel},
    {"finishConnectOnAClosedDescriptor",
     [](Natives& n) {
         // -1 is finishConnect's failure value; a ClosedChannelException is left pending.
         return n.get<FdFn>(kSocket, "finishConnect")(n.jvm.env(), nullptr, closedDescriptor()) ==
                -1;
     },
     true, kClosedChannel},
    {"isIPv6OnAClosedDescriptor",
     [](Natives& n) {
         return n.get<FdToBoolFn>(kSocket, "isIPv6")(n.jvm.env(), nullptr, closedDescriptor()) ==
                JNI_FALSE;
     },
     true, kChannelException},
    {"newIPv6SocketWhoseDualStackOptionFails",
     [](Natives& n) {
         // The new socket must be closed again: the descriptor check of the
         // sweep sees it otherwise.
         ovrel_fault_inject("setsockopt", EINVAL, 1, 0);
         jint fd = n.get<BoolToIntFn>(kSocket, "newSocketStreamFd")(n.jvm.env(), nullptr, JNI_TRUE);
         ovrel_fault_reset();
         if (fd >= 0) {
             close(fd);
         }
         // -1 is the failure value; the setsockopt failure must turn into a ChannelException.
         return fd == -1;
     },
     true, kChannelException},
    {"getAcceptFilter",
     [](Natives& n) {
         int fd = boundSocket(SOCK_STREAM);
         EXPECT_EQ(listen(fd, 1), 0);
         accept_filter_arg filter;
         // Zeroing first keeps both fixed-size fields NUL-terminated after the strcpy. The filter
         // is installed so getAcceptFilter has a name and an argument to build its result from.
         memset(&filter, 0, sizeof(filter));
         strcpy(filter.af_name, "dataready");
         strcpy(filter.af_arg, "some argument");
         EXPECT_EQ(ovrel_bsd_setsockopt(fd, SOL_SOCKET, SO_ACCEPTFILTER, &filter, sizeof(filter)),
                   0);
         jobject r = n.get<FdToObjectFn>(kBsdSocket, "getAcceptFilter")(n.jvm.env(), nullptr, fd);
         close(fd);
         return r == nullptr;
     },
     false, ""},
    {"getAcceptFilterWithoutAFilter",
     [](Natives& n) {
         int fd = boundSocket(SOCK_STREAM);
         EXPECT_EQ(listen(fd, 1), 0);
         // With no filter installed, the native's option read fails, and it raises
         // ChannelException and returns null.
         jobject r = n.get<FdToObjectFn>(kBsdSocket, "getAcceptFilter")(n.jvm.env(), nullptr, fd);
         close(fd);
         return r == nullptr;
     },
     true, kChannelException},
    {"getPeerCredentials",
     [](Natives& n) {
         int fds[2];
         // A connected AF_UNIX pair gives getPeerCredentials a peer whose credentials the kernel
         // can report.
         EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
         jobject r =
             n.get<FdToObjectFn>(kBsdSocket, "getPeerCredentials")(n.jvm.env(), nullptr, fds[0]);
         close(fds[0]);
         close(fds[1]);
         return r == nullptr;
     },
     false, ""},
    {"strError",
     [](Natives& n) {
         // ENOENT has a message, so only a refused string creation can make the result null.
         return n.get<StrErrorFn>(kErrors, "strError")(n.jvm.env(), nullptr, ENOENT) == nullptr;
     },
     false, ""},
};

// Lets gtest print a parameter by its name instead of its raw bytes.
void PrintTo(const NativeCall& c, std::ostream* os) { *os << c.name; }

enum class Inject { Nothing, JniCall, Allocation };

// What one call under one injected failure did. injected is false once k has passed the native's
// last refusable call or allocation.
struct Outcome {
    bool failureValue;
    bool injected;
    bool pending;
    std::string pendingClass;
    std::string refused;
    ovrel_fault_alloc_report heap;
    int fdDelta;
};

class NativeFaultSweep : public testing::TestWithParam<NativeCall> {
protected:
    // The load runs with the plain library file name and no faults. The second reset clears
    // whatever fault state the load left, so the sweep starts from zero.
    void SetUp() override {
        ovrel_fault_reset();
        ovrel_fault_dladdr_fname("/usr/local/lib/libovrel_transport_native_kqueue_x86_64.so");
        ASSERT_EQ(JNI_OnLoad(jvm.vm(), nullptr), JNI_VERSION_1_6);
        ovrel_fault_reset();
    }
    // failCallAt and the pending exception are cleared before the unload, so the unload's own JNI
    // calls are not refused. Every global reference must then be gone.
    void TearDown() override {
        jvm.failCallAt = 0;
        jvm.clearException();
        JNI_OnUnload(jvm.vm(), nullptr);
        EXPECT_EQ(jvm.liveGlobalRefs(), 0);
        ovrel_fault_reset();
    }

    Outcome run(Inject inject, int k) {
        Outcome o{};
        jvm.clearException();
        jvm.refused.clear();
        // refusableCalls counts the refusable calls already made by the load and earlier runs, so
        // k counts from the native's own first one. For example, after 40 earlier calls, k = 1
        // refuses call 41.
        jvm.failCallAt = inject == Inject::JniCall ? jvm.refusableCalls + k : 0;
        Natives natives{jvm};
        const int fdsBefore = ovrel_fault_open_fds();
        // k = 0 injects no allocation failure but still yields the heap report the leak checks
        // read.
        ovrel_fault_alloc_arm(inject == Inject::Allocation ? k : 0);
        o.failureValue = GetParam().call(natives);
        o.heap = ovrel_fault_alloc_disarm();
        o.fdDelta = ovrel_fault_open_fds() - fdsBefore;
        // A step counts only if the fault actually struck. The first step where it did not means
        // the native ran untouched, and that step ends the sweep.
        o.injected = inject == Inject::JniCall      ? !jvm.refused.empty()
                     : inject == Inject::Allocation ? o.heap.failed > 0
                                                    : false;
        o.refused = jvm.refused;
        o.pending = jvm.exceptionPending();
        o.pendingClass = jvm.pendingClass();
        jvm.failCallAt = 0;
        return o;
    }

    FakeJvm jvm;
};

TEST_P(NativeFaultSweep, EveryFailureGivesTheFailureValueAndLeavesNothing) {
    const NativeCall& c = GetParam();
    int injected = 0;
    int leaks = 0;
    {
        SCOPED_TRACE("untouched");
        // Baseline with nothing injected: the failure value and pending class must match the table
        // row exactly.
        Outcome o = run(Inject::Nothing, 0);
        EXPECT_EQ(o.failureValue, c.untouchedFails);
        EXPECT_EQ(o.pendingClass, c.untouchedPending);
        EXPECT_EQ(o.heap.live, 0);
        EXPECT_EQ(o.fdDelta, 0);
    }
    for (Inject inject : {Inject::JniCall, Inject::Allocation}) {
        const char* kind = inject == Inject::JniCall ? "JNI call " : "allocation ";
        int k = 1;
        for (; k <= kSweepLimit; ++k) {
            SCOPED_TRACE(kind + std::to_string(k) + " refused");
            Outcome o = run(inject, k);
            // The bool adds one per step that left any heap block, untracked block or descriptor.
            leaks += o.heap.live + o.heap.untracked + o.fdDelta != 0;
            EXPECT_EQ(o.heap.live, 0) << o.heap.liveBytes << " bytes left on the heap";
            EXPECT_EQ(o.fdDelta, 0) << "descriptors left open";
            if (!o.injected) {
                EXPECT_EQ(o.failureValue, c.untouchedFails);
                EXPECT_EQ(o.pendingClass, c.untouchedPending);
                break;
            }
            ++injected;
            EXPECT_TRUE(o.failureValue) << "the native answered as if nothing had failed";
            if (inject == Inject::JniCall) {
                // The fake JVM raises OutOfMemoryError for a refused allocating call. Any other
                // class here means the native threw over it.
                EXPECT_EQ(o.pendingClass, kOutOfMemory)
                    << "the JVM's error for the refused " << o.refused
                    << " must stay pending, with nothing raised over it";
            } else {
                // The only allocations are for exception messages; one that
                // cannot be built is not raised.
                EXPECT_FALSE(o.pending) << o.pendingClass;
            }
        }
        // Reaching kSweepLimit means the native never ran untouched, so the sweep lost its end.
        EXPECT_LT(k, kSweepLimit);
    }
    EXPECT_GT(injected, 0) << "the native met no failure to inject";
    RecordProperty("injected", injected);
    RecordProperty("leaks", leaks);
    printf("[ fault    ] %s: %d failures injected, %d left something behind\n", c.name, injected,
           leaks);
}

INSTANTIATE_TEST_SUITE_P(Natives, NativeFaultSweep, testing::ValuesIn(kNativeCalls),
                         [](const testing::TestParamInfo<NativeCall>& info) {
                             return std::string(info.param.name);
                         });

// accept writes the peer's address into the caller's array; when the array
// cannot hold it, the accepted connection is closed rather than handed back
// (or kept) without an address, and the peer sees it closed.
TEST(AcceptFault, ArrayTooShortForThePeerClosesTheAcceptedConnection) {
    FakeJvm jvm;
    ovrel_fault_reset();
    ovrel_fault_dladdr_fname("/usr/local/lib/libovrel_transport_native_kqueue_x86_64.so");
    ASSERT_EQ(JNI_OnLoad(jvm.vm(), nullptr), JNI_VERSION_1_6);
    FdBytesFn accept0 = Natives{jvm}.get<FdBytesFn>(kSocket, "accept");

    struct Case {
        size_t arrayLength;
        bool accepted;
    };
    // An IPv4 peer needs 1 + 8 bytes.
    for (Case c : {Case{0, false}, Case{8, false}, Case{9, true}, Case{25, true}}) {
        SCOPED_TRACE("array of " + std::to_string(c.arrayLength));
        int listener = boundSocket(SOCK_STREAM);
        ASSERT_EQ(listen(listener, 1), 0);
        int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to = loopback(boundPort(listener));
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        // Makes sure the connection is queued before accept runs, so accept returns at once.
        ASSERT_TRUE(readable(listener));
        const int fdsBefore = ovrel_fault_open_fds();
        jint fd = accept0(jvm.env(), nullptr, listener,
                          jvm.newByteArray(std::vector<jbyte>(c.arrayLength)));
        if (c.accepted) {
            EXPECT_GE(fd, 0);
            // Exactly one descriptor is added, the accepted one, which the test closes.
            EXPECT_EQ(ovrel_fault_open_fds(), fdsBefore + 1);
            close(fd);
        } else {
            EXPECT_EQ(fd, -EINVAL);
            EXPECT_EQ(ovrel_fault_open_fds(), fdsBefore) << "the accepted connection leaked";
            EXPECT_FALSE(jvm.exceptionPending());
            ASSERT_TRUE(readable(client));
            char byte;
            // recv returning 0 is the orderly close the native's close of the accepted socket
            // produces.
            EXPECT_EQ(recv(client, &byte, 1, 0), 0) << "the peer must see the connection closed";
        }
        close(client);
        close(listener);
    }
    // The unload must release every global reference the load made, checked just below.
    JNI_OnUnload(jvm.vm(), nullptr);
    EXPECT_EQ(jvm.liveGlobalRefs(), 0);
    ovrel_fault_reset();
}

}  // namespace
