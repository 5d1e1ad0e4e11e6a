// The descriptor natives through the fake JVM: the retries scripted with the
// fault wrappers, and arguments that must never reach the kernel.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/cpp/support/fake_jni.h"
#include "tests/cpp/support/natives.h"
#include "tests/fault/fault.h"
#include "unix/filedescriptor.h"

namespace {

using ovrel_test::FdFn;
using ovrel_test::OpenFn;
using ovrel_test::ReadWriteFn;
using ovrel_test::ReadWriteAddressFn;
using ovrel_test::WritevFn;
using ovrel_test::WritevAddressesFn;

using fakejni::FakeJvm;

// Class under which the descriptor natives are registered.
const char kFdClass[] = "io/ovrel/channel/unix/FileDescriptor";

class FdNatives : public testing::Test {
protected:
    void SetUp() override {
        // Fault state is reset before loading so that no injection from an earlier test touches
        // this load or the pipe set-up.
        ovrel_fault_reset();
        ASSERT_EQ(ovrel_unix_filedescriptor_JNI_OnLoad(jvm.env(), nullptr), JNI_VERSION_1_6);
        // The pipe is non-blocking, so drain on an empty pipe returns at once instead of hanging.
        ASSERT_EQ(pipe2(pipeFds, O_NONBLOCK), 0);
    }
    void TearDown() override {
        // Resetting before the closes keeps a leftover close injection from leaving the pipe
        // descriptors open.
        ovrel_fault_reset();
        close(pipeFds[0]);
        close(pipeFds[1]);
        ovrel_unix_filedescriptor_JNI_OnUnLoad(jvm.env());
    }
    template <typename F>
    F native(const char* name) {
        void* f = jvm.nativeFunction(kFdClass, name);
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
        EXPECT_NE(f, nullptr) << name;
        return reinterpret_cast<F>(f);
    }
    std::string drain() {
        char buf[64];
        ssize_t n = read(pipeFds[0], buf, sizeof(buf));
        // A failed or empty read, such as EAGAIN on the non-blocking empty pipe, gives an empty
        // string.
        return n > 0 ? std::string(buf, n) : std::string();
    }

    FakeJvm jvm;
    int pipeFds[2] = {-1, -1};
    // Ten digits plus the terminator fill 11 of the 16 bytes, and the rest are zero.
    char data[16] = "0123456789";
};

TEST(FdModuleLoad, FieldsAreOptionalMethodsAndTheProbeAreNot) {
    struct Case {
        const char* name;
        // Each case uses its own fresh FakeJvm and arranges one refusal on it before loading.
        std::function<void(FakeJvm&)> refuse;
        jint result;
    } cases[] = {
        {"no position field", [](FakeJvm& j) { j.missingFields.insert("position"); },
         JNI_VERSION_1_6},
        {"no fields at all",
         [](FakeJvm& j) {
             // With both fields missing, the load still succeeds: the fields are optional.
             j.missingFields.insert("position");
             j.missingFields.insert("limit");
         },
         JNI_VERSION_1_6},
        {"no position method", [](FakeJvm& j) { j.failGetMethodIdAt = 1; }, JNI_ERR},
        {"no limit method", [](FakeJvm& j) { j.failGetMethodIdAt = 2; }, JNI_ERR},
        {"no probe buffer", [](FakeJvm& j) { j.failNewDirectByteBufferAt = 1; }, JNI_ERR},
        {"registration", [](FakeJvm& j) { j.failRegisterNativesAt = 1; }, JNI_ERR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeJvm jvm;
        c.refuse(jvm);
        EXPECT_EQ(ovrel_unix_filedescriptor_JNI_OnLoad(jvm.env(), nullptr), c.result);
        // Only successful loads are checked further: nothing is pending, and exactly one
        // registration holds the nine descriptor natives.
        if (c.result == JNI_VERSION_1_6) {
            EXPECT_FALSE(jvm.exceptionPending()) << "a missing field is not an error";
            ASSERT_EQ(jvm.registrations.size(), 1u);
            EXPECT_EQ(jvm.registrations[0].names.size(), 9u);
        }
    }
}

TEST_F(FdNatives, InterruptedTransfersAreRetried) {
    jobject buf = jvm.newDirectBuffer(data, sizeof(data));
    // The two regions gather "01" and "567", so writev sends the five bytes "01567".
    struct iovec iov[2] = {{data, 2}, {data + 5, 3}};
    char in[16] = {0};
    jobject inBuf = jvm.newDirectBuffer(in, sizeof(in));
    // call names the wrapped libc function that gets the injection, and piped is what drain must
    // find in the pipe afterwards.
    struct Case {
        const char* name;
        const char* call;
        std::function<jlong()> run;
        jlong expected;
        const char* piped;  // what the pipe holds afterwards
    } cases[] = {
        {"write", "write",
         [&] {
             // Position 1 and limit 4 select bytes [1,4) of data, so "123" is written and 3 is
             // returned.
             return jlong(native<ReadWriteFn>("write")(jvm.env(), nullptr, pipeFds[1], buf, 1, 4));
         },
         3, "123"},
        {"writeAddress", "write",
         [&] {
             return jlong(native<ReadWriteAddressFn>("writeAddress")(
                 jvm.env(), nullptr, pipeFds[1], reinterpret_cast<jlong>(data), 0, 2));
         },
         2, "01"},
        {"writevAddresses", "writev",
         [&] {
             return native<WritevAddressesFn>("writevAddresses")(jvm.env(), nullptr, pipeFds[1],
                                                                 reinterpret_cast<jlong>(iov), 2);
         },
         5, "01567"},
        {"read", "read",
         [&] {
             // The read lands at position 3 of the 16-byte buffer. Only "ab" is available, so 2 is
             // returned and the pipe is left empty.
             write(pipeFds[1], "ab", 2);
             return jlong(
                 native<ReadWriteFn>("read")(jvm.env(), nullptr, pipeFds[0], inBuf, 3, 16));
         },
         2, ""},
        {"readAddress", "read",
         [&] {
             write(pipeFds[1], "abc", 3);
             // A limit of 2 takes "ab" into in[0..1] and leaves "c" in the pipe.
             return jlong(native<ReadWriteAddressFn>("readAddress")(
                 jvm.env(), nullptr, pipeFds[0], reinterpret_cast<jlong>(in), 0, 2));
         },
         2, "c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ovrel_fault_reset();
        // Two EINTR failures and then the real call mean the wrapper is entered three times while
        // the native returns only the final result.
        ovrel_fault_inject(c.call, EINTR, 2, 0);
        EXPECT_EQ(c.run(), c.expected);
        EXPECT_EQ(ovrel_fault_calls(c.call), 3);
        EXPECT_EQ(drain(), c.piped);
    }
    // The read case put "ab" at in[3..4] and readAddress put "ab" at in[0..1], with in[2] still
    // zero.
    EXPECT_EQ(std::string(in, 5), std::string("ab\0ab", 5)) << "read lands at base + pos";
}

TEST_F(FdNatives, BadRegionsNeverReachTheKernel) {
    jobject buf = jvm.newDirectBuffer(data, sizeof(data));
    jobject heap = jvm.newDirectBuffer(nullptr, 0);  // a heap buffer has no address
    const jlong address = reinterpret_cast<jlong>(data);
    ReadWriteFn bufferCalls[] = {native<ReadWriteFn>("write"), native<ReadWriteFn>("read")};
    ReadWriteAddressFn addressCalls[] = {native<ReadWriteAddressFn>("writeAddress"),
                                         native<ReadWriteAddressFn>("readAddress")};
    for (int i = 0; i < 2; ++i) {
        // When i is 0 the write natives use the pipe's write end, and when i is 1 the read natives
        // use its read end.
        const int fd = pipeFds[1 - i];
        struct {
            jobject buffer;
            jint pos, limit;
        } bufferCases[] = {{buf, 5, 4}, {buf, -1, 4}, {nullptr, 0, 4}, {heap, 0, 4}, {heap, 0, 0}};
        for (const auto& c : bufferCases) {
            EXPECT_EQ(bufferCalls[i](jvm.env(), nullptr, fd, c.buffer, c.pos, c.limit), -EINVAL);
        }
        struct {
            jlong address;
            jint pos, limit;
        } addressCases[] = {{address, 5, 4}, {address, INT_MIN, 0}, {0, 0, 4}, {0, 4096, 8192}};
        for (const auto& c : addressCases) {
            EXPECT_EQ(addressCalls[i](jvm.env(), nullptr, fd, c.address, c.pos, c.limit), -EINVAL);
        }
    }
    // The wrappers count every call, injected or not, so zero means no bad region got as far as
    // read or write.
    EXPECT_EQ(ovrel_fault_calls("write") + ovrel_fault_calls("read"), 0);
    EXPECT_FALSE(jvm.exceptionPending());
}

TEST_F(FdNatives, WritevRefusesCountsItCannotHold) {
    WritevFn writev = native<WritevFn>("writev");
    // Two null elements, which the "null element" case relies on.
    jobjectArray two = jvm.env()->NewObjectArray(2, nullptr, nullptr);
    struct {
        const char* name;
        jobjectArray array;
        jint offset, length;
    } cases[] = {
        {"no array", nullptr, 0, 1},
        {"negative length", two, 0, -1},
        {"more than IOV_MAX", two, 0, IOV_MAX + 1},
        {"negative offset", two, -1, 1},
        {"offset + length past INT_MAX", two, INT_MAX, 2},
        {"null element", two, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each bad argument gives -EINVAL and leaves no exception pending.
        EXPECT_EQ(writev(jvm.env(), nullptr, pipeFds[1], c.array, c.offset, c.length, 100),
                  -EINVAL);
        EXPECT_FALSE(jvm.exceptionPending());
    }
    // Past the end: the JVM's own exception tells the caller what went wrong.
    EXPECT_EQ(writev(jvm.env(), nullptr, pipeFds[1], two, 2, 1, 100), -EINVAL);
    // The native still returns -EINVAL, but the out-of-range element access leaves the JVM's
    // exception pending.
    EXPECT_EQ(jvm.pendingClass(), "java/lang/ArrayIndexOutOfBoundsException");
    jvm.clearException();
    EXPECT_EQ(ovrel_fault_calls("writev"), 0);

    // No entries at all is still one (empty) gathering write.
    EXPECT_EQ(writev(jvm.env(), nullptr, pipeFds[1], two, 0, 0, 100), 0);
    EXPECT_EQ(ovrel_fault_calls("writev"), 1);
}

TEST_F(FdNatives, CloseCountsAnInterruptionAsDone) {
    int fd = dup(pipeFds[0]);
    FdFn closeFd = native<FdFn>("close");
    ovrel_fault_inject("close", EINTR, 1, 0);
    // close is not retried after EINTR; the interruption counts as success.
    EXPECT_EQ(closeFd(jvm.env(), nullptr, fd), 0);
    EXPECT_EQ(ovrel_fault_calls("close"), 1) << "not closed a second time";
    EXPECT_EQ(closeFd(jvm.env(), nullptr, fd), 0);  // the wrapper kept it open; now it goes
    // The third close finds the descriptor already gone and returns -EBADF without throwing.
    EXPECT_EQ(closeFd(jvm.env(), nullptr, fd), -EBADF);
}

TEST_F(FdNatives, OpenWithoutAPathIsRefused) {
    // A null path gives -EINVAL without any exception.
    EXPECT_EQ(native<OpenFn>("open")(jvm.env(), nullptr, nullptr), -EINVAL);
    EXPECT_FALSE(jvm.exceptionPending());
}

}  // namespace
