// The owned descriptor that the slot tools' parts share.
#pragma once

#include <unistd.h>

// A file descriptor that is closed on every way out.
struct unique_fd {
    int fd = -1;
    unique_fd() = default;
    explicit unique_fd(int f) : fd(f) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }
    ~unique_fd() { reset(); }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
    void reset() {
        if (fd >= 0)
            (void)close(fd);
        fd = -1;
    }
};
