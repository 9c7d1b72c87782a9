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

// The run in parts, for callers that split it over threads with the same
// bits. primWienerNoisePower32fC1: the noise power P a run with *noise
// filters with (an estimate written back as the run writes it), without
// filtering; the buffer is primWienerGetBufferSize's.
PRIM_DECLARE_ENTRY(PrimStatus, primWienerNoisePower32fC1,
                   (const float* src, int32_t srcStep, PrimSize roi, PrimSize mask, PrimPoint anchor, float* noise,
                    float* power, uint8_t* buffer))
// The window sums of a row are carried from the row above, and for most mask
// widths also along the row from the left. For rows firstRow .. firstRow +
// rows - 1 (the last ROI row carries nothing), the pair the along-the-row
// carry holds on reaching each of `count` ascending columns in 1 .. width - 1:
// starts[2 * (row * count + k)] and the next float. Mask widths 3 and 5 carry
// nothing along the row and write nothing.
PRIM_DECLARE_ENTRY(PrimStatus, primWienerCarryStarts32fC1,
                   (const float* src, int32_t srcStep, PrimSize roi, PrimSize mask, PrimPoint anchor, int32_t firstRow,
                    int32_t rows, const int32_t* columns, int32_t count, float* starts))
// Output columns column0 .. column0 + columns - 1 of every row, filtered with
// power P, bit for bit as the run filters them: column0 a multiple of 8, the
// band ending on a multiple of 8 or at the ROI's end. A band not at column 0
// takes its row r's carry pair (above) at starts + r * startsStep; a mask
// width that carries nothing along the row needs none (starts may be null).
// Each band needs its own buffer of primWienerGetBufferSize's size for the
// whole ROI.
PRIM_DECLARE_ENTRY(PrimStatus, primWienerRunColumns32fC1,
                   (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, PrimSize mask,
                    PrimPoint anchor, float power, int32_t column0, int32_t columns, const float* starts,
                    int32_t startsStep, uint8_t* buffer))

PRIM_DECLARE_ENTRY(PrimStatus, primRichardsonLucyGetSize,
                   (int32_t channels, int32_t kernelSize, PrimSize maxRoi, int32_t* size))

PRIM_DECLARE_ENTRY(PrimStatus, primRichardsonLucyInit,
                   (PrimRichardsonLucyState * state, const float* kernel, int32_t kernelSize, PrimSize maxRoi,
                    float zeroThreshold))

// src may equal dst: the source is read completely before the first write.
PRIM_DECLARE_ENTRY(PrimStatus, primRichardsonLucyRun32fC1,
                   (const float* src, int32_t srcStep, float* dst, int32_t dstStep, PrimSize roi, int32_t iterations,
                    PrimRichardsonLucyState* state))
