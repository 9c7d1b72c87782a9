// CR3 files of supported bodies through the built `zandrith`: the fixture
// tool wraps the 30D's sensor data as a CR3 and, for comparison, as a CR2
// with the same samples and levels; the DNGs are read back by exiftool and
// LibRaw. Damaged CR3s end their job with a code and no DNG.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/camera/lens_record_writer.h"
#include "tests/dng/dng_readback.h"
#include "tests/fixtures/cr3_body_writer.h"
#include "tests/fixtures/fixture_support.h"
#include "tests/support/job_log.h"

namespace fs = std::filesystem;

namespace {

// A region of the 30D's sensor, small enough for a quick conversion.
const char kRegion[] = " --left 1000 --top 600 --width 960 --height 640 --iso 1600 ";

// Converts raw in its own folder with a fresh settings folder; the files the
// job wrote beside it. Standard error goes with standard output into the
// run's output, or, with `apart`, into `err` alone.
struct Conversion {
    CommandRun run;
    std::string err;
    std::vector<fs::path> written;
};

Conversion Convert(const fs::path& raw, const std::string& options, bool apart = false) {
    Conversion c;
    const fs::path folder = raw.parent_path();
    const fs::path config = folder / "config";
    fs::create_directories(config);
    const fs::path err = folder / "config/err";
    c.run = RunStatus("XDG_CONFIG_HOME=" + Quoted(config) + " " + ZANDRITH_EXECUTABLE +
                      " --set rawOptions_luminanceNoiseReductionLevel=1 --set rawOptions_colorNoiseReductionLevel=1"
                      " --set rawOptions_sharpeningLevel=1 " +
                      options + " " + Quoted(raw) + (apart ? " 2>" + Quoted(err) : " 2>&1"));
    if (apart) {
        std::ifstream in(err);
        c.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".dng") c.written.push_back(e.path());
    // Apart, the failures and their causes are all on standard error.
    const std::string& failures = apart ? c.err : c.run.output;
    EXPECT_EQ(ErrorsWithoutCause(failures), std::vector<std::string>{}) << failures;
    return c;
}

bool MakeFixture(const std::string& arguments, const fs::path& out) {
    return RunStatus(std::string(CR2_FIXTURE_EXECUTABLE) + kRegion + arguments + " " + Quoted(out) + " >/dev/null")
               .exitStatus == 0;
}

struct Cr3Case {
    const char* name;
    const char* body;
    const char* options;
    const char* profile;  // the camera profile's name
};

void PrintTo(const Cr3Case& c, std::ostream* os) { *os << c.name; }

// One body of each colour-data layout the CR3 bodies use (two versions of
// the first), and the metadata options off.
const Cr3Case kCases[] = {
    {"EosR", "EOS R", "", "Zandrith Standard v2 (Canon R)"},
    {"Eos90D", "EOS 90D", "", "Zandrith Standard v2 (Canon 90D)"},
    {"Eos1DXMarkIII", "EOS-1D X Mark III", "", "Zandrith Standard v2 (Canon 1D X Mark III)"},
    {"MetadataOff", "EOS R",
     "--set dngOptions_preserveExif=0 --set dngOptions_preserveMakernote=0 --set dngOptions_preserveIptcXmp=0", ""},
};

class Cr3Conversion : public ::testing::TestWithParam<Cr3Case> {};

TEST_P(Cr3Conversion, ConvertsAndReadsBack) {
    if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    if (!HaveDngReaders()) GTEST_SKIP() << "exiftool or LibRaw's tools are missing";
    const Cr3Case& c = GetParam();
    TempFile place("IMG_0001.CR3");
    const fs::path raw = place.Path();
    ASSERT_TRUE(MakeFixture(std::string("--format cr3 --tile-width 480 --body '") + c.body + "'", raw));

    const Conversion done = Convert(raw, c.options);
    EXPECT_EQ(done.run.exitStatus, 0) << done.run.output;
    EXPECT_NE(done.run.output.find("IMG_0001.CR3: Success. Saved to"), std::string::npos) << done.run.output;
    ASSERT_EQ(done.written.size(), 1u) << done.run.output;
    const std::string dng = done.written[0].string();
    const auto tags = ReadDngTags(dng);
    EXPECT_EQ(ExiftoolComplaints(tags), std::vector<std::string>{});
    EXPECT_EQ(TagOr(tags, "IFD0:UniqueCameraModel"), FindCr3Body(c.body)->modelText);
    if (*c.profile) {
        EXPECT_EQ(TagOr(tags, "XMP-crs:CameraProfile"), c.profile);
        EXPECT_EQ(TagOr(tags, "ExifIFD:ISO"), "1600");
    }
    // The visible area is the source sensor's active area, as for the CR2 of
    // the same region.
    EXPECT_EQ(RawIdentifySize(dng), "956 x 636");
}

INSTANTIATE_TEST_SUITE_P(Cases, Cr3Conversion, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The CR3 and a CR2 of the same samples and levels differ only in their
// container, so their DNGs hold the same levels, white balance and pixels.
TEST(Cr3AgainstCr2, SameLevelsWhiteBalanceAndPixels) {
    if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    if (!HaveDngReaders()) GTEST_SKIP() << "exiftool or LibRaw's tools are missing";
    TempFile cr3Place("IMG_0001.CR3");
    TempFile cr2Place("IMG_0001.CR2");
    ASSERT_TRUE(MakeFixture("--format cr3 --body 'EOS R'", cr3Place.Path()));
    ASSERT_TRUE(MakeFixture("--body 'EOS 6D'", cr2Place.Path()));
    const std::string same = "--set dngOptions_bitDepth=1 --set dngOptions_compressionType=0";
    const Conversion cr3 = Convert(cr3Place.Path(), same);
    const Conversion cr2 = Convert(cr2Place.Path(), same);
    ASSERT_EQ(cr3.written.size(), 1u) << cr3.run.output;
    ASSERT_EQ(cr2.written.size(), 1u) << cr2.run.output;
    const auto a = ReadDngTags(cr3.written[0].string());
    const auto b = ReadDngTags(cr2.written[0].string());
    for (const char* tag :
         {"SubIFD:BlackLevel", "SubIFD:WhiteLevel", "IFD0:AsShotNeutral", "SubIFD:ImageWidth", "SubIFD:ImageHeight"})
        EXPECT_EQ(TagOr(a, tag), TagOr(b, tag)) << tag;
    const DecodedDng pa = DecodeWithDcrawEmu(cr3.written[0].string());
    const DecodedDng pb = DecodeWithDcrawEmu(cr2.written[0].string());
    ASSERT_EQ(pa.width, pb.width);
    ASSERT_EQ(pa.height, pb.height);
    size_t differing = 0;
    for (size_t i = 0; i < pa.samples.size() && i < pb.samples.size(); ++i) differing += pa.samples[i] != pb.samples[i];
    EXPECT_EQ(differing, 0u);
}

// ---- Lens-correction records ------------------------------------------------------

// Mean of one channel over a square of side n at (x, y).
double MeanOf(const DecodedDng& d, uint32_t x, uint32_t y, uint32_t n, int channel) {
    double sum = 0;
    for (uint32_t j = y; j < y + n; ++j)
        for (uint32_t i = x; i < x + n; ++i) sum += d.samples[(size_t(j) * d.width + i) * 3 + channel];
    return sum / (double(n) * n);
}

// The ids of the opcodes in one of the DNG's opcode lists, as exiftool reads
// it: a count, then per opcode its id, version, flags, size and data.
std::vector<uint32_t> OpcodeIds(const std::string& dng, const char* list2or3) {
    const std::string list = RunCommand("exiftool -b -SubIFD:" + std::string(list2or3) + " " + Quoted(dng));
    auto be32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = v << 8 | uint8_t(list[at + i]);
        return v;
    };
    std::vector<uint32_t> ids;
    if (list.size() < 4) return ids;
    size_t at = 4;
    for (uint32_t n = be32(0); n > 0 && list.size() - at >= 16; --n) {
        ids.push_back(be32(at));
        at += 16 + size_t(be32(at + 12));
        if (at > list.size()) break;
    }
    return ids;
}

// How much brighter than the centre the four corners are, in green.
double CornerToCentre(const DecodedDng& d) {
    const uint32_t n = 32, w = d.width, h = d.height;
    const double corners = MeanOf(d, 8, 8, n, 1) + MeanOf(d, w - 8 - n, 8, n, 1) + MeanOf(d, 8, h - 8 - n, n, 1) +
                           MeanOf(d, w - 8 - n, h - 8 - n, n, 1);
    return corners / 4 / MeanOf(d, (w - n) / 2, (h - n) / 2, n, 1);
}

// The M50 with a lens-correction record in a record of its timed-metadata
// track: a default conversion applies the correction (the vignetting's gain
// brightens the corners against the centre), and when the reader is to
// apply it the DNG carries it as opcodes instead.
TEST(Cr3LensRecord, AppliedByDefaultOrLeftToTheReader) {
    if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    if (!HaveDngReaders()) GTEST_SKIP() << "exiftool or LibRaw's tools are missing";
    SixEntrySpec spec;
    spec.byteCount = 632;
    spec.width = 960;
    spec.height = 640;
    spec.target.distortion = {1, -0.05, 0, 0};
    spec.target.vignette = {0.15, 0.06, 0.03, 0.01, 0.005};
    LensTruth truth;
    const RecordBytes record = WriteSixEntryRecord(spec, &truth);
    TempFile recordFile("lens.bin");
    ASSERT_TRUE(recordFile.Write(record.Bytes()));

    TempFile withPlace("IMG_0001.CR3"), opcodesPlace("IMG_0001.CR3"), withoutPlace("IMG_0001.CR3");
    const std::string body = "--format cr3 --body 'EOS M50' ";
    ASSERT_TRUE(MakeFixture(body + "--lens-record " + Quoted(recordFile.Path()), withPlace.Path()));
    ASSERT_TRUE(MakeFixture(body + "--lens-record " + Quoted(recordFile.Path()), opcodesPlace.Path()));
    ASSERT_TRUE(MakeFixture(body, withoutPlace.Path()));

    const Conversion with = Convert(withPlace.Path(), "");
    const Conversion without = Convert(withoutPlace.Path(), "");
    const Conversion opcodes = Convert(opcodesPlace.Path(), "--set rawOptions_lensCorrectionsType=0");
    for (const Conversion* c : {&with, &without, &opcodes}) ASSERT_EQ(c->written.size(), 1u) << c->run.output;

    const DecodedDng a = DecodeWithDcrawEmu(with.written[0].string());
    const DecodedDng b = DecodeWithDcrawEmu(without.written[0].string());
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    ASSERT_GT(a.width, 200u);
    EXPECT_GT(CornerToCentre(a), 1.1 * CornerToCentre(b));

    // Opcodes (3 FixVignetteRadial, 1 WarpRectilinear) only where the reader
    // is to apply the record.
    EXPECT_EQ(OpcodeIds(opcodes.written[0].string(), "OpcodeList2"), std::vector<uint32_t>{3});
    EXPECT_EQ(OpcodeIds(opcodes.written[0].string(), "OpcodeList3"), std::vector<uint32_t>{1});
    for (const char* list : {"OpcodeList2", "OpcodeList3"})
        EXPECT_EQ(OpcodeIds(with.written[0].string(), list), std::vector<uint32_t>{}) << list;
}

// ---- Damaged files ----------------------------------------------------------------

struct Damage {
    const char* name;
    void (*apply)(Cr3RawFile& file);
    const char* says[2] = {};  // lines the output must also hold
};

// A byte of the coded planes, at a fraction of their bytes.
uint8_t& RawDataByte(Cr3RawFile& f, double fraction) {
    const size_t data = f.At("raw.data"), end = f.At("raw") + f.At("raw.size");
    return f.bytes[data + size_t(fraction * double(end - data))];
}

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

const Damage kDamages[] = {
    {"CutInTheHeader", [](Cr3RawFile& f) { f.bytes.resize(200); }},
    {"CutInTheMetadata", [](Cr3RawFile& f) { f.bytes.resize(f.At("cmt3") + 40); }},
    {"CutBeforeTheRawData", [](Cr3RawFile& f) { f.bytes.resize(f.At("raw")); }},
    {"CutInTheTileHeaders", [](Cr3RawFile& f) { f.bytes.resize(f.At("raw") + 30); }},
    {"CutInTheRawData", [](Cr3RawFile& f) { f.bytes.resize(f.At("raw.data") + f.At("raw.size") / 3); }},
    {"CutNearTheEnd", [](Cr3RawFile& f) { f.bytes.resize(f.At("raw") + f.At("raw.size") - 8); }},
    // The compression header gives a width the makernote's sensor does not have.
    {"CompressionWidthDisagrees", [](Cr3RawFile& f) { PutBe32(f.bytes, f.At("cmp1") + 8, 900); }},
    {"CompressionHeightDisagrees", [](Cr3RawFile& f) { PutBe32(f.bytes, f.At("cmp1") + 12, 600); }},
    // Tile sizes LibRaw does not check itself. The sample table gives half the
    // coded size: LibRaw would read on past the sample's end and succeed.
    {"TilesOverrunTheSample",
     [](Cr3RawFile& f) { PutBe32(f.bytes, f.At("raw.sample"), uint32_t(f.At("raw.size") / 2)); }},
    // The first tile claims 2 GB: LibRaw's read of the second tile past the
    // file's end would throw out of its parallel decode and abort the process.
    {"TileBeyondTheFile", [](Cr3RawFile& f) { PutBe32(f.bytes, f.At("raw") + 4, 0x7fffff00); }},
    // The first plane claims more than its tile.
    {"PlaneBeyondItsTile", [](Cr3RawFile& f) { PutBe32(f.bytes, f.At("raw") + 16, 0x00100000); }},
    // Damage inside the coded planes, which LibRaw would decode without a
    // word into a scrambled picture: refused by our own pass, which names
    // the tile and plane.
    {"RawDataZeroed",
     [](Cr3RawFile& f) { std::fill_n(&RawDataByte(f, 0.3), 4096, 0); },
     {"IMG_0001.CR3: the raw data is damaged: tile 1 of 2, plane ", "(err=-9293)"}},
    {"RawDataByteInverted",
     [](Cr3RawFile& f) { RawDataByte(f, 0.6) ^= 0xff; },
     {"IMG_0001.CR3: the raw data is damaged: tile 2 of 2, plane ", "(err=-9293)"}},
};

// The EOS R fixture with the damage done converts to a code and no DNG.
void ExpectRefused(const Damage& damage) {
    Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(480, 320));
    spec.crx.tileWidth = 240;
    Cr3RawFile file = WriteCr3Raw(spec);
    damage.apply(file);
    TempFile raw("IMG_0001.CR3");
    ASSERT_TRUE(raw.Write(file.bytes));
    const Conversion done = Convert(raw.Path(), "", true);
    EXPECT_NE(done.run.exitStatus, 0) << done.run.output;
    // The failure and what says why on standard error, none of it on
    // standard output.
    EXPECT_NE(done.err.find("IMG_0001.CR3: ERROR: "), std::string::npos) << done.err;
    EXPECT_NE(done.err.find("(err=-"), std::string::npos) << done.err;
    EXPECT_EQ(done.run.output, "[T1] IMG_0001.CR3: Loading RAW image...\n");
    EXPECT_EQ(done.written, std::vector<fs::path>{}) << done.run.output;
    for (const char* line : damage.says) {
        if (line) {
            EXPECT_NE(done.err.find(line), std::string::npos) << done.err;
        }
    }
}

// A sound CR3 of the second header version, which the LibRaw this build
// links cannot decode: no DNG, and a line that says the raw library cannot
// read it, not that it is damaged.
TEST(Cr3Kinds, TheSecondHeaderVersionIsNotConverted) {
    Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(480, 320));
    spec.crx.version = 0x200;
    spec.crx.quantisationData = true;
    TempFile raw("IMG_0001.CR3");
    ASSERT_TRUE(raw.Write(WriteCr3Raw(spec).bytes));
    const Conversion done = Convert(raw.Path(), "", true);
    EXPECT_EQ(done.run.exitStatus, 1) << done.run.output;
    // Why, on standard error with the error line.
    EXPECT_NE(done.err.find("IMG_0001.CR3: this kind of CR3 cannot be converted: its raw data's headers are "
                            "of version 0x200, which the raw library (LibRaw 0.20) cannot read"),
              std::string::npos)
        << done.err;
    EXPECT_NE(done.err.find("(err=-9294)"), std::string::npos) << done.err;
    EXPECT_EQ(done.run.output, "[T1] IMG_0001.CR3: Loading RAW image...\n");
    EXPECT_EQ(done.err.find("damaged"), std::string::npos) << done.err;
    EXPECT_EQ(done.written, std::vector<fs::path>{}) << done.run.output;
}

// C-RAW in two rows of tiles, which LibRaw 0.20 decodes wrongly beside the
// inner tile edge, at 1, 2 and 3 levels in one batch with C-RAW in tiles
// across and lossless data in two rows of tiles: the first three end with
// the line that says why and no DNG, the others convert.
TEST(Cr3Kinds, CRawInTwoRowsOfTilesIsNotConvertedAndTheBatchGoesOn) {
    TempFile first("IMG_0001.CR3");
    const fs::path folder = fs::path(first.Path()).parent_path();
    const auto write = [&](const std::string& name, uint32_t tileHeight, int levels) {
        Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(480, 320));
        spec.crx.tileWidth = 240;
        spec.crx.tileHeight = tileHeight;
        spec.crx.levels = levels;
        spec.crx.quantisation = levels ? 16 : 4;
        std::ofstream out(folder / name, std::ios::binary);
        const std::vector<uint8_t> bytes = WriteCr3Raw(spec).bytes;
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    for (int levels = 1; levels <= 3; ++levels) write("IMG_000" + std::to_string(levels) + ".CR3", 160, levels);
    write("IMG_0004.CR3", 0, 3);
    write("IMG_0005.CR3", 160, 0);
    const Conversion done = Convert(folder / ".", "");
    EXPECT_EQ(done.run.exitStatus, 1) << done.run.output;
    for (int levels = 1; levels <= 3; ++levels) {
        const std::string name = "IMG_000" + std::to_string(levels) + ".CR3";
        EXPECT_NE(done.run.output.find(name + ": this kind of CR3 cannot be converted: its raw data is C-RAW in 2 rows "
                                              "of tiles, which the raw library (LibRaw 0.20) decodes wrongly in the "
                                              "rows on both sides of each inner tile edge\n"),
                  std::string::npos)
            << done.run.output;
        EXPECT_FALSE(fs::exists(folder / ("IMG_000" + std::to_string(levels) + ".dng"))) << done.run.output;
    }
    EXPECT_EQ(done.written.size(), 2u) << done.run.output;
    EXPECT_TRUE(fs::exists(folder / "IMG_0004.dng")) << done.run.output;
    EXPECT_TRUE(fs::exists(folder / "IMG_0005.dng")) << done.run.output;
}

class DamagedCr3 : public ::testing::TestWithParam<Damage> {};
TEST_P(DamagedCr3, EndsWithACodeAndNoDng) { ExpectRefused(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, DamagedCr3, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
