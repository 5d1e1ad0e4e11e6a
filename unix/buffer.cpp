/*
 * Registers two natives on io/ovrel/channel/unix/Buffer. One gives Java the native address of a
 * direct ByteBuffer, and the other gives the width of a pointer in bytes. Loading and unloading go
 * through the shared util module helpers.
 */
#include "unix/buffer.h"

#include "unix/util.h"

namespace {

jlong memoryAddress0(JNIEnv* env, jclass, jobject buffer) {
    // The JVM reads a field of whatever it is handed, so null would crash it.
    if (buffer == nullptr) {
        return 0;
    }
    // GetDirectBufferAddress returns null for a buffer that is not direct, which also reaches Java
    // as 0.
    return reinterpret_cast<jlong>(env->GetDirectBufferAddress(buffer));
}

jint addressSize0(JNIEnv*, jclass) { return sizeof(void*); }

const JNINativeMethod fixedMethods[] = {
    OVREL_NATIVE("memoryAddress0", "(Ljava/nio/ByteBuffer;)J", memoryAddress0),
    OVREL_NATIVE("addressSize0", "()I", addressSize0),
};

const ovrel_unix_util_module module = {"io/ovrel/channel/unix/Buffer", OVREL_METHODS(fixedMethods),
                                       OVREL_NO_METHODS, nullptr, nullptr};

}  // namespace

jint ovrel_unix_buffer_JNI_OnLoad(JNIEnv* env, const char* packagePrefix) {
    return ovrel_unix_util_load_module(env, packagePrefix, &module);
}

void ovrel_unix_buffer_JNI_OnUnLoad(JNIEnv* env) { ovrel_unix_util_unload_module(env, &module); }
