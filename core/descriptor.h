// An open file descriptor that closes itself.
#pragma once

#include <unistd.h>

// Owns one descriptor for a scope: a negative value is not closed, and with copy and move deleted
// no second owner closes it again.
class Descriptor {
public:
    explicit Descriptor(int fd) : mFd(fd) {}
    ~Descriptor() {
        if (mFd >= 0) close(mFd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;
    int get() const { return mFd; }

private:
    int mFd;
};
