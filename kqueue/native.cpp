/*
 * Gives Java the kqueue filter and flag values and the kevent record layout, through a constants
 * module and a natives module. The natives create a kqueue, add and trigger user events, and run
 * kevent waits. Java fills kevent records in native memory, using the size and offsets reported
 * here, and passes their addresses to keventWait. Apart from kqueueCreate, which throws, failures
 * come back as negative errno values. A timed wait that is interrupted is retried with the time
 * already spent taken off the timeout. That time is measured on waitClock, which
 * ovrel_kqueue_native_choose_wait_clock sets at load.
 */
#include "kqueue/native.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "platform/event.h"
#include "unix/errors.h"
#include "unix/util.h"

namespace {

// The clock interrupted waits are measured with: chosen once at load, before
// any native runs, and only read afterwards.
clockid_t waitClock = CLOCK_MONOTONIC;

// Platforms without these report 0, and the Java side then never sees them set.
#ifdef EVFILT_SOCK
const jshort kEvfiltSock = EVFILT_SOCK;
#else
// Zero is no valid filter value, so Java can test for it.
const jshort kEvfiltSock = 0;
#endif
#ifdef NOTE_READCLOSED
const jshort kNoteReadClosed = NOTE_READCLOSED;
#else
const jshort kNoteReadClosed = 0;
#endif
#ifdef NOTE_CONNRESET
const jshort kNoteConnReset = NOTE_CONNRESET;
#else
const jshort kNoteConnReset = 0;
#endif
#ifdef NOTE_DISCONNECTED
const jshort kNoteDisconnected = NOTE_DISCONNECTED;
#else
const jshort kNoteDisconnected = 0;
#endif

jshort evfiltRead(JNIEnv*, jclass) { return EVFILT_READ; }
jshort evfiltWrite(JNIEnv*, jclass) { return EVFILT_WRITE; }
jshort evfiltUser(JNIEnv*, jclass) { return EVFILT_USER; }
jshort evfiltSock(JNIEnv*, jclass) { return kEvfiltSock; }
jshort evAdd(JNIEnv*, jclass) { return EV_ADD; }
jshort evEnable(JNIEnv*, jclass) { return EV_ENABLE; }
jshort evDisable(JNIEnv*, jclass) { return EV_DISABLE; }
jshort evDelete(JNIEnv*, jclass) { return EV_DELETE; }
jshort evClear(JNIEnv*, jclass) { return EV_CLEAR; }
// Only this value is cast: it may not fit a signed jshort, and the cast keeps its bits, so Java
// sees it as a negative short.
jshort evEOF(JNIEnv*, jclass) { return static_cast<jshort>(EV_EOF); }
jshort evError(JNIEnv*, jclass) { return EV_ERROR; }
jshort noteReadClosed(JNIEnv*, jclass) { return kNoteReadClosed; }
jshort noteConnReset(JNIEnv*, jclass) { return kNoteConnReset; }
jshort noteDisconnected(JNIEnv*, jclass) { return kNoteDisconnected; }

// Returns the new descriptor. On failure it throws a ChannelException carrying errno and returns
// the dummy value.
jint kqueueCreate(JNIEnv* env, jclass) {
    jint kq = kqueue();
    if (kq < 0) {
        ovrel_unix_errors_throwChannelExceptionErrorNo(env, "kqueue() failed: ", errno);
        return kDummyAfterThrow;
    }
    return kq;
}

// One change, no room for events: kevent applies it and returns at once.
jint applyUserEvent(jint kqueueFd, jint ident, unsigned short flags, unsigned int fflags) {
    struct kevent change;
    // Zeroing leaves udata, data and every other unset field at 0.
    memset(&change, 0, sizeof(change));
    change.ident = static_cast<uintptr_t>(static_cast<intptr_t>(ident));
    change.filter = EVFILT_USER;
    change.flags = flags;
    change.fflags = fflags;
    int result = kevent(kqueueFd, &change, 1, nullptr, 0, nullptr);
    // With no event list, a successful call returns 0. A failure returns its errno negated, for
    // example -ENOENT for an ident that was never added.
    if (result >= 0) {
        return result;
    }
    // An interrupted wake-up needs no retry: the caller re-arms on its next turn.
    return errno == EINTR ? 0 : -errno;
}

jint keventAddUserEvent(JNIEnv*, jclass, jint kqueueFd, jint ident) {
    // EV_CLEAR resets the trigger once the event is delivered, so each trigger gives one event.
    return applyUserEvent(kqueueFd, ident, EV_ADD | EV_ENABLE | EV_CLEAR, 0);
}

jint keventTriggerUserEvent(JNIEnv*, jclass, jint kqueueFd, jint ident) {
    // Flags 0 changes an existing registration only. NOTE_TRIGGER fires it, and without an earlier
    // add kevent fails.
    return applyUserEvent(kqueueFd, ident, 0, NOTE_TRIGGER);
}

jint keventWait(JNIEnv*, jclass, jint kqueueFd, jlong changeListAddress, jint changeListLength,
                jlong eventListAddress, jint eventListLength, jint tvSec, jint tvNsec) {
    // These addresses point to changeListLength and eventListLength records laid out as the offset
    // natives report.
    struct kevent* changeList = reinterpret_cast<struct kevent*>(changeListAddress);
    struct kevent* eventList = reinterpret_cast<struct kevent*>(eventListAddress);
    struct timespec timeout;
    timeout.tv_sec = tvSec;
    timeout.tv_nsec = tvNsec;
    int result;

    // A zero timeout is a poll, so no time has to be counted across retries.
    if (tvSec == 0 && tvNsec == 0) {
        result =
            kevent(kqueueFd, changeList, changeListLength, eventList, eventListLength, &timeout);
        // The changes were applied before the interruption; a retry only polls.
        while (result < 0 && errno == EINTR) {
            // A retry passes no changes, so they are not applied twice.
            result = kevent(kqueueFd, changeList, 0, eventList, eventListLength, &timeout);
        }
        return result >= 0 ? result : -errno;
    }

    struct timespec begin;
    struct timespec now;
    // The loader chose a clock whose reading works.
    ovrel_unix_util_clock_gettime(waitClock, &begin);
    result = kevent(kqueueFd, changeList, changeListLength, eventList, eventListLength, &timeout);
    while (result < 0 && errno == EINTR) {
        ovrel_unix_util_clock_gettime(waitClock, &now);
        uint64_t elapsed = ovrel_unix_util_timespec_elapsed_ns(&begin, &now);
        // A true result ends the wait with 0 events, as an expired timeout would. Worked case: a 2
        // s timeout interrupted after 0.5 s is retried with 1.5 s left.
        if (ovrel_unix_util_timespec_subtract_ns(&timeout, elapsed)) {
            return 0;
        }
        // The timeout has already been reduced, so the next elapsed time counts from now. Without
        // this reset, the first 0.5 s would be taken off again on a second interruption.
        begin = now;
        result = kevent(kqueueFd, changeList, 0, eventList, eventListLength, &timeout);
    }
    return result >= 0 ? result : -errno;
}

// Java needs the record size and these offsets to write and read kevent records in its own
// buffers.
jint sizeofKEvent(JNIEnv*, jclass) { return sizeof(struct kevent); }
jint offsetofKEventIdent(JNIEnv*, jclass) { return offsetof(struct kevent, ident); }
jint offsetofKEventFlags(JNIEnv*, jclass) { return offsetof(struct kevent, flags); }
jint offsetofKEventFFlags(JNIEnv*, jclass) { return offsetof(struct kevent, fflags); }
jint offsetofKEventFilter(JNIEnv*, jclass) { return offsetof(struct kevent, filter); }
jint offsetofKeventData(JNIEnv*, jclass) { return offsetof(struct kevent, data); }

const JNINativeMethod constantsFixedMethods[] = {
    OVREL_NATIVE("evfiltRead", "()S", evfiltRead),
    OVREL_NATIVE("evfiltWrite", "()S", evfiltWrite),
    OVREL_NATIVE("evfiltUser", "()S", evfiltUser),
    OVREL_NATIVE("evfiltSock", "()S", evfiltSock),
    OVREL_NATIVE("evAdd", "()S", evAdd),
    OVREL_NATIVE("evEnable", "()S", evEnable),
    OVREL_NATIVE("evDisable", "()S", evDisable),
    OVREL_NATIVE("evDelete", "()S", evDelete),
    OVREL_NATIVE("evClear", "()S", evClear),
    OVREL_NATIVE("evEOF", "()S", evEOF),
    OVREL_NATIVE("evError", "()S", evError),
    OVREL_NATIVE("noteReadClosed", "()S", noteReadClosed),
    OVREL_NATIVE("noteConnReset", "()S", noteConnReset),
    OVREL_NATIVE("noteDisconnected", "()S", noteDisconnected),
};

const JNINativeMethod nativeFixedMethods[] = {
    OVREL_NATIVE("kqueueCreate", "()I", kqueueCreate),
    OVREL_NATIVE("keventTriggerUserEvent", "(II)I", keventTriggerUserEvent),
    OVREL_NATIVE("keventAddUserEvent", "(II)I", keventAddUserEvent),
    OVREL_NATIVE("keventWait", "(IJIJIII)I", keventWait),
    OVREL_NATIVE("sizeofKEvent", "()I", sizeofKEvent),
    OVREL_NATIVE("offsetofKEventIdent", "()I", offsetofKEventIdent),
    OVREL_NATIVE("offsetofKEventFlags", "()I", offsetofKEventFlags),
    OVREL_NATIVE("offsetofKEventFFlags", "()I", offsetofKEventFFlags),
    OVREL_NATIVE("offsetofKEventFilter", "()I", offsetofKEventFilter),
    OVREL_NATIVE("offsetofKeventData", "()I", offsetofKeventData),
};

const ovrel_unix_util_module constantsModule = {
    "io/ovrel/channel/kqueue/KQueueStaticallyReferencedJniMethods",
    OVREL_METHODS(constantsFixedMethods), OVREL_NO_METHODS, nullptr, nullptr};
const ovrel_unix_util_module nativeModule = {"io/ovrel/channel/kqueue/Native",
                                             OVREL_METHODS(nativeFixedMethods), OVREL_NO_METHODS,
                                             nullptr, nullptr};

}  // namespace

// The constants module is registered first. If the natives module then fails, the constants stay
// registered.
jint ovrel_kqueue_native_load(JNIEnv* env, const char* packagePrefix) {
    if (ovrel_unix_util_load_module(env, packagePrefix, &constantsModule) == JNI_ERR) {
        return JNI_ERR;
    }
    return ovrel_unix_util_load_module(env, packagePrefix, &nativeModule);
}

// Sets waitClock and reports false when no usable clock is found. It must run before any timed
// keventWait.
bool ovrel_kqueue_native_choose_wait_clock() {
    return ovrel_unix_util_initialize_wait_clock(&waitClock);
}
