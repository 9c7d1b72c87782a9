// Integer-path drivers of the border convolution, every build: 8u with one,
// three or four channels and 16s with one channel. Each picks its path once
// per call (column, row, row accumulation or the direct loop), brackets the
// thread's rounding mode where the path converts in it, and leaves MXCSR's
// rounding as it found it.
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/core/prim_core.h"
#include "prims/conv/prim_conv_internal.h"
#include "prims/conv/conv_int_pass_impl.h"
#include "prims/conv/conv_int_out_impl.h"
#include "prims/conv/conv_int_2d_impl.h"

namespace PRIM_NS {
namespace {

// The rounding mode of the accumulation paths: toward zero for mode 0, to
// nearest for mode 1 (divisor flag either way); other modes leave it alone.
class CdBracket {
public:
    // The mask 0xE ignores both bit 0 and the divisor flag 0x10, so modes 0, 1, 0x10 and 0x11
    // switch the bracket on. For other modes the object does nothing, including on close.
    explicit CdBracket(int32_t roundMode) : on_((roundMode & 0xE) == 0) {
        if (on_) {
            // 0x6000 is both rounding-control bits of MXCSR, meaning toward zero; with both clear
            // the unit rounds to nearest even.
            asked_ = (roundMode & 0xF) == 0 ? 0x6000u : 0u;
            saved_ = primMxcsrSetRounding(asked_);
        }
    }
    // Covers the early returns of the drivers, so a path that finishes inside the bracket needs no
    // explicit close.
    ~CdBracket() { close(); }
    // May be called before the destructor: clearing on_ makes the second call a no-op, so a later
    // change of MXCSR is not undone. The restore is skipped when the caller's rounding already
    // matched the one asked for.
    void close() {
        if (on_ && (saved_ & 0x6000u) != asked_) primMxcsrRestore(saved_);
        on_ = false;
    }

private:
    // True while the bracket is open; asked_ and saved_ mean something only then.
    bool on_;
    uint32_t asked_ = 0, saved_ = 0;
};

// A float to a 32-bit integer toward zero, saturating by sign; NaN gives 0.
inline int32_t cdTrunc(float f) {
    // Only NaN differs from itself. It must leave here, since it would fail both range tests and
    // reach a cast that is undefined for it.
    if (!(f == f)) return 0;
    // 2147483647 has no exact float, so the test is against 2^31 and includes equality. The lower
    // test is strict because -2^31 is exact and converts normally.
    if (f >= 2147483648.f) return 2147483647;
    if (f < -2147483648.f) return int32_t(0x80000000u);
    return int32_t(f);
}

// Ties-to-even rounding of a positive double quotient above 0.5.
inline int64_t cdNearestEven(double d) {
    // Rounds half up first, then steps back when the distance was exactly one half and the result
    // is odd. 2.5 gives 3, which is odd, so 2; 3.5 gives 4 and stays; 2.6 gives 3 at distance 0.4
    // and stays.
    const double n = double(int64_t(d + 0.5));
    return int64_t(n - d == 0.5 && (int64_t(n) & 1) ? n - 1 : n);
}

// Both clamps take 64 bits so that the range test comes before the narrowing cast, never after it.
inline uint8_t cdClamp8(int64_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }
inline int16_t cdClamp16(int64_t v) { return int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// The 8u direct loop's rule for one sum: the float offset, truncation, then
// the scaling of mode m and the spec's kind.
inline uint8_t cdDirect8u(int32_t s, const PrimFilterBorderSpec* spec) {
    // The sum passes through float, so magnitudes above 2^24 can lose low bits before the offset
    // is added. v then always fits in 32 bits, but is held in 64 so that adding h below cannot
    // overflow.
    const int64_t v = cdTrunc(float(s) + spec->floatOffset);
    const int32_t m = spec->roundMode & ~0x10;
    const int32_t nk = spec->normKind;
    const int32_t sh = spec->shift;
    const int64_t h = spec->shiftHalf;
    // An unknown mode or kind is not an error: the truncated sum is clamped with no scaling at
    // all.
    if (m < 0 || m > 2 || (nk != 1 && nk != 2)) return cdClamp8(v);
    if (nk == 1) {
        if (v <= 0) return 0;
        if (m == 0) return cdClamp8(v >> sh);
        if (m == 2) return cdClamp8((v + h) >> sh);
        // Shift to nearest with ties to even: q is the floor, f the bits shifted out, and the odd
        // bit of q tips a tie upward. With sh = 2 and h = 2, v = 6 (1.5) has q = 1, f = 2, and (2
        // + 1 + 1) >> 2 adds 1, giving 2; v = 10 (2.5) has q = 2, f = 2, and (2 + 0 + 1) >> 2 adds
        // 0, giving 2.
        const int64_t q = v >> sh, f = v & (h | (h - 1));
        return cdClamp8(q + ((f + (q & 1) + h - 1) >> sh));
    }
    if (m == 0) {
        // A zero divisor saturates by sign instead of trapping.
        if (spec->divisor == 0) return v > 0 ? 255 : 0;
        // Integer division truncates toward zero, so mode 0 needs neither the real divisor nor a
        // rounding step.
        return cdClamp8(v / spec->divisor);
    }
    const double d = double(v) / spec->divisorReal;
    // Zero over zero gives NaN and ends here. An infinite quotient is caught by the comparisons
    // that follow, so the integer casts see only small finite values.
    if (!(d == d)) return 0;
    if (d >= 255.) return 255;
    // The two modes differ at ties: mode 1 sends 0.5 to 0 and 2.5 to 2, mode 2 sends them to 1 and
    // 3.
    if (m == 1) return d <= 0.5 ? 0 : cdClamp8(cdNearestEven(d));
    return d < 0.5 ? 0 : cdClamp8(int64_t(d + 0.5));
}

// Scales one 64-bit sum to 16 bits by the spec's mode and kind. Unlike the 8u rule it adds no
// offset, and negative sums need their own handling because they are valid results.
inline int16_t cdDirect16s(int64_t S, const PrimFilterBorderSpec* spec) {
    const int32_t m = spec->roundMode & ~0x10;
    const int32_t nk = spec->normKind;
    const int32_t sh = spec->shift;
    const int64_t h = spec->shiftHalf;
    if (m < 0 || m > 2 || (nk != 1 && nk != 2)) return cdClamp16(S);
    if (nk == 1) {
        // A right shift of a negative sum floors, so the spec's bias is added first. With sh = 2
        // and a bias of 3, -5 becomes -2 >> 2 = -1, where -5 >> 2 alone gives -2.
        if (m == 0) return cdClamp16(S < 0 ? (S + spec->roundBias16s) >> sh : S >> sh);
        // For negative S, q is the floor and f is still the non-negative remainder, so mode 1
        // works for both signs. With sh = 2 and h = 2, S = -10 (-2.5) has q = -3, f = 2, and (2 +
        // 1 + 1) >> 2 adds 1, giving -2.
        const int64_t q = S >> sh, f = S & (h | (h - 1));
        if (m == 1) return cdClamp16(q + ((f + (q & 1) + h - 1) >> sh));
        if (S > 0) return cdClamp16((S + h) >> sh);
        if (S == 0) return 0;
        // Negative ties go away from zero, mirroring the positive branch: with sh = 2 and h = 2,
        // -6 (-1.5) has q = -2, f = 2, adds 3 >> 2 = 0 and stays -2, while -5 has f = 3, adds 1
        // and gives -1.
        return cdClamp16(q + ((f + h - 1) >> sh));
    }
    if (m == 0) {
        if (spec->divisor == 0) return S > 0 ? 32767 : S < 0 ? -32768 : 0;
        return cdClamp16(S / spec->divisor);
    }
    const double d = double(S) / spec->divisorReal;
    if (!(d == d)) return 0;
    if (d >= 32767.) return 32767;
    if (d <= -32768.) return -32768;
    if (m == 1) {
        if (d > 0.5) return cdClamp16(cdNearestEven(d));
        // cdNearestEven takes positive values only, so the negative side is negated on the way in
        // and out.
        if (d < -0.5) return cdClamp16(-cdNearestEven(-d));
        return 0;
    }
    // Halves go away from zero. Below 0.5 the second form also serves small positive values: 0.3 -
    // 0.5 = -0.2 truncates to 0.
    return cdClamp16(d >= 0.5 ? int64_t(d + 0.5) : int64_t(d - 0.5));
}

// The 8u direct loop: sums straight from the 16-bit kernel, turned by 180
// degrees, in wrapping 32-bit arithmetic.
template <int C>
void cdDirectLoop8u(const uint8_t* origin, int32_t srcStep, uint8_t* dst, int32_t dstStep, int32_t width,
                    int32_t height, const PrimFilterBorderSpec* spec) {
    const int32_t kw = spec->kernelWidth, kh = spec->kernelHeight;
    // Points at the last tap; stepping back by kw per row and by one per column turns the kernel
    // while the source is read forward.
    const int16_t* last = spec->kernel16 + (ptrdiff_t(kw) * kh - 1);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* out = dst + ptrdiff_t(y) * dstStep;
        for (ptrdiff_t e = 0; e < ptrdiff_t(width) * C; ++e) {
            uint32_t s = 0;
            for (int32_t r = 0; r < kh; ++r) {
                const uint8_t* row = origin + (ptrdiff_t(y) + r) * srcStep + e;
                const int16_t* k = last - ptrdiff_t(r) * kw;
                for (int32_t j = 0; j < kw; j += 2) {
                    // Each product fits in a signed 32-bit integer; the sum is kept unsigned
                    // because signed overflow would be undefined.
                    s += uint32_t(int32_t(k[-j]) * row[ptrdiff_t(j) * C]);
                    if (j + 1 < kw) s += uint32_t(int32_t(k[-j - 1]) * row[ptrdiff_t(j + 1) * C]);
                }
            }
            out[e] = cdDirect8u(int32_t(s), spec);
        }
    }
}

// Tap pairs of n taps read backwards from k: block p = (k[n-1-2p], k[n-2-2p]).
inline void cdPairs(const int16_t* k, int32_t n, int16_t* out) {
    // Three taps k0, k1, k2 give block 0 = (k2, k1) and block 1 = (k0, 0). Each block repeats its
    // pair four times to fill 16 bytes, and an odd count is padded with a zero tap.
    for (int32_t p = 0; 2 * p < n; ++p) {
        const int16_t a = k[n - 1 - 2 * p], b = n - 2 - 2 * p >= 0 ? k[n - 2 - 2 * p] : int16_t(0);
        for (int i = 0; i < 4; ++i) out[8 * p + 2 * i] = a, out[8 * p + 2 * i + 1] = b;
    }
}

// Selects the row pass for the channel count at compile time; any C other than 1 or 3 gets the
// four-channel pass.
template <int C>
constexpr auto cdRowPass() {
    return C == 1   ? PRIM_FN(primFilterRowInt8uC1)
           : C == 3 ? PRIM_FN(primFilterRowInt8uC3)
                    : PRIM_FN(primFilterRowInt8uC4);
}

// Tries the paths in order and returns from the first that applies; the direct loop takes what is
// left. Each path lays out work for itself, tables first and sums behind them, so nothing in work
// survives from one path to another.
template <int C>
PrimStatus cdDriver8u(const void* src, int32_t srcStep, void* dstV, int32_t dstStep, int32_t width, int32_t height,
                      const PrimFilterBorderSpec* spec, uint8_t* work) {
    if (width <= 0 || height <= 0) return kPrimOk;
    const int32_t kw = spec->kernelWidth, kh = spec->kernelHeight;
    const int32_t ax = (kw - 1) >> 1, ay = (kh - 1) >> 1;
    // Moves to the sample under the window's top left corner for output (0, 0), so that every path
    // indexes forward. The caller must have readable samples ax pixels left and ay rows above src,
    // and the rest of the window on the other sides. An even size puts the extra sample right or
    // below: kw = 4 gives ax = 1.
    const uint8_t* origin = static_cast<const uint8_t*>(src) - ptrdiff_t(ay) * srcStep - ptrdiff_t(C) * ax;
    uint8_t* dst = static_cast<uint8_t*>(dstV);
    const int32_t mode = spec->roundMode & 0xF;
    const bool divFlag = (spec->roundMode & 0x10) != 0;
    const ptrdiff_t n = ptrdiff_t(width) * C;
    auto row = [&](ptrdiff_t y) { return origin + y * srcStep; };
    auto out = [&](ptrdiff_t y) { return dst + y * dstStep; };
    // The stage of the row and column paths, chosen once: the divisor flag
    // divides (kind 2), otherwise shift or scale.
    const PrimFilterOutStage8u stage =
        divFlag ? PRIM_FN(primFilterOutDivEntry32sTo8u) : PRIM_FN(primFilterOutEntry32sTo8u);

    // The four-channel 2-D kernel (SSE4 and the AVX builds), every kernel shape.
#if PRIM_TARGET >= PRIM_TARGET_SSE4
    if (C == 4 && spec->fastPath && mode == 1 && !divFlag) {
        // No bracket is opened for this path: the kernel converts in the rounding mode MXCSR holds
        // at the call.
        PRIM_FN(primFilterInt2D8uC4)(origin, srcStep, dst, dstStep, width, height, spec);
        return kPrimOk;
    }
#endif
    // A one-column kernel that fails this test matches none of the later paths, which need kw
    // above 1, and ends in the direct loop.
    if (kw == 1 && kh >= 3 && n >= 16) {
        int16_t* table = reinterpret_cast<int16_t*>(work);
        int32_t* sumsA = reinterpret_cast<int32_t*>(work + 80 * ptrdiff_t(kh));
        // Rounds a row of sums up to a multiple of 16 bytes: n = 18 gives 20 sums, 80 bytes. Both
        // rows of sums lie behind the 80 * kh bytes of the tap table.
        const int32_t stride = int32_t(4 * ((n + 3) & ~ptrdiff_t(3)));
        int32_t* sumsB = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(sumsA) + stride);
        PRIM_FN(primFilterColumnIntPairTaps8u)(spec->kernel16, kh, table);
        // Output rows are made two at a time, one pass filling sumsA and, stride bytes on, sumsB.
        // Height 5 runs i = 0 and 1 here and leaves row 4 to the tail.
        for (int32_t i = 0; 2 * i + 1 < height; ++i) {
            PRIM_FN(primFilterColumnIntPair8u)(row(2 * i), sumsA, int32_t(n), table, kh, 2 * i, srcStep, stride);
            stage(sumsA, int32_t(n), out(2 * i), &spec->outScale, &spec->outDivisor, spec->shift, mode, spec->intOffset,
                  2);
            stage(sumsB, int32_t(n), out(2 * i + 1), &spec->outScale, &spec->outDivisor, spec->shift, mode,
                  spec->intOffset, 2);
        }
        if (height & 1) {
            // Overwrites the two-row table with the layout of the single-row pass, so this must
            // stay after the pair loop.
            cdPairs(spec->kernel16, kh, table);
            PRIM_FN(primFilterColumnInt8u)(row(height - 1), sumsA, int32_t(n), table, kh, height - 1, srcStep);
            stage(sumsA, int32_t(n), out(height - 1), &spec->outScale, &spec->outDivisor, spec->shift, mode,
                  spec->intOffset, 2);
        }
        return kPrimOk;
    }
    if (kw > 1 && kh == 1) {
        int16_t* pairs = reinterpret_cast<int16_t*>(work);
        int32_t* sums = reinterpret_cast<int32_t*>(work + 16 * ptrdiff_t(kw));
        cdPairs(spec->kernel16, kw, pairs);
        for (int32_t y = 0; y < height; ++y) {
            // The row pass counts pixels, the stage counts flat elements, hence width here and n
            // below.
            cdRowPass<C>()(row(y), sums, width, pairs, kw, 0);
            stage(sums, int32_t(n), out(y), &spec->outScale, &spec->outDivisor, spec->shift, mode, spec->intOffset, 2);
        }
        return kPrimOk;
    }
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    // One channel, both sides above 1: the 16-bit-kernel path in modes 0 and
    // 1, otherwise rows of sums through the divisor stage; a refused kernel
    // takes the direct loop.
    if (C == 1 && kw > 1 && kh > 1) {
        CdBracket bracket(spec->roundMode);
        PrimTapPairTable* table = reinterpret_cast<PrimTapPairTable*>(work);
        // True for modes 0 and 1 without the divisor flag.
        if ((spec->roundMode & 0x1E) == 0) {
            // A nonzero result means a tap was refused while the table was being built, before any
            // pixel was written, so the direct loop can start afresh.
            if (PRIM_FN(primFilterInt16Kernel8uC1)(origin, srcStep, dst, dstStep, width, height, spec->kernel16, kw, kh,
                                                   spec->divisor, spec->intOffset, table) == 0)
                return kPrimOk;
        } else if (PRIM_FN(primFilterInt16KernelPairs)(spec->kernel16 + (ptrdiff_t(kw) * kh - 1), kw, kh, table)) {
            // The table takes 32 bytes per tap pair: kw = 3 makes two pairs a row, 16 * 4 = 64
            // bytes, times kh. The sums start right behind it.
            int32_t* sums = reinterpret_cast<int32_t*>(work + 16 * ptrdiff_t((kw + 1) & ~1) * kh);
            for (int32_t y = 0; y < height; ++y) {
                // The offset goes in once, through the stage.
                PRIM_FN(primFilterInt2D8uC1)(row(y), srcStep, sums, width, table, kw, kh, 0);
                PRIM_FN(primFilterOutDiv32sTo8u)
                (sums, width, out(y), &spec->outDivisor, spec->shift, mode, spec->intOffset, spec->normKind);
            }
            return kPrimOk;
        }
        // The direct loop rounds by its own arithmetic, so the caller's mode must be back first;
        // its float addition and double division would otherwise run toward zero in mode 0.
        bracket.close();
        cdDirectLoop8u<C>(origin, srcStep, dst, dstStep, width, height, spec);
        return kPrimOk;
    }
#endif
    constexpr int32_t minWidth = C == 1 ? 16 : C == 3 ? 5 : 4;
    // Where the AVX2 block above is built, one-channel calls with both sides above 1 have already
    // returned, leaving this path to three and four channels.
    if (kw >= 3 && kh > 1 && spec->fastPath && width >= minWidth) {
        CdBracket bracket(spec->roundMode);
        int32_t* sums = reinterpret_cast<int32_t*>(work);
        // Words per kernel row in kernelPairs, eight to a pair: kw = 5 rounds up to 6 taps, 24
        // words, three blocks.
        const ptrdiff_t rowWords = ptrdiff_t((kw + 1) & ~1) * 4;
        // Modes from 2 up and the divisor flag take the divisor stage with the
        // spec's own kind.
        const bool divStage = (spec->roundMode & 0xE) != 0 || divFlag;
        for (int32_t y = 0; y < height; ++y) {
#if PRIM_TARGET == PRIM_TARGET_AVX512
            // The 2-D kernel sums all kh rows in one call. Its else reaches past the #endif and
            // takes the loop over k as its body, so that loop must remain one statement directly
            // after it.
            if (C == 3 && !divStage)
                PRIM_FN(primFilterInt2D8uC3)(row(y), srcStep, sums, dstStep, int32_t(n), spec->kernelPairs, kw, kh);
            else
#endif
                for (int32_t k = 0; k < kh; ++k)
                    cdRowPass<C>()(row(y + k), sums, width, spec->kernelPairs + k * rowWords, kw, k);
            // sums is not cleared between output rows: the row pass with k = 0 has to start them
            // and the later ones add, so k must run upward from 0.
            if (divStage) {
                PRIM_FN(primFilterOutDiv32sTo8u)
                (sums, int32_t(n), out(y), &spec->outDivisor, spec->shift, mode, spec->intOffset, spec->normKind);
            } else {
                // No mode is passed to this stage; the bracket opened above supplies the rounding.
                PRIM_FN(primFilterOut32sTo8u)(sums, int32_t(n), out(y), &spec->outScale, spec->shift, spec->intOffset);
            }
        }
        return kPrimOk;
    }
    cdDirectLoop8u<C>(origin, srcStep, dst, dstStep, width, height, spec);
    return kPrimOk;
}

// Takes either row accumulation in 32 bits, when the kernel is small enough for it, or a plain
// 64-bit loop. Steps are in bytes, width in samples.
PrimStatus cdDriver16s(const void* src, int32_t srcStep, void* dstV, int32_t dstStep, int32_t width, int32_t height,
                       const PrimFilterBorderSpec* spec, uint8_t* work) {
    if (width <= 0 || height <= 0) return kPrimOk;
    const int32_t kw = spec->kernelWidth, kh = spec->kernelHeight;
    const int32_t ax = (kw - 1) >> 1, ay = (kh - 1) >> 1;
    const uint8_t* origin = static_cast<const uint8_t*>(src) - ptrdiff_t(ay) * srcStep - 2 * ptrdiff_t(ax);
    // Rows advance by whole samples.
    const ptrdiff_t step = srcStep & ~1, dStep = dstStep & ~1;
    auto row = [&](ptrdiff_t y) { return reinterpret_cast<const int16_t*>(origin + y * step); };
    auto out = [&](ptrdiff_t y) { return reinterpret_cast<int16_t*>(static_cast<uint8_t*>(dstV) + y * dStep); };
    const ptrdiff_t taps = ptrdiff_t(kw) * kh;
    if (kw >= 3 && width >= 16 && spec->fastPath) {
        CdBracket bracket(spec->roundMode);
        int64_t total = 0;
        // The negation is done in int after promotion, so a tap of -32768 counts as 32768 without
        // overflow.
        for (ptrdiff_t i = 0; i < taps; ++i) total += spec->kernel16[i] < 0 ? -spec->kernel16[i] : spec->kernel16[i];
        // Bounds every partial sum to 32 bits: 65534 * 32768 = 2147418112 stays below 2147483647.
        // Larger kernels fall through to the 64-bit loop.
        if (total <= 65534) {
            int32_t* sums = reinterpret_cast<int32_t*>(work);
            const ptrdiff_t rowWords = ptrdiff_t((kw + 1) & ~1) * 4;
            const bool plain = (spec->roundMode & 0x1E) == 0;
            for (int32_t y = 0; y < height; ++y) {
                for (int32_t k = 0; k < kh; ++k)
                    PRIM_FN(primFilterRowInt16sC1)(row(y + k), sums, width, spec->kernelPairs + k * rowWords, kw, k);
                if (plain)
                    PRIM_FN(primFilterOut32sTo16s)(sums, width, out(y), &spec->outScale, spec->shift);
                else
                    PRIM_FN(primFilterOutRound32sTo16s)
                (sums, width, out(y), &spec->outScale16s, spec->shift, spec->roundMode & 0xF);
            }
            return kPrimOk;
        }
        // Restores the caller's rounding before the double division in cdDirect16s.
        bracket.close();
    }
    const int16_t* last = spec->kernel16 + (taps - 1);
    for (int32_t y = 0; y < height; ++y) {
        int16_t* o = out(y);
        for (int32_t x = 0; x < width; ++x) {
            int64_t S = 0;
            for (int32_t r = 0; r < kh; ++r) {
                const int16_t* p = row(y + r) + x;
                const int16_t* k = last - ptrdiff_t(r) * kw;
                // One product is at most 2^30 in magnitude and fits 32 bits; the total may not, so
                // it is gathered in 64.
                for (int32_t j = 0; j < kw; ++j) S += int32_t(k[-j]) * int32_t(p[j]);
            }
            o[x] = cdDirect16s(S, spec);
        }
    }
    return kPrimOk;
}

}  // namespace
}  // namespace PRIM_NS

// The four entry points share one signature and only fix the channel count or sample type. work
// belongs to the caller, needs no initial contents, must be aligned for 32-bit integers and must
// hold the tables and sums of whichever path runs.
extern "C" PrimStatus PRIM_FN(primFilterDriverInt8uC1)(const void* src, int32_t srcStep, void* dst, int32_t dstStep,
                                                       int32_t width, int32_t height, const PrimFilterBorderSpec* spec,
                                                       uint8_t* work) {
    return PRIM_NS::cdDriver8u<1>(src, srcStep, dst, dstStep, width, height, spec, work);
}
extern "C" PrimStatus PRIM_FN(primFilterDriverInt8uC3)(const void* src, int32_t srcStep, void* dst, int32_t dstStep,
                                                       int32_t width, int32_t height, const PrimFilterBorderSpec* spec,
                                                       uint8_t* work) {
    return PRIM_NS::cdDriver8u<3>(src, srcStep, dst, dstStep, width, height, spec, work);
}
extern "C" PrimStatus PRIM_FN(primFilterDriverInt8uC4)(const void* src, int32_t srcStep, void* dst, int32_t dstStep,
                                                       int32_t width, int32_t height, const PrimFilterBorderSpec* spec,
                                                       uint8_t* work) {
    return PRIM_NS::cdDriver8u<4>(src, srcStep, dst, dstStep, width, height, spec, work);
}
extern "C" PrimStatus PRIM_FN(primFilterDriverInt16sC1)(const void* src, int32_t srcStep, void* dst, int32_t dstStep,
                                                        int32_t width, int32_t height, const PrimFilterBorderSpec* spec,
                                                        uint8_t* work) {
    return PRIM_NS::cdDriver16s(src, srcStep, dst, dstStep, width, height, spec, work);
}
