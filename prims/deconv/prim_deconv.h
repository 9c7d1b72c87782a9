// Restoring filters for one-channel float images: the locally adaptive Wiener
// filter, which can estimate the image's own noise, and Richardson-Lucy
// deconvolution with a square point-spread kernel.
//
// Wiener: primWienerGetBufferSize gives the work-buffer size for a ROI and
// mask, primWienerRun32fC1 filters. Every output pixel is
//   m + (v - P) / v * (x - m)
// with m its window's mean, v = max(N * window variance, P) and the noise
// power P = N * range^2 * noise (N = mask area, range = the source region's
// max - min). A noise value below 2^-23 asks for an estimate, which is written
// back; a flat region writes back 0. P below 2^-23 copies the ROI.
//
// Richardson-Lucy: primRichardsonLucyGetSize gives the state size for a kernel
// size and the largest bordered ROI, primRichardsonLucyInit fills the state,
// primRichardsonLucyRun32fC1 runs any ROI with W + K - 1 and H + K - 1 within
// that size. The state points into itself: an initialised block is never
// moved or copied, and it serves one run at a time.
#pragma once

#include <cstdint>

#include "prims/core/prim_dispatch.h"
#include "prims/core/prim_types.h"

// Opaque to callers; a block of primRichardsonLucyGetSize bytes, any alignment.
struct PrimRichardsonLucyState;

PRIM_DECLARE_ENTRY(PrimStatus, primWienerGetBufferSize, (PrimSize roi, PrimSize mask, int32_t channels, int32_t* size))

// The anchor counts from the window's right and bottom edges: output pixel
// (c, r) sees source columns c - (maskW - 1 - x) .. c + x and rows
// r - (maskH - 1 - y) .. r + y, all of which must be readable. Source and
// destination must not overlap.
PRIM_DECLARE_ENTRY(PrimStatus, primWienerRun32fC1,
                   (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, PrimSize mask,
                    PrimPoint anchor, float* noise, uint8_t* buffer))

// The estimate alone: what primWienerRun32fC1 writes back into *noise when
// asked for an estimate with the same source, ROI, mask and anchor, bit for
// bit, without filtering. The buffer is primWienerGetBufferSize's.
PRIM_DECLARE_ENTRY(PrimStatus, primWienerEstimateNoise32fC1,
                   (const float* src, int32_t srcStep, PrimSize roi, PrimSize mask, PrimPoint anchor, float* noise,
                    uint8_t* buffer))

// The caller's threads: runs work(workArg) on up to `workers` threads side by
// side, the calling thread among them, and returns once every call it made
// has returned. It may make fewer calls, or none.
typedef void (*PrimWorkFn)(void* workArg);
typedef void (*PrimRunWorkers)(void* runnerArg, int32_t workers, PrimWorkFn work, void* workArg);

// primWienerRun32fC1 and primWienerEstimateNoise32fC1 on the caller's
// threads, bit for bit what they give. Fewer than 2 workers, no runner, or
// too little memory for the threads' work areas: the serial entry.
//
// An estimate keeps up to (workers + 1) * 24 rows in flight, each of
// roi.width + 16 floats rounded up to a multiple of 16, from the first
// 64-byte boundary of the block. Scratch (any alignment, scratchBytes long)
// is memory the caller can spare for them while the estimate runs, and may
// be the destination's own: it is done with before the first output row is
// written. Null or too small, the entry allocates them.
PRIM_DECLARE_ENTRY(PrimStatus, primWienerRunWorkers32fC1,
                   (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, PrimSize mask,
                    PrimPoint anchor, float* noise, uint8_t* buffer, int32_t workers, PrimRunWorkers run,
                    void* runnerArg, void* scratch, int64_t scratchBytes))
PRIM_DECLARE_ENTRY(PrimStatus, primWienerEstimateNoiseWorkers32fC1,
                   (const float* src, int32_t srcStep, PrimSize roi, PrimSize mask, PrimPoint anchor, float* noise,
                    uint8_t* buffer, int32_t workers, PrimRunWorkers run, void* runnerArg, void* scratch,
                    int64_t scratchBytes))

PRIM_DECLARE_ENTRY(PrimStatus, primRichardsonLucyGetSize,
                   (int32_t channels, int32_t kernelSize, PrimSize maxRoi, int32_t* size))

PRIM_DECLARE_ENTRY(PrimStatus, primRichardsonLucyInit,
                   (PrimRichardsonLucyState * state, const float* kernel, int32_t kernelSize, PrimSize maxRoi,
                    float zeroThreshold))

// src may equal dst: the source is read completely before the first write.
PRIM_DECLARE_ENTRY(PrimStatus, primRichardsonLucyRun32fC1,
                   (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, int32_t iterations,
                    PrimRichardsonLucyState* state))
