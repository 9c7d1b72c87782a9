// Per-build members of the deconvolution family below the public entries: the
// Wiener row kernels, the Richardson-Lucy state layout and the ratio row of
// each build. A build calls its own members by name; tests reach them here.
#pragma once

#include <atomic>
#include <cstdint>

#include "prims/deconv/prim_deconv.h"

// The state header, in the first 128 bytes of the caller's block. The block
// may have any alignment, so the header is only ever copied in and out.
struct PrimRichardsonLucyState {
    int32_t paddedWidth;  // maxWidth + K: row length in floats of every plane
    int32_t maxWidth;
    int32_t maxHeight;
    int32_t kernelSize;
    int32_t kernelWidth;
    int32_t kernelHeight;
    int32_t anchorX;  // (K - 1) / 2
    int32_t anchorY;
    float zeroThreshold;
    float* kernel;
    float* kernelTransposed;
    float* observedPlane;     // E at its first element
    float* estimatePlane;     // E at row and column K - 1 - anchor, zeros around
    float* blurredPlane;      // likewise; the blurred estimate, then the ratio
    float* correctionPlane;   // likewise
    uint8_t* blurSpec;        // border-convolution spec of blurKernel
    uint8_t* correctionSpec;  // border-convolution spec of correctionKernel
    float* blurKernel;        // kernel turned by 180 degrees
    float* correctionKernel;  // kernelTransposed turned by 180 degrees
    uint8_t* filterBuffer;    // the convolution's work buffer, shared by both specs
};
static_assert(sizeof(PrimRichardsonLucyState) == 128, "the header fills 128 bytes");

// An estimate or a correction whose magnitude is at or below this (or NaN)
// sets the updated estimate to 0.
constexpr float kPrimRlUpdateCutoff = 1.1754943e-15f;

// Tests watch the Wiener run's tasks on the workers: called as each task
// starts (end 0) and ends (end 1); kind 0 a piece of the range (block 0,
// index the piece), 2 a band's chunk of rows (block the chunk, index the
// band), 3 a chunk's row means (block the chunk). Null: no hook.
typedef void (*PrimWienerTaskHook)(int32_t kind, int64_t block, int64_t index, int32_t end);
extern "C" void primTestSetWienerTaskHook(PrimWienerTaskHook hook);
extern "C" PrimWienerTaskHook primWienerTaskHook(void);

// The Wiener workers' waits for a counter to reach a value, and its step
// with a wake for every waiter. Built once: the standard library's waiting
// code must not be a per-build unit's, which the linker would share.
extern "C" void primWienerWaitFor(std::atomic<int32_t>* counter, int32_t value);
extern "C" void primWienerDone(std::atomic<int32_t>* counter);

#define PRIM_DECONV_DECLARE5(ret, name, params) \
    extern "C" {                                \
    ret name##_ssse3 params;                    \
    ret name##_sse4 params;                     \
    ret name##_avx params;                      \
    ret name##_avx2 params;                     \
    ret name##_avx512 params;                   \
    }

// Wiener statistics of output row `row`: first-row sums at row 0, the next
// row's sums into the halves halfOffset bytes away (all but the last row),
// then mean and variance over the sums in place. Checks nothing.
PRIM_DECONV_DECLARE5(void, primWienerRowStats32fC1,
                     (const float* srcWin, int32_t srcStep, const PrimSize* mask, float* sumArea, float* sqArea,
                      int32_t halfOffset, const PrimSize* roi, int32_t row, const float* invN, const float* noisePower))
// One filtered row from the source row, the mean and variance rows and P.
PRIM_DECONV_DECLARE5(void, primWienerRowApply32fC1,
                     (const float* src, const float* mean, const float* var, float* dst, const float* noisePower,
                      int32_t width))

// The same pair for interleaved three- and four-channel rows (C4A keeps the
// destination's alpha); the noise block is four floats, one per channel.
#define PRIM_DECONV_DECLARE_WIENER(type, layout)                                                                       \
    PRIM_DECONV_DECLARE5(                                                                                              \
        void, primWienerRowStats##layout,                                                                              \
        (const type* srcWin, int32_t srcStep, const PrimSize* mask, float* sumArea, float* sqArea, int32_t halfOffset, \
         const PrimSize* roi, int32_t row, const float* invN, const float* noisePower))                                \
    PRIM_DECONV_DECLARE5(                                                                                              \
        void, primWienerRowApply##layout,                                                                              \
        (const type* src, const float* mean, const float* var, type* dst, const float* noisePower, int32_t width))
PRIM_DECONV_DECLARE_WIENER(float, 32fC3)
PRIM_DECONV_DECLARE_WIENER(float, 32fC4)
PRIM_DECONV_DECLARE_WIENER(float, 32fC4A)
// 8-bit rows: the areas hold exact integer sums until the row is normalised.
PRIM_DECONV_DECLARE_WIENER(uint8_t, 8uC1)
PRIM_DECONV_DECLARE_WIENER(uint8_t, 8uC3)
PRIM_DECONV_DECLARE_WIENER(uint8_t, 8uC4)
PRIM_DECONV_DECLARE_WIENER(uint8_t, 8uC4A)
// Signed 16-bit rows: float sums, the output rounded and saturated to 16 bits.
PRIM_DECONV_DECLARE_WIENER(int16_t, 16sC1)
PRIM_DECONV_DECLARE_WIENER(int16_t, 16sC3)
PRIM_DECONV_DECLARE_WIENER(int16_t, 16sC4)
PRIM_DECONV_DECLARE_WIENER(int16_t, 16sC4A)

// observed / blurred in place over one row of the extended region, 0 where
// |blurred| is not above the threshold; which elements take the reciprocal
// estimate depends on the build and on the row's address.
PRIM_DECONV_DECLARE5(void, primRichardsonLucyRatioRow32f,
                     (const float* observed, float* blurred, int32_t length, float threshold))

#undef PRIM_DECONV_DECLARE_WIENER
#undef PRIM_DECONV_DECLARE5
