// The bit patterns of floats and doubles, and a barrier against constant
// folding: the scalar paths build their constants from bits and make the
// products meant to overflow or underflow at run time, so that they raise
// their flags. Private to each build's unit.
#pragma once

#include <bit>
#include <cstdint>

#include "prims/core/prim_build.h"

namespace PRIM_NS {
namespace {

inline uint64_t Bits64(double d) { return std::bit_cast<uint64_t>(d); }
inline double Double64(uint64_t b) { return std::bit_cast<double>(b); }
inline uint32_t Bits32(float f) { return std::bit_cast<uint32_t>(f); }
inline float Float32(uint32_t b) { return std::bit_cast<float>(b); }

// Hides a value from the compiler, so the operation it enters happens at run
// time.
inline float Opaque(float x) {
    __asm__("" : "+x"(x));
    return x;
}
inline double Opaque(double x) {
    __asm__("" : "+x"(x));
    return x;
}

}  // namespace
}  // namespace PRIM_NS
