// The processors the calling thread may run on, and so the programs it
// starts: what a test hands those programs (their threads, their share),
// never the machine's count, which a run pinned to a few cores does not have.
#pragma once

#include <sched.h>

inline int AvailableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}
