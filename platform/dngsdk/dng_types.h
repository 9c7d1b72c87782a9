// Scalar types, points, rectangles and rationals of the DNG layer.
#pragma once

#include <cmath>
#include <cstdint>

#include "platform/dngsdk/dng_errors.h"

typedef uint8_t uint8;
typedef int8_t int8;
typedef uint16_t uint16;
typedef int16_t int16;
typedef uint32_t uint32;
typedef int32_t int32;
typedef uint64_t uint64;
typedef int64_t int64;
typedef float real32;
typedef double real64;

// Most colour planes any DNG structure carries.
constexpr uint32 kMaxColorPlanes = 4;

// Float-to-integer conversions that never hit undefined behaviour: values out
// of range saturate, NaN gives 0.
int32 SaturateToInt32(real64 x);
uint32 SaturateToUint32(real64 x);

// Round half away from zero, saturated.
int32 RoundHalfAwayToInt32(real64 x);
// Add 0.5 and truncate; negative results give 0; saturated.
uint32 RoundHalfUpToUint32(real64 x);

// Products and sums for the 32-bit sizes of the DNG structures; a result that
// does not fit throws 100016 "Arithmetic overflow in SafeUnsignedMult".
uint32 SafeUint32Mult(uint64 a, uint64 b);
uint32 SafeUint32Mult(uint64 a, uint64 b, uint64 c);
uint32 SafeUint32Add(uint64 a, uint64 b);
// A 64-bit count that must fit 32 bits: 100000 "Overflow in unsigned integer conversion".
uint32 ConvertUint64ToUint32(uint64 x);

struct dng_point {
    int32 v = 0;
    int32 h = 0;

    dng_point() = default;
    dng_point(int32 vv, int32 hh) : v(vv), h(hh) {}
    bool operator==(const dng_point& o) const { return v == o.v && h == o.h; }
    bool operator!=(const dng_point& o) const { return !(*this == o); }
};

struct dng_point_real64 {
    real64 v = 0.0;
    real64 h = 0.0;

    dng_point_real64() = default;
    dng_point_real64(real64 vv, real64 hh) : v(vv), h(hh) {}
    bool operator==(const dng_point_real64& o) const { return v == o.v && h == o.h; }
};

// Rows and columns with bottom and right exclusive.
struct dng_rect {
    int32 t = 0;
    int32 l = 0;
    int32 b = 0;
    int32 r = 0;

    dng_rect() = default;
    dng_rect(int32 tt, int32 ll, int32 bb, int32 rr) : t(tt), l(ll), b(bb), r(rr) {}
    // A rectangle of the given size at the origin; a negative size throws
    // 100000 "Overflow in dng_rect constructor".
    dng_rect(int64 height, int64 width);
    explicit dng_rect(const dng_point& size) : dng_rect(int64(size.v), int64(size.h)) {}

    bool operator==(const dng_rect& o) const { return t == o.t && l == o.l && b == o.b && r == o.r; }
    bool operator!=(const dng_rect& o) const { return !(*this == o); }

    bool IsEmpty() const { return t >= b || l >= r; }
    bool NotEmpty() const { return !IsEmpty(); }

    // 0 when negative; 100000 "Overflow computing rectangle width/height"
    // when the difference does not fit 32 bits.
    uint32 W() const;
    uint32 H() const;
    dng_point Size() const { return dng_point(int32(H()), int32(W())); }
    dng_point TL() const { return dng_point(t, l); }

    bool Contains(const dng_rect& o) const { return o.IsEmpty() || (o.t >= t && o.l >= l && o.b <= b && o.r <= r); }
};

// Intersection; an empty result is the all-zero rectangle.
dng_rect operator&(const dng_rect& a, const dng_rect& b);

struct dng_urational {
    uint32 n = 0;
    uint32 d = 0;

    dng_urational() = default;
    dng_urational(uint32 nn, uint32 dd) : n(nn), d(dd) {}

    bool NotValid() const { return d == 0; }
    bool IsValid() const { return d != 0; }
    // 0 when the denominator is 0.
    real64 As_real64() const { return d ? real64(n) / real64(d) : 0.0; }
    // numerator = x × dd + 0.5 truncated, negative results 0, saturated.
    void Set_real64(real64 x, uint32 dd);
    bool operator==(const dng_urational& o) const { return n == o.n && d == o.d; }
    bool operator!=(const dng_urational& o) const { return !(*this == o); }
};

struct dng_srational {
    int32 n = 0;
    int32 d = 0;

    dng_srational() = default;
    dng_srational(int32 nn, int32 dd) : n(nn), d(dd) {}

    bool NotValid() const { return d == 0; }
    bool IsValid() const { return d != 0; }
    real64 As_real64() const { return d ? real64(n) / real64(d) : 0.0; }
    // numerator = x × dd rounded half away from zero, saturated.
    void Set_real64(real64 x, int32 dd);
    bool operator==(const dng_srational& o) const { return n == o.n && d == o.d; }
    bool operator!=(const dng_srational& o) const { return !(*this == o); }
};

// A version number as four bytes, most significant first: 0x01050000 is 1.5.0.0.
constexpr uint32 DngVersion(uint32 a, uint32 b, uint32 c, uint32 d) { return (a << 24) | (b << 16) | (c << 8) | d; }
constexpr uint32 dngVersion_1_1_0_0 = DngVersion(1, 1, 0, 0);
constexpr uint32 dngVersion_1_3_0_0 = DngVersion(1, 3, 0, 0);
constexpr uint32 dngVersion_1_4_0_0 = DngVersion(1, 4, 0, 0);
constexpr uint32 dngVersion_1_5_0_0 = DngVersion(1, 5, 0, 0);
