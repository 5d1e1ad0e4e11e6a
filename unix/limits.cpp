/*
 * Tells Java the I/O limits and type sizes of the system the library was built for; each native
 * returns a constant from the system headers.
 */
#include "unix/limits.h"

#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include "unix/util.h"

// FreeBSD keeps UIO_MAXIOV inside the kernel headers; its value there is IOV_MAX.
#ifndef UIO_MAXIOV
#define UIO_MAXIOV IOV_MAX
#endif

namespace {

// Returned as jlong because SSIZE_MAX exceeds the int range on 64-bit systems.
jlong ssizeMax(JNIEnv*, jclass) { return SSIZE_MAX; }
jint iovMax(JNIEnv*, jclass) { return IOV_MAX; }
jint uioMaxIov(JNIEnv*, jclass) { return UIO_MAXIOV; }
jint sizeOfjlong(JNIEnv*, jclass) { return sizeof(jlong); }
// sizeof never evaluates its operand, so the null pointer is not dereferenced. The result is the
// capacity of sun_path, 108 bytes on Linux.
jint udsSunPathSize(JNIEnv*, jclass) { return sizeof(((struct sockaddr_un*)nullptr)->sun_path); }

const JNINativeMethod fixedMethods[] = {
    OVREL_NATIVE("ssizeMax", "()J", ssizeMax),
    OVREL_NATIVE("iovMax", "()I", iovMax),
    OVREL_NATIVE("uioMaxIov", "()I", uioMaxIov),
    OVREL_NATIVE("sizeOfjlong", "()I", sizeOfjlong),
    OVREL_NATIVE("udsSunPathSize", "()I", udsSunPathSize),
};

const ovrel_unix_util_module module = {"io/ovrel/channel/unix/LimitsStaticallyReferencedJniMethods",
                                       OVREL_METHODS(fixedMethods), OVREL_NO_METHODS, nullptr,
                                       nullptr};

}  // namespace

jint ovrel_unix_limits_JNI_OnLoad(JNIEnv* env, const char* packagePrefix) {
    return ovrel_unix_util_load_module(env, packagePrefix, &module);
}

void ovrel_unix_limits_JNI_OnUnLoad(JNIEnv* env) { ovrel_unix_util_unload_module(env, &module); }
