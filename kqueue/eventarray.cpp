#include "kqueue/eventarray.h"

#include <stdint.h>
#include <string.h>

#include "platform/event.h"
#include "unix/util.h"

namespace {

void evSet(JNIEnv*, jclass, jlong keventAddress, jint ident, jshort filter, jshort flags,
           jint fflags) {
    struct kevent* ev = reinterpret_cast<struct kevent*>(keventAddress);
    // Java reuses records: nothing of an earlier event may leak into a change.
    // The whole record is cleared, whatever fields this platform's has.
    memset(ev, 0, sizeof(*ev));
    ev->ident = static_cast<uintptr_t>(static_cast<intptr_t>(ident));
    ev->filter = filter;
    ev->flags = static_cast<unsigned short>(flags);
    ev->fflags = static_cast<unsigned int>(fflags);
}

const JNINativeMethod fixedMethods[] = {
    OVREL_NATIVE("evSet", "(JISSI)V", evSet),
};

const ovrel_unix_util_module module = {"io/ovrel/channel/kqueue/KQueueEventArray",
                                       OVREL_METHODS(fixedMethods), OVREL_NO_METHODS, nullptr,
                                       nullptr};

}  // namespace

jint ovrel_kqueue_eventarray_JNI_OnLoad(JNIEnv* env, const char* packagePrefix) {
    return ovrel_unix_util_load_module(env, packagePrefix, &module);
}

void ovrel_kqueue_eventarray_JNI_OnUnLoad(JNIEnv* env) {
    ovrel_unix_util_unload_module(env, &module);
}
