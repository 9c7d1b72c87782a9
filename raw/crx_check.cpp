#include "raw/crx_check.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"
#include "raw/crx_walk.h"

namespace {

// ---- The headers ------------------------------------------------------------

struct CrxGeometry {
    uint16_t version = 0;
    uint32_t width = 0, height = 0, tileWidth = 0, tileHeight = 0;
    uint32_t planes = 0, levels = 0, bits = 0;
    uint64_t headerSize = 0;
    uint64_t tilesAcross = 0, tilesDown = 0;

    uint32_t Subbands() const { return levels ? 3 * levels + 1 : 1; }
    // The lossless kind in its first header version: the one whose planes
    // are walked, with headers of 12 bytes each.
    bool Walked() const { return version == 0x100 && levels == 0; }
};

constexpr uint64_t kEntryBytes = 12;                    // a first-version header
constexpr uint64_t kTileHeaderBytes = kEntryBytes * 9;  // a tile, its four planes and their subbands
constexpr uint64_t kNoFailure = std::numeric_limits<uint64_t>::max();

std::string Format(const char* format, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
                  static_cast<unsigned long long>(c), static_cast<unsigned long long>(d));
    return text;
}

StatusCode Damaged(std::string* cause, std::string text) {
    if (cause) *cause = std::move(text);
    return kStatusCrxDataDamaged;
}

// The compression header's image, as the makernote's sensor and the sample
// allow it: four colour planes of even size, a known header version, 1 to 16
// bits.
bool ReadGeometry(const RawImageContext& c, const ByteView& file, CrxGeometry& g) {
    if (c.mCrxHeaderOffset == 0 || c.mCrxHeaderSize < 32) return false;
    const uint8_t* cmp1 = file.Bytes(c.mCrxHeaderOffset, 32);
    if (!cmp1) return false;
    g.version = LoadBigEndian16(cmp1 + 4);
    g.width = LoadBigEndian32(cmp1 + 8);
    g.height = LoadBigEndian32(cmp1 + 12);
    g.tileWidth = LoadBigEndian32(cmp1 + 16);
    g.tileHeight = LoadBigEndian32(cmp1 + 20);
    g.bits = cmp1[24];
    g.planes = cmp1[25] >> 4;
    g.levels = cmp1[26] & 0xf;
    g.headerSize = LoadBigEndian32(cmp1 + 28);
    if (g.version != 0x100 && g.version != 0x200) return false;
    if (g.width != c.mSensorWidth || g.height != c.mSensorHeight || g.planes != 4 || g.bits < 1 || g.bits > 16)
        return false;
    if (g.tileWidth == 0 || g.tileHeight == 0 || g.tileWidth > g.width || g.tileHeight > g.height) return false;
    if ((g.width | g.height | g.tileWidth | g.tileHeight) & 1) return false;
    g.tilesAcross = (uint64_t(g.width) + g.tileWidth - 1) / g.tileWidth;
    g.tilesDown = (uint64_t(g.height) + g.tileHeight - 1) / g.tileHeight;
    return true;
}

struct Entry {
    uint32_t size = 0;
    uint32_t word = 0;  // a first-version subband's second word
};

// The next header of the kind (1 tile, 2 plane, 3 subband): in the first
// version a 0xff0_ mark and 8 bytes; otherwise either mark and at least the
// size.
bool NextEntry(const ByteView& area, uint64_t& at, uint16_t kind, bool first, Entry& e) {
    const uint8_t* head = area.Bytes(at, 8);
    if (!head) return false;
    const uint16_t mark = LoadBigEndian16(head), length = LoadBigEndian16(head + 2);
    if (first ? mark != (0xff00 | kind) || length != 8
              : (mark != (0xff00 | kind) && mark != (0xff10 | kind)) || length < 4 || !area.Holds(at + 4, length))
        return false;
    e.size = LoadBigEndian32(head + 4);
    if (first) {
        const uint8_t* word = area.Bytes(at + 8, 4);
        if (!word) return false;
        e.word = LoadBigEndian32(word);
    }
    at += 4 + uint64_t(length);
    return true;
}

// Every tile's headers in order, their sizes adding up (subbands to their
// plane's, planes to their tile's) and the tiles inside the data after the
// header area; tileStarts receives where each tile's data begins in it, used
// the size of all of it.
StatusCode ReadHeaders(const CrxGeometry& g, const ByteView& area, uint64_t dataSpace,
                       std::vector<uint64_t>& tileStarts, uint64_t& used, std::string* cause) {
    const bool first = g.version == 0x100;
    const uint64_t tiles = g.tilesAcross * g.tilesDown;
    uint64_t at = 0;
    used = 0;
    for (uint64_t t = 0; t < tiles; ++t) {
        Entry tile;
        if (!NextEntry(area, at, 1, first, tile))
            return Damaged(cause, Format("tile %llu of %llu: no tile header", t + 1, tiles));
        if (tile.size > dataSpace - used)
            return Damaged(cause, Format("tile %llu of %llu: past the end of the raw data", t + 1, tiles));
        tileStarts.push_back(used);
        used += tile.size;
        uint64_t planes = 0;
        for (uint32_t p = 0; p < g.planes; ++p) {
            Entry plane;
            if (!NextEntry(area, at, 2, first, plane))
                return Damaged(cause, Format("tile %llu of %llu, plane %llu: no plane header", t + 1, tiles, p + 1));
            planes += plane.size;
            uint64_t bands = 0;
            for (uint32_t b = 0; b < g.Subbands(); ++b) {
                Entry band;
                if (!NextEntry(area, at, 3, first, band))
                    return Damaged(cause, Format("tile %llu of %llu, plane %llu, subband %llu: no subband header",
                                                 t + 1, tiles, p + 1, b + 1));
                bands += band.size;
                if (first && band.word >> 28 != b)
                    return Damaged(cause, Format("tile %llu of %llu, plane %llu: subband %llu's header is another's",
                                                 t + 1, tiles, p + 1, b + 1));
                if (first && (band.word & 0x7ffff) > band.size)
                    return Damaged(cause, Format("tile %llu of %llu, plane %llu, subband %llu: more unused bytes "
                                                 "than its size",
                                                 t + 1, tiles, p + 1, b + 1));
            }
            if (bands != plane.size)
                return Damaged(cause, Format("tile %llu of %llu, plane %llu: its size is not its subbands' sum", t + 1,
                                             tiles, p + 1));
        }
        if (planes != tile.size)
            return Damaged(cause, Format("tile %llu of %llu: its size is not its planes' sum", t + 1, tiles));
    }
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
        case CrxWalk::kSound: break;
    }
    return "sound";
}

// Every plane of every tile: one walk per (tile, plane), taken in order by
// whichever thread is free. The first failing walk in that order is the
// one reported, whatever the threads' timing.
class TileWalks {
public:
    TileWalks(const CrxGeometry& g, const uint8_t* area, const uint8_t* data, const std::vector<uint64_t>& tileStarts)
        : mG(g), mArea(area), mData(data), mTileStarts(tileStarts), mJobs(uint64_t(tileStarts.size()) * g.planes) {}

    StatusCode Run(std::string* cause) {
        const int threads = int(std::min<uint64_t>(uint64_t(std::max(GetThreadBudget(), 1)), mJobs));
        const auto share = [this](int) {
            Walk();
            return 0;
        };
        if (threads < 2 || RunOnThreads(threads, share) == kRunOnThreadsStartFailed) {
            // One thread, or threads that could not all start: every walk here.
            mNext = 0;
            mFirstBad = kNoFailure;
            Walk();
        }
        if (mFirstBad == kNoFailure) return 0;
        const uint64_t t = mFirstBad / mG.planes, p = mFirstBad % mG.planes;
        return Damaged(
            cause, Format("tile %llu of %llu, plane %llu: ", t + 1, mTileStarts.size(), p + 1) + WalkText(mBadWalk));
    }

private:
    void Walk() {
        for (;;) {
            const uint64_t i = mNext.fetch_add(1, std::memory_order_relaxed);
            if (i >= mJobs || i > mFirstBad.load(std::memory_order_relaxed)) return;
            const CrxWalk w = WalkOne(i);
            if (w == CrxWalk::kSound) continue;
            const std::lock_guard<std::mutex> lock(mFailure);
            if (i < mFirstBad.load(std::memory_order_relaxed)) {
                mFirstBad.store(i, std::memory_order_relaxed);
                mBadWalk = w;
            }
        }
    }

    CrxWalk WalkOne(uint64_t i) const {
        const uint64_t t = i / mG.planes, p = i % mG.planes;
        // The plane's data follows the tile's earlier planes; its one
        // subband's unused bytes are no part of its coded lines.
        const uint8_t* head = mArea + t * kTileHeaderBytes + kEntryBytes;
        uint64_t offset = mTileStarts[t];
        for (uint64_t q = 0; q < p; ++q) offset += LoadBigEndian32(head + 2 * kEntryBytes * q + 4);
        const uint8_t* band = head + 2 * kEntryBytes * p + kEntryBytes;
        const uint64_t size = LoadBigEndian32(band + 4) - (LoadBigEndian32(band + 8) & 0x7ffff);

        const uint64_t across = t % mG.tilesAcross, down = t / mG.tilesAcross;
        const uint64_t tileWidth = mG.tileWidth / 2, tileHeight = mG.tileHeight / 2;
        const uint64_t width = std::min(tileWidth, mG.width / 2 - across * tileWidth);
        const uint64_t height = std::min(tileHeight, mG.height / 2 - down * tileHeight);
        return WalkCrxPlane(mData + offset, size, uint32_t(width), uint32_t(height), CrxPlaneRules{int(mG.bits)});
    }

    const CrxGeometry& mG;
    const uint8_t* mArea;
    const uint8_t* mData;
    const std::vector<uint64_t>& mTileStarts;
    const uint64_t mJobs;
    std::atomic<uint64_t> mNext{0};
    std::atomic<uint64_t> mFirstBad{kNoFailure};
    std::mutex mFailure;
    CrxWalk mBadWalk = CrxWalk::kSound;
};

}  // namespace

StatusCode CheckCrxData(const RawImageContext& c, const ByteView& file, std::string* cause) {
    CrxGeometry g;
    if (!ReadGeometry(c, file, g))
        return Damaged(cause, "its compression header does not describe the sensor's four colour planes");

    // The sample, its header area and the tiles' data inside the file.
    const uint64_t offset = c.mRawDataOffset;
    if (offset > file.Size()) return Damaged(cause, "the raw data lies past the end of the file");
    const uint64_t sample = c.mRawDataLength != 0 ? c.mRawDataLength : file.Size() - offset;
    if (!file.Holds(offset, sample) || g.headerSize > sample)
        return Damaged(cause, "the raw data's headers do not fit its sample");
    const ByteView area = file.Sub(offset, g.headerSize);
    std::vector<uint64_t> tileStarts;
    uint64_t used = 0;
    if (StatusCode r = ReadHeaders(g, area, sample - g.headerSize, tileStarts, used, cause)) return r;
    if (!g.Walked()) return 0;

    // What the walks read, in memory the threads share: fetched here.
    const uint8_t* bytes = file.Bytes(offset, g.headerSize + used);
    if (!bytes) return Damaged(cause, "the raw data could not be read");
    TileWalks walks(g, bytes, bytes + g.headerSize, tileStarts);
    return walks.Run(cause);
}
