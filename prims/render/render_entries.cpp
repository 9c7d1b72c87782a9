/*
 * Instantiates the public entries of the three render row kernels, whose per-build bodies are
 * written once in render_impl.h.
 */
#include "prims/render/prim_render.h"

// The last list forwards the arguments by position, so it has to keep the parameters' order.
PRIM_DEFINE_ENTRY(PrimStatus, primRenderAccumulate16u32f,
                  (const uint16_t* src, float* acc, int32_t len, float weight, int32_t first),
                  (src, acc, len, weight, first))
PRIM_DEFINE_ENTRY(PrimStatus, primRenderColor32fC3To8uC3,
                  (const float* src, uint8_t* dst, int32_t pixels, const float* matrix, const uint8_t* table),
                  (src, dst, pixels, matrix, table))
PRIM_DEFINE_ENTRY(PrimStatus, primRenderGray32fC1To8uC1,
                  (const float* src, uint8_t* dst, int32_t len, float gain, const uint8_t* table),
                  (src, dst, len, gain, table))
