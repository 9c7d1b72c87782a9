// The rules CRX raw data of the lossless kind is coded by, line by line:
// adaptive Golomb-Rice codes of the residuals, runs where the line above is
// flat. The pass over a CR3's raw data (raw/crx_check.cpp) decodes by them,
// the tests' encoder codes by them.
#pragma once

#include <cstdint>

// Run lengths: while a run goes on, each 1 bit adds 2^kCrxRunBits[s] and
// raises s; a 0 bit ends it with kCrxRunBits[s] bits of remainder and lowers
// s (0 to 31).
inline constexpr uint32_t kCrxRunBits[32] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,  2,  3,  3,  3,  3,
                                             4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// This many zeros and a 1: the code follows in kCrxEscapeBits bits.
inline constexpr int kCrxEscapeZeros = 41;
inline constexpr int kCrxEscapeBits = 21;
inline constexpr int kCrxMaxK = 15;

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
