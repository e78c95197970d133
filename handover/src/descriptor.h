// An owned file descriptor, for the walk and whatever else holds one
// briefly.
#pragma once

#include <unistd.h>

#include <utility>

inline void close_handle(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// An open descriptor, closed when it goes unless released.
struct descriptor_t {
    int fd = -1;

    descriptor_t() = default;
    descriptor_t(const descriptor_t &) = delete;
    descriptor_t &operator=(const descriptor_t &) = delete;
    ~descriptor_t() { close_handle(fd); }
    int release() { return std::exchange(fd, -1); }
};
