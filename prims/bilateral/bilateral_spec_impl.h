// Sizes and initialisation of the bilateral spec: the header after the
// offset byte, then the value table (8u) or coefficient (32f) and the
// distance weights, every weight exp(a) by the build's scalar exponential
// above the cut-off and exactly 0 at or below it.
#pragma once

#include "prims/bilateral/bilateral_common_impl.h"

namespace PRIM_NS {
namespace bilateral {

constexpr int64_t kIntMax = 0x7fffffff;
// Far above any size that passes, far below int64 overflow when summed.
constexpr int64_t kSaturated = int64_t(1) << 40;

static inline int64_t SatMul(int64_t a, int64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kSaturated / b ? kSaturated : a * b;
}

static PrimStatus CheckSpecArgs(int32_t kind, PrimSize roi, int32_t radius, PrimDataType type, int32_t channels,
                                int32_t method) {
    if (roi.width <= 0 || roi.height <= 0) return kPrimErrSize;
    if (radius <= 0) return kPrimErrMaskSize;
    if (kind != kPrimBilateralKind || method != kPrimBilateralDistanceL1) return kPrimErrModeUnsupported;
    if (type != kPrimType8u && type != kPrimType32f) return kPrimErrDataType;
    if (channels != 1 && channels != 3) return kPrimErrChannelsUnsupported;
    return kPrimOk;
}

// 40 + 4 (T + D): the header, its alignment gap and a slot for every point
// of the disc's enclosing square; -1 above the int range.
static int64_t SpecBytes(PrimDataType type, int32_t channels, int32_t radius) {
    const int64_t t = type == kPrimType8u ? 256 * int64_t(channels) : 1;
    int64_t d = radius == 1 ? 1 : 3;
    if (radius >= 3) {
        const int64_t n = 2 * int64_t(radius) + 1;
        if (n > 46341) return -1;
        d = n * n;
    }
    const int64_t bytes = 40 + 4 * (t + d);
    return bytes > kIntMax ? -1 : bytes;
}

static int64_t BufferBytes(PrimSize roi, int32_t radius, PrimDataType type, int32_t channels) {
    const int64_t w = roi.width, h = roi.height, r = radius;
    const int64_t e = int64_t(channels) * (type == kPrimType8u ? 1 : 4);
    int64_t bytes;
    if (2 * r + 1 > w || 2 * r + 1 > h) {
        bytes = Round32(SatMul(SatMul(w + 2 * r, h + 2 * r), e));
    } else {
        const int64_t longer = w > h ? w : h;
        bytes = 2 * Round32(SatMul(SatMul(r, w), e)) + 2 * Round32(SatMul(SatMul(r, h), e)) +
                Round32(SatMul(SatMul(3 * r, longer + 2 * r), e));
    }
    if (Build::kScratch && type == kPrimType32f && r <= 2) bytes += ScratchBytes(w);
    return bytes;
}

static inline float Weight(float exponent) { return exponent > kCutOff ? ExpScalar(exponent) : 0.0f; }

constexpr uint32_t kTailBits = 0x2edbe6ff;  // 1e-10

// Entry j is W(j^2 kv) until the first weight below the tail limit; that
// entry and the rest are 0.
static void FillValueWeights(float* table, int32_t count, float kv) {
    int32_t j = 0;
    for (; j < count; ++j) {
        const float w = Weight(float(int64_t(j) * j) * kv);
        if (w < Float32(kTailBits)) break;
        table[j] = w;
    }
    for (; j < count; ++j) table[j] = 0.0f;
}

static void FoldDistanceWeight(float* table, int32_t count, float d1) {
    int32_t j = 0;
    for (; j < count; ++j) {
        const float w = table[j] * d1;
        if (w < Float32(kTailBits)) break;
        table[j] = w;
    }
    for (; j < count; ++j) table[j] = 0.0f;
}

// Every disc point in raster order, the centre included.
static void FillRasterWeights(float* d, int32_t r, float kp) {
    const int64_t r2 = int64_t(r) * r;
    for (int64_t dy = -r; dy <= r; ++dy)
        for (int64_t dx = -r; dx <= r; ++dx)
            if (dx * dx + dy * dy <= r2) *d++ = Weight(float(dx * dx + dy * dy) * kp);
}

// A quarter of the disc without the centre: the axis distances r down to 1,
// then the rows dy = r - 1 down to 1 from their last point inward.
static void FillQuarterWeights(float* d, int32_t r, float kp) {
    for (int32_t v = r; v >= 1; --v) *d++ = Weight((kp * float(v)) * float(v));
    const int64_t r2 = int64_t(r) * r;
    for (int64_t dy = r - 1; dy >= 1; --dy) {
        int64_t x = r - 1;
        while (x > 0 && x * x + dy * dy > r2) --x;
        for (; x >= 1; --x) *d++ = Weight(float(x * x + dy * dy) * kp);
    }
}

}  // namespace bilateral
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primBilateralGetSize)(int32_t filterKind, PrimSize roi, int32_t radius,
                                                    PrimDataType dataType, int32_t channels, int32_t distanceMethod,
                                                    int32_t* specSize, int32_t* bufferSize) {
    using namespace PRIM_NS::bilateral;
    if (!specSize || !bufferSize) return kPrimErrNullPointer;
    const PrimStatus st = CheckSpecArgs(filterKind, roi, radius, dataType, channels, distanceMethod);
    if (st != kPrimOk) return st;
    const int64_t spec = SpecBytes(dataType, channels, radius);
    const int64_t buffer = BufferBytes(roi, radius, dataType, channels);
    if (spec < 0 || buffer > kIntMax) {
        *specSize = 0;
        *bufferSize = 0;
        return kPrimErrSizeOverflow;
    }
    *specSize = int32_t(spec);
    *bufferSize = int32_t(buffer);
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primBilateralInit)(int32_t filterKind, PrimSize roi, int32_t radius,
                                                 PrimDataType dataType, int32_t channels, int32_t distanceMethod,
                                                 float sigmaValue, float sigmaPosition, uint8_t* spec) {
    using namespace PRIM_NS::bilateral;
    if (!spec) return kPrimErrNullPointer;
    const PrimStatus st = CheckSpecArgs(filterKind, roi, radius, dataType, channels, distanceMethod);
    if (st != kPrimOk) return st;
    if (SpecBytes(dataType, channels, radius) < 0) return kPrimErrSizeOverflow;
    // A sigma of 0 or less, NaN, or so small that its coefficient overflows
    // would make weights of 0/0 or inf/inf.
    const float kv = -1.0f / (sigmaValue + sigmaValue);
    const float kp = -1.0f / (sigmaPosition + sigmaPosition);
    if (!(sigmaValue > 0.0f) || !(sigmaPosition > 0.0f) || !__builtin_isfinite(kv) || !__builtin_isfinite(kp))
        return kPrimErrBadArgument;

    const uint8_t offset = uint8_t(8 - reinterpret_cast<uintptr_t>(spec) % 8);
    spec[0] = offset;
    auto* header = reinterpret_cast<PrimBilateralSpec*>(spec + offset);
    *header = PrimBilateralSpec{kPrimBilateralMagic, filterKind,   distanceMethod, dataType, channels, radius,
                                sigmaValue,          sigmaPosition};
    float* tables = reinterpret_cast<float*>(spec + offset + sizeof(PrimBilateralSpec));
    float* distance = tables + 1;
    const int32_t values = 256 * channels;
    if (dataType == kPrimType8u) {
        FillValueWeights(tables, values, kv);
        distance = tables + values;
    } else {
        tables[0] = kv;
    }
    if (radius == 1) {
        distance[0] = Weight(kp);
        if (dataType == kPrimType8u) FoldDistanceWeight(tables, values, distance[0]);
    } else if (radius == 2) {
        distance[0] = Weight(4.0f * kp);
        distance[1] = Weight(2.0f * kp);
        distance[2] = Weight(kp);
    } else if (Build::kQuarterC3 && dataType == kPrimType32f && channels == 3) {
        FillQuarterWeights(distance, radius, kp);
    } else {
        FillRasterWeights(distance, radius, kp);
    }
    return kPrimOk;
}
