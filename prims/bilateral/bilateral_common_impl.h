// What every build of the bilateral filter shares before its own traits:
// the constants of the spec and the exponentials, and the scalar value
// weight. Private to each build's unit.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/bilateral/prim_bilateral.h"
#include "prims/core/bits.h"
#include "prims/core/prim_build.h"
#include "prims/core/prim_image.h"
#include "prims/vector/prim_vector_scalar.h"

namespace PRIM_NS {
namespace bilateral {

// Exponents at or below this give a weight of exactly 0.
constexpr float kCutOff = -25.0f;

// The exponential's constants, by their bits.
constexpr uint32_t kLog2eBits = 0x3fb8aa3b;
constexpr uint32_t kShifterBits = 0x4b400000;  // 1.5 x 2^23
constexpr uint32_t kLn2HiBits = 0x3f317200;
constexpr uint32_t kLn2LoBits = 0x35bfbe8e;
constexpr uint32_t kVecC5 = 0x3c07d9fe, kVecC4 = 0x3d2b8392, kVecC3 = 0x3e2aacac, kVecC2 = 0x3effff34,
                   kVecC1 = 0x3f7ffffe, kVecC0 = 0x3f800000;
constexpr uint32_t kVecLimitBits = 0x42aeac4f;  // |x| above: the lane routine
constexpr uint32_t kLaneC5 = 0x3c0950ef, kLaneC4 = 0x3d2bb1b6, kLaneC3 = 0x3e2aa9c6, kLaneC2 = 0x3efffe85,
                   kLaneC10 = 0x3f800001;
constexpr uint32_t kLaneOverflowBits = 0x42b17217;   // 88.7228317
constexpr uint32_t kLaneUnderflowBits = 0xc2cff1b4;  // -103.972076
constexpr uint32_t kLaneSubnormalBits = 0xc2aeac4f;  // -87.3365402

// x rounded up to a multiple of 32.
static inline int64_t Round32(int64_t x) { return (x + 31) & ~int64_t(31); }

// The scratch of the 32f radius-1 and radius-2 wide kernels for a run of
// width w: the vertical and horizontal pair-weight rows.
static inline int64_t ScratchBytes(int64_t w) { return (8 * w + 70) & ~int64_t(63); }

static inline float ExpScalar(float x) { return PRIM_FN(primExp32f)(x); }

}  // namespace bilateral
}  // namespace PRIM_NS
