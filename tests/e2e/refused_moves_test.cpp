// Whole conversions, every stage on, while the system refuses some of the
// block pool's page moves as it does under an address-space or commit
// limit (the destination unmapped, then ENOMEM): every file converts, its
// DNG the one a run without refusals writes. The jobs run through the worker in this process, one file per
// run, so that each is a worker's first job and moves its pages.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/processing_job.h"
#include "prims/core/block_pool.h"
#include "tests/dng/dng_readback.h"
#include "tests/fixtures/fixture_support.h"
#include "tests/support/job_log.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Masks every "YYYY-MM-DDTHH:MM:SS+hh:mm" (the time the DNG was written).
void MaskTimeStamps(std::vector<uint8_t>& bytes) {
    static const char kShape[] = "dddd-dd-ddTdd:dd:dd+dd:dd";
    const size_t n = sizeof kShape - 1;
    auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
    for (size_t i = 0; i + n <= bytes.size(); ++i) {
        bool match = true;
        for (size_t k = 0; k < n && match; ++k) {
            const uint8_t c = bytes[i + k];
            match = kShape[k] == 'd' ? digit(c) : kShape[k] == '+' ? (c == '+' || c == '-') : c == uint8_t(kShape[k]);
        }
        if (!match) continue;
        for (size_t k = 0; k < n; ++k)
            if (kShape[k] == 'd') bytes[i + k] = '0';
        i += n - 1;
    }
}

// The system's calls, but every so many moves between a job's buffers
// refused as the system refuses them (the destination unmapped, then
// ENOMEM): the first step of a move, to its scratch range, or where
// secondToo is set, the second, from there to the buffer, with mappings
// again refused too. With cachedToo every move of cached pages into a new
// block is refused as well, before anything is unmapped (as at the limit
// on mappings): each such block keeps its fresh pages, zeros where they
// would have held an earlier buffer's bytes.
struct Refusals {
    int every = 0;  // 0: none refused
    bool secondToo = false;
    bool cachedToo = false;
    int moves = 0, refused = 0;
    void* scratch = nullptr;
};
Refusals gRefusals;

void* RefusingRemap(void* from, size_t bytes, int flags, void* to) {
    Refusals& r = gRefusals;
    const bool first = (flags & MREMAP_DONTUNMAP) != 0;
    if (first) r.scratch = to;
    const bool second = !first && from == r.scratch;
    const bool cached = !first && !second;
    if ((r.cachedToo && cached) || (r.every > 0 && (r.secondToo ? second : first) && ++r.moves % r.every == 0)) {
        ++r.refused;
        if (!cached) munmap(to, bytes);
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return mremap(from, bytes, bytes, flags, to);
}

void* RefusingMap(void* at, size_t bytes) {
    if (gRefusals.secondToo) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
}

const prim_pool::KernelCalls kRefusingCalls{RefusingRemap, RefusingMap, nullptr};

class LogDisplay : public StatusDisplay {
public:
    void showStatus(const StatusDisplayState&) override {}
    void showLogLine(const std::string& line, int32_t) override { log += line; }
    std::string log;
};

// The application with the real engine and default options, one worker,
// settings in memory; the file's DNG beside it. Returns the log.
std::string Convert(const fs::path& input) {
    MainQueue mainQueue;
    NotificationCenter center;
    UserDefaults defaults{std::string()};
    LogDisplay display;
    AppServices services;
    services.mainQueue = &mainQueue;
    services.notificationCenter = &center;
    services.display = &display;
    services.defaults = &defaults;
    services.physicalCoreCount = [] { return 1; };
    AppDelegate app(services);
    app.applicationWillFinishLaunching();
    EXPECT_TRUE(app.applicationDidFinishLaunching());
    auto* job = new ZandrithProcessingJob;
    job->mOptions = app.mConversionOptions;
    job->mInputFileName = wxFileName(wxString::FromUTF8(input.string()));
    job->mOutputFileName =
        wxFileName(wxString::FromUTF8(input.parent_path().string()), wxString::FromUTF8(input.stem().string()), "dng");
    app.addJobToProcessingQueue(job);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        mainQueue.Drain();
        if (app.jobsInHand() == 0 || std::chrono::steady_clock::now() > giveUp) break;
        mainQueue.WaitForBlocks(50);
    }
    mainQueue.Drain();
    EXPECT_EQ(app.jobsInHand(), 0u) << "the job hangs";
    app.applicationWillTerminate();
    mainQueue.Drain();
    EXPECT_EQ(ErrorsWithoutCause(display.log), std::vector<std::string>{}) << display.log;
    return display.log;
}

class RefusedMoves : public ::testing::Test {
protected:
    void SetUp() override {
        if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool moves no pages";
        if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
        folder = fs::path(place.Path()).parent_path();
        // An EOS 6D file of the 30D's sensor data (8.5 MP), copied under
        // three names into a folder per run.
        const fs::path raw = folder / "source.CR2";
        ASSERT_EQ(
            RunStatus(std::string(CR2_FIXTURE_EXECUTABLE) + " --body 'EOS 6D' " + Quoted(raw.string()) + " >/dev/null")
                .exitStatus,
            0);
        for (const char* run : {"plain", "refused", "fresh"}) {
            fs::create_directories(folder / run);
            for (const std::string& name : kNames) fs::copy_file(raw, folder / run / (name + ".CR2"));
        }
        gRefusals = Refusals{};
    }
    void TearDown() override { prim_pool::SetKernelCallsForTesting(nullptr); }

    const std::vector<std::string> kNames{"IMG_0001", "IMG_0002", "IMG_0003"};
    TempFile place{"refused"};
    fs::path folder;
};

// And no stage reads a buffer before writing it: new blocks of fresh pages
// in place of cached ones give the same DNGs too.
TEST_F(RefusedMoves, EveryFileConvertsToTheSameDng) {
    prim_pool::SetKernelCallsForTesting(&kRefusingCalls);
    int cachedRefused = 0;
    for (const char* run : {"plain", "refused", "fresh"}) {
        gRefusals = Refusals{};
        gRefusals.every = std::string(run) == "refused" ? 3 : 0;
        gRefusals.cachedToo = std::string(run) == "fresh";
        for (const std::string& name : kNames) {
            const std::string log = Convert(folder / run / (name + ".CR2"));
            EXPECT_NE(log.find(name + ".CR2: Success. Saved to"), std::string::npos) << run << "\n" << log;
        }
        // Moves between a job's buffers were refused, at a call's first
        // move and in the middle of one; or new blocks were mapped afresh.
        if (std::string(run) == "refused") {
            EXPECT_GE(gRefusals.refused, 2);
        }
        if (std::string(run) == "fresh") cachedRefused = gRefusals.refused;
    }
    EXPECT_GE(cachedRefused, 1);
    for (const std::string& name : kNames) {
        std::vector<uint8_t> plain = ReadAll(folder / "plain" / (name + ".dng"));
        ASSERT_FALSE(plain.empty()) << name;
        MaskTimeStamps(plain);
        for (const char* run : {"refused", "fresh"}) {
            std::vector<uint8_t> other = ReadAll(folder / run / (name + ".dng"));
            MaskTimeStamps(other);
            EXPECT_TRUE(plain == other) << name << ": the DNGs differ, " << run;
        }
    }
}

// A move whose buffer is left with a hole (its second step refused, and
// the range not mapped again): nothing writes the buffer, the file ends
// with its line, and the next files go on.
TEST_F(RefusedMoves, AHoledBufferEndsItsFileOnly) {
    prim_pool::SetKernelCallsForTesting(&kRefusingCalls);
    gRefusals.every = 1;
    gRefusals.secondToo = true;
    for (const std::string& name : kNames) {
        const std::string log = Convert(folder / "refused" / (name + ".CR2"));
        EXPECT_NE(log.find(name + ".CR2: ERROR"), std::string::npos) << log;
        EXPECT_NE(log.find("memory"), std::string::npos) << log;
    }
    EXPECT_GE(gRefusals.refused, 3);
    prim_pool::SetKernelCallsForTesting(nullptr);
    const std::string log = Convert(folder / "plain" / (kNames[0] + ".CR2"));
    EXPECT_NE(log.find(kNames[0] + ".CR2: Success. Saved to"), std::string::npos) << log;
}

}  // namespace
