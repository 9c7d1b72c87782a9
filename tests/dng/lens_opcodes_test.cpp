// The lens opcodes: which lists get which opcode for each model and set of
// flags, the refit of aberration without distortion, and DNGs carrying them
// read back by exiftool and LibRaw, and the model judged over a conversion's
// own image.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dng/dng_negative_builder.h"
#include "dng/lens_opcodes.h"
#include "raw/lens_fitting.h"
#include "platform/dngsdk/dng_host.h"
#include "platform/dngsdk/dng_ifd.h"
#include "platform/dngsdk/dng_image_writer.h"
#include "platform/dngsdk/dng_tiff_directory.h"
#include "platform/dngsdk/dng_tiff_tags.h"
#include "tests/dng/dng_fixture_image.h"
#include "tests/fixtures/fixture_support.h"

namespace {

// ---- an opcode list as the DNG specification lays it out -------------------

struct Opcode {
    uint32_t id = 0, version = 0, flags = 0;
    std::vector<double> values;  // the parameters as big-endian doubles
    uint32_t planes = 0;         // WarpRectilinear's leading plane count
};

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Shifts the bytes in from the most significant down, then copies the bits into a double, so 3F F0
// followed by six zero bytes gives 1.0.
double BeDouble(const uint8_t* p) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | p[i];
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// Opcodes of a list; nothing when the bytes do not hold one exactly.
std::optional<std::vector<Opcode>> DecodeList(const std::vector<uint8_t>& bytes) {
    // The empty vector that Bytes returns for a missing list fails here too, so the tests check
    // for an absent list with empty() and not by decoding it.
    if (bytes.size() < 4) return std::nullopt;
    const uint32_t count = Be32(bytes.data());
    size_t at = 4;
    std::vector<Opcode> list;
    for (uint32_t i = 0; i < count; ++i) {
        // Each opcode starts with 16 bytes: id, version, flags and the size of its parameters,
        // four bytes each.
        if (at + 16 > bytes.size()) return std::nullopt;
        Opcode op;
        op.id = Be32(&bytes[at]);
        op.version = Be32(&bytes[at + 4]);
        op.flags = Be32(&bytes[at + 8]);
        const uint32_t size = Be32(&bytes[at + 12]);
        at += 16;
        if (at + size > bytes.size()) return std::nullopt;
        size_t p = at;
        // The plane count takes four bytes before the doubles. With three planes the parameters
        // are 4 + 20 * 8 = 164 bytes, so p has to step over the count before the division by 8
        // below can come out even.
        if (op.id == 1) {
            op.planes = Be32(&bytes[p]);
            p += 4;
        }
        if ((at + size - p) % 8) return std::nullopt;
        for (; p < at + size; p += 8) op.values.push_back(BeDouble(&bytes[p]));
        at += size;
        list.push_back(op);
    }
    // Bytes left over after the last opcode mean that the count and the sizes disagree with the
    // data, so the list is refused.
    if (at != bytes.size()) return std::nullopt;
    return list;
}

std::vector<uint8_t> Bytes(const std::unique_ptr<dng_memory_block>& block) {
    // A null block stands for a list that was not written; the tests see it as an empty vector.
    if (!block) return {};
    return std::vector<uint8_t>(block->Buffer_uint8(), block->Buffer_uint8() + block->LogicalSize());
}

// ---- models -----------------------------------------------------------------

LensWarpModel Warp(int planes, const double r[4], const double g[4], const double b[4]) {
    // Zeroes what is not set below. All three radial rows are filled whatever the plane count, so
    // a one-plane model carries two further rows that must not turn up in its opcode.
    LensWarpModel m{};
    m.mPlaneCount = uint8_t(planes);
    m.mKind = 1;
    for (int i = 0; i < 4; ++i) {
        m.mRadial[0][i] = r[i];
        m.mRadial[1][i] = g[i];
        m.mRadial[2][i] = b[i];
    }
    // The tangential terms differ from plane to plane, so comparing whole planes shows a mix-up
    // even where the radial terms are equal.
    m.mTangential[0][0] = 0.0011;
    m.mTangential[1][1] = -0.0007;
    m.mTangential[2][0] = 0.0003;
    // The centre lies off the middle and differs in x and y, so swapped or defaulted coordinates
    // would be noticed.
    m.mCenterX = 0.51;
    m.mCenterY = 0.47;
    return m;
}

const double kR[4] = {1.0012, -0.061, 0.012, -0.002};
const double kG[4] = {1.0, -0.06, 0.011, -0.002};
const double kB[4] = {0.9991, -0.059, 0.013, -0.001};
const LensVignetteModel kVignette{{0.41, -0.12, 0.05, -0.01, 0.002}, 0.505, 0.495};
// The image the opcodes are for: that of the DNGs below.
const LensModelImage kImage{64, 48};

// Members are destroyed in reverse order, so the negative goes before the host that made it. The
// host is held by pointer, which keeps its address the same when a Built is moved.
struct Built {
    std::unique_ptr<dng_host> host = std::make_unique<dng_host>();
    std::unique_ptr<dng_negative> negative;
    std::vector<uint8_t> list2, list3;
};

// Runs AddLensOpcodes on a fresh negative and keeps both lists as bytes. A null model means that
// there is none, whatever the flags say. The host and negative come back as well, so that WriteDng
// can write a file from the same lists.
Built Build(const LensWarpModel* warp, const LensVignetteModel* vignette, bool d, bool ca, bool v) {
    Built b;
    b.negative = b.host->Make_dng_negative();
    b.negative->Initialize();
    AddLensOpcodes(*b.negative, warp, vignette, d, ca, v, kImage);
    b.list2 = Bytes(b.negative->OpcodeList2().Spool(*b.host));
    b.list3 = Bytes(b.negative->OpcodeList3().Spool(*b.host));
    return b;
}

void ExpectVignetteOpcode(const Opcode& op, const LensVignetteModel& m) {
    EXPECT_EQ(op.id, 3u);
    EXPECT_EQ(op.version, 0x01030000u);
    EXPECT_EQ(op.flags, 1u);
    ASSERT_EQ(op.values.size(), 7u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(op.values[i], m.mParams[i]);
    EXPECT_EQ(op.values[5], m.mCenterX);
    EXPECT_EQ(op.values[6], m.mCenterY);
}

// Plane p of a WarpRectilinear opcode: k0..k3, t0, t1.
std::vector<double> Plane(const Opcode& op, uint32_t p) {
    // Six values belong to each plane, so plane 2 covers indexes 12 to 17. The opcode must hold at
    // least 6 * p + 6 values; nothing is checked here.
    return std::vector<double>(op.values.begin() + 6 * p, op.values.begin() + 6 * p + 6);
}

// Three planes need 6 * 3 + 2 = 20 values, with the centre at 18 and 19; one plane needs 8. The
// size is asserted before the centre is read, as its index depends on the plane count.
void ExpectWarpHeader(const Opcode& op, uint32_t planes, const LensWarpModel& m) {
    EXPECT_EQ(op.id, 1u);
    EXPECT_EQ(op.version, 0x01030000u);
    EXPECT_EQ(op.flags, 1u);
    ASSERT_EQ(op.planes, planes);
    ASSERT_EQ(op.values.size(), 6u * planes + 2);
    EXPECT_EQ(op.values[6 * planes], m.mCenterX);
    EXPECT_EQ(op.values[6 * planes + 1], m.mCenterY);
}

// Uses the order of Plane, radial terms first and then tangential, so the two vectors can be
// compared whole.
std::vector<double> ModelPlane(const LensWarpModel& m, int p) {
    return {m.mRadial[p][0], m.mRadial[p][1],     m.mRadial[p][2],
            m.mRadial[p][3], m.mTangential[p][0], m.mTangential[p][1]};
}

// Each block builds one combination and looks at both lists: vignetting belongs in list 2, the
// warp in list 3, and a list that gets nothing must be empty. Coefficients are compared exactly,
// since none of these cases refits them.
TEST(LensOpcodes, ListsByModelAndFlags) {
    const LensWarpModel three = Warp(3, kR, kG, kB);
    // Green's terms sit in row 0 here, the only row a one-plane model uses; red's and blue's fill
    // the unused rows.
    const LensWarpModel one = Warp(1, kG, kR, kB);

    {
        SCOPED_TRACE("vignetting only");
        const Built b = Build(&three, &kVignette, false, false, true);
        const auto l2 = DecodeList(b.list2);
        // The assertion comes before the dereference, so a list that does not decode ends the test
        // there.
        ASSERT_TRUE(l2 && l2->size() == 1);
        ExpectVignetteOpcode((*l2)[0], kVignette);
        EXPECT_TRUE(b.list3.empty());
    }
    {
        SCOPED_TRACE("distortion only: every plane is G");
        const Built b = Build(&three, &kVignette, true, false, false);
        EXPECT_TRUE(b.list2.empty());
        const auto l3 = DecodeList(b.list3);
        ASSERT_TRUE(l3 && l3->size() == 1);
        ExpectWarpHeader((*l3)[0], 3, three);
        // All three planes must carry plane 1 with its tangential terms. Warping them alike
        // corrects the shape and leaves the colour differences as they were.
        for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ(Plane((*l3)[0], p), ModelPlane(three, 1)) << p;
    }
    {
        SCOPED_TRACE("distortion and aberration: each plane its own");
        const Built b = Build(&three, nullptr, true, true, false);
        EXPECT_TRUE(b.list2.empty());
        const auto l3 = DecodeList(b.list3);
        ASSERT_TRUE(l3 && l3->size() == 1);
        ExpectWarpHeader((*l3)[0], 3, three);
        for (uint32_t p = 0; p < 3; ++p) EXPECT_EQ(Plane((*l3)[0], p), ModelPlane(three, int(p))) << p;
    }
    // The warp must come out the same in both rounds. Without a vignetting model the flag alone
    // adds nothing to list 2.
    for (const bool withVignette : {true, false}) {
        SCOPED_TRACE(withVignette ? "one plane, all flags, with vignetting" : "one plane, no vignetting model");
        const Built b = Build(&one, withVignette ? &kVignette : nullptr, true, true, true);
        const auto l2 = DecodeList(b.list2);
        if (withVignette) {
            ASSERT_TRUE(l2 && l2->size() == 1);
            ExpectVignetteOpcode((*l2)[0], kVignette);
        } else {
            EXPECT_TRUE(b.list2.empty());
        }
        const auto l3 = DecodeList(b.list3);
        ASSERT_TRUE(l3 && l3->size() == 1);
        ExpectWarpHeader((*l3)[0], 1, one);
        // A single plane holds no differences between colours, so with distortion and aberration
        // both asked for it is still written as it stands.
        EXPECT_EQ(Plane((*l3)[0], 0), ModelPlane(one, 0));
    }
    {
        SCOPED_TRACE("no models");
        const Built b = Build(nullptr, nullptr, true, true, true);
        EXPECT_TRUE(b.list2.empty());
        EXPECT_TRUE(b.list3.empty());
    }
    {
        SCOPED_TRACE("no flags");
        const Built b = Build(&three, &kVignette, false, false, false);
        EXPECT_TRUE(b.list2.empty());
        EXPECT_TRUE(b.list3.empty());
    }
}

// With aberration alone the picture must keep its distortion, so red and blue are expressed
// relative to green. In these rows the wanted terms are the identity plus the difference from
// green: red's 1.0013 against green's 1.0 gives 1.0013, and blue's second term, 0.002 lower, gives
// -0.002.
TEST(LensOpcodes, AberrationAloneRefitsAgainstGreen) {
    struct Row {
        const char* name;
        double r[4], b[4];
        double wantR[4], wantB[4];
    };
    // The same warp in all planes leaves nothing to correct; a magnification
    // difference lies inside the basis and comes back exactly.
    const Row rows[] = {
        {"R = G = B", {kG[0], kG[1], kG[2], kG[3]}, {kG[0], kG[1], kG[2], kG[3]}, {1, 0, 0, 0}, {1, 0, 0, 0}},
        {"R = G plus a magnification",
         {kG[0] + 0.0013, kG[1], kG[2], kG[3]},
         {kG[0], kG[1] - 0.002, kG[2], kG[3]},
         {1.0013, 0, 0, 0},
         {1, -0.002, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const LensWarpModel m = Warp(3, row.r, kG, row.b);
        const Built b = Build(&m, nullptr, false, true, false);
        EXPECT_TRUE(b.list2.empty());
        const auto l3 = DecodeList(b.list3);
        ASSERT_TRUE(l3 && l3->size() == 1);
        const Opcode& op = (*l3)[0];
        ExpectWarpHeader(op, 3, m);
        const std::vector<double> red = Plane(op, 0), green = Plane(op, 1), blue = Plane(op, 2);
        for (int i = 0; i < 4; ++i) {
            // The refit is computed, so the radial terms get a tolerance; the values below are
            // compared exactly.
            EXPECT_NEAR(red[i], row.wantR[i], 1e-12) << i;
            EXPECT_NEAR(blue[i], row.wantB[i], 1e-12) << i;
        }
        // Green is the reference: its radial part becomes the identity, while its tangential terms
        // stay.
        EXPECT_EQ(green, (std::vector<double>{1, 0, 0, 0, m.mTangential[1][0], m.mTangential[1][1]}));
        // Red and blue keep their own tangential terms too. Index 4 is the first of them, the one
        // that Warp sets for these two planes.
        EXPECT_EQ(red[4], m.mTangential[0][0]);
        EXPECT_EQ(blue[4], m.mTangential[2][0]);
    }
}

// These parameters raise an error, unlike the models in the next test, which are left out without
// one.
TEST(LensOpcodes, InvalidWarpParametersThrowBadFormat) {
    struct Row {
        const char* name;
        int planes;
        double centerX;
    };
    // The first three rows keep a valid centre and the last a valid plane count, so each exception
    // has just one possible cause.
    for (const Row& row : {Row{"no planes", 0, 0.5}, Row{"two planes", 2, 0.5}, Row{"four planes", 4, 0.5},
                           Row{"centre outside", 3, 1.2}}) {
        SCOPED_TRACE(row.name);
        LensWarpModel m = Warp(row.planes, kR, kG, kB);
        m.mCenterX = row.centerX;
        dng_host host;
        auto negative = host.Make_dng_negative();
        try {
            AddLensOpcodes(*negative, &m, nullptr, true, false, false, kImage);
            ADD_FAILURE() << "no exception";
        } catch (const dng_exception& e) {
            EXPECT_EQ(e.ErrorCode(), kDngErrorBadFormat);
        }
        // The exception must leave nothing behind: an opcode added before the check would show up
        // here.
        EXPECT_TRUE(negative->OpcodeList3().IsEmpty());
    }
}

// Models the lens-model check refuses, or numbers a reader cannot use, never
// become an opcode; the other model still does.
TEST(LensOpcodes, ModelsThatFailTheCheckAddNoOpcode) {
    // The mapped radius r * (1 - 0.4 * r^2) grows up to r = 0.913, where it is about 0.609, and
    // then falls to 0.6 at r = 1, so two radii would map to the same place.
    const double turnsBack[4] = {1.0, -0.4, 0.0, 0.0};
    const double notANumber[4] = {1.0, std::nan(""), 0.0, 0.0};
    // Scaling every term by 1.1 puts red 10% further out than green at every radius, a difference
    // that matters once red is corrected against green.
    const double redFar[4] = {kG[0] * 1.1, kG[1] * 1.1, kG[2] * 1.1, kG[3] * 1.1};
    struct Row {
        const char* name;
        LensWarpModel warp;
        LensVignetteModel vignette;
        bool d, ca;
        bool wantWarp, wantVignette;
    };
    // The gain is 1 plus the polynomial, so at r = 1 it is 1 + 19 = 20.
    const LensVignetteModel tooBright{{19, 0, 0, 0, 0}, 0.5, 0.5};
    const LensVignetteModel centreOutside{{0.1, 0, 0, 0, 0}, 0.5, -0.1};
    // Every row after the first spoils one model and leaves the other sound, so a missing opcode
    // can be traced to the model at fault. In the second row green is the bad plane, because
    // distortion alone uses green for all three.
    const Row rows[] = {
        {"sound", Warp(3, kR, kG, kB), kVignette, true, true, true, true},
        {"distortion turns back", Warp(3, kR, turnsBack, kB), kVignette, true, false, false, true},
        {"one plane not a number", Warp(1, notANumber, kG, kB), kVignette, true, true, false, true},
        {"red 10% from green, aberration alone", Warp(3, redFar, kG, kB), kVignette, false, true, false, true},
        {"gain 20", Warp(3, kR, kG, kB), tooBright, true, true, true, false},
        {"vignetting centre outside", Warp(3, kR, kG, kB), centreOutside, true, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Built b = Build(&row.warp, &row.vignette, row.d, row.ca, true);
        // Only presence is compared; the contents are covered by the tests above.
        EXPECT_EQ(!b.list2.empty(), row.wantVignette);
        EXPECT_EQ(!b.list3.empty(), row.wantWarp);
    }
}

// ---- DNGs read back -------------------------------------------------------------

std::string Shell(const std::string& command) {
    // An empty result means either that the command could not be started or that it printed
    // nothing, and callers take it as a missing tool or tag. Output is appended by length, so
    // binary data with zero bytes survives.
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The exit status is dropped here; a caller that needs it has the shell print it at the end of
    // the output.
    pclose(p);
    return out;
}

// A small linear-raw DNG in one strip with the negative's opcode lists; its
// backward version is raised only by opcodes that are not optional.
void WriteDng(const std::string& path, dng_host& host, const dng_negative& negative) {
    const uint32 w = 64, h = 48;
    dng_simple_image image(dng_rect(0, 0, int32(h), int32(w)), 3, ttShort, DefaultMemoryAllocator());
    // The gradient differs in each plane and stays in range: its largest value is 47 * 600 + 63 *
    // 300 + 2 * 1000 = 49100, below 65535.
    for (uint32 r = 0; r < h; ++r)
        for (uint32 c = 0; c < w; ++c)
            for (uint32 p = 0; p < 3; ++p)
                *image.Buffer().DirtyPixel_uint16(int32(r), int32(c), p) = uint16(r * 600 + c * 300 + p * 1000);
    dng_ifd ifd;
    ifd.fImageWidth = w;
    ifd.fImageLength = h;
    ifd.fSamplesPerPixel = 3;
    for (uint32 i = 0; i < 3; ++i) ifd.fBitsPerSample[i] = 16;
    ifd.SetSingleStrip();

    dng_tiff_directory ifd0;
    uint32 backward = dngVersion_1_1_0_0;
    backward = std::max(backward, negative.OpcodeList2().MinVersion(true));
    backward = std::max(backward, negative.OpcodeList3().MinVersion(true));
    const uint8 version[4] = {1, 5, 0, 0};
    const uint8 backwardBytes[4] = {uint8(backward >> 24), uint8(backward >> 16), uint8(backward >> 8),
                                    uint8(backward)};
    tag_uint8_ptr dngVersion(50706, version, 4), dngBackward(50707, backwardBytes, 4);
    // The directory keeps pointers to the tags, not copies, so each tag has to live until ifd0.Put
    // has written it.
    ifd0.Add(&dngVersion);
    ifd0.Add(&dngBackward);
    dng_string model;
    model.Set_ASCII("Canon EOS 6D");
    tag_string uniqueModel(50708, model);
    ifd0.Add(&uniqueModel);
    dng_basic_tag_set basic(ifd0, ifd);
    const auto list2 = negative.OpcodeList2().Spool(host);
    const auto list3 = negative.OpcodeList3().Spool(host);
    // Declared outside the ifs because the directory still points at these tags when it is
    // written. The spooled blocks list2 and list3 hold their data and must live as long.
    std::unique_ptr<tag_data_ptr> tag2, tag3;
    if (list2) {
        tag2 = std::make_unique<tag_data_ptr>(51009, ttUndefined, list2->LogicalSize(), list2->Buffer());
        ifd0.Add(tag2.get());
    }
    if (list3) {
        tag3 = std::make_unique<tag_data_ptr>(51022, ttUndefined, list3->LogicalSize(), list3->Buffer());
        ifd0.Add(tag3.get());
    }
    dng_memory_stream stream(DefaultMemoryAllocator());
    // The pixels go first, behind room for the 8-byte header and the directory. Every tag must
    // have been added by now, since a directory that grew later would run into the pixels.
    stream.SetWritePosition(8 + ifd0.Size());
    dng_image_writer().WriteImage(host, ifd, basic, stream, image);
    // The header and directory come last because WriteImage fills in the strip's offset and byte
    // count, which the directory has to contain. "II" marks little-endian, 42 is TIFF's magic
    // number, and 8 is the offset of the directory right after the header.
    stream.SetWritePosition(0);
    stream.Put("II", 2);
    stream.Put_uint16(42);
    stream.Put_uint32(8);
    ifd0.Put(stream);
    stream.Flush();
    auto bytes = stream.AsMemoryBlock(DefaultMemoryAllocator());
    std::ofstream f(path, std::ios::binary);
    f.write(bytes->Buffer_char(), bytes->LogicalSize());
}

// Reads the tag's raw value with -b. A tag that is not in the file gives an empty vector, the same
// as Bytes gives for a missing list, so the two can be compared directly.
std::vector<uint8_t> TagBytes(const std::string& path, const char* tag) {
    const std::string out = Shell(std::string("exiftool -b -") + tag + " '" + path + "' 2>/dev/null");
    return std::vector<uint8_t>(out.begin(), out.end());
}

// A conversion judges the lens model over the image it writes, width by
// height: an off-centre model may fit a landscape image and not the same
// image on its side, or the other way round.
TEST(LensOpcodes, AConversionJudgesTheModelOverItsOwnImage) {
    if (!HaveFixtureImage()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    if (Shell("exiftool -ver 2>/dev/null").empty()) GTEST_SKIP() << "exiftool is not installed";
    // Pincushion strong enough that, with the centre on one edge, the middle
    // of the opposite edge maps past the margin when the image is long in
    // that direction, and stays inside when it is short.
    const double k[4] = {1.2, 0.2, 0.0, 0.0};
    struct Row {
        const char* name;
        double centerX, centerY;
        bool fits;  // the fixture's 600 x 400 image; on its side, the opposite
    };
    // With the centre on the bottom edge of 600 x 400 the farthest corner is 500 away and the top
    // edge's middle 400, so r = 0.8 and the factor is 1.2 + 0.2 * 0.64 = 1.328. On 400 x 600 r is
    // 600 / 632.5 = 0.949 and the factor 1.38, which is too much.
    const Row rows[] = {
        {"centre on the bottom edge", 0.5, 1.0, true},
        {"centre on the right edge", 1.0, 0.5, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LensWarpModel model = Warp(1, k, k, k);
        model.mCenterX = row.centerX;
        model.mCenterY = row.centerY;
        const LensModelImage landscape{kFixtureWidth, kFixtureHeight}, portrait{kFixtureHeight, kFixtureWidth};
        // Confirms first that the model fits one orientation and not the other; otherwise the
        // conversion could pass whichever way round it took the sides.
        ASSERT_EQ(CheckLensWarpModel(model, landscape) == LensModelFault::kNone, row.fits);
        ASSERT_EQ(CheckLensWarpModel(model, portrait) == LensModelFault::kNone, !row.fits);

        RawImageContext context;
        ASSERT_EQ(LoadFixtureImage(context), 0);
        // The expectation in each row holds for the landscape size only, so the loaded image must
        // have it.
        ASSERT_EQ(context.mOutputWidth, kFixtureWidth);
        ASSERT_EQ(context.mOutputHeight, kFixtureHeight);
        context.mLensWarpModel = static_cast<LensWarpModel*>(std::malloc(sizeof model));
        ASSERT_NE(context.mLensWarpModel, nullptr);
        *context.mLensWarpModel = model;
        TempFile place("IMG_1.dng");
        wxString output = wxString::FromUTF8(place.Path());
        // The conversion must succeed in both rows: a model that does not fit costs the file its
        // opcode, not the conversion.
        ASSERT_EQ(BuildAndWriteDng(wxString::FromUTF8(FixtureCr2Path()), output, context, 1, 16, 1, true, false, false,
                                   1, 1, 0, false, false, false, 0, 0, false),
                  0);
        EXPECT_EQ(!TagBytes(place.Path(), "OpcodeList3").empty(), row.fits);
    }
}

TEST(LensOpcodes, DngsReadBackByIndependentReaders) {
    if (Shell("exiftool -ver 2>/dev/null").empty()) GTEST_SKIP() << "exiftool is not installed";
    const LensWarpModel three = Warp(3, kR, kG, kB);
    struct Row {
        const char* name;
        bool d, ca, v;
        const char* names2;  // exiftool's names of the opcodes, or empty
        const char* names3;
    };
    const Row rows[] = {
        {"vignetting", false, false, true, "FixVignetteRadial", ""},
        {"aberration", false, true, false, "", "WarpRectilinear"},
        {"everything", true, true, true, "FixVignetteRadial", "WarpRectilinear"},
    };
    // The row has to be a reference, because its distance from the start of the array numbers the
    // file below.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Built b = Build(&three, &kVignette, row.d, row.ca, row.v);
        const std::string path = testing::TempDir() + "/lens_opcodes_" + std::to_string(&row - rows) + ".dng";
        WriteDng(path, *b.host, *b.negative);

        // With -f exiftool prints a dash for a missing tag, so there are always two lines; the
        // vignetting row gives "FixVignetteRadial" and then "-".
        const std::string names = Shell("exiftool -s -s -s -OpcodeList2 -OpcodeList3 -f '" + path + "' 2>&1");
        EXPECT_EQ(names, std::string(*row.names2 ? row.names2 : "-") + "\n" + (*row.names3 ? row.names3 : "-") + "\n");
        // The bytes exiftool finds are the ones we computed, opcode for opcode.
        EXPECT_EQ(TagBytes(path, "OpcodeList2"), b.list2);
        EXPECT_EQ(TagBytes(path, "OpcodeList3"), b.list3);

        const std::string report = Shell("exiftool -validate -warning -a -s -s '" + path + "' 2>&1");
        EXPECT_NE(report.find("Validate: OK"), std::string::npos) << report;
        EXPECT_EQ(report.find("Warning"), std::string::npos) << report;
        EXPECT_EQ(Shell("exiftool -s -s -s -DNGBackwardVersion '" + path + "'"), "1.1.0.0\n");

        // The LibRaw tools are optional: where one is not installed its checks are left out and
        // the rest of the test still counts.
        if (!Shell("command -v raw-identify").empty()) {
            // Shell returns no exit status, so it is echoed after the report and searched for
            // there.
            const std::string id = Shell("raw-identify -v '" + path + "' 2>&1; echo status $?");
            EXPECT_NE(id.find("status 0"), std::string::npos) << id;
        }
        if (!Shell("command -v dcraw_emu").empty()) {
            const std::string ppm = Shell("dcraw_emu -4 -o 0 -Z - '" + path + "' 2>/dev/null");
            unsigned w = 0, h = 0;
            // The PPM starts with a text header, P6 and then width and height, so sscanf can read
            // the sizes before the binary pixels begin. A failed decode leaves no such header and
            // ends the test.
            ASSERT_EQ(std::sscanf(ppm.c_str(), "P6 %u %u", &w, &h), 2) << ppm.substr(0, 64);
            EXPECT_EQ(w, 64u);
            EXPECT_EQ(h, 48u);
        }
        std::remove(path.c_str());
    }
}

}  // namespace
