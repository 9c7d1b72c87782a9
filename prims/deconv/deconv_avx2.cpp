// The AVX2 build: the Newton-Raphson step of the ratio fuses its last
// multiplication and subtraction.
#include "prims/deconv/wiener_rows_impl.h"
#include "prims/deconv/wiener_rows_multi_impl.h"
#include "prims/deconv/wiener_rows_8u_impl.h"
#include "prims/deconv/wiener_impl.h"
#include "prims/deconv/rl_state_impl.h"
#include "prims/deconv/rl_run_impl.h"

namespace PRIM_NS {
namespace {
// 2r - b r^2 from the estimate r of 1 / b.
inline __m256 rlRefine8(__m256 r, __m256 b) { return _mm256_fnmadd_ps(r, _mm256_mul_ps(r, b), _mm256_add_ps(r, r)); }
inline __m128 rlRefine4(__m128 r, __m128 b) { return _mm_fnmadd_ps(r, _mm_mul_ps(r, b), _mm_add_ps(r, r)); }
}  // namespace
}  // namespace PRIM_NS

#include "prims/deconv/rl_ratio_avx_impl.h"
