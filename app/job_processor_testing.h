// Test seam of the worker. Only tests include this.
#pragma once

class Operation;

struct JobProcessorSeam {
    // On the worker, once a job that failed beside the other files is to be
    // tried again alone, before it is queued again; `worker` is the one
    // that ran it.
    void (*beforeQueuedAgain)(void* context, const Operation& worker) = nullptr;
    // Where a job's set B is about to give its pages back, on the thread
    // that does it.
    void (*discardingSetB)(void* context) = nullptr;
    void* context = nullptr;
};

// Every later retry reads the seam once; null puts the real code back.
void SetJobProcessorSeamForTesting(const JobProcessorSeam* seam);
