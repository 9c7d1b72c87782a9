// Linear and cubic table construction. Every entry of a built table is
// written, whatever the levels: below the first level and from the last level
// on the entries keep their index, and every interval between writes its own.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/lut/lut_arith.h"
#include "prims/lut/lut_fill_impl.h"
#include "prims/lut/prim_lut.h"

namespace PRIM_NS {
namespace lut {

static inline uint16_t* TableArea(PrimLutSpec* spec) {
    return reinterpret_cast<uint16_t*>((reinterpret_cast<uintptr_t>(spec) + 224 + 63) & ~uintptr_t(63));
}

// Tables a channel code maps (0 for an unknown code), and its place in the
// id rows.
static inline int32_t MappedChannels(int32_t channels) {
    switch (channels) {
        case 1: return 1;
        case 3: return 3;
        case 4: return 4;
        case 9: return 3;
        default: return 0;
    }
}
static inline int32_t IdOffset(int32_t channels) {
    return channels == 1 ? 0 : channels == 3 ? 1 : channels == 4 ? 2 : 3;
}

// ---- linear ----

static inline void LineEntries(uint16_t* T, int32_t lo, int32_t hi, double s, double c) {
    int32_t x = lo;
    const DV vs = DSet1(s), vc = DSet1(c);
    for (; hi - x >= 8; x += 8) {
        DV y[8 / kLanes];
        for (int j = 0; j < 8 / kLanes; ++j) y[j] = LineYV(DRamp(double(x + j * kLanes)), vs, vc);
        _mm_storeu_si128((__m128i*)(T + x), Entries8(y));
    }
    for (; x < hi; ++x) T[x] = Entry(LineY(double(x), s, c));
}

// Segment i, from (L[i], V[i]) to (L[i+1], V[i+1]).
static inline void LinearSegment(uint16_t* T, const int32_t* L, const int32_t* V, int32_t i) {
    if (L[i + 1] <= L[i]) return;  // no division by an empty or reversed segment
    const int32_t lo = Clamp(L[i], 0, 65535), hi = Clamp(L[i + 1], 0, 65536);
    if (hi - lo == 1) {
        T[lo] = uint16_t(Clamp(V[i], 0, 65535));
        return;
    }
    if (lo >= hi) return;
    const double dL = double(int64_t(L[i + 1]) - L[i]);
    const double dV = double(int64_t(V[i + 1]) - V[i]);
    const double s = dV / dL;
    LineEntries(T, lo, hi, s, LineIntercept(double(L[i]), double(V[i]), s));
}

static inline void LinearChannel(uint16_t* T, const int32_t* L, const int32_t* V, int32_t n) {
    IdentityHead(T, L[0]);
    for (int32_t i = 0; i + 1 < n; ++i) LinearSegment(T, L, V, i);
    IdentityTail(T, L[n - 1]);
}

// The tests both builders make, in order; `table` is set after the first
// null test and before the others.
static inline PrimStatus CheckBuild(int32_t channels, PrimSize roi, const int32_t* const* values,
                                    const int32_t* const* levels, const int32_t* levelCounts, PrimLutSpec* spec,
                                    int32_t* tables) {
    if (roi.width < 1 || roi.height < 1) return kPrimErrSize;
    if (!values || !levels || !levelCounts || !spec) return kPrimErrNullPointer;
    spec->table = TableArea(spec);
    const int32_t m = MappedChannels(channels);
    if (m == 0) return kPrimErrChannelCount;
    for (int32_t c = 0; c < m; ++c)
        if (!values[c]) return kPrimErrNullPointer;
    for (int32_t c = 0; c < m; ++c)
        if (!levels[c]) return kPrimErrNullPointer;
    for (int32_t c = 0; c < m; ++c)
        if (levelCounts[c] < 2) return kPrimErrLutLevels;
    *tables = m;
    return kPrimOk;
}

// ---- cubic ----

static inline void CubicEntries(uint16_t* T, int32_t lo, int32_t hi, const Cubic& k, double at) {
    int32_t x = lo;
    const DV vat = DSet1(at);
#if PRIM_TARGET >= PRIM_TARGET_AVX2
    for (; hi - x >= 8; x += 8) {
        DV y[8 / kLanes];
        for (int j = 0; j < 8 / kLanes; ++j) y[j] = CubicQV(k, DSub(DRamp(double(x + j * kLanes)), vat));
        _mm_storeu_si128((__m128i*)(T + x), Entries8(y));
    }
    for (; x < hi; ++x) T[x] = Entry(CubicQ(k, double(x) - at));
#else
    // Form A for the entries that fill whole vector steps of the build (pairs
    // in the SSE builds; fours in AVX, where an interval under 4 has none),
    // form B for the rest.
    const int32_t count = hi - lo;
    const int32_t endA = lo + (PRIM_TARGET == PRIM_TARGET_AVX ? (count & ~3) : (count & ~1));
    for (; endA - x >= 8; x += 8) {
        DV y[8 / kLanes];
        for (int j = 0; j < 8 / kLanes; ++j) y[j] = CubicFormAV(k, DSub(DRamp(double(x + j * kLanes)), vat));
        _mm_storeu_si128((__m128i*)(T + x), Entries8(y));
    }
    for (; x < endA; ++x) T[x] = Entry(CubicFormA(k, double(x) - at));
    for (; x < hi; ++x) T[x] = Entry(CubicFormB(k, double(x) - at));
#endif
}

static inline bool DistinctLevels(const int32_t* w) {
    return w[0] != w[1] && w[0] != w[2] && w[0] != w[3] && w[1] != w[2] && w[1] != w[3] && w[2] != w[3];
}

}  // namespace lut
}  // namespace PRIM_NS

extern "C" {

void PRIM_FN(primLutFillCubic)(const int32_t* values, const int32_t* levels, int32_t count, uint16_t* table) {
    using namespace PRIM_NS::lut;
    const int32_t* L = levels;
    const int32_t* V = values;
    const int32_t n = count;
    IdentityHead(table, L[0]);
    for (int32_t i = 0; i + 1 < n; ++i) {
        if (L[i + 1] <= L[i]) continue;
        const int32_t lo = Clamp(L[i], 0, 65535), hi = Clamp(L[i + 1], 0, 65536);
        if (hi - lo == 1) {
            table[lo] = uint16_t(Clamp(V[i], 0, 65535));
            continue;
        }
        if (lo >= hi) continue;
        int32_t s = i - 1 < 0 ? 0 : i - 1;
        if (s > n - 4) s = n - 4;
        // A window with two equal levels has no cubic through it: its own
        // straight segment instead of a division by zero.
        if (!DistinctLevels(L + s)) {
            LinearSegment(table, L, V, i);
            continue;
        }
        const double at = double(L[s + 1]);
        const Cubic k = CubicThrough(double(int64_t(L[s]) - L[s + 1]), double(int64_t(L[s + 2]) - L[s + 1]),
                                     double(int64_t(L[s + 3]) - L[s + 1]), double(int64_t(V[s]) - V[s + 1]),
                                     double(int64_t(V[s + 2]) - V[s + 1]), double(int64_t(V[s + 3]) - V[s + 1]),
                                     double(V[s + 1]) + 0.5);
        CubicEntries(table, lo, hi, k, at);
    }
    IdentityTail(table, L[n - 1]);
}

PrimStatus PRIM_FN(primLutBuildLinear)(int32_t channels, PrimSize roi, const int32_t* const* values,
                                       const int32_t* const* levels, const int32_t* levelCounts, PrimLutSpec* spec) {
    using namespace PRIM_NS::lut;
    int32_t tables = 0;
    const PrimStatus st = CheckBuild(channels, roi, values, levels, levelCounts, spec, &tables);
    if (st != kPrimOk) return st;
    for (int32_t c = 0; c < tables; ++c)
        LinearChannel(spec->table + int64_t(kPrimLutEntries) * c, levels[c], values[c], levelCounts[c]);
    spec->id = kPrimLutIdLinearC1 + IdOffset(channels);
    return kPrimOk;
}

PrimStatus PRIM_FN(primLutBuildCubic)(int32_t channels, PrimSize roi, const int32_t* const* values,
                                      const int32_t* const* levels, const int32_t* levelCounts, PrimLutSpec* spec) {
    using namespace PRIM_NS::lut;
    int32_t tables = 0;
    const PrimStatus st = CheckBuild(channels, roi, values, levels, levelCounts, spec, &tables);
    if (st != kPrimOk) return st;
    bool cubic = true;
    for (int32_t c = 0; c < tables; ++c) {
        spec->levelCounts[c] = levelCounts[c];
        if (levelCounts[c] < 4) cubic = false;
    }
    for (int32_t c = 0; c < tables; ++c) {
        uint16_t* T = spec->table + int64_t(kPrimLutEntries) * c;
        if (cubic)
            PRIM_FN(primLutFillCubic)(values[c], levels[c], levelCounts[c], T);
        else
            LinearChannel(T, levels[c], values[c], levelCounts[c]);
    }
    spec->id = kPrimLutIdCubicC1 + IdOffset(channels);
    return kPrimOk;
}

}  // extern "C"
