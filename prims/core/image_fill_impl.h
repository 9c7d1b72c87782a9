// Image fills of every build and the kernels beneath them.
//
//   SSSE3, SSE4, AVX  primSet32fC1 broadcasts the value into a 32-byte pattern
//                     and fills row by row (or once for a contiguous image)
//                     with the pattern kernel, streaming images above 512 KiB
//                     that are at least as large as the largest cache. The
//                     eight pattern kernels (1- to 16-byte elements) live here.
//   AVX2, AVX-512     four fill kernels (32f C1 and C3, 16u C3 and C4) that
//                     decide merging and streaming themselves.
#pragma once

#include <bit>

#include "prims/core/prim_image.h"
#include "prims/vector/mem_moves_impl.h"

namespace PRIM_NS {
namespace {

#if PRIM_TARGET <= PRIM_TARGET_AVX

// The last rem bytes before end as whole elements of the pattern's first
// element, written backwards; the first may start before the current position
// (it rewrites bytes with the values they hold).
template <int E>
inline void StoreElementsBackward(u8* end, size_t rem, const u8* pattern) {
    if constexpr (E == 1) {
        for (size_t i = 1; i <= rem; ++i) end[-ptrdiff_t(i)] = pattern[0];
    } else {
        for (size_t done = 0; done < rem; done += E) __builtin_memcpy(end - done - E, pattern, E);
    }
}

// The pattern fills: n bytes (a multiple of E) of a buffer that holds one
// element repeated; the aligned body streams on request, then one fence.
template <int E>
inline void PatternFill(const u8* pattern, u8* d, size_t n, bool nonTemporal) {
    constexpr bool k48 = E == 3 || E == 6 || E == 12;
    constexpr size_t kPeriod = k48 ? 48 : 64;
    const u8* p = pattern;
    __m128i v0 = Load16(p), v1 = k48 ? Load16(p + 16) : v0, v2 = k48 ? Load16(p + 32) : v0;
    u8* const end = d + n;
    if (n >= kPeriod) {
        if (Addr(d) & 15) {
            Store16(d, v0);
            const size_t adv = 16 - (Addr(d) & 15);
            d += adv;
            n -= adv;
            if (E != 1) {
                // Keep the register in the destination's phase.
                p += adv;
                v0 = Load16(p);
                if (k48) {
                    v1 = Load16(p + 16);
                    v2 = Load16(p + 32);
                } else {
                    v1 = v2 = v0;
                }
            }
        }
        if (n >= kPeriod) {
            if (nonTemporal) {
                for (; n >= kPeriod; n -= kPeriod, d += kPeriod) {
                    Stream16(d, v0);
                    Stream16(d + 16, v1);
                    Stream16(d + 32, v2);
                    if (!k48) Stream16(d + 48, v0);
                }
                _mm_sfence();
            } else {
                for (; n >= kPeriod; n -= kPeriod, d += kPeriod) {
                    Store16A(d, v0);
                    Store16A(d + 16, v1);
                    Store16A(d + 32, v2);
                    if (!k48) Store16A(d + 48, v0);
                }
            }
        }
    }
    // Fewer than one period left: 16-byte stores of the register in phase,
    // then whole elements from the end.
    if (n >= 16) {
        Store16(d, v0);
        d += 16;
        n -= 16;
    }
    if (n >= 16) {
        Store16(d, v1);
        d += 16;
        n -= 16;
    }
    if (!k48 && n >= 16) {
        Store16(d, v2);
        d += 16;
        n -= 16;
    }
    StoreElementsBackward<E>(end, n, pattern);
}

#endif

#if PRIM_TARGET >= PRIM_TARGET_AVX2

// One row of n bytes of a pixel pattern whose phase is 0 at d; pb holds 192
// bytes of the pattern from phase 0 (its period divides 96). Ordinary stores up
// to a 64-byte boundary and for the tail; the 64-byte body streams on request.
inline void FillRowPattern(u8* d, size_t n, const u8* pb, bool stream) {
    size_t head = (64 - (Addr(d) & 63)) & 63;
    if (head > n) head = n;
    CopyBits63(d, pb, head);
    size_t o = head;
    if (stream) {
        for (; n - o >= 64; o += 64) {
            Stream32(d + o, Load32(pb + o % 96));
            Stream32(d + o + 32, Load32(pb + (o + 32) % 96));
        }
    } else {
        for (; n - o >= 64; o += 64) {
            Store32A(d + o, Load32(pb + o % 96));
            Store32A(d + o + 32, Load32(pb + (o + 32) % 96));
        }
    }
    CopyBits63(d + o, pb + o % 96, n - o);
}

// The four fill kernels: pixel of `pixelBytes` made of elements of `s` bytes,
// `perPixel` elements a pixel.
inline void FillImageAvx2(const u8* pixel, int pixelBytes, int s, int perPixel, u8* dst, int64_t step, PrimSize size) {
    alignas(32) u8 pb[192];
    for (int i = 0; i < 192; ++i) pb[i] = pixel[i % pixelBytes];
    const int64_t elems = int64_t(size.width) * perPixel;  // E
    int64_t rowBytes = elems * s;
    int64_t rows = size.height;
    // Pixel-by-pixel rows (16-bit kinds off the 2-byte grid, 32f C3 off the
    // 4-byte grid): ordinary stores, never streamed.
    const bool pixelPath = (perPixel == 3 || s == 8) && ((Addr(dst) | uint64_t(step)) & (s == 8 ? 1 : s - 1));
    if (pixelPath) {
        primMemNotePath(kPrimMemPathPixel);
        for (int64_t r = 0; r < rows; ++r) FillRowPattern(dst + r * step, size_t(rowBytes), pb, false);
        return;
    }
    bool stream = false;
    if (int(std::bit_width(uint64_t(elems)) + std::bit_width(uint64_t(rows))) >= gPrimMemLimits.bitLengthLimit) {
        // The product might not fit in 31 bits: rows one by one, streamed.
        stream = true;
        primMemNotePath(kPrimMemPathRowByRow);
    } else {
        const int64_t count = elems * rows;
        if (rowBytes == step) {
            rowBytes *= rows;
            rows = 1;
        }
        int32_t cache = 0;
        const int shift = std::bit_width(unsigned(s)) - 1;
        stream = count > 0x600000 / s && primMemMaxCacheSize(&cache) == kPrimOk && count >= int64_t(cache >> shift);
    }
    if (stream) primMemNotePath(kPrimMemPathStream);
    for (int64_t r = 0; r < rows; ++r) FillRowPattern(dst + r * step, size_t(rowBytes), pb, stream);
    if (stream) _mm_sfence();
}

#endif

}  // namespace
}  // namespace PRIM_NS

extern "C" {

#if PRIM_TARGET <= PRIM_TARGET_AVX

#define PRIM_PATTERN_KERNEL(name, E)                                                                 \
    void PRIM_FN(name)(const void* pattern, void* dst, uint32_t n, uint32_t nonTemporal) {           \
        if (n == 0) return;                                                                          \
        PRIM_NS::PatternFill<E>(static_cast<const uint8_t*>(pattern), static_cast<uint8_t*>(dst), n, \
                                nonTemporal != 0);                                                   \
    }
PRIM_PATTERN_KERNEL(primSetPatternKernel1, 1)
PRIM_PATTERN_KERNEL(primSetPatternKernel2, 2)
PRIM_PATTERN_KERNEL(primSetPatternKernel3, 3)
PRIM_PATTERN_KERNEL(primSetPatternKernel, 4)
PRIM_PATTERN_KERNEL(primSetPatternKernel6, 6)
PRIM_PATTERN_KERNEL(primSetPatternKernel8, 8)
PRIM_PATTERN_KERNEL(primSetPatternKernel12, 12)
PRIM_PATTERN_KERNEL(primSetPatternKernel16, 16)
#undef PRIM_PATTERN_KERNEL

PrimStatus PRIM_FN(primSet32fC1)(float value, float* dst, int32_t dstStep, PrimSize roi) {
    using namespace PRIM_NS;
    if (!dst) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    const int64_t rowBytes = int64_t(roi.width) * 4;
    if (rowBytes > 0x7FFFFFFF) return kPrimErrSizeOverflow;
    const int64_t total = rowBytes * roi.height;
    bool nonTemporal = false;
    if (total > 0x80000) {
        int32_t cache = 0;
        nonTemporal = primMemMaxCacheSize(&cache) == kPrimOk && total >= cache;
    }
    alignas(32) float pattern[8];
    for (float& x : pattern) x = value;
    u8* d = reinterpret_cast<u8*>(dst);
    if (nonTemporal) primMemNotePath(kPrimMemPathStream);
    // A contiguous image is one kernel call while its byte count fits the
    // kernel's count; larger ones go row by row.
    if (rowBytes == dstStep && total <= 0xFFFFFFF0) {
        PRIM_FN(primSetPatternKernel)(pattern, d, uint32_t(total), nonTemporal);
        return kPrimOk;
    }
    if (rowBytes == dstStep) primMemNotePath(kPrimMemPathRowByRow);
    for (int64_t r = 0; r < roi.height; ++r)
        PRIM_FN(primSetPatternKernel)(pattern, d + r * dstStep, uint32_t(rowBytes), nonTemporal);
    return kPrimOk;
}

#else

void PRIM_FN(primSetKernel32fC1)(const float* value, float* dst, int32_t dstStep, PrimSize size) {
    PRIM_NS::FillImageAvx2(reinterpret_cast<const uint8_t*>(value), 4, 4, 1, reinterpret_cast<uint8_t*>(dst), dstStep,
                           size);
}
void PRIM_FN(primSetKernel32fC3)(const float* value, float* dst, int32_t dstStep, PrimSize size) {
    PRIM_NS::FillImageAvx2(reinterpret_cast<const uint8_t*>(value), 12, 4, 3, reinterpret_cast<uint8_t*>(dst), dstStep,
                           size);
}
void PRIM_FN(primSetKernel16uC3)(const uint16_t* value, uint16_t* dst, int32_t dstStep, PrimSize size) {
    PRIM_NS::FillImageAvx2(reinterpret_cast<const uint8_t*>(value), 6, 2, 3, reinterpret_cast<uint8_t*>(dst), dstStep,
                           size);
}
void PRIM_FN(primSetKernel16uC4)(const uint16_t* value, uint16_t* dst, int32_t dstStep, PrimSize size) {
    PRIM_NS::FillImageAvx2(reinterpret_cast<const uint8_t*>(value), 8, 8, 1, reinterpret_cast<uint8_t*>(dst), dstStep,
                           size);
}

PrimStatus PRIM_FN(primSet32fC1)(float value, float* dst, int32_t dstStep, PrimSize roi) {
    if (!dst) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    PRIM_FN(primSetKernel32fC1)(&value, dst, dstStep, roi);
    return kPrimOk;
}

#define PRIM_SET_PIXEL(name, kernel, T)                                               \
    PrimStatus PRIM_FN(name)(const T* value, T* dst, int32_t dstStep, PrimSize roi) { \
        if (!dst || !value) return kPrimErrNullPointer;                               \
        if (roi.width < 1 || roi.height < 1) return kPrimErrSize;                     \
        PRIM_FN(kernel)(value, dst, dstStep, roi);                                    \
        return kPrimOk;                                                               \
    }
PRIM_SET_PIXEL(primSet32fC3, primSetKernel32fC3, float)
PRIM_SET_PIXEL(primSet16uC3, primSetKernel16uC3, uint16_t)
PRIM_SET_PIXEL(primSet16uC4, primSetKernel16uC4, uint16_t)
#undef PRIM_SET_PIXEL

#endif

}  // extern "C"
