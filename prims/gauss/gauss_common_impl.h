// What every build's unit of the Gaussian blur needs before it defines its
// Build traits: the work-size kinds and the rounding helpers.
#pragma once

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/core/prim_types.h"

namespace PRIM_NS {
namespace gauss {

// Element type and channel count of the sixteen work-size functions.
enum : int64_t {
    kW8uC1 = 0,
    kW8uC3,
    kW16sC1,
    kW16sC3,
    kW16uC1,
    kW16uC3,
    kW32fC1,
    kW32fC3,
};

static inline int64_t R4(int64_t x) { return (x + 3) & ~int64_t(3); }

}  // namespace gauss
}  // namespace PRIM_NS
