// The one thread budget every threaded step takes its thread count from.
#pragma once

#include <atomic>

// Set by the application shell; halves the budget from the next call on.
extern std::atomic<bool> gReduceProcessorUse;

// Processors this process may run on (its affinity mask), read afresh at every
// call, 1 when it cannot be read; halved, at least 1, while gReduceProcessorUse
// is set; no more than the cap.
int GetThreadBudget();

// The most threads a step may take from here on, whatever the processors
// (a limit on the processes the run may start leaves room for no more);
// 0 removes the cap.
void CapThreadBudget(int threads);

// The jobs that run at once (1 unless a batch runs side by side): a helper
// process of a job takes its share of the budget.
void ShareThreadBudgetAmongJobs(int jobs);

// Set while a limit on processes holds (the user's, or a cgroup's): the
// jobs were sized for helpers of one thread, and a helper whose thread
// cannot start fails its file.
void KeepHelperProcessesToOneThread(bool one);

// Threads a job's helper process may run (the CR3 decoder's team): the
// budget shared among the jobs at once, at most `most`; 1 while the budget
// is capped or helpers are kept to one thread.
int HelperProcessThreads(int most);

// Tests pin the processors' budget with this (the cap still holds); 0
// removes the override.
void SetThreadBudgetOverrideForTesting(int threads);

// Whether the process's address space is limited (ulimit -v).
bool AddressSpaceLimited();

// Under a limit of the process's address space (ulimit -v), the C library's
// arena for each thread that allocates (64 MiB of address space, reserved at
// its first allocation) would cost more of it than an image does: there all
// threads allocate from one arena. Without such a limit nothing changes.
// Call before the first thread starts.
void ShareMallocArenasUnderAddressSpaceLimit();

// An OpenMP runtime that a library brings along (LibRaw's decoders) creates
// its teams' threads itself, outside the budget, and ends the whole process
// when one cannot be created (under a memory limit, say). From this call on,
// the teams of the calling thread have one thread, which creates none; other
// threads keep theirs. Nothing to do when no OpenMP runtime is loaded.
void KeepOpenMpTeamsOnThisThread();

// Starts the OpenMP runtime's team of `threads` now (an empty parallel
// region), and has later regions of the calling thread take no more: its
// threads stay, so that those regions start none. The threads the team has
// (1 with no runtime loaded, or for `threads` below 2).
int StartOpenMpTeam(int threads);
