// The engine's area-task host: band and tile splits, exceptions carried from
// worker threads, thread-creation failures, cancels; and the abort sniffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "camera/dng_abort_sniffer.h"
#include "camera/dng_host.h"
#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"

namespace {

class BudgetTest : public ::testing::Test {
protected:
    // The override outlives a single test, so it is cleared here, which also happens after a
    // failed assertion.
    void TearDown() override { SetThreadBudgetOverrideForTesting(0); }
};

struct RunRecord {
    uint32 index;
    dng_rect area;
    bool onCaller;
    // The thread is part of the comparison, so a band with the right area run on the wrong kind of
    // thread still fails.
    bool operator==(const RunRecord& o) const { return index == o.index && area == o.area && onCaller == o.onCaller; }
};

// Records Start and every per-thread run; processes nothing itself.
class RecordingTask : public dng_area_task {
public:
    // The limits are set here because the host reads them from the task when it decides how to
    // split the area.
    RecordingTask(const char* name, dng_point maxTile, uint32 maxThreads, dng_point unitCell, uint32 minArea)
        : dng_area_task(name), fCell(unitCell) {
        fMaxTileSize = maxTile;
        fMaxThreads = maxThreads;
        fMinTaskArea = minArea;
    }
    dng_point UnitCell() const override { return fCell; }
    void Start(uint32 threadCount, const dng_rect&, const dng_point&, dng_memory_allocator*,
               dng_abort_sniffer*) override {
        starts.push_back(threadCount);
    }
    void Process(uint32, const dng_rect&, dng_abort_sniffer*) override {}
    // Replaces the base class's loop over tiles, so each thread leaves exactly one record with its
    // whole area. The lock is needed because several threads append to the same vector.
    void ProcessOnThread(uint32 index, const dng_rect& area, const dng_point&, dng_abort_sniffer*,
                         dng_area_task_progress*) override {
        std::lock_guard<std::mutex> lock(fLock);
        runs.push_back({index, area, std::this_thread::get_id() == fCaller});
    }
    void Finish(uint32 threadCount) override { finishes.push_back(threadCount); }

    dng_point fCell;
    // Taken at construction, so the task must be built on the thread that calls PerformAreaTask.
    std::thread::id fCaller = std::this_thread::get_id();
    std::mutex fLock;
    std::vector<uint32> starts, finishes;
    std::vector<RunRecord> runs;
};

// Turns n + 1 row edges into n bands. The last one is marked as run by the calling thread: {0,
// 128, 256} gives band 0 on a worker and band 1 on the caller.
std::vector<RunRecord> Bands(int32 cols, std::vector<int32> edges) {
    std::vector<RunRecord> out;
    for (size_t i = 0; i + 1 < edges.size(); ++i)
        out.push_back({uint32(i), dng_rect(edges[i], 0, edges[i + 1], cols), i + 2 == edges.size()});
    return out;
}

// The start of each band and then the end, so the last band takes the remainder: Even(480, 8,
// 4000) ends with 3360 to 4000, 640 rows against 480 for the others.
std::vector<int32> Even(int32 step, int32 count, int32 end) {
    std::vector<int32> e;
    for (int32 i = 0; i < count; ++i) e.push_back(i * step);
    e.push_back(end);
    return e;
}

TEST_F(BudgetTest, BandAndTileSplits) {
    struct Case {
        const char* what;
        int32 rows, cols, budget;
        const char* name;
        dng_point maxTile;
        uint32 maxThreads;
        int32 unitCell;
        uint32 minArea;
        // This can exceed the number of runs: 1000 x 1001 is split into 7 bands while the host
        // still reports 8 threads. It is also reported when there are no rows and nothing runs.
        uint32 threadCount;           // what PerformAreaTaskThreads says afterwards
        std::vector<RunRecord> runs;  // empty: Start is never called
    };
    // Tile tasks get no bands: each thread is handed the same 16 x 16 area and its own index, and
    // none runs on the caller. Three tiles start 3 threads, 20 tiles only 8, the budget.
    auto tiles = [](uint32 count) {
        std::vector<RunRecord> r;
        for (uint32 i = 0; i < count; ++i) r.push_back({i, dng_rect(0, 0, 16, 16), false});
        return r;
    };
    const Case cases[] = {
        {"1000 x 1001",
         1000,
         1001,
         8,
         "t",
         {128, 1001},
         128,
         1,
         4096,
         8,
         Bands(1001, {0, 128, 256, 384, 512, 640, 768, 1000})},
        {"4000 x 6001", 4000, 6001, 8, "t", {128, 6001}, 128, 1, 65536, 8, Bands(6001, Even(480, 8, 4000))},
        {"4000 x 6000", 4000, 6000, 8, "t", {128, 6000}, 128, 1, 65536, 8, Bands(6000, Even(500, 8, 4000))},
        {"3000 x 4501, more bands than threads",
         3000,
         4501,
         16,
         "t",
         {64, 4501},
         128,
         2,
         65536,
         16,
         Bands(4501, Even(160, 18, 3000))},
        {"3000 x 4501, bands capped at MaxThreads",
         3000,
         4501,
         16,
         "t",
         {64, 4501},
         16,
         2,
         65536,
         16,
         Bands(4501, Even(160, 16, 3000))},
        {"100 x 100", 100, 100, 8, "t", {100, 100}, 128, 1, 65536, 8, {{0, dng_rect(0, 0, 100, 100), true}}},
        {"tiles, k = 3", 16, 48, 8, "dng_write_tiles_task", {16, 16}, 128, 1, 65536, 8, tiles(3)},
        {"tiles, k = 20", 16, 320, 8, "dng_write_tiles_task", {16, 16}, 128, 1, 65536, 8, tiles(8)},
        {"MaxThreads 1", 1000, 1001, 8, "t", {128, 1001}, 1, 1, 4096, 1, {{0, dng_rect(0, 0, 1000, 1001), true}}},
        {"no rows", 0, 100, 8, "t", {128, 128}, 128, 1, 4096, 8, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetThreadBudgetOverrideForTesting(c.budget);
        kv_dng_host host;
        RecordingTask task(c.name, c.maxTile, c.maxThreads, dng_point(c.unitCell, 1), c.minArea);
        host.PerformAreaTask(task, dng_rect(0, 0, c.rows, c.cols));
        // Threads append in whatever order they get the lock, so the records are sorted by index
        // before comparing.
        std::sort(task.runs.begin(), task.runs.end(),
                  [](const RunRecord& a, const RunRecord& b) { return a.index < b.index; });
        EXPECT_EQ(task.runs, c.runs);
        if (c.runs.empty()) {
            EXPECT_TRUE(task.starts.empty());
        } else {
            // A single Start call, given the number of runs and not the thread budget; Finish must
            // then get the same number.
            EXPECT_EQ(task.starts, std::vector<uint32>{uint32(c.runs.size())});
            EXPECT_EQ(task.finishes, task.starts);
        }
        EXPECT_EQ(host.PerformAreaTaskThreads(), c.threadCount);
    }
}

// Counts every pixel it is given; optionally cancels or throws on the way.
class PixelTask : public dng_area_task {
public:
    explicit PixelTask(const dng_rect& bounds)
        : dng_area_task("pixels"), fBounds(bounds), fHits(size_t(bounds.W()) * bounds.H()) {
        // At most 64 rows by 96 columns a tile, so a large band goes through Process many times.
        fMaxTileSize = dng_point(64, 96);
        fMinTaskArea = 4096;
    }
    void Process(uint32 index, const dng_rect& tile, dng_abort_sniffer*) override {
        ++active;
        // The index is the thread's, not the tile's. The active count is lowered before the throw
        // because the exception skips the decrement at the end.
        if (throwOnIndex == int(index)) {
            --active;
            ThrowDngError(kDngErrorBadFormat);
        }
        // Tiles are counted only if a flag is set. The atomic increment yields 3 for just one
        // thread, so the flag is raised once, by whichever thread gets there.
        if (cancelFlag && ++tilesDone == 3) *cancelFlag = 1;
        if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Positions are taken relative to the bounds and laid out by row: with 777 columns, row 5,
        // column 2 is entry 5 * 777 + 2 = 3887.
        for (int32 r = tile.t; r < tile.b; ++r)
            for (int32 c = tile.l; c < tile.r; ++c)
                ++fHits[size_t(r - fBounds.t) * fBounds.W() + size_t(c - fBounds.l)];
        --active;
    }
    dng_rect fBounds;
    // Atomic, so that two threads hitting the same pixel count as 2 and no overlap is lost.
    std::vector<std::atomic<int>> fHits;
    std::atomic<int> active{0};
    std::atomic<int> tilesDone{0};
    int throwOnIndex = -1;
    int32_t* cancelFlag = nullptr;
    bool slow = false;
};

TEST_F(BudgetTest, OddAreaTouchesEveryPixelOnceWithAnyBudget) {
    // Neither side is a multiple of the tile size: 1001 = 15 * 64 + 41 and 777 = 8 * 96 + 9, so
    // partial tiles at both edges are covered.
    const dng_rect area(0, 0, 1001, 777);
    for (int budget : {1, 8}) {
        SetThreadBudgetOverrideForTesting(budget);
        kv_dng_host host;
        PixelTask task(area);
        host.PerformAreaTask(task, area);
        EXPECT_TRUE(std::all_of(task.fHits.begin(), task.fHits.end(), [](auto& h) { return h == 1; })) << budget;
    }
}

TEST_F(BudgetTest, ExceptionOnABandArrivesAfterEveryThreadIsJoined) {
    SetThreadBudgetOverrideForTesting(8);
    const dng_rect area(0, 0, 1000, 1024);  // 8 bands of 125 rows
    for (int failing : {3, 7}) {            // a worker's band, the calling thread's band
        kv_dng_host host;
        PixelTask task(area);
        task.throwOnIndex = failing;
        // A band of 125 x 1024 pixels holds at least 22 tiles, each taking 2 ms or more, so the
        // other bands are very likely still busy when one fails.
        task.slow = true;
        try {
            host.PerformAreaTask(task, area);
            ADD_FAILURE() << "no exception";
        } catch (const dng_exception& e) {
            // The code of kDngErrorBadFormat as thrown in Process, so the original error crosses
            // the threads and is not replaced by a general one.
            EXPECT_EQ(e.ErrorCode(), 100006);
        }
        EXPECT_EQ(task.active, 0);  // nothing still running
    }
}

TEST_F(BudgetTest, CancelMidTaskSurfacesAtTheCaller) {
    SetThreadBudgetOverrideForTesting(8);
    const dng_rect area(0, 0, 1001, 777);
    int32_t flag = 0;
    // The sniffer watches the same flag that the task raises on its third tile. At least 16 * 9 =
    // 144 tiles are needed, which leaves plenty of work to be cut short.
    kv_dng_abort_sniffer sniffer(&flag);
    kv_dng_host host(nullptr, &sniffer);
    PixelTask task(area);
    task.cancelFlag = &flag;
    task.slow = true;
    try {
        host.PerformAreaTask(task, area);
        ADD_FAILURE() << "no exception";
    } catch (const dng_exception& e) {
        EXPECT_EQ(e.ErrorCode(), 100003);
    }
    EXPECT_EQ(task.active, 0);
}

class FlakyHost : public kv_dng_host {
public:
    uint32 failIndex = 2;

protected:
    // Fails for one index only and passes the others on, so real threads run beside the failed
    // one. Like pthread_create, it reports failure through a nonzero return value.
    int CreateThread(uint32 index, pthread_t* thread, void* (*body)(void*), void* arg) override {
        if (index == failIndex) return 11;  // EAGAIN
        return kv_dng_host::CreateThread(index, thread, body, arg);
    }
};

TEST_F(BudgetTest, ThreadCreationFailureRunsThatBandOnTheCaller) {
    SetThreadBudgetOverrideForTesting(8);
    FlakyHost host;
    RecordingTask task("t", {128, 6000}, 128, {1, 1}, 65536);
    // The counter is not reset for a test, so only the difference across the call is compared.
    const uint64_t failures = ThreadStartFailures();
    host.PerformAreaTask(task, dng_rect(0, 0, 4000, 6000));
    // Absorbed on the caller, and counted as a thread that could not start.
    EXPECT_EQ(ThreadStartFailures() - failures, 1u);
    ASSERT_EQ(task.runs.size(), 8u);
    for (const RunRecord& r : task.runs) {
        EXPECT_EQ(r.area, dng_rect(int32(r.index) * 500, 0, int32(r.index) * 500 + 500, 6000));
        // Band 2 falls back to the caller because its thread could not start; band 7, the last,
        // belongs to the caller anyway.
        EXPECT_EQ(r.onCaller, r.index == 2 || r.index == 7) << r.index;
    }
}

TEST(KvDngAbortSniffer, FlagDecides) {
    // Any nonzero value counts as a cancel, negative ones included, not just 1.
    for (int32_t value : {0, 5, -1}) {
        int32_t flag = value;
        kv_dng_abort_sniffer sniffer(&flag);
        // The host's worker threads may all sniff through one object, as in the cancel test above.
        EXPECT_TRUE(sniffer.ThreadSafe());
        if (value == 0) {
            EXPECT_NO_THROW(dng_abort_sniffer::SniffForAbort(&sniffer));
        } else {
            try {
                dng_abort_sniffer::SniffForAbort(&sniffer);
                ADD_FAILURE() << "no exception";
            } catch (const dng_exception& e) {
                EXPECT_EQ(e.ErrorCode(), 100003);
                EXPECT_TRUE(e.Message().empty());
            }
        }
        EXPECT_EQ(flag, value);  // never written
    }
}

}  // namespace
