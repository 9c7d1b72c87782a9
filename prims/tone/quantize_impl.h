// Reduction of a one-channel float image to 16-bit levels: nearest level,
// Floyd-Steinberg, Jarvis-Judice-Ninke / Stucki error diffusion and ordered
// dithering, each with optional noise drawn from tables built per call.
//
// Every float-to-integer step saturates (a NaN source is written as level 0
// and passes on no error), so all builds write the same level for every
// input. AVX2 and AVX-512 fuse the steps listed beside kQFused.
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/tone/prim_tone.h"
#include "prims/vector/prim_vector_random.h"

namespace PRIM_NS {
namespace {

// Fused in AVX2 and AVX-512: the error sums, q x 65535 + 0.5, and in the
// ordered kernels v - k x step and k x step + step (not in the single-pixel
// loop of the kernel without noise).
constexpr bool kQFused = PRIM_TARGET >= PRIM_TARGET_AVX2;
// Ordered dithering: pixels per vector pass; the rest of a row goes singly.
constexpr int32_t kQVector = PRIM_TARGET >= PRIM_TARGET_AVX ? 8 : 4;

inline float QFma(float a, float b, float c) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
#else
    return a * b + c;
#endif
}

// Truncation toward zero, saturated to the 32-bit range; NaN gives 0.
inline int32_t QTrunc(float x) {
    if (!(x == x)) return 0;
    if (x >= 2147483648.0f) return INT32_MAX;
    if (x < -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(x);
}
inline uint16_t QClamp16(int32_t v) { return static_cast<uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v)); }

// The level index k = v x Lf truncated; the AVX-512 error-diffusion and
// single-pixel ordered loops truncate in floating point, which gives the same
// k (saturation aside).
template <bool FloatTrunc>
inline float QIndex(float v, float lf) {
    const float x = v * lf;
    if constexpr (FloatTrunc && PRIM_TARGET == PRIM_TARGET_AVX512) {
        if (!(std::fabs(x) < 2147483648.0f)) return static_cast<float>(QTrunc(x));
        return std::trunc(x);
    } else {
        return static_cast<float>(QTrunc(x));
    }
}

// Quantise v against threshold t (r > t goes up).
template <bool Fused, bool FloatTrunc>
inline float QLevel(float v, float t, float step, float lf) {
    const float k = QIndex<FloatTrunc>(v, lf);
    const float low = k * step;
    if constexpr (Fused && kQFused) {
        const float r = QFma(-k, step, v);
        return r > t ? QFma(k, step, step) : low;
    } else {
        const float r = v - low;
        return r > t ? low + step : low;
    }
}

inline uint16_t QWriteTrunc(float q) { return QClamp16(QTrunc(q * 65535.0f)); }
template <bool Fused>
inline uint16_t QWriteRound(float q) {
    if constexpr (Fused) return QClamp16(QTrunc(QFma(q, 65535.0f, 0.5f)));
    return QClamp16(QTrunc(q * 65535.0f + 0.5f));
}

// The work buffer's parts, from its 64-byte aligned start.
struct QWork {
    float* noise;
    int16_t* offsets;
    float* errors;
};
constexpr size_t kQNoiseBytes = 6144 + 2 * sizeof(PrimRandUniformState);

QWork QLayout(void* buffer, bool noise) {
    const uintptr_t a = (reinterpret_cast<uintptr_t>(buffer) + 63) & ~uintptr_t(63);
    char* base = reinterpret_cast<char*>(a);
    return {reinterpret_cast<float*>(base), reinterpret_cast<int16_t*>(base + 4096),
            reinterpret_cast<float*>(base + (noise ? kQNoiseBytes : 0))};
}

// Both tables from generators seeded with 0; low and high as the type needs.
void QBuildNoise(const QWork& w, char* base, float low, float high) {
    auto* s16 = reinterpret_cast<PrimRandUniformState*>(base + 6144);
    auto* s32 = reinterpret_cast<PrimRandUniformState*>(base + 6144 + sizeof(PrimRandUniformState));
    (void)PRIM_FN(primRandUniformInit16s)(s16, 0, 1024, 0);
    (void)PRIM_FN(primRandUniformGen16s)(w.offsets, 1024, s16);
    (void)PRIM_FN(primRandUniformInit32f)(s32, low, high, 0);
    (void)PRIM_FN(primRandUniformGen32f)(w.noise, 1024, s32);
}
void QBuildDiffusionNoise(const QWork& w, int32_t noise, float step) {
    const float low = static_cast<float>(50 - noise) * step / 100.0f;
    const float high = static_cast<float>(50 + noise) * step / 100.0f;
    QBuildNoise(w, reinterpret_cast<char*>(w.noise), low, high);
}

inline float QNoiseAt(const float* noise, const int16_t* offsets, int32_t x, int32_t twoY) {
    const uint32_t j =
        (static_cast<uint32_t>(offsets[x & 1023]) + static_cast<uint32_t>(twoY) + static_cast<uint32_t>(x)) & 1023u;
    return noise[j];
}

template <typename T>
inline T* QRow(T* base, int64_t elementStep, int32_t y) {
    return base + elementStep * y;
}

// The 4x4 index matrix, each entry / 15 as the nearest float.
constexpr uint8_t kQMatrix[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
inline float QMatrix(int32_t row, int32_t col) { return static_cast<float>(kQMatrix[row & 3][col & 3]) / 15.0f; }

// ---- Row kernels ---------------------------------------------------------------

struct QNoiseArgs {
    const float* noise;
    const int16_t* offsets;
    int32_t twoY;
};

inline __m128 QFma4(__m128 a, __m128 b, __m128 c) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    return _mm_fmadd_ps(a, b, c);
#else
    return _mm_add_ps(_mm_mul_ps(a, b), c);
#endif
}

// Error diffusion runs left to right, each pixel waiting for its left
// neighbours' errors; the previous rows' part of each sum does not wait, so
// it is formed four pixels at a time ahead of the walk, in the same order.

// The level of the diffused value v at x and the error it passes on; a NaN
// source, v at or above 1 and v below the floor pass on none. Floyd-Steinberg
// rounds its written level, the other two truncate.
template <bool Noise, bool Round>
inline void QDiffusedLevel(float source, float v, float floor, uint16_t* dst, float* err, int32_t x, float step,
                           float lf, QNoiseArgs n) {
    if (std::isnan(source)) {
        dst[x] = 0;
        err[x] = 0.0f;
    } else if (v >= 1.0f) {
        dst[x] = 65535;
        err[x] = 0.0f;
    } else if (v < floor) {
        dst[x] = 0;
        err[x] = 0.0f;
    } else {
        const float t = Noise ? QNoiseAt(n.noise, n.offsets, x, n.twoY) : 0.5f * step;
        const float q = QLevel<false, true>(v, t, step, lf);
        err[x] = v - q;
        dst[x] = Round ? QWriteRound<kQFused>(q) : QWriteTrunc(q);
    }
}

// Floyd-Steinberg: the row above's part of the sum at x.
inline float QFloydSteinbergAbove(const float* above, int32_t x) {
    const float s = kQFused ? QFma(3.0f, above[x + 1], 5.0f * above[x]) : 3.0f * above[x + 1] + 5.0f * above[x];
    return s + above[x - 1];
}

template <bool Noise>
inline void QFloydSteinbergPixel(const float* src, uint16_t* dst, float* cur, int32_t x, float above, float step,
                                 float lf, QNoiseArgs n) {
    const float s = kQFused ? QFma(7.0f, cur[x - 1], above) : above + 7.0f * cur[x - 1];
    const float v = kQFused ? QFma(s, 0.0625f, src[x]) : src[x] + s * 0.0625f;
    QDiffusedLevel<Noise, true>(src[x], v, 1.1920929e-07f, dst, cur, x, step, lf, n);
}

template <bool Noise>
void QFloydSteinbergRow(const float* src, uint16_t* dst, const float* above, float* cur, int32_t w, float step,
                        float lf, QNoiseArgs n) {
    int32_t x = 0;
    alignas(16) float part[4];
    for (; x + 4 <= w; x += 4) {
        const __m128 s = QFma4(_mm_set1_ps(3.0f), _mm_loadu_ps(above + x + 1),
                               _mm_mul_ps(_mm_set1_ps(5.0f), _mm_loadu_ps(above + x)));
        _mm_store_ps(part, _mm_add_ps(s, _mm_loadu_ps(above + x - 1)));
        for (int32_t j = 0; j < 4; ++j) QFloydSteinbergPixel<Noise>(src, dst, cur, x + j, part[j], step, lf, n);
    }
    for (; x < w; ++x) QFloydSteinbergPixel<Noise>(src, dst, cur, x, QFloydSteinbergAbove(above, x), step, lf, n);
}

// Jarvis-Judice-Ninke / Stucki weights of the two rows above (w2, w1) and of
// the current row (wc), and the divisor's reciprocal.
struct QJarvisWeights {
    float w2[5], w1[5], wc[2], d;
    explicit QJarvisWeights(bool stucki)
        : w2{1.0f, stucki ? 2.0f : 3.0f, stucki ? 4.0f : 5.0f, stucki ? 2.0f : 3.0f, 1.0f},
          w1{stucki ? 2.0f : 3.0f, stucki ? 4.0f : 5.0f, stucki ? 8.0f : 7.0f, stucki ? 4.0f : 5.0f,
             stucki ? 2.0f : 3.0f},
          wc{stucki ? 4.0f : 5.0f, stucki ? 8.0f : 7.0f},
          d(stucki ? 0.0238095243f : 0.020833334f) {}
};

// The rows above's part of pixel x: columns x - 2 .. x + 1 (a[0..3]) and the
// two terms of column x + 2 (a[4], a[5]).
inline void QJarvisAbove(const QJarvisWeights& k, const float* e2, const float* e1, int32_t x, float a[6]) {
    for (int32_t i = 0; i < 4; ++i) {
        const int32_t col = x - 2 + i;
        a[i] = kQFused ? QFma(k.w2[i], e2[col], k.w1[i] * e1[col]) : k.w2[i] * e2[col] + k.w1[i] * e1[col];
    }
    a[4] = e2[x + 2];
    a[5] = k.w1[4] * e1[x + 2];
}

template <bool Noise>
inline void QJarvisPixel(const QJarvisWeights& k, const float* src, uint16_t* dst, float* c, int32_t x,
                         const float a[6], float step, float lf, QNoiseArgs n) {
    const float s0 = kQFused ? QFma(k.wc[0], c[x - 2], a[0]) : a[0] + k.wc[0] * c[x - 2];
    const float s1 = kQFused ? QFma(k.wc[1], c[x - 1], a[1]) : a[1] + k.wc[1] * c[x - 1];
    float total = (s0 + a[2]) + (s1 + a[3]);
    total = total + a[4];
    total = total + a[5];
    QDiffusedLevel<Noise, false>(src[x], src[x] + total * k.d, 0.0f, dst, c, x, step, lf, n);
}

template <bool Noise>
void QJarvisStuckiRow(const float* src, uint16_t* dst, const float* e2, const float* e1, float* c, int32_t w,
                      int32_t type, float step, float lf, QNoiseArgs n) {
    const QJarvisWeights k(type == 3);
    int32_t x = 0;
    for (; x + 4 <= w; x += 4) {
        alignas(16) float part[6][4];
        for (int32_t i = 0; i < 4; ++i)
            _mm_store_ps(part[i], QFma4(_mm_set1_ps(k.w2[i]), _mm_loadu_ps(e2 + x - 2 + i),
                                        _mm_mul_ps(_mm_set1_ps(k.w1[i]), _mm_loadu_ps(e1 + x - 2 + i))));
        _mm_store_ps(part[4], _mm_loadu_ps(e2 + x + 2));
        _mm_store_ps(part[5], _mm_mul_ps(_mm_set1_ps(k.w1[4]), _mm_loadu_ps(e1 + x + 2)));
        for (int32_t j = 0; j < 4; ++j) {
            const float a[6] = {part[0][j], part[1][j], part[2][j], part[3][j], part[4][j], part[5][j]};
            QJarvisPixel<Noise>(k, src, dst, c, x + j, a, step, lf, n);
        }
    }
    for (; x < w; ++x) {
        float a[6];
        QJarvisAbove(k, e2, e1, x, a);
        QJarvisPixel<Noise>(k, src, dst, c, x, a, step, lf, n);
    }
}

// One ordered pixel; Vector tells whether x lies in the vector passes, which
// decides the fused steps and the truncation of AVX-512.
template <bool Noise, bool Vector>
inline uint16_t QOrderedPixel(float v, int32_t x, int32_t y, float step, float lf, const float* mrow, QNoiseArgs n) {
    if (std::isnan(v)) return 0;
    if constexpr (Noise) {
        const float t = (QMatrix(y, x) + QNoiseAt(n.noise, n.offsets, x, n.twoY)) * step;
        return QWriteRound<kQFused>(QLevel<true, !Vector>(v, t, step, lf));
    } else {
        return QWriteTrunc(QLevel<Vector, !Vector>(v, mrow[x & 3], step, lf));
    }
}

// Four ordered pixels at x (a multiple of 4, so the matrix row lines up).
inline __m128i QTrunc4(__m128 x) {
    // Out of range converts to INT32_MIN; turn the positive side into INT32_MAX.
    const __m128i over = _mm_castps_si128(_mm_cmpge_ps(x, _mm_set1_ps(2147483648.0f)));
    return _mm_xor_si128(_mm_cvttps_epi32(x), over);
}
// Four levels of v against thresholds t, packed to 16 bits in the low half.
// Round adds 0.5 before the truncation (the noise kernels); Fused takes the
// build's fused steps (the ordered vector passes, not the nearest level).
template <bool Round, bool Fused>
inline __m128i QLevels4(__m128 v, __m128 t, float step, float lf) {
    const __m128 stepv = _mm_set1_ps(step);
    const __m128 k = _mm_cvtepi32_ps(QTrunc4(_mm_mul_ps(v, _mm_set1_ps(lf))));
    const __m128 low = _mm_mul_ps(k, stepv);
    __m128 r, up;
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    if constexpr (Fused) {
        r = _mm_fnmadd_ps(k, stepv, v);
        up = _mm_fmadd_ps(k, stepv, stepv);
    } else
#endif
    {
        r = _mm_sub_ps(v, low);
        up = _mm_add_ps(low, stepv);
    }
    const __m128 gt = _mm_cmpgt_ps(r, t);
    const __m128 q = _mm_or_ps(_mm_and_ps(gt, up), _mm_andnot_ps(gt, low));
    __m128 scaled = _mm_mul_ps(q, _mm_set1_ps(65535.0f));
    if constexpr (Round) {
#if PRIM_TARGET >= PRIM_TARGET_AVX2
        scaled = _mm_fmadd_ps(q, _mm_set1_ps(65535.0f), _mm_set1_ps(0.5f));
#else
        scaled = _mm_add_ps(scaled, _mm_set1_ps(0.5f));
#endif
    }
    // Limited to 0..65535 before the truncation, which gives the same integer;
    // a NaN source writes 0.
    scaled = _mm_min_ps(_mm_max_ps(scaled, _mm_setzero_ps()), _mm_set1_ps(65535.0f));
    __m128i out = _mm_cvttps_epi32(scaled);
    out = _mm_andnot_si128(_mm_castps_si128(_mm_cmpunord_ps(v, v)), out);
    const __m128i bias = _mm_set1_epi32(32768);
    return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(out, bias), _mm_sub_epi32(out, bias)),
                         _mm_set1_epi16(int16_t(0x8000)));
}

// The ordered thresholds of the four pixels from x (a multiple of 4, so the
// matrix row lines up).
template <bool Noise>
inline __m128 QOrderedThresholds4(int32_t x, int32_t y, float step, const float* mrow, QNoiseArgs n) {
    if constexpr (Noise) {
        alignas(16) float noise[4];
        for (int32_t i = 0; i < 4; ++i) noise[i] = QNoiseAt(n.noise, n.offsets, x + i, n.twoY);
        const __m128 m = _mm_setr_ps(QMatrix(y, 0), QMatrix(y, 1), QMatrix(y, 2), QMatrix(y, 3));
        return _mm_mul_ps(_mm_add_ps(m, _mm_load_ps(noise)), _mm_set1_ps(step));
    } else {
        return _mm_loadu_ps(mrow);
    }
}

// Four pixels of three channels from x: twelve levels in three vectors, each
// channel against its pixel's threshold. A fourth channel is neither read nor
// written: its pixels go through a staging copy of their first three.
template <bool Noise>
inline void QOrderedMulti4(const float* src, uint16_t* dst, int32_t x, int32_t channels, int32_t y, float step,
                           float lf, const float* mrow, QNoiseArgs n) {
    alignas(16) float t[4];
    _mm_store_ps(t, QOrderedThresholds4<Noise>(x, y, step, mrow, n));
    const __m128 t0 = _mm_setr_ps(t[0], t[0], t[0], t[1]), t1 = _mm_setr_ps(t[1], t[1], t[2], t[2]),
                 t2 = _mm_setr_ps(t[2], t[3], t[3], t[3]);
    alignas(16) float in[12];
    const float* v = src + int64_t(x) * channels;
    if (channels != 3) {
        for (int32_t i = 0; i < 4; ++i) std::memcpy(in + 3 * i, v + 4 * i, 12);
        v = in;
    }
    alignas(16) uint16_t out[12];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), QLevels4<Noise, true>(_mm_loadu_ps(v), t0, step, lf));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4), QLevels4<Noise, true>(_mm_loadu_ps(v + 4), t1, step, lf));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8), QLevels4<Noise, true>(_mm_loadu_ps(v + 8), t2, step, lf));
    uint16_t* d = dst + int64_t(x) * channels;
    if (channels == 3) {
        std::memcpy(d, out, 24);
    } else {
        for (int32_t i = 0; i < 4; ++i) std::memcpy(d + 4 * i, out + 3 * i, 6);
    }
}

template <bool Noise>
void QOrderedRow(const float* src, uint16_t* dst, int32_t w, int32_t channels, int32_t y, float step, float lf,
                 QNoiseArgs n) {
    float mrow[4];
    for (int32_t i = 0; i < 4; ++i) mrow[i] = QMatrix(y, i) * step;
    const int32_t vectorEnd = w / kQVector * kQVector;
    const int32_t stride = channels;
    const int32_t used = channels < 3 ? channels : 3;
    if (channels == 1) {
        for (int32_t x = 0; x < vectorEnd; x += 4)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x),
                             QLevels4<Noise, true>(_mm_loadu_ps(src + x),
                                                   QOrderedThresholds4<Noise>(x, y, step, mrow, n), step, lf));
    } else if (channels == 3 || channels == 4) {
        for (int32_t x = 0; x < vectorEnd; x += 4) QOrderedMulti4<Noise>(src, dst, x, channels, y, step, lf, mrow, n);
    } else {
        for (int32_t x = 0; x < vectorEnd; ++x)
            for (int32_t c = 0; c < used; ++c)
                dst[x * stride + c] = QOrderedPixel<Noise, true>(src[x * stride + c], x, y, step, lf, mrow, n);
    }
    for (int32_t x = vectorEnd; x < w; ++x)
        for (int32_t c = 0; c < used; ++c)
            dst[x * stride + c] = QOrderedPixel<Noise, false>(src[x * stride + c], x, y, step, lf, mrow, n);
}

}  // namespace
}  // namespace PRIM_NS

namespace PRIM_NS {
namespace {

inline float QStep(float lf) { return 1.0f / lf; }

// Bytes of work buffer, in 64 bits; type 0 needs none.
int64_t QBufferSize(int64_t w, int32_t noise, int32_t type) {
    int64_t size = type == 1 ? 8 * w + 16 : (type == 2 || type == 3) ? 12 * w + 48 : 0;
    if (noise > 0) size += 6144 + 2 * ((int64_t(sizeof(PrimRandUniformState)) + 15) / 16 * 16);
    return size ? size + 64 : 0;
}

PrimStatus QDiffusionReady(const void* buffer, int32_t w, int32_t noise, int32_t type) {
    if (!buffer) return kPrimErrNullPointer;
    if (QBufferSize(w, noise, type) > INT32_MAX) return kPrimErrSizeOverflow;
    return kPrimOk;
}

// The error-diffusion drivers: Rows error rows with Rows - 1 guard cells on
// each side, cleared once and rotated per image row (the last is current).
template <int Rows, typename RowFn>
PrimStatus QDiffuse(const float* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, PrimSize roi, int32_t levels1,
                    int32_t noise, int32_t type, void* buffer, RowFn row) {
    if (PrimStatus s = QDiffusionReady(buffer, roi.width, noise, type); s != kPrimOk) return s;
    const float lf = static_cast<float>(levels1), step = QStep(lf);
    const QWork work = QLayout(buffer, noise > 0);
    if (noise > 0) QBuildDiffusionNoise(work, noise, step);
    const int64_t guard = Rows - 1, cells = int64_t(roi.width) + 2 * guard;
    std::memset(work.errors, 0, size_t(Rows * cells) * sizeof(float));
    for (int32_t y = 0; y < roi.height; ++y) {
        float* e[Rows];
        for (int i = 0; i < Rows; ++i) e[i] = work.errors + ((y + i) % Rows) * cells + guard;
        row(QRow(src, srcStep, y), QRow(dst, dstStep, y), e, step, lf, QNoiseArgs{work.noise, work.offsets, 2 * y});
    }
    return kPrimOk;
}

PrimStatus QFloydSteinberg(const float* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, PrimSize roi,
                           int32_t levels1, int32_t noise, void* buffer) {
    const int32_t w = roi.width;
    return QDiffuse<2>(src, srcStep, dst, dstStep, roi, levels1, noise, 1, buffer,
                       [&](const float* s, uint16_t* d, float* const* e, float step, float lf, QNoiseArgs n) {
                           if (noise > 0)
                               QFloydSteinbergRow<true>(s, d, e[0], e[1], w, step, lf, n);
                           else
                               QFloydSteinbergRow<false>(s, d, e[0], e[1], w, step, lf, n);
                       });
}

PrimStatus QJarvisStucki(const float* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, PrimSize roi,
                         int32_t levels1, int32_t noise, int32_t type, void* buffer) {
    const int32_t w = roi.width;
    return QDiffuse<3>(src, srcStep, dst, dstStep, roi, levels1, noise, 2, buffer,
                       [&](const float* s, uint16_t* d, float* const* e, float step, float lf, QNoiseArgs n) {
                           if (noise > 0)
                               QJarvisStuckiRow<true>(s, d, e[0], e[1], e[2], w, type, step, lf, n);
                           else
                               QJarvisStuckiRow<false>(s, d, e[0], e[1], e[2], w, type, step, lf, n);
                       });
}

}  // namespace
}  // namespace PRIM_NS

// ---- Row kernels -----------------------------------------------------------------

extern "C" void PRIM_FN(primDitherFloydSteinbergRow32fTo16u)(const float* src, uint16_t* dst, const float* above,
                                                             float* cur, int32_t w, float step, float lf) {
    PRIM_NS::QFloydSteinbergRow<false>(src, dst, above, cur, w, step, lf, {});
}
extern "C" void PRIM_FN(primDitherFloydSteinbergNoiseRow32fTo16u)(const float* src, uint16_t* dst, const float* above,
                                                                  float* cur, int32_t w, float step, float lf,
                                                                  const float* noise, const int16_t* offsets,
                                                                  int32_t twoY) {
    PRIM_NS::QFloydSteinbergRow<true>(src, dst, above, cur, w, step, lf, {noise, offsets, twoY});
}
extern "C" void PRIM_FN(primDitherJarvisStuckiRow32fTo16u)(const float* src, uint16_t* dst, const float* e2,
                                                           const float* e1, float* cur, int32_t w, int32_t type,
                                                           float step, float lf) {
    PRIM_NS::QJarvisStuckiRow<false>(src, dst, e2, e1, cur, w, type, step, lf, {});
}
extern "C" void PRIM_FN(primDitherJarvisStuckiNoiseRow32fTo16u)(const float* src, uint16_t* dst, const float* e2,
                                                                const float* e1, float* cur, int32_t w, int32_t type,
                                                                float step, float lf, const float* noise,
                                                                const int16_t* offsets, int32_t twoY) {
    PRIM_NS::QJarvisStuckiRow<true>(src, dst, e2, e1, cur, w, type, step, lf, {noise, offsets, twoY});
}
extern "C" void PRIM_FN(primDitherOrderedRow32fTo16u)(const float* src, uint16_t* dst, int32_t w, int32_t yMod4,
                                                      float step, float lf) {
    PRIM_NS::QOrderedRow<false>(src, dst, w, 1, yMod4, step, lf, {});
}
extern "C" void PRIM_FN(primDitherOrderedNoiseRow32fTo16u)(const float* src, uint16_t* dst, int32_t w,
                                                           const float* noise, const int16_t* offsets, int32_t y,
                                                           float step, float lf) {
    PRIM_NS::QOrderedRow<true>(src, dst, w, 1, y, step, lf, {noise, offsets, 2 * y});
}
extern "C" void PRIM_FN(primDitherOrderedRowMulti32fTo16u)(const float* src, uint16_t* dst, int32_t w, int32_t channels,
                                                           int32_t yMod4, float step, float lf) {
    PRIM_NS::QOrderedRow<false>(src, dst, w, channels, yMod4, step, lf, {});
}
extern "C" void PRIM_FN(primDitherOrderedNoiseRowMulti32fTo16u)(const float* src, uint16_t* dst, int32_t w,
                                                                int32_t channels, const float* noise,
                                                                const int16_t* offsets, int32_t y, float step,
                                                                float lf) {
    PRIM_NS::QOrderedRow<true>(src, dst, w, channels, y, step, lf, {noise, offsets, 2 * y});
}

// ---- Workers -------------------------------------------------------------------

extern "C" PrimStatus PRIM_FN(primQuantizeNearest32fTo16u)(const float* src, int32_t srcStep, uint16_t* dst,
                                                           int32_t dstStep, PrimSize roi, int32_t levels1) {
    const float lf = static_cast<float>(levels1), step = 1.0f / lf, half = 0.5f / lf;
    const __m128 halfv = _mm_set1_ps(half);
    for (int32_t y = 0; y < roi.height; ++y) {
        // Byte steps: rows need not be 4-byte aligned.
        const char* s = reinterpret_cast<const char*>(src) + int64_t(srcStep) * y;
        char* d = reinterpret_cast<char*>(dst) + int64_t(dstStep) * y;
        int32_t x = 0;
        for (; x + 4 <= roi.width; x += 4)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 2 * int64_t(x)),
                             PRIM_NS::QLevels4<false, false>(
                                 _mm_loadu_ps(reinterpret_cast<const float*>(s + 4 * int64_t(x))), halfv, step, lf));
        for (; x < roi.width; ++x) {
            float v;
            std::memcpy(&v, s + 4 * int64_t(x), 4);
            const uint16_t out =
                std::isnan(v) ? 0 : PRIM_NS::QWriteTrunc(PRIM_NS::QLevel<false, false>(v, half, step, lf));
            std::memcpy(d + 2 * int64_t(x), &out, 2);
        }
    }
    return kPrimOk;
}
extern "C" PrimStatus PRIM_FN(primDitherFloydSteinberg32fTo16u)(const float* src, int32_t srcStep, uint16_t* dst,
                                                                int32_t dstStep, PrimSize roi, int32_t levels1,
                                                                void* buffer) {
    return PRIM_NS::QFloydSteinberg(src, srcStep, dst, dstStep, roi, levels1, 0, buffer);
}
extern "C" PrimStatus PRIM_FN(primDitherFloydSteinbergNoise32fTo16u)(const float* src, int32_t srcStep, uint16_t* dst,
                                                                     int32_t dstStep, PrimSize roi, int32_t levels1,
                                                                     int32_t noise, void* buffer) {
    return PRIM_NS::QFloydSteinberg(src, srcStep, dst, dstStep, roi, levels1, noise, buffer);
}
extern "C" PrimStatus PRIM_FN(primDitherJarvisStucki32fTo16u)(const float* src, int32_t srcStep, uint16_t* dst,
                                                              int32_t dstStep, PrimSize roi, int32_t levels1,
                                                              int32_t type, void* buffer) {
    return PRIM_NS::QJarvisStucki(src, srcStep, dst, dstStep, roi, levels1, 0, type, buffer);
}
extern "C" PrimStatus PRIM_FN(primDitherJarvisStuckiNoise32fTo16u)(const float* src, int32_t srcStep, uint16_t* dst,
                                                                   int32_t dstStep, PrimSize roi, int32_t levels1,
                                                                   int32_t noise, int32_t type, void* buffer) {
    return PRIM_NS::QJarvisStucki(src, srcStep, dst, dstStep, roi, levels1, noise, type, buffer);
}
extern "C" PrimStatus PRIM_FN(primDitherOrdered32fTo16u)(const float* src, int32_t srcStep, uint16_t* dst,
                                                         int32_t dstStep, PrimSize roi, int32_t levels1) {
    const float lf = static_cast<float>(levels1), step = 1.0f / lf;
    for (int32_t y = 0; y < roi.height; ++y) PRIM_FN(primDitherOrderedRow32fTo16u)
    (src + int64_t(srcStep) * y, dst + int64_t(dstStep) * y, roi.width, y & 3, step, lf);
    return kPrimOk;
}
extern "C" PrimStatus PRIM_FN(primDitherOrderedNoise32fTo16u)(const float* src, int32_t srcStep, uint16_t* dst,
                                                              int32_t dstStep, PrimSize roi, int32_t levels1,
                                                              int32_t noise, void* buffer) {
    if (!buffer) return kPrimErrNullPointer;
    const float lf = static_cast<float>(levels1), step = 1.0f / lf;
    const PRIM_NS::QWork work = PRIM_NS::QLayout(buffer, true);
    PRIM_NS::QBuildNoise(work, reinterpret_cast<char*>(work.noise), -static_cast<float>(noise) / 100.0f,
                         static_cast<float>(noise) / 100.0f);
    for (int32_t y = 0; y < roi.height; ++y) PRIM_FN(primDitherOrderedNoiseRow32fTo16u)
    (src + int64_t(srcStep) * y, dst + int64_t(dstStep) * y, roi.width, work.noise, work.offsets, y, step, lf);
    return kPrimOk;
}

// ---- Public operations -----------------------------------------------------------

extern "C" PrimStatus PRIM_FN(primDitherQuantizeGetBufferSize)(int32_t channels, PrimSize roi, int32_t noise,
                                                               int32_t type, int32_t* size) {
    if (!size) return kPrimErrNullPointer;
    if (roi.width < 1) return kPrimErrSize;
    if (channels != 1 && channels != 3 && channels != 4 && channels != 9) return kPrimErrChannelCount;
    if (noise < 0 || noise > 100) return kPrimErrNoiseLevel;
    if (type == 0) {
        *size = 0;
        return kPrimOk;
    }
    if (type < 1 || type > 4) return kPrimErrDitherType;
    const int64_t bytes = PRIM_NS::QBufferSize(roi.width, noise, type);
    if (bytes > INT32_MAX) return kPrimErrSizeOverflow;
    *size = static_cast<int32_t>(bytes);
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primDitherQuantize32fTo16u)(const float* src, int32_t srcStep, uint16_t* dst,
                                                          int32_t dstStep, PrimSize roi, int32_t noise, int32_t type,
                                                          int32_t levels, void* buffer) {
    if (!src || !dst) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    if (noise < 0 || noise > 100) return kPrimErrNoiseLevel;
    if (levels < 2 || levels > 65536) return kPrimErrQuantLevels;
    if (type < 0 || type > 4) return kPrimErrDitherType;
    const int32_t l = levels - 1;
    if (type == 0) return PRIM_FN(primQuantizeNearest32fTo16u)(src, srcStep, dst, dstStep, roi, l);
    // Element steps rounded toward zero: rows never leave the caller's span.
    const int32_t s = srcStep / 4, d = dstStep / 2;
    switch (type) {
        case 1:
            return noise ? PRIM_FN(primDitherFloydSteinbergNoise32fTo16u)(src, s, dst, d, roi, l, noise, buffer)
                         : PRIM_FN(primDitherFloydSteinberg32fTo16u)(src, s, dst, d, roi, l, buffer);
        case 2:
        case 3:
            return noise ? PRIM_FN(primDitherJarvisStuckiNoise32fTo16u)(src, s, dst, d, roi, l, noise, type, buffer)
                         : PRIM_FN(primDitherJarvisStucki32fTo16u)(src, s, dst, d, roi, l, type, buffer);
        default:
            return noise ? PRIM_FN(primDitherOrderedNoise32fTo16u)(src, s, dst, d, roi, l, noise, buffer)
                         : PRIM_FN(primDitherOrdered32fTo16u)(src, s, dst, d, roi, l);
    }
}
