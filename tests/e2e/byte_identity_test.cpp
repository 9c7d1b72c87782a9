// The DNG a conversion writes does not change when the engine gets faster:
// fixed fixtures are converted by the built `zandrith` and each DNG's digest,
// with the writing time masked, must equal the one recorded from the engine
// before its memory pool and parallel stages. The thread budget decides how
// the planes are split, so every run is pinned to two processors; the time
// zone is pinned so the masked stamp keeps its length.
//
// The last bits of the floating-point stages differ between processors (the
// primitives' build, the C library's own variants), so each case keeps the
// digests recorded on every processor the old engine ran on; a run passes
// when all of its DNGs match one of those recordings.
//
// The fixture CR2's own digest is recorded too: when the fixture writer
// changes, the test says so instead of blaming the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/dng/dng_readback.h"
#include "tests/fixtures/fixture_support.h"

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Masks every "YYYY-MM-DDTHH:MM:SS+hh:mm" (the preview's writing time).
void MaskTimeStamps(std::vector<uint8_t>& bytes) {
    static const char kShape[] = "dddd-dd-ddTdd:dd:dd+dd:dd";
    const size_t n = sizeof kShape - 1;
    for (size_t i = 0; i + n <= bytes.size(); ++i) {
        bool match = true;
        for (size_t k = 0; k < n && match; ++k) {
            const uint8_t c = bytes[i + k];
            match = kShape[k] == 'd' ? IsDigit(c) : kShape[k] == '+' ? (c == '+' || c == '-') : c == uint8_t(kShape[k]);
        }
        if (!match) continue;
        for (size_t k = 0; k < n; ++k)
            if (kShape[k] == 'd') bytes[i + k] = '0';
        i += n - 1;
    }
}

std::string Digest(const std::vector<uint8_t>& bytes) {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a, 64 bits
    for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    std::ostringstream out;
    out << bytes.size() << ':' << std::hex << h;
    return out.str();
}

std::string DngDigest(const fs::path& dng) {
    std::vector<uint8_t> bytes = ReadAll(dng);
    MaskTimeStamps(bytes);
    return Digest(bytes);
}

// Two processors of this process's own set, as a taskset list; empty when
// it has fewer.
std::string TwoProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
    std::string list;
    int found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        list += (found++ ? "," : "") + std::to_string(cpu);
    }
    return found == 2 ? list : std::string();
}

struct Fixture {
    const char* file;
    const char* arguments;  // for the fixture writer, beside the sample
    const char* rawDigest;
};

// One recording: a digest for each fixture, in order.
using Recording = std::vector<std::string>;

struct IdentityCase {
    const char* name;
    bool fullSize;  // too slow for the sanitizer configuration
    const char* options;
    std::vector<Fixture> fixtures;  // converted together, in one run
    // The first processor's recording, then the one of an AVX-512 processor
    // with FP16 (Sapphire Rapids), whose engine gives other last bits.
    std::vector<Recording> recordings;
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

const Fixture kFull800 = {"IMG_0001.CR2", "--body 'EOS 6D' --iso 800", "8839409:16689ea607ea3035"};
const Fixture kCrop800 = {"IMG_0002.CR2", "--body 'EOS 6D' --iso 800 --left 1200 --top 800 --width 640 --height 480",
                          "569141:ec99df8ffd9cc378"};
const Fixture kCrop3200 = {"IMG_0003.CR2", "--body 'EOS 6D' --iso 3200 --left 400 --top 1000 --width 512 --height 384",
                           "358308:de8fb9a5ff69bb28"};

// The first crop again under another name: a third job.
const Fixture kCrop800Again = {"IMG_0004.CR2", kCrop800.arguments, kCrop800.rawDigest};

const Recording kTwoCrops[] = {{"1093806:5bb7c41cbe2913ee", "672211:9bad18839d6ee0f8"},
                               {"1093563:72b6077d1bc9cb8c", "672214:10e20af0083bf05"}};

const IdentityCase kCases[] = {
    {"FullSizeIso800", true, "", {kFull800}, {{"23146265:7cf479fb70738a8f"}, {"23145496:1bbf15655851f8cd"}}},
    // Two jobs on one worker: the second one runs on recycled memory.
    {"TwoCropsOneWorker", false, "", {kCrop800, kCrop3200}, {kTwoCrops[0], kTwoCrops[1]}},
    // Three jobs on one worker: the second keeps the first's pages and moves
    // none of them.
    {"ThreeCropsOneWorker",
     false,
     "",
     {kCrop800, kCrop3200, kCrop800Again},
     {{"1093806:5bb7c41cbe2913ee", "672211:9bad18839d6ee0f8", "1093806:25f8252611633444"},
      {"1093563:72b6077d1bc9cb8c", "672214:10e20af0083bf05", "1093563:7feeaac93d81db76"}}},
    // Two workers at once.
    {"TwoCropsTwoWorkers", false, "--set batchImagesOneByOne=NO", {kCrop800, kCrop3200}, {kTwoCrops[0], kTwoCrops[1]}},
    {"TwoCrops16BitsLensApplied",
     false,
     "--set dngOptions_bitDepth=1 --set rawOptions_lensCorrectionsType=2",
     {kCrop800, kCrop3200},
     {{"1325536:d3eca7ab53e5e984", "819218:a295439bc9b998e0"}, {"1325364:8379dad5011b45e", "819249:468566819c1b4152"}}},
};

class ByteIdentityTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(ByteIdentityTest, DngDigestsAreUnchanged) {
    const IdentityCase& c = GetParam();
#if defined(ZANDRITH_SANITIZED)
    if (c.fullSize) GTEST_SKIP() << "a full-size conversion is left to the release configuration";
#endif
    if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    const std::string cpus = TwoProcessors();
    if (cpus.empty()) GTEST_SKIP() << "fewer than two processors";

    TempFile place("marker");
    const fs::path folder = fs::path(place.Path()).parent_path() / "raw";
    fs::create_directories(folder / "config");
    for (const Fixture& f : c.fixtures) {
        const fs::path raw = folder / f.file;
        ASSERT_EQ(RunStatus(std::string(CR2_FIXTURE_EXECUTABLE) + " --source " + Quoted(ZANDRITH_SAMPLE_CR2) + " " +
                            f.arguments + " " + Quoted(raw) + " >/dev/null")
                      .exitStatus,
                  0);
        ASSERT_EQ(Digest(ReadAll(raw)), f.rawDigest) << f.file << ": the fixture writer changed; record new digests";
    }
    const CommandRun run = RunStatus("TZ=UTC XDG_CONFIG_HOME=" + Quoted(folder / "config") + " taskset -c " + cpus +
                                     " " + ZANDRITH_EXECUTABLE + " " + c.options + " " + Quoted(folder) + " 2>&1");
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    Recording digests;
    for (const Fixture& f : c.fixtures) digests.push_back(DngDigest((folder / f.file).replace_extension(".dng")));
    EXPECT_THAT(c.recordings, ::testing::Contains(digests))
        << "the DNGs' digests match no recording: " << ::testing::PrintToString(digests);
}

INSTANTIATE_TEST_SUITE_P(Cases, ByteIdentityTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
