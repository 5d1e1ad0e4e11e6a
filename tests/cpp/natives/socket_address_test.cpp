/*
 * Tests the conversion between Java-side address bytes and kernel socket addresses in both
 * directions. The InitSockaddr cases pass a 16-byte IPv6-form array, an IPv6 flag, a scope and a
 * port to ovrel_unix_socket_initSockaddr. They then read back the family, text address, port and
 * length it produced. The refusal tests fill the storage with 0xAA first, so any byte the
 * conversion writes shows up. The encoding cases go the other way: they build a sockaddr_storage
 * with inet4/inet6 and compare ovrel_unix_socket_ipAddressLength and the array from
 * createInetSocketAddressArray against hand-worked bytes. Each test gets its own FakeJvm for the
 * JNIEnv, the arrays and the exception state.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/cpp/support/fake_jni.h"
#include "unix/socket_address.h"

namespace {

using fakejni::FakeJvm;
using Bytes = std::vector<jbyte>;

// Turns IPv6 text into its 16 network-order bytes as jbytes; text that does not parse fails the
// calling test, with the text in the message.
Bytes ipv6(const char* text) {
    unsigned char raw[16];
    EXPECT_EQ(inet_pton(AF_INET6, text, raw), 1) << text;
    return Bytes(raw, raw + 16);
}

// Reads the signed jbytes as unsigned so they compare against hex literals; the jbyte -2 becomes
// 254, matching 0xfe.
std::vector<uint8_t> unsignedBytes(const Bytes& b) {
    return std::vector<uint8_t>(b.begin(), b.end());
}

// Zeroes the whole storage before setting the fields, so every byte past sockaddr_in is zero and
// an encoding depends only on family, port and address; the port is stored in network order.
struct sockaddr_storage inet4(const char* text, int port) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    struct sockaddr_in* s = reinterpret_cast<struct sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    inet_pton(AF_INET, text, &s->sin_addr);
    return ss;
}

// Like inet4 but for IPv6; the scope id is stored as given, and sin6_flowinfo stays zero from the
// memset.
struct sockaddr_storage inet6(const char* text, int port, uint32_t scope) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    struct sockaddr_in6* s = reinterpret_cast<struct sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    s->sin6_scope_id = scope;
    inet_pton(AF_INET6, text, &s->sin6_addr);
    return ss;
}

// ---- Address argument to kernel address ------------------------------------

struct SockaddrCase {
    const char* name;
    Bytes address;
    // Passed through unchanged, so a flag value other than JNI_FALSE or JNI_TRUE can be tried.
    jboolean ipv6;
    jint scopeId;
    jint port;
    int family;
    const char* expectedAddress;  // in the family's text form
    // The port expected after truncation to 16 bits, e.g. 70000 - 65536 = 4464.
    int expectedPort;
};

class InitSockaddr : public testing::TestWithParam<SockaddrCase> {
protected:
    FakeJvm jvm;
};

TEST_P(InitSockaddr, BuildsTheKernelAddress) {
    const SockaddrCase& c = GetParam();
    struct sockaddr_storage ss;
    // Filling with 0xAA makes a field the conversion forgot show up, rather than happen to match
    // zero.
    memset(&ss, 0xAA, sizeof(ss));
    // Starts at 0 so the check below proves the length was set to the family's structure size.
    socklen_t len = 0;
    ASSERT_EQ(ovrel_unix_socket_initSockaddr(jvm.env(), c.ipv6, jvm.newByteArray(c.address),
                                             c.scopeId, c.port, &ss, &len),
              0);
    EXPECT_FALSE(jvm.exceptionPending());
    ASSERT_EQ(ss.ss_family, c.family);
    char text[INET6_ADDRSTRLEN] = {0};
    if (c.family == AF_INET) {
        const struct sockaddr_in* s = reinterpret_cast<struct sockaddr_in*>(&ss);
        EXPECT_EQ(len, sizeof(struct sockaddr_in));
        inet_ntop(AF_INET, &s->sin_addr, text, sizeof(text));
        EXPECT_EQ(ntohs(s->sin_port), c.expectedPort);
    } else {
        const struct sockaddr_in6* s = reinterpret_cast<struct sockaddr_in6*>(&ss);
        EXPECT_EQ(len, sizeof(struct sockaddr_in6));
        inet_ntop(AF_INET6, &s->sin6_addr, text, sizeof(text));
        EXPECT_EQ(ntohs(s->sin6_port), c.expectedPort);
        // The scope id must arrive unchanged; the cast matches the unsigned field type.
        EXPECT_EQ(s->sin6_scope_id, static_cast<uint32_t>(c.scopeId));
        EXPECT_EQ(s->sin6_flowinfo, 0u);
    }
    EXPECT_STREQ(text, c.expectedAddress);
}

// The first twelve bytes are neither zero nor the ::ffff prefix, and the IPv4 address sits in
// bytes 12 to 15, so an IPv4 socket must read only the last four bytes.
Bytes withGarbagePrefix(const char* ipv4) {
    Bytes b = ipv6("2001:db8:1:2:3:4:0:0");
    unsigned char raw[4];
    inet_pton(AF_INET, ipv4, raw);
    memcpy(b.data() + 12, raw, 4);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    WorkedCases, InitSockaddr,
    testing::Values(SockaddrCase{"MappedOnIPv4Socket", ipv6("::ffff:10.1.2.3"), JNI_FALSE, 0, 80,
                                 AF_INET, "10.1.2.3", 80},
                    SockaddrCase{"MappedOnIPv6SocketStaysMapped", ipv6("::ffff:10.1.2.3"), JNI_TRUE,
                                 0, 80, AF_INET6, "::ffff:10.1.2.3", 80},
                    SockaddrCase{"MappedWildcardBecomesIPv6Wildcard", ipv6("::ffff:0.0.0.0"),
                                 JNI_TRUE, 0, 1, AF_INET6, "::", 1},
                    SockaddrCase{"MappedWildcardOnIPv4Socket", ipv6("::ffff:0.0.0.0"), JNI_FALSE, 0,
                                 1, AF_INET, "0.0.0.0", 1},
                    SockaddrCase{"IPv6Wildcard", ipv6("::"), JNI_TRUE, 0, 1, AF_INET6, "::", 1},
                    SockaddrCase{"LinkLocalKeepsScope", ipv6("fe80::1"), JNI_TRUE, 3, 443, AF_INET6,
                                 "fe80::1", 443},
                    SockaddrCase{"IPv4IgnoresTheFirstTwelveBytes", withGarbagePrefix("192.0.2.9"),
                                 JNI_FALSE, 0, 9, AF_INET, "192.0.2.9", 9},
                    SockaddrCase{"Port65536IsPort0", ipv6("::ffff:127.0.0.1"), JNI_FALSE, 0, 65536,
                                 AF_INET, "127.0.0.1", 0},
                    SockaddrCase{"Port70000KeepsItsLow16Bits", ipv6("::1"), JNI_TRUE, 0, 70000,
                                 AF_INET6, "::1", 4464},
                    SockaddrCase{"NegativePortKeepsItsLow16Bits", ipv6("::1"), JNI_TRUE, 0, -1,
                                 AF_INET6, "::1", 65535},
                    // Only JNI_TRUE selects IPv6.
                    SockaddrCase{"FlagValueTwoIsNotIPv6", ipv6("::ffff:127.0.0.2"), 2, 0, 7,
                                 AF_INET, "127.0.0.2", 7},
                    // A short array is padded with zeros, never with whatever was on the stack.
                    SockaddrCase{"ShortArrayIsZeroPadded", Bytes{0x7f, 0, 0, 1}, JNI_FALSE, 0, 7,
                                 AF_INET, "0.0.0.0", 7},
                    SockaddrCase{"OneByteArrayIsZeroPadded", Bytes{0x7f}, JNI_TRUE, 0, 7, AF_INET6,
                                 "7f00::", 7}),
    [](const testing::TestParamInfo<SockaddrCase>& info) { return std::string(info.param.name); });

// Both refusals leave the storage and the length untouched for either flag: a 17-byte array
// returns -1 and a null array returns -EINVAL, and neither leaves an exception pending.
TEST(InitSockaddrRefusal, SeventeenBytesOrNoArrayWriteNothing) {
    FakeJvm jvm;
    struct {
        jbyteArray array;
        int result;
    } cases[] = {
        {jvm.newByteArray(Bytes(17, 1)), -1},
        {nullptr, -EINVAL},
    };
    for (const auto& c : cases) {
        for (jboolean v6 : {JNI_FALSE, JNI_TRUE}) {
            struct sockaddr_storage ss;
            memset(&ss, 0xAA, sizeof(ss));
            // A sentinel that no sockaddr length equals, so any write to len is caught.
            socklen_t len = 12345;
            EXPECT_EQ(ovrel_unix_socket_initSockaddr(jvm.env(), v6, c.array, 0, 80, &ss, &len),
                      c.result);
            EXPECT_EQ(len, 12345u);
            const unsigned char* raw = reinterpret_cast<unsigned char*>(&ss);
            for (size_t i = 0; i < sizeof(ss); ++i) {
                ASSERT_EQ(raw[i], 0xAA) << "byte " << i << " written";
            }
            EXPECT_FALSE(jvm.exceptionPending());
        }
    }
}

TEST(InitSockaddrRefusal, IPv4WritesOnlyItsOwnFields) {
    // Callers zero the storage; the conversion itself must not depend on it
    // nor scribble past the fields it owns.
    FakeJvm jvm;
    struct sockaddr_storage ss;
    memset(&ss, 0xAA, sizeof(ss));
    socklen_t len;
    ASSERT_EQ(ovrel_unix_socket_initSockaddr(
                  jvm.env(), JNI_FALSE, jvm.newByteArray(ipv6("::ffff:1.2.3.4")), 0, 80, &ss, &len),
              0);
    const unsigned char* raw = reinterpret_cast<unsigned char*>(&ss);
    // Only the bytes past sockaddr_in are checked; the bytes inside it, sin_zero included, may be
    // written.
    for (size_t i = sizeof(struct sockaddr_in); i < sizeof(ss); ++i) {
        ASSERT_EQ(raw[i], 0xAA) << "byte " << i << " written";
    }
}

// ---- Kernel address to encoding ---------------------------------------------

struct SocketAddressEncodingCase {
    const char* name;
    struct sockaddr_storage address;
    // 4 for IPv4 and IPv4-mapped addresses, 16 for any other IPv6 address, as the cases below
    // show.
    int ipLength;
    std::vector<uint8_t> encoded;
};

class SocketAddressEncoding : public testing::TestWithParam<SocketAddressEncodingCase> {
protected:
    FakeJvm jvm;
};

TEST_P(SocketAddressEncoding, MatchesTheWorkedBytes) {
    const SocketAddressEncodingCase& c = GetParam();
    // The reported length must agree with the address part of the encoding.
    EXPECT_EQ(ovrel_unix_socket_ipAddressLength(&c.address), c.ipLength);
    jbyteArray array = ovrel_unix_socket_createInetSocketAddressArray(jvm.env(), &c.address);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(unsignedBytes(jvm.bytesOf(array)), c.encoded);
    EXPECT_FALSE(jvm.exceptionPending());
}

// Joins byte runs so the long IPv6 encodings can be written as address, scope and port parts.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    WorkedCases, SocketAddressEncoding,
    testing::Values(
        SocketAddressEncodingCase{"Loopback8080",
                                  inet4("127.0.0.1", 8080),
                                  4,
                                  {0x7f, 0x00, 0x00, 0x01, 0x00, 0x00, 0x1f, 0x90}},
        SocketAddressEncodingCase{"LinkLocalWithScope", inet6("fe80::1", 443, 3), 16,
                                  cat({{0xfe, 0x80},
                                       std::vector<uint8_t>(13, 0),
                                       {0x01},
                                       {0x00, 0x00, 0x00, 0x03},
                                       {0x00, 0x00, 0x01, 0xbb}})},
        SocketAddressEncodingCase{"MappedBecomesIPv4Form",
                                  inet6("::ffff:192.0.2.7", 53, 9),
                                  4,
                                  {0xc0, 0x00, 0x02, 0x07, 0x00, 0x00, 0x00, 0x35}},
        SocketAddressEncodingCase{
            "LoopbackIsNotMapped", inet6("::1", 1, 0), 16,
            cat({std::vector<uint8_t>(15, 0), {0x01}, {0, 0, 0, 0}, {0, 0, 0, 1}})},
        SocketAddressEncodingCase{
            "CompatibleFormIsNotMapped", inet6("::10.1.2.3", 2, 0), 16,
            cat({std::vector<uint8_t>(12, 0), {10, 1, 2, 3}, {0, 0, 0, 0}, {0, 0, 0, 2}})},
        SocketAddressEncodingCase{"ScopeAndPortAreBigEndian",
                                  inet6("2001:db8::5", 65535, 0x01020304), 16,
                                  cat({{0x20, 0x01, 0x0d, 0xb8},
                                       std::vector<uint8_t>(11, 0),
                                       {0x05},
                                       {0x01, 0x02, 0x03, 0x04},
                                       {0x00, 0x00, 0xff, 0xff}})}),
    [](const testing::TestParamInfo<SocketAddressEncodingCase>& info) {
        return std::string(info.param.name);
    });

TEST(SocketAddressEncodingFailure, NoArrayMeansNullWithTheJvmErrorPending) {
    FakeJvm jvm;
    // Makes the first NewByteArray call fail, which is the array this encoding needs; the call
    // must return null with OutOfMemoryError left pending.
    jvm.failNewByteArrayAt = 1;
    struct sockaddr_storage ss = inet4("127.0.0.1", 1);
    EXPECT_EQ(ovrel_unix_socket_createInetSocketAddressArray(jvm.env(), &ss), nullptr);
    EXPECT_EQ(jvm.pendingClass(), "java/lang/OutOfMemoryError");
}

}  // namespace
