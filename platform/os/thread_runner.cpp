#include "platform/os/thread_runner.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace {
std::atomic<int> gStartLimit{-1};
std::atomic<uint64_t> gStartFailures{0};
}  // namespace

uint64_t ThreadStartFailures() { return gStartFailures.load(std::memory_order_relaxed); }

void NoteThreadStartFailure() { gStartFailures.fetch_add(1, std::memory_order_relaxed); }

void SetRunOnThreadsStartLimitForTesting(int started) { gStartLimit.store(started); }

int RunOnThreads(int n, const std::function<int(int share)>& share) {
    if (n < 1) n = 1;
    std::vector<int> results(static_cast<size_t>(n), 0);
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
    auto run = [&](int i) {
        try {
            results[i] = share(i);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    };

    std::vector<std::thread> threads;
    bool startFailed = false;
    try {
        threads.reserve(static_cast<size_t>(n - 1));
        const int limit = gStartLimit.load();
        for (int i = 0; i < n - 1; ++i) {
            if (limit >= 0 && i >= limit)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            threads.emplace_back(run, i);
        }
    } catch (const std::system_error&) {
        // A thread that could not be started; the vector's own memory
        // running out is not one.
        NoteThreadStartFailure();
        startFailed = true;
    } catch (...) {
        startFailed = true;
    }
    if (!startFailed) run(n - 1);
    for (std::thread& t : threads) t.join();

    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    if (startFailed) return kRunOnThreadsStartFailed;
    for (int r : results)
        if (r != 0) return r;
    return 0;
}
