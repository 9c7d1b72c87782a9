#include "camera/dng_host.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"

struct kv_dng_host::Call {
    dng_area_task* task = nullptr;
    uint32 index = 0;
    dng_rect area;
    dng_rect fallbackArea;  // the area a call takes when its thread cannot start
    dng_point tile;
    dng_abort_sniffer* sniffer = nullptr;
    dng_area_task_progress* progress = nullptr;
    pthread_t thread{};
    bool started = false;
    std::exception_ptr error;

    void Run(const dng_rect& a) {
        try {
            task->ProcessOnThread(index, a, tile, sniffer, progress);
        } catch (...) {
            error = std::current_exception();
        }
    }
    static void* Body(void* arg) {
        auto* call = static_cast<Call*>(arg);
        call->Run(call->area);
        return nullptr;
    }
};

kv_dng_host::kv_dng_host(dng_memory_allocator* allocator, dng_abort_sniffer* sniffer)
    : dng_host(allocator, sniffer), fThreadCount(uint32(std::max(GetThreadBudget(), 1))) {}

kv_dng_host::~kv_dng_host() = default;

int kv_dng_host::CreateThread(uint32, pthread_t* thread, void* (*body)(void*), void* arg) {
    return pthread_create(thread, nullptr, body, arg);
}

void kv_dng_host::RunCalls(Call* calls, uint32 count, bool lastOnCaller) {
    const uint32 threaded = lastOnCaller ? count - 1 : count;
    for (uint32 i = 0; i < threaded; ++i) {
        Call& c = calls[i];
        if (CreateThread(c.index, &c.thread, &Call::Body, &c) == 0) {
            c.started = true;
        } else {
            // Absorbed: done here, same index; counted all the same, as a
            // stage short of a thread.
            NoteThreadStartFailure();
            c.Run(c.fallbackArea);
        }
    }
    if (lastOnCaller) calls[count - 1].Run(calls[count - 1].area);
    for (uint32 i = 0; i < threaded; ++i)
        if (calls[i].started) pthread_join(calls[i].thread, nullptr);
    for (uint32 i = 0; i < count; ++i)
        if (calls[i].error) std::rethrow_exception(calls[i].error);
}

void kv_dng_host::PerformAreaTask(dng_area_task& task, const dng_rect& area, dng_area_task_progress* progress) {
    uint32 n = uint32(std::max(GetThreadBudget(), 1));
    n = std::min(n, std::max<uint32>(task.MaxThreads(), 1));
    fThreadCount = n;

    const uint32 H = area.H();
    const uint32 W = area.W();
    if (H == 0 || W == 0) return;  // nothing to split, and no division by zero below

    const dng_point tile = task.FindTileSize(area);
    dng_memory_allocator* allocator = &Allocator();
    dng_abort_sniffer* sniffer = Sniffer();

    auto runAlone = [&](dng_area_task_progress* p) {
        task.Start(1, area, tile, allocator, sniffer);
        task.ProcessOnThread(0, area, tile, sniffer, p);
        task.Finish(1);
    };

    std::vector<Call> calls;
    if (std::strncmp(task.Name(), "dng_write_tiles", 15) == 0) {
        const uint32 down = uint32(real64(H) / real64(std::max(tile.v, 1)) + 0.5);
        const uint32 across = uint32(real64(W) / real64(std::max(tile.h, 1)) + 0.5);
        const uint32 c = std::min(std::max(down, across), n);
        if (c < 2) {
            runAlone(nullptr);
            return;
        }
        try {
            calls.resize(c);
        } catch (const std::bad_alloc&) {
            runAlone(nullptr);
            return;
        }
        for (uint32 i = 0; i < c; ++i) {
            Call& call = calls[i];
            call.task = &task;
            call.index = i;
            call.area = dng_rect(0, 0, tile.v, tile.h);  // the task draws its tiles itself
            call.fallbackArea = area;
            call.tile = tile;
            call.sniffer = sniffer;
            call.progress = progress;
        }
        task.Start(c, area, tile, allocator, sniffer);
        RunCalls(calls.data(), c, false);
        task.Finish(c);
        return;
    }

    // Band split; unsigned 32-bit arithmetic throughout, as the band sizes
    // are defined by it.
    const uint32 uc = uint32(std::max(task.UnitCell().v, 1));
    const uint32 rows = H / n;
    const uint32 minRows = std::max({task.MinTaskArea() / W, uint32(std::max(tile.v, 0)), 32u});
    uint32 b = rows - rows % uc;
    while (b > minRows && (b * W) % 32 != 0) b -= uc;
    if (b < minRows) {
        b = (minRows + uc - 1) / uc * uc;
        while (b < H && (b * W) % 32 != 0) b += uc;
    }
    b = std::min(b, H);
    uint32 bands = H / b;
    // Tasks size per-thread state by their maximum thread count: more bands
    // than that would index past it, so the last band takes the rest.
    bands = std::min(bands, std::max<uint32>(task.MaxThreads(), 1));
    if (bands < 2) {
        runAlone(progress);
        return;
    }
    try {
        calls.resize(bands);
    } catch (const std::bad_alloc&) {
        runAlone(progress);
        return;
    }
    for (uint32 i = 0; i < bands; ++i) {
        Call& call = calls[i];
        call.task = &task;
        call.index = i;
        const int32 top = int32(int64(area.t) + int64(i) * b);
        const int32 bottom = i + 1 == bands ? area.b : int32(std::min<int64>(int64(top) + b, area.b));
        call.area = dng_rect(top, area.l, bottom, area.r);
        call.fallbackArea = call.area;
        call.tile = tile;
        call.sniffer = sniffer;
        call.progress = progress;
    }
    task.Start(bands, area, tile, allocator, sniffer);
    RunCalls(calls.data(), bands, true);
    task.Finish(bands);
}
