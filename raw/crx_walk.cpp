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
    // come than an escape has: LibRaw would take them for an escape too, but
    // the camera writes exactly 41, and 42 or more come from damage.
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
    // A line's change of quantisation step, its escape shorter: false, as
    // above, past the escape's zeros.
    bool StepCode(int k, uint32_t& code) {
        Refill();
        const int zeros = mBuf ? __builtin_clzll(mBuf) : 64;
        if (zeros < kCrxStepEscapeZeros) {
            Consume(uint32_t(zeros + 1));
            code = uint32_t(zeros) << k | (k ? Bits(uint32_t(k)) : 0);
            return true;
        }
        if (zeros > kCrxStepEscapeZeros) return false;
        Consume(kCrxStepEscapeZeros + 1);
        code = Bits(kCrxStepEscapeBits);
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

// One plane's lines, decoded to their values only so far as the predictions
// need them. A line is [0] the left pad, [1..width] its values, then a
// sentinel one above the last value.
class PlaneWalk {
public:
    // Values in [-half, half).
    PlaneWalk(CrxBits& in, uint32_t width, const CrxPlaneRules& rules, int32_t half)
        : mIn(in),
          mWidth(width),
          mHalf(half),
          mLimit(2 * uint32_t(mHalf)),
          mSlack(rules.rounded && rules.encodingType != 3 ? int32_t(1) << rules.rounded : 0),
          mR(rules.rounded),
          mMask(rules.rounded ? int32_t(1) << (rules.rounded - 1) : 0) {}

    // ---- The standard rules ----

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
            last = last + CrxUnfold(code);
            if (!Holds(last)) return CrxWalk::kOutOfRange;
            c[i++] = last;
        }
        if (length == 1) {
            uint32_t code;
            if (!mIn.Code(mK, code)) return CrxWalk::kBadCode;
            mK = CrxNextK(mK, code);
            const int32_t v = last + CrxUnfold(code);
            if (!Holds(v)) return CrxWalk::kOutOfRange;
            c[i] = v;
        }
        c[mWidth + 1] = c[mWidth] + 1;
        return CrxWalk::kSound;
    }

    // Later lines: the median of left, above and the gradient, or runs of
    // the left value where the line above is flat. The left value stays in
    // a register: read back from the line, it would wait for its own store
    // on every sample. So does the parameter, stored back at the line's end.
    CrxWalk NextLine(const int32_t* __restrict p, int32_t* __restrict c) {
        int32_t left = c[0] = p[1];
        int k = mK;
        uint32_t j = 1;
        int64_t length = mWidth;
        for (; length > 1; --length) {
            if (left != p[j] || left != p[j + 1]) {
                uint32_t code;
                if (!mIn.Code(k, code)) return CrxWalk::kBadCode;
                left = CrxPrediction(left, p[j], p[j - 1]) + CrxUnfold(code);
                if (!Holds(left)) return CrxWalk::kOutOfRange;
                c[j] = left;
                k = CrxNextK(k, (code + uint32_t(std::abs((p[j + 1] - p[j]) * 2))) >> 1);
                ++j;
            } else {
                int64_t run = 0;
                if (!Run(length, run)) return CrxWalk::kLongRun;
                std::fill(c + j, c + j + run, left);
                j += uint32_t(run);
                length -= run;
                if (length > 0) {
                    uint32_t code;
                    if (!mIn.Code(k, code)) return CrxWalk::kBadCode;
                    left = p[j] + CrxUnfold(code);
                    if (!Holds(left)) return CrxWalk::kOutOfRange;
                    c[j] = left;
                    k = CrxNextK(k, length > 1 ? (code + uint32_t(std::abs((p[j + 1] - p[j]) * 2))) >> 1 : code);
                    ++j;
                }
            }
        }
        if (length == 1) {
            uint32_t code;
            if (!mIn.Code(k, code)) return CrxWalk::kBadCode;
            left = CrxPrediction(left, p[j], p[j - 1]) + CrxUnfold(code);
            if (!Holds(left)) return CrxWalk::kOutOfRange;
            c[j] = left;
            k = CrxNextK(k, code);
        }
        mK = k;
        c[mWidth + 1] = c[mWidth] + 1;
        return CrxWalk::kSound;
    }

    // ---- The rounded rules: steps of 2^r, runs where values lie within half a step ----

    // The first line: the last value predicts while it lies more than half
    // a step from zero; otherwise a run of it, and zero predicts the value
    // after the run. Zero predicts the line's last value too, unless a run
    // ends just before it: LibRaw adds that code to the value's slot in its
    // zeroed buffer, which nothing has written yet.
    CrxWalk TopLineRounded(int32_t* c) {
        c[0] = 0;
        uint32_t i = 1;
        int64_t length = mWidth;
        for (; length > 1; --length) {
            int32_t prediction = c[i - 1];
            if (std::abs(prediction) <= mMask) {
                int64_t run = 0;
                if (!Run(length, run)) return CrxWalk::kLongRun;
                std::fill(c + i, c + i + run, prediction);
                i += uint32_t(run);
                length -= run;
                if (length <= 0) break;
                prediction = 0;
            }
            uint32_t code;
            if (const CrxWalk w = RoundedValue(prediction, c[i], code); w != CrxWalk::kSound) return w;
            mK = CrxNextK(mK, code);
            ++i;
        }
        if (length == 1) {
            uint32_t code;
            if (const CrxWalk w = RoundedValue(0, c[i], code); w != CrxWalk::kSound) return w;
            mK = CrxNextK(mK, code);
        }
        c[mWidth + 1] = c[mWidth] + 1;
        return CrxWalk::kSound;
    }

    // Later lines: the median prediction where CrxRoundedCoded says so,
    // elsewhere runs of the left value. The line above's left pad becomes
    // its first value.
    CrxWalk NextLineRounded(int32_t* p, int32_t* c) {
        p[0] = c[0] = p[1];
        uint32_t j = 1;
        int64_t length = mWidth;
        for (; length > 1; --length) {
            if (CrxRoundedCoded(c[j - 1], p[j - 1], p[j], p[j + 1], mR)) {
                uint32_t code;
                const int32_t prediction = CrxPrediction(c[j - 1], p[j], p[j - 1]);
                if (const CrxWalk w = RoundedValue(prediction, c[j], code); w != CrxWalk::kSound) return w;
                mK = CrxNextKRounded(mK, code, p[j], p[j + 1], mR);
                ++j;
            } else {
                int64_t run = 0;
                if (!Run(length, run)) return CrxWalk::kLongRun;
                std::fill(c + j, c + j + run, c[j - 1]);
                j += uint32_t(run);
                length -= run;
                if (length > 0) {
                    uint32_t code;
                    if (const CrxWalk w = RoundedValue(p[j], c[j], code); w != CrxWalk::kSound) return w;
                    mK = length > 1 ? CrxNextKRounded(mK, code, p[j], p[j + 1], mR) : CrxNextK(mK, code);
                    ++j;
                }
            }
        }
        if (length == 1) {
            uint32_t code;
            const int32_t prediction = CrxPrediction(c[j - 1], p[j], p[j - 1]);
            if (const CrxWalk w = RoundedValue(prediction, c[j], code); w != CrxWalk::kSound) return w;
            mK = CrxNextK(mK, code);
        }
        c[mWidth + 1] = c[mWidth] + 1;
        return CrxWalk::kSound;
    }

    // ---- The rules without partial: each value coded alone ----

    // The first line: after a zero, runs of zeros; the value after a run is
    // never zero, its code one less. The last value, unless a run ends just
    // before it, has its own code whatever precedes it. k receives the
    // parameter after each value, 0 in runs.
    CrxWalk TopLineNoRef(int32_t* c, int* k) {
        c[0] = 0;
        uint32_t i = 1;
        int64_t length = mWidth;
        for (; length > 1; --length) {
            uint32_t code;
            if (c[i - 1] != 0) {
                if (const CrxWalk w = NoRefValue(0, c[i], code); w != CrxWalk::kSound) return w;
            } else {
                int64_t run = 0;
                if (!Run(length, run)) return CrxWalk::kLongRun;
                std::fill(c + i, c + i + run, 0);
                std::fill(k + i - 1, k + i - 1 + run, 0);
                i += uint32_t(run);
                length -= run;
                if (length <= 0) break;
                if (const CrxWalk w = NoRefValue(1, c[i], code); w != CrxWalk::kSound) return w;
            }
            mK = k[i - 1] = CrxNextK(mK, code);
            ++i;
        }
        if (length == 1) {
            uint32_t code;
            if (const CrxWalk w = NoRefValue(0, c[i], code); w != CrxWalk::kSound) return w;
            mK = k[i - 1] = CrxNextK(mK, code);
        }
        return CrxWalk::kSound;
    }

    // Later lines: runs of zeros where above, above-right and left are all
    // zero; the left pad stays zero. The parameter after a value heeds the
    // one kept above-right (CrxNextKNoRef), but after the line's last value
    // it follows that value's code alone.
    CrxWalk NextLineNoRef(const int32_t* __restrict p, int32_t* __restrict c, int* __restrict k) {
        // The bit reader and the parameter as locals for the line: as the
        // walk's members, every store to the line would reload them.
        CrxBits in = mIn;
        int kParam = mK;
        const CrxWalk w = NextLineNoRef(in, kParam, p, c, k);
        mIn = in;
        mK = kParam;
        return w;
    }

private:
    bool Holds(int32_t v) const { return uint32_t(v + mHalf) < mLimit; }

    // NextLineNoRef's walk, by the reader and parameter given.
    CrxWalk NextLineNoRef(CrxBits& in, int& kParam, const int32_t* __restrict p, int32_t* __restrict c,
                          int* __restrict k) {
        c[0] = 0;
        uint32_t i = 0;  // the value at c[i + 1]
        for (; i + 1 < mWidth; ++i) {
            uint32_t code;
            if (p[i + 2] | p[i + 1] | c[i]) {
                if (const CrxWalk w = NoRefValue(in, kParam, 0, c[i + 1], code); w != CrxWalk::kSound) return w;
            } else {
                int64_t run = 0;
                if (!Run(in, int64_t(mWidth) - i, run)) return CrxWalk::kLongRun;
                std::fill(c + i + 1, c + i + 1 + run, 0);
                std::fill(k + i, k + i + run, 0);
                i += uint32_t(run);
                if (i + 1 >= mWidth) {
                    if (i + 1 == mWidth) {
                        if (const CrxWalk w = NoRefValue(in, kParam, 1, c[i + 1], code); w != CrxWalk::kSound) return w;
                        kParam = k[i] = CrxNextK(kParam, code);
                    }
                    return CrxWalk::kSound;
                }
                if (const CrxWalk w = NoRefValue(in, kParam, 1, c[i + 1], code); w != CrxWalk::kSound) return w;
            }
            kParam = k[i] = CrxNextKNoRef(kParam, code, k[i + 1]);
        }
        if (i + 1 == mWidth) {
            uint32_t code;
            if (const CrxWalk w = NoRefValue(in, kParam, 0, c[i + 1], code); w != CrxWalk::kSound) return w;
            kParam = k[i] = CrxNextK(kParam, code);
        }
        return CrxWalk::kSound;
    }

    // A rounded plane's value: the prediction and the code's steps. From
    // any prediction LibRaw's steps reach values at most 2^r + 1 apart
    // (s 2^r for s >= 0, s 2^r - 1 below), so a coder that takes either
    // code around the value it wants lands within one step, 2^r, of it:
    // past the range by up to a step at its ends. LibRaw keeps such a value
    // in its line and clamps only the sample (types 0 and 1), which is then
    // the one wanted. Further past, no sound coder wrote it. Type 3's values
    // go through 16 bits and a colour transform, which clamp nothing of a
    // plane's own: its range holds exactly.
    CrxWalk RoundedValue(int32_t prediction, int32_t& v, uint32_t& code) {
        if (!mIn.Code(mK, code)) return CrxWalk::kBadCode;
        v = prediction + CrxRoundedStep(CrxUnfold(code), mR);
        return uint32_t(v + mHalf + mSlack) < mLimit + 2 * uint32_t(mSlack) ? CrxWalk::kSound : CrxWalk::kOutOfRange;
    }

    // A value without prediction, its code `less` below the code read.
    CrxWalk NoRefValue(uint32_t less, int32_t& v, uint32_t& code) { return NoRefValue(mIn, mK, less, v, code); }
    CrxWalk NoRefValue(CrxBits& in, int k, uint32_t less, int32_t& v, uint32_t& code) const {
        if (!in.Code(k, code)) return CrxWalk::kBadCode;
        v = CrxUnfold(code + less);
        return Holds(v) ? CrxWalk::kSound : CrxWalk::kOutOfRange;
    }

    // A run of the repeated value where `length` samples remain: 0 to length.
    bool Run(int64_t length, int64_t& run) { return Run(mIn, length, run); }
    bool Run(CrxBits& in, int64_t length, int64_t& run) {
        if (!in.Bit()) {
            run = 0;
            return true;
        }
        int64_t n = 1;
        for (;;) {
            const int64_t step = int64_t(1) << kCrxRunBits[mS];
            if (in.Bit()) {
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
            run = n + (bits ? int64_t(in.Bits(bits)) : 0);
            if (mS > 0) --mS;
            return run <= length;
        }
    }

    CrxBits& mIn;
    uint32_t mWidth;
    int32_t mHalf;    // values lie in [-mHalf, mHalf)
    uint32_t mLimit;  // 2 mHalf
    int32_t mSlack;   // how far past the range a rounded value may lie
    int mR;           // rounded bits
    int32_t mMask;    // half a rounded step
    int mK = 0;
    int mS = 0;
};

// The lines of a plane or subband by its rules, each led by `before`.
template <typename Before>
CrxWalk WalkLines(CrxBits& in, PlaneWalk& walk, uint32_t width, uint32_t height, const CrxPlaneRules& rules,
                  int32_t* values, Before before) {
    std::vector<int32_t> lines(2 * (size_t(width) + 2));
    int32_t* prev = lines.data();
    int32_t* cur = prev + width + 2;
    // Without partial: the parameter after each value of the line above.
    std::vector<int> k(rules.partial ? 0 : width);
    for (uint32_t y = 0; y < height; ++y) {
        if (y) std::swap(prev, cur);
        CrxWalk w = before();
        if (w != CrxWalk::kSound) return w;
        if (!rules.partial)
            w = y ? walk.NextLineNoRef(prev, cur, k.data()) : walk.TopLineNoRef(cur, k.data());
        else if (rules.rounded)
            w = y ? walk.NextLineRounded(prev, cur) : walk.TopLineRounded(cur);
        else
            w = y ? walk.NextLine(prev, cur) : walk.TopLine(cur);
        if (w != CrxWalk::kSound) return w;
        // Bits past the end read as zeros: a line that needed them is damage.
        if (in.Position() > in.SizeInBits()) return CrxWalk::kPastTheEnd;
        if (values) std::memcpy(values + size_t(y) * width, cur + 1, size_t(width) * sizeof(int32_t));
    }
    // The reader takes whole 32-bit words: the last one it takes is the
    // data's last. Bits after the walk's end in that word are never decoded.
    return in.SizeInBits() - in.Position() < 32 ? CrxWalk::kSound : CrxWalk::kWordsLeft;
}

bool Walkable(const CrxPlaneRules& r) {
    return r.bits >= 1 && r.bits <= 16 && (r.encodingType == 0 || r.encodingType == 1 || r.encodingType == 3) &&
           r.rounded >= 0 && r.rounded <= 3 && (r.partial || r.rounded == 0);
}

}  // namespace

CrxWalk WalkCrxPlane(const uint8_t* data, uint64_t size, uint32_t width, uint32_t height, const CrxPlaneRules& rules,
                     int32_t* values) {
    if (!Walkable(rules)) return CrxWalk::kOutOfRange;
    CrxBits in(data, size);
    PlaneWalk walk(in, width, rules, int32_t(1) << (rules.encodingType == 3 ? rules.bits + 1 : rules.bits - 1));
    return WalkLines(in, walk, width, height, rules, values, [] { return CrxWalk::kSound; });
}

CrxWalk WalkCrxBand(const uint8_t* data, uint64_t size, uint32_t width, uint32_t height, const CrxBandRules& rules,
                    int32_t* values) {
    CrxBits in(data, size);
    CrxPlaneRules lineRules;
    lineRules.partial = rules.partial;
    PlaneWalk walk(in, width, lineRules, kCrxCoefficientLimit);
    // The step every line is scaled by, and the parameter of its changes.
    int q = rules.quantisation, k = 0;
    const auto step = [&] {
        if (rules.lineSteps) {
            uint32_t code;
            if (!in.StepCode(k, code)) return CrxWalk::kBadCode;
            q += CrxUnfold(code);
            k = CrxNextK(k, code);
            // No input reaches this: k passes 5 only by a change of 48 or more, whose line is refused for its step.
            if (k > kCrxMostStepK) return CrxWalk::kStepChange;
        }
        return q >= 0 && q <= kCrxMostQuantisation ? CrxWalk::kSound : CrxWalk::kQuantisation;
    };
    return WalkLines(in, walk, width, height, lineRules, values, step);
}
