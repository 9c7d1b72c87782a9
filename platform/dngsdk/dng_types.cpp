#include "platform/dngsdk/dng_types.h"

#include <algorithm>
#include <limits>

int32 SaturateToInt32(real64 x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return std::numeric_limits<int32>::max();
    if (x <= -2147483648.0) return std::numeric_limits<int32>::min();
    return int32(x);
}

uint32 SaturateToUint32(real64 x) {
    if (std::isnan(x) || x <= 0.0) return 0;
    if (x >= 4294967295.0) return std::numeric_limits<uint32>::max();
    return uint32(x);
}

int32 RoundHalfAwayToInt32(real64 x) { return SaturateToInt32(x >= 0.0 ? x + 0.5 : x - 0.5); }

uint32 RoundHalfUpToUint32(real64 x) { return SaturateToUint32(x + 0.5); }

uint32 SafeUint32Mult(uint64 a, uint64 b) {
    // Both factors below 2^32 keep the 64-bit product exact.
    if (a > 0xFFFFFFFFull || b > 0xFFFFFFFFull || a * b > 0xFFFFFFFFull)
        ThrowDngError(kDngErrorOverflow, "Arithmetic overflow in SafeUnsignedMult");
    return uint32(a * b);
}

uint32 SafeUint32Mult(uint64 a, uint64 b, uint64 c) { return SafeUint32Mult(SafeUint32Mult(a, b), c); }

uint32 SafeUint32Add(uint64 a, uint64 b) {
    if (a > 0xFFFFFFFFull || b > 0xFFFFFFFFull || a + b > 0xFFFFFFFFull)
        ThrowDngError(kDngErrorOverflow, "Arithmetic overflow in SafeUnsignedMult");
    return uint32(a + b);
}

uint32 ConvertUint64ToUint32(uint64 x) {
    if (x > 0xFFFFFFFFull) ThrowDngError(kDngErrorGeneral, "Overflow in unsigned integer conversion");
    return uint32(x);
}

dng_rect::dng_rect(int64 height, int64 width) {
    if (height < 0 || width < 0 || height > 0x7FFFFFFF || width > 0x7FFFFFFF)
        ThrowDngError(kDngErrorGeneral, "Overflow in dng_rect constructor");
    b = int32(height);
    r = int32(width);
}

uint32 dng_rect::W() const {
    const int64 w = int64(r) - int64(l);
    if (w > 0x7FFFFFFF) ThrowDngError(kDngErrorGeneral, "Overflow computing rectangle width");
    return w > 0 ? uint32(w) : 0;
}

uint32 dng_rect::H() const {
    const int64 h = int64(b) - int64(t);
    if (h > 0x7FFFFFFF) ThrowDngError(kDngErrorGeneral, "Overflow computing rectangle height");
    return h > 0 ? uint32(h) : 0;
}

dng_rect operator&(const dng_rect& a, const dng_rect& b) {
    dng_rect x(std::max(a.t, b.t), std::max(a.l, b.l), std::min(a.b, b.b), std::min(a.r, b.r));
    return x.IsEmpty() ? dng_rect() : x;
}

void dng_urational::Set_real64(real64 x, uint32 dd) {
    d = dd;
    n = RoundHalfUpToUint32(x * real64(dd));
}

void dng_srational::Set_real64(real64 x, int32 dd) {
    d = dd;
    n = RoundHalfAwayToInt32(x * real64(dd));
}
