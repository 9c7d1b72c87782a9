// The walk of one plane of CRX raw data: every plane the fixture encoder
// writes (which LibRaw decodes as the encoder says), in every configuration
// of rules, walked back to its values; data coded by one set of rules walked
// by another, refused; the bounds of the range and of the data's end;
// streams written bit by bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "raw/crx_coding.h"
#include "raw/crx_walk.h"
#include "tests/fixtures/crx_encoder.h"
#include "tests/fixtures/fixture_support.h"

namespace {

CrxPlaneRules RulesOf(const CrxEncodeOptions& o) { return {o.bits, o.encodingType, o.partial, o.rounded}; }

// 's' the 30D's sensor (a smooth made-up mosaic without the sample file),
// otherwise the encoder's test content.
Mosaic Content(uint32_t width, uint32_t height, int bits, char content) {
    return content == 's' ? TestMosaic(width, height, bits - 12) : CrxTestMosaic(width, height, bits, content);
}

// One colour plane of a mosaic (0 R, 1 G1, 2 G2, 3 B) less the median.
std::vector<int32_t> PlaneOf(const Mosaic& m, int plane, int bits) {
    std::vector<int32_t> out;
    for (uint32_t y = plane >> 1; y < m.height; y += 2)
        for (uint32_t x = plane & 1; x < m.width; x += 2)
            out.push_back(int32_t(m.samples[size_t(y) * m.width + x]) - (1 << (bits - 1)));
    return out;
}

bool Lossless(const CrxEncodeOptions& o) { return o.rounded == 0; }

// A mosaic of `bits` whose first plane holds `values`, `width` to a line;
// the other planes hold 0.
Mosaic WithFirstPlane(uint32_t width, const std::vector<int32_t>& values, int bits) {
    const int32_t median = 1 << (bits - 1);
    Mosaic m;
    m.width = 2 * width;
    m.height = 2 * uint32_t(values.size() / width);
    m.samples.assign(size_t(m.width) * m.height, uint16_t(median));
    for (size_t i = 0; i < values.size(); ++i)
        m.samples[(i / width) * 2 * m.width + (i % width) * 2] = uint16_t(median + values[i]);
    return m;
}

// A picture of the content, encoded by the options.
struct Encoded {
    const char* name;
    uint32_t width, height;
    char content;
    CrxEncodeOptions options;
};

// Every plane the encoder writes is walked to the values LibRaw's line
// buffer holds, to the end of its data, by the rules its headers give.
TEST(CrxWalk, DecodesEveryPlaneTheEncoderWrote) {
    const Encoded cases[] = {
        {"noise with escapes and runs, 14 bits", 96, 64, 'r', {}},
        {"noise, 12 bits", 120, 50, 'r', {.bits = 12}},
        {"noise, 9 bits", 64, 40, 'r', {.bits = 9}},
        {"flat steps: runs across and along lines, 14 bits", 160, 88, 'f', {}},
        {"the sensor, 14 bits", 256, 200, 's', {}},
        {"the sensor, 12 bits", 200, 120, 's', {.bits = 12}},
        {"planes one sample wide", 2, 40, 'r', {}},
        {"planes one line high", 90, 2, 'r', {}},
        {"rounded 1, noise", 96, 64, 'r', {.rounded = 1}},
        {"rounded 2, the sensor", 256, 200, 's', {.rounded = 2}},
        {"rounded 3, flat steps", 160, 88, 'f', {.rounded = 3}},
        {"rounded 2, noise, 10 bits", 120, 50, 'r', {.bits = 10, .rounded = 2}},
        {"rounded 1, planes one sample wide", 2, 40, 'r', {.rounded = 1}},
        {"rounded 3, tiles", 250, 170, 'r', {.tileWidth = 96, .tileHeight = 60, .rounded = 3}},
        {"without partial, noise", 96, 64, 'r', {.partial = false}},
        {"without partial, flat steps", 160, 88, 'f', {.partial = false}},
        {"without partial, mid-grey with hot greens", 120, 60, 'g', {.partial = false}},
        {"without partial, the sensor, 12 bits", 200, 120, 's', {.bits = 12, .partial = false}},
        {"without partial, planes one sample wide", 2, 40, 'r', {.partial = false}},
        {"type 3, hot greens beside dark ones", 120, 60, 'g', {.encodingType = 3}},
        {"type 3, a full-scale red patch", 120, 60, 'p', {.encodingType = 3}},
        {"type 3, noise, 12 bits", 96, 64, 'r', {.bits = 12, .encodingType = 3}},
        {"type 3, rounded 2", 120, 60, 'p', {.rounded = 2, .encodingType = 3}},
        {"type 3, without partial", 120, 60, 'g', {.partial = false, .encodingType = 3}},
        {"the camera's layout: two tiles across", 6288, 48, 'r', {.tileWidth = 3144, .cameraLayout = true}},
        {"second version, quantised", 250, 170, 'r', {.tileWidth = 96, .version = 0x200, .quantisationData = true}},
        {"second version, not quantised", 96, 64, 'r', {.version = 0x200}},
        {"runs to the run state's last step and back", 40000, 44, 'l', {}},
    };
    for (const Encoded& k : cases) {
        SCOPED_TRACE(k.name);
        const Mosaic m = Content(k.width, k.height, k.options.bits, k.content);
        const CrxStream s = EncodeCrx(m, k.options);
        ASSERT_FALSE(s.planes.empty());
        const bool oneTile = s.planes.size() == 4;
        for (size_t i = 0; i < s.planes.size(); ++i) {
            SCOPED_TRACE(i);
            const CrxCodedPlane& p = s.planes[i];
            std::vector<int32_t> walked(size_t(p.width) * p.height);
            EXPECT_EQ(WalkCrxPlane(s.bytes.data() + p.at, p.size, p.width, p.height, RulesOf(k.options), walked.data()),
                      CrxWalk::kSound);
            EXPECT_EQ(walked, p.values);
            if (oneTile && Lossless(k.options) && k.options.encodingType == 0) {
                EXPECT_EQ(walked, PlaneOf(m, int(i), k.options.bits));
            }
        }
    }
}

// Data coded by one set of rules and walked by another: refused in the
// planes named, whichever way the walk ends.
TEST(CrxWalk, RefusesDataCodedByOtherRules) {
    struct Case {
        const char* name;
        char content;
        CrxEncodeOptions coded;
        CrxPlaneRules walked;
        unsigned refused;  // one bit a plane
    };
    const Case cases[] = {
        {"standard data walked as rounded 1", 'r', {}, {.rounded = 1}, 0xf},
        {"standard data walked as rounded 2", 'r', {}, {.rounded = 2}, 0xf},
        {"standard data walked as rounded 3", 'f', {}, {.rounded = 3}, 0xf},
        {"standard data walked without partial", 'r', {}, {.partial = false}, 0xf},
        {"data without partial walked as standard", 'f', {.partial = false}, {}, 0xf},
        {"type 3 data walked in the ordinary range", 'g', {.encodingType = 3}, {}, 0x4},
        {"14-bit data walked at 13 bits", 'r', {}, {.bits = 13}, 0xf},
        {"14-bit data walked at 12 bits", 'r', {}, {.bits = 12}, 0xf},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const CrxStream s = EncodeCrx(Content(192, 128, k.coded.bits, k.content), k.coded);
        ASSERT_EQ(s.planes.size(), 4u);
        for (unsigned i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            const CrxCodedPlane& p = s.planes[i];
            const CrxWalk w = WalkCrxPlane(s.bytes.data() + p.at, p.size, p.width, p.height, k.walked);
            EXPECT_EQ(w != CrxWalk::kSound, ((k.refused >> i) & 1) != 0);
        }
    }
}

// Rules no plane is decoded by (bits out of reach, an unknown type, rounded
// bits beyond their field or without partial, which LibRaw refuses):
// refused before any bit is read.
TEST(CrxWalk, RefusesRulesNoPlaneHas) {
    const uint8_t zeros[8] = {};
    const CrxPlaneRules cases[] = {
        {.bits = 0},     {.bits = 17},   {.encodingType = 2},
        {.rounded = -1}, {.rounded = 4}, {.partial = false, .rounded = 1},
    };
    for (const CrxPlaneRules& r : cases) EXPECT_EQ(WalkCrxPlane(zeros, 8, 1, 1, r), CrxWalk::kOutOfRange);
}

// Planes of one sample (a 2 × 2 mosaic), whose codes are known bit for bit:
// the bounds of each encoding type's range, and of where the code must end.
TEST(CrxWalk, RangeAndEndBounds) {
    struct Case {
        const char* name;
        uint16_t red;   // the first plane's one sample, coded at codedBits
        int codedBits;  // its value is red - 2^(codedBits-1)
        CrxPlaneRules walked;
        int sizeChange;  // bytes added to (or cut from) the coded data's size
        CrxWalk expected;
    };
    // A value of -16 is 31 zeros and a 1: exactly one word.
    const Case cases[] = {
        {"the least sample", 2048, 13, {.bits = 12}, 0, CrxWalk::kSound},
        {"one below the least", 2047, 13, {.bits = 12}, 0, CrxWalk::kOutOfRange},
        {"the greatest sample (an escape)", 6143, 13, {.bits = 12}, 0, CrxWalk::kSound},
        {"one above the greatest", 6144, 13, {.bits = 12}, 0, CrxWalk::kOutOfRange},
        {"type 1's greatest, as type 0's", 6143, 13, {.bits = 12, .encodingType = 1}, 0, CrxWalk::kSound},
        {"one above type 1's greatest", 6144, 13, {.bits = 12, .encodingType = 1}, 0, CrxWalk::kOutOfRange},
        {"type 3's least: two bits wider", 8192, 15, {.bits = 12, .encodingType = 3}, 0, CrxWalk::kSound},
        {"one below type 3's least", 8191, 15, {.bits = 12, .encodingType = 3}, 0, CrxWalk::kOutOfRange},
        {"type 3's greatest", 24575, 15, {.bits = 12, .encodingType = 3}, 0, CrxWalk::kSound},
        {"one above type 3's greatest", 24576, 15, {.bits = 12, .encodingType = 3}, 0, CrxWalk::kOutOfRange},
        {"a 16-bit sample's greatest", 65535, 16, {.bits = 16}, 0, CrxWalk::kSound},
        {"a 1-bit sample's least", 0, 1, {.bits = 1}, 0, CrxWalk::kSound},
        {"a code ending on its data's last bit", 8192 - 16, 14, {}, 0, CrxWalk::kSound},
        {"a code one byte past its data", 8192 - 16, 14, {}, -1, CrxWalk::kBadCode},
        {"a code in its data's last partial word", 8192 - 16, 14, {}, 3, CrxWalk::kSound},
        {"a whole word left after the code", 8192 - 16, 14, {}, 4, CrxWalk::kWordsLeft},
        {"no data at all", 8192, 14, {}, -4, CrxWalk::kBadCode},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Mosaic m;
        m.width = m.height = 2;
        const uint16_t median = uint16_t(1 << (k.codedBits - 1));
        m.samples = {k.red, median, median, median};
        CrxEncodeOptions options;
        options.bits = k.codedBits;
        const CrxStream s = EncodeCrx(m, options);
        const CrxCodedPlane& p = s.planes[0];
        std::vector<uint8_t> data(s.bytes.begin() + long(p.at), s.bytes.begin() + long(p.at + p.size));
        data.resize(p.size + 8, 0);  // zeros after it, to be read only past its size
        int32_t out = 0;
        EXPECT_EQ(WalkCrxPlane(data.data(), uint64_t(int64_t(p.size) + k.sizeChange), 1, 1, k.walked, &out),
                  k.expected);
        if (k.expected == CrxWalk::kSound) {
            EXPECT_EQ(out, int32_t(k.red) - median);
        }
    }
}

// Small planes, value by value, at the edges of a line's rules: walked to
// the values the encoder wrote (which LibRaw decodes as the encoder says).
TEST(CrxWalk, DecodesTheEdgesOfEachLinesRules) {
    struct Case {
        const char* name;
        uint32_t width;
        std::vector<int32_t> values;  // the first plane's
        CrxEncodeOptions options;
    };
    const Case cases[] = {
        // The parameter after the value that ends the line follows its
        // code alone, not the line above (nor the sentinel past its end);
        // the third line's code shows it.
        {"a later line: a run to one before its end", 3, {0, 0, 0, 0, 0, 3, 5, 0, 0}, {}},
        {"rounded: a run to one before a later line's end", 3, {0, 0, 0, 0, 0, 6, 10, 0, 0}, {.rounded = 1}},
        // Its code one less, as after every run; the parameter after it
        // heeds no value above-right (there is none).
        {"without partial: a run to one before a later line's end", 3, {0, 0, 0, 0, 0, 3, 5, 0, 0}, {.partial = false}},
        // Above-right alone is not 0: coded, no run.
        {"without partial: a value above-right", 3, {0, 5, 0, 0, 0, 0}, {.partial = false}},
        // The first line's parameters after large values, where the second
        // runs: 0 again, so the third line's parameters take no rise from
        // them.
        {"without partial: a run's parameters",
         8,
         {1000, 1000, 1000, 1000, 1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 7, 7, 0, 0},
         {.partial = false}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const CrxStream s = EncodeCrx(WithFirstPlane(k.width, k.values, k.options.bits), k.options);
        const CrxCodedPlane& p = s.planes[0];
        std::vector<int32_t> walked(p.values.size());
        EXPECT_EQ(WalkCrxPlane(s.bytes.data() + p.at, p.size, p.width, p.height, RulesOf(k.options), walked.data()),
                  CrxWalk::kSound);
        EXPECT_EQ(walked, p.values);
        if (Lossless(k.options)) {
            EXPECT_EQ(walked, k.values);
        }
    }
}

// A value at the greatest the walked bits hold, and one above it, on each
// path a line's rules decode a value by: sound, refused. The first plane
// of a mosaic coded at 13 bits, walked at 12. (Rounded values may lie a
// step past: RoundedPastTheEnds.)
TEST(CrxWalk, RangeOnEveryPath) {
    struct Case {
        const char* name;
        uint32_t width;
        std::vector<int32_t> values;  // the first plane's
        size_t at;                    // the value tried
        CrxEncodeOptions options;
    };
    const Case cases[] = {
        {"the first line, a value before its last", 2, {0, 0}, 0, {}},
        {"the first line's last value", 2, {5, 0}, 1, {}},
        {"a later line, from the median", 2, {0, 5, 0, 0}, 2, {}},
        {"a later line, after a run", 2, {0, 0, 0, 0}, 3, {}},
        {"a later line's last value", 2, {0, 5, 0, 0}, 3, {}},
        {"without partial", 2, {0, 0}, 0, {.partial = false}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        for (const int32_t tried : {2047, 2048}) {
            SCOPED_TRACE(tried);
            std::vector<int32_t> values = k.values;
            values[k.at] = tried;
            CrxEncodeOptions options = k.options;
            options.bits = 13;
            const CrxStream s = EncodeCrx(WithFirstPlane(k.width, values, 13), options);
            const CrxCodedPlane& p = s.planes[0];
            CrxPlaneRules rules = RulesOf(options);
            rules.bits = 12;
            std::vector<int32_t> walked(p.values.size());
            const CrxWalk w = WalkCrxPlane(s.bytes.data() + p.at, p.size, p.width, p.height, rules, walked.data());
            if (tried == 2047) {
                EXPECT_EQ(w, CrxWalk::kSound);
                EXPECT_EQ(walked, p.values);
            } else {
                EXPECT_EQ(w, CrxWalk::kOutOfRange);
            }
        }
    }
}

// Rounded planes past an end of their range. LibRaw's steps from a
// prediction reach values at most 2^r + 1 apart, so a coder that takes the
// code on either side of what it wants lands at most one step past an end:
// type 0 keeps it in its line and clamps the sample, and so is sound up to
// a step past and refused one further; type 3, whose values no clamp of
// their own bounds, is refused one past. A first line coded at 13 bits and
// walked at 12 (type 0) or 10 (type 3: the same range): unit steps down
// from 0 that leave the last value on the step needed, then it.
TEST(CrxWalk, RoundedPastTheEnds) {
    for (int r = 1; r <= 3; ++r) {
        const int32_t unit = 1 << r;
        for (const bool top : {true, false}) {
            for (const int32_t past : {0, 1, unit, unit + 1}) {
                SCOPED_TRACE(testing::Message()
                             << "rounded " << r << (top ? ", top" : ", bottom") << ", " << past << " past");
                const int32_t target = top ? 2047 + past : -2048 - past;
                // Each step of -1 lowers the value by 2^r + 1; a last step of
                // -1 or less takes one more off.
                const int32_t downs = top ? ((-target) % unit + unit) % unit : ((-target - 1) % unit + unit) % unit;
                std::vector<int32_t> values;
                for (int32_t v = 0, n = 0; n < downs; ++n) values.push_back(v -= unit + 1);
                values.push_back(target);
                values.push_back(0);
                CrxEncodeOptions options;
                options.bits = 13;
                options.rounded = r;
                const uint32_t width = uint32_t(values.size());
                const CrxStream s = EncodeCrx(WithFirstPlane(width, values, 13), options);
                const CrxCodedPlane& p = s.planes[0];
                ASSERT_EQ(p.values, values);
                std::vector<int32_t> walked(p.values.size());
                const CrxWalk type0 = WalkCrxPlane(s.bytes.data() + p.at, p.size, p.width, p.height,
                                                   {.bits = 12, .rounded = r}, walked.data());
                EXPECT_EQ(type0, past <= unit ? CrxWalk::kSound : CrxWalk::kOutOfRange);
                if (type0 == CrxWalk::kSound) {
                    EXPECT_EQ(walked, values);
                }
                EXPECT_EQ(WalkCrxPlane(s.bytes.data() + p.at, p.size, p.width, p.height,
                                       {.bits = 10, .encodingType = 3, .rounded = r}),
                          past == 0 ? CrxWalk::kSound : CrxWalk::kOutOfRange);
            }
        }
    }
}

// The encoder's coder that takes the step past an end: its planes reach
// past the range, by a step at most, and walk sound.
TEST(CrxWalk, WalksPlanesRoundedPastTheEnds) {
    for (int r = 1; r <= 3; ++r) {
        SCOPED_TRACE(r);
        CrxEncodeOptions options;
        options.bits = 12;
        options.rounded = r;
        options.pastTheEnds = true;
        const CrxStream s = EncodeCrx(CrxTestMosaic(192, 128, 12, 'r'), options);
        int past = 0;
        for (const CrxCodedPlane& p : s.planes) {
            for (int32_t v : p.values) {
                EXPECT_TRUE(v >= -2048 - (1 << r) && v < 2048 + (1 << r)) << v;
                past += v < -2048 || v >= 2048;
            }
            EXPECT_EQ(WalkCrxPlane(s.bytes.data() + p.at, p.size, p.width, p.height, RulesOf(options)),
                      CrxWalk::kSound);
        }
        EXPECT_GT(past, 0);
    }
}

// Streams written bit by bit: runs, the escape, and a code of too many zeros.
TEST(CrxWalk, HandCodedStreams) {
    struct Case {
        const char* name;
        uint32_t width, height;
        std::vector<uint8_t> bytes;
        CrxWalk expected;
        int32_t first;   // the first value, when sound
        size_t cut = 0;  // bytes at the end left out of the data's size
    };
    // Planes 7 wide, 3 lines of zeros: the first line one run (six 1 bits,
    // leaving the run state at 5), the second one run (four 1 bits, state
    // 8); the third starts a run (1), goes on by 4 (1, state 9) and ends (0)
    // with 2 bits of remainder: 1 + 4 + 3 is one past the line, 1 + 4 + 2
    // ends on it.
    const Case cases[] = {
        {"runs over three lines", 7, 3, {0xff, 0xf4, 0, 0}, CrxWalk::kSound, 0},
        {"a run one past the end of its line", 7, 3, {0xff, 0xf6, 0, 0}, CrxWalk::kLongRun, 0},
        // 41 zeros, a 1 and 21 bits of code (200: the value 100).
        {"an escaped code", 1, 1, {0, 0, 0, 0, 0, 0x40, 0x01, 0x90}, CrxWalk::kSound, 100},
        {"42 zeros", 1, 1, {0, 0, 0, 0, 0, 0x20, 0, 0}, CrxWalk::kBadCode, 0},
        // A line of two: no run (0), the escaped 200 (the parameter 2
        // after it), then 7 zeros, a 1 and 2 bits past the data's end.
        {"a code's last bits past its data", 2, 1, {0, 0, 0, 0, 0, 0x20, 0, 0xc8, 1}, CrxWalk::kPastTheEnd, 0},
        // Two lines of one: 31 zeros and a 1 (-16, the parameter 2 after
        // it); 24 zeros, a 1 and 00, whose 1 is the data's eighth byte.
        // Without it, the bits past the end are zeros, whatever follows
        // the data in memory.
        {"a code that ends in its data's eighth byte", 1, 2, {0, 0, 0, 1, 0, 0, 0, 0x80}, CrxWalk::kSound, -16},
        {"the same without that byte", 1, 2, {0, 0, 0, 1, 0, 0, 0, 0x80}, CrxWalk::kBadCode, 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<int32_t> values(size_t(k.width) * k.height, -1);
        EXPECT_EQ(WalkCrxPlane(k.bytes.data(), k.bytes.size() - k.cut, k.width, k.height, {}, values.data()),
                  k.expected);
        if (k.expected == CrxWalk::kSound) {
            EXPECT_EQ(values[0], k.first);
        }
    }
}

// ---- The wavelet kind ----

// Every subband the encoder writes is walked to its coefficients as coded,
// to the end of its data, by the rules and steps its headers give; walked
// with a step LibRaw cannot scale by, with a word more or less, or a line
// more, refused.
TEST(CrxWalk, DecodesEverySubbandTheEncoderWrote) {
    const Encoded cases[] = {
        {"one level, noise", 96, 64, 'r', {.levels = 1}},
        {"two levels, tiles with remainders, steps by line",
         250,
         180,
         'r',
         {.tileWidth = 96, .tileHeight = 64, .levels = 2, .quantisation = 16, .stepsByLine = true}},
        {"three levels, the sensor, without partial", 190, 126, 's', {.partial = false, .levels = 3}},
        {"three levels, type 3, the camera's layout",
         250,
         180,
         'p',
         {.tileWidth = 96, .encodingType = 3, .cameraLayout = true, .levels = 3}},
    };
    // Walked with steps it has not, or without its steps: refused, but for
    // the odd small subband whose bits read either way.
    int bands = 0, otherRulesRefused = 0;
    for (const Encoded& k : cases) {
        SCOPED_TRACE(k.name);
        const CrxStream s = EncodeCrx(Content(k.width, k.height, k.options.bits, k.content), k.options);
        ASSERT_FALSE(s.planes.empty());
        for (const CrxCodedPlane& band : s.planes) {
            SCOPED_TRACE(testing::Message()
                         << "tile " << band.tile << ", plane " << band.plane << ", subband " << band.band);
            const uint8_t* data = s.bytes.data() + band.at;
            std::vector<int32_t> values(band.values.size());
            ASSERT_EQ(WalkCrxBand(data, band.size, band.width, band.height, band.rules, values.data()),
                      CrxWalk::kSound);
            EXPECT_EQ(values, band.values);
            // A step past LibRaw's table, or below it (the changes by line
            // are a few steps).
            const std::vector<int> steps =
                band.rules.lineSteps ? std::vector<int>{-100, 200} : std::vector<int>{-1, kCrxMostQuantisation + 1};
            for (int step : steps) {
                CrxBandRules r = band.rules;
                r.quantisation = step;
                EXPECT_EQ(WalkCrxBand(data, band.size, band.width, band.height, r), CrxWalk::kQuantisation) << step;
            }
            CrxBandRules other = band.rules;
            other.lineSteps = !other.lineSteps;
            ++bands;
            otherRulesRefused += WalkCrxBand(data, band.size, band.width, band.height, other) != CrxWalk::kSound;
            std::vector<uint8_t> longer(data, data + band.size);
            longer.resize(longer.size() + 4, 0);
            EXPECT_EQ(WalkCrxBand(longer.data(), longer.size(), band.width, band.height, band.rules),
                      CrxWalk::kWordsLeft);
            if (band.size >= 8) {
                EXPECT_NE(WalkCrxBand(data, band.size - 4, band.width, band.height, band.rules), CrxWalk::kSound);
            }
            // A line more than the subband has.
            EXPECT_NE(WalkCrxBand(data, band.size, band.width, band.height + 1, band.rules), CrxWalk::kSound);
        }
    }
    EXPECT_GE(50 * otherRulesRefused, 49 * bands) << otherRulesRefused << " of " << bands;
}

// Steps coded by hand: a change past the escape's zeros, one that leaves
// the table, and changes within it.
TEST(CrxWalk, HandCodedSteps) {
    // Bits, most significant first, then zeros to whole words.
    const auto stream = [](const std::string& bits) {
        std::vector<uint8_t> out((bits.size() + 31) / 32 * 4, 0);
        for (size_t i = 0; i < bits.size(); ++i)
            if (bits[i] == '1') out[i / 8] |= uint8_t(0x80 >> (i % 8));
        return out;
    };
    // One line of 22 zero coefficients without partial: a 1 for a run of
    // the whole line.
    const std::string line = "111111111111";
    struct Case {
        const char* name;
        std::string bits;
        int quantisation;
        CrxWalk expected;
    };
    const std::string escape23(23, '0');
    const Case cases[] = {
        {"no change", "1" + line, 4, CrxWalk::kSound},
        {"up one: code 2 (01 then k 0)", "001" + line, 4, CrxWalk::kSound},
        {"to 35 by the escape", escape23 + "1" + "00111110" + line, 4, CrxWalk::kSound},
        {"to 36 by the escape", escape23 + "1" + "01000000" + line, 4, CrxWalk::kQuantisation},
        {"below 0", "01" + line, 0, CrxWalk::kQuantisation},
        {"24 zeros", escape23 + "01" + "00000000" + line, 4, CrxWalk::kBadCode},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<uint8_t> data = stream(k.bits);
        CrxBandRules rules;
        rules.lineSteps = true;
        rules.quantisation = k.quantisation;
        EXPECT_EQ(WalkCrxBand(data.data(), data.size(), 22, 1, rules), k.expected);
    }
}

// A line's change of step takes its parameter up by two at most, and past
// 5 only by a change of 48 or more, which leaves no step LibRaw scales by:
// the line is refused for its step at 6 and 7, for its parameter past 7
// (LibRaw's own refusal, which no step in range leads to). Lines of one
// zero coefficient (a 1 bit each) after changes from 35: -4 (parameter 2),
// -21 (4), +24 (5), then the change tried.
TEST(CrxWalk, StepParameterUpToItsCap) {
    // A change's code at parameter k, most significant bit first.
    const auto code = [](uint32_t c, int k) {
        std::string bits(c >> k, '0');
        bits += '1';
        for (int i = k - 1; i >= 0; --i) bits += char('0' + ((c >> i) & 1));
        return bits;
    };
    const auto stream = [](const std::string& bits) {
        std::vector<uint8_t> out((bits.size() + 31) / 32 * 4, 0);
        for (size_t i = 0; i < bits.size(); ++i)
            if (bits[i] == '1') out[i / 8] |= uint8_t(0x80 >> (i % 8));
        return out;
    };
    const std::string toFive = code(7, 0) + "1" + code(41, 2) + "1" + code(48, 4) + "1";
    struct Case {
        const char* name;
        std::string bits;
        uint32_t lines;
        CrxWalk expected;
    };
    const Case cases[] = {
        {"the parameter at 5, the step 34", toFive, 3, CrxWalk::kSound},
        {"at 5, then no change", toFive + code(0, 5) + "1", 4, CrxWalk::kSound},
        {"at 6 by +48: the step past the table", toFive + code(96, 5) + "1", 4, CrxWalk::kQuantisation},
        {"at 7 by +96", toFive + code(192, 5) + "1", 4, CrxWalk::kQuantisation},
        {"at 7 by -97", toFive + code(193, 5) + "1", 4, CrxWalk::kQuantisation},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<uint8_t> data = stream(k.bits);
        CrxBandRules rules;
        rules.lineSteps = true;
        rules.quantisation = 35;
        std::vector<int32_t> values(k.lines, -1);
        EXPECT_EQ(WalkCrxBand(data.data(), data.size(), 1, k.lines, rules, values.data()), k.expected);
    }
}

// LibRaw 0.20.2's table of the coefficients a subband takes past its tile
// before a neighbour on the right or below, as LibRaw lays it out: 48 a
// level count, 6 a remainder of the tile's side by 8, two a level (the
// high band's, the low band's), the last the coarsest low band's.
constexpr uint8_t kLibRawEdgeCoefficients[144] = {
    1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0,
    1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 1, 2, 2, 1, 0, 0, 1, 1, 1, 1, 0, 0,
    1, 1, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0, 1, 2, 2, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0,
    1, 2, 2, 2, 2, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 2, 2, 1, 1, 0, 1, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// One side of every subband as LibRaw derives it, level by level from the
// finest (its steps, apart from CrxBandSizes' own): after `before`
// (a neighbour on the left or above) and `after` (on the right or below).
void LibRawSides(int levels, uint32_t side, bool before, bool after, uint32_t* high, uint32_t* low,
                 uint32_t* coarsest) {
    const uint8_t* row = kLibRawEdgeCoefficients + 0x30 * (levels - 1) + 6 * (side & 7);
    for (int level = 0; level < levels; ++level) {
        const uint32_t odd = side & 1;
        side = (side + odd) >> 1;
        high[level] = side + (after ? row[2 * level] : 0) + (before ? 1 : 0) - odd;
        low[level] = side + (after ? row[2 * level + 1] : 0);
    }
    *coarsest = side + (after ? row[2 * levels - 1] : 0);
}

// Every row of that table: each level count, each remainder of the tile's
// side by 8 (sides 64 to 71), a neighbour on the right, below, on both
// sides and none, against each subband's size.
TEST(CrxWalk, SubbandSizesByEveryRowOfTheEdgeTable) {
    for (int levels = 1; levels <= 3; ++levels)
        for (uint32_t side = 64; side < 72; ++side)
            for (const uint32_t edges : {0u, uint32_t(kCrxRight), uint32_t(kCrxBelow), kCrxRight | kCrxLeft,
                                         kCrxBelow | kCrxAbove, kCrxRight | kCrxBelow | kCrxLeft | kCrxAbove}) {
                SCOPED_TRACE(testing::Message() << levels << " levels, side " << side << ", edges " << edges);
                // The side tried across, 60 down (and the other way round).
                for (const bool across : {true, false}) {
                    const uint32_t width = across ? side : 60, height = across ? 60 : side;
                    uint32_t widths[kCrxMostSubbands], heights[kCrxMostSubbands];
                    CrxBandSizes(levels, width, height, edges, widths, heights);
                    uint32_t highW[3], lowW[3], highH[3], lowH[3], coarsestW = 0, coarsestH = 0;
                    LibRawSides(levels, width, edges & kCrxLeft, edges & kCrxRight, highW, lowW, &coarsestW);
                    LibRawSides(levels, height, edges & kCrxAbove, edges & kCrxBelow, highH, lowH, &coarsestH);
                    for (int level = 0; level < levels; ++level) {
                        const int band = 3 * (levels - level);  // high both, then high down, high across
                        EXPECT_EQ(widths[band], highW[level]) << "level " << level;
                        EXPECT_EQ(heights[band], highH[level]) << "level " << level;
                        EXPECT_EQ(widths[band - 1], lowW[level]) << "level " << level;
                        EXPECT_EQ(heights[band - 1], highH[level]) << "level " << level;
                        EXPECT_EQ(widths[band - 2], highW[level]) << "level " << level;
                        EXPECT_EQ(heights[band - 2], lowH[level]) << "level " << level;
                    }
                    EXPECT_EQ(widths[0], coarsestW);
                    EXPECT_EQ(heights[0], coarsestH);
                }
            }
}

// Each subband's size, as LibRaw 0.20.2 derives it from the tile's size,
// its neighbours and its table of edge coefficients (worked out apart from
// CrxBandSizes): odd and even sides, each side's remainder by 8, every
// level. The walk takes these many lines; LibRaw decodes no more.
TEST(CrxWalk, SubbandSizesAsLibRawDerivesThem) {
    struct Case {
        int levels;
        uint32_t width, height, edges;
        std::vector<uint32_t> widths, heights;
    };
    const Case cases[] = {
        {1, 22, 22, 0, {11, 11, 11, 11}, {11, 11, 11, 11}},
        {1, 45, 37, kCrxRight | kCrxBelow, {23, 23, 23, 23}, {19, 19, 19, 19}},
        {2,
         64,
         51,
         kCrxRight | kCrxLeft | kCrxBelow | kCrxAbove,
         {17, 18, 17, 18, 34, 33, 34},
         {14, 14, 15, 15, 27, 27, 27}},
        {2, 61, 70, kCrxLeft | kCrxAbove, {16, 16, 16, 16, 31, 31, 31}, {18, 18, 18, 18, 35, 36, 36}},
        {3,
         96,
         83,
         kCrxRight | kCrxBelow | kCrxAbove,
         {13, 13, 13, 13, 25, 25, 25, 49, 49, 49},
         {12, 12, 13, 13, 23, 23, 23, 43, 43, 43}},
        {3,
         101,
         66,
         kCrxRight | kCrxLeft,
         {14, 15, 14, 15, 27, 27, 27, 52, 51, 52},
         {9, 9, 8, 8, 17, 16, 16, 33, 33, 33}},
        {3,
         203,
         142,
         kCrxRight | kCrxLeft | kCrxBelow | kCrxAbove,
         {27, 28, 27, 28, 53, 53, 53, 103, 103, 103},
         {19, 19, 20, 20, 37, 38, 38, 73, 73, 73}},
        {3, 58, 29, kCrxLeft | kCrxAbove, {8, 8, 8, 8, 15, 15, 15, 30, 29, 30}, {4, 4, 5, 5, 8, 8, 8, 15, 15, 15}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.levels << " levels, " << k.width << " x " << k.height << ", edges "
                                        << k.edges);
        uint32_t widths[kCrxMostSubbands], heights[kCrxMostSubbands];
        CrxBandSizes(k.levels, k.width, k.height, k.edges, widths, heights);
        EXPECT_EQ(std::vector<uint32_t>(widths, widths + k.widths.size()), k.widths);
        EXPECT_EQ(std::vector<uint32_t>(heights, heights + k.heights.size()), k.heights);
    }
}

}  // namespace
