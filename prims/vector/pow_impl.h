// The scalar power x^y of floats, in double precision rounded once to float:
// log2|x| from a 65-entry table and a quintic, 2^w from a 32-entry table and a
// quartic. Only the SSSE3 build has it; the other builds raise to a power with
// the vector power kernels.
#include <bit>

#include "prims/core/prim_build.h"
#include "prims/vector/prim_vector_scalar.h"
#include "prims/vector/scalar_bits.h"
#include "prims/vector/scalar_tables.h"

#if PRIM_TARGET != PRIM_TARGET_SSSE3
#error "the scalar power belongs to the SSSE3 build"
#endif

namespace PRIM_NS {
namespace {

// log2|x| = l0 + q, with e the exponent the table works with.
struct PowLog2 {
    double l0;
    double q;
    int32_t e;
};

// |x| as a positive, finite, non-zero pattern.
inline PowLog2 PowLogOf(uint32_t bits) {
    int32_t e;
    if (bits < 0x00800000u) {
        bits = Bits32(Float32(bits) * 0x1p64f);
        e = int32_t(bits >> 23) - 127 - 64;
    } else {
        e = int32_t(bits >> 23) - 127;
    }
    const uint32_t t = (bits >> 16) & 0x7Fu;
    const uint32_t i = (t + 1) >> 1;
    if (t >= 63) ++e;
    const double m = Double64(0x3FF0000000000000ull | (uint64_t(bits & 0x7FFFFFu) << 29));
    const double b = kPrimPowRecipTable[i];
    const double bHi = Double64(Bits64(b) & 0xFFFFFFFFFC000000ull);
    const double bLo = b - bHi;
    const double z = (bHi * m - 0x1.71547652b82fep+0) + bLo * m;  // 1 / ln 2
    const double z2 = z * z;
    const double z4 = z2 * z2;
    const double q =
        (0.16015100463940046 * z + -0.34657359027997264) * z2 + (0.04616701971661669 * z + -0.08325616299723237) * z4;
    return {(double(e) + kPrimPowLog2Table[i]) + z, q, e};
}

// 2^(y log2|x|) with the result's sign.
inline float PowSteps(const PowLog2& lg, double y, bool negative) {
    constexpr double kShifter = 0x1.8p47;  // rounds to a multiple of 1/32
    const double w0 = y * lg.l0;
    const double shifted = w0 + kShifter;
    const int64_t k = int64_t(Bits64(shifted) - Bits64(kShifter));
    const double f = (w0 - (shifted - kShifter)) + y * lg.q;
    const uint64_t sign = negative ? 0x8000000000000000ull : 0;
    const double s = Double64((Bits64(kPrimExpTable32[k & 31]) + (uint64_t(k >> 5) << 52)) | sign);
    const double poly =
        (0.6931471805599453 + 0.2402265069591007 * f) + (0.055504108664821576 + 0.009618129107628477 * f) * (f * f);
    return float(s + (s * f) * poly);
}

inline float Signed(float v, bool negative) { return negative ? -v : v; }

// Whether a float is an integer, and an odd one.
inline bool IsInteger(uint32_t bits) {
    const uint32_t ey = (bits >> 23) & 0xFFu;
    if (ey >= 150) return true;
    if (ey < 127) return (bits & 0x7FFFFFFFu) == 0;
    return (bits & ((1u << (150 - ey)) - 1)) == 0;
}
inline bool IsOdd(uint32_t bits) {
    const uint32_t ey = (bits >> 23) & 0xFFu;
    if (ey < 127 || ey > 150 || !IsInteger(bits)) return false;
    return (((bits & 0x7FFFFFu) | 0x800000u) >> (150 - ey)) & 1u;
}

float PowSpecial(float x, float y);

// x finite and non-zero, y neither infinite nor NaN unless x is a positive
// normal number; `negative` is the sign of the result.
float PowMagnitude(float x, float y, bool negative) {
    const uint32_t a = Bits32(x) & 0x7FFFFFFFu;
    const uint32_t by = Bits32(y);
    const PowLog2 lg = PowLogOf(a);
    const uint32_t ae = uint32_t(lg.e < 0 ? -lg.e : lg.e);
    const int32_t h = ae <= 1 ? 0 : int32_t(std::bit_width(ae)) - 1;
    const int32_t g = h + int32_t((by >> 23) & 0xFFu) - 97;
    if (g >= 0 && g < 35) return PowSteps(lg, y, negative);
    if (Bits32(x) == 0x3F800000u) return 1.0f;
    if ((by & 0x7FFFFFFFu) >= 0x7F800000u) return PowSpecial(x, y);
    if ((by & 0x7FFFFFFFu) == 0) return 1.0f;
    if (g < 0) return Signed(1.0f, negative);
    if (g < 38) return PowSteps(lg, y, negative);
    if (a >= 0x3F000000u && a < 0x40000000u) {
        if (a == 0x3F800000u) return Signed(1.0f, negative);
        const double w0 = double(y) * lg.l0;
        if (w0 < 256.0 && w0 > -256.0) return PowSteps(lg, y, negative);
    }
    if ((a >= 0x3F800000u) == (y > 0.0f)) {
        const float big = Opaque(Float32(0x7F7F0000u | (negative ? 0x80000000u : 0)));
        return big + big;
    }
    return Signed(Opaque(0x1p-126f) * Opaque(0x1p-126f), negative);
}

float PowSpecial(float x, float y) {
    const uint32_t bx = Bits32(x), by = Bits32(y);
    const uint32_t ax = bx & 0x7FFFFFFFu, ay = by & 0x7FFFFFFFu;
    if (by == 0x3F800000u) return x * Opaque(1.0f);
    if (ay == 0) return 1.0f;
    if (bx == 0x3F800000u) return 1.0f;
    if (ax > 0x7F800000u) return x + x;
    if (ay > 0x7F800000u) return y + y;
    const bool odd = IsOdd(by);
    const bool below = (by >> 31) != 0;
    // Zeros first: a negative exponent, -infinity included, divides by zero.
    if (ax == 0) {
        if (below) return odd ? 1.0f / x : 1.0f / Opaque(0.0f);
        return odd ? x : 0.0f;
    }
    if (ay == 0x7F800000u) {
        if (bx == 0xBF800000u) return 1.0f;
        const bool beyondOne = ax > 0x3F800000u;
        return (beyondOne == !below) ? Float32(0x7F800000u) : 0.0f;
    }
    if (bx == 0x7F800000u) return below ? 0.0f : x;
    if (bx == 0xFF800000u) {
        if (odd) return below ? -0.0f : x;
        return below ? 0.0f : Float32(0x7F800000u);
    }
    if (bx >> 31) {
        if (!IsInteger(by)) {
            const float s = Opaque(Float32(0x7F800001u));
            return s * s;
        }
        return PowMagnitude(x, y, odd);
    }
    return PowMagnitude(x, y, false);
}

}  // namespace
}  // namespace PRIM_NS

extern "C" float PRIM_FN(primPow32fBody)(float x, float y) {
    using namespace PRIM_NS;
    const uint32_t bx = Bits32(x);
    if (bx - 0x00800000u < 0x7F800000u - 0x00800000u) return PowMagnitude(x, y, false);
    return PowSpecial(x, y);
}

extern "C" float PRIM_FN(primPow32f)(float x, float y) { return PRIM_FN(primPow32fBody)(x, y); }
