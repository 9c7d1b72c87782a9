// Warps. The lens resampler maps each destination pixel of a row to its
// source position through a radial (and tangential) lens model, then
// resamples float planes there with a 6 × 6 kernel at 1/32-pixel phase.
#pragma once

#include <cstdint>

#include "prims/core/prim_dispatch.h"
#include "prims/core/prim_types.h"

// Which terms of the lens model move a pixel.
typedef int32_t PrimLensWarpForm;
enum : PrimLensWarpForm {
    kPrimLensWarpRadial = 0,      // tangential terms are zero
    kPrimLensWarpTangential = 1,  // radial part is the identity
    kPrimLensWarpBoth = 2,
};

// One plane of a rectilinear lens model, in pixels about the optical centre.
// With d = p − centre and n = d / normRadius (multiplied by invNormRadius),
// r² = n.v² + n.h², ratio = k0 + r²·(k1 + r²·(k2 + r²·k3)) and the
// tangential shift tv = t0·(r² + 2·n.v²) + t1·(2·n.v)·n.h,
// th = t1·(r² + 2·n.h²) + t0·(2·n.v)·n.h, the source position is
//   radial:      centre + ratio·d
//   tangential:  (centre + d) + t·normRadius
//   both:        centre + (n·ratio + t)·normRadius
// evaluated in double precision in exactly this order in every build.
struct PrimLensWarpPlane {
    double centerV, centerH;
    double normRadiusV, normRadiusH;
    double invNormRadiusV, invNormRadiusH;
    double radial[4];
    double tangential[2];
    PrimLensWarpForm form;
};

// Source positions of the destination pixels (v, h + i), i < count.
// -8 for a null pointer, -6 for count < 1, -5 for an unknown form.
PRIM_DECLARE_ENTRY(PrimStatus, primLensWarpPositions64f,
                   (const PrimLensWarpPlane* plane, double v, double h, int32_t count, double* srcV, double* srcH))

// A float source buffer: rows top..bottom − 1 and columns left..right − 1 of
// up to four planes; data addresses sample (top, left) of the first plane.
struct PrimLensResampleSource {
    const float* data;
    int64_t rowStep;    // floats from one row to the next
    int64_t planeStep;  // floats from one plane to the next
    int32_t top, left, bottom, right;
};

// The weight table: for vertical phase fv and horizontal phase fh (0..31) a
// block of kPrimLensResampleBlock floats at (fv·32 + fh)·kPrimLensResampleBlock,
// six rows of eight (taps 0..5 of the row, then two zeros), 64-byte aligned.
inline constexpr int32_t kPrimLensResampleTaps = 6;
inline constexpr int32_t kPrimLensResamplePhases = 32;
inline constexpr int32_t kPrimLensResampleBlock = 48;

// Resamples `planes` planes (1 to 4) for the destination pixels (row, col + i),
// i < count, whose source positions are srcV[i], srcH[i]; dst + p·dstPlaneStep
// + i receives plane p of pixel i.
//  - A NaN position takes the pixel's own source sample (its row and column
//    clamped into the buffer).
//  - A position equal to the pixel's own, inside the buffer, copies it.
//  - Otherwise the window's top-left is (floor(sv) − 2, floor(sh) − 2) with
//    phases trunc(32·frac); a window that would reach past the clip limits
//    (rows top..bottom − 7, columns left..right − 7) is clipped to them with
//    phase 0 on that axis. The weighted sum is taken in single precision and
//    clamped to [0, 1]; a NaN sum gives 0.
// Reads nothing outside the source rectangle. -8 for a null pointer, -6 for
// count < 1 or a buffer of fewer than 7 rows or columns, -47 for a plane
// count outside 1..4.
PRIM_DECLARE_ENTRY(PrimStatus, primLensResample32f,
                   (const PrimLensResampleSource* src, const float* weights, int32_t planes, int32_t row, int32_t col,
                    int32_t count, const double* srcV, const double* srcH, float* dst, int64_t dstPlaneStep))

// Tiles of interleaved three-channel 16-bit images as float planes, the form
// the lens steps work on. A sample s becomes s·(1/65535); a float x comes
// back as 0 when it is not above 0 (NaN too), 65535 from 1 up, else as
// x·65535 + 0.5 truncated. -8 for a null pointer, -6 for width < 1.
PRIM_DECLARE_ENTRY(PrimStatus, primUnpack16uC3To32fP3,
                   (const uint16_t* src, float* dst, int64_t dstPlaneStep, int32_t width))
PRIM_DECLARE_ENTRY(PrimStatus, primPack32fP3To16uC3,
                   (const float* src, int64_t srcPlaneStep, uint16_t* dst, int32_t width))

// One row of the radial vignetting gain, in place on `planes` float planes:
// r² = columnTerms[i] + rowTerm, gain = 1 + r²·(k0 + r²·(k1 + r²·(k2 +
// r²·(k3 + r²·k4)))), each sample times the gain and clamped to [0, 1] (NaN
// gives 0), in single precision with no fused steps. -8 for a null pointer,
// -6 for width or planes < 1.
PRIM_DECLARE_ENTRY(PrimStatus, primVignetteGainRow32f,
                   (float* data, int64_t planeStep, int32_t planes, int32_t width, const float* columnTerms,
                    float rowTerm, const float* k))

// ---- affine warp with cubic interpolation -----------------------------------
//
// A one-channel float source mapped through a 2 × 3 affine matrix into windows
// of a destination, each pixel from the 4 × 4 source neighbourhood of its
// source point with the (B, C) cubic family. Calling pattern: GetSize, Init
// once, GetBufferSize, then Run as often as wanted (several threads may run
// one spec, each with its own work buffer and destination).

// One destination row of a region: inclusive columns; colFirst > colLast is
// an empty row.
struct PrimAffineWarpRowSpan {
    int32_t colFirst, colLast;
};

struct PrimWarpPoint {
    double x, y;
};
// The images of the rectangle corners (x0, y0), (x1, y0), (x1, y1), (x0, y1).
struct PrimWarpQuad {
    PrimWarpPoint p[4];
};

// The whole-pixel translation record of a spec.
struct PrimAffineWarpIntegerMap {
    int64_t dstX0, dstY0, dstX1, dstY1;  // destination rectangle the shifted source covers
    int32_t rotation;                    // 360: identity
    int32_t m00, m01, m10, m11;
    int32_t shiftX, shiftY;          // source to destination
    int32_t backShiftX, backShiftY;  // destination to source
    int32_t srcLastX, srcLastY;
};

// Per destination column (or row) of the covered rectangle: the source
// position i and the weights of taps i - 1 .. i + 2.
struct PrimCubicAxisTable {
    double scale;   // reciprocal of the axis scale of the forward matrix
    double offset;  // the axis translation of the forward matrix
    int32_t first, last;
    int32_t* index;
    float (*weights)[4];
};

// The tables of a transform without rotation or shear, for the destination
// rectangle x0, y0, x1, y1 whose taps all lie in the readable source.
struct PrimCubicSeparableTables {
    PrimCubicAxisTable rows, cols;
    int64_t x0, y0, x1, y1;
};

inline constexpr int32_t kPrimAffineWarpCubicTag = 0x4b617394;

// The spec: this fixed part, then in the same block either one integer map or
// the inner spans and the outer spans. It holds pointers into itself: never
// move or copy it after Init.
struct PrimAffineWarpSpec {
    int32_t tag;
    int32_t srcWidth, srcHeight;
    int32_t srcRoiX, srcRoiY, srcRoiWidth, srcRoiHeight;
    int32_t dstWidth, dstHeight;
    int32_t direction;  // 0: coefficients map source to destination; 1: the reverse
    int32_t specVariant;
    int32_t dataType;
    int32_t interpolation;
    double dstToSrc[6];
    int32_t outerRowFirst, outerRowLast, innerRowFirst, innerRowLast;
    int32_t smoothEdges;
    double cubicB, cubicC;
    int32_t borderType;
    double borderValues[4];
    int32_t channels;
    PrimAffineWarpRowSpan* outerSpans;
    PrimAffineWarpRowSpan* innerSpans;
    int32_t initStatus;
    PrimCubicSeparableTables* separableTables;
    PrimAffineWarpIntegerMap* integerMap;
    PrimWarpQuad srcQuad;
    int32_t srcQuadOrientation;
};

// Cubic weight polynomials: rows t^3, t^2, t, 1; column k for the tap at
// offset k - 1. The duplicated form holds each row twice in succession.
struct PrimCubicPolyTable {
    float c[4][4];
};
struct PrimCubicPolyTableDup {
    float c[4][8];
};

// The row kernels of the SSE4 and AVX builds (32-bit row steps), for the tests.
// Boxes, positions and steps are (row, column) pairs; column i of the row
// maps to P + i * D. Each returns the pixels written.
#define PRIM_AFFINE_ROW_KERNELS(sfx)                                                                             \
    extern "C" {                                                                                                 \
    void primAffineWarpCubicPolyCoeffs_##sfx(PrimCubicPolyTable* table, double B, double C);                     \
    void primAffineWarpCubicPolyCoeffsDup_##sfx(const PrimCubicPolyTable* table, PrimCubicPolyTableDup* dup);    \
    int32_t primAffineWarpCubicRowConst_##sfx(const float* src, int64_t srcStep, int32_t first, int32_t last,    \
                                              float* dstRow, const PrimCubicPolyTable* table, const int32_t* lo, \
                                              const int32_t* hi, const double* P, const double* D,               \
                                              const float* border);                                              \
    int32_t primAffineWarpCubicRowClamp_##sfx(const float* src, int64_t srcStep, int32_t first, int32_t last,    \
                                              float* dstRow, const PrimCubicPolyTable* table, const int32_t* lo, \
                                              const int32_t* hi, const double* P, const double* D);              \
    int32_t primAffineWarpCubicRowInterior_##sfx(int32_t first, int32_t last, int64_t srcStep, float* dstRow,    \
                                                 const PrimCubicPolyTableDup* table, const int32_t* lo,          \
                                                 const int32_t* hi, int32_t srcStep32, const float* src,         \
                                                 const double* P, const double* D, const double* M);             \
    }
PRIM_AFFINE_ROW_KERNELS(sse4)
PRIM_AFFINE_ROW_KERNELS(avx)
PRIM_AFFINE_ROW_KERNELS(avx2)
PRIM_AFFINE_ROW_KERNELS(avx512)
#undef PRIM_AFFINE_ROW_KERNELS

// The kernels of any row step in every build (in the SSSE3 build they serve
// every run; elsewhere the run takes them when a step's magnitude exceeds
// 2^31 - 1). Pixels one at a time: exact floor, tiny phases flushed, weights
// from nine constants. dst is column 0 of the first row visited; spans start
// at their first row. The tap routine fills n - 1 .. n + 2 around
// n = floor(coord), marking those outside 0..limit 0x7fffffff, and returns
// the phase.
#define PRIM_AFFINE_WIDE_KERNELS(sfx)                                                                                  \
    extern "C" {                                                                                                       \
    float primAffineWarpCubicAxisTaps_##sfx(int32_t limit, int32_t* taps, double coord);                               \
    PrimStatus primAffineWarpCubicInMemWide_##sfx(const float* src, int64_t srcStep, float* dst, int64_t dstStep,      \
                                                  int32_t xFirst, int32_t xLast, double B, double C, int32_t rowFirst, \
                                                  int32_t rowLast, const PrimAffineWarpRowSpan* innerSpans,            \
                                                  const double* coeffs, int32_t xLimit, int32_t yLimit);               \
    PrimStatus primAffineWarpCubicReplicateWide_##sfx(const float* src, int64_t srcStep, float* dst, int64_t dstStep,  \
                                                      int32_t xFirst, int32_t xLast, double B, double C,               \
                                                      int32_t yFirst, int32_t yLast, int32_t innerFirst,               \
                                                      int32_t innerLast, const PrimAffineWarpRowSpan* innerSpans,      \
                                                      const double* coeffs, int32_t xLimit, int32_t yLimit);           \
    PrimStatus primAffineWarpCubicConstWide_##sfx(const float* src, int64_t srcStep, float* dst, int64_t dstStep,      \
                                                  int32_t xFirst, int32_t xLast, double B, double C,                   \
                                                  int32_t outerFirst, int32_t outerLast,                               \
                                                  const PrimAffineWarpRowSpan* outerSpans, int32_t innerFirst,         \
                                                  int32_t innerLast, const PrimAffineWarpRowSpan* innerSpans,          \
                                                  const double* coeffs, int32_t xLimit, int32_t yLimit,                \
                                                  const float* border);                                                \
    PrimStatus primAffineWarpCubicInsideOnlyWide_##sfx(const float* src, int64_t srcStep, float* dst, int64_t dstStep, \
                                                       int32_t xFirst, int32_t xLast, double B, double C,              \
                                                       int32_t outerFirst, int32_t outerLast,                          \
                                                       const PrimAffineWarpRowSpan* outerSpans, int32_t innerFirst,    \
                                                       int32_t innerLast, const PrimAffineWarpRowSpan* innerSpans,     \
                                                       const double* coeffs, int32_t leftMask, int32_t xLimit,         \
                                                       int32_t topMask, int32_t yLimit);                               \
    }
PRIM_AFFINE_WIDE_KERNELS(ssse3)
PRIM_AFFINE_WIDE_KERNELS(sse4)
PRIM_AFFINE_WIDE_KERNELS(avx)
PRIM_AFFINE_WIDE_KERNELS(avx2)
PRIM_AFFINE_WIDE_KERNELS(avx512)
#undef PRIM_AFFINE_WIDE_KERNELS

// Spec and init-buffer sizes. interpolation 1, 2 or 6 (Init needs 6).
PRIM_DECLARE_ENTRY(PrimStatus, primAffineWarpCubicGetSize,
                   (PrimSize srcSize, PrimSize dstSize, int32_t dataType, const double* coeffs, int32_t interpolation,
                    int32_t direction, int32_t borderType, int32_t* specSize, int32_t* initBufferSize))
// Border codes: 240 all borders in memory; else low four bits 1 replicate,
// 6 constant, 7 inside-only, with 0x10/0x20/0x40/0x80 marking the top,
// bottom, left, right border rows or columns readable in memory.
PRIM_DECLARE_ENTRY(PrimStatus, primAffineWarpCubicInit,
                   (PrimSize srcSize, PrimSize dstSize, int32_t dataType, const double* coeffs, int32_t direction,
                    int32_t channels, double cubicB, double cubicC, int32_t borderType, const double* borderValues,
                    int32_t smoothEdges, PrimAffineWarpSpec* spec, uint8_t* initBuffer))
PRIM_DECLARE_ENTRY(PrimStatus, primAffineWarpCubicGetBufferSize,
                   (const PrimAffineWarpSpec* spec, PrimSize dstSize, int32_t* bufferSize))
// dst is the window's first pixel, which lies at dstOffset in the destination.
PRIM_DECLARE_ENTRY(PrimStatus, primAffineWarpCubicRun,
                   (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimPoint dstOffset,
                    PrimSize dstSize, const PrimAffineWarpSpec* spec, uint8_t* buffer))
