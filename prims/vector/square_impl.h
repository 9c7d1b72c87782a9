// Squares: float vectors in every build, and in the SSE builds the complex,
// double and (SSE4) scaled integer squares that nothing in the program calls.
// One IEEE product per float element in every build.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/vector/unaligned_impl.h"
#include "prims/vector/prim_vector_ops.h"

namespace PRIM_NS {
namespace {

// The mask test needs a power of two for a: with a = 16, an address ending in 0x8 leaves 8 under
// the mask 15 and so is not aligned.
inline bool SqAligned(const void* p, uintptr_t a) { return (reinterpret_cast<uintptr_t>(p) & (a - 1)) == 0; }

#if PRIM_TARGET <= PRIM_TARGET_SSE4

// Elements one by one until dst lies on a 16-byte boundary (none when dst is
// off a 4-byte boundary: it never gets there), then kStep elements a step,
// then halving groups down to one element.
template <bool kAX, bool kAD, bool kPf>
inline void SqSteps32f(const float*& s, float*& d, int64_t& n, int64_t step) {
    // s, d and n are references, so the caller's position moves on and a rest shorter than step is
    // left for its next call. step must be a multiple of 4, because the inner loop writes whole
    // 4-float vectors.
    while (n >= step) {
        if constexpr (kPf) {
            // step * 4 is the step's length in bytes. A 32-element step covers 128 bytes, so the
            // two hints, 64 bytes apart, keep pace with it one for each cache line.
            _mm_prefetch(reinterpret_cast<const char*>(s) + step * 4 + 512, _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(s) + step * 4 + 576, _MM_HINT_T0);
        }
        for (int64_t k = 0; k < step; k += 4) {
            // kAX and kAD are promises by the caller: the aligned load and store fault off a
            // 16-byte boundary. Steps of whole vectors keep an aligned pointer aligned.
            const __m128 v = kAX ? _mm_load_ps(s + k) : _mm_loadu_ps(s + k);
            const __m128 r = _mm_mul_ps(v, v);
            if constexpr (kAD)
                _mm_store_ps(d + k, r);
            else
                _mm_storeu_ps(d + k, r);
        }
        s += step;
        d += step;
        n -= step;
    }
}

inline void SqSseKernel32f(const float* s, float* d, int32_t len) {
    // The SSSE3 kernel takes 32 elements a step and prefetches long aligned
    // runs; the SSE4 kernel takes 8.
    constexpr int64_t kStep = PRIM_TARGET == PRIM_TARGET_SSSE3 ? 32 : 8;
    int64_t n = len;
    if (SqAligned(d, 4)) {
        // A dst 4 bytes past a boundary takes three single elements to reach the next one. The
        // test on n ends the loop when the vector is shorter than that.
        while (n > 0 && !SqAligned(d, 16)) {
            const float v = Ld(s++);
            St(d++, v * v);
            --n;
        }
    }
    if (n >= kStep) {
        // Tested only after the peel, which moved both pointers by the same count. Both come out
        // aligned only if they began at the same offset within 16 bytes.
        const bool ad = SqAligned(d, 16), as = SqAligned(s, 16);
        // An unaligned destination selects the fully unaligned loop even if the source is aligned.
        // The prefetching loop needs at least 4096 elements left, which is 16 KB of source.
        if (!ad)
            SqSteps32f<false, false, false>(s, d, n, kStep);
        else if (!as)
            SqSteps32f<false, true, false>(s, d, n, kStep);
        else if (kStep == 32 && n >= 4096)
            SqSteps32f<true, true, true>(s, d, n, kStep);
        else
            SqSteps32f<true, true, false>(s, d, n, kStep);
    }
    // Fewer than kStep elements are left here, so each group size runs at most once: 31 elements
    // go as 16, 8 and 4, and the last 3 singly.
    for (int64_t g = kStep / 2; g >= 4; g /= 2) SqSteps32f<false, false, false>(s, d, n, g);
    for (; n > 0; --n) {
        const float v = Ld(s++);
        St(d++, v * v);
    }
}

// Complex square: (re re - im im, 2 re im) in the SSE4 build, (re + im)(re - im)
// for the real part in the SSSE3 build; the imaginary part is the rounded
// product doubled in both.
inline float SqComplexReal(float re, float im) {
    // Must branch the same way as SqComplexRealV. Otherwise an element's rounding would depend on
    // whether it fell into a vector step or into the single-element rest.
    if constexpr (PRIM_TARGET == PRIM_TARGET_SSSE3)
        return (re + im) * (re - im);
    else
        return re * re - im * im;
}
inline double SqComplexReal(double re, double im) {
    if constexpr (PRIM_TARGET == PRIM_TARGET_SSSE3)
        return (re + im) * (re - im);
    else
        return re * re - im * im;
}
inline __m128 SqComplexRealV(__m128 re, __m128 im) {
    // The two forms differ in more than the last bit. For re = im = 1e20f the product form gives
    // 2e20 * 0 = 0, while the other overflows to infinity minus infinity, a NaN.
    if constexpr (PRIM_TARGET == PRIM_TARGET_SSSE3)
        return _mm_mul_ps(_mm_add_ps(re, im), _mm_sub_ps(re, im));
    else
        return _mm_sub_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im));
}
inline __m128d SqComplexRealV(__m128d re, __m128d im) {
    if constexpr (PRIM_TARGET == PRIM_TARGET_SSSE3)
        return _mm_mul_pd(_mm_add_pd(re, im), _mm_sub_pd(re, im));
    else
        return _mm_sub_pd(_mm_mul_pd(re, re), _mm_mul_pd(im, im));
}

inline void SqOne32fc(const float* s, float* d) {
    // Both parts are read before either is written, so s and d may be the same address.
    const float re = Ld(s), im = Ld(s + 1);
    const float p = re * im;
    St(d, SqComplexReal(re, im));
    St(d + 1, p + p);
}
inline void SqOne64fc(const double* s, double* d) {
    const double re = Ld(s), im = Ld(s + 1);
    const double p = re * im;
    St(d, SqComplexReal(re, im));
    St(d + 1, p + p);
}

inline void SqSseKernel32fc(const float* s, float* d, int64_t n) {
    // One complex element is 8 bytes, so a single one moves such a dst onto a 16-byte boundary.
    // The stores below are unaligned ones, so the results do not rest on this step.
    if (SqAligned(d, 8) && !SqAligned(d, 16) && n > 0) {
        SqOne32fc(s, d);
        s += 2;
        d += 2;
        --n;
    }
    for (; n >= 4; n -= 4, s += 8, d += 8) {
        const __m128 a = _mm_loadu_ps(s), b = _mm_loadu_ps(s + 4);
        // Splits pairs into parts: from a = r0 i0 r1 i1 and b = r2 i2 r3 i3, 0x88 picks lanes 0
        // and 2 of each (r0 r1 r2 r3) and 0xDD picks lanes 1 and 3 (i0 i1 i2 i3).
        const __m128 re = _mm_shuffle_ps(a, b, 0x88), im = _mm_shuffle_ps(a, b, 0xDD);
        const __m128 real = SqComplexRealV(re, im);
        __m128 imag = _mm_mul_ps(re, im);
        imag = _mm_add_ps(imag, imag);
        // Weaves the parts back into pairs, elements 0 and 1 from the low halves and 2 and 3 from
        // the high ones. Both source vectors were loaded before this store, as an in-place call
        // needs.
        _mm_storeu_ps(d, _mm_unpacklo_ps(real, imag));
        _mm_storeu_ps(d + 4, _mm_unpackhi_ps(real, imag));
    }
    for (; n > 0; --n, s += 2, d += 2) SqOne32fc(s, d);
}

inline void SqSseKernel64f(const double* s, double* d, int64_t n) {
    // A double is 8 bytes, so here too one element is enough to reach the 16-byte boundary.
    if (SqAligned(d, 8) && !SqAligned(d, 16) && n > 0) {
        const double v = Ld(s++);
        St(d++, v * v);
        --n;
    }
    for (; n >= 4; n -= 4, s += 4, d += 4) {
        const __m128d a = _mm_loadu_pd(s), b = _mm_loadu_pd(s + 2);
        _mm_storeu_pd(d, _mm_mul_pd(a, a));
        _mm_storeu_pd(d + 2, _mm_mul_pd(b, b));
    }
    for (; n > 0; --n) {
        const double v = Ld(s++);
        St(d++, v * v);
    }
}

inline void SqSseKernel64fc(const double* s, double* d, int64_t n) {
    // There is no peel, because an element is 16 bytes long and stepping over one would leave dst
    // at the same offset within a 16-byte block.
    for (; n >= 2; n -= 2, s += 4, d += 4) {
        const __m128d a = _mm_loadu_pd(s), b = _mm_loadu_pd(s + 2);
        const __m128d re = _mm_unpacklo_pd(a, b), im = _mm_unpackhi_pd(a, b);
        const __m128d real = SqComplexRealV(re, im);
        __m128d imag = _mm_mul_pd(re, im);
        imag = _mm_add_pd(imag, imag);
        _mm_storeu_pd(d, _mm_unpacklo_pd(real, imag));
        _mm_storeu_pd(d + 2, _mm_unpackhi_pd(real, imag));
    }
    // The loop takes elements in pairs, so at most one is left.
    if (n > 0) SqOne64fc(s, d);
}

#endif

#if PRIM_TARGET == PRIM_TARGET_SSE4

// Scaled integer squares. The exact square v (at most 2^32 - 2^17 + 1 for 16u)
// is brought to v * 2^-k in 32-bit lanes: k > 0 splits v into v >> k and the
// k bits shifted out, which decide the rounding (nearest, ties to even); k < 0
// shifts left and saturates where the shifted-out bits are not all zero.
// Unsigned lanes for 8u, 16u and 16s squares (all >= 0).
struct SqScaleU {
    // k is the right shift, negative for a left shift, and maxv is the top of the output range.
    // mask and half are set only for k from 1 to 31, thr only for k below 0, and cnt for both;
    // otherwise they stay zero.
    int k;
    uint32_t maxv;
    __m128i cnt, mask, half, thr, maxvv;
};

inline SqScaleU SqMakeScaleU(int k, uint32_t maxv) {
    SqScaleU p{};
    p.k = k;
    p.maxv = maxv;
    p.maxvv = _mm_set1_epi32(static_cast<int>(maxv));
    if (k > 0 && k <= 31) {
        // k = 32 and above get no constants, as shifting 1u by 32 is undefined. SqScaleOneU and
        // SqScaleU4 deal with those scales before they touch these fields.
        p.cnt = _mm_cvtsi32_si128(k);
        p.mask = _mm_set1_epi32(static_cast<int>((1u << k) - 1));
        p.half = _mm_set1_epi32(static_cast<int>(1u << (k - 1)));
    } else if (k < 0) {
        // Negated in 64 bits, because the smallest int has no positive counterpart in 32.
        const int64_t m = -static_cast<int64_t>(k);
        // A count of 32 makes the vector shift clear each lane. Together with a threshold of 0,
        // only v = 0 then counts as fitting and any other value saturates.
        p.cnt = _mm_cvtsi32_si128(static_cast<int>(m > 31 ? 32 : m));
        // The largest value that still fits after the left shift. With maxv 255 and m = 3 it is
        // 31: 31 << 3 is 248, but 32 << 3 is 256.
        p.thr = _mm_set1_epi32(static_cast<int>(m > 31 ? 0u : (maxv >> m)));
    }
    return p;
}

inline uint32_t SqScaleOneU(uint32_t v, const SqScaleU& p) {
    // This is the scalar twin of SqScaleU4 for the elements after the last full vector, so a
    // change to the rounding or the limits has to be made in both.
    if (p.k == 0) return v < p.maxv ? v : p.maxv;
    if (p.k > 0) {
        if (p.k >= 33) return 0;
        // A 32-bit v is less than one whole unit here, so only the rounding counts. Exactly half,
        // 2^31, is a tie and goes to the even 0; the 16u square 65535 * 65535 = 4294836225 is
        // above half and gives 1.
        if (p.k == 32) return v > 0x80000000u ? 1 : 0;
        const uint32_t hi = v >> p.k, rem = v & ((1u << p.k) - 1), half = 1u << (p.k - 1);
        // With k = 2, v = 6 has hi 1 and rem 2, a tie with odd hi, and rounds up to 2; v = 10 has
        // hi 2 and the same tie, and stays at 2.
        const uint32_t r = hi + ((rem > half || (rem == half && (hi & 1))) ? 1 : 0);
        return r < p.maxv ? r : p.maxv;
    }
    const int64_t m = -static_cast<int64_t>(p.k);
    // Handled apart because a 32-bit shift by 32 or more is undefined in C++.
    if (m > 31) return v ? p.maxv : 0;
    // The comparison comes before the shift, since afterwards the lost high bits could no longer
    // be seen.
    return v > (p.maxv >> m) ? p.maxv : v << m;
}

inline __m128i SqScaleU4(__m128i v, const SqScaleU& p) {
    if (p.k == 0) return _mm_min_epu32(v, p.maxvv);
    if (p.k > 0) {
        if (p.k >= 33) return _mm_setzero_si128();
        const __m128i bias = _mm_set1_epi32(static_cast<int>(0x80000000u));
        // SSE4 compares 32-bit lanes only as signed. Flipping the top bit maps unsigned order to
        // signed order, so the test means v > 2^31, and the shift by 31 turns the all-ones mask
        // into 1.
        if (p.k == 32) return _mm_srli_epi32(_mm_cmpgt_epi32(_mm_xor_si128(v, bias), _mm_setzero_si128()), 31);
        const __m128i hi = _mm_srl_epi32(v, p.cnt);
        const __m128i rem = _mm_and_si128(v, p.mask);
        // The signed compare is correct here because k is at most 31, which keeps rem below 2^31.
        const __m128i gt = _mm_cmpgt_epi32(rem, p.half);
        // The shift moves the lowest bit of hi, its oddness, into the sign bit, and the arithmetic
        // shift below spreads it over the lane as a full mask.
        const __m128i eq = _mm_and_si128(_mm_cmpeq_epi32(rem, p.half), _mm_slli_epi32(hi, 31));
        const __m128i up = _mm_or_si128(gt, _mm_srai_epi32(eq, 31));
        // up is -1 in the lanes that round up, so subtracting it adds 1. The limit has to come
        // after that: 511 at k = 1 is a tie with hi 255, rounds to 256 and must be cut to 255.
        return _mm_min_epu32(_mm_sub_epi32(hi, up), p.maxvv);
    }
    // v > thr (unsigned) saturates; otherwise v << m fits.
    const __m128i fits = _mm_cmpeq_epi32(v, _mm_min_epu32(v, p.thr));
    // Lanes where v equals min(v, thr) are those with v <= thr, an unsigned test without an
    // unsigned compare. They take the shifted value and the others take maxv.
    return _mm_or_si128(_mm_and_si128(fits, _mm_sll_epi32(v, p.cnt)), _mm_andnot_si128(fits, p.maxvv));
}

// Signed lanes for the 16sc parts: floor split for k > 0, which rounds
// negative values to nearest with ties to even as well.
struct SqScaleS {
    // hiThr and loThr are the bounds that a value may not pass if it is to survive a left shift;
    // they are set only for k below 0, and mask and half only for k above 0.
    int k;
    __m128i cnt, mask, half, hiThr, loThr;
};

// Scales beyond +-31 give the results of +-31 (every |value| is at most 2^30).
inline SqScaleS SqMakeScaleS(int64_t scale) {
    // At 31 even the largest magnitude, 2^30, is just half a unit, a tie that goes to 0. At -31
    // any nonzero value saturates, so the clamp loses nothing and keeps the shift counts valid.
    const int k = static_cast<int>(scale > 31 ? 31 : scale < -31 ? -31 : scale);
    SqScaleS p{};
    p.k = k;
    if (k > 0) {
        p.cnt = _mm_cvtsi32_si128(k);
        p.mask = _mm_set1_epi32(static_cast<int>((1u << k) - 1));
        p.half = _mm_set1_epi32(static_cast<int>(1u << (k - 1)));
    } else if (k < 0) {
        const int m = -k;
        p.cnt = _mm_cvtsi32_si128(m);
        p.hiThr = _mm_set1_epi32(32767 >> m);
        // From m = 16 on this stays at -1, so a lane of -1 is not marked as under. It shifts to
        // -65536 or lower, and the caller's saturating pack brings it to -32768.
        p.loThr = _mm_set1_epi32(-32768 >> m);
    }
    return p;
}

inline int32_t SqScaleOneS(int32_t v, const SqScaleS& p) {
    int64_t r;
    if (p.k == 0) {
        r = v;
    } else if (p.k > 0) {
        // The arithmetic shift floors, so rem is never negative. With k = 2, -6 gives hi -2 and
        // rem 2, a tie with even hi, and stays at -2; -10 gives hi -3 and rem 2 and goes up to -2.
        const int32_t hi = v >> p.k;
        const uint32_t rem = static_cast<uint32_t>(v) & ((1u << p.k) - 1), half = 1u << (p.k - 1);
        r = static_cast<int64_t>(hi) + ((rem > half || (rem == half && (hi & 1))) ? 1 : 0);
    } else {
        // A 64-bit product holds even 2^30 * 2^31 = 2^61, so the limits below can be applied to
        // the exact value.
        r = static_cast<int64_t>(v) * (int64_t{1} << -p.k);
    }
    return static_cast<int32_t>(r > 32767 ? 32767 : r < -32768 ? -32768 : r);
}

// Results in [-2^31, 2^31); the caller packs with signed saturation.
inline __m128i SqScaleS4(__m128i v, const SqScaleS& p) {
    // Neither this path nor the one for k > 0 limits the result to 16 bits; that is left to the
    // pack in the caller.
    if (p.k == 0) return v;
    if (p.k > 0) {
        const __m128i hi = _mm_sra_epi32(v, p.cnt);
        const __m128i rem = _mm_and_si128(v, p.mask);
        const __m128i gt = _mm_cmpgt_epi32(rem, p.half);
        const __m128i eq = _mm_and_si128(_mm_cmpeq_epi32(rem, p.half), _mm_slli_epi32(hi, 31));
        return _mm_sub_epi32(hi, _mm_or_si128(gt, _mm_srai_epi32(eq, 31)));
    }
    const __m128i big = _mm_set1_epi32(32767), small = _mm_set1_epi32(-32768);
    const __m128i over = _mm_cmpgt_epi32(v, p.hiThr), under = _mm_cmpgt_epi32(p.loThr, v);
    __m128i r = _mm_sll_epi32(v, p.cnt);
    // Clears the lanes out of range before putting the limits in. Without this, 65536 shifted left
    // by 16 would wrap to 0 and be packed as 0 instead of 32767.
    r = _mm_or_si128(_mm_andnot_si128(_mm_or_si128(over, under), r), _mm_and_si128(over, big));
    return _mm_or_si128(r, _mm_and_si128(under, small));
}

#endif

#if PRIM_TARGET >= PRIM_TARGET_AVX

// Masks for the first n lanes of an 8-float vector.
inline __m256i SqLaneMask(int64_t n) {
    // Lane i is all ones when i < n: n = 3 sets lanes 0 to 2, and n = 8 sets the whole vector,
    // which the head of SqAvxKernel can ask for.
    const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i nn = _mm_set1_epi32(static_cast<int>(n));
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    return _mm256_cmpgt_epi32(_mm256_broadcastd_epi32(nn), idx);
#else
    // AVX without AVX2 has no 256-bit integer compare, so the two halves are compared with SSE
    // instructions and joined.
    const __m128i lo = _mm_cmpgt_epi32(nn, _mm256_castsi256_si128(idx));
    const __m128i hi = _mm_cmpgt_epi32(nn, _mm256_extractf128_si256(idx, 1));
    return _mm256_insertf128_si256(_mm256_castsi128_si256(lo), hi, 1);
#endif
}

inline void SqMasked(const float* s, float* d, int64_t n) {
    // The masked load and store leave the other lanes' memory alone, so a short rest neither reads
    // past the source nor overwrites what follows dst.
    const __m256i m = SqLaneMask(n);
    const __m256 v = _mm256_maskload_ps(s, m);
    _mm256_maskstore_ps(d, m, _mm256_mul_ps(v, v));
}

inline void SqOne8(const float* s, float* d) {
    const __m256 v = _mm256_loadu_ps(s);
    _mm256_storeu_ps(d, _mm256_mul_ps(v, v));
}

// The row kernel of the AVX builds: a head to dst's 64-byte boundary, then a
// streaming loop (fenced) or 32 / 16 elements a step, then 8 and a masked
// rest of 1 to 7.
inline void SqAvxKernel(const float* s, float* d, int32_t len, int32_t nonTemporal, int32_t pfDist) {
    int64_t n = len;
    const uintptr_t da = reinterpret_cast<uintptr_t>(d);
    if (da & 63) {
        // The elements up to the boundary, from 1 to 16: at byte offset 20 it is 16 - 5 = 11, done
        // as one full vector and a masked 3. A dst off a 4-byte boundary still ends up off the
        // 64-byte one, so later code must not assume it.
        int64_t h = 16 - static_cast<int64_t>((da & 63) >> 2);
        // A vector that ends before the boundary is finished in this head, and n = 0 then falls
        // through the loops below.
        if (h > n) h = n;
        if (h >= 8) {
            SqOne8(s, d);
            s += 8;
            d += 8;
            n -= 8;
            h -= 8;
        }
        if (h > 0) {
            SqMasked(s, d, h);
            s += h;
            d += h;
            n -= h;
        }
    }
    // The streaming store faults unless dst is on a 32-byte boundary. In-place calls take the
    // ordinary loops, since their destination lines have just been loaded into the cache anyway.
    if (nonTemporal && s != d && SqAligned(d, 4) && SqAligned(d, 32)) {
        for (; n >= 16; n -= 16, s += 16, d += 16) {
            // pfDist is in bytes, and a step of 16 floats is 64 bytes, so there is one hint for
            // each cache line.
            if (pfDist) _mm_prefetch(reinterpret_cast<const char*>(s) + pfDist, _MM_HINT_T0);
            const __m256 a = _mm256_loadu_ps(s), b = _mm256_loadu_ps(s + 8);
            _mm256_stream_ps(d, _mm256_mul_ps(a, a));
            _mm256_stream_ps(d + 8, _mm256_mul_ps(b, b));
        }
        // Streaming stores are weakly ordered. Without the fence another thread could see a later
        // flag from this one before it sees the data.
        _mm_sfence();
    } else if (SqAligned(s, 32)) {
        if (pfDist == 0) {
            // This loop issues no prefetch, so it runs only for distance 0. The 16-element loop
            // below then has at most one step left; with a distance set it does the whole run.
            for (; n >= 32; n -= 32, s += 32, d += 32) {
                const __m256 a = _mm256_load_ps(s), b = _mm256_load_ps(s + 8);
                const __m256 c = _mm256_load_ps(s + 16), e = _mm256_load_ps(s + 24);
                _mm256_storeu_ps(d, _mm256_mul_ps(a, a));
                _mm256_storeu_ps(d + 8, _mm256_mul_ps(b, b));
                _mm256_storeu_ps(d + 16, _mm256_mul_ps(c, c));
                _mm256_storeu_ps(d + 24, _mm256_mul_ps(e, e));
            }
        }
        for (; n >= 16; n -= 16, s += 16, d += 16) {
            if (pfDist) _mm_prefetch(reinterpret_cast<const char*>(s) + pfDist, _MM_HINT_T0);
            const __m256 a = _mm256_load_ps(s), b = _mm256_load_ps(s + 8);
            _mm256_storeu_ps(d, _mm256_mul_ps(a, a));
            _mm256_storeu_ps(d + 8, _mm256_mul_ps(b, b));
        }
    } else {
        for (; n >= 16; n -= 16, s += 16, d += 16) {
            if (pfDist) _mm_prefetch(reinterpret_cast<const char*>(s) + pfDist, _MM_HINT_T0);
            // With the source off a 32-byte boundary the same 16 elements are read in 16-byte
            // pieces. Each lane is squared on its own, so the results do not depend on the path
            // taken.
            const __m128 a = _mm_loadu_ps(s), b = _mm_loadu_ps(s + 4);
            const __m128 c = _mm_loadu_ps(s + 8), e = _mm_loadu_ps(s + 12);
            _mm_storeu_ps(d, _mm_mul_ps(a, a));
            _mm_storeu_ps(d + 4, _mm_mul_ps(b, b));
            _mm_storeu_ps(d + 8, _mm_mul_ps(c, c));
            _mm_storeu_ps(d + 12, _mm_mul_ps(e, e));
        }
    }
    // Each path above leaves at most 15 elements: 15 go as one full vector and a masked 7.
    if (n >= 8) {
        SqOne8(s, d);
        s += 8;
        d += 8;
        n -= 8;
    }
    if (n > 0) SqMasked(s, d, n);
}

#endif

#if PRIM_TARGET >= PRIM_TARGET_AVX2

// The public square of the AVX2 and AVX-512 builds: the source peeled to a
// 32-byte boundary, 32 elements a step, no streaming.
inline void SqAvx2Loop(const float* s, float* d, int32_t len) {
    int64_t n = len;
    if (SqAligned(s, 4)) {
        // A source 20 bytes past a 32-byte boundary takes three elements to reach the next one.
        // dst moves along by the same count and may stay unaligned, hence the unaligned stores.
        while (n > 0 && !SqAligned(s, 32)) {
            const float v = Ld(s++);
            St(d++, v * v);
            --n;
        }
    }
    for (; n >= 32; n -= 32, s += 32, d += 32) {
        for (int k = 0; k < 32; k += 8) {
            const __m256 v = _mm256_loadu_ps(s + k);
            _mm256_storeu_ps(d + k, _mm256_mul_ps(v, v));
        }
    }
    // Up to 31 elements arrive here, which makes at most three full vectors and a masked rest of 1
    // to 7.
    for (; n >= 8; n -= 8, s += 8, d += 8) SqOne8(s, d);
    if (n > 0) SqMasked(s, d, n);
}

#endif

}  // namespace
}  // namespace PRIM_NS

#if PRIM_TARGET <= PRIM_TARGET_SSE4

// The exported kernels do not test the pointers. In this one a len of 0 or less writes nothing.
extern "C" void PRIM_FN(primVecSquareKernel32f)(const float* src, float* dst, int32_t len) {
    PRIM_NS::SqSseKernel32f(src, dst, len);
}
// len counts complex elements, so 2 * len floats are read and written.
extern "C" void PRIM_FN(primVecSquareKernel32fc)(const float* src, float* dst, int32_t len) {
    PRIM_NS::SqSseKernel32fc(src, dst, len);
}
extern "C" void PRIM_FN(primVecSquareKernel64f)(const double* src, double* dst, int32_t len) {
    PRIM_NS::SqSseKernel64f(src, dst, len);
}
extern "C" void PRIM_FN(primVecSquareKernel64fc)(const double* src, double* dst, int32_t len) {
    PRIM_NS::SqSseKernel64fc(src, dst, len);
}

#endif

#if PRIM_TARGET == PRIM_TARGET_SSE4

extern "C" void primVecSquareScaledKernel8u_sse4(const uint8_t* src, uint8_t* dst, int32_t len, int32_t scale) {
    // Squares below 2^16: from scale 17 on every result is 0.
    if (scale > 16) {
        // len turns into an unsigned byte count here, so it must not be negative.
        __builtin_memset(dst, 0, static_cast<uint32_t>(len));
        return;
    }
    // Scale 16 still has to be computed: 255 * 255 = 65025 is more than half of 2^16 and gives 1.
    const PRIM_NS::SqScaleU p = PRIM_NS::SqMakeScaleU(scale, 255);
    int64_t n = len, i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i w[4] = {_mm_cvtepu8_epi32(x), _mm_cvtepu8_epi32(_mm_srli_si128(x, 4)),
                              _mm_cvtepu8_epi32(_mm_srli_si128(x, 8)), _mm_cvtepu8_epi32(_mm_srli_si128(x, 12))};
        __m128i r[4];
        for (int q = 0; q < 4; ++q) r[q] = PRIM_NS::SqScaleU4(_mm_mullo_epi32(w[q], w[q]), p);
        // The lanes are already limited to 255, so both packs only narrow them and keep their
        // order.
        const __m128i lo = _mm_packus_epi32(r[0], r[1]), hi = _mm_packus_epi32(r[2], r[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi16(lo, hi));
    }
    for (; i < n; ++i) dst[i] = static_cast<uint8_t>(PRIM_NS::SqScaleOneU(uint32_t{src[i]} * src[i], p));
}

extern "C" void primVecSquareScaledKernel16u_sse4(const uint16_t* src, uint16_t* dst, int32_t len, int32_t scale) {
    // At scale 33 half a unit is 2^32, more than any 16u square, so the result can only be 0.
    if (scale > 32) {
        __builtin_memset(dst, 0, static_cast<uint64_t>(len) * 2);
        return;
    }
    const PRIM_NS::SqScaleU p = PRIM_NS::SqMakeScaleU(scale, 65535);
    int64_t n = len, i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i a = _mm_cvtepu16_epi32(x), b = _mm_cvtepu16_epi32(_mm_srli_si128(x, 8));
        // The square of 65535 fills all 32 bits, top bit included, which is why SqScaleU4 has to
        // treat its lanes as unsigned.
        const __m128i ra = PRIM_NS::SqScaleU4(_mm_mullo_epi32(a, a), p);
        const __m128i rb = PRIM_NS::SqScaleU4(_mm_mullo_epi32(b, b), p);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi32(ra, rb));
    }
    for (; i < n; ++i) {
        // Widened to unsigned first: a product of two uint16_t values is computed in int, which
        // 65535 * 65535 would overflow.
        const uint32_t x = PRIM_NS::Ld(src + i);
        PRIM_NS::St(dst + i, static_cast<uint16_t>(PRIM_NS::SqScaleOneU(x * x, p)));
    }
}

extern "C" void primVecSquareScaledKernel16s_sse4(const int16_t* src, int16_t* dst, int32_t len, int32_t scale) {
    // Squares at most 2^30: from scale 31 on every result is 0.
    if (scale > 30) {
        __builtin_memset(dst, 0, static_cast<uint64_t>(len) * 2);
        return;
    }
    // Scale 30 is still computed, as -32768 squared is 2^30 and gives 1. A square is never
    // negative, so the unsigned scaling serves with 32767 as its limit.
    const PRIM_NS::SqScaleU p = PRIM_NS::SqMakeScaleU(scale, 32767);
    int64_t n = len, i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i a = _mm_cvtepi16_epi32(x), b = _mm_cvtepi16_epi32(_mm_srli_si128(x, 8));
        const __m128i ra = PRIM_NS::SqScaleU4(_mm_mullo_epi32(a, a), p);
        const __m128i rb = PRIM_NS::SqScaleU4(_mm_mullo_epi32(b, b), p);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(ra, rb));
    }
    for (; i < n; ++i) {
        const int32_t x = PRIM_NS::Ld(src + i);
        PRIM_NS::St(dst + i, static_cast<int16_t>(PRIM_NS::SqScaleOneU(static_cast<uint32_t>(x * x), p)));
    }
}

// (re^2 - im^2, 2 re im) for scales -16..31; the imaginary part is re im
// brought by scale - 1, so no lane overflows.
extern "C" void primVecSquareScaledKernel16sc_sse4(const int16_t* src, int16_t* dst, int32_t len, int32_t scale) {
    const PRIM_NS::SqScaleS pr = PRIM_NS::SqMakeScaleS(scale);
    // 2 re im * 2^-scale equals re im * 2^-(scale - 1): re = 3, im = 5 at scale 1 gives 15 with no
    // shift at all. The subtraction is done in 64 bits so that the smallest scale does not wrap.
    const PRIM_NS::SqScaleS pi = PRIM_NS::SqMakeScaleS(int64_t{scale} - 1);
    int64_t n = len, i = 0;
    // Multiply-adds against lanes masked to the real or the imaginary part:
    // re re, im im and re im, each at most 2^30 in magnitude.
    const __m128i reOnly = _mm_setr_epi16(-1, 0, -1, 0, -1, 0, -1, 0);
    for (; i + 4 <= n; i += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        const __m128i re = _mm_and_si128(v, reOnly), im = _mm_andnot_si128(reOnly, v);
        // Each multiply-add sums two neighbouring products, and the masked factor makes one of
        // them zero, which leaves re re and im im alone in their lanes.
        const __m128i real = _mm_sub_epi32(_mm_madd_epi16(re, v), _mm_madd_epi16(im, v));
        // 0xB1 swaps the two 16-bit halves of each pair, so re lines up with im and the
        // multiply-add below yields re im.
        const __m128i swapped = _mm_shufflelo_epi16(_mm_shufflehi_epi16(v, 0xB1), 0xB1);
        const __m128i imag = _mm_madd_epi16(re, swapped);
        const __m128i rr = PRIM_NS::SqScaleS4(real, pr), ri = PRIM_NS::SqScaleS4(imag, pi);
        const __m128i lo = _mm_unpacklo_epi32(rr, ri), hi = _mm_unpackhi_epi32(rr, ri);
        // This saturating pack is what limits the results to 16 bits, on the paths where SqScaleS4
        // does not.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * i), _mm_packs_epi32(lo, hi));
    }
    for (; i < n; ++i) {
        const int32_t re = PRIM_NS::Ld(src + 2 * i), im = PRIM_NS::Ld(src + 2 * i + 1);
        PRIM_NS::St(dst + 2 * i, static_cast<int16_t>(PRIM_NS::SqScaleOneS(re * re - im * im, pr)));
        PRIM_NS::St(dst + 2 * i + 1, static_cast<int16_t>(PRIM_NS::SqScaleOneS(re * im, pi)));
    }
}

#endif

#if PRIM_TARGET >= PRIM_TARGET_AVX

extern "C" void PRIM_FN(primVecSquareKernel32f)(const float* src, float* dst, int32_t len, int32_t nonTemporal,
                                                int32_t prefetchDistance) {
    // nonTemporal is a flag and prefetchDistance a number of bytes, where 0 turns the hints off.
    PRIM_NS::SqAvxKernel(src, dst, len, nonTemporal, prefetchDistance);
}

#endif

#if PRIM_TARGET == PRIM_TARGET_AVX

// Traffic in 64 bits, so long vectors do not wrap into the short case.
extern "C" void primVecSquareSetup32f_avx(const float* src, float* dst, int32_t len) {
    // Counts 4 bytes read and 4 written per element: prefetching starts above 4096 elements and
    // streaming above 524288. In 32 bits a len of 2^29 would give 2^32 and wrap to 0.
    const int64_t bytes = int64_t{8} * len;
    primVecSquareKernel32f_avx(src, dst, len, bytes > 0x400000 ? 1 : 0, bytes > 0x8000 ? 256 : 0);
}

#endif

extern "C" PrimStatus PRIM_FN(primVecSquare32f)(const float* src, float* dst, int32_t len) {
    // The pointers are tested before the length, so a call with both wrong reports the null
    // pointer.
    if (!src || !dst) return kPrimErrNullPointer;
    if (len < 1) return kPrimErrSize;
#if PRIM_TARGET <= PRIM_TARGET_SSE4
    PRIM_FN(primVecSquareKernel32f)(src, dst, len);
#elif PRIM_TARGET == PRIM_TARGET_AVX
    primVecSquareSetup32f_avx(src, dst, len);
#else
    PRIM_NS::SqAvx2Loop(src, dst, len);
#endif
    return kPrimOk;
}
