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
#include "raw/crx_coding.h"

namespace {

// ---- The coded lines of the lossless kind -------------------------------------

// The data taken most significant bit first, as the camera's 32-bit
// big-endian words give it, through a 64-bit buffer refilled eight bytes at
// a time; bits past the end read as zeros, and the position shows that
// they were needed.
class CrxBits {
public:
    CrxBits(const uint8_t* data, uint64_t size) : mData(data), mSize(size) {}

    uint32_t Bit() {
        Refill();
        const uint32_t bit = uint32_t(mBuf >> 63);
        Consume(1);
        return bit;
    }
    // n from 1 to 32.
    uint32_t Bits(uint32_t n) {
        Refill();
        const uint32_t v = uint32_t(mBuf >> (64 - n));
        Consume(n);
        return v;
    }
    // One residual's code with Golomb-Rice parameter k: zeros, a 1, then k
    // bits, or the escape's zeros and its 21 bits. False when more zeros
    // come than an escape has.
    bool Code(int k, uint32_t& code) {
        Refill();
        const int zeros = mBuf ? __builtin_clzll(mBuf) : 64;
        if (zeros < kCrxEscapeZeros) {
            code = uint32_t(zeros) << k | uint32_t((mBuf << (zeros + 1) >> 1) >> (63 - k));
            Consume(uint32_t(zeros + 1 + k));
            return true;
        }
        if (zeros > kCrxEscapeZeros) return false;
        Consume(kCrxEscapeZeros + 1);
        code = Bits(kCrxEscapeBits);
        return true;
    }
    uint64_t Position() const { return 8 * mNext - mAvail; }
    uint64_t SizeInBits() const { return 8 * mSize; }

private:
    // At least 56 bits in the buffer: the longest code but the escape's.
    void Refill() {
        if (mNext + 8 <= mSize) {
            uint64_t v;
            std::memcpy(&v, mData + mNext, 8);
            mBuf |= __builtin_bswap64(v) >> mAvail;
            mNext += (63 - mAvail) >> 3;
            mAvail |= 56;
            return;
        }
        for (; mAvail < 56; mAvail += 8, ++mNext) mBuf |= uint64_t(mNext < mSize ? mData[mNext] : 0) << (56 - mAvail);
    }
    void Consume(uint32_t n) {
        mBuf <<= n;
        mAvail -= n;
    }

    const uint8_t* mData;
    uint64_t mSize;
    uint64_t mBuf = 0;    // the next bits, the first at the top
    uint32_t mAvail = 0;  // how many of them are counted as read
    uint64_t mNext = 0;   // the byte after them
};

int32_t Unfold(uint32_t code) { return int32_t(code >> 1) ^ -int32_t(code & 1); }

// One plane's lines, decoded to their values (the sample less the median)
// only so far as the predictions need them. A line is [0] the left pad,
// [1..width] its values, then a sentinel one above the last value.
class PlaneWalk {
public:
    PlaneWalk(CrxBits& in, uint32_t width, int bits)
        : mIn(in), mWidth(width), mMedian(int32_t(1) << (bits - 1)), mLimit(uint32_t(1) << bits) {}

    // The first line: the last value predicts, with runs of zeros.
    CrxWalk TopLine(int32_t* c) {
        c[0] = 0;
        uint32_t i = 1;
        int32_t last = 0;
        int64_t length = mWidth;
        for (; length > 1; --length) {
            if (last == 0) {
                int64_t run = 0;
                if (!Run(length, run)) return CrxWalk::kLongRun;
                std::fill(c + i, c + i + run, 0);
                i += uint32_t(run);
                length -= run;
                if (run && length <= 0) break;
            }
            uint32_t code;
            if (!mIn.Code(mK, code)) return CrxWalk::kBadCode;
            mK = CrxNextK(mK, code);
            last = last + Unfold(code);
            if (!Holds(last)) return CrxWalk::kOutOfRange;
            c[i++] = last;
        }
        if (length == 1) {
            uint32_t code;
            if (!mIn.Code(mK, code)) return CrxWalk::kBadCode;
            mK = CrxNextK(mK, code);
            const int32_t v = last + Unfold(code);
            if (!Holds(v)) return CrxWalk::kOutOfRange;
            c[i] = v;
        }
        c[mWidth + 1] = c[mWidth] + 1;
        return CrxWalk::kSound;
    }

    // Later lines: the median of left, above and the gradient, or runs of
    // the left value where the line above is flat. The left value stays in
    // a register: read back from the line, it would wait for its own store
    // on every sample.
    CrxWalk NextLine(const int32_t* __restrict p, int32_t* __restrict c) {
        int32_t left = c[0] = p[1];
        uint32_t j = 1;
        int64_t length = mWidth;
        for (; length > 1; --length) {
            if (left != p[j] || left != p[j + 1]) {
                uint32_t code;
                if (!mIn.Code(mK, code)) return CrxWalk::kBadCode;
                left = CrxPrediction(left, p[j], p[j - 1]) + Unfold(code);
                if (!Holds(left)) return CrxWalk::kOutOfRange;
                c[j] = left;
                mK = CrxNextK(mK, (code + uint32_t(std::abs((p[j + 1] - p[j]) * 2))) >> 1);
                ++j;
            } else {
                int64_t run = 0;
                if (!Run(length, run)) return CrxWalk::kLongRun;
                std::fill(c + j, c + j + run, left);
                j += uint32_t(run);
                length -= run;
                if (length > 0) {
                    uint32_t code;
                    if (!mIn.Code(mK, code)) return CrxWalk::kBadCode;
                    left = p[j] + Unfold(code);
                    if (!Holds(left)) return CrxWalk::kOutOfRange;
                    c[j] = left;
                    mK = CrxNextK(mK, length > 1 ? (code + uint32_t(std::abs((p[j + 1] - p[j]) * 2))) >> 1 : code);
                    ++j;
                }
            }
        }
        if (length == 1) {
            uint32_t code;
            if (!mIn.Code(mK, code)) return CrxWalk::kBadCode;
            left = CrxPrediction(left, p[j], p[j - 1]) + Unfold(code);
            if (!Holds(left)) return CrxWalk::kOutOfRange;
            c[j] = left;
            mK = CrxNextK(mK, code);
        }
        c[mWidth + 1] = c[mWidth] + 1;
        return CrxWalk::kSound;
    }

    int32_t Median() const { return mMedian; }

private:
    bool Holds(int32_t v) const { return uint32_t(v + mMedian) < mLimit; }

    // A run of the repeated value where `length` samples remain: 0 to length.
    bool Run(int64_t length, int64_t& run) {
        if (!mIn.Bit()) {
            run = 0;
            return true;
        }
        int64_t n = 1;
        for (;;) {
            const int64_t step = int64_t(1) << kCrxRunBits[mS];
            if (mIn.Bit()) {
                n += step;
                if (n >= length) {
                    if (n == length && mS < 31) ++mS;
                    run = length;
                    return true;
                }
                if (mS < 31) ++mS;
                continue;
            }
            const uint32_t bits = kCrxRunBits[mS];
            run = n + (bits ? int64_t(mIn.Bits(bits)) : 0);
            if (mS > 0) --mS;
            return run <= length;
        }
    }

    CrxBits& mIn;
    uint32_t mWidth;
    int32_t mMedian;
    uint32_t mLimit;
    int mK = 0;
    int mS = 0;
};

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
        return WalkCrxPlane(mData + offset, size, uint32_t(width), uint32_t(height), int(mG.bits));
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

CrxWalk WalkCrxPlane(const uint8_t* data, uint64_t size, uint32_t width, uint32_t height, int bits, uint16_t* samples) {
    if (bits < 1 || bits > 16) return CrxWalk::kOutOfRange;
    CrxBits in(data, size);
    PlaneWalk walk(in, width, bits);
    std::vector<int32_t> lines(2 * (size_t(width) + 2));
    int32_t* prev = lines.data();
    int32_t* cur = prev + width + 2;
    for (uint32_t y = 0; y < height; ++y) {
        if (y) std::swap(prev, cur);
        const CrxWalk w = y ? walk.NextLine(prev, cur) : walk.TopLine(cur);
        if (w != CrxWalk::kSound) return w;
        // Bits past the end read as zeros: a line that needed them is damage.
        if (in.Position() > in.SizeInBits()) return CrxWalk::kPastTheEnd;
        if (samples)
            for (uint32_t x = 0; x < width; ++x) samples[size_t(y) * width + x] = uint16_t(cur[1 + x] + walk.Median());
    }
    // The reader takes whole 32-bit words: the last one it takes is the
    // data's last. Bits after the walk's end in that word are never decoded.
    return in.SizeInBits() - in.Position() < 32 ? CrxWalk::kSound : CrxWalk::kWordsLeft;
}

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
