// A process that ends at once from a signal handler (a second Ctrl-C): the
// files it removes first, and the end itself.
#pragma once

#include <string>

// The temporary files being written (a DNG, the settings): each is held
// from before it exists until it is placed or removed, and an immediate
// exit removes those still held. Lock free. The slot, or -1 when the path
// is too long or every slot is taken (that file is then left to the next
// run's clean-up).
int HoldForImmediateExit(const std::string& path);
// Gives the slot up (-1 is ignored). One being removed stays taken: the
// process is ending.
void ReleaseForImmediateExit(int slot);
// Removes every file still held. Safe in a signal handler.
void RemoveHeldAtImmediateExit();

// _exit(status), seen by whoever waits for the process as soon as its
// threads have stopped: the freeing of its memory and the closing of its
// files come after. Safe in a signal handler.
[[noreturn]] void EndProcessAtOnce(int status);

// _exit(status) for a process whose work is done (its output flushed, its
// files closed): seen by whoever waits as soon as its threads have
// stopped, while a child that shares its memory, and none of its
// descriptors, frees that memory after. No exit handlers run.
[[noreturn]] void EndProcessLeavingItsMemory(int status);
