// Lane rules of the threshold family, shared by the image and the vector
// kernels: per element type, the masks of the two sides, the minimum and the
// maximum, and the three kinds built on them. Everything works on 16-byte
// vectors held as __m128i whatever the element type, with the element always
// the first operand of a float comparison or minimum, so that NaNs and equal
// zeros resolve the same way in every build.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"

namespace PRIM_NS {
namespace threshold {

// Bits of a where m is set, of b elsewhere.
static inline __m128i Select(__m128i m, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
}

struct Lanes8u {
    using T = uint8_t;
    // x > l and x < l, unsigned: x <= l exactly when min(x, l) == x.
    static __m128i Above(__m128i x, __m128i l) {
        return _mm_xor_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, l), x), _mm_set1_epi32(-1));
    }
    static __m128i Below(__m128i x, __m128i l) {
        return _mm_xor_si128(_mm_cmpeq_epi8(_mm_max_epu8(x, l), x), _mm_set1_epi32(-1));
    }
    static __m128i Min(__m128i x, __m128i l) { return _mm_min_epu8(x, l); }
    static __m128i Max(__m128i x, __m128i l) { return _mm_max_epu8(x, l); }
};

struct Lanes16s {
    using T = int16_t;
    static __m128i Above(__m128i x, __m128i l) { return _mm_cmpgt_epi16(x, l); }
    static __m128i Below(__m128i x, __m128i l) { return _mm_cmpgt_epi16(l, x); }
    static __m128i Min(__m128i x, __m128i l) { return _mm_min_epi16(x, l); }
    static __m128i Max(__m128i x, __m128i l) { return _mm_max_epi16(x, l); }
};

struct Lanes32s {
    using T = int32_t;
    static __m128i Above(__m128i x, __m128i l) { return _mm_cmpgt_epi32(x, l); }
    static __m128i Below(__m128i x, __m128i l) { return _mm_cmpgt_epi32(l, x); }
    static __m128i Min(__m128i x, __m128i l) { return Select(_mm_cmpgt_epi32(x, l), l, x); }
    static __m128i Max(__m128i x, __m128i l) { return Select(_mm_cmpgt_epi32(l, x), l, x); }
};

// Ordered comparisons: the upper side replaces where l < x, the lower side
// where NOT(l <= x), so a NaN element is kept above and replaced below, and a
// NaN level replaces nothing above and everything below. Minimum and maximum
// return the level where either is NaN or both are equal.
struct Lanes32f {
    using T = float;
    static __m128 F(__m128i v) { return _mm_castsi128_ps(v); }
    static __m128i I(__m128 v) { return _mm_castps_si128(v); }
    static __m128i Above(__m128i x, __m128i l) { return I(_mm_cmplt_ps(F(l), F(x))); }
    static __m128i Below(__m128i x, __m128i l) { return I(_mm_cmpnle_ps(F(l), F(x))); }
    static __m128i Min(__m128i x, __m128i l) { return I(_mm_min_ps(F(x), F(l))); }
    static __m128i Max(__m128i x, __m128i l) { return I(_mm_max_ps(F(x), F(l))); }
};

struct Lanes64f {
    using T = double;
    static __m128d F(__m128i v) { return _mm_castsi128_pd(v); }
    static __m128i I(__m128d v) { return _mm_castpd_si128(v); }
    static __m128i Above(__m128i x, __m128i l) { return I(_mm_cmplt_pd(F(l), F(x))); }
    static __m128i Below(__m128i x, __m128i l) { return I(_mm_cmpnle_pd(F(l), F(x))); }
    static __m128i Min(__m128i x, __m128i l) { return I(_mm_min_pd(F(x), F(l))); }
    static __m128i Max(__m128i x, __m128i l) { return I(_mm_max_pd(F(x), F(l))); }
};

// The kinds. Each takes the element vector and its argument vectors, in the
// order of the kernels' arguments.

// Clip to the level: a[0] the level.
template <class Ln, bool kUpper>
struct ToLevelOp {
    using Lanes = Ln;
    static constexpr int kArgs = 1;
    static __m128i Apply(__m128i x, const __m128i* a) { return kUpper ? Ln::Min(x, a[0]) : Ln::Max(x, a[0]); }
};

// Replace by a value on one side, strictly: a[0] the level, a[1] the value.
template <class Ln, bool kUpper>
struct ToValueOp {
    using Lanes = Ln;
    static constexpr int kArgs = 2;
    static __m128i Apply(__m128i x, const __m128i* a) {
        return Select(kUpper ? Ln::Above(x, a[0]) : Ln::Below(x, a[0]), a[1], x);
    }
};

// Two-sided, upper pair first: a = levelGT, valueGT, levelLT, valueLT. Above
// levelGT wins over below levelLT, so levels in the wrong order never mix
// the two values.
template <class Ln>
struct TwoSidedOp {
    using Lanes = Ln;
    static constexpr int kArgs = 4;
    static __m128i Apply(__m128i x, const __m128i* a) {
        return Select(Ln::Above(x, a[0]), a[1], Select(Ln::Below(x, a[2]), a[3], x));
    }
};

// Symmetric clamp: a[0] the level L, a[1] the lower bound N = 0 - L;
// y = max(min(x, L), N) with the element first in both steps.
template <class Ln>
struct ClampOp {
    using Lanes = Ln;
    static constexpr int kArgs = 2;
    static __m128i Apply(__m128i x, const __m128i* a) { return Ln::Max(Ln::Min(x, a[0]), a[1]); }
};

}  // namespace threshold
}  // namespace PRIM_NS
