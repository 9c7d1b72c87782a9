// Border convolution front end, every build: size query, initialiser, run,
// internal run with its bordered strips, the driver table and the 32f
// one-channel drivers with their own loops for narrow blocks.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/conv/prim_conv_internal.h"

#include "prims/border/prim_border.h"

namespace PRIM_NS {
namespace {

constexpr bool kFrontSse = PRIM_TARGET <= PRIM_TARGET_SSE4;
constexpr int64_t kIntMax = 2147483647;

inline int64_t fDown4(int64_t x) { return x & ~int64_t(3); }
inline int64_t fEven(int64_t x) { return (x + 1) & ~int64_t(1); }
inline int64_t fMin(int64_t a, int64_t b) { return a < b ? a : b; }

// Sizes are formed from factors below 2^33; products of two such factors
// and a small constant stay far inside 128 bits, and anything that does not
// fit an int is refused.
typedef __int128 Wide;

inline bool fValidData(PrimDataType t) {
    return t == kPrimType8u || t == kPrimType16u || t == kPrimType16s || t == kPrimType32f;
}
inline int64_t fElemSize(PrimDataType t) {
    switch (t) {
        case kPrimType8u: return 1;
        case kPrimType16u:
        case kPrimType16s: return 2;
        case kPrimType64f: return 8;
        default: return 4;
    }
}

// Pixels of the largest bordered piece one run on a W x H ROI builds.
Wide fStripCount(int64_t kw, int64_t kh, int64_t W, int64_t H) {
    if (kw >= W || kh >= H) return Wide(W + kw - 1) * (H + kh - 1);
    const int64_t ax = (kw - 1) / 2, ay = (kh - 1) / 2;
    const int64_t px = kw == 2 ? 2 : kw - 1 - ax;
    const int64_t py = kh == 2 ? 2 : kh - 1 - ay;
    const Wide a = py > 0 ? Wide(W + kw - 1) * (kh + py - 1) : 0;
    const Wide b = px > 0 ? Wide(kw + px - 1) * (H + kh - 1) : 0;
    return a > b ? a : b;
}

// The strip count is not monotonic in the ROI (a ROI narrower than the kernel
// copies the whole bordered image), so a buffer sized for one ROI must cover
// every smaller one.
Wide fStripCountUpTo(int64_t kw, int64_t kh, int64_t W, int64_t H) {
    Wide s = fStripCount(kw, kh, W, H);
    if (kw == 1 && kh == 1) return s;
    const Wide narrow = Wide(fMin(W, kw) + kw - 1) * (H + kh - 1);
    const Wide low = Wide(W + kw - 1) * (fMin(H, kh) + kh - 1);
    if (narrow > s) s = narrow;
    if (low > s) s = low;
    return s;
}

// Raw driver part g of the work buffer (before rounding).
Wide fDriverRaw(int64_t a, int64_t b, int64_t W, PrimDataType data, PrimDataType kernelType, int32_t c) {
    const Wide ab = Wide(a) * b;
    if (c == 2 || c < 1 || c > 4) return 0;
    if (kernelType == kPrimType32f) {
        if (data == kPrimType32f) return c == 1 ? 32 * ab : 16 * ab;
        const bool is8u = data == kPrimType8u, is16u = data == kPrimType16u, is16s = data == kPrimType16s;
        if (!is8u && !is16u && !is16s) return 0;
        if constexpr (kFrontSse) {
            if (c == 1 && is16s && a == 1) return 4 * fDown4(W + 7);
            if (c == 1) return 8 * fDown4(W + 3) + 4 * ((4 * ab + 2 * W + 10) & ~Wide(3));
            if (c == 3) return 8 * fDown4(3 * W + 3) + 4 * ((4 * ab + 6 * W + 10) & ~Wide(3));
            return 16 * ab + 64 * Wide(W);
        } else {
            // The three-channel and four-channel forms of 16u, which 16s and
            // (wider kernels) 8u share.
            auto threeCh = [&]() -> Wide {
                if (b == 1) return 24 * Wide(W);
                if (a == 1) return 4 * fDown4(3 * W + 4 * b + 3);
                return 8 * fDown4(3 * W + 3) + 4 * ((4 * ab + 6 * W + 10) & ~Wide(3));
            };
            auto fourCh = [&]() -> Wide {
                if (b == 1) return 32 * Wide(W);
                if (a == 1) return 16 * Wide(W + b);
                return 16 * ab + 64 * Wide(W);
            };
            if (is16u) {
                if (c == 1) {
                    if (b == 1) return 8 * Wide(W);
                    if (a == 1) return 4 * fDown4(W + 4 * b + 3);
                    return 4 * fDown4(W + 10);
                }
                return c == 3 ? threeCh() : fourCh();
            }
            if (is16s) {
                if (c == 1) {
                    if (a == 1) return 4 * fDown4(W + 7);
                    if (b == 1) return 8 * Wide(W);
                    return 8 * fDown4(W + 3) + 4 * ((4 * ab + 2 * W + 10) & ~Wide(3));
                }
                return c == 3 ? threeCh() : fourCh();
            }
            // 8u
            if (c == 1 || c == 3) {
                if (a == 1) return 4 * fDown4(3 * W + 4 * fEven(b) + 14);
                if (c == 1) {
                    if (b == 1) return 16 * Wide(W);
                    return 8 * fDown4(W + 3) + 4 * ((4 * ab + 2 * W + 10) & ~Wide(3));
                }
                if (b == 1) return 48 * Wide(W);
                return 8 * fDown4(3 * W + 3) + 4 * ((4 * ab + 6 * W + 10) & ~Wide(3));
            }
            if (a == 1) return 4 * fDown4(4 * (fEven(b) + W) + 14);
            if (b == 1) return 64 * Wide(W);
            return 16 * ab + 64 * Wide(W);
        }
    }
    if (kernelType == kPrimType16s) {
        if (data == kPrimType16s) {
            if (c == 1) return 4 * ((4 * ab + W + 3) & ~Wide(3));
            if (c == 3) return 4 * ((4 * ab + 3 * W + 31) & ~Wide(3));
            return 4 * ((4 * (ab + W) + 31) & ~Wide(3));
        }
        if (data == kPrimType8u) {
            const Wide one = 80 * Wide(b) + 8 * fDown4(W + 3);
            if (c == 1) {
                if (a == 1) return one;
                if (b == 1) return 4 * fDown4(W + 4 * a + 3);
                return 4 * ((8 * Wide(b) * fEven(a) + W + 7) & ~Wide(7));
            }
            if (c == 3) {
                if (a == 1) return 3 * one;
                if (b == 1) return 4 * fDown4(3 * W + 4 * a + 3);
                return 4 * ((4 * ab + 3 * W + 3) & ~Wide(3));
            }
            if (a == 1) return 4 * one;
            if (b == 1) return 16 * Wide(W + a);
            return 16 * (ab + W);
        }
    }
    return 0;
}

Wide fDriverPart(int64_t kw, int64_t kh, int64_t W, PrimDataType data, PrimDataType kernelType, int32_t c) {
    const Wide g = fDriverRaw(kw, kh, W, data, kernelType, c);
    return g == 0 ? Wide(0) : (g + 191) & ~Wide(63);
}

// Work area of the double-precision path.
Wide fWork64f(int64_t kw, int64_t kh, int64_t W) {
    if constexpr (PRIM_TARGET == PRIM_TARGET_AVX512) {
        return 64 * Wide(kw) * kh + 128;
    } else {
        if (kw == 1) return kh > 2 && W > 15 ? 32 * Wide(kh) : Wide(0);
        if constexpr (kFrontSse) return 4 * Wide(kw) * kh + 16 * Wide(kh) * fEven(kw + 1) + 15;
        return 0;
    }
}

PrimStatus fWork64fChecked(PrimSize kernelSize, int32_t roiWidth, int32_t* size) {
    if (!size) return kPrimErrNullPointer;
    if (kernelSize.width < 1 || kernelSize.height < 1 || roiWidth < 1) return kPrimErrSize;
    const Wide v = fWork64f(kernelSize.width, kernelSize.height, roiWidth);
    if (v > kIntMax) return kPrimErrSizeOverflow;
    *size = int32_t(v);
    return kPrimOk;
}

// Spec size for a 16-bit (7) or 32f (13) kernel, this build's extra included.
Wide fSpecSize(int64_t kw, int64_t kh, PrimDataType data, PrimDataType kernelType, int32_t c) {
    const Wide n = Wide(kw) * kh;
    const Wide e = kernelType == kPrimType16s ? 2 : 4;
    Wide s = ((e * n + 63) & ~Wide(63)) + 191 + ((16 * Wide(kh) * fEven(kw) + 63) & ~Wide(63));
    if (kernelType == kPrimType32f) {
        if constexpr (kFrontSse) {
            if (c == 1 || c == 3 || c == 4) s += (16 * n + 63) & ~Wide(63);
        } else if constexpr (PRIM_TARGET == PRIM_TARGET_AVX512) {
            if (c == 1 && data == kPrimType32f) s += 64 * n;
        }
    }
    return s;
}

// ---------------------------------------------------------------- border copies

// The replicate and mirror copies of one pixel class: pixels move as bit
// patterns, so 16-bit classes go through the 16u copies, 32f through 32s, and
// a 64f pixel through the four-channel 16u copy.
template <int32_t Kind>
PrimStatus fCopyFromEdges(int32_t pixelClass, const uint8_t* src, int32_t srcStep, PrimSize srcSize, uint8_t* strip,
                          int32_t stripStep, PrimSize stripSize, int32_t top, int32_t left) {
#define PRIM_CONV_EDGE_COPY(name, T)                                                                               \
    (Kind == kPrimBorderReplicate ? PRIM_FN(primBorderReplicate##name) : PRIM_FN(primBorderMirror##name))(         \
        reinterpret_cast<const T*>(src), srcStep, srcSize, reinterpret_cast<T*>(strip), stripStep, stripSize, top, \
        left)
    switch (pixelClass) {
        case 0: return PRIM_CONV_EDGE_COPY(8uC1, uint8_t);
        case 1: return PRIM_CONV_EDGE_COPY(8uC3, uint8_t);
        case 2: return PRIM_CONV_EDGE_COPY(8uC4, uint8_t);
        case 3: return PRIM_CONV_EDGE_COPY(16uC1, uint16_t);
        case 4: return PRIM_CONV_EDGE_COPY(16uC3, uint16_t);
        case 5:
        case 9: return PRIM_CONV_EDGE_COPY(16uC4, uint16_t);
        case 6: return PRIM_CONV_EDGE_COPY(32sC1, int32_t);
        case 7: return PRIM_CONV_EDGE_COPY(32sC3, int32_t);
        case 8: return PRIM_CONV_EDGE_COPY(32sC4, int32_t);
        default: return kPrimErrModeUnsupported;
    }
#undef PRIM_CONV_EDGE_COPY
}

// One copy of a source region into a strip, by border kind and pixel class
// (0 8u C1, 1 8u C3, 2 8u C4, 3..5 16-bit, 6..8 32f, 9 64f C1).
PrimStatus fCopy(int32_t kind, int32_t pixelClass, const uint8_t* src, int32_t srcStep, PrimSize srcSize,
                 uint8_t* strip, int32_t stripStep, PrimSize stripSize, int32_t top, int32_t left, const void* value) {
    if (kind == kPrimBorderReplicate)
        return fCopyFromEdges<kPrimBorderReplicate>(pixelClass, src, srcStep, srcSize, strip, stripStep, stripSize, top,
                                                    left);
    if (kind == kPrimBorderMirror)
        return fCopyFromEdges<kPrimBorderMirror>(pixelClass, src, srcStep, srcSize, strip, stripStep, stripSize, top,
                                                 left);
    if (kind != kPrimBorderConst) return kPrimErrModeUnsupported;
    const uint8_t* s8 = src;
    uint8_t* d8 = strip;
    const uint16_t* s16 = reinterpret_cast<const uint16_t*>(src);
    uint16_t* d16 = reinterpret_cast<uint16_t*>(strip);
    const float* s32 = reinterpret_cast<const float*>(src);
    float* d32 = reinterpret_cast<float*>(strip);
    switch (pixelClass) {
        case 0:
            return PRIM_FN(primBorderConst8uC1)(s8, srcStep, srcSize, d8, stripStep, stripSize, top, left,
                                                *static_cast<const uint8_t*>(value));
        case 1:
            return PRIM_FN(primBorderConst8uC3)(s8, srcStep, srcSize, d8, stripStep, stripSize, top, left,
                                                static_cast<const uint8_t*>(value));
        case 2:
            return PRIM_FN(primBorderConst8uC4)(s8, srcStep, srcSize, d8, stripStep, stripSize, top, left,
                                                static_cast<const uint8_t*>(value));
        case 3: {
            // The 16-bit value, sign-extended (the copy stores its low 16 bits).
            int16_t v;
            std::memcpy(&v, value, sizeof v);
            return PRIM_FN(primBorderConst16uC1)(s16, srcStep, srcSize, d16, stripStep, stripSize, top, left,
                                                 int32_t(v));
        }
        case 4:
            return PRIM_FN(primBorderConst16uC3)(s16, srcStep, srcSize, d16, stripStep, stripSize, top, left,
                                                 static_cast<const uint16_t*>(value));
        case 5:
            return PRIM_FN(primBorderConst16uC4)(s16, srcStep, srcSize, d16, stripStep, stripSize, top, left,
                                                 static_cast<const uint16_t*>(value));
        case 6:
            return PRIM_FN(primBorderConst32fC1)(s32, srcStep, srcSize, d32, stripStep, stripSize, top, left,
                                                 *static_cast<const float*>(value));
        case 7:
            return PRIM_FN(primBorderConst32fC3)(s32, srcStep, srcSize, d32, stripStep, stripSize, top, left,
                                                 static_cast<const float*>(value));
        case 8:
            return PRIM_FN(primBorderConst32fC4)(s32, srcStep, srcSize, d32, stripStep, stripSize, top, left,
                                                 static_cast<const float*>(value));
        case 9: {
            // A double moves as one 8-byte pixel; the copy reads it as four 16-bit values.
            uint16_t bytes[4];
            std::memcpy(bytes, value, sizeof bytes);
            return PRIM_FN(primBorderConst16uC4)(s16, srcStep, srcSize, d16, stripStep, stripSize, top, left, bytes);
        }
        default: return kPrimErrModeUnsupported;
    }
}

bool fCopyExists(int32_t kind, int32_t pixelClass) {
    return (kind == kPrimBorderConst || kind == kPrimBorderReplicate || kind == kPrimBorderMirror) && pixelClass >= 0 &&
           pixelClass <= 9;
}

inline const uint8_t* fAt(const void* base, int64_t rows, int32_t step, int64_t bytes) {
    return static_cast<const uint8_t*>(base) + rows * step + bytes;
}
inline uint8_t* fAtMut(void* base, int64_t rows, int32_t step, int64_t bytes) {
    return static_cast<uint8_t*>(base) + rows * step + bytes;
}

// ---------------------------------------------------------------- own loops

// Tap (r, j) of the caller's kernel is rev[n - 1 - r * kw - j]; kr below is the
// tap 0 of row r, read backwards.
inline float fHsum4Pairs(__m128 a, __m128 b) {
    alignas(16) float av[4], bv[4];
    _mm_store_ps(av, a);
    _mm_store_ps(bv, b);
    return ((av[0] + bv[0]) + (av[2] + bv[2])) + ((av[1] + bv[1]) + (av[3] + bv[3]));
}

inline __m128 fReverse4(const float* p) {
    const __m128 v = _mm_loadu_ps(p);
    return _mm_shuffle_ps(v, v, 0x1B);
}

#if PRIM_TARGET == PRIM_TARGET_SSE4
// Scalar sum, plus two 4-lane sums over 16-byte-aligned blocks of 8 products
// where a kernel row allows them; the result depends on the window's alignment.
void fOwnLoop(const float* origin, int32_t srcStep, float* dst, int32_t dstStep, int32_t width, int32_t height,
              const float* rev, int32_t kw, int32_t kh) {
    const ptrdiff_t ss = srcStep >> 2, ds = dstStep >> 2;
    const ptrdiff_t n = ptrdiff_t(kw) * kh;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            float s = 0.f;
            __m128 A = _mm_setzero_ps(), B = _mm_setzero_ps();
            for (int32_t r = 0; r < kh; ++r) {
                const float* row = origin + (ptrdiff_t(y) + r) * ss + x;
                const float* kr = rev + (n - 1 - ptrdiff_t(r) * kw);
                const uintptr_t a = reinterpret_cast<uintptr_t>(row);
                const int32_t p = int32_t(((16 - (a & 15)) & 15) >> 2);
                int32_t j = 0;
                if (kw >= 8 && (a & 3) == 0 && kw >= p + 8) {
                    for (; j < p; ++j) s = s + kr[-j] * row[j];
                    for (; j + 8 <= kw; j += 8) {
                        A = A + fReverse4(kr - j - 3) * _mm_loadu_ps(row + j);
                        B = B + fReverse4(kr - j - 7) * _mm_loadu_ps(row + j + 4);
                    }
                }
                for (; j < kw; ++j) s = s + kr[-j] * row[j];
            }
            dst[ptrdiff_t(y) * ds + x] = s + fHsum4Pairs(A, B);
        }
    }
}
#elif PRIM_TARGET == PRIM_TARGET_SSSE3
// Per kernel row the even taps go into the running sum and the odd taps into
// a second sum that joins it after the pairs.
void fOwnLoop(const float* origin, int32_t srcStep, float* dst, int32_t dstStep, int32_t width, int32_t height,
              const float* rev, int32_t kw, int32_t kh) {
    const ptrdiff_t ss = srcStep >> 2, ds = dstStep >> 2;
    const ptrdiff_t n = ptrdiff_t(kw) * kh;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            float s = 0.f;
            for (int32_t r = 0; r < kh; ++r) {
                const float* row = origin + (ptrdiff_t(y) + r) * ss + x;
                const float* kr = rev + (n - 1 - ptrdiff_t(r) * kw);
                float odd = 0.f;
                int32_t j = 0;
                for (; j + 2 <= kw; j += 2) {
                    s = s + kr[-j] * row[j];
                    odd = odd + kr[-j - 1] * row[j + 1];
                }
                s = s + odd;
                if (kw & 1) s = s + kr[-j] * row[j];
            }
            dst[ptrdiff_t(y) * ds + x] = s;
        }
    }
}
#elif PRIM_TARGET == PRIM_TARGET_AVX || PRIM_TARGET == PRIM_TARGET_AVX2
inline __m256 fReverse8(const float* p) {
    const __m256 v = _mm256_loadu_ps(p);
    return _mm256_permute_ps(_mm256_permute2f128_ps(v, v, 1), 0x1B);
}

// Single taps into a scalar sum; 16-tap blocks into two 8-lane sums (fused in
// the AVX2 build), after a peel to the row's 32-byte boundary where the build
// asks for one.
void fOwnLoop(const float* origin, int32_t srcStep, float* dst, int32_t dstStep, int32_t width, int32_t height,
              const float* rev, int32_t kw, int32_t kh) {
    const ptrdiff_t ss = srcStep >> 2, ds = dstStep >> 2;
    const ptrdiff_t n = ptrdiff_t(kw) * kh;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            float s = 0.f;
            __m256 v1 = _mm256_setzero_ps(), v2 = _mm256_setzero_ps();
            for (int32_t r = 0; r < kh; ++r) {
                const float* row = origin + (ptrdiff_t(y) + r) * ss + x;
                const float* kr = rev + (n - 1 - ptrdiff_t(r) * kw);
                const uintptr_t a = reinterpret_cast<uintptr_t>(row);
                const int32_t p = int32_t(((32 - (a & 31)) & 31) >> 2);
                bool blocks = false;
                int32_t start = 0;
                if (PRIM_TARGET == PRIM_TARGET_AVX2 && kw >= 16 && kw < 57) {
                    blocks = true;
                } else if (kw >= 16 && (a & 3) == 0 && kw - p >= 16) {
                    blocks = true;
                    start = p;
                }
                int32_t j = 0;
                if (blocks) {
                    for (; j < start; ++j) s = s + kr[-j] * row[j];
                    for (; j + 16 <= kw; j += 16) {
                        const __m256 t1 = fReverse8(kr - j - 7), t2 = fReverse8(kr - j - 15);
                        const __m256 x1 = _mm256_loadu_ps(row + j), x2 = _mm256_loadu_ps(row + j + 8);
#if PRIM_TARGET == PRIM_TARGET_AVX2
                        v1 = _mm256_fmadd_ps(t1, x1, v1);
                        v2 = _mm256_fmadd_ps(t2, x2, v2);
#else
                        v1 = v1 + t1 * x1;
                        v2 = v2 + t2 * x2;
#endif
                    }
                }
                for (; j < kw; ++j) s = s + kr[-j] * row[j];
            }
            alignas(32) float v[8];
            _mm256_store_ps(v, v1 + v2);
            dst[ptrdiff_t(y) * ds + x] = s + (((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7])));
        }
    }
}
#endif

// Own loops of the three- and four-channel drivers: every channel of a pixel
// has its own running sum s_c from 0, kernel rows top to bottom, each row's
// taps in the grouping of the build. Tap j of kernel row r is kr[-j].
#if PRIM_TARGET >= PRIM_TARGET_AVX2
inline float fMulAdd(float k, float x, float s) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(k), _mm_set_ss(x), _mm_set_ss(s)));
}
#endif

// Lanes 0-3 plus lanes 4-7, then (0 + 2) + (1 + 3).
inline float fFold8(const float* v) {
    const float a0 = v[0] + v[4], a1 = v[1] + v[5], a2 = v[2] + v[6], a3 = v[3] + v[7];
    return (a0 + a2) + (a1 + a3);
}

// One kernel row's contribution to channel sum s (x: the row's first window
// float of the channel, pixels C floats apart).
template <int C>
inline float fOwnRow(float s, const float* x, const float* kr, int32_t kw) {
    int32_t j = 0;
#if PRIM_TARGET == PRIM_TARGET_SSE4
    // Blocks of four products in one 4-lane sum whose lane 0 starts at s.
    if (kw >= 4) {
        float v[4] = {s, 0.f, 0.f, 0.f};
        for (; j + 4 <= kw; j += 4)
            for (int l = 0; l < 4; ++l) v[l] = v[l] + kr[-(j + l)] * x[ptrdiff_t(C) * (j + l)];
        s = (v[0] + v[2]) + (v[1] + v[3]);
    }
    for (; j < kw; ++j) s = s + kr[-j] * x[ptrdiff_t(C) * j];
#elif PRIM_TARGET == PRIM_TARGET_SSSE3
    if constexpr (C == 3) {
        // Even taps into s, odd taps into a second sum that joins after the pairs.
        float odd = 0.f;
        for (; j + 2 <= kw; j += 2) {
            s = s + kr[-j] * x[ptrdiff_t(C) * j];
            odd = odd + kr[-j - 1] * x[ptrdiff_t(C) * (j + 1)];
        }
        s = s + odd;
    }
    for (; j < kw; ++j) s = s + kr[-j] * x[ptrdiff_t(C) * j];
#elif PRIM_TARGET == PRIM_TARGET_AVX512
    // Blocks of 8 fused into an 8-lane sum from 0; the rest in one step of
    // products added to its first lanes; the folded sum joins s.
    float v[8] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
    for (; j + 8 <= kw; j += 8)
        for (int l = 0; l < 8; ++l) v[l] = fMulAdd(kr[-(j + l)], x[ptrdiff_t(C) * (j + l)], v[l]);
    for (int l = 0; j + l < kw; ++l) v[l] = v[l] + kr[-(j + l)] * x[ptrdiff_t(C) * (j + l)];
    s = s + fFold8(v);
#else
    // Blocks of 8 into an 8-lane sum whose lane 0 starts at s, folded back;
    // the rest one at a time. AVX2 fuses both.
    if (kw >= 8) {
        float v[8] = {s, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
        for (; j + 8 <= kw; j += 8)
            for (int l = 0; l < 8; ++l) {
#if PRIM_TARGET == PRIM_TARGET_AVX2
                v[l] = fMulAdd(kr[-(j + l)], x[ptrdiff_t(C) * (j + l)], v[l]);
#else
                v[l] = v[l] + kr[-(j + l)] * x[ptrdiff_t(C) * (j + l)];
#endif
            }
        s = fFold8(v);
    }
    for (; j < kw; ++j) {
#if PRIM_TARGET == PRIM_TARGET_AVX2
        s = fMulAdd(kr[-j], x[ptrdiff_t(C) * j], s);
#else
        s = s + kr[-j] * x[ptrdiff_t(C) * j];
#endif
    }
#endif
    return s;
}

template <int C>
void fOwnLoopC(const float* origin, int32_t srcStep, float* dst, int32_t dstStep, int32_t width, int32_t height,
               const float* rev, int32_t kw, int32_t kh) {
    const ptrdiff_t ss = srcStep >> 2, ds = dstStep >> 2;
    const ptrdiff_t n = ptrdiff_t(kw) * kh;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < C; ++c) {
                float s = 0.f;
                for (int32_t r = 0; r < kh; ++r)
                    s = fOwnRow<C>(s, origin + (ptrdiff_t(y) + r) * ss + ptrdiff_t(C) * x + c,
                                   rev + (n - 1 - ptrdiff_t(r) * kw), kw);
                dst[ptrdiff_t(y) * ds + ptrdiff_t(C) * x + c] = s;
            }
}

}  // namespace
}  // namespace PRIM_NS

// ---------------------------------------------------------------- sizes

extern "C" int32_t PRIM_FN(primFilterBorderBufferSize)(int32_t kw, int32_t kh, int32_t roiWidth, PrimDataType dataType,
                                                       PrimDataType kernelType, int32_t channels) {
    const PRIM_NS::Wide d = PRIM_NS::fDriverPart(kw, kh, roiWidth, dataType, kernelType, channels);
    // A part that an int cannot hold saturates; the size query refuses it.
    return d > PRIM_NS::kIntMax ? int32_t(PRIM_NS::kIntMax) : int32_t(d);
}

#if PRIM_TARGET == PRIM_TARGET_SSE4
extern "C" PrimStatus PRIM_FN(primFilterBorderBufferSize64f)(PrimSize kernelSize, int32_t roiWidth, int32_t* size) {
    return PRIM_NS::fWork64fChecked(kernelSize, roiWidth, size);
}
#else
extern "C" PrimStatus PRIM_FN(primFilterBorderWorkSize64f)(PrimSize kernelSize, int32_t roiWidth, int32_t* size) {
    return PRIM_NS::fWork64fChecked(kernelSize, roiWidth, size);
}
#endif

extern "C" PrimStatus PRIM_FN(primFilterBorderGetSize)(PrimSize kernelSize, PrimSize roi, PrimDataType dataType,
                                                       PrimDataType kernelType, int32_t channels, int32_t* specSize,
                                                       int32_t* bufferSize) {
    using namespace PRIM_NS;
    const int64_t kw = kernelSize.width, kh = kernelSize.height;
    const int64_t W = roi.width, H = roi.height;
    if (kw <= 0 || kh <= 0 || W <= 0 || H <= 0) return kPrimErrSize;
    const Wide n = Wide(kw) * kh;
    if (kernelType == kPrimType64f) {
        if (dataType != kPrimType64f) return kPrimErrDataType;
        if (channels != 1) return kPrimErrChannelCount;
        if (!specSize || !bufferSize) return kPrimErrNullPointer;
        const Wide spec = ((8 * n + 63) & ~Wide(63)) + 191;
        const Wide strips = fStripCountUpTo(kw, kh, W, H);
        const Wide buffer = ((8 * strips + 31) & ~Wide(31)) + fWork64f(kw, kh, W) + 158;
        if (buffer > kIntMax || spec > kIntMax) {
            *bufferSize = 0;
            return kPrimErrSizeOverflow;
        }
        *specSize = int32_t(spec);
        *bufferSize = int32_t(buffer);
        return kPrimOk;
    }
    if (!fValidData(dataType)) return kPrimErrDataType;
    if (kernelType != kPrimType16s && kernelType != kPrimType32f) return kPrimErrDataType;
    if (channels < 1 || channels > 4) return kPrimErrChannelCount;
    if (!specSize || !bufferSize) return kPrimErrNullPointer;
    PrimDataType kt = kernelType;
    if (kt == kPrimType16s &&
        (dataType == kPrimType16u || (dataType == kPrimType16s && (channels == 3 || channels == 4 || kw == 1 ||
                                                                   kh == 1 || (channels == 1 && kw < 3)))))
        kt = kPrimType32f;
    const Wide strips = fStripCountUpTo(kw, kh, W, H);
    const Wide pixelBytes = Wide(channels) * fElemSize(dataType);
    const Wide buffer = ((pixelBytes * strips + 31) & ~Wide(31)) + fDriverPart(kw, kh, W, dataType, kt, channels) + 95;
    // The initialiser always writes the 32f kernel and its lanes, whatever
    // kernel type the block was sized for.
    Wide spec = fSpecSize(kw, kh, dataType, kt, channels);
    const Wide spec32f = fSpecSize(kw, kh, dataType, kPrimType32f, channels);
    if (spec32f > spec) spec = spec32f;
    if (buffer > kIntMax || spec > kIntMax) {
        *bufferSize = 0;
        return kPrimErrSizeOverflow;
    }
    *bufferSize = int32_t(buffer);
    *specSize = int32_t(spec);
    return kPrimOk;
}

// ---------------------------------------------------------------- initialiser

extern "C" PrimStatus PRIM_FN(primFilterBorderInit)(const float* kernel, PrimSize kernelSize, PrimDataType dataType,
                                                    int32_t channels, int32_t roundMode, uint8_t* specBlock) {
    if (!kernel || !specBlock) return kPrimErrNullPointer;
    if (kernelSize.width <= 0 || kernelSize.height <= 0) return kPrimErrSize;
    if (!PRIM_NS::fValidData(dataType)) return kPrimErrDataType;
    if (channels < 1 || channels > 4) return kPrimErrChannelCount;
    const int32_t mode = roundMode & ~int32_t(kPrimFilterDivisorFlag);
    if (mode != 0 && mode != 1 && mode != 2) return kPrimErrKernelFlags;

    uint8_t* base = specBlock + ((64 - (reinterpret_cast<uintptr_t>(specBlock) & 63)) & 63);
    PrimFilterBorderSpec* spec = reinterpret_cast<PrimFilterBorderSpec*>(base);
    const size_t n = size_t(kernelSize.width) * size_t(kernelSize.height);
    float* rev = reinterpret_cast<float*>(base + 128);
    spec->kernelWidth = kernelSize.width;
    spec->kernelHeight = kernelSize.height;
    spec->kernelReversed = rev;
    // Kernels this initialiser does not make: no leftover pointer may pass
    // for one.
    spec->kernel16 = nullptr;
    spec->kernel64f = nullptr;
    spec->kernelPairs = nullptr;
    if (kernel == rev) {
        for (size_t i = 0; i < n / 2; ++i) {
            const float t = rev[i];
            rev[i] = rev[n - 1 - i];
            rev[n - 1 - i] = t;
        }
    } else {
        for (size_t i = 0; i < n; ++i) rev[i] = kernel[n - 1 - i];
    }

    float* lanes = reinterpret_cast<float*>(base + 128 + ((4 * n + 63) & ~size_t(63)));
    spec->kernelLanes = lanes;
    const bool laneChannels = channels == 1 || channels == 3 || channels == 4;
    if (dataType != kPrimType32f && laneChannels) {
        const float scale = dataType == kPrimType16s ? 1.f / 65536.f : 1.f;
        for (size_t t = 0; t < n; ++t) {
            const float v = rev[n - 1 - t] * scale;
            for (int l = 0; l < 4; ++l) lanes[4 * t + l] = v;
        }
    }
#if PRIM_TARGET == PRIM_TARGET_AVX512
    if (dataType == kPrimType32f && channels == 1) {
        for (size_t t = 0; t < n; ++t) _mm512_store_ps(lanes + 16 * t, _mm512_set1_ps(rev[n - 1 - t]));
    }
#endif
    int32_t kind = 6;
    if (dataType == kPrimType8u)
        kind = 3;
    else if (dataType == kPrimType16s)
        kind = 4;
    else if (dataType == kPrimType16u)
        kind = 5;
    spec->kind = kind;
    spec->intOffset = 0;
    spec->floatOffset = 0.f;
    spec->roundMode = mode;
    spec->channels = channels;
    return (roundMode & kPrimFilterDivisorFlag) ? kPrimWarnRoundingFlag : kPrimOk;
}

// ---------------------------------------------------------------- strips

extern "C" PrimStatus PRIM_FN(primFilterBorderTopStrip)(const void* src, int32_t srcStep, uint8_t* strip, PrimSize roi,
                                                        PrimSize kernelSize, const void* borderValue, int32_t sideFlags,
                                                        int32_t borderKind, int32_t pixelClass, int32_t pixelBytes) {
    const int32_t kw = kernelSize.width, kh = kernelSize.height;
    const int32_t ax = (kw - 1) / 2, ay = (kh - 1) / 2;
    const int32_t bW = roi.width + kw - 1;
    const uint8_t* from = static_cast<const uint8_t*>(src);
    int32_t width = roi.width, left = ax;
    if (sideFlags & kPrimBorderInMemLeft) {
        from -= int64_t(ax) * pixelBytes;
        width += ax;
        left = 0;
    }
    if (sideFlags & kPrimBorderInMemRight) width += kw - 1 - ax;
    return PRIM_NS::fCopy(borderKind, pixelClass, from, srcStep, PrimSize{width, kh - 1}, strip, bW * pixelBytes,
                          PrimSize{bW, kh - 1 + ay}, ay, left, borderValue);
}

extern "C" PrimStatus PRIM_FN(primFilterBorderBottomStrip)(const void* src, int32_t srcStep, uint8_t* strip,
                                                           PrimSize block, PrimSize kernelSize, const void* borderValue,
                                                           int32_t sideFlags, int32_t borderKind, int32_t pixelClass,
                                                           int32_t pixelBytes) {
    const int32_t kw = kernelSize.width, kh = kernelSize.height;
    const int32_t ax = (kw - 1) / 2, ay = (kh - 1) / 2;
    int32_t ry = kh - 1 - ay, rows = kh - 1;
    // Reflecting needs two source rows: a 2-high kernel's mirror strip takes
    // the last two rows and yields two output rows.
    if (borderKind == kPrimBorderMirror && kh == 2) ry = rows = 2;
    const int32_t bW = block.width + kw - 1;
    const uint8_t* from = PRIM_NS::fAt(src, int64_t(block.height) - rows, srcStep, 0);
    int32_t width = block.width, left = ax;
    if (sideFlags & kPrimBorderInMemLeft) {
        from -= int64_t(ax) * pixelBytes;
        width += ax;
        left = 0;
    }
    if (sideFlags & kPrimBorderInMemRight) width += kw - 1 - ax;
    return PRIM_NS::fCopy(borderKind, pixelClass, from, srcStep, PrimSize{width, rows}, strip, bW * pixelBytes,
                          PrimSize{bW, kh - 1 + ry}, 0, left, borderValue);
}

// ---------------------------------------------------------------- drivers

extern "C" PrimStatus PRIM_FN(primFilterDriver32fC1)(const void* src, int32_t srcStep, void* dst, int32_t dstStep,
                                                     int32_t width, int32_t height, const PrimFilterBorderSpec* spec,
                                                     uint8_t* work) {
    (void)work;
    const int32_t kw = spec->kernelWidth, kh = spec->kernelHeight;
    const int32_t ax = (kw - 1) / 2, ay = (kh - 1) / 2;
    const float* origin = reinterpret_cast<const float*>(PRIM_NS::fAt(src, -int64_t(ay), srcStep, -int64_t(ax) * 4));
    float* out = static_cast<float*>(dst);
    const float* rev = spec->kernelReversed;
    const int64_t n = int64_t(kw) * kh;
#if PRIM_TARGET <= PRIM_TARGET_SSE4
    if (int64_t(width) > int64_t(kw) + 8) {
        // The kernels take the fourth-last tap; for fewer than four taps that
        // address lies in the spec record before the kernel.
        const float* tail4 =
            reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(rev) + (n - 4) * int64_t(sizeof(float)));
        PRIM_FN(primFilter2DFull32fC1)
        (origin, srcStep, PrimSize{width, height}, tail4, kw, PrimSize{kw, kh}, out, dstStep);
    } else {
        PRIM_NS::fOwnLoop(origin, srcStep, out, dstStep, width, height, rev, kw, kh);
    }
#elif PRIM_TARGET <= PRIM_TARGET_AVX2
    if (width >= 8) {
        if (kh == 1) {
            PRIM_FN(primFilterRow32fC1)(origin, srcStep, out, dstStep, width, height, rev + n - 1, kw);
        } else if (kw == 1) {
            PRIM_FN(primFilterColumn32f)(origin, srcStep, PrimSize{width, height}, rev + n - 1, kh, out, dstStep);
        } else {
            PRIM_FN(primFilter2DFull32fC1)
            (origin, srcStep, PrimSize{width, height}, rev + n - 1, kw, PrimSize{kw, kh}, out, dstStep);
        }
    } else {
        PRIM_NS::fOwnLoop(origin, srcStep, out, dstStep, width, height, rev, kw, kh);
    }
#else
    (void)rev, (void)n;
    PRIM_FN(primFilter2DFull32fC1)
    (origin, srcStep, PrimSize{width, height}, spec->kernelLanes, PrimSize{kw, kh}, out, dstStep);
#endif
    return kPrimOk;
}

namespace PRIM_NS {
namespace {
// Three and four channels. SSE builds: the 2-D kernels when the block is
// wider than the kernel, else the own loop. AVX builds: the row filter (kh 1),
// the column filter over C * width samples (kw 1) or the 2-D kernels; three
// channels below 8 pixels take the own loop, four channels never do.
template <int C>
PrimStatus fDriverC(const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t width, int32_t height,
                    const PrimFilterBorderSpec* spec) {
    const int32_t kw = spec->kernelWidth, kh = spec->kernelHeight;
    const int32_t ax = (kw - 1) / 2, ay = (kh - 1) / 2;
    const float* origin = reinterpret_cast<const float*>(fAt(src, -int64_t(ay), srcStep, -int64_t(ax) * 4 * C));
    float* out = static_cast<float*>(dst);
    const float* rev = spec->kernelReversed;
    const int64_t n = int64_t(kw) * kh;
    constexpr auto twoD = C == 3 ? PRIM_FN(primFilter2DFull32fC3) : PRIM_FN(primFilter2DFull32fC4);
#if PRIM_TARGET <= PRIM_TARGET_SSE4
    if (width > kw) {
        const float* tail4 =
            reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(rev) + (n - 4) * int64_t(sizeof(float)));
        twoD(origin, srcStep, PrimSize{width, height}, tail4, kw, PrimSize{kw, kh}, out, dstStep);
        return kPrimOk;
    }
#else
    if (C == 4 || width >= 8) {
        if (kh == 1)
            (C == 3 ? PRIM_FN(primFilterRow32fC3) : PRIM_FN(primFilterRow32fC4))(origin, srcStep, out, dstStep, width,
                                                                                 height, rev + n - 1, kw);
        else if (kw == 1)
            PRIM_FN(primFilterColumn32f)(origin, srcStep, PrimSize{C * width, height}, rev + n - 1, kh, out, dstStep);
        else
            twoD(origin, srcStep, PrimSize{width, height}, rev + n - 1, kw, PrimSize{kw, kh}, out, dstStep);
        return kPrimOk;
    }
#endif
    fOwnLoopC<C>(origin, srcStep, out, dstStep, width, height, rev, kw, kh);
    return kPrimOk;
}

}  // namespace
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primFilterDriver32fC3)(const void* src, int32_t srcStep, void* dst, int32_t dstStep,
                                                     int32_t width, int32_t height, const PrimFilterBorderSpec* spec,
                                                     uint8_t*) {
    return PRIM_NS::fDriverC<3>(src, srcStep, dst, dstStep, width, height, spec);
}
extern "C" PrimStatus PRIM_FN(primFilterDriver32fC4)(const void* src, int32_t srcStep, void* dst, int32_t dstStep,
                                                     int32_t width, int32_t height, const PrimFilterBorderSpec* spec,
                                                     uint8_t*) {
    return PRIM_NS::fDriverC<4>(src, srcStep, dst, dstStep, width, height, spec);
}

#define PRIM_CONV_F PRIM_FN(primFilterDriver32fC1)
#define PRIM_CONV_F4 PRIM_FN(primFilterDriver32fC4)
#define PRIM_CONV_F3 PRIM_FN(primFilterDriver32fC3)
#define PRIM_CONV_B1 PRIM_FN(primFilterDriverFloat8uC1)
#define PRIM_CONV_B3 PRIM_FN(primFilterDriverFloat8uC3)
#define PRIM_CONV_B4 PRIM_FN(primFilterDriverFloat8uC4)
#define PRIM_CONV_S1 PRIM_FN(primFilterDriverFloat16sC1)
#define PRIM_CONV_S3 PRIM_FN(primFilterDriverFloat16sC3)
#define PRIM_CONV_S4 PRIM_FN(primFilterDriverFloat16sC4)
#define PRIM_CONV_U1 PRIM_FN(primFilterDriverFloat16uC1)
#define PRIM_CONV_U3 PRIM_FN(primFilterDriverFloat16uC3)
#define PRIM_CONV_U4 PRIM_FN(primFilterDriverFloat16uC4)
#define PRIM_CONV_I1 PRIM_FN(primFilterDriverInt8uC1)
#define PRIM_CONV_I3 PRIM_FN(primFilterDriverInt8uC3)
#define PRIM_CONV_I4 PRIM_FN(primFilterDriverInt8uC4)
#define PRIM_CONV_I16 PRIM_FN(primFilterDriverInt16sC1)
#define PRIM_CONV_D64 PRIM_FN(primFilterDriver64fC1)
extern "C" const PrimFilterDriverFn PRIM_FN(primFilterDriverTable)[33] = {
    PRIM_CONV_I1,  PRIM_CONV_I4, PRIM_CONV_I3, PRIM_CONV_I4,  // 8u, fixed point
    PRIM_CONV_I16, PRIM_CONV_S4, PRIM_CONV_S3, PRIM_CONV_S4,  // 16s
    PRIM_CONV_U1,  PRIM_CONV_U4, PRIM_CONV_U3, PRIM_CONV_U4,  // 16u
    PRIM_CONV_F,   PRIM_CONV_F4, PRIM_CONV_F3, PRIM_CONV_F4,  // 32f: C1, C4, C3, code 9
    PRIM_CONV_B1,  PRIM_CONV_B4, PRIM_CONV_B3, PRIM_CONV_B4,  // 8u, float sums
    PRIM_CONV_S1,  PRIM_CONV_S4, PRIM_CONV_S3, PRIM_CONV_S4,  // 16s
    PRIM_CONV_U1,  PRIM_CONV_U4, PRIM_CONV_U3, PRIM_CONV_U4,  // 16u
    PRIM_CONV_F,   PRIM_CONV_F4, PRIM_CONV_F3, PRIM_CONV_F4,  // 32f
    PRIM_CONV_D64,                                            // 64f
};
#undef PRIM_CONV_D64
#undef PRIM_CONV_B1
#undef PRIM_CONV_B3
#undef PRIM_CONV_B4
#undef PRIM_CONV_S1
#undef PRIM_CONV_S3
#undef PRIM_CONV_S4
#undef PRIM_CONV_U1
#undef PRIM_CONV_U3
#undef PRIM_CONV_U4
#undef PRIM_CONV_I16
#undef PRIM_CONV_I4
#undef PRIM_CONV_I3
#undef PRIM_CONV_I1
#undef PRIM_CONV_F3
#undef PRIM_CONV_F4
#undef PRIM_CONV_F

// ---------------------------------------------------------------- runs

extern "C" PrimStatus PRIM_FN(primFilterBorderRunInternal)(const void* src, int32_t srcStep, void* dst, int32_t dstStep,
                                                           PrimSize roi, PrimSize kernelSize, PrimBorderType border,
                                                           const void* borderValue, const PrimFilterBorderSpec* spec,
                                                           uint8_t* buffer, uint8_t* driverArea, PrimDataType dataType,
                                                           int32_t channels, int32_t path) {
    using namespace PRIM_NS;
    // Rows lie whole elements apart; any other step would read and write
    // between elements. The double path has no initialiser of its own, so a
    // spec without its kernel is refused rather than read.
    const int64_t elem = fElemSize(dataType);
    if (srcStep % elem != 0 || dstStep % elem != 0) return kPrimErrStep;
    if (dataType == kPrimType64f && !spec->kernel64f) return kPrimErrNullPointer;
    // The integer path reads the 16-bit kernel (and its tap pairs on the fast path),
    // which the initialiser leaves null.
    if (path == 0 && (dataType == kPrimType8u || (dataType == kPrimType16s && channels == 1)) &&
        (!spec->kernel16 || (spec->fastPath && !spec->kernelPairs)))
        return kPrimErrNullPointer;
    const int32_t kind = border & 0x0F;
    int32_t flags = border & 0xF0;
    int32_t typeBase = 12, pixelClass = 6;
    if (dataType == kPrimType8u)
        typeBase = 0, pixelClass = 0;
    else if (dataType == kPrimType16s)
        typeBase = 4, pixelClass = 3;
    else if (dataType == kPrimType16u)
        typeBase = 8, pixelClass = 3;
    else if (dataType == kPrimType64f)
        pixelClass = 9;
    const bool four = channels == 4 || channels == 9;
    const int32_t slot = channels == 3 ? 2 : channels == 4 ? 1 : channels == 9 ? 3 : 0;
    const int32_t index = dataType == kPrimType64f ? 32 : path * 16 + typeBase + slot;
    const PrimFilterDriverFn driver = PRIM_FN(primFilterDriverTable)[index];
    const int32_t P = int32_t(fElemSize(dataType)) * (channels == 3 ? 3 : four ? 4 : 1);
    pixelClass += channels == 3 ? 1 : four ? 2 : 0;

    const int32_t W = roi.width, H = roi.height;
    const int32_t kw = kernelSize.width, kh = kernelSize.height;
    const int32_t ax = (kw - 1) / 2, ay = (kh - 1) / 2;
    const bool stripPlan = kw < W && kh < H;
    int32_t rx = kw - 1 - ax, ry = kh - 1 - ay;
    if (stripPlan && kind == kPrimBorderMirror) {
        if (kw == 2) rx = 2;
        if (kh == 2) ry = 2;
    }
    if (ax == 0) {
        flags |= kPrimBorderInMemLeft;
        if (rx == 0) flags |= kPrimBorderInMemRight;
    }
    if (ay == 0) {
        flags |= kPrimBorderInMemTop;
        if (ry == 0) flags |= kPrimBorderInMemBottom;
    }
    if (flags == kPrimBorderInMemAll) {
        return driver(src, srcStep, dst, dstStep, W, H, spec, driverArea);
    }
    uint8_t* strip = buffer + ((32 - (reinterpret_cast<uintptr_t>(buffer) & 31)) & 31);
    const int32_t bW = W + kw - 1;

    if (!stripPlan) {
        const uint8_t* from = static_cast<const uint8_t*>(src);
        int32_t rw = W, rh = H, top = ay, left = ax;
        if (flags & kPrimBorderInMemTop) {
            from = fAt(from, -int64_t(ay), srcStep, 0);
            rh += ay;
            top = 0;
        }
        if (flags & kPrimBorderInMemBottom) rh += ry;
        if (flags & kPrimBorderInMemLeft) {
            from -= int64_t(ax) * P;
            rw += ax;
            left = 0;
        }
        if (flags & kPrimBorderInMemRight) rw += rx;
        const int32_t stripStep = bW * P;
        fCopy(kind, pixelClass, from, srcStep, PrimSize{rw, rh}, strip, stripStep, PrimSize{bW, H + kh - 1}, top, left,
              borderValue);
        return driver(strip + int64_t(P) * (int64_t(ay) * bW + ax), stripStep, dst, dstStep, W, H, spec, driverArea);
    }

    const uint8_t* curSrc = static_cast<const uint8_t*>(src);
    uint8_t* curDst = static_cast<uint8_t*>(dst);
    int32_t bodyH = H, bodyW = W;
    if (!(flags & kPrimBorderInMemTop)) {
        PRIM_FN(primFilterBorderTopStrip)
        (curSrc, srcStep, strip, roi, kernelSize, borderValue, flags, kind, pixelClass, P);
        const PrimStatus st =
            driver(strip + int64_t(P) * (int64_t(ay) * bW + ax), bW * P, curDst, dstStep, W, ay, spec, driverArea);
        if (st != kPrimOk) return st;
        curSrc = fAt(curSrc, ay, srcStep, 0);
        curDst = fAtMut(curDst, ay, dstStep, 0);
        bodyH -= ay;
    }
    if (!(flags & kPrimBorderInMemBottom)) {
        PRIM_FN(primFilterBorderBottomStrip)
        (curSrc, srcStep, strip, PrimSize{W, bodyH}, kernelSize, borderValue, flags, kind, pixelClass, P);
        const PrimStatus st = driver(strip + int64_t(P) * (int64_t(ay) * bW + ax), bW * P,
                                     fAtMut(curDst, int64_t(bodyH) - ry, dstStep, 0), dstStep, W, ry, spec, driverArea);
        if (st != kPrimOk) return st;
        bodyH -= ry;
    }
    const int32_t stripH = kh - 1 + bodyH;
    if (!(flags & kPrimBorderInMemLeft)) {
        const int32_t sw = kw - 1 + ax;
        fCopy(kind, pixelClass, fAt(curSrc, -int64_t(ay), srcStep, 0), srcStep, PrimSize{kw - 1, stripH}, strip, sw * P,
              PrimSize{sw, stripH}, 0, ax, borderValue);
        const PrimStatus st =
            driver(strip + int64_t(P) * (int64_t(ay) * sw + ax), sw * P, curDst, dstStep, ax, bodyH, spec, driverArea);
        if (st != kPrimOk) return st;
        curSrc += int64_t(ax) * P;
        curDst += int64_t(ax) * P;
        bodyW -= ax;
    }
    if (!(flags & kPrimBorderInMemRight)) {
        const int32_t sw = kw - 1 + rx;
        const int32_t cols = ax + rx;  // kw - 1, or the last two for a 2-wide mirror
        fCopy(kind, pixelClass, fAt(curSrc, -int64_t(ay), srcStep, int64_t(bodyW - cols) * P), srcStep,
              PrimSize{cols, stripH}, strip, sw * P, PrimSize{sw, stripH}, 0, 0, borderValue);
        const PrimStatus st = driver(strip + int64_t(P) * (int64_t(ay) * sw + ax), sw * P,
                                     curDst + int64_t(bodyW - rx) * P, dstStep, rx, bodyH, spec, driverArea);
        if (st != kPrimOk) return st;
        bodyW -= rx;
    }
    return driver(curSrc, srcStep, curDst, dstStep, bodyW, bodyH, spec, driverArea);
}

extern "C" PrimStatus PRIM_FN(primFilterBorderRun32fC1)(const float* src, int32_t srcStep, float* dst, int32_t dstStep,
                                                        PrimSize roi, PrimBorderType border, const float* borderValue,
                                                        const uint8_t* specBlock, uint8_t* buffer) {
    using namespace PRIM_NS;
    if (!src || !dst || !specBlock || !buffer) return kPrimErrNullPointer;
    const int32_t kind = border & 0x0F;
    if (kind == kPrimBorderConst && !borderValue) return kPrimErrNullPointer;
    if (roi.width <= 0 || roi.height <= 0) return kPrimErrSize;
    if (srcStep <= 0 || int64_t(dstStep) < 4 * int64_t(roi.width)) return kPrimErrStep;
    // Rows are addressed in whole floats; a step between floats would shift
    // every row after the first.
    if ((srcStep & 3) != 0 || (dstStep & 3) != 0) return kPrimErrStep;
    if (uint32_t(border) > 255) return kPrimErrBorderType;
    if (border != kPrimBorderInMemAll && kind != kPrimBorderReplicate && kind != kPrimBorderMirror &&
        kind != kPrimBorderConst)
        return kPrimErrBorderType;
    const PrimFilterBorderSpec* spec = reinterpret_cast<const PrimFilterBorderSpec*>(
        specBlock + ((64 - (reinterpret_cast<uintptr_t>(specBlock) & 63)) & 63));
    // The drivers read data laid out for 32f one-channel specs only.
    if (spec->kind != 6) return kPrimErrDataType;
    if (spec->channels != 1) return kPrimErrChannelCount;
    const int32_t kw = spec->kernelWidth, kh = spec->kernelHeight;
    const int32_t ax = (kw - 1) / 2, ay = (kh - 1) / 2;
    int32_t flags = border & 0xF0;
    if (ax == 0) flags |= kPrimBorderInMemLeft | (kw == 1 ? kPrimBorderInMemRight : 0);
    if (ay == 0) flags |= kPrimBorderInMemTop | (kh == 1 ? kPrimBorderInMemBottom : 0);
    if (flags != kPrimBorderInMemAll && !fCopyExists(kind, 6)) return kPrimErrModeUnsupported;
    const Wide strips = fStripCount(kw, kh, roi.width, roi.height);
    const Wide stripBytes = (4 * strips + 31) & ~Wide(31);
    if (stripBytes + fDriverPart(kw, kh, roi.width, kPrimType32f, kPrimType32f, 1) + 95 > kIntMax)
        return kPrimErrSizeOverflow;
    const uintptr_t area = reinterpret_cast<uintptr_t>(buffer) + uintptr_t(int64_t(stripBytes)) + 32;
    uint8_t* driverArea = buffer + (((area + 63) & ~uintptr_t(63)) - reinterpret_cast<uintptr_t>(buffer));
    return PRIM_FN(primFilterBorderRunInternal)(src, srcStep, dst, dstStep, roi, PrimSize{kw, kh}, border, borderValue,
                                                spec, buffer, driverArea, kPrimType32f, 1, 0);
}
