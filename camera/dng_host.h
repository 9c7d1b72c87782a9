// The engine's DNG host: runs every area task on threads of its own, as many
// as the thread budget allows, created and joined inside each task.
#pragma once

#include <pthread.h>

#include "platform/dngsdk/dng_host.h"

class kv_dng_host : public dng_host {
public:
    // fThreadCount starts at the thread budget.
    explicit kv_dng_host(dng_memory_allocator* allocator = nullptr, dng_abort_sniffer* sniffer = nullptr);
    ~kv_dng_host() override;
    kv_dng_host(const kv_dng_host&) = delete;
    kv_dng_host& operator=(const kv_dng_host&) = delete;

    // Horizontal bands, or for a task whose name begins with "dng_write_tiles"
    // one call per thread that draws tiles from the task's own queue. An
    // exception on any thread comes back from here after every thread has
    // been joined; the lowest band's exception wins.
    void PerformAreaTask(dng_area_task& task, const dng_rect& area,
                         dng_area_task_progress* progress = nullptr) override;
    uint32 PerformAreaTaskThreads() override { return fThreadCount; }

    // The budget at the last PerformAreaTask, capped by that task's MaxThreads.
    uint32 fThreadCount;

protected:
    // pthread_create with default attributes; tests override it to fail.
    virtual int CreateThread(uint32 threadIndex, pthread_t* thread, void* (*body)(void*), void* arg);

private:
    struct Call;
    void RunCalls(Call* calls, uint32 count, bool lastOnCaller);
};
