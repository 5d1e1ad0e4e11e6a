/*
 * Loads the library. It finds its own file with dladdr, takes the package prefix from that file
 * name, and registers the kqueue constants and natives. It then loads each module in OVREL_MODULES
 * order and picks the wait clock last. A failure at any step after a module has loaded unloads the
 * modules loaded so far and returns JNI_ERR. Both the plain and the library-suffixed JNI entry
 * points run these same two functions.
 */
#include "kqueue/library.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "kqueue/modules.h"
#include "kqueue/native.h"
#include "unix/util.h"

namespace {

const char kLibraryName[] = "ovrel_transport_native_kqueue";

struct Module {
    jint (*load)(JNIEnv* env, const char* packagePrefix);
    void (*unload)(JNIEnv* env);
};

// Each X(area, module) becomes a {load, unload} pair, so the array's order is the load order.
#define OVREL_MODULE_ENTRY(area, module) \
    {ovrel_##area##_##module##_JNI_OnLoad, ovrel_##area##_##module##_JNI_OnUnLoad},
const Module modules[] = {OVREL_MODULES(OVREL_MODULE_ENTRY)};
#undef OVREL_MODULE_ENTRY
const size_t moduleCount = sizeof(modules) / sizeof(modules[0]);

// Unloads modules[0] to modules[count - 1] in load order, not in reverse.
void unloadFirstModules(JNIEnv* env, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        modules[i].unload(env);
    }
}

void unloadModules(JNIEnv* env) { unloadFirstModules(env, moduleCount); }

jint libraryOnLoad(JavaVM* vm) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) {
        return JNI_ERR;
    }

    jint status = 0;
    Dl_info dlinfo;
    // Any address inside the library names its file; the prefix comes from that name.
    if (!dladdr(reinterpret_cast<void*>(unloadModules), &dlinfo)) {
        fprintf(stderr, "FATAL: transport-native-kqueue JNI call to dladdr failed!\n");
        return JNI_ERR;
    }
    char* packagePrefix =
        ovrel_unix_util_parse_package_prefix(dlinfo.dli_fname, kLibraryName, &status);
    if (status == JNI_ERR) {
        fprintf(stderr,
                "FATAL: transport-native-kqueue JNI encountered unexpected dlinfo.dli_fname: %s\n",
                dlinfo.dli_fname);
        return JNI_ERR;
    }

    // The kqueue constants and natives belong to no module and have nothing to unload.
    if (ovrel_kqueue_native_load(env, packagePrefix) == JNI_ERR) {
        free(packagePrefix);
        return JNI_ERR;
    }

    for (size_t i = 0; i < moduleCount; ++i) {
        if (modules[i].load(env, packagePrefix) == JNI_ERR) {
            // A failure at index i unloads only the modules before it. For example, if modules[3]
            // fails, modules 0, 1 and 2 are unloaded, and the module that failed is left alone.
            unloadFirstModules(env, i);
            free(packagePrefix);
            return JNI_ERR;
        }
    }

    // This runs after every module has loaded, so a failure here unloads all of them.
    if (!ovrel_kqueue_native_choose_wait_clock()) {
        fprintf(stderr, "FATAL: could not find a clock for clock_gettime!\n");
        unloadModules(env);
        free(packagePrefix);
        return JNI_ERR;
    }

    // Every path after parsing frees the prefix, so nothing here keeps it past loading.
    free(packagePrefix);
    return JNI_VERSION_1_6;
}

void libraryOnUnload(JavaVM* vm) {
    JNIEnv* env = nullptr;
    // Without an environment, no module can be unloaded.
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) {
        return;
    }
    unloadModules(env);
}

}  // namespace

jint JNI_OnLoad(JavaVM* vm, void* reserved) { return libraryOnLoad(vm); }

void JNI_OnUnload(JavaVM* vm, void* reserved) { libraryOnUnload(vm); }

// The JNI_OnLoad_<library> name is the entry point a VM looks for when the library is linked into
// it statically.
jint JNI_OnLoad_ovrel_transport_native_kqueue(JavaVM* vm, void* reserved) {
    return libraryOnLoad(vm);
}

void JNI_OnUnload_ovrel_transport_native_kqueue(JavaVM* vm, void* reserved) { libraryOnUnload(vm); }
