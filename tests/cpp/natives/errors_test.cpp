/*
 * Tests the unix errors native module through a fake JVM. Each fixture test loads the module in
 * SetUp and unloads it in TearDown, where the fake's global-reference count must be back to zero.
 * The thrower tests check which class is pending and what its message is. The errno throwers join
 * the prefix with the system text for the error number. A parameterized suite makes one step of
 * the load fail and checks that the load returns JNI_ERR, leaves an exception pending or not, and
 * keeps no references. A last test shows that a prefix passed to the load is put before the
 * framework class names.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "tests/cpp/support/fake_jni.h"
#include "tests/cpp/support/natives.h"
#include "unix/errors.h"

namespace {

using ovrel_test::StaticIntFn;
using ovrel_test::StrErrorFn;

using fakejni::FakeJvm;

// Class whose registered natives the constants test fetches from the fake JVM's registry.
const char kErrorsClass[] = "io/ovrel/channel/unix/ErrorsStaticallyReferencedJniMethods";

class Errors : public testing::Test {
protected:
    void SetUp() override {
        // A load that does not return JNI_VERSION_1_6 stops the test here, so the test bodies can
        // rely on the module's cached classes.
        ASSERT_EQ(ovrel_unix_errors_JNI_OnLoad(jvm.env(), nullptr), JNI_VERSION_1_6);
    }
    void TearDown() override {
        // Unloading must delete every global reference the load created, so a nonzero live count
        // here means some cached reference was left behind.
        ovrel_unix_errors_JNI_OnUnLoad(jvm.env());
        EXPECT_EQ(jvm.liveGlobalRefs(), 0);
    }
    FakeJvm jvm;
};

TEST_F(Errors, ErrnoThrowsCarryPrefixAndSystemTextWhateverTheSign) {
    struct {
        void (*thrower)(JNIEnv*, const char*, int);
        const char* exceptionClass;
    } cases[] = {
        {ovrel_unix_errors_throwChannelExceptionErrorNo, "io/ovrel/channel/ChannelException"},
        {ovrel_unix_errors_throwIOExceptionErrorNo, "java/io/IOException"},
        {ovrel_unix_errors_throwRuntimeExceptionErrorNo, "java/lang/RuntimeException"},
    };
    // One expected text serves both signs, so each errno thrower uses the magnitude of the number:
    // -EINVAL and EINVAL both give the prefix followed by strerror(EINVAL).
    const std::string expected = std::string("getsockopt() failed: ") + strerror(EINVAL);
    for (const auto& c : cases) {
        for (int number : {-EINVAL, EINVAL}) {
            c.thrower(jvm.env(), "getsockopt() failed: ", number);
            EXPECT_EQ(jvm.pendingClass(), c.exceptionClass);
            EXPECT_EQ(jvm.pendingMessage(), expected);
            // Clearing between cases means each pendingClass and pendingMessage check reads the
            // exception from the current throw alone.
            jvm.clearException();
        }
    }
}

TEST_F(Errors, UnknownErrorNumbersStillGiveAText) {
    // 123456 is not a defined error number, yet the message is still the prefix plus whatever
    // strerror returns for it.
    ovrel_unix_errors_throwIOExceptionErrorNo(jvm.env(), "x: ", 123456);
    EXPECT_EQ(jvm.pendingMessage(), std::string("x: ") + strerror(123456));
}

TEST_F(Errors, PlainThrowsUseTheMessageUnchanged) {
    struct {
        void (*thrower)(JNIEnv*, const char*);
        const char* exceptionClass;
    } cases[] = {
        {ovrel_unix_errors_throwRuntimeException, "java/lang/RuntimeException"},
        {ovrel_unix_errors_throwIOException, "java/io/IOException"},
        {ovrel_unix_errors_throwPortUnreachableException, "java/net/PortUnreachableException"},
    };
    for (const auto& c : cases) {
        c.thrower(jvm.env(), "recvfrom() failed");
        EXPECT_EQ(jvm.pendingClass(), c.exceptionClass);
        EXPECT_EQ(jvm.pendingMessage(), "recvfrom() failed");
        jvm.clearException();
    }
}

// The two throws differ: OutOfMemoryError carries a message that is present but empty, while
// ClosedChannelException is built with no message at all.
TEST_F(Errors, OutOfMemoryHasAnEmptyMessageAndClosedChannelNone) {
    ovrel_unix_errors_throwOutOfMemoryError(jvm.env());
    EXPECT_EQ(jvm.pendingClass(), "java/lang/OutOfMemoryError");
    EXPECT_TRUE(jvm.pendingHasMessage());
    EXPECT_EQ(jvm.pendingMessage(), "");
    jvm.clearException();

    ovrel_unix_errors_throwClosedChannelException(jvm.env());
    EXPECT_EQ(jvm.pendingClass(), "java/nio/channels/ClosedChannelException");
    EXPECT_FALSE(jvm.pendingHasMessage());
}

TEST_F(Errors, ClosedChannelLeavesTheConstructionErrorPending) {
    // Failing the very next NewObject makes construction of the ClosedChannelException fail. The
    // error from that failed construction stays pending instead of being replaced.
    jvm.failNewObjectAt = jvm.counts["NewObject"] + 1;
    ovrel_unix_errors_throwClosedChannelException(jvm.env());
    EXPECT_EQ(jvm.pendingClass(), "java/lang/OutOfMemoryError");
}

TEST_F(Errors, ConstantsAndStrErrorReportThePlatformValues) {
    struct {
        const char* name;
        jint value;
    } constants[] = {
        {"errnoENOENT", ENOENT},
        {"errnoENOTCONN", ENOTCONN},
        {"errnoEBADF", EBADF},
        {"errnoEPIPE", EPIPE},
        {"errnoECONNRESET", ECONNRESET},
        {"errnoEAGAIN", EAGAIN},
        {"errnoEWOULDBLOCK", EAGAIN},
        {"errnoEINPROGRESS", EINPROGRESS},
        {"errorECONNREFUSED", ECONNREFUSED},
        {"errorEISCONN", EISCONN},
        {"errorEALREADY", EALREADY},
        {"errorENETUNREACH", ENETUNREACH},
    };
    for (const auto& c : constants) {
        // Each constant is a static native taking the environment and a class and returning a
        // jint. nativeFunction gives null for a name that was never registered.
        auto f = reinterpret_cast<StaticIntFn>(jvm.nativeFunction(kErrorsClass, c.name));
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(f(jvm.env(), nullptr), c.value) << c.name;
    }
    auto strError = reinterpret_cast<StrErrorFn>(jvm.nativeFunction(kErrorsClass, "strError"));
    ASSERT_NE(strError, nullptr);
    // strError returns a string handle, and jvm.object resolves it to the fake's record so its
    // text can be compared with strerror.
    EXPECT_EQ(jvm.object(strError(jvm.env(), nullptr, ENOENT))->text, strerror(ENOENT));
    // The twelve constants above plus strError make up the thirteen names in the module's
    // registration.
    EXPECT_EQ(jvm.registrations.back().names.size(), 13u);
}

// One failing load step: a name for the case, the fault to arrange before loading, and whether the
// failed load leaves an exception pending.
struct LoadFailure {
    const char* what;
    void (*arrange)(FakeJvm&);
    bool exceptionLeftPending;
};

class ErrorsLoadFailure : public testing::TestWithParam<LoadFailure> {};

TEST_P(ErrorsLoadFailure, FailsWithoutKeepingReferences) {
    // Each case builds its own FakeJvm so the fault applies to a fresh load.
    FakeJvm jvm;
    GetParam().arrange(jvm);
    EXPECT_EQ(ovrel_unix_errors_JNI_OnLoad(jvm.env(), nullptr), JNI_ERR);
    EXPECT_EQ(jvm.exceptionPending(), GetParam().exceptionLeftPending);
    EXPECT_EQ(jvm.liveGlobalRefs(), 0);
    ovrel_unix_errors_JNI_OnUnLoad(jvm.env());  // harmless after a failed load
}

// The faults are the first RegisterNatives, a missing framework or platform exception class, the
// third global reference, and the first GetMethodID. A missing class leaves nothing pending, while
// the other failures leave their exception in place.
INSTANTIATE_TEST_SUITE_P(
    EachStep, ErrorsLoadFailure,
    testing::Values(
        LoadFailure{"registration", [](FakeJvm& j) { j.failRegisterNativesAt = 1; }, true},
        LoadFailure{"missing framework exception",
                    [](FakeJvm& j) { j.missingClasses = {"io/ovrel/channel/ChannelException"}; },
                    false},
        LoadFailure{"missing platform exception",
                    [](FakeJvm& j) { j.missingClasses = {"java/io/IOException"}; }, false},
        LoadFailure{"global reference", [](FakeJvm& j) { j.failNewGlobalRefAt = 3; }, true},
        LoadFailure{"closed channel constructor", [](FakeJvm& j) { j.failGetMethodIdAt = 1; },
                    true}),
    [](const testing::TestParamInfo<LoadFailure>& info) {
        // Test parameter names may hold only letters, digits and underscores, so "missing
        // framework exception" becomes "missing_framework_exception".
        std::string name = info.param.what;
        for (char& ch : name) {
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(ErrorsPrefix, FrameworkExceptionIsLookedUpUnderThePrefix) {
    FakeJvm jvm;
    // Only the prefixed name is missing, so the failing load shows that the prefixed name is the
    // one looked up.
    jvm.missingClasses = {"app/shaded/io/ovrel/channel/ChannelException"};
    EXPECT_EQ(ovrel_unix_errors_JNI_OnLoad(jvm.env(), "app/shaded/"), JNI_ERR);
    EXPECT_FALSE(jvm.exceptionPending()) << "a missing class is cleared";
    // The registration under the prefixed class is recorded even though the load then fails, so
    // registration comes before the exception lookups.
    EXPECT_EQ(jvm.registrations.at(0).className,
              "app/shaded/io/ovrel/channel/unix/ErrorsStaticallyReferencedJniMethods");
}

}  // namespace
