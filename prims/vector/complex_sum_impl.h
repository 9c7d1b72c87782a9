// The complex sums of the SSE builds. Every addition is written out in the
// order it is meant to happen; nothing here may be reassociated.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/vector/prim_vector_complex_sum.h"
#include "prims/vector/prim_vector_ops.h"

#if PRIM_TARGET <= PRIM_TARGET_SSE4

namespace PRIM_NS {
namespace complex_sum {

static inline double Widen(const float* p) {
    float f;
    std::memcpy(&f, p, 4);
    return double(f);
}

static inline double LoadD(const double* p) {
    double d;
    std::memcpy(&d, p, 8);
    return d;
}

// The float stream re0, im0, re1, ... through the fast sum's peel and
// blocks; each part keeps its own double accumulator.
static void Fast(const float* p, int32_t length, double* sum) {
    double acc[2] = {0.0, 0.0};
    int64_t n = 2 * int64_t(length > 0 ? length : 0);
    int part = 0;
    const bool aligned = (reinterpret_cast<uintptr_t>(p) & 3) == 0;
    auto block = [&](int64_t count) {
        float sums[2];
        if (aligned)
            PRIM_FN(primVecSumBlock32fAligned)(&p, count, sums);
        else
            PRIM_FN(primVecSumBlock32fUnaligned)(&p, count, sums);
        acc[part] = acc[part] + double(sums[0]);
        acc[part ^ 1] = acc[part ^ 1] + double(sums[1]);
    };
    while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 12) != 0) {
        acc[part] = acc[part] + Widen(p);
        ++p;
        part ^= 1;
        --n;
    }
    if (n > 0) {
        for (; n >= 32768; n -= 32768) block(32768);
        block(n);
    }
    sum[0] = acc[0];
    sum[1] = acc[1];
}

// Both parts of an element widened into one (re, im) pair.
static inline __m128d WidenPair(const float* p) {
    return _mm_cvtps_pd(_mm_castpd_ps(_mm_set_sd(LoadD(reinterpret_cast<const double*>(p)))));
}

static void Accurate(const float* p, int32_t length, double* sum) {
    __m128d c0 = _mm_setzero_pd(), c1 = c0, c2 = c0, c3 = c0;
    int64_t n = length > 0 ? length : 0;
    if (n >= 4) {
        for (; n >= 4; n -= 4, p += 8) {
            c0 = _mm_add_pd(c0, WidenPair(p));
            c1 = _mm_add_pd(c1, WidenPair(p + 2));
            c2 = _mm_add_pd(c2, WidenPair(p + 4));
            c3 = _mm_add_pd(c3, WidenPair(p + 6));
        }
        c0 = _mm_add_pd(c0, c2);
        c1 = _mm_add_pd(c1, c3);
    }
    if (n >= 2) {
        c0 = _mm_add_pd(c0, WidenPair(p));
        c1 = _mm_add_pd(c1, WidenPair(p + 2));
        p += 4;
        n -= 2;
    }
    if (n >= 1) c0 = _mm_add_pd(c0, WidenPair(p));
    _mm_storeu_pd(sum, _mm_add_pd(c0, c1));
}

// 16-byte units: the elements, or, from an address with bit 3 set, the
// pairs (im k, re k+1) after the first real part, which starts the real sum
// unchanged.
static void Sum64(const double* p, int32_t length, double* sum) {
    if (length < 1) {
        sum[0] = sum[1] = 0.0;
        return;
    }
    const bool shifted = (reinterpret_cast<uintptr_t>(p) & 8) != 0;
    __m128d u0 = _mm_setzero_pd();
    int64_t units = length;
    double lastIm = 0.0;
    if (shifted) {
        u0 = _mm_set_pd(LoadD(p), 0.0);  // the real lane of a shifted unit is lane 1
        lastIm = LoadD(p + 2 * int64_t(length) - 1);
        ++p;
        units = int64_t(length) - 1;
    }
    if ((reinterpret_cast<uintptr_t>(p) & 15) == 0) {
        int64_t n = units;
        if (n >= 4) {
            __m128d u1 = _mm_setzero_pd(), u2 = u1, u3 = u1;
            for (; n >= 4; n -= 4, p += 8) {
                u0 = _mm_add_pd(u0, _mm_load_pd(p));
                u1 = _mm_add_pd(u1, _mm_load_pd(p + 2));
                u2 = _mm_add_pd(u2, _mm_load_pd(p + 4));
                u3 = _mm_add_pd(u3, _mm_load_pd(p + 6));
            }
            u0 = _mm_add_pd(u0, u2);
            u1 = _mm_add_pd(u1, u3);
            u0 = _mm_add_pd(u0, u1);
        }
        if (n >= 2) {
            u0 = _mm_add_pd(u0, _mm_load_pd(p));
            u0 = _mm_add_pd(u0, _mm_load_pd(p + 2));
            p += 4;
            n -= 2;
        }
        if (n >= 1) u0 = _mm_add_pd(u0, _mm_load_pd(p));
    } else {
        for (int64_t k = 0; k < units; ++k, p += 2) u0 = _mm_add_pd(u0, _mm_loadu_pd(p));
    }
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, u0);
    if (shifted) {
        sum[0] = lanes[1];
        sum[1] = lanes[0] + lastIm;
    } else {
        sum[0] = lanes[0];
        sum[1] = lanes[1];
    }
}

}  // namespace complex_sum
}  // namespace PRIM_NS

extern "C" {

void PRIM_FN(primVecSumFast32fc)(const Prim32fc* src, int32_t length, double* sum) {
    PRIM_NS::complex_sum::Fast(reinterpret_cast<const float*>(src), length, sum);
}
void PRIM_FN(primVecSumAccurate32fc)(const Prim32fc* src, int32_t length, double* sum) {
    PRIM_NS::complex_sum::Accurate(reinterpret_cast<const float*>(src), length, sum);
}
void PRIM_FN(primVecSum64fc)(const Prim64fc* src, int32_t length, double* sum) {
    PRIM_NS::complex_sum::Sum64(reinterpret_cast<const double*>(src), length, sum);
}

}  // extern "C"

#endif
