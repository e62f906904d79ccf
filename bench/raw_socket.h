// Blocking whole-buffer socket transfers for the raw exchanges the remote
// benchmarks measure against.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kdmbench {

// `spinNs` above 0: looks for data that long before sleeping in the receive,
// as the library's sockets do where there is a second processor.
inline bool ReadExactly(int fd, uint8_t* p, size_t n, int64_t spinNs = 0) {
    while (n > 0) {
        ssize_t r = -1;
        if (spinNs > 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(spinNs);
            do {
                r = ::recv(fd, p, n, MSG_DONTWAIT);
            } while (r < 0 && errno == EAGAIN && std::chrono::steady_clock::now() < until);
            if (r < 0 && errno != EAGAIN)
                return false;
        }
        if (r < 0)
            r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

} // namespace kdmbench
