// The part of the Gaussian blur that every build shares: the size query and
// the sixteen work sizes, the initialisation, the run with its vertical
// border and rolling window, the row-pass dispatcher and the end builders.
//
// A build's unit defines PRIM_NS::gauss::Build before including this file:
//   kLanes                    floats stored per 32f tap (1, 4 or 8)
//   SpecSize(type, k)         spec block size
//   RowWork / ColumnWork(kind, w, k)   the work-size tables
//   Normalise32f(S, sum, k, W, overlap)   32f weights from the raw values in S
// and its row and column passes under their exported names.
#pragma once

#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/core/prim_types.h"
#include "prims/gauss/gauss_common_impl.h"
#include "prims/gauss/prim_gauss.h"
#include "prims/vector/prim_vector_memory.h"
#include "prims/vector/prim_vector_scalar.h"

namespace PRIM_NS {
namespace gauss {

// Largest int32_t. Sizes are worked out in 64 bits and compared with this before they are
// narrowed.
constexpr int64_t kMaxSize = 0x7FFFFFFF;

// The mask works only when a is a power of two. For p = 20 and a = 16, 35 & ~15 gives 32; an
// aligned p stays as it is.
static inline uintptr_t AlignUp(uintptr_t p, uintptr_t a) { return (p + a - 1) & ~(a - 1); }
template <typename T>
static inline T* AlignPtr(T* p, uintptr_t a) {
    // Going through an integer makes the alignment count in bytes, whatever the size of T.
    return reinterpret_cast<T*>(AlignUp(reinterpret_cast<uintptr_t>(p), a));
}

static inline bool IsDataType(PrimDataType t) {
    // WorkKindOf sends every type it does not name to 32f, so callers must pass this test first.
    return t == kPrimType8u || t == kPrimType16u || t == kPrimType16s || t == kPrimType32f;
}

// 240 (all four flags, no kind) or kind 1, 3 or 6 with any flags.
static inline bool BorderAccepted(int32_t border) {
    // As unsigned, a negative border becomes a huge number, so one comparison rejects both ends of
    // the range.
    if (uint32_t(border) > 255u) return false;
    if (border == 240) return true;
    // The low four bits hold the kind; the four above are the flags for sides whose outside pixels
    // are read from memory.
    const int kind = border & 0xF;
    return kind == 1 || kind == 3 || kind == 6;
}

// An odd size gives k / 2 taps on each side of a centre tap, which the layout and the border code
// rely on.
static inline bool KernelSizeAccepted(int32_t k) { return k >= 3 && (k & 1) != 0; }

// Relies on the enum listing C3 directly after C1: 16u with three channels is 4 + 1 = 5. The
// result also indexes the two function tables below.
static inline int64_t WorkKindOf(PrimDataType type, int32_t channels) {
    const int64_t c3 = channels == 3 ? 1 : 0;
    switch (type) {
        case kPrimType8u: return kW8uC1 + c3;
        case kPrimType16s: return kW16sC1 + c3;
        case kPrimType16u: return kW16uC1 + c3;
        default: return kW32fC1 + c3;
    }
}

typedef PrimStatus (*WorkSizeFn)(PrimSize, int32_t, int32_t*);

// Shared body of the exported work-size functions. The height is checked but does not enter the
// size. A null pointer or a bad size returns before *size is written.
static PrimStatus WorkSize(int64_t kind, bool rowSide, PrimSize roi, int32_t k, int32_t* size) {
    if (!size) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1 || k < 1) return kPrimErrSize;
    const int64_t bytes = rowSide ? Build::RowWork(kind, roi.width, k) : Build::ColumnWork(kind, roi.width, k);
    if (bytes > kMaxSize) {
        *size = 0;
        // An overflow leaves 0 in *size, so a caller that ignores the status does not pick up a
        // truncated number.
        return kPrimErrSizeOverflow;
    }
    *size = int32_t(bytes);
    return kPrimOk;
}

}  // namespace gauss
}  // namespace PRIM_NS

// The functions are defined outside the namespaces, so the macro qualifies both the shared body
// and the kind it is given.
#define PRIM_GAUSS_WORK_SIZE_DEF_(side, type, kind, rowSide)                                                      \
    extern "C" PrimStatus PRIM_FN(primGaussBlur##side##WorkSize##type)(PrimSize roi, int32_t k, int32_t * size) { \
        return PRIM_NS::gauss::WorkSize(PRIM_NS::gauss::kind, rowSide, roi, k, size);                             \
    }
PRIM_GAUSS_WORK_SIZE_DEF_(Row, 8uC1, kW8uC1, true)
PRIM_GAUSS_WORK_SIZE_DEF_(Row, 8uC3, kW8uC3, true)
PRIM_GAUSS_WORK_SIZE_DEF_(Row, 16sC1, kW16sC1, true)
PRIM_GAUSS_WORK_SIZE_DEF_(Row, 16sC3, kW16sC3, true)
PRIM_GAUSS_WORK_SIZE_DEF_(Row, 16uC1, kW16uC1, true)
PRIM_GAUSS_WORK_SIZE_DEF_(Row, 16uC3, kW16uC3, true)
PRIM_GAUSS_WORK_SIZE_DEF_(Row, 32fC1, kW32fC1, true)
PRIM_GAUSS_WORK_SIZE_DEF_(Row, 32fC3, kW32fC3, true)
PRIM_GAUSS_WORK_SIZE_DEF_(Column, 8uC1, kW8uC1, false)
PRIM_GAUSS_WORK_SIZE_DEF_(Column, 8uC3, kW8uC3, false)
PRIM_GAUSS_WORK_SIZE_DEF_(Column, 16sC1, kW16sC1, false)
PRIM_GAUSS_WORK_SIZE_DEF_(Column, 16sC3, kW16sC3, false)
PRIM_GAUSS_WORK_SIZE_DEF_(Column, 16uC1, kW16uC1, false)
PRIM_GAUSS_WORK_SIZE_DEF_(Column, 16uC3, kW16uC3, false)
PRIM_GAUSS_WORK_SIZE_DEF_(Column, 32fC1, kW32fC1, false)
PRIM_GAUSS_WORK_SIZE_DEF_(Column, 32fC3, kW32fC3, false)
#undef PRIM_GAUSS_WORK_SIZE_DEF_

namespace PRIM_NS {
namespace gauss {

// The order must match the work-size enum, because Sizes indexes this table and the next with
// WorkKindOf.
static const WorkSizeFn kRowWorkFns[8] = {
    PRIM_FN(primGaussBlurRowWorkSize8uC1),  PRIM_FN(primGaussBlurRowWorkSize8uC3),
    PRIM_FN(primGaussBlurRowWorkSize16sC1), PRIM_FN(primGaussBlurRowWorkSize16sC3),
    PRIM_FN(primGaussBlurRowWorkSize16uC1), PRIM_FN(primGaussBlurRowWorkSize16uC3),
    PRIM_FN(primGaussBlurRowWorkSize32fC1), PRIM_FN(primGaussBlurRowWorkSize32fC3)};
static const WorkSizeFn kColumnWorkFns[8] = {
    PRIM_FN(primGaussBlurColumnWorkSize8uC1),  PRIM_FN(primGaussBlurColumnWorkSize8uC3),
    PRIM_FN(primGaussBlurColumnWorkSize16sC1), PRIM_FN(primGaussBlurColumnWorkSize16sC3),
    PRIM_FN(primGaussBlurColumnWorkSize16uC1), PRIM_FN(primGaussBlurColumnWorkSize16uC3),
    PRIM_FN(primGaussBlurColumnWorkSize32fC1), PRIM_FN(primGaussBlurColumnWorkSize32fC3)};

// Spec and buffer sizes of validated arguments, in 64 bits: kPrimOk, or
// kPrimErrSizeOverflow when either does not fit in an int.
static PrimStatus Sizes(PrimSize roi, int32_t kernelSize, PrimDataType type, int32_t channels, int32_t* specSize,
                        int32_t* bufferSize) {
    const int64_t w = roi.width, h = roi.height, k = kernelSize;
    // The rolling window holds at most k region rows, so a tall region needs no more row storage
    // than one of k rows.
    const int64_t m = h < k ? h : k;
    const int64_t r = k / 2;
    // Elements per stored row, rounded up to a multiple of 8. With w = 10, k = 3 and one channel,
    // 13 becomes 16.
    const int64_t w8 = ((w + k) * channels + 7) & ~int64_t(7);
    // Every formula holds at least 8 x W8 and 8 x k bytes: bound them first so
    // that no product below can overflow.
    if (w8 > (int64_t(1) << 28) || k > (int64_t(1) << 28)) return kPrimErrSizeOverflow;
    const int64_t kind = WorkKindOf(type, channels);
    // The work sizes are asked for the reduced window; the 32f run repeats the same calls, so both
    // must keep using m rows.
    const PrimSize reduced{roi.width, int32_t(m)};
    int32_t rowWork = 0, columnWork = 0;
    // The arguments are already validated, so a failure here can be reported as an overflow.
    if (kRowWorkFns[kind](reduced, kernelSize, &rowWork) != kPrimOk) return kPrimErrSizeOverflow;
    if (kColumnWorkFns[kind](reduced, kernelSize, &columnWork) != kPrimOk) return kPrimErrSizeOverflow;
    int64_t buffer;
    // For 32f the terms are m + k ring rows, the top and bottom blocks (2r rows, counted as k),
    // both work areas, 8 bytes per row pointer, and 192 bytes for alignment gaps and the space
    // after the ring. With w = h = 10, k = 3 and one channel, that is 384 + 192 + 48 + 192 = 816
    // bytes plus the work areas.
    if (type == kPrimType32f)
        buffer = 4 * (m + k) * w8 + 4 * k * w8 + rowWork + columnWork + 8 * (m + k) + 192;
    else
        buffer = 2 * (m + k) * w8 + 4 * r * w8 + rowWork + columnWork + 8 * (h + k) + 192;
    const int64_t spec = Build::SpecSize(type, k);
    // The outputs are not touched on this path; the size query zeroes them itself.
    if (buffer > kMaxSize || spec > kMaxSize) return kPrimErrSizeOverflow;
    *specSize = int32_t(spec);
    *bufferSize = int32_t(buffer);
    return kPrimOk;
}

// The extended row outside [0, w): from memory where the side's flag says so,
// else by the kind (a width of 1 mirrors as replicate).
static inline float Extend(const float* s, int64_t w, int64_t p, int32_t border, float value) {
    const bool left = p < 0;
    // 0x40 marks the left side as readable and 0x80 the right, and the flag takes precedence over
    // the kind.
    if (border & (left ? 0x40 : 0x80)) return s[p];
    const int kind = border & 0xF;
    if (kind == 6) return value;
    if (kind == 3) {
        // One reflection may land on the other side's in-memory pixels.
        if (border & (left ? 0x80 : 0x40)) return s[left ? -p : 2 * (w - 1) - p];
        // The period would be 0 for a single pixel and the remainder below would divide by it.
        if (w == 1) return s[0];
        // The mirrored row repeats every 2(w - 1) pixels. With w = 4 the period is 6, so p = -5
        // gives t = 5, which folds back to 1.
        const int64_t period = 2 * (w - 1);
        int64_t t = (p < 0 ? -p : p) % period;
        if (t >= w) t = period - t;
        return s[t];
    }
    // Kind 1 ends here. BorderAccepted admits kind 0 only with every flag set, and that case has
    // already returned from memory.
    return left ? s[0] : s[w - 1];
}

// The end buffer: L left border values, the first min(w, k - 1) pixels, the
// last k - 1 pixels when w >= k, R right border values.
static int32_t BuildEnds(const float* s, float* work, int32_t width, int32_t k, int32_t a, int32_t border,
                         float value) {
    const int64_t w = width;
    // With anchor a, a window reaches a pixels to the left and k - 1 - a to the right.
    const int64_t right = int64_t(k) - 1 - a;
    float* out = work;
    for (int64_t p = -a; p < 0; ++p) *out++ = Extend(s, w, p, border, value);
    // The a left values and these k - 1 pixels form exactly the a windows that cross the left
    // edge.
    const int64_t first = w < k - 1 ? w : k - 1;
    for (int64_t i = 0; i < first; ++i) *out++ = s[i];
    // The two copies may share pixels, as with w = k = 5, where they take 0 to 3 and 1 to 4. The
    // repetition keeps each end contiguous for its windows.
    if (w >= k)
        for (int64_t i = w - k + 1; i < w; ++i) *out++ = s[i];
    for (int64_t p = w; p < w + right; ++p) *out++ = Extend(s, w, p, border, value);
    // Index at which the right-hand windows start. With k = 5, a = 2 and w = 8 the buffer is 2 + 4
    // + 4 + 2 floats and the result is 6. A short row is stored once, so its windows run on from
    // its first pixel at a.
    return w >= k ? a + k - 1 : a;
}

// Makes n output rows from n + k - 1 row pointers. dstStep is in floats here, not in bytes as in
// the public entry.
static inline void ColumnPass(const float* const* rows, float* dst, int32_t dstStep, int64_t w, int64_t n,
                              const float* weights, int32_t k) {
    const PrimSize size{int32_t(w), int32_t(n)};
    // Only the general kernel is told k; the other two have it fixed, so this choice must agree
    // with the weights.
    if (k == 3)
        PRIM_FN(primGaussBlurColumnPass3Tap32f)(rows, dst, dstStep, size, weights);
    else if (k == 5)
        PRIM_FN(primGaussBlurColumnPass5Tap32f)(rows, dst, dstStep, size, weights);
    else
        PRIM_FN(primGaussBlurColumnPassNTap32f)(rows, dst, dstStep, size, weights, k);
}

// Region row of source row x for a mirror that does not repeat the edge row,
// continued periodically (h >= 2).
static inline int64_t MirrorRow(int64_t x, int64_t h) {
    // With h = 3 the period is 4: row -1 maps to 1, row 3 to 1 and row 4 to 0. A height of 1 would
    // make the period 0.
    const int64_t period = 2 * (h - 1);
    int64_t t = (x < 0 ? -x : x) % period;
    return t >= h ? period - t : t;
}

}  // namespace gauss
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primGaussBlurGetSize)(PrimSize roi, int32_t kernelSize, PrimDataType dataType,
                                                    int32_t channels, int32_t* specSize, int32_t* bufferSize) {
    using namespace PRIM_NS::gauss;
    // The argument errors below leave both outputs as they were; an overflow sets both to 0.
    if (!bufferSize || !specSize) return kPrimErrNullPointer;
    if (roi.height < 1 || roi.width < 1) return kPrimErrSize;
    if (!KernelSizeAccepted(kernelSize)) return kPrimErrBadArgument;
    if (!IsDataType(dataType)) return kPrimErrDataType;
    if (channels != 1 && channels != 3) return kPrimErrChannelCount;
    const PrimStatus status = Sizes(roi, kernelSize, dataType, channels, specSize, bufferSize);
    if (status != kPrimOk) *specSize = *bufferSize = 0;
    return status;
}

extern "C" PrimStatus PRIM_FN(primGaussBlurInit)(PrimSize roi, int32_t kernelSize, float sigma,
                                                 PrimBorderType borderType, PrimDataType dataType, int32_t channels,
                                                 PrimGaussBlurSpec* spec, uint8_t* buffer) {
    using namespace PRIM_NS::gauss;
    if (!spec || !buffer) return kPrimErrNullPointer;
    if (roi.height < 1 || roi.width < 1) return kPrimErrSize;
    if (!KernelSizeAccepted(kernelSize)) return kPrimErrBadArgument;
    if (!IsDataType(dataType)) return kPrimErrDataType;
    if (channels != 1 && channels != 3) return kPrimErrChannelCount;
    // A sigma whose d rounds to 0 would make the centre's exponent -0/0.
    const float d = sigma * (sigma + sigma);
    // Written as negated comparisons so that a NaN sigma fails as well.
    if (!(sigma > 0.0f) || !(d > 0.0f)) return kPrimErrBadArgument;
    if (!BorderAccepted(borderType)) return kPrimErrBorderType;
    // The 32f sizes leave room for the alignment gap only from a 4-byte boundary.
    if (dataType == kPrimType32f && (reinterpret_cast<uintptr_t>(spec) & 3) != 0) return kPrimErrBadArgument;
    // No buffer can exist for a kernel whose smallest sizes overflow.
    int32_t minSpec = 0, minBuffer = 0;
    // The region is checked but takes no further part: weights and header do not depend on it, so
    // a region of one pixel gives the smallest layout to test.
    if (Sizes(PrimSize{1, 1}, kernelSize, dataType, channels, &minSpec, &minBuffer) != kPrimOk)
        return kPrimErrSizeOverflow;

    const int32_t k = kernelSize, r = k / 2;
    // The raw values need k floats from the first 16-byte boundary of the buffer.
    float* scratch = AlignPtr(reinterpret_cast<float*>(buffer), 16);
    // The weights start at the first 16-byte boundary past the 20-byte header, 32 bytes in when
    // spec itself is aligned to 16. The run recomputes this from the address, so a spec copied to
    // an address with another remainder by 16 would be read at the wrong place.
    uint8_t* weights = AlignPtr(reinterpret_cast<uint8_t*>(spec) + 20, 16);
    float sum = 0.0f;
    for (int32_t i = 0; i < k; ++i) {
        // Distance from the centre tap: for k = 5, i runs from 0 to 4 and g from -2 to 2.
        const float g = float(i - r);
        const float e = PRIM_FN(primExp32f)(-(g * g) / d);
        scratch[i] = e;
        // The division by this sum comes later, once every raw value is known.
        sum += e;
    }
    // Stays 0 for 32f, whose weights are not scaled to integers.
    int32_t shift = 0;
    if (dataType == kPrimType32f) {
        // Spec and buffer may share memory. Both ranges are half open, so ranges that merely touch
        // do not count as overlapping. The weights take kLanes floats per tap and could overwrite
        // raw values not yet read, so the normaliser is told.
        const uintptr_t s0 = reinterpret_cast<uintptr_t>(scratch), s1 = s0 + 4 * uintptr_t(k);
        const uintptr_t w0 = reinterpret_cast<uintptr_t>(weights);
        const uintptr_t w1 = w0 + 4 * uintptr_t(k) * Build::kLanes;
        Build::Normalise32f(scratch, sum, k, reinterpret_cast<float*>(weights), s0 < w1 && w0 < s1);
    } else {
        // The shift and the unit belong together: 2^12 = 4096 and 2^15 = 32768. A weight of 0.25
        // becomes 1024 for 8u and 8192 for the 16-bit types.
        shift = dataType == kPrimType8u ? 12 : 15;
        const float unit = dataType == kPrimType8u ? 4096.0f : 32768.0f;
        for (int32_t i = 0; i < k; ++i) {
            // Values are never negative here, so adding 0.5 and truncating rounds to the nearest
            // integer: 1023.6 becomes 1024.
            const float q = (scratch[i] / sum) * unit;
            // Stored as its low 16 bits: a weight of 32768 is 0x8000.
            const uint16_t v = uint16_t(uint32_t(int32_t(0.5 + double(q))));
            // Integer weights are packed two bytes per tap, without the repetition per lane that
            // 32f uses.
            std::memcpy(weights + 2 * i, &v, 2);
        }
    }
    // Five 32-bit values make 20 bytes, which is also the weight offset stored second. They are
    // written last, when raw values in an overlapping buffer are no longer needed.
    const int32_t header[5] = {k, 20, dataType, borderType, shift};
    // A byte copy needs no alignment of spec, which is checked only for 32f.
    std::memcpy(spec, header, sizeof header);
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primGaussBlurRowPass32fC1)(const float* src, int32_t srcStep, float* const* dstRows,
                                                         PrimSize size, const float* weights, int32_t kernelSize,
                                                         int32_t anchor, int32_t borderType, uint8_t* work,
                                                         float borderValue) {
    using namespace PRIM_NS::gauss;
    // The row passes step in floats; the run has already checked that the byte step is a multiple
    // of 4.
    const int32_t step = srcStep >> 2;
    // Moving to a 32-byte boundary can use up to 31 bytes of the work area, which its size must
    // allow for.
    float* area = reinterpret_cast<float*>(AlignPtr(work, 32));
#if PRIM_TARGET == PRIM_TARGET_SSSE3
    // This build calls the 3- and 5-tap passes directly and returns their status; the other builds
    // go through wrappers.
    if (kernelSize == 3)
        return PRIM_FN(primGaussBlurRowPass3Tap32fC1)(src, step, dstRows, area, size, weights, borderValue, anchor,
                                                      borderType);
    if (kernelSize == 5)
        return PRIM_FN(primGaussBlurRowPass5Tap32fC1)(src, step, dstRows, area, size, weights, borderValue, anchor,
                                                      borderType);
#else
    if (kernelSize == 3)
        return PRIM_FN(primGaussBlurRowPass3TapWrapper32fC1)(src, step, dstRows, area, size, weights, borderValue,
                                                             anchor, borderType);
    if (kernelSize == 5)
        return PRIM_FN(primGaussBlurRowPass5TapWrapper32fC1)(src, step, dstRows, area, size, weights, borderValue,
                                                             anchor, borderType);
#endif
    // Any other size takes the general pass, the only one that receives kernelSize.
    return PRIM_FN(primGaussBlurRowPassNTap32fC1)(src, step, dstRows, area, size, weights, borderValue, kernelSize,
                                                  anchor, borderType);
}

#if PRIM_TARGET != PRIM_TARGET_SSSE3
// Gives the dispatcher a status to return: it is kPrimOk whatever the pass does.
extern "C" PrimStatus PRIM_FN(primGaussBlurRowPass3TapWrapper32fC1)(const float* src, int32_t step,
                                                                    float* const* dstRows, float* work, PrimSize size,
                                                                    const float* weights, float borderValue,
                                                                    int32_t anchor, int32_t borderType) {
    PRIM_FN(primGaussBlurRowPass3Tap32fC1)(src, step, dstRows, work, size, weights, borderValue, anchor, borderType);
    return kPrimOk;
}

// Same arrangement as the 3-tap wrapper, with the same fixed kPrimOk.
extern "C" PrimStatus PRIM_FN(primGaussBlurRowPass5TapWrapper32fC1)(const float* src, int32_t step,
                                                                    float* const* dstRows, float* work, PrimSize size,
                                                                    const float* weights, float borderValue,
                                                                    int32_t anchor, int32_t borderType) {
    PRIM_FN(primGaussBlurRowPass5Tap32fC1)(src, step, dstRows, work, size, weights, borderValue, anchor, borderType);
    return kPrimOk;
}
#endif

// The unnamed size argument is ignored and 3 is used, which keeps one signature for the three end
// builders. The work area takes at most 3(k - 1) floats, here 6.
extern "C" int32_t PRIM_FN(primGaussBlurRowEnds3Tap32f)(const float* src, float* work, int32_t width, int32_t,
                                                        int32_t anchor, int32_t borderType, float borderValue) {
    return PRIM_NS::gauss::BuildEnds(src, work, width, 3, anchor, borderType, borderValue);
}

// With five taps the work area takes at most 12 floats.
extern "C" int32_t PRIM_FN(primGaussBlurRowEnds5Tap32f)(const float* src, float* work, int32_t width, int32_t,
                                                        int32_t anchor, int32_t borderType, float borderValue) {
    return PRIM_NS::gauss::BuildEnds(src, work, width, 5, anchor, borderType, borderValue);
}

extern "C" int32_t PRIM_FN(primGaussBlurRowEndsNTap32f)(const float* src, float* work, int32_t width,
                                                        int32_t kernelSize, int32_t anchor, int32_t borderType,
                                                        float borderValue) {
    // Here the caller's size decides how much is written, so the work area must hold 3(kernelSize
    // - 1) floats.
    return PRIM_NS::gauss::BuildEnds(src, work, width, kernelSize, anchor, borderType, borderValue);
}

#if PRIM_TARGET <= PRIM_TARGET_SSE4
// Builds up to SSE4 test for 16-byte boundaries and later ones for 32. The exported name changes
// with the mask, so the two must be edited together.
#define PRIM_GAUSS_PTRS_MISALIGNED_ primPtrsMisaligned16
#define PRIM_GAUSS_PTR_ALIGN_ 15u
#else
#define PRIM_GAUSS_PTRS_MISALIGNED_ primPtrsMisaligned32
#define PRIM_GAUSS_PTR_ALIGN_ 31u
#endif
extern "C" int32_t PRIM_FN(PRIM_GAUSS_PTRS_MISALIGNED_)(const float* const* ptrs, int32_t count) {
    // The first misaligned pointer decides the answer; an empty list counts as aligned.
    for (int32_t i = 0; i < count; ++i)
        if (reinterpret_cast<uintptr_t>(ptrs[i]) & PRIM_GAUSS_PTR_ALIGN_) return 1;
    return 0;
}
#undef PRIM_GAUSS_PTRS_MISALIGNED_
#undef PRIM_GAUSS_PTR_ALIGN_

extern "C" PrimStatus PRIM_FN(primGaussBlurRun32fC1)(const float* src, int32_t srcStep, float* dst, int32_t dstStep,
                                                     PrimSize roi, float borderValue, const PrimGaussBlurSpec* spec,
                                                     uint8_t* buffer) {
    using namespace PRIM_NS::gauss;
    if (!src || !dst || !buffer || !spec) return kPrimErrNullPointer;
    // The product is formed in 64 bits because four times a large width does not fit in 32.
    const int64_t rowBytes = 4 * int64_t(roi.width);
    if (srcStep < rowBytes || dstStep < rowBytes) return kPrimErrStep;
    if (roi.height < 1 || roi.width < 1) return kPrimErrSize;
    if ((srcStep & 3) != 0 || (dstStep & 3) != 0) return kPrimErrStepMultiple;
    const int32_t border = spec->borderType;
    if (!BorderAccepted(border)) return kPrimErrBorderType;
    const int32_t k = spec->kernelSize;
    if (!KernelSizeAccepted(k)) return kPrimErrBadArgument;
    // Integer weights read as floats would run past a smaller spec.
    if (spec->dataType != kPrimType32f) return kPrimErrDataType;
    // No caller's buffer can be as large as a layout whose size overflows.
    int32_t specSize = 0, bufferSize = 0;
    // This also bounds the products in the layout below, which are computed without further
    // checks.
    if (Sizes(roi, k, kPrimType32f, 1, &specSize, &bufferSize) != kPrimOk) return kPrimErrSizeOverflow;

    const int64_t w = roi.width, h = roi.height, r = k / 2;
    const int64_t m = h < k ? h : k;
    const int64_t w8 = (w + k + 7) & ~int64_t(7);
    const int kind = border & 0xF;
    // These flags say that r real rows can be read above or below the region.
    const bool top = (border & 0x10) != 0, bottom = (border & 0x20) != 0;
    // A single row has no neighbour to mirror vertically.
    const int vkind = (h == 1 && kind == 3 && !top && !bottom) ? 1 : kind;
    const float* weights =
        reinterpret_cast<const float*>(AlignPtr(reinterpret_cast<const uint8_t*>(spec) + spec->weightOffset, 16));

    int32_t rowWork = 0, columnWork = 0;
    const PrimSize reduced{roi.width, int32_t(m)};
    // The status is not looked at because Sizes has just made the same two calls successfully.
    PRIM_FN(primGaussBlurRowWorkSize32fC1)(reduced, k, &rowWork);
    PRIM_FN(primGaussBlurColumnWorkSize32fC1)(reduced, k, &columnWork);
    // The buffer is cut in order: top block, bottom block, ring, row work, column work, pointer
    // table. This must stay within the sum in Sizes.
    uintptr_t at = AlignUp(reinterpret_cast<uintptr_t>(buffer), 16);
    float* topBlock = reinterpret_cast<float*>(at);
    at = AlignUp(at + 4 * uintptr_t(r * w8), 16);
    float* bottomBlock = reinterpret_cast<float*>(at);
    at = AlignUp(at + 4 * uintptr_t(r * w8), 16);
    float* ring = reinterpret_cast<float*>(at);
    at = AlignUp(at + 4 * uintptr_t((m + k) * w8) + 64, 16);
    uint8_t* work = reinterpret_cast<uint8_t*>(at);
    at = AlignUp(at + uintptr_t(rowWork), 16);
    at = AlignUp(at + uintptr_t(columnWork), 32);  // the reserved column-side block
    float** table = reinterpret_cast<float**>(at);

    // Rows are reached only through the table: entries 0 to r - 1 lie above the window, the next m
    // hold region rows and the last r lie below.
    for (int64_t j = 0; j < m; ++j) table[r + j] = ring + (r + j) * w8;
    // Rows read from memory need storage in the ring, while made-up rows use the separate block.
    // The reversed order is harmless, as each entry still has a row of its own.
    for (int64_t j = 0; j < r; ++j) table[j] = top ? ring + (r - 1 - j) * w8 : topBlock + j * w8;
    for (int64_t j = 0; j < r; ++j) table[r + m + j] = bottom ? ring + (r + m + j) * w8 : bottomBlock + j * w8;
    if (kind == 6 && !top) PRIM_FN(primVecSet32f)(borderValue, topBlock, int32_t(r * w8));
    // This fill serves the single window. The rolling window reuses these rows for filtered data
    // and fills the bottom border again when it gets there.
    if (kind == 6 && !bottom) PRIM_FN(primVecSet32f)(borderValue, bottomBlock, int32_t(r * w8));

    auto rowPass = [&](const float* from, float* const* rows, int64_t n) {
        PRIM_FN(primGaussBlurRowPass32fC1)
        (from, srcStep, rows, PrimSize{roi.width, int32_t(n)}, weights, k, int32_t(r), border, work, borderValue);
    };
    auto copyRow = [&](const float* from, float* to) { PRIM_FN(primVecCopy32f)(from, to, roi.width); };
    const int32_t dstFloats = dstStep >> 2;

    // Here m equals h, so the table covers the whole region with both borders and one column pass
    // finishes the job.
    if (h <= k) {
        // Single window: border rows of kinds 1 and 3 alias region rows.
        if (!top) {
            // c counts outwards from the edge. Sharing pointers is enough because no row is moved
            // afterwards. With h = 3 and r = 2, entries 1 and 0 point to region rows 1 and 2. A
            // constant border keeps its filled block.
            for (int64_t c = 0; c < r; ++c) {
                if (vkind == 1)
                    table[r - 1 - c] = table[r];
                else if (vkind == 3 && bottom)
                    table[r - 1 - c] = table[r + 1 + c];
                else if (vkind == 3)
                    table[r - 1 - c] = table[r + MirrorRow(-1 - c, h)];
            }
        }
        if (!bottom) {
            // The same scheme downwards: with h = 3 and r = 2, the rows below point to region rows
            // 1 and 0. If the rows above are in memory, one reflection may land on them.
            for (int64_t c = 0; c < r; ++c) {
                if (vkind == 1)
                    table[r + h + c] = table[r + h - 1];
                else if (vkind == 3 && top)
                    table[r + h + c] = table[r + h - 2 - c];
                else if (vkind == 3)
                    table[r + h + c] = table[r + MirrorRow(h + c, h)];
            }
        }
        const float* first = top ? primRow(src, srcStep, -r) : src;
        // Only entries with storage of their own are written: the region and the sides read from
        // memory. The shared entries see the result through their pointers.
        rowPass(first, table + (top ? 0 : r), h + r * ((top ? 1 : 0) + (bottom ? 1 : 0)));
        ColumnPass(table, dst, dstFloats, w, h, weights, k);
        return kPrimOk;
    }

    // Rolling window of k output rows over a table of 2r + k rows.
    rowPass(top ? primRow(src, srcStep, -r) : src, table + (top ? 0 : r), r * (top ? 2 : 1));
    if (!top) {
        if (kind == 1) {
            // These must be copies. The table is rotated later and its rows written again, so two
            // entries sharing one row would overwrite each other.
            for (int64_t j = 0; j < r; ++j) copyRow(table[r], table[j]);
        } else if (kind == 3) {
            // Row -1 - c mirrors row 1 + c, but only rows up to r - 1 have been filtered so far.
            // The farthest one, -r, needs row r, which is therefore filtered straight into entry
            // 0.
            for (int64_t c = 0; c + 2 <= r; ++c) copyRow(table[r + 1 + c], table[r - 1 - c]);
            rowPass(primRow(src, srcStep, r), table, 1);
        }
    }
    // First region row not yet stored in its own place in the window.
    const float* next = primRow(src, srcStep, r);
    float* out = dst;
    // The last 1 to k output rows are kept for the tail. With k = 5, h = 10 gives one block and 5
    // rows left, h = 11 two blocks and 1 row.
    const int64_t blocks = h / k - (h % k == 0 ? 1 : 0);
    const int64_t rem = h - blocks * k;
    // Region rows the tail still has to filter if the blocks do not reach the end: for h = 13 and
    // k = 5, 11 % 5 = 1.
    int64_t left = (h - r) % k;
    for (int64_t b = 0; b < blocks; ++b) {
        const int64_t rest = h - r - b * k;
        // The region can run out only in the last block, when rem is smaller than r. For h = 11
        // and k = 5 the second block finds 4 rows, not 5.
        const int64_t n = rest < k ? rest : k;
        rowPass(next, table + 2 * r, n);
        next = primRow(next, srcStep, n);
        if (n < k) {
            if (bottom) {
                rowPass(next, table + 2 * r + n, k - n);
                next = primRow(next, srcStep, k - n);
            } else {
                // Entry 2r + n - 1 holds the last region row. Replication copies it, and the
                // mirror starts one row above it and moves up as j moves down.
                for (int64_t j = 0; j < k - n; ++j) {
                    if (kind == 6)
                        PRIM_FN(primVecSet32f)(borderValue, table[2 * r + n + j], roi.width);
                    else if (kind == 1)
                        copyRow(table[2 * r + n - 1], table[2 * r + n + j]);
                    else
                        copyRow(table[2 * r + n - 2 - j], table[2 * r + n + j]);
                }
            }
            // The block has used up the region, so the tail must not filter any row again.
            left = 0;
        }
        ColumnPass(table, out, dstFloats, w, k, weights, k);
        out = primRow(out, dstStep, k);
        // The last 2r rows become the first 2r of the next window. For k = 5, entries 5 to 8
        // change places with 0 to 3 and entry 4 stays. Swapping keeps every row in the table
        // exactly once.
        for (int64_t j = 0; j < 2 * r; ++j) {
            float* t = table[j];
            table[j] = table[k + j];
            table[k + j] = t;
        }
    }
    if (bottom) {
        // Region and border rows follow each other in memory, so one pass fetches the rem rows
        // still needed.
        rowPass(next, table + 2 * r, rem);
    } else {
        if (left != 0) rowPass(next, table + 2 * r, left);
        // The last region row now sits at r + rem - 1, and the r border rows are built after it.
        // Those the last block may already have made are simply made again.
        for (int64_t j = 0; j < r; ++j) {
            if (kind == 6)
                PRIM_FN(primVecSet32f)(borderValue, table[r + rem + j], roi.width);
            else if (kind == 1)
                copyRow(table[r + rem - 1], table[r + rem + j]);
            else
                copyRow(table[r + rem - 2 - j], table[r + rem + j]);
        }
    }
    ColumnPass(table, out, dstFloats, w, rem, weights, k);
    return kPrimOk;
}
