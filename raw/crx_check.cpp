#include "raw/crx_check.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <libraw/libraw_version.h>

#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"
#include "raw/crx_coding.h"
#include "raw/crx_walk.h"

namespace {

std::string Format(const char* format, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    char text[200];
    std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
                  static_cast<unsigned long long>(c), static_cast<unsigned long long>(d));
    return text;
}

StatusCode Failed(StatusCode code, std::string* cause, std::string text) {
    if (cause) *cause = std::move(text);
    return code;
}

StatusCode Damaged(std::string* cause, std::string text) {
    return Failed(kStatusCrxDataDamaged, cause, std::move(text));
}

// ---- The compression header ----------------------------------------------------

// The "CMP1" payload's fields, as LibRaw reads them.
struct CrxHeader {
    uint16_t version = 0;
    uint32_t width = 0, height = 0, tileWidth = 0, tileHeight = 0;
    uint32_t bits = 0, planes = 0, cfaLayout = 0, encodingType = 0, levels = 0;
    uint64_t headerSize = 0;
    uint64_t tilesAcross = 0, tilesDown = 0;

    uint32_t Subbands() const { return 3 * levels + 1; }
    uint64_t Tiles() const { return tilesAcross * tilesDown; }
    // The version LibRaw 0.20 decodes: the one whose planes are walked.
    bool Walked() const { return version == 0x100; }
};

// LibRaw reads 36 bytes of a compression header whose box holds at least 40.
constexpr uint64_t kCompressionHeaderBytes = 40;
// Its least tile side in a colour plane, and its most tiles and plane side.
constexpr uint32_t kLeastPlaneTile = 22;
constexpr uint32_t kMostTilesAcross = 255;
constexpr uint32_t kMostPlaneSide = 0x7fff;

// The fields LibRaw's own checks let through, for four colour planes of the
// makernote's sensor: anything else it refuses, or takes another track for,
// or (encoding type 3 at 8 bits or fewer) crashes on.
StatusCode ReadCompressionHeader(const RawImageContext& c, const ByteView& file, CrxHeader& h, std::string* cause) {
    const uint8_t* cmp1 = c.mCrxHeaderOffset != 0 && c.mCrxHeaderSize >= kCompressionHeaderBytes
                              ? file.Bytes(c.mCrxHeaderOffset, kCompressionHeaderBytes)
                              : nullptr;
    if (!cmp1) return Damaged(cause, "its compression header is missing or too short");
    h.version = LoadBigEndian16(cmp1 + 4);
    h.width = LoadBigEndian32(cmp1 + 8);
    h.height = LoadBigEndian32(cmp1 + 12);
    h.tileWidth = LoadBigEndian32(cmp1 + 16);
    h.tileHeight = LoadBigEndian32(cmp1 + 20);
    h.bits = cmp1[24];
    h.planes = cmp1[25] >> 4;
    h.cfaLayout = cmp1[25] & 0xf;
    h.encodingType = cmp1[26] >> 4;
    h.levels = cmp1[26] & 0xf;
    h.headerSize = LoadBigEndian32(cmp1 + 28);
    if (h.version != 0x100 && h.version != 0x200)
        return Damaged(cause, Format("its compression header's version (0x%llx) is not one LibRaw reads", h.version));
    if (h.width != c.mSensorWidth || h.height != c.mSensorHeight || h.planes != 4 || h.cfaLayout > 3 ||
        ((h.width | h.height | h.tileWidth | h.tileHeight) & 1) != 0)
        return Damaged(cause, "its compression header does not describe the sensor's four colour planes");
    if (h.encodingType != 0 && h.encodingType != 1 && h.encodingType != 3)
        return Damaged(cause,
                       Format("its compression header's encoding type (%llu) is not one LibRaw reads", h.encodingType));
    const uint32_t mostBits = h.encodingType == 1 ? 15 : 14, leastBits = h.encodingType == 3 ? 9 : 1;
    if (h.bits < leastBits || h.bits > mostBits || h.bits == 8)
        return Damaged(cause, Format("its compression header's bit depth (%llu) is not one LibRaw reads with "
                                     "encoding type %llu",
                                     h.bits, h.encodingType));
    if (h.levels > 3) return Damaged(cause, "its compression header gives more than three wavelet levels");
    if (h.headerSize == 0) return Damaged(cause, "its compression header gives no header area");
    // The tiles, in a colour plane's samples: half the mosaic's.
    const uint32_t planeWidth = h.width / 2, planeHeight = h.height / 2;
    const uint32_t tileWidth = h.tileWidth / 2, tileHeight = h.tileHeight / 2;
    // A sensor whose planes cannot hold LibRaw's least tile: a small
    // picture, not damage (LibRaw itself crashes on some).
    if (planeWidth < kLeastPlaneTile || planeHeight < kLeastPlaneTile) {
        uint32_t pictureWidth = 0, pictureHeight = 0;
        MeasureLibRawPicture(c, &pictureWidth, &pictureHeight);
        return Failed(kStatusCrxKindUnsupported, cause,
                      Format("its sensor is %llu x %llu pixels (its picture %llu x %llu as the raw library measures "
                             "it), ",
                             h.width, h.height, pictureWidth, pictureHeight) +
                          Format("narrower or lower than the %llu the raw library (LibRaw %llu.%llu) decodes",
                                 2 * kLeastPlaneTile, LIBRAW_MAJOR_VERSION, LIBRAW_MINOR_VERSION));
    }
    if (tileWidth < kLeastPlaneTile || tileHeight < kLeastPlaneTile || h.tileWidth > h.width ||
        h.tileHeight > h.height || planeWidth > kMostPlaneSide || planeHeight > kMostPlaneSide)
        return Damaged(cause, "its compression header gives tiles LibRaw does not take");
    h.tilesAcross = (planeWidth + tileWidth - 1) / tileWidth;
    h.tilesDown = (planeHeight + tileHeight - 1) / tileHeight;
    if (h.tilesAcross > kMostTilesAcross || h.tilesDown > kMostTilesAcross ||
        planeWidth - tileWidth * (h.tilesAcross - 1) < kLeastPlaneTile ||
        planeHeight - tileHeight * (h.tilesDown - 1) < kLeastPlaneTile)
        return Damaged(cause, "its compression header gives tiles LibRaw does not take");
    return 0;
}

// ---- The tile, plane and subband headers -------------------------------------------

// One header: its mark and length (the bytes after those four), and its
// fields at the offsets of the 12 or 20 bytes it holds.
struct Entry {
    uint16_t mark = 0;
    uint16_t length = 0;
    const uint8_t* bytes = nullptr;  // all 4 + length of it

    uint32_t U32(uint64_t at) const { return LoadBigEndian32(bytes + at); }
    uint16_t U16(uint64_t at) const { return LoadBigEndian16(bytes + at); }
};

// The header at `at` of the area, when its mark and length are of the
// kind (1 tile, 2 plane, 3 subband) in one of the lengths given. Marks
// 0xff0_ in the first version; 0xff0_ or 0xff1_ in the second.
bool NextEntry(const ByteView& area, uint64_t& at, uint16_t kind, bool second, std::initializer_list<uint16_t> lengths,
               Entry& e) {
    const uint8_t* head = area.Bytes(at, 4);
    if (!head) return false;
    e.mark = LoadBigEndian16(head);
    e.length = LoadBigEndian16(head + 2);
    if (e.mark != (0xff00 | kind) && !(second && e.mark == (0xff10 | kind))) return false;
    if (std::find(lengths.begin(), lengths.end(), e.length) == lengths.end()) return false;
    e.bytes = area.Bytes(at, 4 + uint64_t(e.length));
    if (!e.bytes) return false;
    at += 4 + uint64_t(e.length);
    return true;
}

// Where one subband's coded lines lie after the header area.
struct BandData {
    uint64_t offset = 0;
    uint64_t size = 0;  // its size less its unused bytes
    uint32_t word = 0;  // its header's second word: number, step, flags, unused bytes
};

// One plane of one tile: its subbands from firstBand on, and how LibRaw
// decodes them.
struct PlaneData {
    size_t firstBand = 0;
    uint8_t flags = 0;  // the plane header's byte 8
};

struct CrxLayout {
    CrxHeader header;
    std::vector<PlaneData> planes;  // tile by tile, when walked
    std::vector<BandData> bands;    // plane by plane, when walked
    uint64_t extent = 0;            // the header area and every tile's data
    uint64_t bandsWithData = 0;     // subbands whose size exceeds their unused bytes
};

// The plane header's byte 8: its number, the partial flag (lines predicted
// from the line above) and the rounded bits.
uint32_t PlaneNumber(uint8_t flags) { return flags >> 4; }
bool Partial(uint8_t flags) { return (flags & 8) != 0; }
int Rounded(uint8_t flags) { return (flags >> 1) & 3; }

std::string Where(uint64_t t, uint64_t tiles) { return Format("tile %llu of %llu", t + 1, tiles); }
std::string Where(uint64_t t, uint64_t tiles, uint64_t p) { return Where(t, tiles) + Format(", plane %llu", p + 1); }
std::string Where(uint64_t t, uint64_t tiles, uint64_t p, uint64_t b) {
    return Where(t, tiles, p) + Format(", subband %llu", b + 1);
}

// One subband header: its size and the bytes at its end that are no part
// of its coded data. LibRaw 0.20.2 takes the first version's unused bytes
// from the low 11 bits of its second word (later versions: 19), so that a
// word's bits 11 to 27 (the quantisation and partial flags of later
// versions) change nothing it decodes; the second version's 16-byte form
// has them in bytes 16 and 17.
StatusCode ReadSubband(const ByteView& area, uint64_t& at, const CrxHeader& h, uint64_t t, uint32_t p, uint32_t b,
                       uint64_t& size, uint64_t& unused, uint32_t& word, std::string* cause) {
    const bool second = h.version == 0x200;
    Entry e;
    if (!NextEntry(area, at, 3, second, {8, 16}, e) || (e.mark == 0xff03) != (e.length == 8))
        return Damaged(cause, Where(t, h.Tiles(), p, b) + ": no subband header");
    size = e.U32(4);
    uint32_t number = 0;
    if (e.length == 8) {
        word = e.U32(8);
        number = word >> 28;
        unused = word & (second ? 0x7ffff : 0x7ff);
    } else {
        number = e.bytes[8] >> 4;
        unused = e.U16(16);
        if ((e.U16(8) & 0xfff) != 0 || e.U16(18) != 0)
            return Damaged(cause, Where(t, h.Tiles(), p, b) + ": no subband header");
    }
    if (number != b)
        return Damaged(cause, Where(t, h.Tiles(), p) + Format(": subband %llu's header is another's", b + 1));
    if (unused > size) return Damaged(cause, Where(t, h.Tiles(), p, b) + ": more unused bytes than its size");
    return 0;
}

// Every tile's headers in order: their marks, lengths and numbers as LibRaw
// takes them, their sizes adding up (subbands to their plane's; planes, and
// in the second version the tile's quantisation data and extra bytes, to
// their tile's) and the tiles inside the data after the header area.
StatusCode ReadTiles(const ByteView& area, uint64_t dataSpace, bool sized, CrxLayout& layout, std::string* cause) {
    const CrxHeader& h = layout.header;
    const bool second = h.version == 0x200;
    const uint64_t tiles = h.Tiles();
    uint64_t at = 0, used = 0;
    for (uint64_t t = 0; t < tiles; ++t) {
        Entry tile;
        if (!NextEntry(area, at, 1, second, {8, 16}, tile) ||
            (tile.length == 16 ? tile.mark != 0xff11 || tile.U16(10) != 0x4000 || tile.U16(18) != 0
                               : tile.U16(10) != 0))
            return Damaged(cause, Where(t, tiles) + ": no tile header");
        if (tile.U16(8) != t) return Damaged(cause, Where(t, tiles) + ": its header is another tile's");
        const uint64_t tileSize = tile.U32(4);
        if (tileSize > dataSpace - used) {
            if (!sized) return Failed(kStatusShortRawRead, cause, Where(t, tiles) + ": past the end of the file");
            return Damaged(cause, Where(t, tiles) + ": past the end of the raw data");
        }
        // The second version's quantisation data and extra bytes come first.
        uint64_t inTile = tile.length == 16 ? uint64_t(tile.U32(12)) + tile.U16(16) : 0;
        for (uint32_t p = 0; p < h.planes; ++p) {
            Entry plane;
            if (!NextEntry(area, at, 2, second, {8}, plane) || (plane.U32(8) & 0xffffff) != 0)
                return Damaged(cause, Where(t, tiles, p) + ": no plane header");
            const uint8_t flags = plane.bytes[8];
            if (PlaneNumber(flags) != p) return Damaged(cause, Where(t, tiles, p) + ": its header is another plane's");
            // LibRaw rounds only the lossless kind's lines predicted from above.
            if (Rounded(flags) != 0 && (h.levels != 0 || !Partial(flags)))
                return Damaged(cause, Where(t, tiles, p) + ": rounded bits where LibRaw cannot round");
            const uint64_t planeSize = plane.U32(4);
            if (h.Walked()) layout.planes.push_back({layout.bands.size(), flags});
            uint64_t bands = 0;
            for (uint32_t b = 0; b < h.Subbands(); ++b) {
                uint64_t size = 0, unused = 0;
                uint32_t word = 0;
                if (StatusCode r = ReadSubband(area, at, h, t, p, b, size, unused, word, cause)) return r;
                if (h.Walked()) layout.bands.push_back({used + inTile + bands, size - unused, word});
                layout.bandsWithData += size != unused;
                bands += size;
            }
            if (bands != planeSize) return Damaged(cause, Where(t, tiles, p) + ": its size is not its subbands' sum");
            inTile += planeSize;
        }
        if (inTile != tileSize) return Damaged(cause, Where(t, tiles) + ": its size is not its planes' sum");
        used += tileSize;
    }
    layout.extent = h.headerSize + used;
    return 0;
}

// The compression header, then the sample's header area and tiles.
StatusCode ReadLayout(const RawImageContext& c, const ByteView& file, CrxLayout& layout, std::string* cause) {
    if (StatusCode r = ReadCompressionHeader(c, file, layout.header, cause)) return r;
    const uint64_t offset = c.mRawDataOffset;
    if (offset > file.Size()) return Failed(kStatusShortRawRead, cause, "the raw data lies past the end of the file");
    // Without a size in the sample table, the sample runs to the end of the
    // file: a tile past it was cut off.
    const bool sized = c.mRawDataLength != 0;
    const uint64_t sample = sized ? c.mRawDataLength : file.Size() - offset;
    if (!file.Holds(offset, sample)) return Failed(kStatusShortRawRead, cause, "the raw data runs past the file");
    if (layout.header.headerSize > sample) return Damaged(cause, "the raw data's headers do not fit its sample");
    const uint64_t headerSize = layout.header.headerSize;
    return ReadTiles(file.Sub(offset, headerSize), sample - headerSize, sized, layout, cause);
}

// ---- What else the file says ---------------------------------------------------------

const char* LayoutName(uint32_t layout) {
    static const char* const kNames[4] = {"R G / G B", "G R / B G", "G B / R G", "B G / G R"};
    return layout < 4 ? kNames[layout] : "?";
}

// The colour layout LibRaw places the planes by, as the makernote's body
// has it; 4 when the body's pattern is not known.
uint32_t LayoutOfPattern(uint32_t pattern) {
    static constexpr uint32_t kByLayout[4] = {kCfaPatternRggb, kCfaPatternGrbg, kCfaPatternGbrg, kCfaPatternBggr};
    for (uint32_t i = 0; i < 4; ++i)
        if (kByLayout[i] == pattern) return i;
    return 4;
}

uint32_t BitLength(uint32_t v) { return v ? 32 - uint32_t(__builtin_clz(v)) : 0; }

// Fields that change the picture without changing the walk, held against
// what the makernote says of the body and the image; a field nothing in the
// file confirms is left as it is.
StatusCode CheckAgainstFile(const RawImageContext& c, const CrxHeader& h, std::string* cause) {
    const uint32_t layout = LayoutOfPattern(c.mCfaPattern);
    if (layout < 4 && h.cfaLayout != layout)
        return Damaged(cause, std::string("its compression header's colour layout (") + LayoutName(h.cfaLayout) +
                                  ") is not the camera's (" + LayoutName(layout) + ")");
    // A sensor's white level needs all the bits its samples are coded in, and
    // no more; 65535 is the level of a file whose colour data gave none.
    const uint32_t white = c.mWhiteLevels[0];
    if (white != 0 && white != 65535 && BitLength(white) != h.bits)
        return Damaged(cause, Format("its compression header's bit depth (%llu) is not that of the camera's white "
                                     "level (%llu, %llu bits)",
                                     h.bits, white, BitLength(white)));
    return 0;
}

// LibRaw 0.20 decodes a CR3 out of a pool of 512 allocations of its own
// (libraw_memmgr, LIBRAW_MSIZE), freed only when the decode ends; the one
// that finds its first 511 slots taken throws inside the decode, which
// nothing catches. crxLoadRaw's pool takes: the tile table (1); for
// encoding type 3 above 8 bits, the planes' buffer (1); for each plane of
// each tile, crxSetupSubbandData's buffer (1) and crxParamInit's state for
// each subband with data (size above its unused bytes). That is 8 a tile
// in the lossless kind (63 tiles at most, whatever the type, rounding or
// partial flag), 20, 32 or 44 in the wavelet kind's 1, 2 or 3 levels (25,
// 15 or 11 tiles).
constexpr uint64_t kLibRawPoolSlots = 511;

uint64_t LibRawPoolAllocations(const CrxLayout& layout) {
    const CrxHeader& h = layout.header;
    const bool planeBuffer = h.encodingType == 3 && h.bits > 8;
    return 1 + uint64_t(planeBuffer) + h.Tiles() * h.planes + layout.bandsWithData;
}

// Sound headers of a kind this build does not convert.
StatusCode CheckKind(const CrxLayout& layout, std::string* cause) {
    const CrxHeader& h = layout.header;
    if (h.version == 0x200)
        return Failed(kStatusCrxKindUnsupported, cause,
                      Format("its raw data's headers are of version 0x200, which the raw library (LibRaw %llu.%llu) "
                             "cannot read",
                             LIBRAW_MAJOR_VERSION, LIBRAW_MINOR_VERSION));
    // Encoding type 1 holds signed values, which LibRaw stores as they are:
    // half their range comes out as samples near 65535.
    if (h.encodingType == 1)
        return Failed(kStatusCrxKindUnsupported, cause,
                      "its raw data is of encoding type 1, whose signed values are no photo's samples");
    const uint64_t allocations = LibRawPoolAllocations(layout);
    if (allocations > kLibRawPoolSlots)
        return Failed(kStatusCrxKindUnsupported, cause,
                      Format("its raw data has more tiles than the raw library (LibRaw %llu.%llu) can decode (%llu "
                             "tiles, %llu buffers where it holds 511)",
                             LIBRAW_MAJOR_VERSION, LIBRAW_MINOR_VERSION, h.Tiles(), allocations));
    return 0;
}

// ---- The walks, spread over the thread budget ----------------------------------

const char* WalkText(CrxWalk w) {
    switch (w) {
        case CrxWalk::kBadCode: return "a code with more zeros than an escape";
        case CrxWalk::kLongRun: return "a run past the end of its line";
        case CrxWalk::kOutOfRange: return "a sample its bits cannot hold";
        case CrxWalk::kPastTheEnd: return "its coded lines run past its data";
        case CrxWalk::kWordsLeft: return "its coded lines end before its data does";
        case CrxWalk::kQuantisation: return "a quantisation step the raw library cannot scale by";
        case CrxWalk::kStepChange: return "a change of quantisation step the raw library refuses";
        case CrxWalk::kSound: break;
    }
    return "sound";
}

// How one walk ended: the subband that failed, when the plane has several.
struct WalkResult {
    CrxWalk walk = CrxWalk::kSound;
    uint32_t band = 0;
};

// Every plane of every tile: one walk per (tile, plane), taken in order by
// whichever thread is free, each recording how it ended. Once all are
// joined, the first failing in that order is the one reported: every plane
// is walked (as a sound file's are anyway), so which one that is never
// depends on the threads' timing.
class TileWalks {
public:
    TileWalks(const CrxLayout& layout, const uint8_t* data)
        : mH(layout.header), mLayout(layout), mData(data), mResults(layout.planes.size()) {}

    StatusCode Run(std::string* cause) {
        const uint64_t jobs = mResults.size();
        const int threads = int(std::min<uint64_t>(uint64_t(std::max(GetThreadBudget(), 1)), jobs));
        const auto share = [this](int) {
            Walk();
            return 0;
        };
        if (threads < 2 || RunOnThreads(threads, share) == kRunOnThreadsStartFailed) {
            // One thread, or threads that could not all start: every walk here.
            mNext = 0;
            Walk();
        }
        for (uint64_t i = 0; i < jobs; ++i) {
            if (mResults[i].walk == CrxWalk::kSound) continue;
            const uint64_t t = i / mH.planes, p = i % mH.planes;
            const std::string where = mH.levels ? Where(t, mH.Tiles(), p, mResults[i].band) : Where(t, mH.Tiles(), p);
            return Damaged(cause, where + ": " + WalkText(mResults[i].walk));
        }
        return 0;
    }

private:
    void Walk() {
        for (uint64_t i = mNext.fetch_add(1, std::memory_order_relaxed); i < mResults.size();
             i = mNext.fetch_add(1, std::memory_order_relaxed))
            mResults[i] = WalkOne(i);
    }

    WalkResult WalkOne(uint64_t i) const {
        const uint64_t t = i / mH.planes;
        const uint64_t across = t % mH.tilesAcross, down = t / mH.tilesAcross;
        const uint64_t tileWidth = mH.tileWidth / 2, tileHeight = mH.tileHeight / 2;
        const uint32_t width = uint32_t(std::min(tileWidth, mH.width / 2 - across * tileWidth));
        const uint32_t height = uint32_t(std::min(tileHeight, mH.height / 2 - down * tileHeight));
        const PlaneData& plane = mLayout.planes[i];
        const BandData* bands = &mLayout.bands[plane.firstBand];
        if (mH.levels == 0) {
            CrxPlaneRules rules;
            rules.bits = int(mH.bits);
            rules.encodingType = int(mH.encodingType);
            rules.partial = Partial(plane.flags);
            rules.rounded = Rounded(plane.flags);
            return {WalkCrxPlane(mData + bands->offset, bands->size, width, height, rules), 0};
        }
        // The wavelet kind: each subband of the tile's geometry, those
        // without data left out as LibRaw leaves them (its coefficients zero).
        const uint32_t edges = (across + 1 < mH.tilesAcross ? kCrxRight : 0) | (across ? kCrxLeft : 0) |
                               (down + 1 < mH.tilesDown ? kCrxBelow : 0) | (down ? kCrxAbove : 0);
        uint32_t widths[kCrxMostSubbands], heights[kCrxMostSubbands];
        CrxBandSizes(int(mH.levels), width, height, edges, widths, heights);
        for (uint32_t b = 0; b < mH.Subbands(); ++b) {
            if (bands[b].size == 0) continue;
            CrxBandRules rules;
            rules.partial = b == 0 && Partial(plane.flags);
            rules.lineSteps = (bands[b].word & 0x8000) != 0;
            rules.quantisation = int(bands[b].word >> 19 & 0xff);
            const CrxWalk w = WalkCrxBand(mData + bands[b].offset, bands[b].size, widths[b], heights[b], rules);
            if (w != CrxWalk::kSound) return {w, b};
        }
        return {};
    }

    const CrxHeader& mH;
    const CrxLayout& mLayout;
    const uint8_t* mData;
    std::vector<WalkResult> mResults;  // one per job, each written by the thread that walked it
    std::atomic<uint64_t> mNext{0};
};

}  // namespace

StatusCode ReadCrxExtent(const RawImageContext& c, const ByteView& file, uint64_t* extent, std::string* cause) {
    CrxLayout layout;
    if (StatusCode r = ReadLayout(c, file, layout, cause)) return r;
    if (extent) *extent = layout.extent;
    return 0;
}

StatusCode CheckLibRawDecodesCrx(const RawImageContext& c, const ByteView& file, std::string* cause) {
    CrxHeader h;
    if (StatusCode r = ReadCompressionHeader(c, file, h, cause)) return r;
    // LibRaw 0.20's inverse transform stops short in a tile with a tile
    // below, and a tile with one above starts from a line pointer its
    // previous loop moved: rows on both sides of the edge come out wrong.
    if (h.levels != 0 && h.tilesDown > 1)
        return Failed(kStatusCrxKindUnsupported, cause,
                      Format("its raw data is C-RAW in %llu rows of tiles, which the raw library (LibRaw %llu.%llu) "
                             "decodes wrongly in the rows on both sides of each inner tile edge",
                             h.tilesDown, LIBRAW_MAJOR_VERSION, LIBRAW_MINOR_VERSION));
    return 0;
}

void MeasureLibRawPicture(const RawImageContext& c, uint32_t* width, uint32_t* height) {
    const auto side = [](uint32_t first, uint32_t last) {
        const uint32_t even = (first + 1) & ~1u;
        return last > even ? last - even : 0;
    };
    const uint32_t* b = c.mVisibleBorders;
    *width = side(b[0], b[2]);
    *height = side(b[1], b[3]);
}

namespace {

StatusCode CheckHeaders(const RawImageContext& c, const ByteView& file, CrxLayout& layout, std::string* cause) {
    if (StatusCode r = ReadLayout(c, file, layout, cause)) return r;
    if (StatusCode r = CheckKind(layout, cause)) return r;
    return CheckAgainstFile(c, layout.header, cause);
}

}  // namespace

StatusCode CheckCrxHeaders(const RawImageContext& c, const ByteView& file, std::string* cause) {
    CrxLayout layout;
    return CheckHeaders(c, file, layout, cause);
}

StatusCode CheckCrxData(const RawImageContext& c, const ByteView& file, std::string* cause) {
    CrxLayout layout;
    if (StatusCode r = CheckHeaders(c, file, layout, cause)) return r;
    if (!layout.header.Walked()) return 0;

    // What the walks read, in memory the threads share: fetched here.
    const uint8_t* bytes = file.Bytes(c.mRawDataOffset, layout.extent);
    if (!bytes) return Damaged(cause, "the raw data could not be read");
    TileWalks walks(layout, bytes + layout.header.headerSize);
    return walks.Run(cause);
}
