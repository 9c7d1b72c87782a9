// The lossless-JPEG decoder on small hand-built streams whose differences are
// known, so that each case shows one rule of the format.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/byte_view_testing.h"
#include "raw/lossless_jpeg.h"
#include "tests/fixtures/fixture_support.h"
#include "tests/fixtures/ljpeg_encoder.h"

namespace {

// A stream of one to four components. Its one table codes category k as the
// 5-bit number k, so differences are easy to write by hand.
struct Stream {
    int sof = 0xC3;
    int precision = 14;
    int width = 2;
    int height = 1;
    int components = 1;
    int sofLength = -1;  // -1: the right one
    int tableClass = 0;
    std::vector<int> counts = {};  // empty: 17 codes of length 5
    int restart = 0;
    int scanComponents = -1;  // -1: as many as the frame
    int sosLength = -1;
    int tableSelector = 0;
    int predictor = 1;
    int pointTransform = 0;
    std::vector<int> diffs;            // one per sample, in stream order
    std::vector<int> restartMarkers;   // marker before these sample indices
    std::vector<uint8_t> markerBytes;  // the n of each RSTn; default 0, 1, 2...
    int symbolOverride = -1;           // every symbol becomes this
    size_t cutData = SIZE_MAX;         // keep only this many data bytes
    std::vector<uint8_t> beforeEnd;    // bytes between the data and the end marker
    int endMarker = 0xD9;              // -1: none
    std::vector<uint8_t> bytes() const;
};

class Bits {
public:
    void Put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            byte = uint8_t(byte << 1 | ((v >> i) & 1));
            if (++fill == 8) Flush();
        }
    }
    void Align() {
        while (fill) Put(1, 1);
    }
    std::vector<uint8_t> out;

private:
    void Flush() {
        out.push_back(byte);
        if (byte == 0xFF) out.push_back(0);
        byte = 0;
        fill = 0;
    }
    uint8_t byte = 0;
    int fill = 0;
};

void Put16(std::vector<uint8_t>& b, int v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

std::vector<uint8_t> Stream::bytes() const {
    std::vector<uint8_t> b = {0xFF, 0xD8, 0xFF, 0xC4};
    std::vector<int> c = counts;
    if (c.empty()) {
        c.assign(16, 0);
        c[4] = 17;
    }
    int total = 0;
    for (int n : c) total += n;
    Put16(b, 2 + 17 + total);
    b.push_back(uint8_t(tableClass));
    for (int n : c) b.push_back(uint8_t(n));
    for (int i = 0; i < total; ++i) b.push_back(uint8_t(symbolOverride >= 0 ? symbolOverride : i % 256));
    b.insert(b.end(), {0xFF, uint8_t(sof)});
    Put16(b, sofLength >= 0 ? sofLength : 3 * components + 8);
    b.push_back(uint8_t(precision));
    Put16(b, height);
    Put16(b, width);
    b.push_back(uint8_t(components));
    for (int i = 0; i < components; ++i) b.insert(b.end(), {uint8_t(i + 1), 0x11, 0});
    if (restart) {
        b.insert(b.end(), {0xFF, 0xDD, 0, 4});
        Put16(b, restart);
    }
    const int ns = scanComponents >= 0 ? scanComponents : components;
    b.insert(b.end(), {0xFF, 0xDA});
    Put16(b, sosLength >= 0 ? sosLength : 2 * ns + 6);
    b.push_back(uint8_t(ns));
    for (int i = 0; i < ns; ++i) b.insert(b.end(), {uint8_t(i + 1), uint8_t(tableSelector << 4)});
    b.insert(b.end(), {uint8_t(predictor), 0, uint8_t(pointTransform)});

    // Canonical codes, symbol i taking the i-th code: category k is symbol k.
    std::vector<uint32_t> codes;
    std::vector<int> lengths;
    uint32_t code = 0;
    for (size_t l = 0; l < c.size(); ++l, code <<= 1)
        for (int j = 0; j < c[l]; ++j) {
            codes.push_back(code++);
            lengths.push_back(int(l) + 1);
        }
    const auto put = [&](Bits& bits, int category) {
        if (size_t(category) < codes.size()) bits.Put(codes[size_t(category)], lengths[size_t(category)]);
    };

    Bits bits;
    size_t marker = 0;
    for (size_t k = 0; k < diffs.size(); ++k) {
        if (marker < restartMarkers.size() && size_t(restartMarkers[marker]) == k) {
            bits.Align();
            const uint8_t n = marker < markerBytes.size() ? markerBytes[marker] : uint8_t(marker % 8);
            bits.out.insert(bits.out.end(), {0xFF, uint8_t(0xD0 + n)});
            ++marker;
        }
        const int d = diffs[k];
        if (d == 32768) {
            put(bits, 16);
            continue;
        }
        int magnitude = d < 0 ? -d : d, cat = 0;
        while ((1 << cat) <= magnitude) ++cat;
        put(bits, cat);
        if (cat) bits.Put(d >= 0 ? uint32_t(d) : uint32_t(d + (1 << cat) - 1), cat);
    }
    bits.Align();
    std::vector<uint8_t> data = bits.out;
    if (cutData < data.size()) {
        data.resize(cutData);
        b.insert(b.end(), data.begin(), data.end());
        return b;
    }
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), beforeEnd.begin(), beforeEnd.end());
    if (endMarker >= 0) b.insert(b.end(), {0xFF, uint8_t(endMarker)});
    return b;
}

struct Result {
    StatusCode code;
    std::vector<uint16_t> samples;
    std::string errors;
};

Result Decode(const Stream& s, uint64_t capacity = 0, const LosslessJpegFrameLimits& limits = {}) {
    std::vector<uint8_t> bytes = s.bytes();
    if (capacity == 0) capacity = uint64_t(s.width) * s.height * s.components;
    Result r;
    r.samples.assign(capacity, 0xAAAA);
    testing::internal::CaptureStderr();
    r.code = DecodeLosslessJpegStream(ByteView(bytes.data(), bytes.size()), r.samples.data(), capacity, limits);
    r.errors = testing::internal::GetCapturedStderr();
    return r;
}

struct Case {
    const char* name;
    std::function<void(Stream&)> make;
    StatusCode code;
    std::vector<uint16_t> samples = {};  // checked when not empty
};

std::vector<int> Repeat(int value, int n) { return std::vector<int>(size_t(n), value); }

std::vector<Case> Cases() {
    const auto diffs = [](std::vector<int> d) { return [d](Stream& s) { s.diffs = d; }; };
    return {
        {"sof_c2_rejected",
         [](Stream& s) {
             s.sof = 0xC2, s.diffs = {0, 0};
         },
         kStatusLjpegBadFrame},
        {"precision_1_rejected",
         [](Stream& s) {
             s.precision = 1, s.diffs = {0, 0};
         },
         kStatusLjpegBadFrame},
        {"precision_17_rejected",
         [](Stream& s) {
             s.precision = 17, s.diffs = {0, 0};
         },
         kStatusLjpegBadFrame},
        {"precision_2_accepted",
         [](Stream& s) {
             s.precision = 2, s.diffs = {1, -2};
         },
         0,
         {3, 1}},
        {"precision_16_accepted",
         [](Stream& s) {
             s.precision = 16, s.diffs = {-1, 2};
         },
         0,
         {32767, 32769}},
        {"two_components_length_13", [](Stream& s) { s.components = 2, s.sofLength = 13, s.diffs = Repeat(0, 4); },
         kStatusLjpegBadFrame},
        {"class_1_table",
         [](Stream& s) {
             s.tableClass = 0x10, s.diffs = {0, 0};
         },
         kStatusLjpegBadFrame},
        {"counts_adding_to_257",
         [](Stream& s) {
             s.counts = std::vector<int>(16, 0);
             s.counts[15] = 255;
             s.counts[14] = 2;
             s.diffs = {0, 0};
         },
         kStatusLjpegBadFrame},
        {"scan_of_5_components",
         [](Stream& s) {
             s.scanComponents = 5, s.diffs = {0, 0};
         },
         kStatusLjpegBadScan},
        {"scan_of_2_with_length_9", [](Stream& s) { s.components = 2, s.sosLength = 9, s.diffs = Repeat(0, 4); },
         kStatusLjpegBadScan},
        {"undefined_table_selector",
         [](Stream& s) {
             s.tableSelector = 1, s.diffs = {0, 0};
         },
         kStatusLjpegNoTable},
        {"first_sample_from_half_range",
         [](Stream& s) {
             s.diffs = {-5, 7};
         },
         0,
         {8187, 8194}},
        // Ra 100, Rb 51, Rc 60 at row 1, column 1.
        {"predictor_5_rounds_down",
         [](Stream& s) {
             s.height = 2, s.predictor = 5, s.diffs = {60 - 8192, -9, 40, 0};
         },
         0,
         {60, 51, 100, 95}},
        {"predictor_6",
         [](Stream& s) {
             s.height = 2, s.predictor = 6, s.diffs = {60 - 8192, -9, 40, 0};
         },
         0,
         {60, 51, 100, 71}},
        {"sample_arithmetic_wraps",
         [](Stream& s) {
             s.precision = 16, s.diffs = {32767, 1};
         },
         0,
         {65535, 0}},
        {"category_16_takes_no_extra_bits",
         [](Stream& s) {
             s.precision = 16, s.width = 3, s.diffs = {32768, 5, -3};
         },
         0,
         {0, 5, 2}},
        {"stuffed_ff_is_data", [](Stream& s) { s.width = 1, s.diffs = {255}; }, 0, {8192 + 255}},
        {"over_subscribed_table",
         [](Stream& s) {
             s.counts = std::vector<int>(16, 0);
             s.counts[0] = 3;
             s.diffs = {0, 0};
         },
         kStatusLjpegNoTable},
        {"category_17",
         [](Stream& s) {
             s.symbolOverride = 17, s.diffs = {0, 0};
         },
         kStatusLjpegBadData},
        {"point_transform_not_below_precision",
         [](Stream& s) {
             s.precision = 8, s.pointTransform = 8, s.diffs = {0, 0};
         },
         kStatusLjpegBadScan},
        {"stream_cut_inside_its_data", [](Stream& s) { s.width = 8, s.diffs = Repeat(300, 8), s.cutData = 4; },
         kStatusLjpegBadData},
        {"a_frame_row_of_zero_bits_past_the_data", [](Stream& s) { s.height = 3, s.diffs = Repeat(1, 4); },
         kStatusLjpegBadData},
        {"unused_bits_at_the_end_are_no_damage", diffs({1, 1}), 0, {8193, 8194}},
        // What no encoder writes: each would decode to made-up samples.
        {"predictor_0", [](Stream& s) { s.height = 2, s.predictor = 0, s.diffs = Repeat(1, 4); }, kStatusLjpegBadScan},
        {"predictor_8", [](Stream& s) { s.height = 2, s.predictor = 8, s.diffs = Repeat(1, 4); }, kStatusLjpegBadScan},
        {"every_predictor_1_to_7_accepted",
         [](Stream& s) {
             s.height = 2, s.predictor = 7, s.diffs = {60 - 8192, -9, 40, 0};
         },
         0,
         {60, 51, 100, 75}},
        {"a_sample_of_2_to_the_precision",
         [](Stream& s) {
             s.precision = 12, s.diffs = {2047, 1};
         },
         kStatusLjpegBadData},
        {"the_largest_sample_the_precision_holds",
         [](Stream& s) {
             s.precision = 12, s.diffs = {2047, 0};
         },
         0,
         {4095, 4095}},
        {"a_few_fill_bytes_before_eoi",
         [](Stream& s) {
             s.diffs = {1, 1}, s.beforeEnd = {0x12, 0x34, 0xFF, 0x00, 0xFF, 0xFF};
         },
         0,
         {8193, 8194}},
        // Fill bytes before a marker: 4096 more than the marker's own 0xFF
        // at most, far more than any encoder writes.
        {"4096_fill_bytes_before_eoi",
         [](Stream& s) {
             s.diffs = {1, 1}, s.beforeEnd = std::vector<uint8_t>(4096, 0xFF);
         },
         0,
         {8193, 8194}},
        {"4097_fill_bytes_before_eoi",
         [](Stream& s) {
             s.diffs = {1, 1}, s.beforeEnd = std::vector<uint8_t>(4097, 0xFF);
         },
         kStatusLjpegBadData},
        {"data_well_past_the_last_sample",
         [](Stream& s) {
             s.diffs = {1, 1}, s.beforeEnd = std::vector<uint8_t>(5, 0x12);
         },
         kStatusLjpegBadData},
        {"another_marker_in_place_of_eoi",
         [](Stream& s) {
             s.diffs = {1, 1}, s.endMarker = 0xD8;
         },
         kStatusLjpegBadData},
        {"no_marker_after_the_data",
         [](Stream& s) {
             s.diffs = {1, 1}, s.endMarker = -1;
         },
         kStatusLjpegBadData},
    };
}

class LosslessJpegStreams : public ::testing::TestWithParam<Case> {};

TEST_P(LosslessJpegStreams, DecodeAsTheFormatSays) {
    const Case& c = GetParam();
    Stream s;
    c.make(s);
    const Result r = Decode(s);
    EXPECT_EQ(r.code, c.code);
    if (!c.samples.empty()) {
        EXPECT_EQ(r.samples, c.samples);
    }
    // The decoder reports through its status alone.
    EXPECT_EQ(r.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, LosslessJpegStreams, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Ten rows of two, a restart every two rows: markers RST0 to RST7 and RST0
// again, each interval starting over from half the range.
TEST(LosslessJpegRestarts, EveryIntervalStartsOverAndMarkersWrap) {
    Stream s;
    s.height = 20;
    s.diffs = Repeat(1, 40);
    s.restart = 2 * s.width;
    for (int k = 4; k < 40; k += 4) s.restartMarkers.push_back(k);
    Result r = Decode(s);
    ASSERT_EQ(r.code, 0);
    for (int row = 0; row < 20; ++row) {
        const int base = 8192 + (row % 2 ? 2 : 1);
        EXPECT_EQ(r.samples[2 * row], base) << row;
        EXPECT_EQ(r.samples[2 * row + 1], base + 1) << row;
    }

    s.markerBytes = {0, 1, 2, 5};
    EXPECT_EQ(Decode(s).code, kStatusLjpegBadData);

    // An interval shorter than a row turns restarts off: prediction runs on.
    Stream off;
    off.height = 3;
    off.diffs = Repeat(1, 6);
    off.restart = 1;
    r = Decode(off);
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.samples, (std::vector<uint16_t>{8193, 8194, 8194, 8195, 8195, 8196}));
}

// Long two-component streams as CR2 raw data comes: codes of 2 to 16 bits,
// some with their extra bits within a look-up and some not, thick 0xFF
// stuffing, restart markers and data cut short.
struct LongCase {
    const char* name;
    std::vector<int> counts;  // empty: 17 codes of length 5
    int restartRows;
    std::function<int(uint32_t)> diff;  // from a pseudo-random number
    size_t cutData;
    StatusCode code;
};

class LosslessJpegLongStreams : public ::testing::TestWithParam<LongCase> {};

TEST_P(LosslessJpegLongStreams, DecodeToTheirDifferences) {
    const LongCase& c = GetParam();
    Stream s;
    s.components = 2;
    s.width = 97;
    s.height = 23;
    s.precision = 16;
    s.counts = c.counts;
    s.cutData = c.cutData;
    uint32_t seed = 12345;
    std::vector<uint16_t> expected;
    for (int row = 0; row < s.height; ++row) {
        if (c.restartRows && row && row % c.restartRows == 0) s.restartMarkers.push_back(int(s.diffs.size()));
        const bool first = row == 0 || (c.restartRows && row % c.restartRows == 0);
        for (int k = 0; k < s.width * 2; ++k) {
            seed = seed * 1664525u + 1013904223u;
            const int d = c.diff(seed >> 8);
            s.diffs.push_back(d);
            const int predicted = k >= 2  ? expected[expected.size() - 2]
                                  : first ? 1 << 15
                                          : expected[expected.size() - size_t(2 * s.width)];
            expected.push_back(uint16_t(predicted + d));
        }
    }
    s.restart = c.restartRows * s.width;
    const Result r = Decode(s);
    EXPECT_EQ(r.code, c.code);
    if (c.code == 0) {
        EXPECT_EQ(r.samples, expected);
    } else {
        // The first rows lie well before the cut.
        EXPECT_EQ(std::vector<uint16_t>(r.samples.begin(), r.samples.begin() + 4 * s.width),
                  std::vector<uint16_t>(expected.begin(), expected.begin() + 4 * s.width));
    }
}

// Differences of k one bits, so that the data is thick with 0xFF 0x00.
int Ones(uint32_t r) { return (1 << (1 + r % 15)) - 1; }
// Any category, either sign, and now and then 32768.
int Mixed(uint32_t r) {
    const int cat = int(r % 17);
    if (cat == 16) return 32768;
    if (cat == 0) return 0;
    const int magnitude = (1 << (cat - 1)) + int((r >> 5) % uint32_t(1 << (cat - 1)));
    return r & 16 ? magnitude : -magnitude;
}
// Mostly small, as real raw data.
int Small(uint32_t r) { return int(r % 9) - 4; }

// Categories 0 to 16 with codes of 2, 2, 3, 3, 4, 4, 5, ... 16 bits.
const std::vector<int> kLongCodes = {0, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1};

INSTANTIATE_TEST_SUITE_P(Cases, LosslessJpegLongStreams,
                         ::testing::Values(LongCase{"ones", {}, 0, Ones, SIZE_MAX, 0},
                                           LongCase{"mixed", {}, 0, Mixed, SIZE_MAX, 0},
                                           LongCase{"small", {}, 0, Small, SIZE_MAX, 0},
                                           LongCase{"long_codes_ones", kLongCodes, 0, Ones, SIZE_MAX, 0},
                                           LongCase{"long_codes_mixed", kLongCodes, 0, Mixed, SIZE_MAX, 0},
                                           LongCase{"long_codes_small", kLongCodes, 0, Small, SIZE_MAX, 0},
                                           LongCase{"restart_every_row", kLongCodes, 1, Mixed, SIZE_MAX, 0},
                                           LongCase{"restart_every_three_rows_ones", {}, 3, Ones, SIZE_MAX, 0},
                                           LongCase{"cut_mid_stream", kLongCodes, 0, Mixed, 3001, kStatusLjpegBadData},
                                           LongCase{"cut_mid_stream_ones", {}, 0, Ones, 2003, kStatusLjpegBadData}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Through the lazy copy of a file ----------------------------------------------

// Decodes the file's bytes from a copy that reads them as the decode reaches
// them; read: how many bytes of the file that took.
StatusCode DecodeFile(const std::vector<uint8_t>& bytes, std::vector<uint16_t>& samples, uint64_t* read) {
    TempFile file("stream.ljpeg");
    EXPECT_TRUE(file.Write(bytes));
    std::atomic<uint64_t> counted{0};
    const FileBytesSeam seam{0, nullptr, nullptr, &counted};
    SetFileBytesSeamForTesting(&seam);
    std::FILE* in = std::fopen(file.Path().c_str(), "rb");
    StatusCode code = -1;
    if (in) {
        {
            const FileBytes copy(in);
            code = DecodeLosslessJpegStream(copy.View(), samples.data(), samples.size());
        }
        std::fclose(in);
    }
    SetFileBytesSeamForTesting(nullptr);
    *read = counted.load();
    return code;
}

// A run of fill bytes is not read to its end: a stream followed by 64 MiB of
// 0xFF, and no EOI, is refused having read less than 1 MiB of it.
TEST(LosslessJpegFile, ALongRunOfFillBytesIsNotReadThrough) {
    Stream s;
    s.diffs = {1, 1};
    s.endMarker = -1;
    std::vector<uint8_t> bytes = s.bytes();
    bytes.resize(bytes.size() + (size_t(64) << 20), 0xFF);
    std::vector<uint16_t> samples(2);
    uint64_t read = 0;
    EXPECT_EQ(DecodeFile(bytes, samples, &read), kStatusLjpegBadData);
    EXPECT_LT(read, uint64_t(1) << 20);
}

// Each row's bytes are read ahead of it as far as its data can go: one frame
// row of 25,000 columns of two components, every difference 32767 (a one-bit
// code and fifteen one bits, every other byte a stuffed 0xFF), decodes to
// the encoder's input.
TEST(LosslessJpegFile, AWideRowThickWithStuffedBytes) {
    LjpegEncodeOptions o;
    o.width = 25000;
    o.height = 1;
    o.components = 2;
    o.precision = 16;
    std::vector<uint16_t> input(size_t(o.width) * 2);
    for (size_t k = 0; k < input.size(); ++k) input[k] = uint16_t(32768 + 32767 * (k / 2 + 1));
    std::vector<uint16_t> samples(input.size());
    uint64_t read = 0;
    ASSERT_EQ(DecodeFile(EncodeLosslessJpeg(input, o), samples, &read), 0);
    EXPECT_EQ(samples, input);
}

TEST(LosslessJpegCapacity, FrameAgainstTheBuffer) {
    Stream s;
    s.diffs = {0, 0};
    EXPECT_EQ(Decode(s, 3).code, kStatusLjpegBadFrame);
    EXPECT_EQ(Decode(s, 1).code, kStatusFileMissing);
}

// What the raw file says of the frame: a precision up to the body's bits, and
// frame rows of whole sensor rows.
TEST(LosslessJpegCapacity, FrameAgainstTheRawFile) {
    Stream s;
    s.width = 4;
    s.height = 2;
    s.diffs = Repeat(1, 8);
    LosslessJpegFrameLimits limits;
    limits.maxPrecision = 14;
    limits.rowWidth = 4;
    EXPECT_EQ(Decode(s, 0, limits).code, 0);
    limits.rowWidth = 2;  // two sensor rows in each frame row
    EXPECT_EQ(Decode(s, 0, limits).code, 0);
    limits.rowWidth = 8;  // half a sensor row in each frame row
    EXPECT_EQ(Decode(s, 0, limits).code, kStatusLjpegBadFrame);
    limits.rowWidth = 4;
    limits.maxPrecision = 12;
    EXPECT_EQ(Decode(s, 0, limits).code, kStatusLjpegBadFrame);
}

}  // namespace
