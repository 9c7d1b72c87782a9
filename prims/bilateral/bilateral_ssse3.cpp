// The base build: scalar kernels for every width (no narrow slots, so a
// 48-entry kernel table), no scratch in the work buffer, and the raster disc
// table for three channels as for one.
#include "prims/bilateral/bilateral_common_impl.h"

namespace PRIM_NS {
namespace bilateral {

struct Build {
    static constexpr bool kNarrowSlots = false;
    static constexpr bool kScratch = false;
    static constexpr bool kQuarterC3 = false;
    static float MulAdd(float a, float b, float c) { return a * b + c; }
};

}  // namespace bilateral
}  // namespace PRIM_NS

#include "prims/bilateral/bilateral_impl.h"
