/*
 * Raises Java exceptions for the rest of the native library and tells Java this platform's errno
 * values and texts. cacheClasses, handed to the module loader, keeps global references to each
 * exception class plus the no-argument ClosedChannelException constructor. Every throw helper
 * below uses those references, so the module must be loaded before any of them runs, and
 * releaseClasses drops them. A throw with an error number composes the prefix plus the strerror_r
 * text in a heap buffer that grows, up to 1024 bytes, until the text fits.
 */
#include "unix/errors.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "unix/util.h"

namespace {

jclass outOfMemoryErrorClass = nullptr;
jclass runtimeExceptionClass = nullptr;
jclass channelExceptionClass = nullptr;
jclass closedChannelExceptionClass = nullptr;
jmethodID closedChannelExceptionMethodId = nullptr;
jclass ioExceptionClass = nullptr;
jclass portUnreachableExceptionClass = nullptr;

// strerror_r comes in two forms: XSI returns an error number and writes the
// buffer, GNU returns the text (which may not be in the buffer at all).
// Overloading on the return type picks the right handling at compile time.
[[maybe_unused]] int strerrorResult(int result, char* buffer, size_t size) {
    // XSI form: 0 on success, otherwise an error number. Some C libraries instead return -1 and
    // put the number in errno.
    return result == -1 ? errno : result;
}

[[maybe_unused]] int strerrorResult(char* result, char* buffer, size_t size) {
    // GNU form: the returned text may be static, so it is copied in only when the call left the
    // buffer empty. The calloc'd buffer keeps its last byte as a terminator because at most size -
    // 1 bytes are copied.
    if (buffer[0] == '\0' && result != nullptr) {
        strncpy(buffer, result, size - 1);
    }
    // errno was cleared before the call, so this is ERANGE only if strerror_r set it.
    return errno;
}

// prefix + the system's text for errorNumber, in a new heap string, or null
// when memory is exhausted (the caller then raises nothing).
char* composeErrorMessage(const char* prefix, int errorNumber) {
    // A negative number, as in the library's -errno results, gives the same text: -EPIPE and EPIPE
    // both give the EPIPE message.
    int number = errorNumber < 0 ? -errorNumber : errorNumber;
    size_t size = 32;
    char* buffer = nullptr;
    // The sizes tried are 64, 128, 256, 512 and 1024; after the 1024-byte try the loop ends
    // whatever strerror_r reported.
    while (size < 1024) {
        // On the first pass this frees nullptr, which does nothing; later passes drop the buffer
        // that proved too small.
        free(buffer);
        size *= 2;
        buffer = static_cast<char*>(calloc(size, 1));
        if (buffer == nullptr) {
            return nullptr;
        }
        errno = 0;
        int error = strerrorResult(strerror_r(number, buffer, size), buffer, size);
        if (error != ERANGE) {
            break;
        }
    }
    // The composed message is a new heap string that throwNewErrorNo frees after ThrowNew, so the
    // scratch buffer can go now.
    char* message = ovrel_unix_util_prepend(prefix, buffer);
    free(buffer);
    return message;
}

void throwNewErrorNo(JNIEnv* env, jclass clazz, const char* prefix, int errorNumber) {
    char* message = composeErrorMessage(prefix, errorNumber);
    if (message == nullptr) {
        return;
    }
    // ThrowNew builds the Java message string before returning, so the message can be freed right
    // after.
    env->ThrowNew(clazz, message);
    free(message);
}

// These give Java the errno values of the system the library was built for, since the numbers
// differ between systems.
jint errnoENOENT(JNIEnv*, jclass) { return ENOENT; }
jint errnoENOTCONN(JNIEnv*, jclass) { return ENOTCONN; }
jint errnoEBADF(JNIEnv*, jclass) { return EBADF; }
jint errnoEPIPE(JNIEnv*, jclass) { return EPIPE; }
jint errnoECONNRESET(JNIEnv*, jclass) { return ECONNRESET; }
jint errnoEAGAIN(JNIEnv*, jclass) { return EAGAIN; }
jint errnoEWOULDBLOCK(JNIEnv*, jclass) { return EWOULDBLOCK; }
jint errnoEINPROGRESS(JNIEnv*, jclass) { return EINPROGRESS; }
jint errorECONNREFUSED(JNIEnv*, jclass) { return ECONNREFUSED; }
jint errorEISCONN(JNIEnv*, jclass) { return EISCONN; }
jint errorEALREADY(JNIEnv*, jclass) { return EALREADY; }
jint errorENETUNREACH(JNIEnv*, jclass) { return ENETUNREACH; }

// NewStringUTF returns null with an OutOfMemoryError pending when it cannot allocate.
jstring strError(JNIEnv* env, jclass, jint error) { return env->NewStringUTF(strerror(error)); }

const JNINativeMethod fixedMethods[] = {
    OVREL_NATIVE("errnoENOENT", "()I", errnoENOENT),
    OVREL_NATIVE("errnoENOTCONN", "()I", errnoENOTCONN),
    OVREL_NATIVE("errnoEBADF", "()I", errnoEBADF),
    OVREL_NATIVE("errnoEPIPE", "()I", errnoEPIPE),
    OVREL_NATIVE("errnoECONNRESET", "()I", errnoECONNRESET),
    OVREL_NATIVE("errnoEAGAIN", "()I", errnoEAGAIN),
    OVREL_NATIVE("errnoEWOULDBLOCK", "()I", errnoEWOULDBLOCK),
    OVREL_NATIVE("errnoEINPROGRESS", "()I", errnoEINPROGRESS),
    OVREL_NATIVE("errorECONNREFUSED", "()I", errorECONNREFUSED),
    OVREL_NATIVE("errorEISCONN", "()I", errorEISCONN),
    OVREL_NATIVE("errorEALREADY", "()I", errorEALREADY),
    OVREL_NATIVE("errorENETUNREACH", "()I", errorENETUNREACH),
    OVREL_NATIVE("strError", "(I)Ljava/lang/String;", strError),
};

// Releases each cached class; the constructor ID needs no release, as method IDs are not
// references.
void releaseClasses(JNIEnv* env) {
    ovrel_unix_util_delete_global_class(env, &outOfMemoryErrorClass);
    ovrel_unix_util_delete_global_class(env, &runtimeExceptionClass);
    ovrel_unix_util_delete_global_class(env, &channelExceptionClass);
    ovrel_unix_util_delete_global_class(env, &ioExceptionClass);
    ovrel_unix_util_delete_global_class(env, &portUnreachableExceptionClass);
    ovrel_unix_util_delete_global_class(env, &closedChannelExceptionClass);
}

// A null prefix is passed for JVM classes, so only the library's own ChannelException name is
// given the package prefix.
bool cacheClass(JNIEnv* env, const char* packagePrefix, const char* name, jclass* out) {
    *out = ovrel_unix_util_new_global_class(env, packagePrefix, name);
    return *out != nullptr;
}

bool cacheClasses(JNIEnv* env, const char* packagePrefix) {
    if (!cacheClass(env, nullptr, "java/lang/OutOfMemoryError", &outOfMemoryErrorClass) ||
        !cacheClass(env, nullptr, "java/lang/RuntimeException", &runtimeExceptionClass) ||
        !cacheClass(env, packagePrefix, "io/ovrel/channel/ChannelException",
                    &channelExceptionClass) ||
        !cacheClass(env, nullptr, "java/nio/channels/ClosedChannelException",
                    &closedChannelExceptionClass)) {
        return false;
    }
    // ClosedChannelException has only a no-argument constructor, so it is built with NewObject
    // here instead of ThrowNew, which needs a String constructor.
    closedChannelExceptionMethodId = env->GetMethodID(closedChannelExceptionClass, "<init>", "()V");
    return closedChannelExceptionMethodId != nullptr &&
           cacheClass(env, nullptr, "java/io/IOException", &ioExceptionClass) &&
           cacheClass(env, nullptr, "java/net/PortUnreachableException",
                      &portUnreachableExceptionClass);
}

const ovrel_unix_util_module module = {"io/ovrel/channel/unix/ErrorsStaticallyReferencedJniMethods",
                                       OVREL_METHODS(fixedMethods), OVREL_NO_METHODS, cacheClasses,
                                       releaseClasses};

}  // namespace

void ovrel_unix_errors_throwRuntimeException(JNIEnv* env, const char* message) {
    env->ThrowNew(runtimeExceptionClass, message);
}

void ovrel_unix_errors_throwRuntimeExceptionErrorNo(JNIEnv* env, const char* message,
                                                    int errorNumber) {
    throwNewErrorNo(env, runtimeExceptionClass, message, errorNumber);
}

void ovrel_unix_errors_throwChannelExceptionErrorNo(JNIEnv* env, const char* message,
                                                    int errorNumber) {
    throwNewErrorNo(env, channelExceptionClass, message, errorNumber);
}

void ovrel_unix_errors_throwIOException(JNIEnv* env, const char* message) {
    env->ThrowNew(ioExceptionClass, message);
}

void ovrel_unix_errors_throwPortUnreachableException(JNIEnv* env, const char* message) {
    env->ThrowNew(portUnreachableExceptionClass, message);
}

void ovrel_unix_errors_throwIOExceptionErrorNo(JNIEnv* env, const char* message, int errorNumber) {
    throwNewErrorNo(env, ioExceptionClass, message, errorNumber);
}

void ovrel_unix_errors_throwClosedChannelException(JNIEnv* env) {
    jobject exception = env->NewObject(closedChannelExceptionClass, closedChannelExceptionMethodId);
    // NewObject leaves its own exception pending when construction fails, so nothing more is
    // raised.
    if (exception == nullptr) {
        return;
    }
    env->Throw(static_cast<jthrowable>(exception));
}

void ovrel_unix_errors_throwOutOfMemoryError(JNIEnv* env) {
    env->ThrowNew(outOfMemoryErrorClass, "");
}

jint ovrel_unix_errors_JNI_OnLoad(JNIEnv* env, const char* packagePrefix) {
    return ovrel_unix_util_load_module(env, packagePrefix, &module);
}

void ovrel_unix_errors_JNI_OnUnLoad(JNIEnv* env) { ovrel_unix_util_unload_module(env, &module); }
