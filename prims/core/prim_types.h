// Shared types of the primitives library: status codes, sizes, image rows,
// element types, border codes and build indexes.
#pragma once

#include <cstdint>

typedef int32_t PrimStatus;

// Status codes, one spelling per value. Families add theirs here:
// negative for errors, positive for warnings.
enum : PrimStatus {
    kPrimOk = 0,
    kPrimErrBadArgument = -5,
    kPrimErrSize = -6,
    kPrimErrNullPointer = -8,
    kPrimErrOutOfRange = -11,
    kPrimErrSpecMismatch = -13,
    kPrimErrModeUnsupported = -14,
    kPrimErrStep = -16,
    kPrimErrThresholdOrder = -19,
    kPrimErrAxis = -22,
    kPrimErrInterpolation = -23,
    kPrimErrShift = -32,
    kPrimErrMaskSize = -33,
    kPrimErrAnchor = -34,
    kPrimErrChannelCount = -47,
    kPrimErrGammaRange = -49,
    kPrimErrAlphaOp = -50,
    kPrimErrChannelsUnsupported = -53,
    kPrimErrQuantLevels = -54,
    kPrimErrNoiseLevel = -55,
    kPrimErrSingularCoeffs = -56,
    kPrimErrDataType = -59,
    kPrimErrLutLevels = -106,
    kPrimErrStepMultiple = -108,
    kPrimErrNoiseValue = -125,
    kPrimErrKernelFlags = -213,
    kPrimErrDitherType = -224,
    kPrimErrBorderType = -225,
    kPrimErrWarpDirection = -231,
    kPrimErrSizeOverflow = -232,
    kPrimWarnEmptyWindow = 1,
    kPrimWarnSqrtNegative = 3,
    kPrimWarnDivByZero = 18,
    kPrimWarnDomain = 19,
    kPrimWarnNotIntel = 20,
    kPrimWarnNoOverlap = 30,
    kPrimWarnNoCpuSupport = 36,
    kPrimWarnNoCacheInfo = 37,
    kPrimWarnWindowClipped = 48,
    kPrimWarnFeatureDropped = 49,
    kPrimWarnFeatureUnknown = 50,
    kPrimWarnFeatureIncomplete = 51,
    kPrimWarnRoundingFlag = 52,
};

// Width in the low half, height in the high half: passed by value as one
// 64-bit argument.
struct PrimSize {
    int32_t width;
    int32_t height;
};
static_assert(sizeof(PrimSize) == 8, "PrimSize travels as one 64-bit argument");

// A position, x in the low half: passed by value like PrimSize.
struct PrimPoint {
    int32_t x;
    int32_t y;
};
static_assert(sizeof(PrimPoint) == 8, "PrimPoint travels as one 64-bit argument");

struct PrimImageRows {
    void* data;
    int32_t step;  // bytes; row r starts at data + (int64_t)r * step
};

typedef int32_t PrimDataType;
enum : PrimDataType {
    kPrimType8u = 1,
    kPrimType16u = 5,
    kPrimType16s = 7,
    kPrimType32s = 11,
    kPrimType32f = 13,
    kPrimType64f = 19,
};

typedef int32_t PrimBorderType;
enum : PrimBorderType {
    kPrimBorderReplicate = 1,
    kPrimBorderMirror = 3,
    kPrimBorderConst = 6,
    kPrimBorderWarpOnly = 7,
    kPrimBorderInMemTop = 0x10,
    kPrimBorderInMemBottom = 0x20,
    kPrimBorderInMemLeft = 0x40,
    kPrimBorderInMemRight = 0x80,
    kPrimBorderInMemAll = 0xF0,
};

// Border kinds a family accepts, as a bit set of (1 << kind).
enum : uint32_t {
    kPrimBorderKindsReplicate = 1u << kPrimBorderReplicate,
    kPrimBorderKindsMirror = 1u << kPrimBorderMirror,
    kPrimBorderKindsConst = 1u << kPrimBorderConst,
    kPrimBorderKindsWarpOnly = 1u << kPrimBorderWarpOnly,
};

typedef int32_t PrimAccuracyHint;
enum : PrimAccuracyHint {
    kPrimHintFast = 1,
    kPrimHintAccurate = 2,
};

typedef int32_t PrimRoundMode;
enum : PrimRoundMode {
    kPrimRoundZero = 0,
    kPrimRoundNearest = 1,
    kPrimRoundHalfAway = 2,
};

typedef int32_t PrimTargetIndex;
enum : PrimTargetIndex {
    kPrimTargetSsse3 = 0,
    kPrimTargetSse4 = 1,
    kPrimTargetAvx = 2,
    kPrimTargetAvx2 = 3,
    kPrimTargetAvx512 = 4,
    kPrimTargetCount = 5,
};

typedef uint64_t PrimFeatureMask;

extern "C" {

// The shared border check of the filter families. `kinds` is the family's set
// of accepted kinds (kPrimBorderKinds...). A value above 255 or a kind outside
// the set gives kPrimErrBorderType; the flags alone (kind 0) pass.
PrimStatus primCheckBorderType(PrimBorderType border, uint32_t kinds);

}  // extern "C"

// Row r of an image: 64-bit signed offsets, so zero and negative steps work.
// Internal linkage: every build compiles its own copy (no shared inline code
// across builds, see prim_build.h).
template <typename T>
static inline T* primRow(T* base, int64_t step, int64_t r) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(base) + r * step);
}
template <typename T>
static inline const T* primRow(const T* base, int64_t step, int64_t r) {
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(base) + r * step);
}
