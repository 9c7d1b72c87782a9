// Camera profiles: written as their own TIFF, parsed back, and damaged
// copies refused without harm.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/dngsdk/dng_camera_profile.h"

namespace {

// Builds the profile that the other tests write, damage or invalidate. Paired fields get different
// contents, so a writer or parser that mixes up the first and second calibration is noticed.
dng_camera_profile MakeProfile() {
    dng_camera_profile p;
    p.SetName("Zandrith Standard v2 (Canon 6D)");
    p.SetUniqueCameraModelRestriction("Canon EOS 6D");
    p.SetProfileCalibrationSignature("com.example.signature");
    p.SetCopyright("Copyright \xC2\xA9 Zandrith");
    p.SetCalibrationIlluminant1(17);
    p.SetCalibrationIlluminant2(21);
    p.SetColorMatrix1(dng_matrix_3by3(0.7034, -0.0804, -0.1014, -0.442, 1.1564, 0.3268, -0.0496, 0.1223, 0.6264));
    p.SetColorMatrix2(dng_matrix_3by3(0.7357, -0.1069, -0.1143, -0.4264, 1.1873, 0.2577, -0.0718, 0.1651, 0.6183));
    p.SetForwardMatrix1(dng_matrix_3by3(0.6321, 0.2233, 0.1088, 0.2515, 0.8616, -0.1131, 0.0131, -0.2058, 1.0178));
    p.SetForwardMatrix2(dng_matrix_3by3(0.6, 0.25, 0.1141, 0.2, 0.9, -0.1, 0.01, -0.1, 0.9149));
    p.SetEmbedPolicy(1);
    // SetDivisions must come before Deltas is filled because it determines the number of entries.
    // 6 * 3 * 1 divisions with three floats each make the 54 values written below.
    p.HueSatDeltas1().SetDivisions(6, 3, 1);
    p.HueSatDeltas2().SetDivisions(6, 3, 1);
    for (uint32 i = 0; i < 54; ++i) {
        p.HueSatDeltas1().Deltas()[i] = 0.5f + i * 0.01f;
        p.HueSatDeltas2().Deltas()[i] = 1.0f - i * 0.005f;
    }
    p.SetHueSatMapEncoding(1);
    // 4 * 2 * 2 divisions with three floats each give 48 values. The value division of 2 covers a
    // table with a third dimension, which the two maps above do not have.
    p.LookTable().SetDivisions(4, 2, 2);
    for (uint32 i = 0; i < 48; ++i) p.LookTable().Deltas()[i] = i * 0.25f;
    // The curve is a flat list of input and output pairs: (0, 0), (0.5, 0.6) and (1, 1).
    p.SetToneCurve({0.0f, 0.0f, 0.5f, 0.6f, 1.0f, 1.0f});
    p.SetBaselineExposureOffset(dng_srational(-25, 100));
    p.SetDefaultBlackRender(1);
    return p;
}

// Serialises a profile in the chosen byte order and returns the bytes. With includeModel false,
// the camera model restriction is left out of the output.
std::vector<uint8> Write(const dng_camera_profile& p, bool big, bool includeModel = true) {
    dng_memory_stream s(DefaultMemoryAllocator());
    s.SetBigEndian(big);
    tiff_dng_extended_color_profile(p).Put(s, includeModel);
    // The stream is flushed before its length is taken and rewound before reading, since Put
    // leaves the position behind the written data.
    s.Flush();
    std::vector<uint8> bytes(s.Length());
    s.SetReadPosition(0);
    s.Get(bytes.data(), uint32(bytes.size()));
    return bytes;
}

bool Parse(const std::vector<uint8>& bytes, dng_camera_profile& p) {
    dng_memory_stream s(DefaultMemoryAllocator());
    // An empty vector may have a null data pointer, so nothing is put and the parser meets a
    // stream of length zero.
    if (!bytes.empty()) s.Put(bytes.data(), uint32(bytes.size()));
    s.Flush();
    s.SetReadPosition(0);
    return p.ParseExtended(s);
}

TEST(DngCameraProfile, WrittenProfileParsesBack) {
    const dng_camera_profile in = MakeProfile();
    EXPECT_TRUE(in.IsValid(3));
    for (bool big : {false, true}) {
        const std::vector<uint8> bytes = Write(in, big);
        // The first two bytes give the byte order and the next two a 16-bit magic number in that
        // order. The same number therefore appears as RC in a little-endian file and CR in a
        // big-endian one.
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), big ? "MMCR" : "IIRC");
        dng_camera_profile out;
        ASSERT_TRUE(Parse(bytes, out)) << big;
        EXPECT_TRUE(out.IsValid(3));
        // The argument is the number of colour channels, and 3 x 3 matrices do not fit a
        // four-channel camera.
        EXPECT_FALSE(out.IsValid(4));
        EXPECT_EQ(out.Name(), in.Name());
        EXPECT_EQ(out.UniqueCameraModelRestriction(), in.UniqueCameraModelRestriction());
        EXPECT_EQ(out.ProfileCalibrationSignature(), in.ProfileCalibrationSignature());
        EXPECT_EQ(out.Copyright(), in.Copyright());
        EXPECT_EQ(out.CalibrationIlluminant1(), 17u);
        EXPECT_EQ(out.CalibrationIlluminant2(), 21u);
        // Matrix entries are stored as rationals, so they are compared with a small tolerance. The
        // maps and the curve are 32-bit floats on both sides and must match exactly.
        for (auto [a, b] : {std::pair{&in.ColorMatrix1(), &out.ColorMatrix1()},
                            {&in.ColorMatrix2(), &out.ColorMatrix2()},
                            {&in.ForwardMatrix1(), &out.ForwardMatrix1()},
                            {&in.ForwardMatrix2(), &out.ForwardMatrix2()}})
            for (uint32 r = 0; r < 3; ++r)
                for (uint32 c = 0; c < 3; ++c) EXPECT_NEAR((*a)[r][c], (*b)[r][c], 1e-12);
        EXPECT_EQ(out.EmbedPolicy(), 1u);
        EXPECT_EQ(out.HueSatDeltas1().Deltas(), in.HueSatDeltas1().Deltas());
        EXPECT_EQ(out.HueSatDeltas2().Deltas(), in.HueSatDeltas2().Deltas());
        EXPECT_EQ(out.HueSatMapEncoding(), 1u);
        EXPECT_EQ(out.LookTable().Deltas(), in.LookTable().Deltas());
        EXPECT_EQ(out.LookTable().ValDivisions(), 2u);
        EXPECT_EQ(out.ToneCurve(), in.ToneCurve());
        EXPECT_EQ(out.BaselineExposureOffset(), dng_srational(-25, 100));
        EXPECT_EQ(out.DefaultBlackRender(), 1u);
    }
    dng_camera_profile noModel;
    ASSERT_TRUE(Parse(Write(in, false, false), noModel));
    EXPECT_TRUE(noModel.UniqueCameraModelRestriction().IsEmpty());
}

TEST(DngCameraProfile, ValidityRules) {
    dng_camera_profile p = MakeProfile();
    p.SetToneCurve({0.0f, 0.0f, 0.5f, 0.6f, 0.5f, 1.0f});  // inputs not increasing
    EXPECT_FALSE(p.ToneCurveIsValid());
    EXPECT_FALSE(p.IsValid(3));
    p.SetToneCurve({0.0f, 0.0f});  // one point
    EXPECT_FALSE(p.ToneCurveIsValid());
    // An empty curve counts as having none and is valid. Clearing it also removes the earlier
    // fault, so the matrix set further down is the sole reason for the last IsValid failure.
    p.SetToneCurve({});
    EXPECT_TRUE(p.IsValid(3));
    dng_hue_sat_map flat;
    flat.SetDivisions(6, 1, 1);  // one saturation division
    EXPECT_FALSE(flat.IsValid());
    p.SetColorMatrix1(dng_matrix(4, 3));
    EXPECT_FALSE(p.IsValid(3));
    // The product is 2^33, which becomes 0 in 32-bit arithmetic, so a size check on the wrapped
    // value would let these divisions through.
    EXPECT_THROW(flat.SetDivisions(65536, 65536, 2), dng_exception);
}

// A failed ASSERT leaves just this helper, not the calling test; the bytes are then unchanged.
void PutU32(std::vector<uint8>& b, size_t at, uint32 v) {
    ASSERT_LE(at + 4, b.size());
    std::memcpy(b.data() + at, &v, 4);  // the profile is little-endian, like the host
}

// Assembles the value byte by byte, independent of the host's byte order. There is no range check,
// so the caller must ensure that at + 4 lies within the vector.
uint32 GetU32(const std::vector<uint8>& b, size_t at) {
    return uint32(b[at]) | uint32(b[at + 1]) << 8 | uint32(b[at + 2]) << 16 | uint32(b[at + 3]) << 24;
}

TEST(DngCameraProfile, DamagedCopiesAreRefused) {
    const std::vector<uint8> good = Write(MakeProfile(), false);
    // Bytes 4 to 7 of a TIFF header hold the offset of the first directory, which begins with its
    // 16-bit entry count.
    const uint32 ifd = GetU32(good, 4);
    const uint32 entries = uint32(good[ifd]) | uint32(good[ifd + 1]) << 8;
    // The ColorMatrix1 entry, found by its code.
    size_t matrixEntry = 0;
    for (uint32 i = 0; i < entries; ++i) {
        // An entry holds its code at +0, its type at +2, its count at +4 and its value or offset
        // at +8. The damage below relies on these positions.
        const size_t e = ifd + 2 + 12 * i;
        if ((uint32(good[e]) | uint32(good[e + 1]) << 8) == 50721) matrixEntry = e;
    }
    // Position 0 belongs to the header and cannot be an entry, so it can stand for not found.
    ASSERT_NE(matrixEntry, 0u);
    struct Case {
        const char* what;
        std::vector<uint8> bytes;
    };
    std::vector<Case> cases;
    // The cuts leave nothing, end after the magic, inside the directory offset, just past the
    // 8-byte header, inside the entry count, inside the second entry, halfway through, and one
    // byte short of the end.
    for (size_t cut : {size_t(0), size_t(4), size_t(7), size_t(9), size_t(ifd + 1), size_t(ifd + 20), good.size() / 2,
                       good.size() - 1})
        cases.push_back({"truncated", std::vector<uint8>(good.begin(), good.begin() + cut)});
    Case huge{"count of 2^31", good};
    // At 8 bytes per rational this count needs 2^34 bytes, a size that wraps to 0 in 32 bits.
    PutU32(huge.bytes, matrixEntry + 4, 0x80000000u);
    cases.push_back(huge);
    Case past{"offset past the end", good};
    PutU32(past.bytes, matrixEntry + 8, uint32(good.size()) + 100);
    cases.push_back(past);
    Case self{"directory pointing at itself", good};
    // The link to the next directory follows the last entry. Pointing it back at this directory
    // makes a loop for a reader that follows links without checking.
    PutU32(self.bytes, ifd + 2 + 12 * entries, ifd);
    cases.push_back(self);
    Case header{"first directory inside the header", good};
    PutU32(header.bytes, 4, 0);
    cases.push_back(header);
    Case magic{"wrong magic", good};
    // 42 is the magic of an ordinary TIFF, so a normal TIFF header must not pass as a profile.
    magic.bytes[2] = 42;
    magic.bytes[3] = 0;
    cases.push_back(magic);
    for (const Case& c : cases) {
        dng_camera_profile p;
        // The name is set beforehand to show that a failed parse clears the profile's old name
        // instead of leaving it in place.
        p.SetName("left over");
        EXPECT_FALSE(Parse(c.bytes, p)) << c.what << " (" << c.bytes.size() << " bytes)";
        EXPECT_TRUE(p.Name().IsEmpty());
    }
}

TEST(DngCameraProfile, FuzzedCopiesNeverCrash) {
    const std::vector<uint8> good = Write(MakeProfile(), true);
    // The fixed seed repeats the same damage in every run, so a failing round can be reproduced.
    std::mt19937 rng(42);
    int parsed = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8> b = good;
        const int flips = 1 + int(rng() % 8);
        for (int i = 0; i < flips; ++i) {
            // Most damage goes into the header and directory, where it matters.
            const size_t at = (rng() % 4) ? rng() % std::min<size_t>(b.size(), 600) : rng() % b.size();
            b[at] = uint8(rng());
        }
        // About one round in five also cuts the copy to a random shorter length, possibly to zero
        // bytes.
        if (rng() % 5 == 0) b.resize(rng() % b.size());
        dng_camera_profile p;
        // Either result is acceptable for a damaged copy. The successes are counted to show that
        // some rounds get all the way through the parser instead of failing at the header.
        parsed += Parse(b, p) ? 1 : 0;
    }
    EXPECT_GT(parsed, 0);  // damage to values alone still parses
}

}  // namespace
