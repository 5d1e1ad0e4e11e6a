#ifndef OVREL_UNIX_SOCKET_ADDRESS_H_
#define OVREL_UNIX_SOCKET_ADDRESS_H_

#include <jni.h>
#include <sys/socket.h>

#include "unix/export.h"

// Socket addresses between Java's forms and the kernel's. Going in: at most 16
// address bytes (an IPv4 address sits in bytes 12 to 15), scope id, port and
// the IPv6 flag. Coming out: the encoding, 8 bytes (IPv4 or IPv4-mapped
// address, then the port as a 4-byte big-endian int) or 24 (IPv6 address,
// scope id, port).

// 4 for an IPv4 or IPv4-mapped address, 16 otherwise.
OVREL_EXPORT int ovrel_unix_socket_ipAddressLength(const struct sockaddr_storage* addr);
// A new array holding the encoding of addr, or null with the JVM's error pending.
OVREL_EXPORT jbyteArray
ovrel_unix_socket_createInetSocketAddressArray(JNIEnv* env, const struct sockaddr_storage* addr);
// 0 with *addr and *addrSize set; -EINVAL for a null array; -1 for an array
// longer than 16 bytes, which leaves both outputs untouched.
OVREL_EXPORT int ovrel_unix_socket_initSockaddr(JNIEnv* env, jboolean ipv6, jbyteArray address,
                                                jint scopeId, jint jport,
                                                struct sockaddr_storage* addr, socklen_t* addrSize);

// Internal to the library.

// The length of addr's encoding: 8 or 24.
int ovrel_socket_address_encoding_length(const struct sockaddr_storage* addr);
// Writes addr's encoding of len bytes into array from offset on.
void ovrel_socket_address_fill(JNIEnv* env, const struct sockaddr_storage* addr, jbyteArray array,
                               int offset, int len);

#endif
