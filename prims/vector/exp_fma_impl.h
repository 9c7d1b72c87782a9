// The fast exponential bodies of the AVX2 and AVX-512 builds: a table of
// 2^(j/32) and a cubic for floats, a table of 2^(j/64) and a degree-5
// polynomial for doubles, with fused multiply-adds where written as Fma. Outside
// their fast ranges they hand over to the build's table fallback (exp_impl.h).
#include <bit>

#include "prims/core/prim_build.h"
#include "prims/vector/prim_vector_scalar.h"
#include "prims/vector/scalar_bits.h"
#include "prims/vector/scalar_tables.h"

#if PRIM_TARGET < PRIM_TARGET_AVX2
#error "the fused exponential bodies need the AVX2 flags"
#endif

extern "C" float PRIM_FN(primExp32fBody)(float x) {
    using namespace PRIM_NS;
    constexpr double kShifter = 0x1.8p52;
    const uint32_t a = Bits32(x) & 0x7FFFFFFFu;
    if (a - 0x31800000u < 0x42AD496Bu - 0x31800000u) {
        const double xd = x;
        const double t = Fma(xd, 0x1.71547652b82fep+5, kShifter);  // 32 / ln 2
        const double k = t - kShifter;
        const double r = Fma(-k, 0x1.62e42fefa39efp-6, xd);  // ln 2 / 32
        const int64_t ki = int64_t(Bits64(t) - Bits64(kShifter));
        const double s = Double64(Bits64(kPrimExpTable32[ki & 31]) + (uint64_t(ki >> 5) << 52));
        const double q = Fma(Fma(0.16666813289786442, r, 0.5000048874384722), r, 0.9999999999426712);
        return float(Fma(s * r, q, s));
    }
    if (a < 0x31800000u) return float(double(x) + 1.0);
    return PRIM_FN(primExp32fFallback)(x);
}

extern "C" double PRIM_FN(primExp64fBody)(double x) {
    using namespace PRIM_NS;
    // The shifter carries the exponent bias, so the scale's exponent field is
    // read straight from the integer bits of t.
    constexpr double kShifter = 0x1.8p52 + 1023.0 * 64.0;
    const uint32_t e = uint32_t(Bits64(x) >> 48) & 0x7FFFu;
    if (e - 0x3C80u <= 0x4083u - 0x3C80u) {
        const double t = Fma(x, 0x1.71547652b82fep+6, kShifter);
        const double k = t - kShifter;
        const double r = Fma(-k, 0x1.cf79abc9e3b3ap-46, Fma(-k, 0x1.62e42fefa0000p-7, x));
        const uint64_t biased = Bits64(t) - Bits64(0x1.8p52);
        const int32_t j = int32_t(biased & 63);
        const double s = Double64(kPrimExpTable64Frac[j] | ((biased >> 6) << 52));
        const double poly =
            Fma(Fma(Fma(std::bit_cast<double>(0x3F8111126EEB729Aull), r, std::bit_cast<double>(0x3FA555570AA70F87ull)),
                    r, std::bit_cast<double>(0x3FC55555555541D3ull)),
                r, std::bit_cast<double>(0x3FDFFFFFFFFFE5BCull));
        const double p = Fma(r * r, poly, kPrimExpTable64Corr[j] + r);
        return Fma(s, p, s);
    }
    if (e < 0x3C80u) return x + 1.0;
    return PRIM_FN(primExp64fFallback)(x);
}
