// The raw readers photographers use, on our files: every CR2 fixture body
// opens in darktable, a re-wrapped fixture shows no masked sample, and every
// output option's DNG renders in LibRaw, RawTherapee and darktable as that
// reader renders the 16-bit lossless DNG of the same conversion. A reader
// that is not installed is skipped with a message.
#include <gtest/gtest.h>
#include <libraw/libraw.h>
#include <sched.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "tests/camera/lens_record_writer.h"
#include "tests/dng/dng_readback.h"
#include "tests/e2e/reader_renders.h"
#include "tests/fixtures/fixture_support.h"
#include "tests/support/processors.h"

namespace fs = std::filesystem;

namespace {

const Reader kReaders[] = {Reader::kLibRaw, Reader::kRawTherapee, Reader::kDarktable};

// A reader of the table, rendering from `inputDir` into `folder`.
ReaderRun TableReader(Reader r, const std::string& inputDir, const std::string& folder, uint32_t maxSide = 0) {
    ReaderRun run;
    run.name = ReaderName(r);
    run.folder = folder;
    run.command = [=](const std::vector<std::string>& names, unsigned threads, const std::string& log) {
        return RenderCommand(r, inputDir, names, folder, folder + "/home", threads, log, maxSide);
    };
    run.render = [=](const std::string& name) { return RenderPath(r, folder, name); };
    return run;
}

// Renders `names` of `inputDir` with every installed reader, each into its
// own folder under `top` (its messages in log.txt there); the readers that
// are missing are named, a crash that repeats on a file alone fails the test.
std::map<Reader, std::string> RenderWithEveryReader(const fs::path& top, const fs::path& inputDir,
                                                    const std::vector<std::string>& names) {
    std::map<Reader, std::string> outputs;
    std::vector<ReaderRun> runs;
    for (Reader r : kReaders) {
        const std::string missing = ReaderMissing(r);
        if (!missing.empty()) {
            std::printf("%s: skipped, %s\n", ReaderName(r), missing.c_str());
            continue;
        }
        const fs::path out = top / (std::string("render-") + ReaderName(r));
        fs::create_directories(out / "home");
        outputs[r] = out.string();
        runs.push_back(TableReader(r, inputDir.string(), out.string()));
    }
    for (const std::string& failure : RunReaders(runs, names)) ADD_FAILURE() << failure;
    return outputs;
}

// ---- Readers' runs ------------------------------------------------------------

// A stand-in reader: its folder, its threads, what it does, then the names.
// A render is NAME.render ("threads names-in-run readers-started"), or
// NAME_01.render beside one already there, as darktable names its renders;
// runs.txt counts the names of each run. A run holds busy/ for a moment
// (overlaps.txt names it when another held it); "together" waits for the
// three readers of the share cases to have started.
const char kStandIn[] = R"sh(folder=$1 threads=$2 what=$3
shift 3
top=${folder%/*}
echo $# >>"$folder/runs.txt"
if mkdir "$top/busy" 2>/dev/null; then sleep 0.3; rmdir "$top/busy"; else echo "$folder" >>"$top/overlaps.txt"; fi
touch "$folder.started"
if [ "$what" = together ]; then
    i=0
    while [ "$(ls "$top" | grep -c '\.started$')" -lt 3 ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
fi
seen=$(ls "$top" | grep -c '\.started$')
for name in "$@"; do
    [ "$what" = "fail $name" ] && exit 1
    out="$folder/$name.render"
    [ -e "$out" ] && out="$folder/${name}_01.render"
    echo "$threads $# $seen" >"$out"
    case $what in
        "segv $name") kill -SEGV $$ ;;
        "abrt $name") kill -ABRT $$ ;;
        batch) [ $# -gt 1 ] && kill -SEGV $$ ;;
    esac
done
)sh";

// How the stand-in's crash reaches the runner: through the shell that ran
// it (the shell's status 128 + n), or as the end of that shell itself.
enum class CrashSeen { kByItsShell, kAsTheShell };

ReaderRun StandIn(const fs::path& script, const fs::path& folder, const std::string& what, CrashSeen seen) {
    fs::create_directories(folder);
    ReaderRun run;
    run.name = "stand-in";
    run.folder = folder.string();
    run.command = [=](const std::vector<std::string>& names, unsigned threads, const std::string& log) {
        std::string command = seen == CrashSeen::kAsTheShell ? "exec sh " : "sh ";
        command += Quoted(script.string()) + " " + Quoted(folder.string()) + " " + std::to_string(threads) + " " +
                   Quoted(what);
        for (const std::string& n : names) command += " " + n;
        command += " >" + Quoted(log) + " 2>&1";
        return seen == CrashSeen::kAsTheShell ? command : command + "; exit $?";
    };
    run.render = [=](const std::string& name) { return (folder / (name + ".render")).string(); };
    return run;
}

std::string Contents(const fs::path& path) { return RunCommand("cat " + Quoted(path.string()) + " 2>/dev/null"); }

// A crash fails the test only when it comes back on the file alone; each
// file's render then is that of its run alone, never one left by the crashed
// run; a reader's error is no crash and is not run again.
TEST(ReaderRuns, OnlyACrashOnAFileAloneFails) {
    struct Case {
        const char* name;
        const char* what;
        CrashSeen seen;
        const char* runs;     // runs.txt: the names of each run
        const char* failure;  // the start of the one failure, or null
        const char* renders;  // a.dng, b.dng, c.dng: rendered by the run of all (A), alone (1), not (-)
    };
    const unsigned t = unsigned(AvailableProcessors());
    const std::string all = std::to_string(t) + " 3", alone = std::to_string(t) + " 1";
    const Case cases[] = {
        {"no crash", "none", CrashSeen::kByItsShell, "3\n", nullptr, "A A A"},
        {"a crash of the batch alone", "batch", CrashSeen::kByItsShell, "3\n1\n1\n1\n", nullptr, "1 1 1"},
        {"a crash on one file, by its shell", "segv b.dng", CrashSeen::kByItsShell, "3\n1\n1\n1\n",
         "stand-in crashed on b.dng alone (signal 11, Segmentation fault)", "1 1 1"},
        {"a crash on one file, as the shell", "abrt b.dng", CrashSeen::kAsTheShell, "3\n1\n1\n1\n",
         "stand-in crashed on b.dng alone (signal 6, Aborted)", "1 1 1"},
        {"an error", "fail b.dng", CrashSeen::kByItsShell, "3\n", nullptr, "A - -"},
    };
    const std::vector<std::string> names = {"a.dng", "b.dng", "c.dng"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile place("stand-in.sh");
        const fs::path top = fs::path(place.Path()).parent_path();
        ASSERT_TRUE(place.Write(std::vector<uint8_t>(kStandIn, kStandIn + sizeof kStandIn - 1)));
        const fs::path folder = top / "reader";
        const std::vector<std::string> failures = RunReaders({StandIn(place.Path(), folder, c.what, c.seen)}, names);
        EXPECT_EQ(Contents(folder / "runs.txt"), c.runs);
        if (c.failure) {
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_EQ(failures[0].rfind(c.failure, 0), 0u) << failures[0];
        } else {
            EXPECT_TRUE(failures.empty()) << failures[0];
        }
        for (size_t i = 0; i < names.size(); ++i) {
            const char want = c.renders[2 * i];
            const std::string render = Contents(folder / (names[i] + ".render"));
            SCOPED_TRACE(names[i]);
            if (want == '-') {
                EXPECT_EQ(render, "");
            } else {
                EXPECT_EQ(render.substr(0, render.rfind(' ')), want == 'A' ? all : alone);
            }
            EXPECT_FALSE(fs::exists(folder / (names[i] + "_01.render")));
        }
    }
}

// Three readers on a test pinned to few processors: below four they run one
// after another with all of them each, from four on at once with a third
// each, never with more threads than the test has.
TEST(ReaderRuns, ReadersShareTheTestsProcessors) {
    cpu_set_t own;
    CPU_ZERO(&own);
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    struct Case {
        int processors;
        bool together;
        unsigned threads;
    };
    const Case cases[] = {{1, false, 1}, {2, false, 2}, {3, false, 3}, {4, true, 1}, {6, true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.processors) + " processors");
        if (CPU_COUNT(&own) < c.processors) {
            std::printf("%d processors: skipped, the test has %d\n", c.processors, CPU_COUNT(&own));
            continue;
        }
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < c.processors; ++cpu)
            if (CPU_ISSET(cpu, &own)) {
                CPU_SET(cpu, &some);
                ++n;
            }
        TempFile place("stand-in.sh");
        const fs::path top = fs::path(place.Path()).parent_path();
        ASSERT_TRUE(place.Write(std::vector<uint8_t>(kStandIn, kStandIn + sizeof kStandIn - 1)));
        std::vector<ReaderRun> readers;
        for (const char* r : {"r1", "r2", "r3"})
            readers.push_back(StandIn(place.Path(), top / r, c.together ? "together" : "none", CrashSeen::kByItsShell));
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        const std::vector<std::string> failures = RunReaders(readers, {"a.dng"});
        const bool noneOfNone = RunReaders({}, {"a.dng"}).empty();  // no reader installed
        ASSERT_EQ(sched_setaffinity(0, sizeof own, &own), 0);
        EXPECT_TRUE(noneOfNone);
        EXPECT_TRUE(failures.empty());
        for (const char* r : {"r1", "r2", "r3"}) {
            SCOPED_TRACE(r);
            const std::string render = Contents(top / r / "a.dng.render");
            unsigned threads = 0, count = 0, seen = 0;
            ASSERT_EQ(std::sscanf(render.c_str(), "%u %u %u", &threads, &count, &seen), 3) << render;
            EXPECT_EQ(threads, c.threads);
            if (c.together) {
                EXPECT_EQ(seen, 3u) << "the readers did not run at once";
            }
        }
        if (!c.together) {
            EXPECT_EQ(Contents(top / "overlaps.txt"), "") << "the readers ran at once";
        }
    }
}

// ---- Fixtures in darktable ---------------------------------------------------

// Every body of the fixture tool's list, as the tool writes it, opens in
// darktable (whose raw decoder wants the bodies' own IFD layout and makernote
// tags) and renders to an image of the scene.
TEST(FixturesInReaders, EveryCr2BodyOpensInDarktable) {
    if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    if (const std::string missing = ReaderMissing(Reader::kDarktable); !missing.empty()) GTEST_SKIP() << missing;
    TempFile place("fixtures");
    const fs::path top = fs::path(place.Path()).parent_path();
    const fs::path in = top / "in";
    fs::create_directories(in);
    std::vector<std::string> names;
    for (const Cr2Body& body : Cr2Bodies()) {
        std::string name = body.name;
        for (char& c : name)
            if (c == ' ') c = '_';
        name += ".CR2";
        ASSERT_EQ(
            RunStatus(std::string(CR2_FIXTURE_EXECUTABLE) + " --body " + Quoted(body.name) +
                      " --left 1200 --top 800 --width 512 --height 384 " + Quoted((in / name).string()) + " >/dev/null")
                .exitStatus,
            0);
        names.push_back(name);
    }
    const fs::path out = top / "render";
    fs::create_directories(out / "home");
    for (const std::string& failure :
         RunReaders({TableReader(Reader::kDarktable, in.string(), out.string(), 128)}, names))
        ADD_FAILURE() << failure;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        RgbImage image;
        std::string why;
        ASSERT_TRUE(ReadRgbTiff(RenderPath(Reader::kDarktable, out.string(), name), &image, &why))
            << why << "\n"
            << RunCommand("cat " + Quoted((out / "log.txt").string()));
        EXPECT_GE(std::max(image.width, image.height), 128u);
        double sum = 0;
        for (float v : image.samples) sum += v;
        EXPECT_GT(sum / double(image.samples.size()), 0.005);  // not black
    }
}

// The tool re-wraps the whole sample with the sample's active area as the
// body's visible area: every column and row inside it is exposed, above the
// level of the masked columns left of it (which vary by well under 1 %; the
// scene's darkest row lies 50 % above them).
TEST(FixturesInReaders, RewrappedVisibleAreaHoldsNoMaskedSample) {
    if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    TempFile fixture("IMG_0001.CR2");
    ASSERT_EQ(
        RunStatus(std::string(CR2_FIXTURE_EXECUTABLE) + " --body 'EOS 6D' " + Quoted(fixture.Path()) + " >/dev/null")
            .exitStatus,
        0);
    unsigned left = 0, top = 0, right = 0, bottom = 0;
    const std::string borders =
        RunCommand("exiftool -s -s -s -n -SensorLeftBorder -SensorTopBorder -SensorRightBorder -SensorBottomBorder " +
                   Quoted(fixture.Path()));
    ASSERT_EQ(std::sscanf(borders.c_str(), "%u %u %u %u", &left, &top, &right, &bottom), 4) << borders;

    LibRaw raw;
    ASSERT_EQ(raw.open_file(fixture.Path().c_str()), LIBRAW_SUCCESS);
    ASSERT_EQ(raw.unpack(), LIBRAW_SUCCESS);
    const uint32_t width = raw.imgdata.sizes.raw_width, height = raw.imgdata.sizes.raw_height;
    const uint32_t pitch = raw.imgdata.sizes.raw_pitch / 2;
    const uint16_t* samples = raw.imgdata.rawdata.raw_image;
    ASSERT_TRUE(left >= 8 && right < width && bottom < height && top < bottom) << borders;
    auto mean = [&](uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
        double sum = 0;
        for (uint32_t y = y0; y <= y1; ++y)
            for (uint32_t x = x0; x <= x1; ++x) sum += samples[size_t(y) * pitch + x];
        return sum / (double(x1 - x0 + 1) * (y1 - y0 + 1));
    };
    const double masked = mean(0, 7, top, bottom);
    for (uint32_t x = left; x <= right; ++x) ASSERT_GT(mean(x, x, top, bottom), 1.15 * masked) << "column " << x;
    for (uint32_t y = top; y <= bottom; ++y) ASSERT_GT(mean(left, right, y, y), 1.15 * masked) << "row " << y;
}

// ---- The readers table ---------------------------------------------------------

constexpr double kMeanRatioTolerance = 0.03;
constexpr double kPsnrFloor = 30.0;

// One output option. `reference` names the row whose DNG the render is
// compared with; `fault` holds, per reader, why that reader is known to
// render this option wrong (null: it must render it right).
struct ReaderRow {
    const char* name;
    const char* options;
    const char* reference;
    const char* fault[3];
};

// Readers' own faults, shown by their renders and named in docs/dng-output.md.
const char kRawTherapeeWhite[] =
    "RawTherapee replaces the DNG's white level (65535 after the linearization table) with its own white level "
    "for the camera model named by Make and Model (about 15100 for the EOS 6D at ISO 12800): 3 to 4.5x too "
    "bright, highlights blown";
const char kLossyCurve[] =
    "the reader ignores the linearization table of a lossy DNG (its render is the same without it) and decodes "
    "the 8-bit tiles through a curve of its own: a colour cast and the wrong brightness";

#define LENS_NONE " --set rawOptions_lensCorrectionsType=2"
#define LENS_OPCODES " --set rawOptions_lensCorrectionsType=0"
const ReaderRow kRows[] = {
    {"Lossless16", "--set dngOptions_compressionOption=90" LENS_NONE, nullptr, {}},
    {"Uncompressed16", "--set dngOptions_compressionOption=100" LENS_NONE, "Lossless16", {}},
    {"RawDepth", "--set dngOptions_compressionOption=80" LENS_NONE, "Lossless16", {}},
    {"Lossless10",
     "--set dngOptions_compressionOption=70" LENS_NONE,
     "Lossless16",
     {nullptr, kRawTherapeeWhite, nullptr}},
    {"Lossless8",
     "--set dngOptions_compressionOption=60" LENS_NONE,
     "Lossless16",
     {nullptr, kRawTherapeeWhite, nullptr}},
    {"Lossy97", "--set dngOptions_compressionOption=50" LENS_NONE, "Lossless16", {kLossyCurve, kLossyCurve, nullptr}},
    {"Lossy92", "--set dngOptions_compressionOption=25" LENS_NONE, "Lossless16", {kLossyCurve, kLossyCurve, nullptr}},
    {"MetadataOff",
     "--set dngOptions_compressionOption=80 --set dngOptions_preserveExif=NO --set dngOptions_preserveMakernote=NO "
     "--set dngOptions_preserveIptcXmp=NO" LENS_NONE,
     "Lossless16",
     {}},
    // Lens corrections left to the reader, against the 16-bit lossless DNG
    // of the same mode.
    {"LensOpcodes16", "--set dngOptions_compressionOption=90" LENS_OPCODES, nullptr, {}},
    {"LensOpcodes", "--set dngOptions_compressionOption=80" LENS_OPCODES, "LensOpcodes16", {}},
};

// None of the three readers applies the optional lens opcodes: the DNG
// renders as if no lens correction had been asked for, which
// docs/dng-output.md tells the photographer. Shown by the render being that of the same
// conversion without lens corrections.
constexpr double kSameRenderPsnr = 60.0;

// The fixture of the table: a 2-megapixel crop of the sample's sensor data
// as an EOS 6D at ISO 12800, with the float-plane stages off so that the
// table shows the DNG forms.
bool WriteTableFixture(const std::string& path) {
    Mosaic mosaic;
    if (!ReadSensorRegion(ZANDRITH_SAMPLE_CR2, 900, 600, 1728, 1152, 2, &mosaic)) return false;
    Cr2Spec spec = SpecForBody(*FindCr2Body("EOS 6D"), std::move(mosaic));
    spec.iso = 12800;
    // A lens record of this image's size with some barrel distortion and
    // vignetting, for the opcodes.
    SmallTablesSpec lens;
    lens.width = 1720;
    lens.height = 1140;
    lens.cropFactor = 1.0;
    lens.target.distortion = {1, -0.02, 0, 0};
    lens.target.vignette = {-0.2, 0, 0, 0, 0};
    LensTruth truth;
    const RecordBytes record = WriteSmallTablesRecord(lens, &truth);
    spec.makernoteExtra.push_back({0x4015, 7, record.Size(), record.Bytes()});
    return WriteCr2(spec).Save(path);
}

TEST(ReadersTable, EveryOptionRendersLikeTheLosslessDng) {
    if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    TempFile place("IMG_0001.CR2");
    const fs::path top = fs::path(place.Path()).parent_path();
    ASSERT_TRUE(WriteTableFixture(place.Path()));

    // One conversion per row, each in a folder and settings of its own.
    const fs::path dngs = top / "dngs";
    fs::create_directories(dngs);
    std::vector<std::string> names;
    for (const ReaderRow& row : kRows) {
        const fs::path folder = top / row.name;
        fs::create_directories(folder / "config");
        fs::copy_file(place.Path(), folder / "IMG_0001.CR2");
        const CommandRun run =
            RunStatus("XDG_CONFIG_HOME=" + Quoted((folder / "config").string()) + " " + ZANDRITH_EXECUTABLE +
                      " --set rawOptions_luminanceNoiseReductionLevel=1 --set rawOptions_colorNoiseReductionLevel=1"
                      " --set rawOptions_sharpeningLevel=1 " +
                      row.options + " " + Quoted((folder / "IMG_0001.CR2").string()) + " 2>&1");
        ASSERT_EQ(run.exitStatus, 0) << row.name << ": " << run.output;
        const std::string name = std::string(row.name) + ".dng";
        fs::copy_file(folder / "IMG_0001.dng", dngs / name);
        names.push_back(name);
    }
    const auto tags = RunCommand("exiftool -s -s -s -Make -Model " + Quoted((dngs / "MetadataOff.dng").string()));
    EXPECT_EQ(tags, "Canon\nCanon EOS 6D\n");
    const auto opcodes =
        RunCommand("exiftool -s -s -s -OpcodeList2 -OpcodeList3 " + Quoted((dngs / "LensOpcodes.dng").string()));
    EXPECT_EQ(opcodes, "FixVignetteRadial\nWarpRectilinear\n");

    const std::map<Reader, std::string> outputs = RenderWithEveryReader(top, dngs, names);
    if (outputs.empty()) GTEST_SKIP() << "no raw reader is installed";
    for (const auto& [reader, dir] : outputs) {
        const int r = int(reader);
        std::map<std::string, RgbImage> renders;
        for (const ReaderRow& row : kRows) {
            std::string why;
            if (!ReadRgbTiff(RenderPath(reader, dir, std::string(row.name) + ".dng"), &renders[row.name], &why))
                ADD_FAILURE() << ReaderName(reader) << " did not render " << row.name << ": " << why << "\n"
                              << RunCommand("tail -20 " + Quoted(dir + "/log.txt"));
        }
        for (const ReaderRow& row : kRows) {
            if (!row.reference) continue;
            SCOPED_TRACE(std::string(ReaderName(reader)) + ", " + row.name);
            const RgbImage& render = renders[row.name];
            const RgbImage& reference = renders[row.reference];
            if (render.width == 0 || reference.width == 0) continue;
            const RenderComparison c = CompareRenders(render, reference);
            bool right = c.sameSize && c.psnr >= kPsnrFloor;
            for (double ratio : c.meanRatio) right = right && std::abs(ratio - 1.0) <= kMeanRatioTolerance;
            std::printf("%-12s %-15s means R %.3f G %.3f B %.3f  PSNR %5.1f dB  %s\n", ReaderName(reader), row.name,
                        c.meanRatio[0], c.meanRatio[1], c.meanRatio[2], c.psnr,
                        right ? "right" : (row.fault[r] ? "expected reader fault" : "WRONG"));
            if (row.fault[r]) {
                // When the reader mends its fault, the row and
                // docs/dng-output.md change with it.
                EXPECT_FALSE(right) << "the known fault is gone: " << row.fault[r];
            } else {
                EXPECT_TRUE(c.sameSize) << render.width << " x " << render.height << " against " << reference.width
                                        << " x " << reference.height;
                EXPECT_GE(c.psnr, kPsnrFloor);
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_NEAR(c.meanRatio[ch], 1.0, kMeanRatioTolerance) << "channel " << ch;
            }
        }
        if (renders["LensOpcodes"].width != 0 && renders["RawDepth"].width != 0) {
            const RenderComparison c = CompareRenders(renders["LensOpcodes"], renders["RawDepth"]);
            std::printf("%-12s lens opcodes against no lens correction: PSNR %5.1f dB (%s)\n", ReaderName(reader),
                        c.psnr, c.psnr >= kSameRenderPsnr ? "the opcodes are ignored" : "the opcodes are applied");
            EXPECT_GE(c.psnr, kSameRenderPsnr)
                << ReaderName(reader) << " now applies the lens opcodes: docs/dng-output.md says it does not";
        }
    }
}

}  // namespace
