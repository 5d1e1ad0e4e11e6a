#include "tests/cpp/support/module_spy.h"

#include <jni.h>

#include "kqueue/modules.h"

std::vector<std::string>& unloadedModules() {
    static std::vector<std::string> modules;
    return modules;
}

const std::vector<std::string>& chainModules() {
#define OVREL_MODULE_NAME(area, module) #module,
    static const std::vector<std::string> modules = {OVREL_MODULES(OVREL_MODULE_NAME)};
#undef OVREL_MODULE_NAME
    return modules;
}

// One wrapper per module in the load chain; the build links each module's
// unload function through --wrap, from the same list.
#define OVREL_MODULE_SPY(area, module)                                           \
    extern "C" void __real_ovrel_##area##_##module##_JNI_OnUnLoad(JNIEnv*);      \
    extern "C" void __wrap_ovrel_##area##_##module##_JNI_OnUnLoad(JNIEnv* env) { \
        unloadedModules().push_back(#module);                                    \
        __real_ovrel_##area##_##module##_JNI_OnUnLoad(env);                      \
    }

OVREL_MODULES(OVREL_MODULE_SPY)
