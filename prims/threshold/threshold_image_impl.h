// The image threshold kernels: each is the frame run with its row of the
// parameter table and the rule of its kind. One-sided kernels with a side
// flag test it once and run a frame instantiated for that side.
#pragma once

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/threshold/prim_threshold.h"
#include "prims/threshold/threshold_frame.h"
#include "prims/threshold/threshold_lanes.h"
#include "prims/threshold/threshold_members.h"
#include "prims/threshold/threshold_rule.h"

namespace PRIM_NS {
namespace threshold {

// Parameter rows: unit bytes, units a pixel, peel target and boundary, peel
// of at most one unit, main step in units, main-loop forms, in-place path,
// alpha policy, tail steps in units.
constexpr Peel kSrc = Peel::kSource, kDst = Peel::kDestination, kNoPeel = Peel::kNone;
// kBySrc uses aligned vector stores in either of its forms, so it fits only rows whose peel has
// aligned the destination, or kUntouched rows, which store through Put and need no alignment. The
// other two test both pointers: when the one they test first is unaligned, they use unaligned
// access for both.
constexpr Forms kBySrc = Forms::kBySource, kSrcDst = Forms::kSourceThenDestination,
                kDstSrc = Forms::kDestinationThenSource;
// kRewrite reads the destination, merges its alpha into the result and stores whole pixels, so
// alpha bytes are written back with the value just read. kUntouched stores only the first 12 bytes
// of a 16-byte pixel and never writes alpha. kNoAlpha stores every lane of the result.
constexpr Alpha kNoAlpha = Alpha::kNone, kRewrite = Alpha::kRewriting, kUntouched = Alpha::kUntouched;

// Single elements are peeled until the destination is 16-byte aligned, which kBySrc relies on: an
// address ending in hex 5 takes 11 of them. The tails halve from half the main step, so running
// each at most once covers any remainder. For C3 with an aligned destination and width 21, the 63
// elements are one step of 32, then 16, 8, 4, 2 and 1.
template <int PerPixel>
using Basic8u = Row<1, PerPixel, kDst, 16, false, 32, kBySrc, false, kNoAlpha, 16, 8, 4, 2, 1>;
using AC4Pair8u = Row<4, 1, kDst, 16, false, 8, kDstSrc, false, kRewrite, 4, 2, 1>;
// The peel mask is 16 - 2 = 14, so the lowest address bit is ignored. An odd source address still
// ends the peel after at most seven elements but stays unaligned, and the form test then chooses
// unaligned loads. The destination is not peeled for, so its alignment has to be tested as well.
template <int PerPixel>
using Pair16s = Row<2, PerPixel, kSrc, 16, false, 16, kSrcDst, false, kNoAlpha, 8, 4, 2, 1>;
using AC4Pair16s = Row<8, 1, kDst, 16, true, 4, kDstSrc, false, kRewrite, 2, 1>;
// The source is peeled to 32 bytes, the size of a whole main step, although each load needs only
// 16. From an address ending in hex 14 that takes three floats, to the next multiple of 32. For C3
// the peel can stop inside a pixel; the rule's Advance keeps the channel pattern in step.
template <int PerPixel>
using Pair32f = Row<4, PerPixel, kSrc, 32, false, 8, kSrcDst, false, kNoAlpha, 4, 2, 1>;

using RowToLevel8uAC4 = AC4Pair8u;
using RowToLevel16sAC4 = AC4Pair16s;
using RowToLevel32fAC4 = Row<16, 1, kNoPeel, 16, false, 2, kDstSrc, false, kRewrite, 1>;
using RowToValue8uC4 = Row<4, 1, kSrc, 16, false, 8, kSrcDst, true, kNoAlpha, 4, 2, 1>;
using RowToValue16sC4 = Row<8, 1, kSrc, 16, true, 4, kSrcDst, true, kNoAlpha, 2, 1>;
using RowToValue32fAC4 = Row<16, 1, kSrc, 32, true, 2, kBySrc, false, kUntouched, 1>;
using RowToValue32fC4 = Row<16, 1, kNoPeel, 16, false, 2, kSrcDst, true, kNoAlpha, 1>;
// The main step is one vector here, so the tails start at 8 and cover at most 15 elements. The
// in-place path needs equal pointers and equal steps; the destination peel then aligns the source
// too, and the main loop runs with aligned loads and stores.
template <int PerPixel>
using RowTwoSided8u = Row<1, PerPixel, kDst, 16, false, 16, kBySrc, true, kNoAlpha, 8, 4, 2, 1>;
using RowTwoSided8uAC4 = Row<4, 1, kDst, 16, false, 4, kDstSrc, false, kRewrite, 2, 1>;
// One vector of eight elements a step, with up to seven left for the tails. A C3 row of 5 pixels
// with an aligned source has 15 elements: one main step, then 4, 2 and 1. As 8 is not a multiple
// of 3, the next vector starts at another channel, which is why the frame advances the rule after
// each one.
template <int PerPixel>
using RowTwoSided16s = Row<2, PerPixel, kSrc, 16, false, 8, kSrcDst, false, kNoAlpha, 4, 2, 1>;
using RowTwoSided16sAC4 = Row<8, 1, kDst, 16, true, 2, kDstSrc, false, kRewrite, 1>;
// The peel boundary equals the one-vector main step, so at most three floats are peeled, against
// seven for Pair32f. Only the C3 kernel below uses this row.
template <int PerPixel>
using RowTwoSided32f = Row<4, PerPixel, kSrc, 16, false, 4, kSrcDst, false, kNoAlpha, 2, 1>;
using RowTwoSided32fAC4 = Row<16, 1, kNoPeel, 16, false, 1, kBySrc, false, kUntouched>;

// The fixed-side kinds of the four-channel kernels.
using ToValueGT8u = ToValueOp<Lanes8u, true>;
using ToValueLT8u = ToValueOp<Lanes8u, false>;
using ToValueGT16s = ToValueOp<Lanes16s, true>;
using ToValueLT16s = ToValueOp<Lanes16s, false>;
using ToValueGT32f = ToValueOp<Lanes32f, true>;
using ToValueLT32f = ToValueOp<Lanes32f, false>;

// Runs one kernel; args points to the kernel's level and value arguments in
// the order of its parameters.
template <class Op, Layout kLayout, class P, class T>
static void Run(const T* src, int32_t srcStep, T* dst, int32_t dstStep, int32_t width, int32_t height,
                const T* const* args) {
    // The entries of args must stand in the order Op expects: the level, then the value if there
    // is one; for two-sided kernels the upper level and value, then the lower ones. Nothing passes
    // their number along, so Op must not read more entries than the wrapper lists.
    ImageRule<Op, kLayout> rule(args);
    // Steps are in bytes, hence the byte pointers, and widening keeps a negative step negative.
    // The frame multiplies width by the units per pixel in 64 bits: a C3 width of 1,000,000,000
    // gives 3,000,000,000 elements, too many for an int32_t. A width or height below 1 needs no
    // guard, since the frame's loops and tails then do not run.
    Frame<P, ImageRule<Op, kLayout>>::Run(reinterpret_cast<const uint8_t*>(src), int64_t(srcStep),
                                          reinterpret_cast<uint8_t*>(dst), int64_t(dstStep), int64_t(width),
                                          int64_t(height), rule);
    // Done once after the last row, so that legacy SSE code run by the caller does not pay for
    // dirty upper register halves. In the SSE builds it is empty.
    LeaveVectorState();
}

// Op arrives as a template with its side still open, so that the side can be bound here.
// TwoSidedOp takes lanes alone and therefore goes through PRIM_TH_FIXED_. T is deduced from src,
// dst and args together, so a wrapper whose lanes type differs from its image type does not
// compile.
template <template <class, bool> class Op, class Ln, Layout kLayout, class P, class T>
static void RunSide(const T* src, int32_t srcStep, T* dst, int32_t dstStep, int32_t width, int32_t height,
                    const T* const* args, int32_t greater) {
    // The test is against 0 and not 1, so flags such as 2 or -1 also take the upper side. Each
    // branch instantiates its own frame, which keeps the flag out of the row loops.
    if (greater != 0)
        Run<Op<Ln, true>, kLayout, P>(src, srcStep, dst, dstStep, width, height, args);
    else
        Run<Op<Ln, false>, kLayout, P>(src, srcStep, dst, dstStep, width, height, args);
}

}  // namespace threshold
}  // namespace PRIM_NS

// The names are fixed because PRIM_TH_ROWS_ and the wrapper bodies use them; a side flag must
// likewise be called greater. Keep the list equal to PRIM_THRESHOLD_IMAGE_ in the kernels header:
// with C linkage, symbols normally carry no parameter types, so a mismatch could link unnoticed.
#define PRIM_TH_IMAGE_(T) const T *src, int32_t srcStep, T *dst, int32_t dstStep, int32_t width, int32_t height
// The order must match Run and RunSide; the steps, width and height share one type, so a swap
// would still compile. Wrappers pass a by-value level as its address and a by-address one as it
// is, so args holds pointers either way. In the two-sided macro the last argument, an ampersand or
// nothing, makes that choice.
#define PRIM_TH_ROWS_ src, srcStep, dst, dstStep, width, height

// A one-sided kernel with a side flag; the trailing arguments point to its
// level and value arguments.
#define PRIM_TH_SIDED_(kernel, op, lanes, layout, row, params, ...)            \
    void PRIM_THRESHOLD_MEMBER(kernel) params {                                \
        using namespace PRIM_NS::threshold;                                    \
        const lanes::T* const args[] = {__VA_ARGS__};                          \
        RunSide<op, lanes, Layout::layout, row>(PRIM_TH_ROWS_, args, greater); \
    }
// A kernel of one side or of both sides.
#define PRIM_TH_FIXED_(kernel, op, layout, row, params, ...) \
    void PRIM_THRESHOLD_MEMBER(kernel) params {              \
        using namespace PRIM_NS::threshold;                  \
        const op::Lanes::T* const args[] = {__VA_ARGS__};    \
        Run<op, Layout::layout, row>(PRIM_TH_ROWS_, args);   \
    }

extern "C" {

// Threshold to the level. The one-channel kernels exist up to the AVX build.
#if PRIM_TARGET <= PRIM_TARGET_AVX
PRIM_TH_SIDED_(primThresholdToLevelKernel8uC1, ToLevelOp, Lanes8u, kC1, Basic8u<1>,
               (PRIM_TH_IMAGE_(uint8_t), uint8_t level, int32_t greater), &level)
PRIM_TH_SIDED_(primThresholdToLevelKernel16sC1, ToLevelOp, Lanes16s, kC1, Pair16s<1>,
               (PRIM_TH_IMAGE_(int16_t), int16_t level, int32_t greater), &level)
PRIM_TH_SIDED_(primThresholdToLevelKernel32fC1, ToLevelOp, Lanes32f, kC1, Pair32f<1>,
               (PRIM_TH_IMAGE_(float), const float* level, int32_t greater), level)
#endif
PRIM_TH_SIDED_(primThresholdToLevelKernel8uC3, ToLevelOp, Lanes8u, kC3, Basic8u<3>,
               (PRIM_TH_IMAGE_(uint8_t), const uint8_t* level, int32_t greater), level)
PRIM_TH_SIDED_(primThresholdToLevelKernel8uAC4, ToLevelOp, Lanes8u, kAC4, RowToLevel8uAC4,
               (PRIM_TH_IMAGE_(uint8_t), const uint8_t* level, int32_t greater), level)
PRIM_TH_SIDED_(primThresholdToLevelKernel16sC3, ToLevelOp, Lanes16s, kC3, Pair16s<3>,
               (PRIM_TH_IMAGE_(int16_t), const int16_t* level, int32_t greater), level)
PRIM_TH_SIDED_(primThresholdToLevelKernel16sAC4, ToLevelOp, Lanes16s, kAC4, RowToLevel16sAC4,
               (PRIM_TH_IMAGE_(int16_t), const int16_t* level, int32_t greater), level)
PRIM_TH_SIDED_(primThresholdToLevelKernel32fC3, ToLevelOp, Lanes32f, kC3, Pair32f<3>,
               (PRIM_TH_IMAGE_(float), const float* level, int32_t greater), level)
PRIM_TH_SIDED_(primThresholdToLevelKernel32fAC4, ToLevelOp, Lanes32f, kAC4, RowToLevel32fAC4,
               (PRIM_TH_IMAGE_(float), const float* level, int32_t greater), level)

// Threshold to a value.
PRIM_TH_SIDED_(primThresholdToValueKernel8uC1, ToValueOp, Lanes8u, kC1, Basic8u<1>,
               (PRIM_TH_IMAGE_(uint8_t), uint8_t level, uint8_t value, int32_t greater), &level, &value)
PRIM_TH_SIDED_(primThresholdToValueKernel8uC3, ToValueOp, Lanes8u, kC3, Basic8u<3>,
               (PRIM_TH_IMAGE_(uint8_t), const uint8_t* level, const uint8_t* value, int32_t greater), level, value)
PRIM_TH_SIDED_(primThresholdToValueKernel8uAC4, ToValueOp, Lanes8u, kAC4, AC4Pair8u,
               (PRIM_TH_IMAGE_(uint8_t), const uint8_t* level, const uint8_t* value, int32_t greater), level, value)
PRIM_TH_FIXED_(primThresholdToValueGTKernel8uC4, ToValueGT8u, kC4, RowToValue8uC4,
               (PRIM_TH_IMAGE_(uint8_t), const uint8_t* level, const uint8_t* value), level, value)
PRIM_TH_FIXED_(primThresholdToValueLTKernel8uC4, ToValueLT8u, kC4, RowToValue8uC4,
               (PRIM_TH_IMAGE_(uint8_t), const uint8_t* level, const uint8_t* value), level, value)
PRIM_TH_SIDED_(primThresholdToValueKernel16sC1, ToValueOp, Lanes16s, kC1, Pair16s<1>,
               (PRIM_TH_IMAGE_(int16_t), int16_t level, int16_t value, int32_t greater), &level, &value)
PRIM_TH_SIDED_(primThresholdToValueKernel16sC3, ToValueOp, Lanes16s, kC3, Pair16s<3>,
               (PRIM_TH_IMAGE_(int16_t), const int16_t* level, const int16_t* value, int32_t greater), level, value)
PRIM_TH_SIDED_(primThresholdToValueKernel16sAC4, ToValueOp, Lanes16s, kAC4, AC4Pair16s,
               (PRIM_TH_IMAGE_(int16_t), const int16_t* level, const int16_t* value, int32_t greater), level, value)
PRIM_TH_FIXED_(primThresholdToValueGTKernel16sC4, ToValueGT16s, kC4, RowToValue16sC4,
               (PRIM_TH_IMAGE_(int16_t), const int16_t* level, const int16_t* value), level, value)
PRIM_TH_FIXED_(primThresholdToValueLTKernel16sC4, ToValueLT16s, kC4, RowToValue16sC4,
               (PRIM_TH_IMAGE_(int16_t), const int16_t* level, const int16_t* value), level, value)
PRIM_TH_SIDED_(primThresholdToValueKernel32fC1, ToValueOp, Lanes32f, kC1, Pair32f<1>,
               (PRIM_TH_IMAGE_(float), const float* level, const float* value, int32_t greater), level, value)
PRIM_TH_SIDED_(primThresholdToValueKernel32fC3, ToValueOp, Lanes32f, kC3, Pair32f<3>,
               (PRIM_TH_IMAGE_(float), const float* level, const float* value, int32_t greater), level, value)
PRIM_TH_SIDED_(primThresholdToValueKernel32fAC4, ToValueOp, Lanes32f, kAC4, RowToValue32fAC4,
               (PRIM_TH_IMAGE_(float), const float* level, const float* value, int32_t greater), level, value)
PRIM_TH_FIXED_(primThresholdToValueGTKernel32fC4, ToValueGT32f, kC4, RowToValue32fC4,
               (PRIM_TH_IMAGE_(float), const float* level, const float* value), level, value)
PRIM_TH_FIXED_(primThresholdToValueLTKernel32fC4, ToValueLT32f, kC4, RowToValue32fC4,
               (PRIM_TH_IMAGE_(float), const float* level, const float* value), level, value)

// Two-sided, the upper pair first.
#define PRIM_TH_TWO_SIDED_(kernel, lanes, layout, row, T, A, P)                                                      \
    PRIM_TH_FIXED_(kernel, TwoSidedOp<lanes>, layout, row,                                                           \
                   (PRIM_TH_IMAGE_(T), A levelGT, A valueGT, A levelLT, A valueLT), P levelGT, P valueGT, P levelLT, \
                   P valueLT)
PRIM_TH_TWO_SIDED_(primThresholdTwoSidedKernel8uC1, Lanes8u, kC1, RowTwoSided8u<1>, uint8_t, uint8_t, &)
PRIM_TH_TWO_SIDED_(primThresholdTwoSidedKernel8uC3, Lanes8u, kC3, RowTwoSided8u<3>, uint8_t, const uint8_t*, )
PRIM_TH_TWO_SIDED_(primThresholdTwoSidedKernel8uAC4, Lanes8u, kAC4, RowTwoSided8uAC4, uint8_t, const uint8_t*, )
PRIM_TH_TWO_SIDED_(primThresholdTwoSidedKernel16sC1, Lanes16s, kC1, RowTwoSided16s<1>, int16_t, int16_t, &)
PRIM_TH_TWO_SIDED_(primThresholdTwoSidedKernel16sC3, Lanes16s, kC3, RowTwoSided16s<3>, int16_t, const int16_t*, )
PRIM_TH_TWO_SIDED_(primThresholdTwoSidedKernel16sAC4, Lanes16s, kAC4, RowTwoSided16sAC4, int16_t, const int16_t*, )
PRIM_TH_TWO_SIDED_(primThresholdTwoSidedKernel32fC3, Lanes32f, kC3, RowTwoSided32f<3>, float, const float*, )
PRIM_TH_TWO_SIDED_(primThresholdTwoSidedKernel32fAC4, Lanes32f, kAC4, RowTwoSided32fAC4, float, const float*, )

}  // extern "C"

#undef PRIM_TH_TWO_SIDED_
#undef PRIM_TH_SIDED_
#undef PRIM_TH_FIXED_
#undef PRIM_TH_IMAGE_
#undef PRIM_TH_ROWS_
