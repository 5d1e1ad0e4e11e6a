#ifndef OVREL_KQUEUE_NATIVE_H_
#define OVREL_KQUEUE_NATIVE_H_

#include <jni.h>

// The kqueue constants and the Native class: two classes with nothing to
// cache or release, so no place in the module chain. The library loads both
// before the first module; JNI_VERSION_1_6 or JNI_ERR.
jint ovrel_kqueue_native_load(JNIEnv* env, const char* packagePrefix);

// Picks the clock keventWait measures interrupted waits with; false when no
// clock can be read.
bool ovrel_kqueue_native_choose_wait_clock();

#endif
