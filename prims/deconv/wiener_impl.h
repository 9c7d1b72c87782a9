// Wiener filter, 32f one channel: buffer size and run. The run drives the row
// kernels of its own build row by row, the work areas' halves alternating.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/core/prim_image.h"
#include "prims/deconv/prim_deconv_internal.h"
#include "prims/vector/prim_vector_memory.h"
#include "prims/vector/prim_vector_ops.h"

namespace PRIM_NS {
namespace {

constexpr int64_t kWienerIntMax = 2147483647;
// Noise values and powers below this mean "none".
constexpr float kWienerTiny = 1.1920929e-07f;

// Floats in each of the four work arrays.
inline int64_t wienerLength(int64_t width, int64_t maskW, int32_t channels) {
    return channels == 1 ? (width + maskW + 6) & ~int64_t(3) : (width * channels + 6) & ~int64_t(3);
}

}  // namespace
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primWienerGetBufferSize)(PrimSize roi, PrimSize mask, int32_t channels, int32_t* size) {
    using namespace PRIM_NS;
    if (!size) return kPrimErrNullPointer;
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    if (channels != 1 && channels != 3 && channels != 4) return kPrimErrChannelsUnsupported;
    if (mask.width < 2 || mask.height < 2) return kPrimErrMaskSize;
    const int64_t bytes = 16 * wienerLength(roi.width, mask.width, channels) + 15;
    if (bytes > kWienerIntMax) {
        *size = 0;
        return kPrimErrSizeOverflow;
    }
    *size = int32_t(bytes);
    return kPrimOk;
}

namespace PRIM_NS {
namespace {

// What every entry of the run's family shares: the arguments checked, the
// source region's origin and range.
struct WienerSetup {
    int64_t height;
    int64_t L;
    float invN;
    const float* origin;
    float range2;
};

// The checks in the run's order: sizes, mask, anchor, steps (dstStep 1 where
// nothing is written), the noise value (when there is one), then sizing.
PrimStatus wienerSetup(const float* src, int32_t srcStep, int32_t dstStep, PrimSize roi, PrimSize mask,
                       PrimPoint anchor, const float* noise, WienerSetup* s) {
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    if (mask.width < 2 || mask.height < 2) return kPrimErrMaskSize;
    if (anchor.x < 0 || anchor.x >= mask.width || anchor.y < 0 || anchor.y >= mask.height) return kPrimErrAnchor;
    if (srcStep < 1 || dstStep < 1) return kPrimErrStep;
    // Written so that a NaN fails too.
    if (noise && !(*noise >= 0.f && *noise < 1.f)) return kPrimErrNoiseValue;
    const int64_t width = roi.width, height = roi.height, maskW = mask.width, maskH = mask.height;
    s->L = wienerLength(width, maskW, 1);
    // The buffer the size query would refuse, a mask area or a source region
    // taller than an int: nothing here can be sized.
    if (16 * s->L + 15 > kWienerIntMax || maskW * maskH > kWienerIntMax || height + maskH - 1 > kWienerIntMax)
        return kPrimErrSizeOverflow;
    s->height = height;
    s->invN = 1.0f / float(int32_t(maskW * maskH));
    s->origin = wRow(src, srcStep, -(maskH - 1 - anchor.y)) - (maskW - 1 - anchor.x);
    return kPrimOk;
}

void wienerRange(const WienerSetup& s, int32_t srcStep, PrimSize roi, PrimSize mask, float* range2) {
    float lo = 0.f, hi = 0.f;
    const PrimSize region{int32_t(roi.width + mask.width - 1), int32_t(roi.height + mask.height - 1)};
    PRIM_FN(primMinMax32fC1)(s.origin, srcStep, region, &lo, &hi);
    *range2 = (hi - lo) * (hi - lo);
}

// The two work areas, zeroed: sums and squares, each in two halves.
struct WienerAreas {
    float* sum;
    float* sq;
    int32_t offset;
};
WienerAreas wienerAreas(const WienerSetup& s, uint8_t* buffer) {
    PRIM_FN(primVecZero8u)(buffer, int32_t(16 * s.L + 15));
    float* const sum = reinterpret_cast<float*>(buffer + ((16 - (reinterpret_cast<uintptr_t>(buffer) & 15)) & 15));
    return {sum, sum + 2 * s.L, int32_t(4 * s.L)};
}

// The noise power of a run with the checked noise value *noise and its work
// areas; a value below 2^-23 asks for the estimate, which is written back:
// the mean over the rows of each row's mean N * variance (never below 0).
void wienerPower(const WienerSetup& s, int32_t srcStep, PrimSize roi, PrimSize mask, float* noise, uint8_t* buffer,
                 float* power, WienerAreas* areas) {
    const float given = *noise;
    float range2 = 0.f;
    wienerRange(s, srcStep, roi, mask, &range2);
    const WienerAreas a = wienerAreas(s, buffer);
    *areas = a;
    if (__builtin_fabsf(given) >= kWienerTiny) {
        *power = ((float(mask.height) * range2) * float(mask.width)) * given;
        return;
    }
    const float zero = 0.f;
    float* sum = a.sum;
    float* sq = a.sq;
    int32_t offset = a.offset;
    double total = 0.0;
    for (int64_t r = 0; r < s.height; ++r) {
        PRIM_FN(primWienerRowStats32fC1)
        (wRow(s.origin, srcStep, r), srcStep, &mask, sum, sq, offset, &roi, int32_t(r), &s.invN, &zero);
        float mean = 0.f;
        PRIM_FN(primVecMean32f)(sq, roi.width, &mean, kPrimHintFast);
        total += double(mean);
        sum = wBytes(sum, offset);
        sq = wBytes(sq, offset);
        offset = -offset;
    }
    const float P = float(total / double(s.height));
    float estimate = (s.invN * P) / range2;
    // A flat region (or infinite or NaN pixels) leaves no scale to measure
    // the noise against; the callers pass the value on, so it must stay a
    // valid noise value.
    if (range2 == 0.f || !__builtin_isfinite(estimate)) estimate = 0.f;
    *noise = estimate;
    *power = P;
}

inline bool wienerCarries(int64_t maskW) { return maskW != 3 && maskW != 5; }

}  // namespace
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primWienerRun32fC1)(const float* src, int32_t srcStep, float* dst, int32_t dstStep,
                                                  PrimSize roi, PrimSize mask, PrimPoint anchor, float* noise,
                                                  uint8_t* buffer) {
    using namespace PRIM_NS;
    if (!src || !dst || !noise || !buffer) return kPrimErrNullPointer;
    WienerSetup s;
    PrimStatus st = wienerSetup(src, srcStep, dstStep, roi, mask, anchor, noise, &s);
    if (st != kPrimOk) return st;
    float P = 0.f;
    WienerAreas a;
    wienerPower(s, srcStep, roi, mask, noise, buffer, &P, &a);
    if (P < kWienerTiny) {
        PRIM_FN(primCopy32fC1)(src, srcStep, dst, dstStep, roi);
        return kPrimOk;
    }
    float* sum = a.sum;
    float* sq = a.sq;
    int32_t offset = a.offset;
    for (int64_t r = 0; r < s.height; ++r) {
        PRIM_FN(primWienerRowStats32fC1)
        (wRow(s.origin, srcStep, r), srcStep, &mask, sum, sq, offset, &roi, int32_t(r), &s.invN, &P);
        PRIM_FN(primWienerRowApply32fC1)
        (wRow(src, srcStep, r), sum, sq, reinterpret_cast<float*>(reinterpret_cast<char*>(dst) + int64_t(dstStep) * r),
         &P, roi.width);
        sum = wBytes(sum, offset);
        sq = wBytes(sq, offset);
        offset = -offset;
    }
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primWienerNoisePower32fC1)(const float* src, int32_t srcStep, PrimSize roi, PrimSize mask,
                                                         PrimPoint anchor, float* noise, float* power,
                                                         uint8_t* buffer) {
    using namespace PRIM_NS;
    if (!src || !noise || !power || !buffer) return kPrimErrNullPointer;
    WienerSetup s;
    const PrimStatus st = wienerSetup(src, srcStep, 1, roi, mask, anchor, noise, &s);
    if (st != kPrimOk) return st;
    WienerAreas a;
    wienerPower(s, srcStep, roi, mask, noise, buffer, power, &a);
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primWienerCarryStarts32fC1)(const float* src, int32_t srcStep, PrimSize roi,
                                                          PrimSize mask, PrimPoint anchor, int32_t firstRow,
                                                          int32_t rows, const int32_t* columns, int32_t count,
                                                          float* starts) {
    using namespace PRIM_NS;
    if (!src || !columns || !starts) return kPrimErrNullPointer;
    WienerSetup s;
    const PrimStatus st = wienerSetup(src, srcStep, 1, roi, mask, anchor, nullptr, &s);
    if (st != kPrimOk) return st;
    if (firstRow < 0 || rows < 0 || int64_t(firstRow) + rows > s.height || count < 1) return kPrimErrOutOfRange;
    for (int32_t k = 0; k < count; ++k)
        if (columns[k] < 1 || columns[k] >= roi.width || (k > 0 && columns[k] <= columns[k - 1]))
            return kPrimErrOutOfRange;
    if (!wienerCarries(mask.width)) return kPrimOk;
    const int64_t maskW = mask.width, last = columns[count - 1];
    // The last row has no next row to carry into.
    const int64_t end = std::min<int64_t>(int64_t(firstRow) + rows, s.height - 1);
    for (int64_t r = firstRow; r < end; ++r) {
        const float* o = wRow(s.origin, srcStep, r);
        const float* e = wRow(o, srcStep, mask.height);
        float E, Eq;
        wCarryStart(o, e, maskW, &E, &Eq);
        float* out = starts + 2 * (r - firstRow) * count;
        int32_t k = 0;
        // As the row's carry runs: each step adds its column's correction.
        for (int64_t c = 0; c < last; ++c) {
            if (c == columns[k]) {
                out[2 * k] = E;
                out[2 * k + 1] = Eq;
                ++k;
            }
            const float ol = wLd(o + c), orr = wLd(o + c + maskW);
            const float el = wLd(e + c), er = wLd(e + c + maskW);
            E = E + (((ol - orr) + er) - el);
            Eq = Eq + ((er * er - el * el) - (orr * orr - ol * ol));
        }
        out[2 * k] = E;
        out[2 * k + 1] = Eq;
    }
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primWienerRunColumns32fC1)(const float* src, int32_t srcStep, float* dst, int32_t dstStep,
                                                         PrimSize roi, PrimSize mask, PrimPoint anchor, float power,
                                                         int32_t column0, int32_t columns, const float* starts,
                                                         int32_t startsStep, uint8_t* buffer) {
    using namespace PRIM_NS;
    if (!src || !dst || !buffer) return kPrimErrNullPointer;
    WienerSetup s;
    const PrimStatus st = wienerSetup(src, srcStep, dstStep, roi, mask, anchor, nullptr, &s);
    if (st != kPrimOk) return st;
    const int64_t end = int64_t(column0) + columns;
    if (column0 < 0 || columns < 1 || column0 % 8 != 0 || end > roi.width || (end % 8 != 0 && end != roi.width))
        return kPrimErrOutOfRange;
    const bool carried = wienerCarries(mask.width) && column0 > 0 && s.height > 1;
    if (carried && !starts) return kPrimErrNullPointer;
    if (carried && startsStep < 2) return kPrimErrStep;

    const PrimSize band{columns, roi.height};
    if (power < kWienerTiny) {
        PRIM_FN(primCopy32fC1)(src + column0, srcStep, dst + column0, dstStep, band);
        return kPrimOk;
    }
    const WienerAreas a = wienerAreas(s, buffer);
    const int64_t maskW = mask.width, n = columns;
    float* sum = a.sum;
    float* sq = a.sq;
    int32_t offset = a.offset;
    for (int64_t r = 0; r < s.height; ++r) {
        const float* win = wRow(s.origin, srcStep, r);
        // The first row's sums run along the whole row.
        if (r == 0) wFirstRow(win, srcStep, maskW, int64_t(mask.height), int64_t(roi.width), sum, sq);
        float* bs = sum + column0;
        float* bq = sq + column0;
        if (r < s.height - 1) {
            const float* o = win + column0;
            const float* e = wRow(win, srcStep, mask.height) + column0;
            float* ns = wBytes(sum, offset) + column0;
            float* nq = wBytes(sq, offset) + column0;
            if (maskW == 3) {
                wNextRowNarrow<3>(o, e, n, bs, bq, ns, nq, s.invN, power);
            } else if (maskW == 5) {
                wNextRowNarrow<5>(o, e, n, bs, bq, ns, nq, s.invN, power);
            } else {
                wNextRowCarried(o, e, maskW, n, bs, bq, ns, nq,
                                column0 > 0 ? starts + int64_t(startsStep) * r : nullptr);
                wNormaliseFrom(0, n, s.invN, power, bs, bq);
            }
        } else {
            wNormaliseFrom(0, n, s.invN, power, bs, bq);
        }
        PRIM_FN(primWienerRowApply32fC1)
        (wRow(src, srcStep, r) + column0, bs, bq,
         reinterpret_cast<float*>(reinterpret_cast<char*>(dst) + int64_t(dstStep) * r) + column0, &power, columns);
        sum = wBytes(sum, offset);
        sq = wBytes(sq, offset);
        offset = -offset;
    }
    return kPrimOk;
}
