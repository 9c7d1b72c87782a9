#include "raw/crx_walk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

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
