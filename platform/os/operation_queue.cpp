#include "platform/os/operation_queue.h"

#include <system_error>

namespace {
std::atomic<int> gStartsLeft{-1};

void RunOperation(Operation* operation) {
    try {
        operation->main();
    } catch (...) {
        // A thread function must not let an exception out: that would end
        // the whole process.
    }
}
}  // namespace

void SetOperationThreadStartLimitForTesting(int started) { gStartsLeft.store(started); }

OperationQueue::~OperationQueue() { waitUntilAllOperationsAreFinished(); }

bool OperationQueue::addOperation(std::unique_ptr<Operation> operation) {
    if (!operation) return false;
    Operation* raw = operation.get();
    std::lock_guard<std::mutex> lock(mLock);
    try {
        mEntries.reserve(mEntries.size() + 1);
        for (int left = gStartsLeft.load(); left >= 0; left = gStartsLeft.load()) {
            if (left == 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            if (gStartsLeft.compare_exchange_weak(left, left - 1)) break;
        }
        std::thread thread([raw] {
            RunOperation(raw);
            raw->mFinished.store(true);
        });
        mEntries.push_back(Entry{std::move(operation), std::move(thread)});
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::vector<Operation*> OperationQueue::operations() const {
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<Operation*> list;
    list.reserve(mEntries.size());
    for (const Entry& e : mEntries) list.push_back(e.operation.get());
    return list;
}

size_t OperationQueue::operationCount() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mEntries.size();
}

void OperationQueue::cancelAllOperations() {
    for (Operation* op : operations()) op->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    std::vector<Entry> entries;
    {
        std::lock_guard<std::mutex> lock(mLock);
        entries.swap(mEntries);
    }
    for (Entry& e : entries)
        if (e.thread.joinable()) e.thread.join();
}
