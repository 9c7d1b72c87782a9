// What the run may take of memory, processes and descriptors: the limits the
// system sets on it, read from /proc and /sys, less what is in use already.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <string>

inline constexpr uint64_t kNoLimit = UINT64_MAX;

// Which limit left the least memory: a memory cgroup's hard limit (v2
// memory.max, v1 memory.limit_in_bytes), a v2 group's memory.high (past it
// the kernel throttles the group), or the system's available memory.
enum class MemoryBound : uint8_t { kNone, kCgroup, kCgroupHigh, kAvailable };

// Which limit left the fewest processes: the user's (ulimit -u) or a pids
// cgroup's pids.max.
enum class ProcessBound : uint8_t { kNone, kUserLimit, kCgroupPids };

struct RunLimits {
    // Memory the run may still add for files started side by side, in bytes:
    // the least room of its memory cgroup and of every ancestor (each hard
    // limit and each v2 memory.high, less what the group holds that the
    // kernel cannot reclaim), and the system's available memory.
    uint64_t memoryRoom = kNoLimit;
    // The limit that left that room, and which one it was.
    uint64_t memoryLimit = kNoLimit;
    MemoryBound memoryBound = MemoryBound::kNone;
    // Memory the run may still add before the kernel kills a process of it:
    // the least, along the path, of a group's hard limit less what it holds
    // beyond its file pages (which the kernel takes back first), plus what
    // the group may still swap. kNoLimit where no group has a hard
    // limit; memory.high and the available memory do not count here.
    uint64_t killRoom = kNoLimit;
    // The hard limit of the group that left that room.
    uint64_t killLimit = kNoLimit;
    // Where no memory cgroup limit was read although the hierarchy is
    // mounted: why (the run's group not found, the search for it cut short,
    // its limit not readable). Empty otherwise.
    std::string memoryUnknown;
    // Address space the run may still add (RLIMIT_AS less what it holds),
    // and that limit.
    uint64_t addressSpaceRoom = kNoLimit;
    uint64_t addressSpaceLimit = kNoLimit;
    // Threads and processes the run may still start: the least of the user's
    // (RLIMIT_NPROC less the user's tasks; root is not held to it) and of
    // every pids cgroup on the run's path (pids.max less pids.current; root
    // is held to these). The limit that left it, and which one it was.
    uint64_t processRoom = kNoLimit;
    uint64_t processLimit = kNoLimit;
    ProcessBound processBound = ProcessBound::kNone;
    // Descriptors this process may still open (RLIMIT_NOFILE less those
    // open), and that limit.
    uint64_t descriptorRoom = kNoLimit;
    uint64_t descriptorLimit = kNoLimit;
};

// Where the limits are read; the defaults are the system's. Tests give fake
// trees and limits.
struct LimitSources {
    std::string proc = "/proc";
    // Mount points under /sys in mountinfo are read under this folder.
    std::string sys = "/sys";
    std::optional<rlimit> addressSpace;  // none: getrlimit's
    std::optional<rlimit> processes;
    std::optional<rlimit> descriptors;
    std::optional<uid_t> user;  // the real user id; none: getuid()
};

// Whether a memory cgroup may bind the run: a hard limit, memory.high, or
// a limit that could not be read.
inline bool MemoryCgroupMayBind(const RunLimits& limits) {
    return limits.killLimit != kNoLimit || limits.memoryBound == MemoryBound::kCgroupHigh ||
           !limits.memoryUnknown.empty();
}

// Every limit, at the run's start. Counting the user's tasks walks /proc.
RunLimits ReadRunLimits(const LimitSources& sources = LimitSources());

// Only the memory fields (memory and kill room, limit and bound) and the
// address space fields, read afresh from a few small files: cheap enough to
// call before each file starts. The other fields stay kNoLimit/kNone.
RunLimits ReadMemoryRoom(const LimitSources& sources = LimitSources());

// This process's own resident bytes (VmRSS) and address space (VmSize) now.
struct OwnUse {
    uint64_t resident = 0;
    uint64_t addressSpace = 0;
};
OwnUse ReadOwnUse(const LimitSources& sources = LimitSources());
