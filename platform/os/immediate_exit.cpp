#include "platform/os/immediate_exit.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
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
constexpr int kSlots = 256;
Slot gSlots[kSlots];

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
