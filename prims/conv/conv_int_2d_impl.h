// Two-dimensional integer kernels of the 8u drivers: every kernel row of a
// block of output elements summed in registers from tap-pair blocks, then
// (where the kernel writes pixels) scaled by the divisor's reciprocal plus
// the offset and converted in the thread's rounding mode. The four-channel
// kernel lives in the SSE4 and AVX builds, the one-channel kernels and their
// 32-byte tap table in AVX2 and AVX-512, the three-channel row kernel in
// AVX-512 alone.
#pragma once
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/core/prim_core.h"
#include "prims/conv/prim_conv_internal.h"
#include "prims/conv/conv_int_pass_impl.h"
#include "prims/conv/conv_int_out_impl.h"

#if PRIM_TARGET >= PRIM_TARGET_SSE4
namespace PRIM_NS {
namespace {

// Sums of L (16, 8 or 4) flat elements from e on, over kh window rows step
// bytes apart: element e of row r meets taps T[r][j] at samples e + C * j.
// Tap blocks hold a pair repeated; block p of row r starts at
// tbl + (r * rowBlocks + p) * blockWords. Loads never pass the window.
template <int L, int C>
inline void c2Block(const uint8_t* src, ptrdiff_t step, int32_t kh, int32_t kw, const int16_t* tbl, int32_t blockWords,
                    ptrdiff_t e, __m128i (&acc)[4]) {
    const __m128i z = _mm_setzero_si128();
    for (int k = 0; k < 4; ++k) acc[k] = z;
    const int32_t rowBlocks = (kw + 1) >> 1;
    for (int32_t r = 0; r < kh; ++r) {
        const uint8_t* row = src + r * step + e;
        const int16_t* t = tbl + ptrdiff_t(r) * rowBlocks * blockWords;
        for (int32_t p = 0; p < rowBlocks; ++p) {
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + ptrdiff_t(p) * blockWords));
            const uint8_t* a = row + ptrdiff_t(C) * 2 * p;
            const bool pair = 2 * p + 1 < kw;
            if constexpr (L == 16) {
                ciMadd16u8(ciLoad16(a), pair ? ciLoad16(a + C) : z, w, acc);
            } else {
                ciMadd8u8(ciLoadN<L>(a), pair ? ciLoadN<L>(a + C) : z, w, acc);
            }
        }
    }
}

// One element the plain way, 64-bit, low 32 bits kept.
template <int C>
inline int32_t c2One(const uint8_t* src, ptrdiff_t step, int32_t kh, int32_t kw, const int16_t* tbl, int32_t blockWords,
                     ptrdiff_t e) {
    const int32_t rowBlocks = (kw + 1) >> 1;
    int64_t v = 0;
    for (int32_t r = 0; r < kh; ++r)
        for (int32_t j = 0; j < kw; ++j)
            v += int64_t(tbl[(ptrdiff_t(r) * rowBlocks + (j >> 1)) * blockWords + (j & 1)]) *
                 src[r * step + e + ptrdiff_t(C) * j];
    return int32_t(uint32_t(uint64_t(v)));
}

// Sums to bytes: float(S) * rcp + off (fused where the build fuses), in the
// current mode, saturated by sign (NaN 0), then clamped to 0..255.
inline __m128i c2Scale(__m128i s, __m128 rcp, __m128 off) {
    const __m128 v = _mm_cvtepi32_ps(s);
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    return coCvt<false>(_mm_fmadd_ps(v, rcp, off));
#else
    return coCvt<false>(_mm_add_ps(_mm_mul_ps(v, rcp), off));
#endif
}

// A region of C-channel pixels (C * width elements a row) to 8u.
template <int C>
void c2Region(const uint8_t* src, ptrdiff_t srcStep, uint8_t* dst, ptrdiff_t dstStep, int32_t width, int32_t height,
              const int16_t* tbl, int32_t blockWords, int32_t kw, int32_t kh, int32_t divisor, int32_t offset) {
    if (width <= 0 || height <= 0) return;
    const __m128 rcp = _mm_set1_ps(1.f / float(divisor)), off = _mm_set1_ps(float(offset));
    const ptrdiff_t n = ptrdiff_t(width) * C;
    __m128i acc[4], r[4];
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* s = src + y * srcStep;
        uint8_t* d = dst + y * dstStep;
        ptrdiff_t e = 0;
        for (; e + 16 <= n; e += 16) {
            c2Block<16, C>(s, srcStep, kh, kw, tbl, blockWords, e, acc);
            for (int k = 0; k < 4; ++k) r[k] = c2Scale(acc[k], rcp, off);
            coStore<kCo8u, false>(d + e, r, 16);
        }
        if (e + 8 <= n) {
            c2Block<8, C>(s, srcStep, kh, kw, tbl, blockWords, e, acc);
            for (int k = 0; k < 2; ++k) r[k] = c2Scale(acc[k], rcp, off);
            coStore<kCo8u, false>(d + e, r, 8);
            e += 8;
        }
        if (e + 4 <= n) {
            c2Block<4, C>(s, srcStep, kh, kw, tbl, blockWords, e, acc);
            r[0] = c2Scale(acc[0], rcp, off);
            coStore<kCo8u, false>(d + e, r, 4);
            e += 4;
        }
        for (; e < n; ++e) {
            r[0] = c2Scale(_mm_cvtsi32_si128(c2One<C>(s, srcStep, kh, kw, tbl, blockWords, e)), rcp, off);
            coStore<kCo8u, false>(d + e, r, 1);
        }
    }
}

// One row of C-channel sums (count elements) plus an offset.
template <int C>
void c2Sums(const uint8_t* src, ptrdiff_t srcStep, int32_t* sums, int32_t count, const int16_t* tbl, int32_t blockWords,
            int32_t kw, int32_t kh, int32_t offset) {
    const __m128i off = _mm_set1_epi32(offset);
    __m128i acc[4];
    ptrdiff_t e = 0;
    auto put = [&](int k, ptrdiff_t at) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + at), _mm_add_epi32(acc[k], off));
    };
    for (; e + 16 <= count; e += 16) {
        c2Block<16, C>(src, srcStep, kh, kw, tbl, blockWords, e, acc);
        for (int k = 0; k < 4; ++k) put(k, e + 4 * k);
    }
    if (e + 8 <= count) {
        c2Block<8, C>(src, srcStep, kh, kw, tbl, blockWords, e, acc);
        put(0, e), put(1, e + 4);
        e += 8;
    }
    if (e + 4 <= count) {
        c2Block<4, C>(src, srcStep, kh, kw, tbl, blockWords, e, acc);
        put(0, e);
        e += 4;
    }
    for (; e < count; ++e)
        sums[e] = int32_t(uint32_t(c2One<C>(src, srcStep, kh, kw, tbl, blockWords, e)) + uint32_t(offset));
}

}  // namespace
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primFilterInt2D8uC4)(const uint8_t* src, int32_t srcStep, uint8_t* dst, int32_t dstStep,
                                                   int32_t width, int32_t height, const PrimFilterBorderSpec* spec) {
    PRIM_NS::c2Region<4>(src, srcStep, dst, dstStep, width, height, spec->kernelPairs, 8, spec->kernelWidth,
                         spec->kernelHeight < 0 ? 0 : spec->kernelHeight, spec->divisor, spec->intOffset);
    return kPrimOk;
}
#endif

#if PRIM_TARGET >= PRIM_TARGET_AVX2
extern "C" int32_t PRIM_FN(primFilterInt16KernelPairs)(const int16_t* kernelEnd, int32_t kernelWidth,
                                                       int32_t kernelHeight, PrimTapPairTable* table) {
    const int16_t* p = kernelEnd;
    int16_t* out = reinterpret_cast<int16_t*>(table);
    auto fits = [](int16_t v) { return v >= -32767 && v <= 32766; };
    auto put = [&](int16_t a, int16_t b) {
        for (int i = 0; i < 8; ++i) out[2 * i] = a, out[2 * i + 1] = b;
        out += 16;
    };
    for (int32_t r = 0; r < kernelHeight; ++r) {
        for (int32_t m = 0; m < kernelWidth / 2; ++m, p -= 2) {
            if (!fits(p[0]) || !fits(p[-1])) return 0;
            put(p[0], p[-1]);
        }
        if (kernelWidth & 1) {
            if (!fits(p[0])) return 0;
            put(p[0], 0);
            p -= 1;
        }
    }
    return 1;
}

extern "C" PrimStatus PRIM_FN(primFilterInt2D8uC1)(const uint8_t* src, int32_t srcStep, int32_t* sums, int32_t width,
                                                   const PrimTapPairTable* table, int32_t kernelWidth,
                                                   int32_t kernelHeight, int32_t offset) {
    if (width > 0)
        PRIM_NS::c2Sums<1>(src, srcStep, sums, width, reinterpret_cast<const int16_t*>(table), 16, kernelWidth,
                           kernelHeight, offset);
    return kPrimOk;
}

extern "C" int32_t PRIM_FN(primFilterInt16Kernel2D8uC1)(const uint8_t* src, int32_t srcStep, uint8_t* dst,
                                                        int32_t dstStep, int32_t width, int32_t height,
                                                        const PrimTapPairTable* table, int32_t kernelWidth,
                                                        int32_t kernelHeight, int32_t divisor, int32_t offset) {
    PRIM_NS::c2Region<1>(src, srcStep, dst, dstStep, width, height, reinterpret_cast<const int16_t*>(table), 16,
                         kernelWidth, kernelHeight, divisor, offset);
    return 0;
}

extern "C" int32_t PRIM_FN(primFilterInt16Kernel8uC1)(const uint8_t* src, int32_t srcStep, uint8_t* dst,
                                                      int32_t dstStep, int32_t width, int32_t height,
                                                      const int16_t* kernel16, int32_t kernelWidth,
                                                      int32_t kernelHeight, int32_t divisor, int32_t offset,
                                                      PrimTapPairTable* table) {
    const ptrdiff_t taps = ptrdiff_t(kernelWidth) * kernelHeight;
    if (!PRIM_FN(primFilterInt16KernelPairs)(kernel16 + taps - 1, kernelWidth, kernelHeight, table)) return -1;
    return PRIM_FN(primFilterInt16Kernel2D8uC1)(src, srcStep, dst, dstStep, width, height, table, kernelWidth,
                                                kernelHeight, divisor, offset);
}
#endif

#if PRIM_TARGET == PRIM_TARGET_AVX512
namespace PRIM_NS {
namespace {

// Kernel widths 3 and 5 with VBMI: the word pairs of 16 elements come from
// one byte permute of the row's bytes instead of the two interleaved loads;
// the sums are the same.
__attribute__((target("avx512vbmi"))) void c2SumsC3Vbmi(const uint8_t* src, ptrdiff_t srcStep, int32_t* sums,
                                                        int32_t count, const int16_t* tbl, int32_t kw, int32_t kh) {
    const int32_t rowBlocks = (kw + 1) >> 1;
    // Word 2k of element k's pair: byte k + 6p, word 2k + 1: byte k + 6p + 3.
    alignas(64) uint8_t idx[64];
    for (int k = 0; k < 16; ++k) {
        idx[4 * k] = uint8_t(k);
        idx[4 * k + 1] = 0x40;  // any byte: masked to zero below
        idx[4 * k + 2] = uint8_t(k + 3);
        idx[4 * k + 3] = 0x40;
    }
    const __m512i perm = _mm512_load_si512(idx);
    const __mmask64 even = 0x5555555555555555ull;
    ptrdiff_t e = 0;
    // Each permute reads 16 + 3 bytes per pair block: whole 32-byte loads stay
    // inside the row while e + 6 * (rowBlocks - 1) + 32 <= count + 3 * (kw - 1).
    const ptrdiff_t limit = ptrdiff_t(count) + 3 * ptrdiff_t(kw - 1) - 6 * ptrdiff_t(rowBlocks - 1) - 32;
    for (; e + 16 <= count && e <= limit; e += 16) {
        __m512i acc = _mm512_setzero_si512();
        for (int32_t r = 0; r < kh; ++r) {
            const uint8_t* row = src + r * srcStep + e;
            for (int32_t p = 0; p < rowBlocks; ++p) {
                const __m512i bytes = _mm512_maskz_loadu_epi8(__mmask64(0xFFFFFFFFu), row + 6 * p);
                __m512i words = _mm512_maskz_permutexvar_epi8(even, perm, bytes);
                if (2 * p + 1 >= kw) words = _mm512_and_si512(words, _mm512_set1_epi32(0xFFFF));
                const __m512i w = _mm512_maskz_broadcast_i32x4(
                    __mmask16(0xFFFF),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(tbl + (ptrdiff_t(r) * rowBlocks + p) * 8)));
                acc = _mm512_add_epi32(acc, _mm512_madd_epi16(words, w));
            }
        }
        _mm512_storeu_si512(sums + e, acc);
    }
    if (e < count) c2Sums<3>(src + e, srcStep, sums + e, int32_t(count - e), tbl, 8, kw, kh, 0);
}

}  // namespace
}  // namespace PRIM_NS

extern "C" void PRIM_FN(primFilterInt2D8uC3)(const uint8_t* src, int32_t srcStep, int32_t* sums, int32_t dstStep,
                                             int32_t count, const int16_t* tapPairs, int32_t kernelWidth,
                                             int32_t kernelHeight) {
    (void)dstStep;
    if (count <= 0) return;
    if ((kernelWidth == 3 || kernelWidth == 5) && primCpuHasFeatures(int64_t(1) << 27))
        PRIM_NS::c2SumsC3Vbmi(src, srcStep, sums, count, tapPairs, kernelWidth, kernelHeight);
    else
        PRIM_NS::c2Sums<3>(src, srcStep, sums, count, tapPairs, 8, kernelWidth, kernelHeight, 0);
}
#endif
