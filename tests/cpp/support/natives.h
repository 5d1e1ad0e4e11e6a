/*
 * Function-pointer types that a test casts a registered native's pointer to before calling it.
 * Each typedef fixes the return and argument types of the call, and a cast to the wrong shape
 * still compiles but calls the native through a mismatched type, which the language leaves
 * undefined.
 */
#ifndef OVREL_TESTS_SUPPORT_NATIVES_H_
#define OVREL_TESTS_SUPPORT_NATIVES_H_

// The shapes of the natives as the tests call them through the function
// pointers of the registered method tables: one name per signature, whichever
// native has it. Static natives all take (JNIEnv*, jclass) first.

#include <jni.h>

namespace ovrel_test {

typedef jint (*StaticIntFn)(JNIEnv*, jclass);
typedef jshort (*StaticShortFn)(JNIEnv*, jclass);
typedef jint (*FdFn)(JNIEnv*, jclass, jint);
typedef jint (*FdIntFn)(JNIEnv*, jclass, jint, jint);
typedef jint (*FdBoolFn)(JNIEnv*, jclass, jint, jboolean);
typedef jint (*BoolToIntFn)(JNIEnv*, jclass, jboolean);
typedef jobject (*FdToObjectFn)(JNIEnv*, jclass, jint);
typedef jboolean (*FdToBoolFn)(JNIEnv*, jclass, jint);
typedef jint (*FdBytesFn)(JNIEnv*, jclass, jint, jbyteArray);
typedef jint (*OpenFn)(JNIEnv*, jclass, jstring);
typedef jstring (*StrErrorFn)(JNIEnv*, jclass, jint);
typedef jint (*AddressFn)(JNIEnv*, jclass, jint, jboolean, jbyteArray, jint, jint);
// ReadWriteFn passes a buffer object where ReadWriteAddressFn passes a jlong; the trailing two
// jints are alike in both.
typedef jint (*ReadWriteFn)(JNIEnv*, jclass, jint, jobject, jint, jint);
typedef jint (*ReadWriteAddressFn)(JNIEnv*, jclass, jint, jlong, jint, jint);
typedef jlong (*WritevFn)(JNIEnv*, jclass, jint, jobjectArray, jint, jint, jlong);
typedef jlong (*WritevAddressesFn)(JNIEnv*, jclass, jint, jlong, jint);
// The three sendto shapes differ only in how the data arrives: an object with two ints, a jlong
// with two ints, or a jlong with one int. All three end with a byte array and two ints.
typedef jint (*SendToFn)(JNIEnv*, jclass, jint, jboolean, jobject, jint, jint, jbyteArray, jint,
                         jint);
typedef jint (*SendToAddressFn)(JNIEnv*, jclass, jint, jboolean, jlong, jint, jint, jbyteArray,
                                jint, jint);
typedef jint (*SendToAddressesFn)(JNIEnv*, jclass, jint, jboolean, jlong, jint, jbyteArray, jint,
                                  jint);
typedef jobject (*RecvFromFn)(JNIEnv*, jclass, jint, jobject, jint, jint);
typedef jobject (*RecvFromAddressFn)(JNIEnv*, jclass, jint, jlong, jint, jint);
typedef jint (*WaitFn)(JNIEnv*, jclass, jint, jlong, jint, jlong, jint, jint, jint);
typedef void (*EvSetFn)(JNIEnv*, jclass, jlong, jint, jshort, jshort, jint);

}  // namespace ovrel_test

#endif
