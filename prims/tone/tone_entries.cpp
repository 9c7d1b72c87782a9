/*
 * Gives the tone functions (gamma encode and decode, 3-plane colour matrix, dithered quantization
 * to 16 bits) their entries through one PRIM_DEFINE_ENTRY use each; no pixel arithmetic happens
 * here. In-place forms take one plane array and one step, the others a source and a destination
 * with a step each. The dither pair shares roi, noise and type: one reports a size through a
 * pointer, the other takes a work buffer.
 */
#include "prims/tone/prim_tone.h"

// Both lists need their own parentheses, or their commas would split them into extra macro
// arguments. The last repeats the parameter names in declaration order; keep the two in step when
// a signature changes.
PRIM_DEFINE_ENTRY(PrimStatus, primGammaEncodeInPlace32fP3,
                  (float* const planes[3], int32_t step, PrimSize size, float vMin, float vMax),
                  (planes, step, size, vMin, vMax))
PRIM_DEFINE_ENTRY(PrimStatus, primGammaEncode32fP3,
                  (const float* const src[3], int32_t srcStep, float* const dst[3], int32_t dstStep, PrimSize size,
                   float vMin, float vMax),
                  (src, srcStep, dst, dstStep, size, vMin, vMax))
PRIM_DEFINE_ENTRY(PrimStatus, primGammaDecodeInPlace32fP3,
                  (float* const planes[3], int32_t step, PrimSize size, float vMin, float vMax),
                  (planes, step, size, vMin, vMax))
PRIM_DEFINE_ENTRY(PrimStatus, primGammaDecode32fP3,
                  (const float* const src[3], int32_t srcStep, float* const dst[3], int32_t dstStep, PrimSize size,
                   float vMin, float vMax),
                  (src, srcStep, dst, dstStep, size, vMin, vMax))
PRIM_DEFINE_ENTRY(PrimStatus, primColorMatrixInPlace32fP3,
                  (float* const planes[3], int32_t step, PrimSize size, const float* matrix),
                  (planes, step, size, matrix))
PRIM_DEFINE_ENTRY(PrimStatus, primColorMatrix32fP3,
                  (const float* const src[3], int32_t srcStep, float* const dst[3], int32_t dstStep, PrimSize size,
                   const float* matrix),
                  (src, srcStep, dst, dstStep, size, matrix))
PRIM_DEFINE_ENTRY(PrimStatus, primDitherQuantizeGetBufferSize,
                  (int32_t channels, PrimSize roi, int32_t noise, int32_t type, int32_t* size),
                  (channels, roi, noise, type, size))
PRIM_DEFINE_ENTRY(PrimStatus, primDitherQuantize32fTo16u,
                  (const float* src, int32_t srcStep, uint16_t* dst, int32_t dstStep, PrimSize roi, int32_t noise,
                   int32_t type, int32_t levels, void* buffer),
                  (src, srcStep, dst, dstStep, roi, noise, type, levels, buffer))
