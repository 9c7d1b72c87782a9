// The band driver: how the inner area is cut into bands for a thread budget,
// which thread runs which band, and the order of the passes. A recording pass
// stands in for the real ones, so no pixels are needed.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/os/thread_runner.h"
#include "stages/demosaic.h"
#include "tests/stages/demosaic_fixtures.h"

namespace {

struct Record {
    int pass;
    int32_t first, end;
    bool callingThread;
    int sequence;
};

struct Recorder {
    std::mutex lock;
    std::vector<Record> records;
    std::thread::id caller = std::this_thread::get_id();
    int sequence = 0;

    static void Pass(void* context, int pass, const DemosaicBandJob& job) {
        Recorder& r = *static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> hold(r.lock);
        r.records.push_back({pass, job.mFirstRow, job.mEndRow, std::this_thread::get_id() == r.caller, r.sequence++});
    }
};

// Restricts the calling thread (and the threads it starts) to `count` of its
// processors for the lifetime of the object.
class ScopedProcessors {
public:
    explicit ScopedProcessors(int count) {
        CPU_ZERO(&saved_);
        sched_getaffinity(0, sizeof saved_, &saved_);
        if (CPU_COUNT(&saved_) < count) return;
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &fewer);
                ++taken;
            }
        ok_ = sched_setaffinity(0, sizeof fewer, &fewer) == 0;
    }
    ~ScopedProcessors() {
        if (ok_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    bool ok() const { return ok_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

struct GeometryCase {
    const char* name;
    int32_t innerHeight;
    int32_t top;
    int threads;            // the driver's thread count; 0: the stage reads the budget
    bool reduceProcessors;  // with the stage: eight processors, use halved
    int32_t result;
    std::vector<int32_t> rows;  // rows per band, in order
};

std::vector<int32_t> Repeat(int32_t rows, int times, std::vector<int32_t> then = {}) {
    std::vector<int32_t> v(static_cast<size_t>(times), rows);
    v.insert(v.end(), then.begin(), then.end());
    return v;
}

const GeometryCase kGeometry[] = {
    {"sixteen threads, even top margin", 4000, 2, 16, false, 0, Repeat(254, 15, {190})},
    {"sixteen threads, odd top margin", 4000, 3, 16, false, 0, Repeat(253, 1, Repeat(254, 14, {191}))},
    {"one thread still makes three bands", 96, 2, 1, false, 0, {36, 36, 24}},
    {"under 64 rows is one band", 63, 2, 16, false, 0, {63}},
    {"under 32 rows is one band", 31, 2, 4, false, 0, {31}},
    {"one row is one band", 1, 2, 4, false, 0, {1}},
    {"the stage halves eight processors", 4000, 2, 0, true, 0, Repeat(1004, 3, {988})},
};

TEST(DemosaicDriver, BandsFollowTheThreadBudget) {
    for (const GeometryCase& k : kGeometry) {
        SCOPED_TRACE(k.name);
        Recorder recorder;
        DemosaicDriverSeam seam;
        seam.recordPass = Recorder::Pass;
        seam.context = &recorder;
        ScopedDemosaicSetup setup(0, &seam);
        const int32_t width = 8, rawWidth = width + 4, rawHeight = k.innerHeight + k.top + 2;
        int32_t result;
        if (k.threads > 0) {
            result = DemosaicBayerA(rawWidth, rawHeight, 2 * rawWidth, k.top, 2, k.top + k.innerHeight, 2 + width,
                                    kCfaPatternRggb, 65535, nullptr, nullptr, k.threads);
        } else {
            ScopedProcessors eight(8);
            if (!eight.ok()) {
                std::printf("skipped \"%s\": fewer than eight processors\n", k.name);
                continue;
            }
            gReduceProcessorUse.store(k.reduceProcessors);
            ModelMosaic m;
            m.rawWidth = rawWidth;
            m.rawHeight = rawHeight;
            m.raw.assign(static_cast<size_t>(rawWidth) * rawHeight, 0);
            m.top = k.top;
            m.left = 2;
            m.innerWidth = width;
            m.innerHeight = k.innerHeight;
            m.word = kCfaPatternRggb;
            m.white = 65535;
            RawImageContext c;
            FillContext(c, m);
            result = DemosaicRawImage(c, 0);
            gReduceProcessorUse.store(false);
        }
        EXPECT_EQ(result, k.result);

        const int32_t bands = static_cast<int32_t>(k.rows.size());
        ASSERT_EQ(recorder.records.size(), static_cast<size_t>(6 * bands));
        if (bands == 0) continue;
        // Pass after pass, each on every band once; a pass starts only when
        // the one before has ended on every band.
        std::stable_sort(recorder.records.begin(), recorder.records.end(),
                         [](const Record& a, const Record& b) { return a.sequence < b.sequence; });
        for (int pass = 0; pass < 6; ++pass) {
            std::vector<Record> these(recorder.records.begin() + pass * bands,
                                      recorder.records.begin() + (pass + 1) * bands);
            std::sort(these.begin(), these.end(), [](const Record& a, const Record& b) { return a.first < b.first; });
            int32_t next = k.top;
            for (int32_t i = 0; i < bands; ++i) {
                const Record& r = these[static_cast<size_t>(i)];
                EXPECT_EQ(r.pass, pass);
                EXPECT_EQ(r.first, next) << "band " << i;
                EXPECT_EQ(r.end - r.first, k.rows[static_cast<size_t>(i)]) << "band " << i;
                if (i + 1 < bands) {
                    EXPECT_EQ(r.end % 2, 0) << "band " << i;
                }
                // A budget of one starts no thread.
                if (k.threads == 1) {
                    EXPECT_TRUE(r.callingThread) << "band " << i;
                }
                next = r.end;
            }
            EXPECT_EQ(next, k.top + k.innerHeight);
        }
    }
}

// With more bands than the rows can fill, the trailing ones are empty and
// hand back at once.
TEST(DemosaicDriver, TrailingBandsMayBeEmpty) {
    Recorder recorder;
    DemosaicDriverSeam seam;
    seam.recordPass = Recorder::Pass;
    seam.context = &recorder;
    ScopedDemosaicSetup setup(0, &seam);
    // 320 rows, 16 threads: u = 32, ten bands of 36 rows at most.
    ASSERT_EQ(DemosaicBayerB(12, 324, 24, 2, 2, 322, 10, kCfaPatternBggr, 4095, nullptr, nullptr, 16), 0);
    ASSERT_EQ(recorder.records.size(), 60u);
    int empty = 0;
    for (const Record& r : recorder.records)
        if (r.pass == 0 && r.first == r.end) {
            ++empty;
            EXPECT_EQ(r.first, 322);
        }
    EXPECT_EQ(empty, 1);
}

// A band whose thread cannot start runs on the calling thread, with the same
// pixels as on its own thread.
TEST(DemosaicDriver, BandsWhoseThreadsCannotStartGiveTheSamePixels) {
    const ModelMosaic m = RandomMosaic(7, 45, 400, kCfaPatternGrbg, 4095, 3, 3);
    ScopedDemosaicSetup setup(8);
    for (int method : {0, 1}) {
        RawImageContext plain;
        FillContext(plain, m);
        ASSERT_EQ(DemosaicRawImage(plain, method), 0);
        for (int started : {0, 1, 5}) {
            SCOPED_TRACE("method " + std::to_string(method) + ", " + std::to_string(started) + " threads start");
            SetRunOnThreadsStartLimitForTesting(started);
            RawImageContext c;
            FillContext(c, m);
            EXPECT_EQ(DemosaicRawImage(c, method), 0);
            SetRunOnThreadsStartLimitForTesting(-1);
            EXPECT_EQ(FirstDifference(RgbOf(c), RgbOf(plain), m.innerWidth), "");
        }
    }
}

// A band that holds its thread up: the threads done with the pass wait for
// it, and the next pass starts on every band only once it has ended.
TEST(DemosaicDriver, APassWaitsForItsSlowestBand) {
    struct SlowRecorder : Recorder {
        static void Pass(void* context, int pass, const DemosaicBandJob& job) {
            if (job.mFirstRow == 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            Recorder::Pass(context, pass, job);
        }
    };
    for (int threads : {2, 5, 16}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        SlowRecorder recorder;
        DemosaicDriverSeam seam;
        seam.recordPass = SlowRecorder::Pass;
        seam.context = &recorder;
        ScopedDemosaicSetup setup(0, &seam);
        ASSERT_EQ(DemosaicBayerA(12, 1004, 24, 2, 2, 1002, 10, kCfaPatternRggb, 4095, nullptr, nullptr, threads), 0);
        std::stable_sort(recorder.records.begin(), recorder.records.end(),
                         [](const Record& a, const Record& b) { return a.sequence < b.sequence; });
        ASSERT_EQ(recorder.records.size() % 6, 0u);
        const size_t bands = recorder.records.size() / 6;
        for (size_t r = 0; r < recorder.records.size(); ++r) EXPECT_EQ(recorder.records[r].pass, int(r / bands));
    }
}

// Every seam copy held up for a while on a budget of several threads: the
// bands of the in-place pass it is for wait for it, so none reads the seams
// of the pass before, and the pixels are those of the bands run one by one.
TEST(DemosaicDriver, AnInPlacePassStartsOnlyOnceItsSeamsAreCopied) {
    struct Hold {
        std::atomic<int> copies{0};
        static void Copying(void* context) {
            static_cast<Hold*>(context)->copies.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    };
    const ModelMosaic m = RandomMosaic(17, 64, 600, kCfaPatternGbrg, 4095);
    for (int budget : {4, 8})
        for (int method : {0, 1}) {
            SCOPED_TRACE(testing::Message() << budget << " threads, method " << method);
            Hold hold;
            DemosaicDriverSeam seam;
            seam.copyingSeams = Hold::Copying;
            seam.context = &hold;
            ScopedDemosaicSetup setup(budget, &seam);
            RawImageContext c;
            FillContext(c, m);
            ASSERT_EQ(DemosaicRawImage(c, method), 0);
            EXPECT_GT(hold.copies.load(), 0);
            EXPECT_EQ(FirstDifference(RgbOf(c), ModelDemosaic(m, method == 1, budget), m.innerWidth), "");
        }
}

}  // namespace
