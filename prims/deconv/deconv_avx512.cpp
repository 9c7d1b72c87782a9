// The AVX-512 build: every element of the ratio takes the 14-bit reciprocal
// estimate with a fused Newton-Raphson step, the row's ends through masks.
#include "prims/deconv/wiener_rows_impl.h"
#include "prims/deconv/wiener_rows_multi_impl.h"
#include "prims/deconv/wiener_rows_8u_impl.h"
#include "prims/deconv/wiener_impl.h"
#include "prims/deconv/rl_state_impl.h"
#include "prims/deconv/rl_run_impl.h"

extern "C" void PRIM_FN(primRichardsonLucyRatioRow32f)(const float* observed, float* blurred, int32_t length,
                                                       float threshold) {
    const int64_t n = length;
    const __m512 thr = _mm512_set1_ps(threshold);
    for (int64_t i = 0; i < n; i += 16) {
        const __mmask16 live = n - i >= 16 ? __mmask16(0xFFFF) : PRIM_NS::rlTail(n - i);
        const __m512 b = _mm512_maskz_loadu_ps(live, blurred + i);
        const __m512 d = _mm512_maskz_loadu_ps(live, observed + i);
        const __m512 r = _mm512_maskz_rcp14_ps(live, b);
        const __m512 nr = _mm512_fnmadd_ps(r, _mm512_mul_ps(r, b), _mm512_add_ps(r, r));
        const __m512 q = _mm512_mul_ps(d, nr);
        const __mmask16 keep = _mm512_cmp_ps_mask(_mm512_abs_ps(b), thr, _CMP_GT_OQ);
        _mm512_mask_storeu_ps(blurred + i, live, _mm512_maskz_mov_ps(keep, q));
    }
}
