// The BSD socket module against the fake JVM: what its load registers and
// caches, how every failing load step leaves the JVM, and the natives' answers
// to refused allocations.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kqueue/bsdsocket.h"
#include "platform/bsd_socket.h"
#include "unix/errors.h"
#include "tests/cpp/support/fake_jni.h"

namespace {

using fakejni::FakeJvm;

// Matched as a suffix in registration(), so a registration under a prefix such as "app/shaded/"
// still counts, and used unprefixed as the lookup key for jvm.nativeFunction().
const char kBsdSocket[] = "io/ovrel/channel/kqueue/BsdSocket";

// The errors module is loaded as in the library: failing option calls raise
// through it. Reference counts are taken relative to what it holds.
class BsdSocketModule : public testing::Test {
protected:
    // The errors module is loaded first and its global references are recorded in baseRefs, so
    // ownRefs() counts only what the socket module itself holds.
    void SetUp() override {
        ASSERT_EQ(ovrel_unix_errors_JNI_OnLoad(jvm.env(), nullptr), JNI_VERSION_1_6);
        baseRefs = jvm.liveGlobalRefs();
    }
    // The socket module is unloaded before the errors module it raises through; this unload also
    // runs after tests that already unloaded, which relies on a repeated unload doing nothing.
    void TearDown() override {
        ovrel_kqueue_bsdsocket_JNI_OnUnLoad(jvm.env());
        EXPECT_EQ(ownRefs(), 0);
        ovrel_unix_errors_JNI_OnUnLoad(jvm.env());
    }

    // Zero means the socket module holds no global reference; e.g. 5 live against a base of 2
    // gives 3, the count expected after a full load.
    int ownRefs() const { return jvm.liveGlobalRefs() - baseRefs; }

    // Returns the first registration whose class name ends with kBsdSocket, or null when there is
    // none.
    const fakejni::Registration* registration() const {
        for (const auto& r : jvm.registrations) {
            // The length check comes first because std::string::compare throws std::out_of_range
            // when the start position exceeds the name's size.
            if (r.className.size() >= strlen(kBsdSocket) &&
                r.className.compare(r.className.size() - strlen(kBsdSocket), std::string::npos,
                                    kBsdSocket) == 0) {
                return &r;
            }
        }
        return nullptr;
    }

    // Exact match against the fake's call log, whose entries look like "FindClass
    // java/lang/String" or "GetFieldID owner.field".
    bool called(const std::string& call) const {
        for (const auto& c : jvm.calls) {
            if (c == call) {
                return true;
            }
        }
        return false;
    }

    FakeJvm jvm;
    int baseRefs = 0;
};

// prefix is what OnLoad receives, null for none; p is the text expected in front of every
// framework class name, so it is empty when prefix is null.
struct Prefixing {
    const char* prefix;
    const char* p;  // what the prefix adds to the framework's class names
};

class BsdSocketModulePrefix : public BsdSocketModule,
                              public testing::WithParamInterface<Prefixing> {};

TEST_P(BsdSocketModulePrefix, RegistersEightNativesAndLooksUpFrameworkClassesUnderThePrefix) {
    const std::string p = GetParam().p;
    ASSERT_EQ(ovrel_kqueue_bsdsocket_JNI_OnLoad(jvm.env(), GetParam().prefix), JNI_VERSION_1_6);
    EXPECT_FALSE(jvm.exceptionPending());

    const fakejni::Registration* r = registration();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->className, p + kBsdSocket);
    // EXPECT_EQ on vectors compares order too, so these lists fix the order in which the natives
    // are registered, names and signatures pairwise.
    const std::vector<std::string> names{"setAcceptFilter", "setTcpNoPush",      "setSndLowAt",
                                         "getAcceptFilter", "getTcpNoPush",      "getSndLowAt",
                                         "sendFile",        "getPeerCredentials"};
    const std::vector<std::string> signatures{
        "(ILjava/lang/String;Ljava/lang/String;)V",
        "(II)V",
        "(II)V",
        "(I)[Ljava/lang/String;",
        "(I)I",
        "(I)I",
        "(IL" + p + "io/ovrel/channel/DefaultFileRegion;JJJ)J",
        "(I)L" + p + "io/ovrel/channel/unix/PeerCredentials;",
    };
    EXPECT_EQ(r->names, names);
    EXPECT_EQ(r->signatures, signatures);
    // A registered name with a null function pointer would pass the name and signature checks, so
    // each pointer is checked separately.
    for (void* function : r->functions) {
        EXPECT_NE(function, nullptr);
    }

    // JDK classes are looked up without the prefix, while the framework's own classes and their
    // members carry it.
    for (const std::string& lookup :
         {"FindClass " + p + "io/ovrel/channel/DefaultFileRegion",
          "FindClass " + p + "io/ovrel/channel/unix/PeerCredentials",
          std::string("FindClass sun/nio/ch/FileChannelImpl"),
          std::string("FindClass java/io/FileDescriptor"),
          std::string("FindClass java/lang/String"),
          "GetFieldID " + p + "io/ovrel/channel/DefaultFileRegion.file",
          "GetFieldID " + p + "io/ovrel/channel/DefaultFileRegion.transferred",
          std::string("GetFieldID sun/nio/ch/FileChannelImpl.fd"),
          std::string("GetFieldID java/io/FileDescriptor.fd"),
          "GetMethodID " + p + "io/ovrel/channel/unix/PeerCredentials.<init>(II[I)V"}) {
        EXPECT_TRUE(called(lookup)) << lookup;
    }
    EXPECT_EQ(ownRefs(), 3);  // String, PeerCredentials, FileChannelImpl

    ovrel_kqueue_bsdsocket_JNI_OnUnLoad(jvm.env());
    EXPECT_EQ(ownRefs(), 0);
}

INSTANTIATE_TEST_SUITE_P(Prefixes, BsdSocketModulePrefix,
                         testing::Values(Prefixing{nullptr, ""},
                                         Prefixing{"app/shaded/", "app/shaded/"}));

// Each refusal fails the load with nothing cached left behind. A class that is
// not found has its lookup error cleared; a missing member's error stays.
enum class Refuse { Class, RegisterNatives, GetFieldID, NewGlobalRef, GetMethodID };

// nth is relative: 1 means the first call of that kind made by this load, not by the process.
struct LoadFailure {
    const char* what;
    Refuse refuse;
    const char* className;  // the class that is missing, for Refuse::Class
    int nth;                // which call of this load is refused, for the others
    bool exceptionLeftPending;
};

// Counts of JNI calls go on from where the errors module's load left them.
void apply(FakeJvm& j, const LoadFailure& f) {
    // For example, if the errors module's load made 2 GetFieldID calls, nth 3 sets
    // failGetFieldIdAt to 5, refusing this load's third GetFieldID, the FileChannelImpl fd field.
    switch (f.refuse) {
        // Only Refuse::Class uses className; the other cases use nth and ignore it.
        case Refuse::Class: j.missingClasses.insert(f.className); break;
        case Refuse::RegisterNatives:
            j.failRegisterNativesAt = j.counts["RegisterNatives"] + f.nth;
            break;
        case Refuse::GetFieldID: j.failGetFieldIdAt = j.counts["GetFieldID"] + f.nth; break;
        case Refuse::NewGlobalRef: j.failNewGlobalRefAt = j.counts["NewGlobalRef"] + f.nth; break;
        case Refuse::GetMethodID: j.failGetMethodIdAt = j.counts["GetMethodID"] + f.nth; break;
    }
}

class BsdSocketModuleLoadFailure : public BsdSocketModule,
                                   public testing::WithParamInterface<LoadFailure> {};

// Whatever step is refused, OnLoad must report JNI_ERR and have released every global reference it
// had already taken.
TEST_P(BsdSocketModuleLoadFailure, FailsWithoutLeakingGlobalReferences) {
    apply(jvm, GetParam());
    EXPECT_EQ(ovrel_kqueue_bsdsocket_JNI_OnLoad(jvm.env(), nullptr), JNI_ERR);
    EXPECT_EQ(ownRefs(), 0);
    EXPECT_EQ(jvm.exceptionPending(), GetParam().exceptionLeftPending) << jvm.pendingClass();
    // The loader's own unload afterwards must not delete anything twice.
    ovrel_kqueue_bsdsocket_JNI_OnUnLoad(jvm.env());
}

// The nth values follow the load's order of calls of each kind: GetFieldID 1 to 4 for file,
// transferred, FileChannelImpl.fd and FileDescriptor.fd, NewGlobalRef 1 to 3 for FileChannelImpl,
// String and PeerCredentials. Every missing class expects no pending exception except BsdSocket
// itself.
const LoadFailure kLoadFailures[] = {
    {"BsdSocket class", Refuse::Class, kBsdSocket, 0, true},
    {"RegisterNatives", Refuse::RegisterNatives, nullptr, 1, true},
    {"DefaultFileRegion class", Refuse::Class, "io/ovrel/channel/DefaultFileRegion", 0, false},
    {"field file", Refuse::GetFieldID, nullptr, 1, true},
    {"field transferred", Refuse::GetFieldID, nullptr, 2, true},
    {"FileChannelImpl class", Refuse::Class, "sun/nio/ch/FileChannelImpl", 0, false},
    {"FileChannelImpl global reference", Refuse::NewGlobalRef, nullptr, 1, true},
    {"field FileChannelImpl fd", Refuse::GetFieldID, nullptr, 3, true},
    {"FileDescriptor class", Refuse::Class, "java/io/FileDescriptor", 0, false},
    {"field FileDescriptor fd", Refuse::GetFieldID, nullptr, 4, true},
    {"String class", Refuse::Class, "java/lang/String", 0, false},
    {"String global reference", Refuse::NewGlobalRef, nullptr, 2, true},
    {"PeerCredentials class", Refuse::Class, "io/ovrel/channel/unix/PeerCredentials", 0, false},
    {"PeerCredentials global reference", Refuse::NewGlobalRef, nullptr, 3, true},
    {"PeerCredentials constructor", Refuse::GetMethodID, nullptr, 1, true},
};

// Test parameter names may hold only letters, digits and underscores, so every other character
// becomes '_'; e.g. "field file" becomes "field_file".
std::string testName(const char* what) {
    std::string name = what;
    for (char& c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Steps, BsdSocketModuleLoadFailure, testing::ValuesIn(kLoadFailures),
                         [](const testing::TestParamInfo<LoadFailure>& info) {
                             return testName(info.param.what);
                         });

// Unloading with nothing cached, twice in a row, must neither fail nor change the reference count.
TEST_F(BsdSocketModule, UnloadWithoutLoadIsHarmless) {
    ovrel_kqueue_bsdsocket_JNI_OnUnLoad(jvm.env());
    ovrel_kqueue_bsdsocket_JNI_OnUnLoad(jvm.env());
    EXPECT_EQ(ownRefs(), 0);
}

// The two natives that build Java objects, on real sockets, with the JVM
// refusing each allocation in turn: null comes back with the JVM's error
// pending and nothing raised on top of it.
enum class Native { PeerCredentials, AcceptFilter };

// counter returns the address of the fake's refusal counter for one kind of allocation, so one
// test body can refuse each allocation in turn.
struct AllocationRefusal {
    const char* what;
    Native native;
    int* (*counter)(FakeJvm&);
};

class BsdSocketAllocationRefusal : public BsdSocketModule,
                                   public testing::WithParamInterface<AllocationRefusal> {};

TEST_P(BsdSocketAllocationRefusal, ReturnsNullWithTheJvmsErrorPending) {
    ASSERT_EQ(ovrel_kqueue_bsdsocket_JNI_OnLoad(jvm.env(), nullptr), JNI_VERSION_1_6);
    const bool peer = GetParam().native == Native::PeerCredentials;
    auto native = reinterpret_cast<jobject (*)(JNIEnv*, jclass, jint)>(
        jvm.nativeFunction(kBsdSocket, peer ? "getPeerCredentials" : "getAcceptFilter"));
    ASSERT_NE(native, nullptr);
    // fds[1] stays -1 in the accept-filter case, which only has one socket; the close at the end
    // checks for that.
    int fds[2] = {-1, -1};
    if (peer) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    } else {
        // The socket listens before the filter is set, since SO_ACCEPTFILTER is accepted only on a
        // listening socket; the filter gives getAcceptFilter something to build an array from.
        fds[0] = socket(AF_INET, SOCK_STREAM, 0);
        struct accept_filter_arg filter = {};
        strcpy(filter.af_name, "dataready");
        ASSERT_EQ(listen(fds[0], 1), 0);
        ASSERT_EQ(
            ovrel_bsd_setsockopt(fds[0], SOL_SOCKET, SO_ACCEPTFILTER, &filter, sizeof(filter)), 0);
    }

    *GetParam().counter(jvm) = 1;
    // The refused allocation must end in null with the JVM's own OutOfMemoryError pending, not
    // replaced by an exception the native raises itself.
    EXPECT_EQ(native(jvm.env(), nullptr, fds[0]), nullptr);
    EXPECT_EQ(jvm.pendingClass(), "java/lang/OutOfMemoryError");
    close(fds[0]);
    if (fds[1] >= 0) {
        close(fds[1]);
    }
}

// Two allocations per native: the groups array and the result object for peer credentials, the
// result array and the name string for the accept filter.
const AllocationRefusal kAllocationRefusals[] = {
    {"peer group array", Native::PeerCredentials, [](FakeJvm& j) { return &j.failNewIntArrayAt; }},
    {"peer result object", Native::PeerCredentials, [](FakeJvm& j) { return &j.failNewObjectAt; }},
    {"filter array", Native::AcceptFilter, [](FakeJvm& j) { return &j.failNewObjectArrayAt; }},
    {"filter name", Native::AcceptFilter, [](FakeJvm& j) { return &j.failNewStringUtfAt; }},
};

INSTANTIATE_TEST_SUITE_P(Allocations, BsdSocketAllocationRefusal,
                         testing::ValuesIn(kAllocationRefusals),
                         [](const testing::TestParamInfo<AllocationRefusal>& info) {
                             return testName(info.param.what);
                         });

TEST_F(BsdSocketModule, AcceptFilterArgumentStringRefusedReturnsNull) {
    ASSERT_EQ(ovrel_kqueue_bsdsocket_JNI_OnLoad(jvm.env(), nullptr), JNI_VERSION_1_6);
    auto getAcceptFilter = reinterpret_cast<jobject (*)(JNIEnv*, jclass, jint)>(
        jvm.nativeFunction(kBsdSocket, "getAcceptFilter"));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(listen(fd, 1), 0);
    struct accept_filter_arg filter = {};
    strcpy(filter.af_name, "httpready");
    ASSERT_EQ(ovrel_bsd_setsockopt(fd, SOL_SOCKET, SO_ACCEPTFILTER, &filter, sizeof(filter)), 0);
    // Adding 2 to the running count lets this call's first NewStringUTF through and refuses its
    // second, the string for the filter's argument.
    jvm.failNewStringUtfAt = jvm.counts["NewStringUTF"] + 2;
    EXPECT_EQ(getAcceptFilter(jvm.env(), nullptr, fd), nullptr);
    EXPECT_EQ(jvm.pendingClass(), "java/lang/OutOfMemoryError");
    close(fd);
}

TEST_F(BsdSocketModule, PeerCredentialsCarryPidZeroUidAndGroups) {
    ASSERT_EQ(ovrel_kqueue_bsdsocket_JNI_OnLoad(jvm.env(), nullptr), JNI_VERSION_1_6);
    auto getPeerCredentials = reinterpret_cast<jobject (*)(JNIEnv*, jclass, jint)>(
        jvm.nativeFunction(kBsdSocket, "getPeerCredentials"));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The credentials are asked of one end of a pair created by this process, so they name this
    // process's effective uid and gid.
    jobject credentials = getPeerCredentials(jvm.env(), nullptr, fds[1]);
    close(fds[0]);
    close(fds[1]);
    ASSERT_NE(credentials, nullptr) << jvm.pendingMessage();
    fakejni::Object* o = jvm.object(credentials);
    ASSERT_GE(o->ctorArgs.size(), 3u);  // the fake keeps raw argument words
    // Argument 0 is expected to be pid 0, argument 1 the effective uid, and argument 2 the groups
    // array, whose first entry is the effective gid.
    EXPECT_EQ(o->ctorArgs[0].i, 0);
    EXPECT_EQ(o->ctorArgs[1].i, static_cast<jint>(geteuid()));
    fakejni::Object* groups = jvm.object(o->ctorArgs[2].l);
    ASSERT_FALSE(groups->ints.empty());
    EXPECT_EQ(groups->ints[0], static_cast<jint>(getegid()));
}

// A socket that is not Unix-domain has no peer credentials. On BSD the
// option's numbers ask an IPv4 socket for its IP options, which succeeds with
// no bytes: whatever the system answers, nothing but a whole record may become
// a PeerCredentials (an empty one would say uid 0, root).
TEST_F(BsdSocketModule, PeerCredentialsOfOtherSocketsRaiseInsteadOfNamingRoot) {
    ASSERT_EQ(ovrel_kqueue_bsdsocket_JNI_OnLoad(jvm.env(), nullptr), JNI_VERSION_1_6);
    auto getPeerCredentials = reinterpret_cast<jobject (*)(JNIEnv*, jclass, jint)>(
        jvm.nativeFunction(kBsdSocket, "getPeerCredentials"));
    // Neither IPv4 nor IPv6 sockets are Unix-domain, so each case must fail rather than return
    // credentials.
    struct Case {
        const char* what;
        int domain;
        int type;
    } cases[] = {
        {"IPv4 TCP", AF_INET, SOCK_STREAM},
        {"IPv4 UDP", AF_INET, SOCK_DGRAM},
        {"IPv6 TCP", AF_INET6, SOCK_STREAM},
    };
    // Every case is expected to fail with the message built from EINVAL, whatever the system
    // itself answered.
    const std::string expected = std::string("getsockopt() failed: ") + strerror(EINVAL);
    for (const Case& c : cases) {
        int fd = socket(c.domain, c.type, 0);
        ASSERT_GE(fd, 0) << c.what;
        // The NewObject count taken before the call shows whether a PeerCredentials was built,
        // even if the native then returned null.
        const int objects = jvm.counts["NewObject"];
        EXPECT_EQ(getPeerCredentials(jvm.env(), nullptr, fd), nullptr) << c.what;
        close(fd);
        EXPECT_EQ(jvm.pendingClass(), "io/ovrel/channel/ChannelException") << c.what;
        EXPECT_EQ(jvm.pendingMessage(), expected) << c.what;
        EXPECT_EQ(jvm.counts["NewObject"], objects) << c.what << ": built a PeerCredentials";
        // Clearing the pending exception lets the next case check its own exception class and
        // message from a clean state.
        jvm.env()->ExceptionClear();
    }
}

}  // namespace
