// Generates power_tables.h, the constant tables of the power kernels' scalar
// paths and of the power-by-constant kernel, in quad precision (refined to
// double-quad where an entry is the small remainder of a value less its head).
// Every entry is checked to lie far from its rounding boundary, so that its
// rounding is certain.
//
//   gen_power_tables            prints the header
//   gen_power_tables FILE       exits 1 unless FILE holds exactly that text
#include <quadmath.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using q = __float128;

struct Dq {
    q hi, lo;
};

Dq TwoSum(q a, q b) {
    const q s = a + b;
    const q bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

Dq Mul(Dq a, Dq b) {
    const q p = a.hi * b.hi;
    const q e = fmaq(a.hi, b.hi, -p);
    return TwoSum(p, e + (a.hi * b.lo + a.lo * b.hi));
}

// 2^(j/n), n a power of two: quad, then one Newton step on v^n = 2^j in
// double-quad.
Dq Exp2Frac(int j, int n) {
    const q v = exp2q(q(j) / q(n));
    Dq p = {v, 0};
    for (int k = n; k > 1; k >>= 1) p = Mul(p, p);
    const q rho = ((ldexpq(1, j) - p.hi) - p.lo) / p.hi;
    return TwoSum(v, v * rho / q(n));
}

// c^1.5 in double-quad: one Newton step on v^2 = c^3.
Dq ThreeHalves(q c) {
    const q v = c * sqrtq(c);
    const Dq sq = Mul({v, 0}, {v, 0});
    const Dq cube = Mul(Mul({c, 0}, {c, 0}), {c, 0});
    const q rho = ((cube.hi - sq.hi) + (cube.lo - sq.lo)) / sq.hi;
    return TwoSum(v, v * rho / 2);
}

// x^(1/3) in double-quad: one Newton step on v^3 = x.
Dq Cbrt(Dq x) {
    const q v = cbrtq(x.hi);
    const Dq cube = Mul(Mul({v, 0}, {v, 0}), {v, 0});
    const q rho = ((x.hi - cube.hi) + (x.lo - cube.lo)) / x.hi;
    return TwoSum(v, v * rho / 3);
}
Dq Quotient(q a, q b) {
    const q v = a / b;
    const q rest = fmaq(-v, b, a);
    return TwoSum(v, rest / b);
}
Dq Recip(Dq x) {
    const q v = 1 / x.hi;
    const Dq p = Mul({v, 0}, x);
    return TwoSum(v, v * ((1 - p.hi) - p.lo));
}

[[noreturn]] void Fail(const char* what, int i) {
    std::fprintf(stderr, "gen_power_tables: %s entry %d lies too close to a rounding boundary\n", what, i);
    std::exit(2);
}

// v rounded to the nearest multiple of 2^-bits; the value must stay clear of
// the midpoints.
q RoundToMultiple(q v, int bits, const char* what, int i) {
    const q scaled = ldexpq(v, bits);
    const q n = rintq(scaled);
    if (fabsq(fabsq(scaled - n) - q(0.5)) < ldexpq(1, -40)) Fail(what, i);
    return ldexpq(n, -bits);
}
q FloorToMultiple(q v, int bits, const char* what, int i) {
    const q scaled = ldexpq(v, bits);
    const q n = floorq(scaled);
    if (scaled - n < ldexpq(1, -40) && scaled != n) Fail(what, i);
    return ldexpq(n, -bits);
}

bool Clear(Dq v, q boundary) { return fabsq((v.hi - boundary) + v.lo) > fabsq(v.hi) * ldexpq(1, -100); }

double NearestDouble(Dq v, const char* what, int i) {
    const double d = double(v.hi + v.lo);
    const q up = q(std::nextafter(d, 1e300)), down = q(std::nextafter(d, -1e300));
    if (!Clear(v, (q(d) + up) / 2) || !Clear(v, (q(d) + down) / 2)) Fail(what, i);
    return d;
}

float NearestFloat(Dq v, const char* what, int i) {
    const float f = float(v.hi + v.lo);
    const q up = q(std::nextafter(f, 1e30f)), down = q(std::nextafter(f, -1e30f));
    if (!Clear(v, (q(f) + up) / 2) || !Clear(v, (q(f) + down) / 2)) Fail(what, i);
    return f;
}

// (head, tail) of a value: the head given, the tail the rest to the nearest double.
double TailDouble(Dq v, q head, const char* what, int i) {
    if (v.hi == head && v.lo == 0) return 0.0;
    return NearestDouble(TwoSum(v.hi - head, v.lo), what, i);
}

// A positive value rounded toward zero to a float; it must be exact or lie
// clear of the float grid.
float TruncatedFloat(Dq v, const char* what, int i) {
    float f = float(v.hi + v.lo);
    if ((q(f) - v.hi) - v.lo > 0) f = std::nextafter(f, 0.0f);
    const q below = (v.hi - q(f)) + v.lo;
    const q above = (q(std::nextafter(f, 1e30f)) - v.hi) - v.lo;
    if ((below != 0 && below < fabsq(v.hi) * ldexpq(1, -100)) || above < fabsq(v.hi) * ldexpq(1, -100)) Fail(what, i);
    return f;
}
// The rest of a value less its float head, to the nearest float (0 when exact).
float TailFloat(Dq v, float head, const char* what, int i) {
    const Dq rest = TwoSum(v.hi - q(head), v.lo);
    if (rest.hi == 0 && rest.lo == 0) return 0.0f;
    return NearestFloat(rest, what, i);
}

void Line(std::string& out, const char* text) { out += text; }

void Doubles(std::string& out, const double* v, int n, int perRow) {
    char buf[64];
    for (int i = 0; i < n; ++i) {
        if (i % perRow == 0) out += "    {";
        std::snprintf(buf, sizeof buf, "%a", v[i]);
        out += buf;
        out += (i % perRow == perRow - 1) ? "},\n" : ", ";
    }
}

void Floats(std::string& out, const float* v, int n, int perRow) {
    char buf[64];
    for (int i = 0; i < n; ++i) {
        if (i % perRow == 0) out += perRow == 1 ? "    " : "    {";
        std::snprintf(buf, sizeof buf, "%af", double(v[i]));
        out += buf;
        if (perRow == 1)
            out += ",\n";
        else
            out += (i % perRow == perRow - 1) ? "},\n" : ", ";
    }
}

std::string Generate() {
    std::string out =
        "// Generated by gen_power_tables.cpp; do not edit. Constant tables of the power\n"
        "// kernels, one private copy per translation unit.\n"
        "#pragma once\n\n#include \"prims/power/power_table_types.h\"\n\n";
    char buf[160];

    // Seeds of the scalar square root: 1/sqrt((1 + j/256) 2^p) to the nearest
    // multiple of 2^-11, then the factors 2^p.
    {
        double t[514];
        for (int p = 0; p < 2; ++p)
            for (int j = 0; j < 256; ++j) {
                const q v = 1 / sqrtq((1 + q(j) / 256) * (p ? 2 : 1));
                t[256 * p + j] = double(RoundToMultiple(v, 11, "sqrt seed", 256 * p + j));
            }
        t[512] = 1.0;
        t[513] = 2.0;
        Line(out, "// 1/sqrt((1 + j/256) 2^p) at entry 256p + j, to a multiple of 2^-11; then 1 and 2.\n");
        Line(out, "alignas(64) static const double PrimSqrtSeedTable[514] = {\n");
        for (double d : t) {
            std::snprintf(buf, sizeof buf, "    %a,\n", d);
            out += buf;
        }
        Line(out, "};\n\n");
    }

    // Seeds of the scalar inverse square root: 1/sqrt((1 + j/32) 2^p) to the
    // nearest multiple of 2^-13, entry 32p + j; entry 64 is 0.5.
    {
        double t[65];
        for (int k = 0; k < 65; ++k) {
            const int p = k >= 32 ? 1 : 0, j = k - 32 * p;
            t[k] = double(RoundToMultiple(1 / sqrtq((1 + q(j) / 32) * (p ? 2 : 1)), 13, "inverse sqrt seed", k));
        }
        Line(out, "// 1/sqrt((1 + j/32) 2^p) at entry 32p + j, to a multiple of 2^-13.\n");
        Line(out, "alignas(64) static const double PrimMinusHalfSeedTable[65] = {\n");
        for (double d : t) {
            std::snprintf(buf, sizeof buf, "    %a,\n", d);
            out += buf;
        }
        Line(out, "};\n\n");
    }

    // Three halves: R_j = -1/c_j and (H, L) of (c_j 2^q)^1.5, c_j = 1 + j/32 + 1/64.
    {
        float r[32], hl[128];
        for (int j = 0; j < 32; ++j) {
            const q c = q(65 + 2 * j) / 64;
            r[j] = NearestFloat({-1 / c, 0}, "-1/c_j", j);
        }
        for (int k = 0; k < 64; ++k) {
            const q c = q(65 + 2 * (k & 31)) / 64 * (k >= 32 ? 2 : 1);
            const Dq v = ThreeHalves(c);
            const float h = NearestFloat(v, "c^1.5 head", k);
            hl[2 * k] = h;
            hl[2 * k + 1] = NearestFloat(TwoSum(v.hi - q(h), v.lo), "c^1.5 tail", k);
        }
        Line(out, "// -1/c_j, then the head and tail of (c_j 2^q)^1.5 at k = 32q + j; c_j = 1 + j/32 + 1/64.\n");
        Line(out, "alignas(64) static const PrimThreeHalvesInterval PrimThreeHalvesIntervalTable = {\n  {\n");
        Floats(out, r, 32, 1);
        Line(out, "  },\n  {\n");
        Floats(out, hl, 128, 2);
        Line(out, "  },\n};\n\n");
    }

    // Logarithm of the power-by-constant kernel: (A, B, C) with C the
    // reciprocal of 1 + i/64 to a multiple of 1/256, A = -ln C rounded down to a
    // multiple of 2^-14, B the rest to the nearest float.
    {
        float t[195];
        for (int i = 0; i <= 64; ++i) {
            const q c = RoundToMultiple(1 / (1 + q(i) / 64), 8, "ln table reciprocal", i);
            const q l = 0 - logq(c);
            const q a = FloorToMultiple(l, 14, "ln table head", i);
            t[3 * i] = float(a);
            t[3 * i + 1] = i == 0 ? 0.0f : NearestFloat({l - a, 0}, "ln table tail", i);
            t[3 * i + 2] = float(c);
        }
        Line(out,
             "// (A, B, C): C = 1/(1 + i/64) to a multiple of 1/256, A + B = -ln C with A a\n"
             "// multiple of 2^-14 rounded down.\n");
        Line(out, "alignas(64) static const float PrimPowLnTable[65][3] = {\n");
        Floats(out, t, 195, 3);
        Line(out, "};\n\n");
    }

    // log2 stages of the scalar power: reciprocal r and the pair (hi, lo) of
    // -log2 r, hi a multiple of 2^-42.
    const auto stage = [&](const char* name, const char* comment, int n, auto reciprocal, auto offset) {
        double t[129 * 3];
        for (int i = 0; i < n; ++i) {
            const q r = reciprocal(i);
            const q l = -log2q(r) + offset(i, r);
            const q hi = RoundToMultiple(l, 42, name, i);
            t[3 * i] = double(r);
            t[3 * i + 1] = double(hi);
            t[3 * i + 2] = l == hi ? 0.0 : NearestDouble({l - hi, 0}, name, i);
        }
        Line(out, comment);
        std::snprintf(buf, sizeof buf, "alignas(64) static const double %s[%d][3] = {\n", name, n);
        out += buf;
        Doubles(out, t, 3 * n, 3);
        Line(out, "};\n\n");
    };
    const q h = q(0x1.715474p+0);  // 1/ln 2 cut to 24 significant bits
    stage(
        "PrimPowLog2Stage1Table", "// Stage 1: r = 1/(1 + D/32) to a multiple of 2^-15; -log2 r, less 1 from D = 16.\n",
        33, [](int d) { return rintq(32768 / (1 + q(d) / 32)) / 32768; }, [](int d, q) { return q(d >= 16 ? -1 : 0); });
    stage(
        "PrimPowLog2Stage2Table",
        "// Stage 2: r = 1/(1 + I/512) for I = 1..14, 1/(1 - (32 - I)/1024) for I = 15..31,\n"
        "// to a multiple of 2^-15; 1 at both ends.\n",
        33,
        [](int i) {
            if (i == 0 || i == 32) return q(1);
            const q centre = i <= 14 ? 1 + q(i) / 512 : 1 - q(32 - i) / 1024;
            return rintq(32768 / centre) / 32768;
        },
        [](int, q) { return q(0); });
    stage(
        "PrimPowLog2Stage3Table",
        "// Stage 3: r = h / (1 + K 2^-15) for K = 0..60, h / (1 - (128 - K) 2^-16) for\n"
        "// K = 61..128, to a multiple of 2^-22, h = 1/ln 2 cut to 24 bits; -log2(r/h).\n",
        129,
        [&](int k) {
            if (k == 0 || k == 128) return h;
            const q centre = k <= 60 ? 1 + q(k) * ldexpq(1, -15) : 1 - q(128 - k) * ldexpq(1, -16);
            return RoundToMultiple(h / centre, 22, "stage 3 reciprocal", k);
        },
        [&](int, q) { return log2q(h); });

    // Interval tables of the cube root, x^(2/3) and x^(-1/3): c_k = 1 + k/32 +
    // 1/64, index 32 j + k for (2^j c_k)^p.
    {
        const auto centre = [](int k) { return q(65 + 2 * k) / 64; };
        const auto negRecip = [&](float* r) {
            for (int k = 0; k < 32; ++k) r[k] = NearestFloat(Quotient(-1, centre(k)), "-1/c_k", k);
        };
        // (2^j c_k)^(1/3), and its reciprocal for x^(-1/3).
        const auto cbrtAt = [&](int i) { return Cbrt({ldexpq(centre(i & 31), i >> 5), 0}); };
        const auto rootInterval = [&](const char* name, const char* comment, bool inverse) {
            float r[32], root[96], pair[192];
            negRecip(r);
            for (int i = 0; i < 96; ++i) {
                const Dq v = inverse ? Recip(cbrtAt(i)) : cbrtAt(i);
                root[i] = TruncatedFloat(v, name, i);
                pair[2 * i] = root[i];
                pair[2 * i + 1] = TailFloat(v, root[i], name, i);
            }
            Line(out, comment);
            std::snprintf(buf, sizeof buf, "alignas(64) static const PrimRootInterval %s = {\n  {\n", name);
            out += buf;
            Floats(out, r, 32, 1);
            Line(out, "  },\n  {\n");
            Floats(out, root, 96, 1);
            Line(out, "  },\n  {\n");
            Floats(out, pair, 192, 2);
            Line(out, "  },\n};\n\n");
        };
        rootInterval("PrimOneThirdIntervalTable",
                     "// Cube root: -1/c_k; (2^j c_k)^(1/3) toward zero; the same with the rest to nearest.\n", false);
        rootInterval("PrimMinusOneThirdIntervalTable",
                     "// x^(-1/3): -1/c_k; (2^j c_k)^(-1/3) toward zero; the same with the rest to nearest.\n", true);

        float r[32], rd[32], pair[192], exp[3];
        negRecip(r);
        for (int k = 0; k < 32; ++k) rd[k] = TruncatedFloat(Quotient(1, centre(k)), "1/c_k", k);
        for (int i = 0; i < 96; ++i) {
            const Dq c = cbrtAt(i);
            const Dq v = Mul(c, c);
            pair[2 * i] = NearestFloat(v, "two-thirds head", i);
            pair[2 * i + 1] = TailFloat(v, pair[2 * i], "two-thirds tail", i);
        }
        for (int k = 0; k < 3; ++k) {
            const Dq c = Cbrt({ldexpq(1, k), 0});
            exp[k] = NearestFloat(Mul(c, c), "2^(2k/3)", k);
        }
        Line(out, "// x^(2/3): -1/c_k, then (2^j c_k)^(2/3) to nearest with the rest to nearest.\n");
        Line(out, "alignas(64) static const PrimTwoThirdsInterval PrimTwoThirdsIntervalTable = {\n  {\n");
        Floats(out, r, 32, 1);
        Line(out, "  },\n  {\n");
        Floats(out, pair, 192, 2);
        Line(out, "  },\n};\n\n");
        Line(out, "// x^(2/3), one element: 1/c_k toward zero (with the pairs above).\n");
        Line(out, "alignas(64) static const float PrimTwoThirdsScalarTable[32] = {\n");
        Floats(out, rd, 32, 1);
        Line(out, "};\n\n");
        Line(out, "// 2^(2k/3) to nearest.\n");
        Line(out, "alignas(64) static const float PrimTwoThirdsExpTable[3] = {\n");
        Floats(out, exp, 3, 1);
        Line(out, "};\n\n");
    }

    // Seeds of the scalar x^(-1/3): the multiple of 1/256 nearest to
    // g_j^(-1/3), g_j = 2^(j div 32) (1 + (j mod 32)/32).
    {
        double t[97];
        for (int j = 0; j < 97; ++j) {
            const Dq g = {ldexpq(1 + q(j % 32) / 32, j / 32), 0};
            const Dq v = Recip(Cbrt(g));
            t[j] = double(RoundToMultiple(v.hi + v.lo, 8, "x^(-1/3) seed", j));
        }
        Line(out, "// The multiple of 1/256 nearest to g_j^(-1/3), g_j = 2^(j div 32) (1 + (j mod 32)/32).\n");
        Line(out, "alignas(64) static const double PrimMinusOneThirdSeedTable[97] = {\n");
        for (double d : t) {
            std::snprintf(buf, sizeof buf, "    %a,\n", d);
            out += buf;
        }
        Line(out, "};\n\n");
    }

    // Register tables of the AVX-512 roots: (head, rest) pairs to nearest, of
    // v(k) for k = 0..16 or 0..2.
    {
        const auto pairs = [&](const char* type, const char* name, const char* comment, int n, auto value) {
            float hi[17], lo[17];
            for (int k = 0; k < n; ++k) {
                const Dq v = value(k);
                hi[k] = NearestFloat(v, name, k);
                lo[k] = TailFloat(v, hi[k], name, k);
            }
            Line(out, comment);
            std::snprintf(buf, sizeof buf, "alignas(64) static const %s %s = {\n  {\n", type, name);
            out += buf;
            Floats(out, hi, n, 1);
            Line(out, "  },\n  {\n");
            Floats(out, lo, n, 1);
            Line(out, "  },\n};\n\n");
        };
        const auto grid = [](int k) { return Quotient(16 + k, 32); };
        pairs("PrimRootPairs17", "PrimCbrtRecipRootTable", "// (32/(16 + k))^(1/3).\n", 17,
              [&](int k) { return Cbrt(Recip(grid(k))); });
        pairs("PrimRootPairs3", "PrimCbrtExpRootTable", "// 2^(j/3), also the x^(2/3) kernels' table.\n", 3,
              [&](int j) {
                  return Cbrt({ldexpq(1, j), 0});
              });
        Line(out, "static const PrimRootPairs3& PrimTwoThirdsExpRootTable = PrimCbrtExpRootTable;\n\n");
        pairs("PrimRootPairs17", "PrimTwoThirdsRecipRootTable", "// (32/(16 + k))^(2/3).\n", 17, [&](int k) {
            const Dq c = Cbrt(Recip(grid(k)));
            return Mul(c, c);
        });
        pairs("PrimRootPairs17", "PrimRecipCbrtMantRootTable", "// ((16 + k)/32)^(1/3).\n", 17,
              [&](int k) { return Cbrt(grid(k)); });
        pairs("PrimRootPairs3", "PrimRecipCbrtExpRootTable", "// 2^(-j/3).\n", 3, [&](int j) {
            return Cbrt({ldexpq(1, -j), 0});
        });
    }

    // The high-accuracy x^c: ln(512/r) for r = 512..724 and ln(1024/r) for
    // r = 725..1024 at entry r - 512; 2^(j/2048) scaled to centre the error of
    // the linear step, by each member's own rule.
    {
        double t[513];
        for (int i = 0; i < 513; ++i) {
            const int r = 512 + i;
            const Dq v = Quotient(r <= 724 ? 512 : 1024, r);
            const q l = logq(v.hi) + v.lo / v.hi;
            t[i] = i == 0 ? -0.0 : r == 1024 ? 0.0 : NearestDouble({l, 0}, "ln(512/r)", i);
        }
        Line(out, "// ln(512/r) for r <= 724, ln(1024/r) above, at entry r - 512.\n");
        Line(out, "alignas(64) static const double PrimPowHighLogTable[513] = {\n");
        for (double d : t) {
            std::snprintf(buf, sizeof buf, "    %a,\n", d);
            out += buf;
        }
        Line(out, "};\n\n");
    }
    {
        static double once[2048], twice[2048];
        const q factor = 1 - strtoflt128("7.160519510662766e-09", nullptr);
        const q s0 = q(0.9999999928394805);
        for (int j = 0; j < 2048; ++j) {
            const Dq v = Exp2Frac(j, 2048);
            once[j] = NearestDouble(Mul(v, {factor, 0}), "2^(j/2048) scaled once", j);
            twice[j] = double(q(NearestDouble(v, "2^(j/2048)", j)) * s0);  // the product is exact in quad
        }
        const auto table = [&](const char* comment, const char* name, const double* t) {
            Line(out, comment);
            std::snprintf(buf, sizeof buf, "alignas(64) static const double %s[2048] = {\n", name);
            out += buf;
            for (int j = 0; j < 2048; ++j) {
                std::snprintf(buf, sizeof buf, "    %a,\n", t[j]);
                out += buf;
            }
            Line(out, "};\n\n");
        };
        table("// 2^(j/2048) (1 - 7.160519510662766e-09), rounded once.\n", "PrimPowExp2Table2048", once);
        table("// 2^(j/2048) rounded, times the double nearest 0.9999999928394805, rounded again.\n",
              "PrimPowHighExpTable", twice);
    }

    // exp2 of the scalar power: (A, B), A = 2^(j/128) nearest, B the rest.
    {
        double t[256];
        for (int j = 0; j < 128; ++j) {
            const Dq v = Exp2Frac(j, 128);
            t[2 * j] = NearestDouble(v, "2^(j/128)", j);
            t[2 * j + 1] = TailDouble(v, q(t[2 * j]), "2^(j/128) tail", j);
        }
        Line(out, "// 2^(j/128) as a nearest double and the rest.\n");
        Line(out, "alignas(64) static const double PrimPowExp2Table[128][2] = {\n");
        Doubles(out, t, 256, 2);
        Line(out, "};\n");
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string text = Generate();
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
