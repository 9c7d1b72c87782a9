#include "platform/os/immediate_exit.h"

#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

// A slot's path is written while it is kWriting and read only while it is
// kHeld or kRemoving, so a signal handler never reads a path half written.
enum : int { kFree = 0, kWriting = 1, kHeld = 2, kRemoving = 3 };
struct Slot {
    std::atomic<int> state{kFree};
    char path[PATH_MAX] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "the slots are read by a signal handler");
// Room, not a contract: a file past it is left to the next run's clean-up.
constexpr int kSlots = 256;
Slot gSlots[kSlots];

// The child that outlives the ending process: it shares that process's
// memory and descriptors, so nothing but system calls.
int HoldUntilGone(void* ending) {
    const pid_t parent = pid_t(reinterpret_cast<intptr_t>(ending));
    // Reparented (to a thread of the same process while one lives) once
    // every thread is gone.
    const timespec pause{0, 1'000'000};
    while (getppid() == parent) nanosleep(&pause, nullptr);
    // The pipes and sockets are closed, and the half-written files' pages
    // let go, before the memory goes with this child: a reader waiting for
    // the end of the output does not wait for it.
    syscall(SYS_close_range, 0u, ~0u, 0u);
    return 0;
}

// The child that frees a finished process's memory: its copy of the
// descriptors goes at once, so no pipe or file waits for it.
int FreeOnceGone(void* ending) {
    syscall(SYS_close_range, 0u, ~0u, 0u);
    const pid_t parent = pid_t(reinterpret_cast<intptr_t>(ending));
    const timespec pause{0, 1'000'000};
    while (getppid() == parent) nanosleep(&pause, nullptr);
    return 0;
}

}  // namespace

int HoldForImmediateExit(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!gSlots[i].state.compare_exchange_strong(expected, kWriting)) continue;
        std::memcpy(gSlots[i].path, path.c_str(), path.size() + 1);
        gSlots[i].state.store(kHeld);
        return i;
    }
    return -1;
}

void ReleaseForImmediateExit(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    int expected = kHeld;
    gSlots[slot].state.compare_exchange_strong(expected, kFree);
}

void RemoveHeldAtImmediateExit() {
    for (Slot& slot : gSlots) {
        int expected = kHeld;
        if (slot.state.compare_exchange_strong(expected, kRemoving)) unlink(slot.path);
    }
}

void EndProcessAtOnce(int status) {
    // The last thread to go frees the memory and closes the files, and only
    // then is the process seen to end: about 130 ms a GiB of a large
    // conversion's buffers, and the pages of a half-written DNG still on
    // their way to the disk. A child sharing both takes that over (a copy
    // of the descriptors would hold the same files; shared, none is made).
    // Its stack is this frame's, which no thread uses once this one has
    // gone; without a child (no process may be started) the exit waits as
    // before.
    alignas(16) char stack[16 << 10];
    clone(HoldUntilGone, stack + sizeof stack, CLONE_VM | CLONE_FILES | SIGCHLD,
          reinterpret_cast<void*>(intptr_t(getpid())));
    _exit(status);
}

void EndProcessLeavingItsMemory(int status) {
    // A process's last thread frees its memory before the process is seen
    // to end: some 10 ms for a small photo's buffers, 100 ms and more a GiB.
    // The child takes that over. It inherits this thread's mask: no signal
    // of the terminal's reaches it while it lives on the memory.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    alignas(16) static char stack[16 << 10];
    clone(FreeOnceGone, stack + sizeof stack, CLONE_VM | SIGCHLD, reinterpret_cast<void*>(intptr_t(getpid())));
    _exit(status);
}
