// What the run may take of memory, processes and descriptors: the limits the
// system sets on it, read from /proc and /sys, less what is in use already.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <string>

inline constexpr uint64_t kNoLimit = UINT64_MAX;

// Which limit left the least memory.
enum class MemoryBound : uint8_t { kNone, kCgroup, kAddressSpace, kAvailable };

struct RunLimits {
    // Memory the run may still add, in bytes: the least room of its memory
    // cgroup and of every ancestor (limit less what the group holds that the
    // kernel cannot reclaim), and the system's available memory.
    uint64_t memoryRoom = kNoLimit;
    // Address space the run may still add (RLIMIT_AS less what it holds).
    uint64_t addressSpaceRoom = kNoLimit;
    // The limit that bound each room, in bytes, and which one it was.
    uint64_t memoryLimit = kNoLimit;
    MemoryBound memoryBound = MemoryBound::kNone;
    uint64_t addressSpaceLimit = kNoLimit;
    // Threads and processes the user may still start (RLIMIT_NPROC less the
    // user's tasks; kNoLimit for root or no limit), and descriptors this
    // process may still open (RLIMIT_NOFILE less those open).
    uint64_t processRoom = kNoLimit;
    uint64_t processLimit = kNoLimit;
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

RunLimits ReadRunLimits(const LimitSources& sources = LimitSources());

// The least limit of the memory cgroup the run is in and its ancestors, and
// the least room among them; kNoLimit where none is set or none is found.
struct CgroupMemory {
    uint64_t limit = kNoLimit;
    uint64_t room = kNoLimit;
};
CgroupMemory ReadCgroupMemory(const LimitSources& sources = LimitSources());
