// Float-sum path of the border convolution for 8u, 16s and 16u data. SSE
// builds: the row accumulators, the generic 2-D 32f kernels and the row-pair
// path of the drivers. Every build: the drivers' direct loop, whose order of
// additions and conversion are the same everywhere, so all builds write the
// same bytes for it.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "prims/conv/prim_conv_internal.h"
#include "prims/core/prim_build.h"
#include "prims/vector/prim_vector_convert.h"
#include "prims/vector/prim_vector_ops.h"

namespace PRIM_NS {
namespace {

typedef float FsV4 __attribute__((vector_size(16)));

inline float fsLd(const float* p) {
    float v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void fsSt(float* p, float v) { std::memcpy(p, &v, 4); }

// Sum of the four lanes as (l0 + l2) + (l1 + l3).
inline float fsFold(FsV4 v) { return (v[0] + v[2]) + (v[1] + v[3]); }

// ---------------------------------------------------------------- direct loop

template <class T>
struct FsLimits;
template <>
struct FsLimits<uint8_t> {
    static constexpr float kHi = 255.f, kLo = 0.f;
};
template <>
struct FsLimits<uint16_t> {
    static constexpr float kHi = 65535.f, kLo = 0.f;
};
template <>
struct FsLimits<int16_t> {
    static constexpr float kHi = 32767.f, kLo = -32768.f;
};

// A float sum to the type: saturation first (NaN fails both tests and gives
// 0), then the spec's rounding mode; any other mode gives 0. The additions of
// one half are done in double, so they are exact.
template <class T>
inline T fsRound(float v, int32_t mode) {
    if (v >= FsLimits<T>::kHi) return T(FsLimits<T>::kHi);
    if (v <= FsLimits<T>::kLo) return T(FsLimits<T>::kLo);
    if (v != v) return T(0);
    const double d = v;
    switch (mode) {
        case 0: return T(int32_t(v));
        case 1: {
            if (v > 0.5f) {
                int32_t c = int32_t(d + 0.5);
                if ((c & 1) && double(c) - d == 0.5) --c;
                return T(c);
            }
            if (v < -0.5f) {
                int32_t c = int32_t(d - 0.5);
                if ((c & 1) && double(c) - d == -0.5) ++c;
                return T(c);
            }
            return T(0);
        }
        case 2: return T(v >= 0.f ? int32_t(d + 0.5) : int32_t(d - 0.5));
        default: return T(0);
    }
}

// Four samples s[0], s[C], s[2C], s[3C] as floats.
template <class T, int C>
inline FsV4 fsGather(const T* s) {
    return FsV4{float(s[0]), float(s[C]), float(s[2 * C]), float(s[3 * C])};
}

// The kernel as given, row r tap j: rev read backwards.
inline FsV4 fsTaps4(const float* revLast, int64_t t) {
    return FsV4{revLast[-t], revLast[-t - 1], revLast[-t - 2], revLast[-t - 3]};
}

// One output sample of the direct loop (channel c of the pixel whose window
// starts at `win`). One channel, 8u: per kernel row, blocks of eight taps in
// two partial vectors, the running sum entering lane 0 of the first, folded
// at the end of the row, the rest of the row's taps added one by one. One
// channel, 16-bit: the two vectors and a scalar sum of the leftover taps run
// over all rows, folded once at the end. Three and four channels: per row,
// blocks of four in one vector started with the running sum, folded, then the
// leftover taps.
template <class T, int C>
inline float fsDirectSum(const uint8_t* win, int64_t step, const float* revLast, int32_t kw, int32_t kh) {
    constexpr bool k8u = sizeof(T) == 1;
    if constexpr (C == 1 && k8u) {
        float run = 0.f;
        const int32_t nb = kw / 8;
        for (int32_t r = 0; r < kh; ++r) {
            const T* s = reinterpret_cast<const T*>(win + r * step);
            const int64_t t0 = int64_t(r) * kw;
            if (nb > 0) {
                FsV4 a = {run, 0.f, 0.f, 0.f}, b = {0.f, 0.f, 0.f, 0.f};
                for (int32_t k = 0; k < nb; ++k) {
                    a = a + fsGather<T, 1>(s + 8 * k) * fsTaps4(revLast, t0 + 8 * k);
                    b = b + fsGather<T, 1>(s + 8 * k + 4) * fsTaps4(revLast, t0 + 8 * k + 4);
                }
                run = fsFold(a + b);
            }
            for (int32_t j = 8 * nb; j < kw; ++j) run = run + float(s[j]) * revLast[-(t0 + j)];
        }
        return run;
    } else if constexpr (C == 1) {
        FsV4 a = {0.f, 0.f, 0.f, 0.f}, b = a;
        float sc = 0.f;
        const int32_t nb = kw / 8;
        for (int32_t r = 0; r < kh; ++r) {
            const T* s = reinterpret_cast<const T*>(win + r * step);
            const int64_t t0 = int64_t(r) * kw;
            for (int32_t k = 0; k < nb; ++k) {
                a = a + fsGather<T, 1>(s + 8 * k) * fsTaps4(revLast, t0 + 8 * k);
                b = b + fsGather<T, 1>(s + 8 * k + 4) * fsTaps4(revLast, t0 + 8 * k + 4);
            }
            for (int32_t j = 8 * nb; j < kw; ++j) sc = sc + float(s[j]) * revLast[-(t0 + j)];
        }
        return fsFold(a + b) + sc;
    } else {
        float run = 0.f;
        const int32_t nb = kw / 4;
        for (int32_t r = 0; r < kh; ++r) {
            const T* s = reinterpret_cast<const T*>(win + r * step);
            const int64_t t0 = int64_t(r) * kw;
            if (nb > 0) {
                FsV4 a = {run, 0.f, 0.f, 0.f};
                for (int32_t k = 0; k < nb; ++k) a = a + fsGather<T, C>(s + 4 * C * k) * fsTaps4(revLast, t0 + 4 * k);
                run = fsFold(a);
            }
            for (int32_t j = 4 * nb; j < kw; ++j) run = run + float(s[C * j]) * revLast[-(t0 + j)];
        }
        return run;
    }
}

template <class T, int C>
void fsDirect(const uint8_t* origin, int64_t srcStep, uint8_t* dst, int64_t dstStep, int32_t width, int32_t height,
              const PrimFilterBorderSpec* spec, bool addOffset, float offset) {
    const int32_t kw = spec->kernelWidth, kh = spec->kernelHeight;
    const float* revLast = spec->kernelReversed + (int64_t(kw) * kh - 1);
    const int32_t mode = spec->roundMode;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* srow = origin + y * srcStep;
        T* drow = reinterpret_cast<T*>(dst + y * dstStep);
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < C; ++c) {
                float v = fsDirectSum<T, C>(srow + (int64_t(x) * C + c) * int64_t(sizeof(T)), srcStep, revLast, kw, kh);
                if (addOffset) v = v + offset;
                drow[int64_t(x) * C + c] = fsRound<T>(v, mode);
            }
    }
}

#if PRIM_TARGET <= PRIM_TARGET_SSE4
// ---------------------------------------------------------------- accumulators

// Widening of a group of four samples, a pair and a last single sample into
// 32-bit lanes converted to float (16s as value * 65536).
template <class T>
struct FsWiden;
template <>
struct FsWiden<uint8_t> {
    static __m128 group(const uint8_t* p) {
        int32_t v;
        std::memcpy(&v, p, 4);
        const __m128i m = _mm_setr_epi8(0, -1, -1, -1, 1, -1, -1, -1, 2, -1, -1, -1, 3, -1, -1, -1);
        return _mm_cvtepi32_ps(_mm_shuffle_epi8(_mm_cvtsi32_si128(v), m));
    }
    static __m128 pair(const uint8_t* p) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        const __m128i m = _mm_setr_epi8(0, -1, -1, -1, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
        return _mm_cvtepi32_ps(_mm_shuffle_epi8(_mm_cvtsi32_si128(v), m));
    }
    // The two bytes that end at the sample, so a row ending there is safe.
    static __m128 last(const uint8_t* p) {
        uint16_t v;
        std::memcpy(&v, p - 1, 2);
        const __m128i m = _mm_setr_epi8(1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
        return _mm_cvtepi32_ps(_mm_shuffle_epi8(_mm_cvtsi32_si128(v), m));
    }
};
template <bool Signed>
struct FsWiden16 {
    static __m128 lanes(__m128i x) {
        const __m128i z = _mm_setzero_si128();
        return _mm_cvtepi32_ps(Signed ? _mm_unpacklo_epi16(z, x) : _mm_unpacklo_epi16(x, z));
    }
    template <class T>
    static __m128 group(const T* p) {
        return lanes(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
    template <class T>
    static __m128 pair(const T* p) {
        int32_t v;
        std::memcpy(&v, p, 4);
        return lanes(_mm_cvtsi32_si128(v));
    }
    template <class T>
    static __m128 last(const T* p) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return lanes(_mm_cvtsi32_si128(v));
    }
};
template <>
struct FsWiden<uint16_t> : FsWiden16<false> {};
template <>
struct FsWiden<int16_t> : FsWiden16<true> {};

// Left-to-right sum of the products, from the first product or from s.
template <int B>
inline __m128 fsChain(const __m128* p) {
    __m128 s = p[0];
    for (int t = 1; t < B; ++t) s = _mm_add_ps(s, p[t]);
    return s;
}
template <int B>
inline __m128 fsChainFrom(__m128 s, const __m128* p) {
    for (int t = 0; t < B; ++t) s = _mm_add_ps(s, p[t]);
    return s;
}
// The paired form of an adding block: five taps bring s in after the third
// product.
template <int B>
inline __m128 fsPairAdd(__m128 s, const __m128* p) {
    if constexpr (B == 5) {
        return _mm_add_ps(_mm_add_ps(_mm_add_ps(fsChain<3>(p), s), p[3]), p[4]);
    } else {
        return fsChainFrom<B>(s, p);
    }
}

// One pass of a B-tap block over the G grouped sums; src and k at the block's
// first tap.
template <class T, int C, int B>
void fsBlock(const T* src, float* sums, int64_t G, const float* k, bool store) {
    __m128 tap[B];
    for (int t = 0; t < B; ++t) tap[t] = _mm_load_ps(k + 4 * t);
    for (int64_t x = 0; x < G; x += 4) {
        __m128 p[B];
        for (int t = 0; t < B; ++t) p[t] = _mm_mul_ps(FsWiden<T>::group(src + x + t * C), tap[t]);
        _mm_store_ps(sums + x, store ? fsChain<B>(p) : fsChainFrom<B>(_mm_load_ps(sums + x), p));
    }
}

template <class T, int C, int B>
void fsBlockPair(const T* src, float* sa, float* sb, int64_t G, const float* ka, const float* kb, bool storeB) {
    __m128 ta[B], tb[B];
    for (int t = 0; t < B; ++t) {
        ta[t] = _mm_load_ps(ka + 4 * t);
        tb[t] = _mm_load_ps(kb + 4 * t);
    }
    for (int64_t x = 0; x < G; x += 4) {
        __m128 pa[B], pb[B];
        for (int t = 0; t < B; ++t) {
            const __m128 v = FsWiden<T>::group(src + x + t * C);
            pa[t] = _mm_mul_ps(v, ta[t]);
            pb[t] = _mm_mul_ps(v, tb[t]);
        }
        _mm_store_ps(sa + x, fsPairAdd<B>(_mm_load_ps(sa + x), pa));
        _mm_store_ps(sb + x, storeB ? fsChain<B>(pb) : fsPairAdd<B>(_mm_load_ps(sb + x), pb));
    }
}

// The block plan: 3 and 5 alone; else fours, with a last block of 2, 3 or 5
// where that many taps are left.
template <class F>
inline void fsPlan(int32_t W, F&& block) {
    if (W == 3 || W == 5) {
        block(0, W);
        return;
    }
    int32_t f = 0;
    for (;;) {
        block(f, 4);
        f += 4;
        const int32_t R = W - f;
        if (R == 0) return;
        if (R == 2 || R == 3 || R == 5) {
            block(f, R);
            return;
        }
    }
}

// A tail element or pair over the whole kernel row, from +0, s added last.
template <class T, int C>
inline __m128 fsTailSum(const T* src, const float* k, int32_t W, bool pair) {
    __m128 t = _mm_setzero_ps();
    for (int32_t j = 0; j < W; ++j) {
        const __m128 v = pair ? FsWiden<T>::pair(src + j * C) : FsWiden<T>::last(src + j * C);
        t = _mm_add_ps(t, _mm_mul_ps(v, _mm_load_ps(k + 4 * j)));
    }
    return t;
}

inline __m128 fsTailLoad(const float* s, bool pair) {
    return pair ? _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(s))) : _mm_load_ss(s);
}
inline void fsTailStore(float* s, __m128 v, bool pair) {
    if (pair)
        _mm_store_sd(reinterpret_cast<double*>(s), _mm_castps_pd(v));
    else
        _mm_store_ss(s, v);
}

template <class T, int C>
void fsAcc(const T* src, float* sums, int64_t count, const float* kernel, int32_t W, int32_t mode) {
    const int64_t G = count & ~int64_t(3);
    bool first = true;
    fsPlan(W, [&](int32_t f, int32_t B) {
        const bool store = first && mode == 0;
        first = false;
        const T* s = src + int64_t(f) * C;
        const float* k = kernel + 4 * int64_t(f);
        switch (B) {
            case 2: fsBlock<T, C, 2>(s, sums, G, k, store); break;
            case 3: fsBlock<T, C, 3>(s, sums, G, k, store); break;
            case 4: fsBlock<T, C, 4>(s, sums, G, k, store); break;
            default: fsBlock<T, C, 5>(s, sums, G, k, store); break;
        }
    });
    for (int64_t x = G; x < count;) {
        const bool pair = count - x >= 2;
        __m128 t = fsTailSum<T, C>(src + x, kernel, W, pair);
        if (mode != 0) t = _mm_add_ps(t, fsTailLoad(sums + x, pair));
        fsTailStore(sums + x, t, pair);
        x += pair ? 2 : 1;
    }
}

template <class T, int C>
void fsAccPair(const T* src, float* sa, float* sb, int64_t count, const float* ka, const float* kb, int32_t W,
               int32_t mode) {
    const int64_t G = count & ~int64_t(3);
    bool first = true;
    fsPlan(W, [&](int32_t f, int32_t B) {
        const bool storeB = first && mode == 1;
        first = false;
        const T* s = src + int64_t(f) * C;
        const float* a = ka + 4 * int64_t(f);
        const float* b = kb + 4 * int64_t(f);
        switch (B) {
            case 2: fsBlockPair<T, C, 2>(s, sa, sb, G, a, b, storeB); break;
            case 3: fsBlockPair<T, C, 3>(s, sa, sb, G, a, b, storeB); break;
            case 4: fsBlockPair<T, C, 4>(s, sa, sb, G, a, b, storeB); break;
            default: fsBlockPair<T, C, 5>(s, sa, sb, G, a, b, storeB); break;
        }
    });
    for (int64_t x = G; x < count;) {
        const bool pair = count - x >= 2;
        const __m128 ta = fsTailSum<T, C>(src + x, ka, W, pair);
        const __m128 tb = fsTailSum<T, C>(src + x, kb, W, pair);
        fsTailStore(sa + x, _mm_add_ps(ta, fsTailLoad(sa + x, pair)), pair);
        fsTailStore(sb + x, mode == 1 ? tb : _mm_add_ps(tb, fsTailLoad(sb + x, pair)), pair);
        x += pair ? 2 : 1;
    }
}

// ---------------------------------------------------------------- generic 2-D 32f

template <int C, bool Alpha>
int64_t fsGeneric(const float* src, intptr_t srcStep, float* dst, intptr_t dstStep, int32_t width, int32_t height,
                  const float* kernelLast, int32_t kw, int32_t kh, float* taps, const uint32_t* masks) {
    if (kw < 3) return 0;
    const int64_t n = int64_t(kw) * kh;
    for (int64_t t = 0; t < n; ++t) _mm_store_ps(taps + 4 * t, _mm_set1_ps(kernelLast[-t]));
    // Whole floats only: refused before any row, so nothing is half written.
    if constexpr (C != 4) {
        if ((reinterpret_cast<uintptr_t>(src) & 3) != 0 || (srcStep & 3) != 0) return 0;
    }
    const int64_t R = int64_t(width) * C;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* srow = reinterpret_cast<const uint8_t*>(src) + y * srcStep;
        float* d = reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(dst) + y * dstStep);
        int64_t o = 0;
        for (; o + 8 <= R; o += 8) {
            __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
            for (int32_t r = 0; r < kh; ++r) {
                const float* s = reinterpret_cast<const float*>(srow + r * srcStep) + o;
                const float* tr = taps + 4 * int64_t(r) * kw;
                for (int32_t c = 0; c < kw; ++c) {
                    const __m128 t = _mm_load_ps(tr + 4 * c);
                    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(s + c * C), t));
                    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(s + c * C + 4), t));
                }
            }
            if constexpr (Alpha) {
                // Alpha taken back bit for bit from the destination.
                const int q = int(3 - (o & 3)) & 3;
                const __m128 keep = _mm_load_ps(reinterpret_cast<const float*>(masks + 4 * q));
                const __m128 alpha = _mm_load_ps(reinterpret_cast<const float*>(masks + 4 * (q + 4)));
                a0 = _mm_or_ps(_mm_and_ps(a0, keep), _mm_and_ps(_mm_loadu_ps(d + o), alpha));
                a1 = _mm_or_ps(_mm_and_ps(a1, keep), _mm_and_ps(_mm_loadu_ps(d + o + 4), alpha));
            }
            _mm_storeu_ps(d + o, a0);
            _mm_storeu_ps(d + o + 4, a1);
        }
        for (; o < R; ++o) {
            if (Alpha && (o & 3) == 3) continue;
            float s = 0.f;
            for (int32_t r = 0; r < kh; ++r) {
                const float* sr = reinterpret_cast<const float*>(srow + r * srcStep) + o;
                const float* tr = taps + 4 * int64_t(r) * kw;
                for (int32_t c = 0; c < kw; ++c) s = s + tr[4 * c] * fsLd(sr + c * C);
            }
            fsSt(d + o, s);
        }
    }
    return 1;
}
#endif

// ---------------------------------------------------------------- drivers

template <class T>
struct FsRowOps;

#if PRIM_TARGET <= PRIM_TARGET_SSE4
template <>
struct FsRowOps<uint8_t> {
    static void convert(const float* s, uint8_t* d, int32_t n) {
        PRIM_FN(primVecConvert32fTo8u)(s, d, n, kPrimRoundNearest, 0);
    }
};
template <>
struct FsRowOps<int16_t> {
    static void convert(const float* s, int16_t* d, int32_t n) {
        PRIM_FN(primVecConvert32fTo16s)(s, d, n, kPrimRoundNearest, 0);
    }
};
template <>
struct FsRowOps<uint16_t> {
    static void convert(const float* s, uint16_t* d, int32_t n) {
        PRIM_FN(primVecConvert32fTo16u)(s, d, n, kPrimRoundNearest, 0);
    }
};

// Two output rows at a time: every source row a pair needs is widened once
// for both; an odd last row alone. Rounds to nearest whatever roundMode holds.
template <class T, int C>
void fsRowPair(const uint8_t* origin, int64_t srcStep, uint8_t* dst, int64_t dstStep, int32_t width, int32_t height,
               const PrimFilterBorderSpec* spec, uint8_t* work) {
    const int32_t kw = spec->kernelWidth, kh = spec->kernelHeight;
    const int64_t n = int64_t(width) * C;
    float* A = reinterpret_cast<float*>(work);
    float* B = A + ((n + 3) & ~int64_t(3));
    auto row = [&](int64_t r) { return reinterpret_cast<const T*>(origin + r * srcStep); };
    auto lanes = [&](int64_t r) { return spec->kernelLanes + 4 * int64_t(kw) * r; };
    const bool offset = sizeof(T) == 1 || !std::is_signed<T>::value;
    const float off = float(spec->intOffset);
    auto finish = [&](float* s, int64_t y) {
        if (offset && spec->intOffset != 0) PRIM_FN(primVecAddConstInPlace32f)(s, int32_t(n), off);
        FsRowOps<T>::convert(s, reinterpret_cast<T*>(dst + y * dstStep), int32_t(n));
    };
    int64_t y = 0;
    for (; y + 1 < height; y += 2) {
        fsAcc<T, C>(row(y), A, n, lanes(0), kw, 0);
        for (int32_t r = 1; r < kh; ++r) fsAccPair<T, C>(row(y + r), A, B, n, lanes(r), lanes(r - 1), kw, r);
        fsAcc<T, C>(row(y + kh), B, n, lanes(kh - 1), kw, kh - 1);
        finish(A, y);
        finish(B, y + 1);
    }
    if (y < height) {
        for (int32_t r = 0; r < kh; ++r) fsAcc<T, C>(row(y + r), A, n, lanes(r), kw, r);
        finish(A, y);
    }
}
#endif

#if PRIM_TARGET >= PRIM_TARGET_AVX
// The build's separable filters of a sample type and channel count.
template <class T, int C>
constexpr auto fsRowFilter() {
    if constexpr (sizeof(T) == 1)
        return C == 1 ? PRIM_FN(primFilterRow8uC1) : C == 3 ? PRIM_FN(primFilterRow8uC3) : PRIM_FN(primFilterRow8uC4);
    else if constexpr (std::is_signed<T>::value)
        return C == 1   ? PRIM_FN(primFilterRow16sC1)
               : C == 3 ? PRIM_FN(primFilterRow16sC3)
                        : PRIM_FN(primFilterRow16sC4);
    else
        return C == 1   ? PRIM_FN(primFilterRow16uC1)
               : C == 3 ? PRIM_FN(primFilterRow16uC3)
                        : PRIM_FN(primFilterRow16uC4);
}
template <class T>
constexpr auto fsColumnFilter() {
    if constexpr (sizeof(T) == 1)
        return PRIM_FN(primFilterColumn8u);
    else if constexpr (std::is_signed<T>::value)
        return PRIM_FN(primFilterColumn16s);
    else
        return PRIM_FN(primFilterColumn16u);
}

// A kernel one row high to the row filter, one column wide to the column
// filter on width x channels elements; 16s tests the column first, the
// others the row (a 1 x 1 kernel gives the same samples either way). The
// work area is the filters' row buffer; 16s takes no offset. False: not a
// one-dimensional kernel.
template <class T, int C>
bool fsOneDim(const uint8_t* origin, int32_t srcStep, void* dst, int32_t dstStep, int32_t width, int32_t height,
              const PrimFilterBorderSpec* spec, uint8_t* work) {
    const int32_t kw = spec->kernelWidth, kh = spec->kernelHeight;
    const bool column = kw == 1 && (std::is_signed<T>::value || kh != 1);
    if (!column && kh != 1) return false;
    const T* s = reinterpret_cast<const T*>(origin);
    T* d = static_cast<T*>(dst);
    const float* last = spec->kernelReversed + (ptrdiff_t(kw) * kh - 1);
    float* buf = reinterpret_cast<float*>(work);
    auto call = [&](auto filter, PrimSize roi, int32_t length) {
        if constexpr (std::is_signed<T>::value)
            filter(s, srcStep, roi, last, length, d, dstStep, buf);
        else
            filter(s, srcStep, roi, last, length, d, dstStep, spec->intOffset, buf);
    };
    if (column)
        call(fsColumnFilter<T>(), PrimSize{width * C, height}, kh);
    else
        call(fsRowFilter<T, C>(), PrimSize{width, height}, kw);
    return true;
}

// The two-dimensional routines' front (conv_2d_impl.h).
template <class T, int C>
void fs2D(const uint8_t* origin, int32_t srcStep, void* dst, int32_t dstStep, int32_t width, int32_t height,
          const PrimFilterBorderSpec* spec, uint8_t* work);
#endif

template <class T, int C>
PrimStatus fsDriver(const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t width, int32_t height,
                    const PrimFilterBorderSpec* spec, uint8_t* work) {
    constexpr bool k8u = sizeof(T) == 1, k16s = std::is_signed<T>::value;
    const int32_t kw = spec->kernelWidth, kh = spec->kernelHeight;
    const int64_t ax = (kw - 1) / 2, ay = (kh - 1) / 2;
    const uint8_t* origin = static_cast<const uint8_t*>(src) - ay * int64_t(srcStep) - ax * C * int64_t(sizeof(T));
#if PRIM_TARGET <= PRIM_TARGET_SSE4
    bool wide = kw >= 3 && width > (C == 1 ? 16 : C == 3 ? 5 : 4);
    if (wide && !k8u) {
        // A speed choice only: the conversions saturate whatever the sums.
        const float* l = spec->kernelLanes;
        float m = 0.f;
        for (int64_t i = 0, e = int64_t(kw) * kh; i < e; ++i) m = m + (l[i] < 0.f ? -l[i] : l[i]);
        wide = m <= (k16s ? 32767.f : 65535.f);
    }
    if (wide) {
        fsRowPair<T, C>(origin, srcStep, static_cast<uint8_t*>(dst), dstStep, width, height, spec, work);
        return kPrimOk;
    }
#else
    // Blocks of 8 pixels and more (8u four channels: more than 8) go to the
    // two-dimensional routines for kernels at least 2 x 2, to the separable
    // filters for one-dimensional ones.
    if (width >= (k8u && C == 4 ? 9 : 8)) {
        if (kw >= 2 && kh >= 2) {
            fs2D<T, C>(origin, srcStep, dst, dstStep, width, height, spec, work);
            return kPrimOk;
        }
        if (fsOneDim<T, C>(origin, srcStep, dst, dstStep, width, height, spec, work)) return kPrimOk;
    }
#endif
    // The direct loop: no offset for 16s; the SSE4 one- and three-channel 8u
    // loops take the float offset.
    float off = float(spec->intOffset);
    if constexpr (k8u && C != 4 && PRIM_TARGET == PRIM_TARGET_SSE4) off = spec->floatOffset;
    const int64_t sStep = k8u ? int64_t(srcStep) : int64_t(srcStep) & ~int64_t(1);
    const int64_t dStep = k8u ? int64_t(dstStep) : int64_t(dstStep) & ~int64_t(1);
    fsDirect<T, C>(origin, sStep, static_cast<uint8_t*>(dst), dStep, width, height, spec, !k16s, off);
    return kPrimOk;
}

}  // namespace
}  // namespace PRIM_NS

#if PRIM_TARGET <= PRIM_TARGET_SSE4
#define PRIM_FSUM_ACC_DEFINE(T, name, C)                                                                           \
    extern "C" void PRIM_FN(primFilterRowAcc##name)(const T* src, float* sums, int64_t count, const float* kernel, \
                                                    int32_t kernelWidth, int32_t mode) {                           \
        PRIM_NS::fsAcc<T, C>(src, sums, count, kernel, kernelWidth, mode);                                         \
    }                                                                                                              \
    extern "C" void PRIM_FN(primFilterRowAccPair##name)(const T* src, float* sumsA, float* sumsB, int64_t count,   \
                                                        const float* kernelA, const float* kernelB,                \
                                                        int32_t kernelWidth, int32_t mode) {                       \
        PRIM_NS::fsAccPair<T, C>(src, sumsA, sumsB, count, kernelA, kernelB, kernelWidth, mode);                   \
    }
PRIM_FSUM_ACC_DEFINE(uint8_t, 8uTo32fC1, 1)
PRIM_FSUM_ACC_DEFINE(uint8_t, 8uTo32fC3, 3)
PRIM_FSUM_ACC_DEFINE(uint8_t, 8uTo32fC4, 4)
PRIM_FSUM_ACC_DEFINE(int16_t, 16sTo32fC1, 1)
PRIM_FSUM_ACC_DEFINE(int16_t, 16sTo32fC3, 3)
PRIM_FSUM_ACC_DEFINE(int16_t, 16sTo32fC4, 4)
PRIM_FSUM_ACC_DEFINE(uint16_t, 16uTo32fC1, 1)
PRIM_FSUM_ACC_DEFINE(uint16_t, 16uTo32fC3, 3)
PRIM_FSUM_ACC_DEFINE(uint16_t, 16uTo32fC4, 4)
#undef PRIM_FSUM_ACC_DEFINE

extern "C" alignas(16) const uint32_t PRIM_FN(primFilterAC4MaskTable)[32] = {
    0u,  ~0u, ~0u, ~0u, ~0u, 0u,  ~0u, ~0u, ~0u, ~0u, 0u,  ~0u, ~0u, ~0u, ~0u, 0u,
    ~0u, 0u,  0u,  0u,  0u,  ~0u, 0u,  0u,  0u,  0u,  ~0u, 0u,  0u,  0u,  0u,  ~0u,
};

#define PRIM_FSUM_2D_DEFINE(name, C, Alpha)                                                                     \
    extern "C" int64_t PRIM_FN(primFilter2DGeneric32f##name)(                                                   \
        const float* src, intptr_t srcStep, float* dst, intptr_t dstStep, int32_t width, int32_t height,        \
        const float* kernelLast, int32_t kernelWidth, int32_t kernelHeight, float* tapBuffer) {                 \
        return PRIM_NS::fsGeneric<C, Alpha>(src, srcStep, dst, dstStep, width, height, kernelLast, kernelWidth, \
                                            kernelHeight, tapBuffer, PRIM_FN(primFilterAC4MaskTable));          \
    }
PRIM_FSUM_2D_DEFINE(C1, 1, false)
PRIM_FSUM_2D_DEFINE(C3, 3, false)
PRIM_FSUM_2D_DEFINE(C4, 4, false)
PRIM_FSUM_2D_DEFINE(AC4, 4, true)
#undef PRIM_FSUM_2D_DEFINE
#endif

#define PRIM_FSUM_DRIVER_DEFINE(name, T, C)                                                                       \
    extern "C" PrimStatus PRIM_FN(primFilterDriverFloat##name)(const void* src, int32_t srcStep, void* dst,       \
                                                               int32_t dstStep, int32_t width, int32_t height,    \
                                                               const PrimFilterBorderSpec* spec, uint8_t* work) { \
        return PRIM_NS::fsDriver<T, C>(src, srcStep, dst, dstStep, width, height, spec, work);                    \
    }
PRIM_FSUM_DRIVER_DEFINE(8uC1, uint8_t, 1)
PRIM_FSUM_DRIVER_DEFINE(8uC3, uint8_t, 3)
PRIM_FSUM_DRIVER_DEFINE(8uC4, uint8_t, 4)
PRIM_FSUM_DRIVER_DEFINE(16sC1, int16_t, 1)
PRIM_FSUM_DRIVER_DEFINE(16sC3, int16_t, 3)
PRIM_FSUM_DRIVER_DEFINE(16sC4, int16_t, 4)
PRIM_FSUM_DRIVER_DEFINE(16uC1, uint16_t, 1)
PRIM_FSUM_DRIVER_DEFINE(16uC3, uint16_t, 3)
PRIM_FSUM_DRIVER_DEFINE(16uC4, uint16_t, 4)
#undef PRIM_FSUM_DRIVER_DEFINE
