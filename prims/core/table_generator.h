// What the generators of constant tables share: quad and double-quad
// arithmetic, roundings that refuse an entry lying too close to its rounding
// boundary (so that every entry's rounding is certain), and the main that
// prints the header or checks a committed file against it.
//
//   generator            prints the header
//   generator FILE       exits 1 unless FILE holds exactly that text
#pragma once

#include <quadmath.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace table_generator {

using q = __float128;

// An unevaluated sum hi + lo with |lo| below half an ulp of hi.
struct Dq {
    q hi, lo;
};

inline Dq TwoSum(q a, q b) {
    const q s = a + b;
    const q bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

inline Dq Mul(Dq a, Dq b) {
    const q p = a.hi * b.hi;
    const q e = fmaq(a.hi, b.hi, -p);
    return TwoSum(p, e + (a.hi * b.lo + a.lo * b.hi));
}

// 2^(j/n) for n a power of two: quad first, then one Newton step on v^n = 2^j
// carried in double-quad.
inline Dq Exp2Frac(int j, int n) {
    const q v = exp2q(q(j) / q(n));
    Dq p = {v, 0};
    for (int k = n; k > 1; k >>= 1) p = Mul(p, p);
    const q rho = ((ldexpq(1, j) - p.hi) - p.lo) / p.hi;
    return TwoSum(v, v * rho / q(n));
}

// The program's name in its messages.
inline const char* gName = "generator";

[[noreturn]] inline void Fail(const char* what, int i) {
    std::fprintf(stderr, "%s: %s entry %d lies too close to a rounding boundary\n", gName, what, i);
    std::exit(2);
}

inline bool Clear(Dq v, q boundary) { return fabsq((v.hi - boundary) + v.lo) > fabsq(v.hi) * ldexpq(1, -100); }

inline double NearestDouble(Dq v, const char* what, int i) {
    const double d = double(v.hi + v.lo);
    const q up = q(std::nextafter(d, 1e300)), down = q(std::nextafter(d, -1e300));
    if (!Clear(v, (q(d) + up) / 2) || !Clear(v, (q(d) + down) / 2)) Fail(what, i);
    return d;
}

// v rounded to the nearest multiple of 2^-bits; the value must stay clear of
// the midpoints.
inline q RoundToMultiple(q v, int bits, const char* what, int i) {
    const q scaled = ldexpq(v, bits);
    const q n = rintq(scaled);
    if (fabsq(fabsq(scaled - n) - q(0.5)) < ldexpq(1, -40)) Fail(what, i);
    return ldexpq(n, -bits);
}

// Prints the generated text, or compares FILE with it.
inline int Main(int argc, char** argv, std::string (*generate)()) {
    const char* slash = std::strrchr(argv[0], '/');
    gName = slash ? slash + 1 : argv[0];
    const std::string text = generate();
    if (argc < 2) {
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream held;
    held << in.rdbuf();
    if (!in || held.str() != text) {
        std::fprintf(stderr, "%s differs from the generator's output\n", argv[1]);
        return 1;
    }
    return 0;
}

}  // namespace table_generator
