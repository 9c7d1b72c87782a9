// Random sound CR3 geometries through the whole loader, the CRX check and
// the real LibRaw in its own process: each converts to exactly the samples
// the encoder says LibRaw decodes, or, past what LibRaw's memory pool holds,
// is refused with its line before LibRaw is tried. Handed to LibRaw anyway,
// such a file ends LibRaw's process, never this one: an error and a line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "raw/cr3_decode.h"
#include "raw/raw_loader.h"
#include "tests/fixtures/cr3_body_writer.h"
#include "tests/fixtures/crx_encoder.h"
#include "tests/fixtures/fixture_support.h"

namespace {

// The same cases on every run and every machine.
constexpr uint32_t kSeed = 2463;
constexpr int kCases = 48;

// LibRaw 0.20's pool holds the lossless kind's buffers for 63 tiles.
constexpr uint32_t kMostTiles = 63;
// A colour plane's least tile side LibRaw takes (44 mosaic samples), and the
// largest drawn for one tile: small pictures keep the run short.
constexpr uint32_t kLeastSide = 22;
constexpr uint32_t kMostSide = 200;

struct Geometry {
    uint32_t across = 1, down = 1;
    Mosaic mosaic;
    CrxEncodeOptions crx;
    char content = 'r';

    uint32_t Tiles() const { return across * down; }
    std::string Describe(int index) const {
        char text[320];
        std::snprintf(text, sizeof text,
                      "case %d of seed %u: %u x %u mosaic, %u x %u tiles of %u x %u, encoding type %d, %d bits, "
                      "rounded %d%s, %s%s, content '%c'",
                      index, kSeed, mosaic.width, mosaic.height, across, down, crx.tileWidth, crx.tileHeight,
                      crx.encodingType, crx.bits, crx.rounded, crx.pastTheEnds ? " past the ends" : "",
                      crx.partial ? "partial" : "not partial", crx.cameraLayout ? ", padded as the M50 pads" : "",
                      content);
        return text;
    }
};

// From the generator's own words: the standard's distributions are not the
// same in every library.
uint32_t Draw(std::mt19937& rng, uint32_t least, uint32_t most) { return least + rng() % (most - least + 1); }

// Tile counts mostly few, and as often exactly at LibRaw's bound, one past
// it, and further past.
uint32_t DrawTileCount(std::mt19937& rng) {
    switch (rng() % 6) {
        case 0:
        case 1: return Draw(rng, 1, 8);
        case 2: return Draw(rng, 9, kMostTiles - 1);
        case 3: return kMostTiles;
        case 4: return kMostTiles + 1;
        default: return Draw(rng, kMostTiles + 2, 96);
    }
}

// One side of a colour plane in `tiles` tiles: the tile's side and the
// plane's, the last tile at least LibRaw's least.
void DrawSide(std::mt19937& rng, uint32_t tiles, uint32_t* tile, uint32_t* plane) {
    *tile = Draw(rng, kLeastSide, std::max(kLeastSide + 8, kMostSide / tiles));
    *plane = tiles == 1 ? *tile : Draw(rng, *tile * (tiles - 1) + kLeastSide, *tile * tiles);
}

Geometry DrawGeometry(std::mt19937& rng) {
    Geometry g;
    const uint32_t tiles = DrawTileCount(rng);
    std::vector<uint32_t> divisors;
    for (uint32_t d = 1; d <= tiles; ++d)
        if (tiles % d == 0) divisors.push_back(d);
    g.across = divisors[rng() % divisors.size()];
    g.down = tiles / g.across;
    uint32_t tileWidth = 0, tileHeight = 0, planeWidth = 0, planeHeight = 0;
    DrawSide(rng, g.across, &tileWidth, &planeWidth);
    DrawSide(rng, g.down, &tileHeight, &planeHeight);
    g.crx.tileWidth = 2 * tileWidth;
    g.crx.tileHeight = 2 * tileHeight;

    // Type 3 from 9 bits; type 0 from 1, never 8.
    g.crx.encodingType = rng() % 3 == 0 ? 3 : 0;
    const uint32_t leastBits = g.crx.encodingType == 3 ? 9 : 1;
    do {
        g.crx.bits = int(Draw(rng, leastBits, 14));
    } while (g.crx.bits == 8);
    // Rounding only on lines predicted from the line above.
    g.crx.partial = rng() % 4 != 0;
    g.crx.rounded = g.crx.partial ? int(rng() % 4) : 0;
    g.crx.pastTheEnds = g.crx.rounded != 0 && g.crx.encodingType == 0 && rng() % 2 == 0;
    g.crx.cameraLayout = rng() % 4 == 0;
    g.content = "rfgp"[rng() % 4];
    g.mosaic = CrxTestMosaic(2 * planeWidth, 2 * planeHeight, g.crx.bits, g.content);
    return g;
}

StatusCode Load(const std::string& path, RawImageContext& c) {
    return LoadRawImage(path, c, false, false, true, "", "", true, true, false, "", false, false, false, false, false,
                        false, false, false);
}

// The geometry as an EOS R CR3 at place, with a visible area LibRaw takes
// however narrow the sensor: it refuses one of 22 columns or fewer, as the
// writer's default borders (42 to W - 3) make below 68 columns.
bool WriteGeometry(const Geometry& g, TempFile& place) {
    Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), g.mosaic);
    spec.crx = g.crx;
    const uint16_t borders[4] = {2, 2, uint16_t(g.mosaic.width - 3), uint16_t(g.mosaic.height - 3)};
    std::copy(borders, borders + 4, spec.borders);
    return place.Write(WriteCr3Raw(spec).bytes);
}

std::string LastNote(const RawImageContext& c) { return c.mLogNotes.empty() ? "(no note)" : c.mLogNotes.back(); }

TEST(CrxProperty, RandomSoundGeometries) {
    std::mt19937 rng(kSeed);
    TempFile place("IMG_0001.CR3");
    int converted = 0, refused = 0;
    for (int i = 0; i < kCases; ++i) {
        const Geometry g = DrawGeometry(rng);
        const std::string name = g.Describe(i);
        SCOPED_TRACE(name);
        ASSERT_TRUE(WriteGeometry(g, place));

        RawImageContext c;
        const StatusCode r = Load(place.Path(), c);
        if (g.Tiles() <= kMostTiles) {
            EXPECT_EQ(r, 0) << LastNote(c);
            if (r != 0) continue;
            const Mosaic decoded = EncodeCrx(g.mosaic, g.crx).decoded;
            ASSERT_EQ(decoded.samples.size(), size_t(g.mosaic.width) * g.mosaic.height);
            EXPECT_EQ(std::memcmp(c.mCfa, decoded.samples.data(), decoded.samples.size() * 2), 0) << "another picture";
            ++converted;
            continue;
        }
        ++refused;
        EXPECT_EQ(r, kStatusCrxKindUnsupported) << LastNote(c);
        EXPECT_EQ(c.mCfa, nullptr);
        EXPECT_EQ(c.mLogNotes.size(), 1u);
        EXPECT_EQ(LastNote(c).rfind("this kind of CR3 cannot be converted: its raw data has more tiles than the "
                                    "raw library (LibRaw 0.20) can decode (" +
                                        std::to_string(g.Tiles()) + " tiles, ",
                                    0),
                  0u)
            << LastNote(c);

        // LibRaw handed the file anyway: its process ends, this one goes on.
        RawImageContext past;
        SkipCrxCheckForTesting(true);
        const StatusCode unchecked = Load(place.Path(), past);
        SkipCrxCheckForTesting(false);
        EXPECT_EQ(unchecked, kStatusLibRawFailed) << LastNote(past);
        EXPECT_EQ(past.mCfa, nullptr);
        EXPECT_EQ(LastNote(past).rfind("the raw library (LibRaw) ", 0), 0u) << LastNote(past);
    }
    std::printf("seed %u: %d converted, %d refused past the pool's bound\n", kSeed, converted, refused);
}

// The wavelet kind: 1 to 3 levels in one to six tiles across, tiles but the
// last a multiple of 8 plane samples, the last of any width from 22 up;
// types 0 and 3, steps up to a scale of 5, by line or not, padded as the
// M50 pads or not.
TEST(CrxProperty, RandomSoundWaveletGeometries) {
    constexpr int kWaveletCases = 24;
    std::mt19937 rng(kSeed + 1);
    TempFile place("IMG_0001.CR3");
    for (int i = 0; i < kWaveletCases; ++i) {
        Geometry g;
        g.crx.levels = int(Draw(rng, 1, 3));
        // Tiles across only: LibRaw 0.20 decodes the rows on both sides of
        // an inner horizontal tile edge wrongly, and such files are refused.
        g.across = Draw(rng, 1, 6);
        const auto side = [&](uint32_t tiles, uint32_t* tile, uint32_t* plane) {
            *tile = 8 * Draw(rng, 3, 8);
            *plane = tiles == 1 ? Draw(rng, kLeastSide, 64) : *tile * (tiles - 1) + Draw(rng, kLeastSide, *tile);
            if (tiles == 1) *tile = *plane;
        };
        uint32_t tileWidth = 0, tileHeight = 0, planeWidth = 0, planeHeight = 0;
        side(g.across, &tileWidth, &planeWidth);
        side(g.down, &tileHeight, &planeHeight);
        g.crx.tileWidth = 2 * tileWidth;
        g.crx.tileHeight = 2 * tileHeight;
        g.crx.encodingType = rng() % 3 == 0 ? 3 : 0;
        do {
            g.crx.bits = int(Draw(rng, g.crx.encodingType == 3 ? 9 : 1, 14));
        } while (g.crx.bits == 8);
        g.crx.partial = rng() % 4 != 0;
        g.crx.quantisation = int(Draw(rng, 6, 18));
        g.crx.stepsByLine = rng() % 2 == 0;
        g.crx.cameraLayout = rng() % 4 == 0;
        g.content = "rfgp"[rng() % 4];
        g.mosaic = CrxTestMosaic(2 * planeWidth, 2 * planeHeight, g.crx.bits, g.content);
        SCOPED_TRACE(g.Describe(i) + ", levels " + std::to_string(g.crx.levels) + ", step " +
                     std::to_string(g.crx.quantisation) + (g.crx.stepsByLine ? " by line" : ""));

        ASSERT_TRUE(WriteGeometry(g, place));
        RawImageContext c;
        ASSERT_EQ(Load(place.Path(), c), 0) << LastNote(c);
        const Mosaic decoded = EncodeCrx(g.mosaic, g.crx).decoded;
        ASSERT_EQ(decoded.samples.size(), size_t(g.mosaic.width) * g.mosaic.height);
        EXPECT_EQ(std::memcmp(c.mCfa, decoded.samples.data(), decoded.samples.size() * 2), 0) << "another picture";
    }
}

}  // namespace
