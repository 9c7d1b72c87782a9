// Constants of the BT.709 transfer curve, shared by the builds and the tests.
#pragma once

#include <bit>
#include <cstdint>

namespace prim_gamma {

inline constexpr float kLinearLimit = 0.018f;    // forward: d below it is linear
inline constexpr float kExponent = 0.45f;        // forward power
inline constexpr float kScale = 1.099f;          // 1.099 p - 0.099
inline constexpr float kOffset = 0.099f;         //
inline constexpr float kEncodedLimit = 0.0812f;  // inverse: e below it is linear
inline constexpr float kInverseSlope = 1.0f / 4.5f;
inline constexpr float kInverseScale = 1.0f / 1.099f;
inline constexpr float kInverseExponent = 1.0f / 0.45f;
inline constexpr float kSlope = 4.5f;
inline constexpr int32_t kBlock = 384;  // elements raised per power call

static_assert(std::bit_cast<uint32_t>(kLinearLimit) == 0x3C9374BC && std::bit_cast<uint32_t>(kExponent) == 0x3EE66666 &&
              std::bit_cast<uint32_t>(kScale) == 0x3F8CAC08 && std::bit_cast<uint32_t>(kOffset) == 0x3DCAC083 &&
              std::bit_cast<uint32_t>(kEncodedLimit) == 0x3DA64C30 &&
              std::bit_cast<uint32_t>(kInverseSlope) == 0x3E638E39 &&
              std::bit_cast<uint32_t>(kInverseScale) == 0x3F68F065 &&
              std::bit_cast<uint32_t>(kInverseExponent) == 0x400E38E4);

}  // namespace prim_gamma
