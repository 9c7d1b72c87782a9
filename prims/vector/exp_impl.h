// Scalar exponentials in double precision: floats from a table of 2^(j/256)
// and a quadratic, doubles from a table of 2^(j/64) with a relative correction
// and a degree-6 polynomial. These are the bodies of the SSSE3, SSE4 and AVX
// builds and the fallbacks of the AVX2 and AVX-512 builds, whose fast bodies
// live in exp_fma_impl.h.
#include "prims/core/prim_build.h"
#include "prims/vector/prim_vector_scalar.h"
#include "prims/vector/scalar_bits.h"
#include "prims/vector/scalar_tables.h"

#if PRIM_TARGET == PRIM_TARGET_SSE4 || PRIM_TARGET == PRIM_TARGET_AVX
#define PRIM_EXP32_TABLE primExp32fKernel
#define PRIM_EXP64_TABLE primExp64fKernel
#define PRIM_EXP32_ENTRY primExp32fKernel
#elif PRIM_TARGET == PRIM_TARGET_SSSE3
#define PRIM_EXP32_TABLE primExp32fBody
#define PRIM_EXP64_TABLE primExp64fBody
#define PRIM_EXP32_ENTRY primExp32fBody
#else
#define PRIM_EXP32_TABLE primExp32fFallback
#define PRIM_EXP64_TABLE primExp64fFallback
#define PRIM_EXP32_ENTRY primExp32fBody
#endif

namespace PRIM_NS {
namespace {

constexpr double kExpShifter = 0x1.8p52;

// e^x for |x| < 128 on the table path; the result may be +infinity, a
// subnormal or zero after the one conversion to float.
inline float Exp32Table(float x) {
    const double t = double(x) * 0x1.71547652b82fep+8;  // 256 / ln 2
    const double s = t + kExpShifter;
    const double k = s - kExpShifter;
    const double r = t - k;
    const int64_t ki = int64_t(Bits64(s) - Bits64(kExpShifter));
    const double v = Double64(Bits64(kPrimExpTable256[ki & 255]) + (uint64_t(ki >> 8) << 52));
    const double p = (0x1.62e42fefa72c5p-9 * r + 1.0) + (0x1.ebfbdff82c58ep-19 * r) * r;
    return float(v * p);
}

// The x87 unit at 64-bit precision for (P*W + W) * 2^b, rounded once to double,
// so that results past either end of the double range are rounded only once.
inline double Exp64Extended(double p, double w, int32_t b) {
    struct alignas(16) {
        uint64_t mantissa;
        uint16_t signExponent;
    } scale = {0x8000000000000000ull, uint16_t(16383 + b)};
    uint16_t saved;
    __asm__ volatile("fnstcw %0" : "=m"(saved) : : "memory");
    const uint16_t extended = uint16_t(saved | 0x300);
    double result;
    __asm__ volatile(
        "fldcw %[cw]\n\t"
        "fldl %[p]\n\t"
        "fmull %[w]\n\t"
        "faddl %[w]\n\t"
        "fldt %[s]\n\t"
        "fmulp\n\t"
        "fstpl %[res]\n\t"
        "fldcw %[old]"
        : [res] "=m"(result)
        : [cw] "m"(extended), [old] "m"(saved), [p] "m"(p), [w] "m"(w), [s] "m"(scale)
        : "memory", "st", "st(1)");
    return result;
}

}  // namespace
}  // namespace PRIM_NS

extern "C" float PRIM_FN(PRIM_EXP32_TABLE)(float x) {
    using namespace PRIM_NS;
    const uint32_t a = Bits32(x) & 0x7FFFFFFFu;
    if (a < 0x31800000u) return x + 1.0f;
    if (a < 0x42AD496Bu) return Exp32Table(x);
    if (a < 0x43000000u) {
        const float r = Exp32Table(x);
        return Bits32(r) == 0x7F800000u ? Opaque(0x1p127f) * Opaque(0x1p127f) : r;
    }
    if (a > 0x7F800000u) return x + x;
    const bool negative = (Bits32(x) >> 31) != 0;
    if (a == 0x7F800000u) return negative ? 0.0f : x + x;
    return negative ? Opaque(0x1p-126f) * Opaque(0x1p-126f) : Opaque(0x1p127f) * Opaque(0x1p127f);
}

extern "C" double PRIM_FN(PRIM_EXP64_TABLE)(double x) {
    using namespace PRIM_NS;
    const uint32_t e = uint32_t(Bits64(x) >> 48) & 0x7FFFu;
    if (e - 0x3C90u <= 0x408Fu - 0x3C90u) {
        const double t = x * 0x1.71547652b82fep+6 + kExpShifter;  // 64 / ln 2
        const double k = t - kExpShifter;
        const int64_t ki = int64_t(Bits64(t) - Bits64(kExpShifter));
        const double r = (x - k * 0x1.62e42fefa0000p-7) - k * 0x1.cf79abc9e3b3ap-46;
        const int32_t j = int32_t(ki & 63);
        const int32_t n = int32_t(ki >> 6);
        const double r2 = r * r;
        const double r3 = r2 * r;
        const double r5 = r3 * r2;
        const double p = (r3 * (0x1.5555555548ba1p-3 + 0x1.55555555b9e25p-5 * r) +
                          ((r + kPrimExpTable64Corr[j]) + r5 * (0x1.11115c090cf0fp-7 + 0x1.6c15ce3289860p-10 * r))) +
                         0x1.ffffffffffffep-2 * r2;
        if (n >= -894 && n <= 1022) {
            const double v = Double64(kPrimExpTable64Frac[j] | (uint64_t(n + 1023) << 52));
            return v * p + v;
        }
        const int32_t h = n >> 1;
        const double w = Double64(kPrimExpTable64Frac[j] | (uint64_t(h + 1023) << 52));
        return Exp64Extended(p, w, n - h);
    }
    if (e < 0x3C90u) return x + 1.0;
    const uint64_t b = Bits64(x);
    if ((b & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull) return x + x;
    const bool negative = (b >> 63) != 0;
    if ((b & 0x7FFFFFFFFFFFFFFFull) == 0x7FF0000000000000ull) return negative ? 0.0 : x + x;
    return negative ? Opaque(0x1p-1022) * Opaque(0x1p-1022)
                    : Opaque(0x1.fffffffffffffp+1023) * Opaque(0x1.fffffffffffffp+1023);
}

extern "C" float PRIM_FN(primExp32f)(float x) { return PRIM_FN(PRIM_EXP32_ENTRY)(x); }

#undef PRIM_EXP32_TABLE
#undef PRIM_EXP64_TABLE
#undef PRIM_EXP32_ENTRY
