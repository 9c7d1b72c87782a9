#include "platform/os/thread_runner.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {
std::atomic<int> gStartLimit{-1};
std::atomic<uint64_t> gStartFailures{0};

// One call's shares still running on kept threads.
struct Call {
    std::mutex lock;
    std::condition_variable done;
    int running = 0;
};

// A thread kept between calls. A thread started afresh for every call
// often waits a scheduler tick for a processor of its own, and the whole
// stage waits with it; a parked one woken is there at once.
struct Kept {
    std::condition_variable wake;
    const std::function<void(int)>* run = nullptr;
    int share = 0;
    Call* call = nullptr;
};

// The parked threads. Never destroyed: a parked thread may still wait on it
// as the process ends.
struct Park {
    std::mutex lock;
    std::vector<Kept*> parked;
};
Park& ThePark() {
    static Park* park = [] {
        Park* p = new Park;
        // A child of fork has none of the parked threads.
        pthread_atfork([] { ThePark().lock.lock(); }, [] { ThePark().lock.unlock(); },
                       [] {
                           Park& q = ThePark();
                           new (&q.lock) std::mutex;
                           q.parked.clear();
                       });
        return p;
    }();
    return *park;
}

// A kept thread holds its malloc arena while it waits, so the threads
// started elsewhere (the DNG host's, AheadThread's) would each make a new
// one, with fresh pages, where they took an ended thread's before. A few
// arenas, shared, keep the peak where it was; the C library reads the cap
// only before its first arena past the main one, so before main.
[[gnu::constructor]] void CapMallocArenas() { mallopt(M_ARENA_MAX, 2); }

// A thread idle this long ends: a run between files, or waiting on a
// limit of processes, holds no thread it does not use.
std::atomic<int> gIdleLifeMs{20};

void Finish(Call& call) {
    std::lock_guard<std::mutex> hold(call.lock);
    if (--call.running == 0) call.done.notify_one();
}

void KeptLoop(Kept* self) {
    Park& park = ThePark();
    std::unique_lock<std::mutex> lock(park.lock);
    for (;;) {
        while (!self->run) {
            const std::chrono::milliseconds life{gIdleLifeMs.load(std::memory_order_relaxed)};
            if (self->wake.wait_for(lock, life) == std::cv_status::timeout && !self->run) {
                const auto at = std::find(park.parked.begin(), park.parked.end(), self);
                if (at != park.parked.end()) park.parked.erase(at);
                lock.unlock();
                delete self;
                return;
            }
        }
        const std::function<void(int)>* run = self->run;
        Call* call = self->call;
        const int share = self->share;
        self->run = nullptr;
        lock.unlock();
        (*run)(share);
        // Parked before the caller hears of the end: its next call, which
        // may follow at once, finds this thread instead of starting one.
        lock.lock();
        park.parked.push_back(self);
        lock.unlock();
        Finish(*call);
        lock.lock();
    }
}

// Hands one share to a parked thread, or to a new one; throws
// std::system_error where none could be started.
void StartShare(const std::function<void(int)>& run, int share, Call& call) {
    Park& park = ThePark();
    {
        std::lock_guard<std::mutex> hold(call.lock);
        ++call.running;
    }
    std::unique_lock<std::mutex> lock(park.lock);
    if (!park.parked.empty()) {
        Kept* k = park.parked.back();
        park.parked.pop_back();
        k->run = &run;
        k->share = share;
        k->call = &call;
        // Under the lock: a thread that timed out meanwhile could otherwise
        // run the share, idle out and be gone before the notice.
        k->wake.notify_one();
        return;
    }
    lock.unlock();
    Kept* k = new (std::nothrow) Kept;
    try {
        if (!k) throw std::bad_alloc();
        k->run = &run;
        k->share = share;
        k->call = &call;
        std::thread(KeptLoop, k).detach();
    } catch (...) {
        delete k;
        std::lock_guard<std::mutex> hold(call.lock);
        --call.running;
        throw;
    }
}
}  // namespace

uint64_t ThreadStartFailures() { return gStartFailures.load(std::memory_order_relaxed); }

void NoteThreadStartFailure() { gStartFailures.fetch_add(1, std::memory_order_relaxed); }

void SetRunOnThreadsStartLimitForTesting(int started) { gStartLimit.store(started); }

size_t KeptThreadRecordBytesForTesting() { return sizeof(Kept); }

void SetKeptThreadIdleLifeForTesting(int milliseconds) { gIdleLifeMs.store(milliseconds); }

int RunOnThreads(int n, const std::function<int(int share)>& share) {
    if (n < 1) n = 1;
    std::vector<int> results(static_cast<size_t>(n), 0);
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
    const std::function<void(int)> run = [&](int i) {
        try {
            results[i] = share(i);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    };

    Call call;
    bool startFailed = false;
    try {
        const int limit = gStartLimit.load();
        for (int i = 0; i < n - 1; ++i) {
            if (limit >= 0 && i >= limit)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            StartShare(run, i, call);
        }
    } catch (const std::system_error&) {
        // A thread that could not be started; its own memory running out
        // is not one.
        NoteThreadStartFailure();
        startFailed = true;
    } catch (...) {
        startFailed = true;
    }
    if (!startFailed) run(n - 1);
    {
        std::unique_lock<std::mutex> hold(call.lock);
        call.done.wait(hold, [&] { return call.running == 0; });
    }

    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    if (startFailed) return kRunOnThreadsStartFailed;
    for (int r : results)
        if (r != 0) return r;
    return 0;
}
