// Our own pass over a CR3's CRX raw data: the header checks on edited
// samples, damaged files through the loader with the real LibRaw, and every
// CR3 body's fixture passing unchanged.
#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"
#include "raw/cr3_decode.h"
#include "raw/cr3_decoder_process.h"
#include "raw/crx_check.h"
#include "raw/crx_walk.h"
#include "raw/raw_loader.h"
#include "tests/fixtures/cr3_body_writer.h"
#include "tests/fixtures/crx_encoder.h"
#include "tests/fixtures/fixture_support.h"

namespace {

uint32_t Be32(const std::vector<uint8_t>& v, size_t at) {
    return uint32_t(v[at]) << 24 | uint32_t(v[at + 1]) << 16 | uint32_t(v[at + 2]) << 8 | v[at + 3];
}

// Where the headers of one tile's plane lie in a first-version sample: the
// tile's 12 bytes, then per plane its header and its one subband's.
size_t TileHeaderAt(uint32_t tile) { return size_t(tile) * 108; }
size_t PlaneHeaderAt(uint32_t tile, uint32_t plane) { return TileHeaderAt(tile) + 12 + 24 * size_t(plane); }
size_t SubbandHeaderAt(uint32_t tile, uint32_t plane) { return PlaneHeaderAt(tile, plane) + 12; }

// Where a plane's coded data begins in the sample.
size_t PlaneDataAt(const CrxStream& s, uint32_t tile, uint32_t plane) {
    size_t at = s.headerSize;
    for (uint32_t t = 0; t < tile; ++t) at += Be32(s.bytes, TileHeaderAt(t) + 4);
    for (uint32_t p = 0; p < plane; ++p) at += Be32(s.bytes, PlaneHeaderAt(tile, p) + 4);
    return at;
}

// Noise with stretches of the extremes and of one value (escapes and runs),
// flat steps (long runs), or the 30D's sensor (a smooth made-up mosaic
// without the sample file).
Mosaic MakeMosaic(uint32_t width, uint32_t height, int bits, char content) {
    if (content == 's') return TestMosaic(width, height, bits - 12);
    Mosaic m;
    m.width = width;
    m.height = height;
    m.samples.resize(size_t(width) * height);
    uint32_t noise = 2463534242u + width * 7 + height;
    const uint32_t top = (1u << bits) - 1;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            noise ^= noise << 13;
            noise ^= noise >> 17;
            noise ^= noise << 5;
            uint32_t v;
            if (content == 'r') {
                const uint32_t kind = noise >> 28;
                v = kind == 0 ? top : kind == 1 ? 0 : kind < 4 ? top / 3 : (noise >> 4) & top;
            } else {
                v = (x / 29 + y / 13) % 3 == 0 ? 1u << (bits - 1) : 300 + (x / 16) * 7;
            }
            m.samples[size_t(y) * width + x] = uint16_t(v & top);
        }
    return m;
}

// ---- The headers ------------------------------------------------------------------

// A file of a compression header at 8 and the raw sample at 72, with a
// context that points at both, for a sensor of width × height.
struct CrxFile {
    std::vector<uint8_t> cmp1;
    std::vector<uint8_t> sample;
    uint32_t headerSize = 0;
    uint32_t width = 0, height = 0;
    // What the sample table and the makernote say: the sample's size less
    // slack (none: to the end of the file), the sensor's width, the
    // colour pattern and the white level.
    int64_t slack = 0;
    bool sized = true;
    uint32_t sensorWidth = 0;   // 0: width
    uint32_t sensorHeight = 0;  // 0: height
    uint32_t pattern = 0;
    uint16_t white = 65535;

    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> b(8, 0);
        b.insert(b.end(), cmp1.begin(), cmp1.end());
        b.resize(72, 0);
        b.insert(b.end(), sample.begin(), sample.end());
        return b;
    }
    void Point(RawImageContext& c, const std::vector<uint8_t>& bytes) const {
        c.mFileBytes = ByteView(bytes.data(), bytes.size());
        c.mSensorWidth = sensorWidth ? sensorWidth : width;
        c.mSensorHeight = sensorHeight ? sensorHeight : height;
        c.mCrxHeaderOffset = 8;
        c.mCrxHeaderSize = cmp1.size();
        c.mRawDataOffset = 72;
        c.mRawDataLength = sized ? uint64_t(int64_t(sample.size()) - slack) : 0;
        c.mCfaPattern = pattern;
        for (uint16_t& w : c.mWhiteLevels) w = white;
    }
    void SetHeaderSize(uint32_t size) {
        headerSize = size;
        PutBe32(cmp1, 28, size);
    }
};

// The check's answer for the file, and its cause.
StatusCode Check(const CrxFile& f, std::string* cause) {
    const std::vector<uint8_t> bytes = f.Bytes();
    RawImageContext c;
    f.Point(c, bytes);
    const StatusCode result = CheckCrxData(c, c.mFileBytes, cause);
    c.mFileBytes = ByteView();
    return result;
}

// The sensor's noise as width × height samples, coded by the options.
CrxFile EncodedFile(uint32_t width, uint32_t height, const CrxEncodeOptions& options) {
    const Mosaic m = MakeMosaic(width, height, options.bits, 'r');
    const CrxStream s = EncodeCrx(m, options);
    return {CrxCompressionHeader(m, options, s), s.bytes, s.headerSize, width, height};
}

// The sensor's noise as 96 × 64 samples of 14 bits in two tiles, each plane
// 24 × 32.
CrxFile LosslessFile(int bits = 14) { return EncodedFile(96, 64, {.bits = bits, .tileWidth = 48}); }

void AddToSize(CrxFile& f, size_t at, int32_t change) { PutBe32(f.sample, at + 4, Be32(f.sample, at + 4) + change); }

// A word of zeros after the coded data of a tile's plane, its subband,
// plane and tile sizes grown by it; declared unused or not.
void PadPlane(CrxFile& f, uint32_t tile, uint32_t plane, bool declared) {
    CrxStream s;
    s.bytes = f.sample;
    s.headerSize = f.headerSize;
    const size_t end = PlaneDataAt(s, tile, plane) + Be32(f.sample, PlaneHeaderAt(tile, plane) + 4);
    f.sample.insert(f.sample.begin() + long(end), 4, 0);
    AddToSize(f, TileHeaderAt(tile), 4);
    AddToSize(f, PlaneHeaderAt(tile, plane), 4);
    AddToSize(f, SubbandHeaderAt(tile, plane), 4);
    if (declared)
        PutBe32(f.sample, SubbandHeaderAt(tile, plane) + 8, Be32(f.sample, SubbandHeaderAt(tile, plane) + 8) + 4);
}

// Headers over data of no meaning, for a sensor of 96 × 64 in one tile:
// each plane's subbands of 24 bytes, the plane and tile the sums unless
// told otherwise. In the second version the tile's header is the long one
// when it has quantisation data, which its size then holds.
struct HeaderLayout {
    uint16_t version = 0x100;
    uint8_t levels = 2;
    uint32_t subbands = 7;
    uint32_t planeExtra = 0;  // added to each plane's size
    uint32_t quantisation = 0;
    uint32_t tileExtra = 0;  // added to the tile's size
};

CrxFile HeaderFile(const HeaderLayout& l) {
    CrxFile f;
    f.width = 96;
    f.height = 64;
    const bool second = l.version == 0x200, longTile = second && l.quantisation != 0;
    const uint32_t bandSize = 24;
    const uint32_t planeSize = l.subbands * bandSize + l.planeExtra;
    const uint32_t tileSize = l.quantisation + 4 * planeSize + l.tileExtra;
    AppendBe16(f.sample, longTile ? 0xff11 : 0xff01);
    AppendBe16(f.sample, longTile ? 16 : 8);
    AppendBe32(f.sample, tileSize);
    AppendBe16(f.sample, 0);  // the tile's number
    AppendBe16(f.sample, longTile ? 0x4000 : 0);
    if (longTile) {
        AppendBe32(f.sample, l.quantisation);
        AppendBe32(f.sample, 0);  // no extra bytes, and the zero end
    }
    for (uint32_t p = 0; p < 4; ++p) {
        AppendBe16(f.sample, second ? 0xff12 : 0xff02);
        AppendBe16(f.sample, 8);
        AppendBe32(f.sample, planeSize);
        AppendBe32(f.sample, p << 28 | 8u << 24);
        for (uint32_t b = 0; b < l.subbands; ++b) {
            AppendBe16(f.sample, second ? 0xff13 : 0xff03);
            AppendBe16(f.sample, second ? 16 : 8);
            AppendBe32(f.sample, bandSize);
            AppendBe32(f.sample, b << 28);
            if (second) f.sample.resize(f.sample.size() + 8, 0);
        }
    }
    f.headerSize = uint32_t(f.sample.size());
    f.sample.resize(f.sample.size() + tileSize, 0x5a);
    AppendBe32(f.cmp1, 0xff000030);
    AppendBe16(f.cmp1, l.version);
    AppendBe16(f.cmp1, 0);
    for (uint32_t v : {96u, 64u, 96u, 64u}) AppendBe32(f.cmp1, v);
    f.cmp1.insert(f.cmp1.end(), {14, 0x40, l.levels, 0});
    AppendBe32(f.cmp1, f.headerSize);
    f.cmp1.resize(64, 0);
    return f;
}

TEST(CrxCheck, HeadersAndSizes) {
    struct Case {
        const char* name;
        std::function<CrxFile()> make;
        StatusCode expected;
        const char* says;  // what the cause names; the check that must fire
    };
    const auto lossless = [](std::function<void(CrxFile&)> change) {
        return [change] {
            CrxFile f = LosslessFile();
            change(f);
            return f;
        };
    };
    // Sound data of another size or tiling, then the change.
    const auto encoded = [](uint32_t width, uint32_t height, CrxEncodeOptions options,
                            std::function<void(CrxFile&)> change = nullptr) {
        return [=] {
            CrxFile f = EncodedFile(width, height, options);
            if (change) change(f);
            return f;
        };
    };
    const auto sensor = [](uint32_t width, uint32_t height) {
        return [=](CrxFile& f) {
            PutBe32(f.cmp1, 8, width);
            PutBe32(f.cmp1, 12, height);
            f.sensorWidth = width;
            f.sensorHeight = height;
        };
    };
    const char* const tilesRefused = "its compression header gives tiles LibRaw does not take";
    const char* const notFourPlanes = "its compression header does not describe the sensor's four colour planes";
    const Case cases[] = {
        {"as written: two tiles", lossless([](CrxFile&) {}), 0, ""},
        {"a word of padding after a plane, declared unused", lossless([](CrxFile& f) { PadPlane(f, 1, 2, true); }), 0,
         ""},
        {"header area longer than its headers", lossless([](CrxFile& f) {
             f.sample.insert(f.sample.begin() + f.headerSize, 4, 0);
             f.SetHeaderSize(f.headerSize + 4);
         }),
         0, ""},
        {"a word of padding after a plane, not declared", lossless([](CrxFile& f) { PadPlane(f, 1, 2, false); }),
         kStatusCrxDataDamaged, "tile 2 of 2, plane 3: its coded lines end before its data does"},
        {"a plane's last word declared unused",
         lossless([](CrxFile& f) { PutBe32(f.sample, SubbandHeaderAt(0, 1) + 8, 0x08000004); }), kStatusCrxDataDamaged,
         "tile 1 of 2, plane 2: "},
        {"more unused bytes than the subband's size", lossless([](CrxFile& f) {
             PutBe32(f.sample, SubbandHeaderAt(1, 3) + 8, 0x08000000 | (Be32(f.sample, SubbandHeaderAt(1, 3) + 4) + 1));
         }),
         kStatusCrxDataDamaged, "tile 2 of 2, plane 4, subband 1: more unused bytes than its size"},
        {"a subband numbered 1", lossless([](CrxFile& f) { PutBe32(f.sample, SubbandHeaderAt(1, 0) + 8, 0x18000000); }),
         kStatusCrxDataDamaged, "tile 2 of 2, plane 1: subband 1's header is another's"},
        {"a plane one word larger than its subband", lossless([](CrxFile& f) {
             AddToSize(f, PlaneHeaderAt(1, 3), 4);
             AddToSize(f, TileHeaderAt(1), 4);
             f.sample.insert(f.sample.end(), 4, 0);
         }),
         kStatusCrxDataDamaged, "tile 2 of 2, plane 4: its size is not its subbands' sum"},
        {"a subband one word larger than its plane",
         lossless([](CrxFile& f) { AddToSize(f, SubbandHeaderAt(0, 2), 4); }), kStatusCrxDataDamaged,
         "tile 1 of 2, plane 3: its size is not its subbands' sum"},
        {"the last tile one word larger than its planes", lossless([](CrxFile& f) {
             AddToSize(f, TileHeaderAt(1), 4);
             f.sample.insert(f.sample.end(), 4, 0);
         }),
         kStatusCrxDataDamaged, "tile 2 of 2: its size is not its planes' sum"},
        {"a tile one word smaller than its planes", lossless([](CrxFile& f) { AddToSize(f, TileHeaderAt(1), -4); }),
         kStatusCrxDataDamaged, "tile 2 of 2: its size is not its planes' sum"},
        {"tiles past the end of the sample", lossless([](CrxFile& f) { f.sample.resize(f.sample.size() - 4); }),
         kStatusCrxDataDamaged, "tile 2 of 2: past the end of the raw data"},
        {"a second-version mark in first-version headers",
         lossless([](CrxFile& f) { f.sample[SubbandHeaderAt(1, 1) + 1] = 0x13; }), kStatusCrxDataDamaged,
         "tile 2 of 2, plane 2, subband 1: no subband header"},
        {"a header's length not 8 in the first version",
         lossless([](CrxFile& f) { f.sample[PlaneHeaderAt(0, 0) + 3] = 12; }), kStatusCrxDataDamaged,
         "tile 1 of 2, plane 1: no plane header"},
        {"one tile's headers where two tiles' should be", lossless([](CrxFile& f) { f.SetHeaderSize(108); }),
         kStatusCrxDataDamaged, "tile 2 of 2: no tile header"},
        {"three colour planes", lossless([](CrxFile& f) { f.cmp1[25] = 0x30; }), kStatusCrxDataDamaged,
         "compression header"},
        {"one wavelet level over one subband a plane", lossless([](CrxFile& f) { f.cmp1[26] = 1; }),
         kStatusCrxDataDamaged, "tile 1 of 2, plane 1, subband 2: no subband header"},
        {"an odd tile width", lossless([](CrxFile& f) { PutBe32(f.cmp1, 16, 47); }), kStatusCrxDataDamaged,
         "compression header"},
        {"a third header version", lossless([](CrxFile& f) { f.cmp1[4] = 3; }), kStatusCrxDataDamaged,
         "compression header"},
        {"17 bits", lossless([](CrxFile& f) { f.cmp1[24] = 17; }), kStatusCrxDataDamaged, "compression header"},
        {"14-bit samples held to 12 bits", lossless([](CrxFile& f) { f.cmp1[24] = 12; }), kStatusCrxDataDamaged,
         "tile 1 of 2, plane 1: a sample its bits cannot hold"},
        {"the header area cut inside a subband header", lossless([](CrxFile& f) { f.SetHeaderSize(f.headerSize - 4); }),
         kStatusCrxDataDamaged, "tile 2 of 2, plane 4, subband 1: no subband header"},
        {"a sample shorter than its header area", lossless([](CrxFile& f) { f.slack = f.sample.size() - 100; }),
         kStatusCrxDataDamaged, "the raw data's headers do not fit its sample"},
        {"tiles past a sample the file ends inside", lossless([](CrxFile& f) { f.slack = -1; }), kStatusShortRawRead,
         "past the file"},
        {"no sample size: the tiles run to the file's end", lossless([](CrxFile& f) { f.sized = false; }), 0, ""},
        {"no sample size, the file cut inside the last tile", lossless([](CrxFile& f) {
             f.sized = false;
             f.sample.resize(f.sample.size() - 4);
         }),
         kStatusShortRawRead, "tile 2 of 2: past the end of the file"},
        {"the makernote's sensor two columns wider", lossless([](CrxFile& f) { f.sensorWidth = 98; }),
         kStatusCrxDataDamaged, "its compression header does not describe the sensor"},
        {"no compression header", lossless([](CrxFile& f) { f.cmp1.clear(); }), kStatusCrxDataDamaged,
         "its compression header is missing or too short"},
        {"a compression header of 36 bytes", lossless([](CrxFile& f) { f.cmp1.resize(36); }), kStatusCrxDataDamaged,
         "its compression header is missing or too short"},
        {"tiles wider than the sensor", lossless([](CrxFile& f) { PutBe32(f.cmp1, 16, 98); }), kStatusCrxDataDamaged,
         "its compression header gives tiles LibRaw does not take"},
        {"tiles of 42 columns, narrower than LibRaw takes", lossless([](CrxFile& f) { PutBe32(f.cmp1, 16, 42); }),
         kStatusCrxDataDamaged, "its compression header gives tiles LibRaw does not take"},
        {"a last tile of 40 columns", lossless([](CrxFile& f) { PutBe32(f.cmp1, 16, 56); }), kStatusCrxDataDamaged,
         "its compression header gives tiles LibRaw does not take"},
        {"encoding type 2", lossless([](CrxFile& f) { f.cmp1[26] = 0x20; }), kStatusCrxDataDamaged,
         "encoding type (2) is not one LibRaw reads"},
        {"encoding type 3 at 6 bits", lossless([](CrxFile& f) {
             f.cmp1[24] = 6;
             f.cmp1[26] = 0x30;
         }),
         kStatusCrxDataDamaged, "bit depth (6) is not one LibRaw reads with encoding type 3"},
        {"15 bits with encoding type 0", lossless([](CrxFile& f) { f.cmp1[24] = 15; }), kStatusCrxDataDamaged,
         "bit depth (15)"},
        {"8 bits", lossless([](CrxFile& f) { f.cmp1[24] = 8; }), kStatusCrxDataDamaged, "bit depth (8)"},
        {"encoding type 1: signed values", lossless([](CrxFile& f) { f.cmp1[26] = 0x10; }), kStatusCrxKindUnsupported,
         "encoding type 1"},
        {"the second tile numbered as the first", lossless([](CrxFile& f) { f.sample[TileHeaderAt(1) + 9] = 0; }),
         kStatusCrxDataDamaged, "tile 2 of 2: its header is another tile's"},
        {"a tile header's last bytes not zero", lossless([](CrxFile& f) { f.sample[TileHeaderAt(0) + 11] = 1; }),
         kStatusCrxDataDamaged, "tile 1 of 2: no tile header"},
        {"a plane numbered as another", lossless([](CrxFile& f) { f.sample[PlaneHeaderAt(0, 2) + 8] ^= 0x10; }),
         kStatusCrxDataDamaged, "tile 1 of 2, plane 3: its header is another plane's"},
        {"a plane header's last bytes not zero", lossless([](CrxFile& f) { f.sample[PlaneHeaderAt(1, 1) + 10] = 1; }),
         kStatusCrxDataDamaged, "tile 2 of 2, plane 2: no plane header"},
        {"rounded bits without the partial flag",
         lossless([](CrxFile& f) { f.sample[PlaneHeaderAt(0, 0) + 8] = 0x02; }), kStatusCrxDataDamaged,
         "tile 1 of 2, plane 1: rounded bits where LibRaw cannot round"},
        {"a subband word's bits 11 to 27 set: LibRaw takes 11 bits of unused bytes",
         lossless([](CrxFile& f) { PutBe32(f.sample, SubbandHeaderAt(1, 1) + 8, 0x0ffff800); }), 0, ""},
        {"the wavelet kind: seven subbands a plane, sizes that add up", encoded(96, 64, {.levels = 2}), 0, ""},
        {"the wavelet kind: sound headers over data of no meaning", [] { return HeaderFile({}); },
         kStatusCrxDataDamaged, "tile 1 of 1, plane 1, subband 1: "},
        {"the wavelet kind: six subbands a plane",
         [] {
             return HeaderFile({0x100, 2, 6});
         },
         kStatusCrxDataDamaged, "tile 1 of 1, plane 1, subband 7: no subband header"},
        {"the wavelet kind: a plane larger than its subbands",
         [] {
             return HeaderFile({0x100, 2, 7, 4});
         },
         kStatusCrxDataDamaged, "tile 1 of 1, plane 1: its size is not its subbands' sum"},
        {"the wavelet kind with rounded bits",
         [] {
             CrxFile f = HeaderFile({});
             f.sample[12 + 8] |= 0x02;
             return f;
         },
         kStatusCrxDataDamaged, "tile 1 of 1, plane 1: rounded bits where LibRaw cannot round"},
        {"second version, three levels, quantisation data in the tile",
         [] {
             return HeaderFile({0x200, 3, 10, 0, 40});
         },
         kStatusCrxKindUnsupported, "version 0x200"},
        {"second version, three levels, no quantisation data",
         [] {
             return HeaderFile({0x200, 3, 10});
         },
         kStatusCrxKindUnsupported, "version 0x200"},
        {"second version without wavelet levels",
         [] {
             return HeaderFile({0x200, 0, 1});
         },
         kStatusCrxKindUnsupported, "version 0x200"},
        {"second version: quantisation data its tile's size leaves out",
         [] {
             return HeaderFile({0x200, 3, 10, 0, 40, uint32_t(-40)});
         },
         kStatusCrxDataDamaged, "tile 1 of 1: its size is not its planes' sum"},
        {"second version: a subband header's last word not zero",
         [] {
             CrxFile f = HeaderFile({0x200, 3, 10});
             f.sample[24 + 19] = 1;
             return f;
         },
         kStatusCrxDataDamaged, "tile 1 of 1, plane 1, subband 1: no subband header"},
        {"second version: a subband header's flags not zero",
         [] {
             CrxFile f = HeaderFile({0x200, 3, 10});
             f.sample[24 + 9] = 1;
             return f;
         },
         kStatusCrxDataDamaged, "tile 1 of 1, plane 1, subband 1: no subband header"},
        {"second version: a long tile header without its 0x4000",
         [] {
             CrxFile f = HeaderFile({0x200, 3, 10, 0, 40});
             f.sample[10] = 0;
             return f;
         },
         kStatusCrxDataDamaged, "tile 1 of 1: no tile header"},
        {"second version: a long tile header's last bytes not zero",
         [] {
             CrxFile f = HeaderFile({0x200, 3, 10, 0, 40});
             f.sample[19] = 1;
             return f;
         },
         kStatusCrxDataDamaged, "tile 1 of 1: no tile header"},
        // A wavelet subband without data: LibRaw decodes it as zeros.
        {"the wavelet kind: unused bytes exactly a subband's size",
         encoded(96, 64, {.levels = 2},
                 [](CrxFile& f) { PutBe32(f.sample, 24 + 8, Be32(f.sample, 24 + 8) | Be32(f.sample, 24 + 4)); }),
         0, ""},
        {"the wavelet kind: unused bytes one more than a subband's size",
         [] {
             CrxFile f = HeaderFile({});
             PutBe32(f.sample, 24 + 8, 25);
             return f;
         },
         kStatusCrxDataDamaged, "tile 1 of 1, plane 1, subband 1: more unused bytes than its size"},
        {"second-version headers under a first-version compression header",
         [] {
             CrxFile f = HeaderFile({0x200, 3, 10, 0, 40});
             PutBe32(f.cmp1, 4, 0x01000000);
             return f;
         },
         kStatusCrxDataDamaged, "tile 1 of 1: no tile header"},
        // LibRaw's own bounds on the compression header: each refused one
        // step past it, here and not by a later check.
        {"a compression header of 39 bytes", lossless([](CrxFile& f) { f.cmp1.resize(39); }), kStatusCrxDataDamaged,
         "its compression header is missing or too short"},
        {"a compression header of exactly 40 bytes", lossless([](CrxFile& f) { f.cmp1.resize(40); }), 0, ""},
        {"the makernote's sensor two rows higher", lossless([](CrxFile& f) { f.sensorHeight = 66; }),
         kStatusCrxDataDamaged, notFourPlanes},
        {"five colour planes", lossless([](CrxFile& f) { f.cmp1[25] = 0x50; }), kStatusCrxDataDamaged, notFourPlanes},
        {"colour layout 4, the body's pattern not known", lossless([](CrxFile& f) { f.cmp1[25] = 0x44; }),
         kStatusCrxDataDamaged, notFourPlanes},
        {"an odd width, the makernote's too", lossless(sensor(97, 64)), kStatusCrxDataDamaged, notFourPlanes},
        {"an odd height, the makernote's too", lossless(sensor(96, 65)), kStatusCrxDataDamaged, notFourPlanes},
        {"an odd tile width whose tiles would fit", lossless([](CrxFile& f) { PutBe32(f.cmp1, 16, 49); }),
         kStatusCrxDataDamaged, notFourPlanes},
        {"an odd tile height whose tiles would fit",
         encoded(96, 96, {.tileWidth = 48, .tileHeight = 48}, [](CrxFile& f) { PutBe32(f.cmp1, 20, 49); }),
         kStatusCrxDataDamaged, notFourPlanes},
        {"no bits", lossless([](CrxFile& f) { f.cmp1[24] = 0; }), kStatusCrxDataDamaged, "bit depth (0)"},
        {"encoding type 1 at 15 bits", encoded(96, 64, {.bits = 15, .tileWidth = 48, .encodingType = 1}),
         kStatusCrxKindUnsupported, "encoding type 1"},
        {"encoding type 1 at 16 bits", lossless([](CrxFile& f) {
             f.cmp1[24] = 16;
             f.cmp1[26] = 0x10;
         }),
         kStatusCrxDataDamaged, "bit depth (16) is not one LibRaw reads with encoding type 1"},
        {"four wavelet levels over 13 subbands a plane", [] { return HeaderFile({0x100, 4, 13}); },
         kStatusCrxDataDamaged, "more than three wavelet levels"},
        {"no header area", lossless([](CrxFile& f) { f.SetHeaderSize(0); }), kStatusCrxDataDamaged,
         "its compression header gives no header area"},
        {"tiles of no width", lossless([](CrxFile& f) { PutBe32(f.cmp1, 16, 0); }), kStatusCrxDataDamaged,
         tilesRefused},
        {"tiles of no height", lossless([](CrxFile& f) { PutBe32(f.cmp1, 20, 0); }), kStatusCrxDataDamaged,
         tilesRefused},
        {"two tiles of 42 columns", encoded(84, 64, {.tileWidth = 42}), kStatusCrxDataDamaged, tilesRefused},
        {"two tiles of 42 rows", encoded(96, 84, {.tileHeight = 42}), kStatusCrxDataDamaged, tilesRefused},
        {"tiles higher than the sensor", lossless([](CrxFile& f) { PutBe32(f.cmp1, 20, 66); }), kStatusCrxDataDamaged,
         tilesRefused},
        {"a last tile of 42 columns", encoded(96, 64, {.tileWidth = 54}), kStatusCrxDataDamaged, tilesRefused},
        {"a last tile of 42 rows", encoded(96, 96, {.tileHeight = 54}), kStatusCrxDataDamaged, tilesRefused},
        {"256 tiles across", encoded(256 * 44, 44, {.tileWidth = 44}), kStatusCrxDataDamaged, tilesRefused},
        {"256 tiles down", encoded(44, 256 * 44, {.tileHeight = 44}), kStatusCrxDataDamaged, tilesRefused},
        {"a plane 32768 samples wide, one tile", lossless([&](CrxFile& f) {
             sensor(65536, 64)(f);
             PutBe32(f.cmp1, 16, 65536);
         }),
         kStatusCrxDataDamaged, tilesRefused},
        {"a plane 32768 samples high, one tile", lossless([&](CrxFile& f) {
             sensor(96, 65536)(f);
             PutBe32(f.cmp1, 16, 96);
             PutBe32(f.cmp1, 20, 65536);
         }),
         kStatusCrxDataDamaged, tilesRefused},
        // A sound sensor too small for LibRaw's least tile: a kind not
        // converted, with its size, never damage.
        {"a sensor of 38 rows: planes of 19", encoded(68, 38, {}), kStatusCrxKindUnsupported,
         "its sensor is 68 x 38 pixels"},
        {"C-RAW, a sensor of 42 columns", encoded(42, 96, {.levels = 2}), kStatusCrxKindUnsupported,
         "its sensor is 42 x 96 pixels"},
        {"a sensor of 44 rows, the least", encoded(96, 44, {}), 0, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string cause;
        EXPECT_EQ(Check(k.make(), &cause), k.expected) << cause;
        EXPECT_NE(cause.find(k.says), std::string::npos) << cause;
        EXPECT_EQ(cause.empty(), k.expected == 0) << cause;
    }
}

// The fields that change how LibRaw places or scales the samples without
// changing the walk, held against the makernote: the colour layout against
// the body's pattern, the bit depth against the white level. Where the file
// says nothing of them, nothing is held against them.
TEST(CrxCheck, FieldsHeldAgainstTheFile) {
    struct Case {
        const char* name;
        int bits;            // of the samples written
        uint8_t layoutByte;  // the compression header's byte 25
        int headerBits;      // its byte 24
        uint32_t pattern;
        uint16_t white;
        StatusCode expected;
        const char* says;
    };
    const Case cases[] = {
        {"the camera's layout and white level", 14, 0x40, 14, kCfaPatternRggb, 15000, 0, ""},
        {"G R / B G on an R G / G B body", 14, 0x41, 14, kCfaPatternRggb, 15000, kStatusCrxDataDamaged,
         "its compression header's colour layout (G R / B G) is not the camera's (R G / G B)"},
        {"B G / G R on an R G / G B body", 14, 0x43, 14, kCfaPatternRggb, 15000, kStatusCrxDataDamaged,
         "colour layout (B G / G R)"},
        {"G B / R G on a G B / R G body", 14, 0x42, 14, kCfaPatternGbrg, 15000, 0, ""},
        {"G R / B G where the body's pattern is not known", 14, 0x41, 14, kCfaPatternNone, 15000, 0, ""},
        {"a 12-bit file and its white level", 12, 0x40, 12, kCfaPatternRggb, 3750, 0, ""},
        {"a 12-bit file called 13 bits", 12, 0x40, 13, kCfaPatternRggb, 3750, kStatusCrxDataDamaged,
         "its compression header's bit depth (13) is not that of the camera's white level (3750, 12 bits)"},
        {"a 12-bit file called 13 bits, no white level in the file", 12, 0x40, 13, kCfaPatternRggb, 65535, 0, ""},
        {"a white level of 15 bits", 14, 0x40, 14, kCfaPatternRggb, 20000, kStatusCrxDataDamaged,
         "white level (20000, 15 bits)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CrxFile f = LosslessFile(k.bits);
        f.cmp1[25] = k.layoutByte;
        f.cmp1[24] = uint8_t(k.headerBits);
        f.pattern = k.pattern;
        f.white = k.white;
        std::string cause;
        EXPECT_EQ(Check(f, &cause), k.expected) << cause;
        EXPECT_NE(cause.find(k.says), std::string::npos) << cause;
    }
}

// The planes walked on every thread of the budget, on one, or serially
// because no thread starts: the same answer, and the same first failure
// named, whichever thread meets it.
TEST(CrxCheck, SameAnswerOnAnyThreads) {
    CrxFile damaged = LosslessFile();
    for (uint32_t tile : {0u, 1u})
        for (uint32_t plane : {1u, 3u}) {
            CrxStream s;
            s.bytes = damaged.sample;
            s.headerSize = damaged.headerSize;
            damaged.sample[PlaneDataAt(s, tile, plane) + 40] ^= 0xff;
        }
    const CrxFile files[2] = {LosslessFile(), damaged};
    for (const CrxFile& f : files) {
        const std::vector<uint8_t> bytes = f.Bytes();
        RawImageContext c;
        f.Point(c, bytes);
        std::string onOne;
        SetThreadBudgetOverrideForTesting(1);
        const StatusCode one = CheckCrxData(c, c.mFileBytes, &onOne);
        SetThreadBudgetOverrideForTesting(8);
        for (int startable : {-1, 0, 2}) {
            SCOPED_TRACE(startable);
            SetRunOnThreadsStartLimitForTesting(startable);
            std::string cause;
            EXPECT_EQ(CheckCrxData(c, c.mFileBytes, &cause), one);
            EXPECT_EQ(cause, onOne);
        }
        SetRunOnThreadsStartLimitForTesting(-1);
        SetThreadBudgetOverrideForTesting(0);
        if (&f == &files[0]) {
            EXPECT_EQ(one, 0) << onOne;
        } else {
            EXPECT_EQ(one, kStatusCrxDataDamaged);
            EXPECT_EQ(onOne.rfind("tile 1 of 2, plane 2: ", 0), 0u) << onOne;
        }
        c.mFileBytes = ByteView();
    }
}

// Several damaged planes on one, two or eight threads: the one named is
// the first in tile and plane order, whichever walk ends first or last,
// and every later plane is walked whatever the timing, so the choice shows
// on every run. A later plane damaged at its start fails before an earlier
// one damaged near its end; an earlier one damaged at its start fails
// while later ones fail after it.
TEST(CrxCheck, NamesTheFirstDamagedPlane) {
    const Mosaic m = MakeMosaic(512, 256, 14, 'r');
    CrxEncodeOptions options;
    options.tileWidth = 128;
    const CrxStream s = EncodeCrx(m, options);
    const CrxFile sound{CrxCompressionHeader(m, options, s), s.bytes, s.headerSize, 512, 256};
    // Inverts a byte of plane `job` (tile by tile) at `fraction` of its data.
    const auto damage = [&](CrxFile& f, uint32_t job, double fraction) {
        const uint32_t tile = job / 4, plane = job % 4;
        const size_t size = Be32(f.sample, PlaneHeaderAt(tile, plane) + 4);
        f.sample[PlaneDataAt(s, tile, plane) + size_t(fraction * double(size))] ^= 0xff;
    };
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, double>> damage;  // plane, where
        const char* first;
    };
    const Case cases[] = {
        {"later planes fail first", {{1, 0.9}, {5, 0.01}, {6, 0.01}, {7, 0.01}, {9, 0.01}}, "tile 1 of 4, plane 2: "},
        {"a later plane fails last", {{1, 0.01}, {2, 0.95}, {3, 0.95}, {4, 0.95}}, "tile 1 of 4, plane 2: "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CrxFile f = sound;
        for (const auto& [job, fraction] : k.damage) damage(f, job, fraction);
        for (int budget : {1, 2, 8}) {
            SCOPED_TRACE(budget);
            SetThreadBudgetOverrideForTesting(budget);
            std::string cause;
            EXPECT_EQ(Check(f, &cause), kStatusCrxDataDamaged);
            EXPECT_EQ(cause.rfind(k.first, 0), 0u) << cause;
        }
    }
    SetThreadBudgetOverrideForTesting(0);
}

// Sound data of the wavelet kind in tiles of 48 × 48 (planes of 24 × 24),
// across × down of them, the first `empty` subbands (in tile, plane and
// subband order) declared all unused.
CrxFile WaveletTiles(uint32_t across, uint32_t down, uint8_t levels, int encodingType, uint32_t empty) {
    CrxEncodeOptions o{.tileWidth = 48, .tileHeight = 48, .encodingType = encodingType, .levels = levels};
    CrxFile f = EncodedFile(48 * across, 48 * down, o);
    const uint32_t subbands = 3u * levels + 1;
    size_t at = 0;
    uint32_t band = 0;
    at += 12;  // a tile's header, then each plane's and its subbands'
    for (uint32_t t = 0; t < across * down; ++t, at += 12)
        for (uint32_t p = 0; p < 4; ++p) {
            at += 12;
            for (uint32_t b = 0; b < subbands; ++b, ++band, at += 12) {
                if (band >= empty) continue;
                const uint32_t size = Be32(f.sample, at + 4);
                EXPECT_LE(size, 0x7ffu);
                PutBe32(f.sample, at + 8, (Be32(f.sample, at + 8) & ~0x7ffu) | size);
            }
        }
    return f;
}

// LibRaw's pool of 511 buffers for a decode: the tile table, type 3's plane
// buffer, and for each tile's plane one buffer and one a subband with data.
// The wavelet kind at each level's most tiles and one more, and at exactly
// 511 buffers and 512 (subbands without data take none).
TEST(CrxCheck, LibRawsPoolBound) {
    struct Case {
        const char* name;
        uint32_t across, down;
        uint8_t levels;
        int type;
        uint32_t empty;
        bool refused;
    };
    const Case cases[] = {
        {"one level, 25 tiles: 501 buffers", 5, 5, 1, 0, 0, false},
        {"one level, 26 tiles: 521", 13, 2, 1, 0, 0, true},
        {"two levels, 15 tiles: 481", 15, 1, 2, 0, 0, false},
        {"two levels, 16 tiles: 513", 4, 4, 2, 0, 0, true},
        {"three levels, 11 tiles: 485", 11, 1, 3, 0, 0, false},
        {"three levels, 12 tiles: 529", 4, 3, 3, 0, 0, true},
        {"type 3, one level, 25 tiles: 502", 25, 1, 1, 3, 0, false},
        {"type 3, one level, 26 tiles: 522", 26, 1, 1, 3, 0, true},
        {"one level, 26 tiles, 10 subbands without data: 511", 13, 2, 1, 0, 10, false},
        {"one level, 26 tiles, 9 subbands without data: 512", 13, 2, 1, 0, 9, true},
        {"type 3, 26 tiles, 11 subbands without data: 511", 26, 1, 1, 3, 11, false},
        {"type 3, 26 tiles, 10 subbands without data: 512", 26, 1, 1, 3, 10, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string cause;
        const StatusCode r = Check(WaveletTiles(k.across, k.down, k.levels, k.type, k.empty), &cause);
        if (!k.refused) {
            EXPECT_EQ(r, 0) << cause;
            continue;
        }
        EXPECT_EQ(r, kStatusCrxKindUnsupported) << cause;
        EXPECT_EQ(cause.rfind("its raw data has more tiles than the raw library (LibRaw 0.20) can decode", 0), 0u)
            << cause;
    }
}

// The quantisation step a subband header gives (bits 19 to 26 of its second
// word): each bit of a step LibRaw scales by taken, 36 and each bit past it
// refused. One level in one tile; the step of plane 1's second subband.
TEST(CrxCheck, TheSubbandHeadersStepEveryBit) {
    const CrxFile sound = EncodedFile(96, 64, {.levels = 1});
    const size_t word = 12 + 12 + 12 + 8;  // tile header, plane header, the first subband's
    for (const uint32_t step : {0u, 1u, 2u, 4u, 8u, 16u, 32u, 35u, 36u, 37u, 64u, 128u, 255u}) {
        SCOPED_TRACE(step);
        CrxFile f = sound;
        PutBe32(f.sample, word, (Be32(f.sample, word) & ~(0xffu << 19)) | step << 19);
        std::string cause;
        const StatusCode r = Check(f, &cause);
        if (step <= 35) {
            EXPECT_EQ(r, 0) << cause;
            continue;
        }
        EXPECT_EQ(r, kStatusCrxDataDamaged);
        EXPECT_EQ(cause, "tile 1 of 1, plane 1, subband 2: a quantisation step the raw library cannot scale by");
    }
}

// ---- Damaged files through the loader -----------------------------------------------------

StatusCode Load(const std::string& path, RawImageContext& c) {
    return LoadRawImage(path, c, false, false, true, "", "", true, true, false, "", false, false, false, false, false,
                        false, false, false);
}

// A CR3 of every kind the fixture writer makes (one tile or several, 14 or
// 12 bits), damaged in its raw data: zeroed ranges and random patches are
// refused with the damaged-data code and no image; a byte inverted is
// refused, or leaves the picture as it was, nine times in ten at least.
TEST(CrxDamage, RefusedOrHarmless) {
    struct Kind {
        const char* name;
        uint32_t width, height;
        int bits;
        uint32_t tileWidth, tileHeight;
    };
    const Kind kinds[] = {
        {"one tile, 14 bits", 384, 256, 14, 0, 0},
        {"tiles with remainders, 14 bits", 400, 300, 14, 240, 160},
        {"tiles across, 12 bits", 384, 192, 12, 128, 0},
    };
    int flips = 0, flipsCaught = 0, flipsHarmless = 0;
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(kind.width, kind.height, kind.bits - 12));
        spec.crx.bits = kind.bits;
        spec.crx.tileWidth = kind.tileWidth;
        spec.crx.tileHeight = kind.tileHeight;
        const Cr3RawFile sound = WriteCr3Raw(spec);
        const size_t data = sound.At("raw.data"), dataSize = sound.At("raw") + sound.At("raw.size") - data;
        TempFile place("IMG_0001.CR3");
        ASSERT_TRUE(place.Write(sound.bytes));
        RawImageContext reference;
        ASSERT_EQ(Load(place.Path(), reference), 0);

        // Each damage: refused, or the picture unchanged (true).
        const auto damaged = [&](const std::function<void(std::vector<uint8_t>&)>& damage, bool* harmless) {
            std::vector<uint8_t> bytes = sound.bytes;
            damage(bytes);
            EXPECT_TRUE(place.Write(bytes));
            RawImageContext c;
            const StatusCode code = Load(place.Path(), c);
            *harmless = code == 0 && std::memcmp(c.mCfa, reference.mCfa, size_t(kind.width) * kind.height * 2) == 0;
            if (code == 0) return false;
            EXPECT_EQ(code, kStatusCrxDataDamaged);
            EXPECT_EQ(c.mCfa, nullptr);
            return true;
        };
        const auto at = [&](double fraction) { return data + size_t(fraction * double(dataSize)); };
        std::mt19937 rng(7);
        for (double f : {0.3, 0.6})
            for (size_t length : {size_t(1) << 20, size_t(4096), size_t(16)}) {
                SCOPED_TRACE(testing::Message() << length << " bytes zeroed at " << f);
                bool harmless = false;
                EXPECT_TRUE(damaged(
                    [&](std::vector<uint8_t>& b) {
                        std::fill(b.begin() + long(at(f)), b.begin() + long(std::min(at(f) + length, data + dataSize)),
                                  0);
                    },
                    &harmless));
            }
        for (double f : {0.2, 0.5, 0.8}) {
            SCOPED_TRACE(testing::Message() << "4 KiB of random bytes at " << f);
            bool harmless = false;
            EXPECT_TRUE(damaged(
                [&](std::vector<uint8_t>& b) {
                    for (size_t i = at(f); i < std::min(at(f) + 4096, data + dataSize); ++i) b[i] = uint8_t(rng());
                },
                &harmless));
        }
        for (int percent = 10; percent <= 99; ++percent) {
            SCOPED_TRACE(testing::Message() << "a byte inverted at " << percent << "%");
            bool harmless = false;
            ++flips;
            if (damaged([&](std::vector<uint8_t>& b) { b[at(percent / 100.0)] ^= 0xff; }, &harmless))
                ++flipsCaught;
            else
                flipsHarmless += harmless;
        }
    }
    std::printf("inverted bytes: %d, refused %d, harmless %d\n", flips, flipsCaught, flipsHarmless);
    EXPECT_GE(10 * (flipsCaught + flipsHarmless), 9 * flips);
}

// LibRaw's samples of a CR3 in memory, in this process, on this thread (as
// its decoder process decodes: its OpenMP threads share one memory pool
// without a lock); none when it fails.
std::vector<uint16_t> Decoded(std::vector<uint8_t> bytes) {
    std::vector<uint16_t> out;
    KeepOpenMpTeamsOnThisThread();
    libraw_data_t* raw = libraw_init(0);
    if (libraw_open_buffer(raw, bytes.data(), bytes.size()) == 0 && libraw_unpack(raw) == 0 && raw->rawdata.raw_image)
        out.assign(raw->rawdata.raw_image,
                   raw->rawdata.raw_image + size_t(raw->sizes.raw_width) * raw->sizes.raw_height);
    libraw_close(raw);
    return out;
}

// C-RAW files (the wavelet kind) of 1, 2 and 3 levels, one tile and
// several, damaged at the start, the middle and the end of every subband of
// a plane of the first tile (and of the last, up to two levels): a byte
// inverted, two
// bytes zeroed. Each file is refused with the tile, plane and subband
// named, converts to the sound picture, or converts to another picture; the
// last only where the damaged subband walks sound, its codes and steps
// intact and only its coefficients changed, which the check cannot see.
TEST(CrxDamage, WaveletSubbands) {
    struct Kind {
        const char* name;
        uint32_t width, height;
        char content;  // 's' the 30D's sensor, else CrxTestMosaic's
        CrxEncodeOptions crx;
    };
    const Kind kinds[] = {
        {"two levels, four tiles, flat steps", 192, 128, 'f', {.tileWidth = 96, .tileHeight = 64, .levels = 2}},
        {"one level, one tile, the sensor, scaled by 4", 128, 96, 's', {.levels = 1, .quantisation = 16}},
        {"three levels, tiles with remainders, noise, steps by line",
         250,
         180,
         'r',
         {.tileWidth = 96, .tileHeight = 64, .levels = 3, .quantisation = 12, .stepsByLine = true}},
        {"two levels, type 3, a red patch", 160, 96, 'p', {.encodingType = 3, .levels = 2}},
    };
    int total = 0, refused = 0, unchanged = 0, other = 0;
    double worst = 0, meanSum = 0;
    std::vector<size_t> changedSamples;  // in each other picture
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const Mosaic m = kind.content == 's' ? TestMosaic(kind.width, kind.height, kind.crx.bits - 12)
                                             : CrxTestMosaic(kind.width, kind.height, kind.crx.bits, kind.content);
        Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), m);
        spec.crx = kind.crx;
        const Cr3RawFile sound = WriteCr3Raw(spec);
        const CrxStream stream = EncodeCrx(m, kind.crx);
        TempFile place("IMG_0001.CR3");
        ASSERT_TRUE(place.Write(sound.bytes));
        RawImageContext loaded;
        const size_t samples = size_t(kind.width) * kind.height;
        const std::vector<uint16_t> soundPicture = Decoded(sound.bytes);
        ASSERT_EQ(soundPicture.size(), samples);
        // In tiles stacked, the sound file is a kind not converted; each
        // damaged one is still walked, and named damaged where it is.
        if (kind.crx.tileHeight != 0) {
            ASSERT_EQ(Load(place.Path(), loaded), kStatusCrxKindUnsupported);
        } else {
            ASSERT_EQ(Load(place.Path(), loaded), 0);
            EXPECT_EQ(std::memcmp(loaded.mCfa, soundPicture.data(), samples * 2), 0);
        }
        struct {
            const uint16_t* mCfa;
        } reference{soundPicture.data()};
        const uint32_t lastTile = stream.planes.back().tile;
        int refusedThrough = 0;  // refusals also taken through the loader
        for (const CrxCodedPlane& band : stream.planes) {
            // A plane of the first tile, and one of the last where it has
            // no tile below it.
            const bool last = band.tile == lastTile && kind.crx.levels < 3;
            if (!(band.tile == 0 && band.plane == 1) && !(last && band.plane == 3)) continue;
            const std::string where = "tile " + std::to_string(band.tile + 1) + " of " + std::to_string(lastTile + 1) +
                                      ", plane " + std::to_string(band.plane + 1) + ", subband " +
                                      std::to_string(band.band + 1) + ": ";
            for (size_t offset : {size_t(0), size_t(band.size / 2), size_t(band.size - 1)})
                for (bool zeroed : {false, true}) {
                    SCOPED_TRACE(where + (zeroed ? "two bytes zeroed at " : "a byte inverted at ") +
                                 std::to_string(offset));
                    std::vector<uint8_t> bytes = sound.bytes;
                    const size_t at = sound.At("raw") + band.at + offset;
                    if (zeroed) {
                        bytes[at] = 0;
                        if (offset + 1 < band.size) bytes[at + 1] = 0;
                    } else {
                        bytes[at] ^= 0xff;
                    }
                    if (bytes == sound.bytes) continue;  // zeros zeroed
                    ++total;
                    // The check alone first: a file it refuses, the loader
                    // refuses with its cause (shown for the first of each
                    // kind), so only files it passes need LibRaw's decode.
                    CrxFile sample{CrxCompressionHeader(m, kind.crx, stream), stream.bytes, stream.headerSize,
                                   kind.width, kind.height};
                    std::copy(bytes.begin() + long(sound.At("raw")),
                              bytes.begin() + long(sound.At("raw") + stream.bytes.size()), sample.sample.begin());
                    std::string cause;
                    const StatusCode checked = Check(sample, &cause);
                    if (checked != 0) {
                        ++refused;
                        EXPECT_EQ(checked, kStatusCrxDataDamaged);
                        EXPECT_EQ(cause.rfind(where, 0), 0u) << cause;
                        if (refusedThrough++ != 0) continue;
                    }
                    if (checked != 0) {
                        ASSERT_TRUE(place.Write(bytes));
                        RawImageContext c;
                        EXPECT_EQ(Load(place.Path(), c), checked);
                        EXPECT_EQ(c.mCfa, nullptr);
                        ASSERT_FALSE(c.mLogNotes.empty());
                        EXPECT_EQ(c.mLogNotes.back(), "the raw data is damaged: " + cause);
                        continue;
                    }
                    // What the loader would hand on: LibRaw's decode (here in
                    // this process; the check passed the data's every code).
                    const std::vector<uint16_t> picture = Decoded(bytes);
                    ASSERT_EQ(picture.size(), samples);
                    struct {
                        const uint16_t* mCfa;
                    } c{picture.data()};
                    if (std::memcmp(c.mCfa, reference.mCfa, samples * 2) == 0) {
                        ++unchanged;
                        continue;
                    }
                    ++other;
                    const uint8_t* data = bytes.data() + sound.At("raw") + band.at;
                    std::vector<int32_t> after(band.values.size());
                    EXPECT_EQ(WalkCrxBand(data, band.size, band.width, band.height, band.rules, after.data()),
                              CrxWalk::kSound)
                        << "another picture the walk sees";
                    EXPECT_NE(after, band.values) << "another picture from sound coefficients";
                    double sum = 0, most = 0;
                    size_t changed = 0;
                    for (size_t i = 0; i < samples; ++i) {
                        const double d = std::abs(double(c.mCfa[i]) - double(reference.mCfa[i]));
                        sum += d;
                        most = std::max(most, d);
                        changed += d != 0;
                    }
                    changedSamples.push_back(changed);
                    worst = std::max(worst, most / double((1 << kind.crx.bits) - 1));
                    meanSum += sum / double(samples) / double((1 << kind.crx.bits) - 1);
                }
        }
    }
    std::sort(changedSamples.begin(), changedSamples.end());
    std::printf(
        "wavelet damage: %d files, refused %d, unchanged %d, another picture %d (largest change %.1f%% of "
        "full scale, mean %.3f%%; samples changed: median %zu, most %zu)\n",
        total, refused, unchanged, other, 100 * worst, other ? 100 * meanSum / other : 0.0,
        changedSamples.empty() ? size_t(0) : changedSamples[changedSamples.size() / 2],
        changedSamples.empty() ? size_t(0) : changedSamples.back());
    EXPECT_EQ(refused + unchanged + other, total);
}

// One bit changed in a header field that chooses LibRaw's line rules or
// where it puts the samples (a plane's rounded bits and partial flag; the
// compression header's colour layout, encoding type and bit depth): an
// error and no image, or the sound picture. Encoding type 0 taken for 3 is
// two bits away and nothing else in the file confirms it: such a file
// converts, to another picture.
TEST(CrxDamage, OneHeaderBit) {
    struct Kind {
        const char* name;
        int bits;
        uint32_t tileWidth;
    };
    const Kind kinds[] = {{"two tiles, 14 bits", 14, 96}, {"one tile, 12 bits", 12, 0}};
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(192, 128, kind.bits - 12));
        spec.crx.bits = kind.bits;
        spec.crx.tileWidth = kind.tileWidth;
        const Cr3RawFile sound = WriteCr3Raw(spec);
        TempFile place("IMG_0001.CR3");
        ASSERT_TRUE(place.Write(sound.bytes));
        RawImageContext reference;
        ASSERT_EQ(Load(place.Path(), reference), 0);
        const size_t pictureBytes = 192 * 128 * 2;

        // The picture the changed file loads to; null when it is refused.
        const auto load = [&](size_t at, uint8_t mask, RawImageContext& c) {
            std::vector<uint8_t> bytes = sound.bytes;
            bytes[at] ^= mask;
            EXPECT_TRUE(place.Write(bytes));
            const StatusCode code = Load(place.Path(), c);
            EXPECT_EQ(code != 0, c.mCfa == nullptr) << code;
            return code;
        };
        struct Field {
            std::string name;
            size_t at;
            uint8_t mask;
        };
        std::vector<Field> fields;
        const uint32_t tiles = kind.tileWidth ? 2 : 1;
        for (uint32_t t = 0; t < tiles; ++t)
            for (uint32_t p = 0; p < 4; ++p)
                for (int bit : {1, 2, 3})
                    fields.push_back({"tile " + std::to_string(t) + ", plane " + std::to_string(p) + ", flag bit " +
                                          std::to_string(bit),
                                      sound.At("raw") + PlaneHeaderAt(t, p) + 8, uint8_t(1 << bit)});
        for (int bit = 0; bit < 4; ++bit)
            fields.push_back({"colour layout bit " + std::to_string(bit), sound.At("cmp1") + 25, uint8_t(1 << bit)});
        for (int bit = 4; bit < 8; ++bit)
            fields.push_back({"encoding type bit " + std::to_string(bit), sound.At("cmp1") + 26, uint8_t(1 << bit)});
        for (int bit = 0; bit < 5; ++bit)
            fields.push_back({"bit depth bit " + std::to_string(bit), sound.At("cmp1") + 24, uint8_t(1 << bit)});
        for (const Field& field : fields) {
            SCOPED_TRACE(field.name);
            RawImageContext c;
            if (load(field.at, field.mask, c) == 0) {
                EXPECT_EQ(std::memcmp(c.mCfa, reference.mCfa, pictureBytes), 0) << "another picture, and success";
            }
        }
        RawImageContext transformed;
        ASSERT_EQ(load(sound.At("cmp1") + 26, 0x30, transformed), 0);
        EXPECT_NE(std::memcmp(transformed.mCfa, reference.mCfa, pictureBytes), 0);
    }
}

// ---- Sound files ------------------------------------------------------------------------

// Every CR3 body's fixture passes the check and loads to the samples written,
// in every kind the fixture writer makes.
TEST(CrxSound, EveryCr3BodyLoadsAsWritten) {
    const Mosaic sensor[2] = {TestMosaic(192, 128, 2), TestMosaic(192, 128, 0)};  // 14 and 12 bits
    const std::vector<Cr3Body>& bodies = Cr3Bodies();
    for (size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(bodies[i].name);
        Cr3RawSpec spec = Cr3SpecForBody(bodies[i], sensor[i % 3 == 2]);
        spec.crx.bits = i % 3 == 2 ? 12 : 14;
        spec.crx.tileWidth = i % 2 ? 96 : 0;
        spec.crx.tileHeight = i % 4 == 3 ? 64 : 0;
        TempFile place("IMG_0001.CR3");
        ASSERT_TRUE(place.Write(WriteCr3Raw(spec).bytes));
        RawImageContext c;
        ASSERT_EQ(Load(place.Path(), c), 0);
        EXPECT_EQ(std::memcmp(c.mCfa, spec.mosaic.samples.data(), spec.mosaic.samples.size() * 2), 0);
    }
}

// A sound file of every kind of plane and coding LibRaw decodes passes the
// check and loads, through the real LibRaw, to the mosaic the encoder says it
// decodes to; one laid out as the EOS M50 writes it (two tiles of 3144
// columns, subbands padded to 8 bytes with the padding declared, streams
// flushed to the byte) too. A sound file of the second header version ends
// with the code of a kind not converted, never as damaged.
TEST(CrxSound, EveryConfigurationLoads) {
    struct Case {
        const char* name;
        const char* body;
        uint32_t width, height;
        char content;  // as CrxTestMosaic takes it
        CrxEncodeOptions options;
        StatusCode expected;
    };
    const Case cases[] = {
        {"rounded by 1 bit", "EOS R", 192, 128, 'r', {.tileWidth = 96, .rounded = 1}, 0},
        {"rounded by 2 bits", "EOS R", 192, 128, 'f', {.rounded = 2}, 0},
        {"rounded by 3 bits, 12 bits", "EOS R", 192, 128, 'r', {.bits = 12, .rounded = 3}, 0},
        {"without the partial flag", "EOS R", 192, 128, 'r', {.tileWidth = 96, .partial = false}, 0},
        {"without the partial flag, 10 bits", "EOS R", 192, 128, 'f', {.bits = 10, .partial = false}, 0},
        {"encoding type 3: hot green pixels beside dark ones", "EOS M6 Mark II", 192, 128, 'g', {.encodingType = 3}, 0},
        {"encoding type 3: a full-scale pure red patch",
         "PowerShot G7 X Mark III",
         192,
         128,
         'p',
         {.tileWidth = 96, .encodingType = 3},
         0},
        {"encoding type 3, rounded", "EOS R", 192, 128, 'p', {.rounded = 2, .encodingType = 3}, 0},
        {"the EOS M50's layout", "EOS M50", 6288, 64, 'r', {.tileWidth = 3144, .cameraLayout = true}, 0},
        // At each of LibRaw's bounds on the compression header.
        {"1 bit", "EOS R", 192, 128, 'r', {.bits = 1}, 0},
        {"7 bits", "EOS R", 192, 128, 'r', {.bits = 7, .tileWidth = 96}, 0},
        {"encoding type 3 at 9 bits", "EOS R", 192, 128, 'p', {.bits = 9, .encodingType = 3}, 0},
        {"tiles of 44 columns, the least LibRaw takes", "EOS R", 88, 64, 'r', {.tileWidth = 44}, 0},
        {"tiles of 44 rows", "EOS R", 96, 88, 'r', {.tileHeight = 44}, 0},
        {"a last tile of 44 columns", "EOS R", 96, 64, 'r', {.tileWidth = 52}, 0},
        {"a last tile of 44 rows", "EOS R", 96, 96, 'r', {.tileHeight = 52}, 0},
        // Rounded by a coder that takes the step past an end of the range
        // where one lies within a step: LibRaw clamps the sample back.
        {"rounded by 1 bit, past the ends",
         "EOS R",
         192,
         128,
         'r',
         {.tileWidth = 96, .rounded = 1, .pastTheEnds = true},
         0},
        {"rounded by 2 bits, past the ends", "EOS R", 192, 128, 'r', {.rounded = 2, .pastTheEnds = true}, 0},
        {"rounded by 3 bits, past the ends, 12 bits",
         "EOS R",
         192,
         128,
         'r',
         {.bits = 12, .rounded = 3, .pastTheEnds = true},
         0},
        {"second version with quantisation data",
         "EOS R",
         192,
         128,
         'r',
         {.tileWidth = 96, .version = 0x200, .quantisationData = true},
         kStatusCrxKindUnsupported},
        {"second version without quantisation data",
         "EOS R",
         192,
         128,
         'r',
         {.version = 0x200},
         kStatusCrxKindUnsupported},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Cr3Body* body = FindCr3Body(k.body);
        ASSERT_NE(body, nullptr);
        Cr3RawSpec spec = Cr3SpecForBody(*body, CrxTestMosaic(k.width, k.height, k.options.bits, k.content));
        spec.crx = k.options;
        TempFile place("IMG_0001.CR3");
        ASSERT_TRUE(place.Write(WriteCr3Raw(spec).bytes));
        RawImageContext c;
        ASSERT_EQ(Load(place.Path(), c), k.expected) << (c.mLogNotes.empty() ? "" : c.mLogNotes.back());
        if (k.expected != 0) {
            EXPECT_EQ(c.mCfa, nullptr);
            ASSERT_EQ(c.mLogNotes.size(), 1u);
            EXPECT_EQ(c.mLogNotes[0],
                      "this kind of CR3 cannot be converted: its raw data's headers are of version "
                      "0x200, which the raw library (LibRaw 0.20) cannot read");
            continue;
        }
        const Mosaic decoded = EncodeCrx(spec.mosaic, spec.crx).decoded;
        ASSERT_EQ(decoded.samples.size(), size_t(k.width) * k.height);
        EXPECT_EQ(std::memcmp(c.mCfa, decoded.samples.data(), decoded.samples.size() * 2), 0);
    }
}

// Decoder processes started: each run makes its answer's pipe once.
std::atomic<int> gDecodersStarted{0};

void CountDecoderStarts(const char* what, pid_t) {
    if (std::string(what) == "answer-pipe") ++gDecodersStarted;
}

// LibRaw 0.20 decodes C-RAW in more than one row of tiles wrongly on both
// sides of each inner tile edge: at 1, 2 and 3 levels refused before it
// runs (no decoder process is started for it), with the line that says
// why. The same content in tiles across only, and lossless data in two rows
// of tiles, load to LibRaw's own decode, in one process each.
TEST(CrxSound, CRawInTilesAcrossOnly) {
    struct Case {
        const char* name;
        CrxEncodeOptions options;
        bool refused;
    };
    const Case cases[] = {
        {"one level, two rows of tiles", {.tileWidth = 96, .tileHeight = 64, .levels = 1}, true},
        {"two levels, two rows of tiles", {.tileWidth = 96, .tileHeight = 64, .levels = 2, .quantisation = 16}, true},
        {"three levels, two rows of tiles, steps by line",
         {.tileWidth = 96, .tileHeight = 64, .levels = 3, .quantisation = 12, .stepsByLine = true},
         true},
        {"three levels, one column of two tiles", {.tileHeight = 64, .levels = 3}, true},
        {"one level, tiles across only", {.tileWidth = 96, .levels = 1}, false},
        {"two levels, tiles across only", {.tileWidth = 96, .levels = 2, .quantisation = 16}, false},
        {"three levels, tiles across only, steps by line",
         {.tileWidth = 96, .levels = 3, .quantisation = 12, .stepsByLine = true},
         false},
        {"lossless, two rows of tiles", {.tileWidth = 96, .tileHeight = 64}, false},
        {"lossless, rounded, two rows of tiles", {.tileWidth = 96, .tileHeight = 64, .rounded = 2}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(192, 128, 2));
        spec.crx = k.options;
        const Cr3RawFile file = WriteCr3Raw(spec);
        TempFile place("IMG_0001.CR3");
        ASSERT_TRUE(place.Write(file.bytes));
        RawImageContext c;
        gDecodersStarted.store(0);
        WatchCr3DecoderStepsForTesting(CountDecoderStarts);
        const StatusCode r = Load(place.Path(), c);
        WatchCr3DecoderStepsForTesting(nullptr);
        EXPECT_EQ(gDecodersStarted.load(), k.refused ? 0 : 1);
        if (k.refused) {
            EXPECT_EQ(r, kStatusCrxKindUnsupported);
            EXPECT_EQ(c.mCfa, nullptr);
            ASSERT_EQ(c.mLogNotes.size(), 1u);
            EXPECT_EQ(c.mLogNotes[0],
                      "this kind of CR3 cannot be converted: its raw data is C-RAW in 2 rows of tiles, which the raw "
                      "library (LibRaw 0.20) decodes wrongly in the rows on both sides of each inner tile edge");
            continue;
        }
        ASSERT_EQ(r, 0) << (c.mLogNotes.empty() ? "" : c.mLogNotes.back());
        const std::vector<uint16_t> libRaw = Decoded(file.bytes);
        ASSERT_EQ(libRaw.size(), spec.mosaic.samples.size());
        EXPECT_EQ(std::memcmp(c.mCfa, libRaw.data(), libRaw.size() * 2), 0);
    }
}

// The run looks for its decoder's samples only once the CFA's pages have
// been faulted, however long the thread that faults them is held up: a page
// faulted as the samples come in would lose those it holds. (A look while
// the thread is held lets it go; without one it goes after two seconds.)
std::mutex gFaultingLock;
std::condition_variable gFaultingWake;
bool gFaultingHeld = false, gLookedWhileFaulting = false;

void HoldFaulting() {
    std::unique_lock<std::mutex> hold(gFaultingLock);
    gFaultingHeld = true;
    gFaultingWake.wait_for(hold, std::chrono::seconds(2), [] { return gLookedWhileFaulting; });
    gFaultingHeld = false;
}

void SeeLook(const char* what, pid_t) {
    if (std::strcmp(what, "look") != 0) return;
    std::lock_guard<std::mutex> hold(gFaultingLock);
    if (!gFaultingHeld) return;
    gLookedWhileFaulting = true;
    gFaultingWake.notify_all();
}

TEST(CrxSound, TheSamplesComeBackOnceTheCfaIsFaulted) {
    Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), TestMosaic(192, 128, 2));
    const Cr3RawFile file = WriteCr3Raw(spec);
    TempFile place("IMG_0001.CR3");
    ASSERT_TRUE(place.Write(file.bytes));
    RawImageContext c;
    gLookedWhileFaulting = false;
    HoldCfaFaultingForTesting(HoldFaulting);
    WatchCr3DecoderStepsForTesting(SeeLook);
    const StatusCode r = Load(place.Path(), c);
    WatchCr3DecoderStepsForTesting(nullptr);
    HoldCfaFaultingForTesting(nullptr);
    EXPECT_FALSE(gLookedWhileFaulting);
    ASSERT_EQ(r, 0) << (c.mLogNotes.empty() ? "" : c.mLogNotes.back());
    const std::vector<uint16_t> libRaw = Decoded(file.bytes);
    ASSERT_EQ(libRaw.size(), spec.mosaic.samples.size());
    EXPECT_EQ(std::memcmp(c.mCfa, libRaw.data(), libRaw.size() * 2), 0);
}

// The most tiles LibRaw's pool decodes in the lossless kind, 63, convert
// through the real LibRaw in every kind of plane; 64 are refused before it
// is tried, with the line that says why.
TEST(CrxSound, TilesToLibRawsPoolBound) {
    struct Case {
        const char* name;
        uint32_t across, down;
        CrxEncodeOptions options;
        char content;
    };
    const Case cases[] = {
        {"63 tiles across", 63, 1, {}, 'r'},
        {"64 tiles, 8 by 8", 8, 8, {}, 'r'},
        {"type 3, 9 by 7 tiles", 9, 7, {.encodingType = 3}, 'g'},
        {"type 3, 64 tiles across", 64, 1, {.encodingType = 3}, 'g'},
        {"rounded by 2 bits, 21 by 3 tiles", 21, 3, {.rounded = 2}, 'r'},
        {"rounded by 2 bits, 16 by 4 tiles", 16, 4, {.rounded = 2}, 'r'},
        {"without the partial flag, 7 by 9 tiles", 7, 9, {.partial = false}, 'r'},
        {"without the partial flag, 4 by 16 tiles", 4, 16, {.partial = false}, 'r'},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Cr3RawSpec spec =
            Cr3SpecForBody(*FindCr3Body("EOS R"), CrxTestMosaic(44 * k.across, 44 * k.down, 14, k.content));
        spec.crx = k.options;
        spec.crx.tileWidth = spec.crx.tileHeight = 44;
        TempFile place("IMG_0001.CR3");
        ASSERT_TRUE(place.Write(WriteCr3Raw(spec).bytes));
        RawImageContext c;
        const StatusCode r = Load(place.Path(), c);
        if (k.across * k.down <= 63) {
            ASSERT_EQ(r, 0) << (c.mLogNotes.empty() ? "" : c.mLogNotes.back());
            const Mosaic decoded = EncodeCrx(spec.mosaic, spec.crx).decoded;
            EXPECT_EQ(std::memcmp(c.mCfa, decoded.samples.data(), decoded.samples.size() * 2), 0);
            continue;
        }
        EXPECT_EQ(r, kStatusCrxKindUnsupported);
        EXPECT_EQ(c.mCfa, nullptr);
        ASSERT_EQ(c.mLogNotes.size(), 1u);
        EXPECT_EQ(c.mLogNotes[0].rfind("this kind of CR3 cannot be converted: its raw data has more tiles than the raw "
                                       "library (LibRaw 0.20) can decode (64 tiles, ",
                                       0),
                  0u)
            << c.mLogNotes[0];
    }
}

}  // namespace
