/*
 * Converts socket addresses between the kernel's sockaddr structures and the byte arrays used on
 * the Java side. Going out, encoding_length picks the 8- or 24-byte layout from ipAddressLength,
 * and fill writes that layout. createInetSocketAddressArray sizes a new array with encoding_length
 * and fills it from offset 0. Going in, initSockaddr copies up to 16 address bytes into a zeroed
 * buffer and builds a sockaddr_in6 or a sockaddr_in from them. fill expects len to be the encoding
 * length of the same address.
 */
#include "unix/socket_address.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>

namespace {

// These are the first 12 bytes of an IPv4-mapped IPv6 address. isIPv4Mapped compares only these
// bytes, so ::ffff:a.b.c.d matches for any a.b.c.d.
const unsigned char kIPv4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
const unsigned char kIPv4MappedAny[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
const unsigned char kIPv6Any[16] = {0};

inline bool isIPv4Mapped(const unsigned char* addr) {
    return memcmp(addr, kIPv4MappedPrefix, sizeof(kIPv4MappedPrefix)) == 0;
}

// Writes the port as a 4-byte big-endian int with the top two bytes zero. For example, port 8080
// (0x1F90) gives 0, 0, 0x1F, 0x90.
inline void putPortField(jbyte* out, int port) {
    out[0] = 0;
    out[1] = 0;
    out[2] = static_cast<jbyte>((port >> 8) & 0xff);
    out[3] = static_cast<jbyte>(port & 0xff);
}

}  // namespace

int ovrel_socket_address_encoding_length(const struct sockaddr_storage* addr) {
    return ovrel_unix_socket_ipAddressLength(addr) == 4 ? 8 : 24;
}

void ovrel_socket_address_fill(JNIEnv* env, const struct sockaddr_storage* addr, jbyteArray array,
                               int offset, int len) {
    // Any family other than AF_INET is read as a sockaddr_in6.
    if (addr->ss_family == AF_INET) {
        const struct sockaddr_in* s = reinterpret_cast<const struct sockaddr_in*>(addr);
        jbyte tail[4];
        putPortField(tail, ntohs(s->sin_port));
        // sin_addr is already in network order, so its bytes are copied out unchanged.
        env->SetByteArrayRegion(array, offset, 4, reinterpret_cast<const jbyte*>(&s->sin_addr));
        env->SetByteArrayRegion(array, offset + 4, 4, tail);
        return;
    }
    const struct sockaddr_in6* s = reinterpret_cast<const struct sockaddr_in6*>(addr);
    int port = ntohs(s->sin6_port);
    // A length of 8 means an IPv4-mapped address, so only its last 4 bytes, the embedded IPv4
    // address, are written.
    if (len == 8) {
        jbyte tail[4];
        putPortField(tail, port);
        env->SetByteArrayRegion(array, offset, 4,
                                reinterpret_cast<const jbyte*>(s->sin6_addr.s6_addr + 12));
        env->SetByteArrayRegion(array, offset + 4, 4, tail);
        return;
    }
    // The scope id goes into tail[0..3] big-endian and the port into tail[4..7]. For example,
    // scope 2 gives 0, 0, 0, 2.
    uint32_t scope = s->sin6_scope_id;
    jbyte tail[8] = {static_cast<jbyte>(scope >> 24), static_cast<jbyte>(scope >> 16),
                     static_cast<jbyte>(scope >> 8), static_cast<jbyte>(scope)};
    putPortField(tail + 4, port);
    env->SetByteArrayRegion(array, offset, 16,
                            reinterpret_cast<const jbyte*>(s->sin6_addr.s6_addr));
    env->SetByteArrayRegion(array, offset + 16, 8, tail);
}

int ovrel_unix_socket_ipAddressLength(const struct sockaddr_storage* addr) {
    if (addr->ss_family == AF_INET) {
        return 4;
    }
    const struct sockaddr_in6* s = reinterpret_cast<const struct sockaddr_in6*>(addr);
    return isIPv4Mapped(s->sin6_addr.s6_addr) ? 4 : 16;
}

jbyteArray ovrel_unix_socket_createInetSocketAddressArray(JNIEnv* env,
                                                          const struct sockaddr_storage* addr) {
    const int len = ovrel_socket_address_encoding_length(addr);
    jbyteArray array = env->NewByteArray(len);
    if (array == nullptr) {
        return nullptr;
    }
    ovrel_socket_address_fill(env, addr, array, 0, len);
    return array;
}

int ovrel_unix_socket_initSockaddr(JNIEnv* env, jboolean ipv6, jbyteArray address, jint scopeId,
                                   jint jport, struct sockaddr_storage* addr, socklen_t* addrSize) {
    if (address == nullptr) {
        return -EINVAL;
    }
    const jsize length = env->GetArrayLength(address);
    // Longer arrays are rejected before the copy, so the 16-byte buffer cannot overflow.
    if (length > 16) {
        return -1;
    }
    // A shorter array leaves the rest zero rather than stack leftovers.
    unsigned char copy[16] = {0};
    env->GetByteArrayRegion(address, 0, length, reinterpret_cast<jbyte*>(copy));
    // Only the low 16 bits of jport are kept, so 65537 becomes port 1.
    const uint16_t port = htons(static_cast<uint16_t>(jport & 0xffff));

    if (ipv6 == JNI_TRUE) {
        struct sockaddr_in6* s = reinterpret_cast<struct sockaddr_in6*>(addr);
        *addrSize = sizeof(struct sockaddr_in6);
        s->sin6_family = AF_INET6;
        s->sin6_port = port;
        s->sin6_flowinfo = 0;
        s->sin6_scope_id = static_cast<uint32_t>(scopeId);
        if (memcmp(copy, kIPv6Any, sizeof(copy)) == 0 ||
            memcmp(copy, kIPv4MappedAny, sizeof(copy)) == 0) {
            s->sin6_addr = in6addr_any;
        } else {
            memcpy(s->sin6_addr.s6_addr, copy, sizeof(copy));
        }
    } else {
        struct sockaddr_in* s = reinterpret_cast<struct sockaddr_in*>(addr);
        *addrSize = sizeof(struct sockaddr_in);
        s->sin_family = AF_INET;
        s->sin_port = port;
        // The IPv4 address is read from bytes 12 to 15 of the buffer, the position it holds in a
        // mapped address.
        memcpy(&s->sin_addr, copy + 12, 4);
    }
    return 0;
}
