// The DNG a conversion writes does not change when the engine gets faster:
// fixed fixtures are converted by the built `zandrith` and each DNG is
// compared with the one reference its case keeps. The thread budget decides
// how the planes are split, so every run is pinned to two processors; the
// time zone is pinned so the masked stamp keeps its length.
//
// What must be exact is compared exactly: every directory entry (the lens
// opcodes among them) but the writing time and the offsets and byte counts
// that follow the compressed sizes, and every image that is not a picture (a
// transparency mask). The pictures, the processed image and its previews,
// come out of floating-point stages whose last bits follow the processor:
// the primitives' build (fused multiply-adds in the AVX2 and AVX-512 builds,
// the SSSE3 build's own rounding) and the maker's approximate reciprocals.
// Each picture is compared with its reference by statistics, per channel:
// the mean and the detail (mean absolute difference of neighbouring samples)
// over the whole picture and over each block of it, each within a tolerance
// (a fraction of the picture's full scale) a clear margin above what the five
// builds, with and without the C library's FMA variants, were measured to
// differ by, and far below a visible change. A run prints how much of its
// tolerance each DNG used.
//
// ZANDRITH_BYTE_IDENTITY_RECORD=1 writes the pictures' references anew
// (tests/e2e/byte_identity/); the entries' digests are printed on a mismatch.
// The fixture CR2's own digest is recorded too: when the fixture writer
// changes, the test says so instead of blaming the engine.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/dng/dng_readback.h"
#include "tests/e2e/dng_contents.h"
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

// FNV-1a, 64 bits.
struct Fnv {
    uint64_t h = 0xcbf29ce484222325ull;
    void Add(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    }
    void Add(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            const uint8_t b = uint8_t(v >> (8 * i));
            Add(&b, 1);
        }
    }
};

std::string Digest(const std::vector<uint8_t>& bytes) {
    Fnv f;
    f.Add(bytes.data(), bytes.size());
    std::ostringstream out;
    out << bytes.size() << ':' << std::hex << f.h;
    return out.str();
}

// NewSubFileType: 0 the processed image, 1 a preview or the thumbnail.
uint32_t SubFileType(const DngDirectory& d) {
    const DngEntry* e = d.Find(254);
    if (!e || e->type != 4 || e->value.size() != 4) return UINT32_MAX;
    return uint32_t(e->value[0]) | uint32_t(e->value[1]) << 8 | uint32_t(e->value[2]) << 16 |
           uint32_t(e->value[3]) << 24;
}

bool IsPicture(const DngDirectory& d) { return !d.image.samples.empty() && SubFileType(d) <= 1; }

// Everything that must come out the same on every processor: each
// directory's entries (the writing time masked, the data's offsets and byte
// counts left out) and the samples of every image that is not a picture.
std::string ExactDigest(const DngContents& dng) {
    Fnv f;
    uint64_t entries = 0;
    for (const DngDirectory& d : dng.directories) {
        f.Add(reinterpret_cast<const uint8_t*>(d.name.data()), d.name.size() + 1);
        for (const DngEntry& e : d.entries) {
            f.Add(e.tag, 2);
            f.Add(e.type, 2);
            f.Add(e.count, 4);
            ++entries;
            if (IsDataLayoutTag(e.tag)) continue;
            std::vector<uint8_t> value = e.value;
            MaskTimeStamps(value);
            f.Add(value.data(), value.size());
        }
        if (!d.image.samples.empty() && !IsPicture(d))
            for (uint16_t s : d.image.samples) f.Add(s, 2);
    }
    std::ostringstream out;
    out << entries << ':' << std::hex << f.h;
    return out.str();
}

// ---- Pictures by statistics ----

struct ChannelStats {
    double mean = 0;
    double detail = 0;
};

struct PictureStats {
    std::string directory;
    uint32_t width = 0, height = 0, channels = 0, bits = 0;
    uint32_t side = 0;                 // of a block, in pixels
    std::vector<ChannelStats> whole;   // per channel
    std::vector<ChannelStats> blocks;  // block by block, row by row, then per channel
};

// Blocks of 32 pixels, larger for large pictures so that a reference stays
// a few thousand numbers.
uint32_t BlockSide(uint32_t width, uint32_t height) { return 32 * ((std::max(width, height) + 1023) / 1024); }

PictureStats Measure(const DngDirectory& d) {
    const DngImage& im = d.image;
    PictureStats s;
    s.directory = d.name;
    s.width = im.width;
    s.height = im.height;
    s.channels = im.channels;
    s.bits = im.bits;
    s.side = BlockSide(im.width, im.height);
    const uint32_t across = (im.width + s.side - 1) / s.side, down = (im.height + s.side - 1) / s.side;
    const uint32_t C = im.channels;
    struct Sums {
        int64_t value = 0, detail = 0, pixels = 0, pairs = 0;
    };
    std::vector<Sums> whole(C), blocks(size_t(across) * down * C);
    auto at = [&](uint32_t x, uint32_t y, uint32_t c) {
        return int64_t(im.samples[(size_t(y) * im.width + x) * C + c]);
    };
    for (uint32_t y = 0; y < im.height; ++y) {
        for (uint32_t x = 0; x < im.width; ++x) {
            const size_t block = size_t(y / s.side) * across + x / s.side;
            for (uint32_t c = 0; c < C; ++c) {
                Sums& w = whole[c];
                Sums& b = blocks[block * C + c];
                const int64_t v = at(x, y, c);
                w.value += v, ++w.pixels, b.value += v, ++b.pixels;
                // Pairs across a block's edge count for the whole picture only.
                if (x + 1 < im.width) {
                    const int64_t dv = std::abs(v - at(x + 1, y, c));
                    w.detail += dv, ++w.pairs;
                    if ((x + 1) % s.side != 0) b.detail += dv, ++b.pairs;
                }
                if (y + 1 < im.height) {
                    const int64_t dv = std::abs(v - at(x, y + 1, c));
                    w.detail += dv, ++w.pairs;
                    if ((y + 1) % s.side != 0) b.detail += dv, ++b.pairs;
                }
            }
        }
    }
    auto stats = [](const Sums& u) {
        return ChannelStats{double(u.value) / double(std::max<int64_t>(u.pixels, 1)),
                            double(u.detail) / double(std::max<int64_t>(u.pairs, 1))};
    };
    for (const Sums& u : whole) s.whole.push_back(stats(u));
    for (const Sums& u : blocks) s.blocks.push_back(stats(u));
    return s;
}

std::vector<PictureStats> MeasurePictures(const DngContents& dng) {
    std::vector<PictureStats> pictures;
    for (const DngDirectory& d : dng.directories)
        if (IsPicture(d)) pictures.push_back(Measure(d));
    return pictures;
}

// Block values are kept in 64ths of a level, the whole picture's to 1/10000
// of a level: far finer than any tolerance below.
void WriteReference(const fs::path& path, const std::vector<PictureStats>& pictures) {
    std::ofstream out(path);
    out << "# The pictures of one DNG of test_e2e_byte_identity: per picture its directory, size, channels,\n"
           "# bits and block side; each channel's mean and detail over the whole picture in levels; then a\n"
           "# line per row of blocks, each block's mean and detail per channel in 64ths of a level.\n";
    for (const PictureStats& p : pictures) {
        out << "picture " << p.directory << ' ' << p.width << ' ' << p.height << ' ' << p.channels << ' ' << p.bits
            << ' ' << p.side << "\nwhole";
        for (const ChannelStats& c : p.whole)
            out << std::fixed << std::setprecision(4) << ' ' << c.mean << ' ' << c.detail;
        const size_t perRow = size_t((p.width + p.side - 1) / p.side) * p.channels;
        for (size_t i = 0; i < p.blocks.size(); ++i) {
            out << (i % perRow == 0 ? "\nblocks" : "") << ' ' << std::lround(p.blocks[i].mean * 64) << ' '
                << std::lround(p.blocks[i].detail * 64);
        }
        out << '\n';
    }
}

// The pictures a reference file describes; empty when it cannot be read.
std::vector<PictureStats> ReadReference(const fs::path& path) {
    std::ifstream in(path);
    std::vector<PictureStats> pictures;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "picture") {
            PictureStats p;
            words >> p.directory >> p.width >> p.height >> p.channels >> p.bits >> p.side;
            pictures.push_back(p);
        } else if (kind == "whole" && !pictures.empty()) {
            for (ChannelStats c; words >> c.mean >> c.detail;) pictures.back().whole.push_back(c);
        } else if (kind == "blocks" && !pictures.empty()) {
            for (ChannelStats c; words >> c.mean >> c.detail;)
                pictures.back().blocks.push_back(ChannelStats{c.mean / 64, c.detail / 64});
        }
    }
    return pictures;
}

// Largest differences allowed, as fractions of the picture's full scale.
// Every case under each of the five builds, with and without the C library's
// FMA variants, against references recorded with the AVX-512 build, differed
// by at most a third of these: the figures after each.
struct Tolerance {
    double wholeMean, wholeDetail, blockMean, blockDetail;
};
// The processed image: 1e-5 is 0.16 of a 14-bit level, 6e-5 one level.
constexpr Tolerance kImageTolerance{1e-5,    // 3.0e-6 (SSSE3 build)
                                    4.5e-5,  // 1.43e-5 (SSE4 and AVX)
                                    6e-5,    // 1.6e-5 (SSSE3)
                                    3e-4};   // 7.4e-5 (SSE4 and AVX)
// The previews and the thumbnail: 8-bit renderings of it, the previews
// through JPEG, whose quantisation turns a last-bit difference into a level
// here and there; 5e-3 is 1.3 levels.
constexpr Tolerance kPreviewTolerance{7.5e-5,  // 2.4e-5 (SSE4 and AVX)
                                      3e-5,    // 9.4e-6 (SSSE3)
                                      5e-3,    // 1.54e-3 (SSSE3)
                                      2e-3};   // 6.3e-4 (SSSE3)

struct Comparison {
    std::vector<std::string> problems;
    double largestUse = 0;  // the largest difference as a share of its tolerance
    std::string largestWhat;
};

void CompareValue(Comparison& r, const std::string& what, double measured, double reference, double allowed) {
    const double use = std::fabs(measured - reference) / allowed;
    if (use > r.largestUse) {
        r.largestUse = use;
        r.largestWhat = what;
    }
    if (use > 1.0 && r.problems.size() < 8) {
        std::ostringstream text;
        text << what << ": " << measured << " against " << reference << " (allowed " << allowed << ")";
        r.problems.push_back(text.str());
    }
}

Comparison ComparePictures(const std::vector<PictureStats>& measured, const std::vector<PictureStats>& reference,
                           const DngContents& dng) {
    Comparison r;
    if (measured.size() != reference.size()) {
        r.problems.push_back(std::to_string(measured.size()) + " pictures, the reference has " +
                             std::to_string(reference.size()));
        return r;
    }
    for (size_t i = 0; i < measured.size(); ++i) {
        const PictureStats& m = measured[i];
        const PictureStats& ref = reference[i];
        if (m.directory != ref.directory || m.width != ref.width || m.height != ref.height ||
            m.channels != ref.channels || m.bits != ref.bits || m.side != ref.side ||
            m.whole.size() != ref.whole.size() || m.blocks.size() != ref.blocks.size()) {
            r.problems.push_back(m.directory + ": another picture than the reference's " + ref.directory);
            continue;
        }
        bool image = false;
        for (const DngDirectory& d : dng.directories)
            if (d.name == m.directory) image = SubFileType(d) == 0;
        const Tolerance& t = image ? kImageTolerance : kPreviewTolerance;
        const double scale = std::ldexp(1.0, int(m.bits)) - 1;
        for (uint32_t c = 0; c < m.channels; ++c) {
            const std::string where = m.directory + " channel " + std::to_string(c);
            CompareValue(r, where + " mean", m.whole[c].mean, ref.whole[c].mean, t.wholeMean * scale);
            CompareValue(r, where + " detail", m.whole[c].detail, ref.whole[c].detail, t.wholeDetail * scale);
        }
        for (size_t b = 0; b < m.blocks.size(); ++b) {
            const std::string where =
                m.directory + " block " + std::to_string(b / m.channels) + " channel " + std::to_string(b % m.channels);
            CompareValue(r, where + " mean", m.blocks[b].mean, ref.blocks[b].mean, t.blockMean * scale);
            CompareValue(r, where + " detail", m.blocks[b].detail, ref.blocks[b].detail, t.blockDetail * scale);
        }
    }
    return r;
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

// What one fixture's DNG must give.
struct Expected {
    const char* exact;     // ExactDigest
    const char* pictures;  // the reference file of its pictures' statistics
};

struct IdentityCase {
    const char* name;
    bool fullSize;  // too slow for the sanitizer configuration
    const char* options;
    std::vector<Fixture> fixtures;   // converted together, in one run
    std::vector<Expected> expected;  // for each fixture, in order
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

const Fixture kFull800 = {"IMG_0001.CR2", "--body 'EOS 6D' --iso 800", "8839409:16689ea607ea3035"};
const Fixture kCrop800 = {"IMG_0002.CR2", "--body 'EOS 6D' --iso 800 --left 1200 --top 800 --width 640 --height 480",
                          "569141:ec99df8ffd9cc378"};
const Fixture kCrop3200 = {"IMG_0003.CR2", "--body 'EOS 6D' --iso 3200 --left 400 --top 1000 --width 512 --height 384",
                           "358308:de8fb9a5ff69bb28"};

// The first crop again under another name: a third job.
const Fixture kCrop800Again = {"IMG_0004.CR2", kCrop800.arguments, kCrop800.rawDigest};

const Expected kCrop800Default = {"96:99d33368ff673f00", "crop800-default.txt"};
const Expected kCrop3200Default = {"96:1f77f60aef65c9e5", "crop3200-default.txt"};

const IdentityCase kCases[] = {
    {"FullSizeIso800", true, "", {kFull800}, {{"96:adb93c87ea227b10", "full800-default.txt"}}},
    // Two jobs on one worker: the second one runs on recycled memory.
    {"TwoCropsOneWorker", false, "", {kCrop800, kCrop3200}, {kCrop800Default, kCrop3200Default}},
    // Three jobs on one worker: the second keeps the first's pages and moves
    // none of them.
    {"ThreeCropsOneWorker",
     false,
     "",
     {kCrop800, kCrop3200, kCrop800Again},
     {kCrop800Default, kCrop3200Default, {"96:bd48ac1ab87544ce", kCrop800Default.pictures}}},
    // Two workers at once.
    {"TwoCropsTwoWorkers",
     false,
     "--set batchImagesOneByOne=NO",
     {kCrop800, kCrop3200},
     {kCrop800Default, kCrop3200Default}},
    {"TwoCrops16BitsLensApplied",
     false,
     "--set dngOptions_bitDepth=1 --set rawOptions_lensCorrectionsType=2",
     {kCrop800, kCrop3200},
     {{"95:e2b33a0c1ecf5529", "crop800-16bit-lens.txt"}, {"95:7edbaaf78ae62442", "crop3200-16bit-lens.txt"}}},
};

class ByteIdentityTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(ByteIdentityTest, DngsMatchTheirReferences) {
    const IdentityCase& c = GetParam();
#if defined(ZANDRITH_SANITIZED)
    if (c.fullSize) GTEST_SKIP() << "a full-size conversion is left to the release configuration";
#endif
    if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    const std::string cpus = TwoProcessors();
    if (cpus.empty()) GTEST_SKIP() << "fewer than two processors";
    ASSERT_EQ(c.fixtures.size(), c.expected.size());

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

    const char* record = std::getenv("ZANDRITH_BYTE_IDENTITY_RECORD");
    for (size_t i = 0; i < c.fixtures.size(); ++i) {
        const fs::path dngPath = (folder / c.fixtures[i].file).replace_extension(".dng");
        const std::string name = dngPath.filename().string();
        const DngContents dng = ReadDngContents(ReadAll(dngPath));
        ASSERT_EQ(dng.error, "") << name;
        EXPECT_EQ(ExactDigest(dng), c.expected[i].exact) << name << ": its entries or exact data changed";

        const fs::path referencePath = fs::path(BYTE_IDENTITY_REFERENCES) / c.expected[i].pictures;
        const std::vector<PictureStats> pictures = MeasurePictures(dng);
        if (record && std::string(record) == "1") WriteReference(referencePath, pictures);
        const std::vector<PictureStats> reference = ReadReference(referencePath);
        ASSERT_FALSE(reference.empty()) << referencePath << " holds no picture";
        const Comparison result = ComparePictures(pictures, reference, dng);
        std::string problems;
        for (const std::string& p : result.problems) problems += "\n  " + p;
        EXPECT_TRUE(result.problems.empty())
            << name << "'s pictures differ from " << c.expected[i].pictures << ":" << problems;
        std::cout << name << ": the pictures used at most " << std::fixed << std::setprecision(0)
                  << result.largestUse * 100 << "% of their tolerance (" << result.largestWhat << ")\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ByteIdentityTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
