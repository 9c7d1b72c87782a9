// The base build's hand-scheduled row kernels of the Gaussian blur, and the
// fixed-coefficient row passes beside them.
//
// Border kernels filter a whole strip, ends included: row r starts
// r * (4 * width + srcGap) bytes after `src` and goes to dstRows[r]; `count`
// is width - 1 (3 taps) or width - 2 (5 taps). Direct kernels filter the
// interior of one row: dst[i] from src[i .. i + taps - 1]. `cacheFit` 0 asks
// for streaming stores (each kernel fences before it returns). Kernels check
// nothing; a row shorter than a kernel's block finishes with single outputs,
// and rows below 1 write nothing.
#pragma once

#include <cstdint>

extern "C" {

typedef void (*PrimGaussRowKernel)(const float* src, float* const* dstRows, int64_t count, int64_t rows, int64_t srcGap,
                                   const float* borderValue, const float* weights, int64_t cacheFit);

// Three groups of five by border index (0 constant, 1 replicate, 2 wrap-around,
// 3 mirror about the edge pixel, 4 mirror repeating it): 3 taps with three
// consecutive weights, general 5 taps and symmetric 5 taps with the block of
// five broadcast weight vectors.
extern const PrimGaussRowKernel primGaussRowKernelTable_ssse3[15];

#define PRIM_GAUSS_BORDER_KERNEL_(name)                                                             \
    void name(const float* src, float* const* dstRows, int64_t count, int64_t rows, int64_t srcGap, \
              const float* borderValue, const float* weights, int64_t cacheFit);
PRIM_GAUSS_BORDER_KERNEL_(primGauss3BorderKernel0_ssse3)
PRIM_GAUSS_BORDER_KERNEL_(primGauss3BorderKernel1_ssse3)
PRIM_GAUSS_BORDER_KERNEL_(primGauss3BorderKernel2_ssse3)
PRIM_GAUSS_BORDER_KERNEL_(primGauss3BorderKernel3_ssse3)
PRIM_GAUSS_BORDER_KERNEL_(primGauss5SymBorderKernel0_ssse3)
PRIM_GAUSS_BORDER_KERNEL_(primGauss5SymBorderKernel1_ssse3)
PRIM_GAUSS_BORDER_KERNEL_(primGauss5SymBorderKernel2_ssse3)
PRIM_GAUSS_BORDER_KERNEL_(primGauss5SymBorderKernel3_ssse3)
PRIM_GAUSS_BORDER_KERNEL_(primGauss5SymBorderKernel4_ssse3)
PRIM_GAUSS_BORDER_KERNEL_(primGauss5BorderKernel0_ssse3)
PRIM_GAUSS_BORDER_KERNEL_(primGauss5BorderKernel1_ssse3)
PRIM_GAUSS_BORDER_KERNEL_(primGauss5BorderKernel2_ssse3)
PRIM_GAUSS_BORDER_KERNEL_(primGauss5BorderKernel3_ssse3)
PRIM_GAUSS_BORDER_KERNEL_(primGauss5BorderKernel4_ssse3)
#undef PRIM_GAUSS_BORDER_KERNEL_

void primGauss3Kernel_ssse3(const float* src, float* dst, int64_t count, const float* weights, int64_t cacheFit);
void primGauss5SymKernel_ssse3(const float* src, float* dst, int64_t count, const float* weightBlock, int64_t cacheFit);
void primGauss5Kernel_ssse3(const float* src, float* dst, int64_t count, const float* weightBlock, int64_t cacheFit);
// Any number of taps (0 or more), one broadcast weight vector per tap.
void primGaussNKernel_ssse3(const float* src, float* dst, int64_t count, const float* weightBlock, int64_t taps);

// Fixed-coefficient row passes: unscaled sums with coefficients fixed in the
// code. Of `borderType` only the side flags count (0x40: the pixels left of
// every row are in memory, 0x80: those right of it); the routine fixes the
// rule for a side whose flag is clear. Destination rows (and the neighbour-sum
// set's second rows, `secondOffset` bytes after them) must be 16-byte aligned.
typedef void (*PrimFixedRowPass)(const float* src, float* const* dstRows, int64_t count, int64_t rows, int64_t srcGap,
                                 const float* borderValue, int64_t borderType);
typedef void (*PrimFixedRowPass2)(const float* src, float* const* dstRows, int64_t count, int64_t rows, int64_t srcGap,
                                  int64_t secondOffset, const float* borderValue, int64_t borderType);

#define PRIM_FIXED_PASS_(name)                                                                      \
    void name(const float* src, float* const* dstRows, int64_t count, int64_t rows, int64_t srcGap, \
              const float* borderValue, int64_t borderType);
#define PRIM_FIXED_SET4_(set)            \
    PRIM_FIXED_PASS_(set##Kernel0_ssse3) \
    PRIM_FIXED_PASS_(set##Kernel1_ssse3) \
    PRIM_FIXED_PASS_(set##Kernel2_ssse3) \
    PRIM_FIXED_PASS_(set##Kernel3_ssse3)
#define PRIM_FIXED_SET5_(set) PRIM_FIXED_SET4_(set) PRIM_FIXED_PASS_(set##Kernel4_ssse3)

// e[x+1] - e[x-1]; e[x-1] - e[x+1] (the mirror routines store +0.0 at w - 1).
PRIM_FIXED_SET4_(primFixedDiff3)
PRIM_FIXED_SET4_(primFixedNegDiff3)
// (3 (e[x+1] + e[x-1])) + (10 e[x]); (e[x+1] + e[x-1]) + (e[x] + e[x]).
PRIM_FIXED_SET4_(primFixedScharrSmooth3)
PRIM_FIXED_SET4_(primFixedBinomial3)
// ((e[x-2] + e[x+2]) + 6 e[x]) + 4 (e[x-1] + e[x+1]).
PRIM_FIXED_SET5_(primFixedBinomial5)
// (e[x-2] - e[x+2]) + 2 (e[x-1] - e[x+1]).
PRIM_FIXED_SET5_(primFixedNegDiff5)
// (e[x+1] + e[x-1]) - 2 e[x]; (e[x-2] + e[x+2]) - 2 e[x].
PRIM_FIXED_SET4_(primFixedSecondDiff3)
PRIM_FIXED_SET5_(primFixedSecondDiff5)
// (e[x+1] + e[x-1]) + e[x]; ((e[x-2] + e[x+2]) + e[x]) + (e[x-1] + e[x+1]).
PRIM_FIXED_SET4_(primFixedBox3)
PRIM_FIXED_SET5_(primFixedBox5)
#undef PRIM_FIXED_SET5_
#undef PRIM_FIXED_SET4_
#undef PRIM_FIXED_PASS_

// e[x+1] + e[x-1] to dstRows[r], and 8 e[x] to the row `secondOffset` bytes
// after it.
#define PRIM_FIXED_PASS2_(name)                                                                     \
    void name(const float* src, float* const* dstRows, int64_t count, int64_t rows, int64_t srcGap, \
              int64_t secondOffset, const float* borderValue, int64_t borderType);
PRIM_FIXED_PASS2_(primFixedNeighbourSumCentre8Kernel0_ssse3)
PRIM_FIXED_PASS2_(primFixedNeighbourSumCentre8Kernel1_ssse3)
PRIM_FIXED_PASS2_(primFixedNeighbourSumCentre8Kernel2_ssse3)
PRIM_FIXED_PASS2_(primFixedNeighbourSumCentre8Kernel3_ssse3)
#undef PRIM_FIXED_PASS2_

}  // extern "C"
