#ifndef OVREL_KQUEUE_MODULES_H_
#define OVREL_KQUEUE_MODULES_H_

#include "kqueue/bsdsocket.h"
#include "kqueue/eventarray.h"
#include "unix/buffer.h"
#include "unix/errors.h"
#include "unix/filedescriptor.h"
#include "unix/limits.h"
#include "unix/socket.h"

// The library's module chain, in load order. X(area, module) stands for
// ovrel_<area>_<module>_JNI_OnLoad and ovrel_<area>_<module>_JNI_OnUnLoad.
// Order matters: later modules throw through the errors module, and a failed
// load unloads exactly the modules before it, in this order. The test build
// reads the X(...) lines below, one module a line.
#define OVREL_MODULES(X)    \
    X(unix, limits)         \
    X(unix, errors)         \
    X(unix, filedescriptor) \
    X(unix, socket)         \
    X(unix, buffer)         \
    X(kqueue, bsdsocket)    \
    X(kqueue, eventarray)

#endif
