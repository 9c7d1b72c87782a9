// The rules CRX raw data of the lossless kind is coded by, line by line:
// adaptive Golomb-Rice codes of the residuals, runs where the line above is
// flat. The pass over a CR3's raw data (raw/crx_check.cpp) decodes by them,
// the tests' encoder codes by them.
#pragma once

#include <cstdint>
#include <cstdlib>

// Run lengths: while a run goes on, each 1 bit adds 2^kCrxRunBits[s] and
// raises s; a 0 bit ends it with kCrxRunBits[s] bits of remainder and lowers
// s (0 to 31).
inline constexpr uint32_t kCrxRunBits[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,  2,  3,  3,  3,  3,
                                             4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// This many zeros and a 1: the code follows in kCrxEscapeBits bits. LibRaw
// takes 41 zeros or more as the escape; the camera writes exactly 41, and
// more is taken for damage.
inline constexpr int kCrxEscapeZeros = 41;
inline constexpr int kCrxEscapeBits = 21;
inline constexpr int kCrxMaxK = 15;

// A code's value: codes 0, 1, 2, 3, 4 ... are 0, -1, 1, -2, 2 ...
inline int32_t CrxUnfold(uint32_t code) { return int32_t(code >> 1) ^ -int32_t(code & 1); }
inline uint32_t CrxFold(int32_t v) { return v >= 0 ? uint32_t(v) << 1 : (uint32_t(-(v + 1)) << 1) | 1; }

// The Golomb-Rice parameter after a code.
inline int CrxNextK(int k, uint32_t code) {
    const int next = k - int(code < ((1u << k) >> 1)) + int((code >> k) > 2) + int((code >> k) > 5);
    return next < kCrxMaxK ? next : kCrxMaxK;
}

// A later line's prediction: the median of left, above and the gradient
// left + above - aboveLeft. Chosen by masks, neither a table (a store and a
// load on every sample's path) nor branches (taken at random on noise).
inline int32_t CrxPrediction(int32_t left, int32_t above, int32_t aboveLeft) {
    const int32_t delta = above - aboveLeft, gradient = left + delta;
    const int32_t outside = -int32_t((aboveLeft < left) ^ (delta < 0));
    const int32_t below = -int32_t((left < above) ^ (delta < 0));
    const int32_t side = left ^ ((left ^ above) & below);
    return gradient ^ ((gradient ^ side) & outside);
}

// ---- Rounded planes: r rounded bits (1 to 3), values in steps of 2^r ----

// What a coded value s adds to its prediction: s steps, and one less
// again when s is negative.
inline int32_t CrxRoundedStep(int32_t s, int r) { return s * (int32_t(1) << r) + (s >> 31); }

// Whether a later line codes its next value, or takes a run: where the line
// above steps by more than half a step on either side of the value above,
// or the left value lies more than half a step from the one above it.
// (LibRaw carries the step on the left over from the value before; the
// same thing.)
inline bool CrxRoundedCoded(int32_t left, int32_t aboveLeft, int32_t above, int32_t aboveRight, int r) {
    const int32_t half = int32_t(1) << (r - 1);
    return std::abs(aboveRight - above) > half || std::abs(above - aboveLeft) > half ||
           std::abs(aboveLeft - left) > half;
}

// The parameter after a code in a later line, which guesses the next code
// by the step from above to above-right in 2^r units, rounded to the
// nearest: a rise of exactly half a unit down, a fall of it up.
inline int CrxNextKRounded(int k, uint32_t code, int32_t above, int32_t aboveRight, int r) {
    const int32_t half = int32_t(1) << (r - 1);
    const int32_t ahead = aboveRight > above ? (aboveRight - above + half - 1) >> r : (above - aboveRight + half) >> r;
    return CrxNextK(k, (code + 2 * uint32_t(ahead)) >> 1);
}

// ---- Planes without partial: no prediction, each line's parameters kept ----

// The parameter after a code in a later line: as ever, then one higher if
// the one kept for the value above-right is at least two higher still.
// LibRaw takes the first step without its cap of 15, which cannot show:
// every parameter kept is 15 at most.
inline int CrxNextKNoRef(int k, uint32_t code, int aboveRight) {
    const int next = CrxNextK(k, code);
    return aboveRight - next > 1 ? next + 1 : next;
}

// ---- The wavelet kind: subbands, and each line's quantisation step ----

// A subband line's change of step: a code as a residual's, but with this
// many zeros and a 1 its escape, kCrxStepEscapeBits bits following. Its
// parameter grows without the cap; LibRaw refuses one past kCrxMostStepK.
inline constexpr int kCrxStepEscapeZeros = 23;
inline constexpr int kCrxStepEscapeBits = 8;
inline constexpr int kCrxMostStepK = 7;

// What LibRaw 0.20 multiplies a subband's coefficients by at step q (0 to
// 35): 0 below 4, 1 from 4 to 9, then growing about 12% a step.
inline int32_t CrxStepScale(int q) {
    static constexpr int32_t kSteps[6] = {0x28, 0x2d, 0x33, 0x39, 0x40, 0x48};
    return kSteps[q % 6] >> (6 - q / 6);
}

// Three wavelet levels at most: three subbands a level and the low band.
inline constexpr int kCrxMostSubbands = 10;

// Where a tile has neighbours, which its subbands overlap by a few
// coefficients.
enum CrxEdge : uint32_t { kCrxRight = 1, kCrxLeft = 2, kCrxBelow = 4, kCrxAbove = 8 };

// The tile's subbands' sizes, as LibRaw 0.20 derives them: subband 0 the
// coarsest level's low band, then three a level (high across, high down,
// high both) from the coarsest to the finest, halving the tile's side a
// level (an odd side's extra sample goes to the low band); one more
// coefficient before a neighbour on the left or above in the high bands,
// and after a neighbour on the right or below as many as the side's
// remainder by 8 takes at each level.
inline void CrxBandSizes(int levels, uint32_t tileWidth, uint32_t tileHeight, uint32_t edges, uint32_t* widths,
                         uint32_t* heights) {
    // [levels - 1][side % 8][level from the finest]: {high band's, low band's}.
    static constexpr uint8_t kAfter[3][8][3][2] = {
        {{{1, 1}, {0, 0}, {0, 0}},
         {{1, 0}, {0, 0}, {0, 0}},
         {{1, 1}, {0, 0}, {0, 0}},
         {{1, 0}, {0, 0}, {0, 0}},
         {{1, 1}, {0, 0}, {0, 0}},
         {{1, 0}, {0, 0}, {0, 0}},
         {{1, 1}, {0, 0}, {0, 0}},
         {{1, 0}, {0, 0}, {0, 0}}},
        {{{1, 1}, {1, 1}, {0, 0}},
         {{1, 0}, {1, 0}, {0, 0}},
         {{1, 2}, {2, 1}, {0, 0}},
         {{1, 1}, {1, 1}, {0, 0}},
         {{1, 1}, {1, 1}, {0, 0}},
         {{1, 0}, {1, 0}, {0, 0}},
         {{1, 2}, {2, 1}, {0, 0}},
         {{1, 1}, {1, 1}, {0, 0}}},
        {{{1, 1}, {1, 1}, {1, 1}},
         {{1, 0}, {1, 0}, {1, 0}},
         {{1, 2}, {2, 2}, {2, 1}},
         {{1, 1}, {1, 2}, {2, 1}},
         {{1, 1}, {1, 2}, {2, 1}},
         {{1, 0}, {1, 1}, {1, 1}},
         {{1, 2}, {2, 1}, {1, 1}},
         {{1, 1}, {1, 1}, {1, 1}}},
    };
    const auto& across = kAfter[levels - 1][tileWidth & 7];
    const auto& down = kAfter[levels - 1][tileHeight & 7];
    uint32_t w = tileWidth, h = tileHeight;
    for (int level = 0; level < levels; ++level) {
        const uint32_t oddW = w & 1, oddH = h & 1;
        w = (w + oddW) >> 1;
        h = (h + oddH) >> 1;
        const uint32_t highW = (edges & kCrxRight ? across[level][0] : 0) + (edges & kCrxLeft ? 1 : 0);
        const uint32_t lowW = edges & kCrxRight ? across[level][1] : 0;
        const uint32_t highH = (edges & kCrxBelow ? down[level][0] : 0) + (edges & kCrxAbove ? 1 : 0);
        const uint32_t lowH = edges & kCrxBelow ? down[level][1] : 0;
        const int band = 3 * (levels - level);  // this level's high-both band
        widths[band] = w + highW - oddW;
        heights[band] = h + highH - oddH;
        widths[band - 1] = w + lowW;
        heights[band - 1] = h + highH - oddH;
        widths[band - 2] = w + highW - oddW;
        heights[band - 2] = h + lowH;
    }
    widths[0] = w + (edges & kCrxRight ? across[levels - 1][1] : 0);
    heights[0] = h + (edges & kCrxBelow ? down[levels - 1][1] : 0);
}
