#ifndef OVREL_TESTS_SUPPORT_KEVENT_H_
#define OVREL_TESTS_SUPPORT_KEVENT_H_

// Small steps the kqueue tests take over and over: one change at a time, the
// count of one filter's events, filling and emptying a descriptor. Only the
// kqueue interface and POSIX, so the conformance tests that are also compiled
// for the BSDs can use it.

#include "platform/event.h"

#include <errno.h>
#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ovrel_test {

// Applies one change without room for events: 0, or the errno it failed with.
inline int change(int kq, uintptr_t ident, short filter, unsigned short flags, unsigned fflags = 0,
                  void* udata = nullptr) {
    struct kevent e;
    EV_SET(&e, ident, filter, flags, fflags, 0, udata);
    return kevent(kq, &e, 1, nullptr, 0, nullptr) == 0 ? 0 : errno;
}

inline int count(const std::vector<struct kevent>& evs, uintptr_t ident, short filter) {
    int n = 0;
    for (const auto& e : evs) {
        n += e.ident == ident && e.filter == filter;
    }
    return n;
}

inline void put(int fd, size_t n) {
    std::string s(n, 'x');
    ASSERT_EQ(static_cast<ssize_t>(n), write(fd, s.data(), n));
}

// Reads a non-blocking descriptor until nothing is left.
inline void drain(int fd) {
    char buf[65536];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
}

// Fills the send side of a non-blocking descriptor until the kernel refuses more.
inline void fill(int fd) {
    std::string s(65536, 'y');
    for (int i = 0; i < 10000; i++) {
        if (write(fd, s.data(), s.size()) < 0) {
            ASSERT_EQ(EAGAIN, errno);
            return;
        }
    }
    FAIL() << "send side never filled";
}

}  // namespace ovrel_test

#endif
