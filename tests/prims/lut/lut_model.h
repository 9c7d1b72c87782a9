// Scalar models of the direct tables, one entry at a time, and a spec block
// with guard bytes. The double arithmetic follows each build group: the SSSE3
// and SSE4 builds (rounded, cubic form A in pairs), AVX (rounded, form A in
// fours) and AVX2 / AVX-512 (fused).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "prims/prims.h"

// Recomputes 65536-entry lookup tables from level and value arrays, so that tables written by the
// library can be compared with them. The step, linear and cubic models share one order: identity
// below the first level, the intervals by index, then identity from the last level on, with later
// writes winning where ranges overlap. The linear and cubic models also take a LutGroup, because
// fused and separately rounded arithmetic can truncate to different entries. SpecBlock supplies
// the memory a spec is initialised in and detects stray writes, SpecSize16u asks the library how
// large it must be, and FirstDiff compares the results.
enum class LutGroup { kSse, kAvx, kFused };

inline LutGroup GroupOfBuild(int build) {
    return build <= 1 ? LutGroup::kSse : build == 2 ? LutGroup::kAvx : LutGroup::kFused;
}

using Table = std::vector<uint16_t>;

// Both bounds are inclusive. Callers pass 65536 as hi when the result is the open end of a range,
// and 65535 when it is an entry's value.
inline int64_t ClampTo(int64_t x, int64_t lo, int64_t hi) { return x < lo ? lo : x > hi ? hi : x; }

// The range tests come before the cast because converting a NaN or an out-of-range double to
// uint16_t is undefined. Fractions are dropped, so 65534.9 gives 65534; callers add the rounding
// half beforehand.
inline uint16_t EntryOf(double q) {
    if (std::isnan(q) || q < 0) return 0;
    if (q >= 65535) return 65535;
    return uint16_t(std::trunc(q));
}

// L must not be empty. Levels 100, 200, 300 give identity in 0 to 99 and from 300 up, the last
// level's own entry included. A first level above 65535 makes the head fill the whole table, and a
// negative last level makes the tail do so.
inline void ModelIdentityEnds(Table& t, const std::vector<int32_t>& L, bool head) {
    if (head) {
        for (int64_t k = 0; k < ClampTo(L.front(), 0, 65536); ++k) t[size_t(k)] = uint16_t(k);
    } else if (L.back() <= 65535) {
        for (int64_t k = std::max<int64_t>(L.back(), 0); k < 65536; ++k) t[size_t(k)] = uint16_t(k);
    }
}

inline Table ModelStep(const std::vector<int32_t>& L, const std::vector<int32_t>& V) {
    Table t(65536, 0xDEAD);
    ModelIdentityEnds(t, L, true);
    for (size_t i = 0; i + 1 < L.size(); ++i)
        for (int64_t k = ClampTo(L[i], 0, 65536); k < ClampTo(L[i + 1], 0, 65536); ++k)
            t[size_t(k)] = uint16_t(ClampTo(V[i], 0, 65535));
    // The tail has to come last. With levels 0, 300, 100, 200 the first interval writes 0 to 299,
    // the third rewrites 100 to 199, and the tail then replaces 200 to 299 with identity.
    ModelIdentityEnds(t, L, false);
    return t;
}

// Segment i of the linear construction.
inline void ModelSegment(Table& t, const std::vector<int32_t>& L, const std::vector<int32_t>& V, size_t i, LutGroup g) {
    if (L[i + 1] <= L[i]) return;
    // The lower bound stops at 65535, unlike in the step model. An interval starting above the
    // table, such as 70000 to 80000, therefore becomes lo 65535 and hi 65536, and the single-entry
    // branch puts V[i] in entry 65535.
    const int64_t lo = ClampTo(L[i], 0, 65535), hi = ClampTo(L[i + 1], 0, 65536);
    if (hi - lo == 1) {
        t[size_t(lo)] = uint16_t(ClampTo(V[i], 0, 65535));
        return;
    }
    // Widening to 64 bits first keeps the differences of two int32 values from overflowing.
    const double s = double(int64_t(V[i + 1]) - V[i]) / double(int64_t(L[i + 1]) - L[i]);
    // The intercept carries the rounding half, so truncation later rounds to nearest. Levels 0 and
    // 10 with values 0 and 5 give s = 0.5 and c = 0.5; at x = 3 the line is 1.5, y is 2.0 and the
    // entry is 2.
    const double c = g == LutGroup::kFused ? std::fma(-double(L[i]), s, double(V[i]) + 0.5)
                                           : (double(V[i]) + 0.5) - double(L[i]) * s;
    for (int64_t x = lo; x < hi; ++x) {
        const double y = g == LutGroup::kFused ? std::fma(double(x), s, c) : double(x) * s + c;
        // Truncated toward zero, then clamped.
        const double tr = std::trunc(y);
        t[size_t(x)] = uint16_t(tr < 0 ? 0 : tr > 65535 ? 65535 : tr);
    }
}

inline Table ModelLinear(const std::vector<int32_t>& L, const std::vector<int32_t>& V, LutGroup g) {
    Table t(65536, 0xDEAD);
    ModelIdentityEnds(t, L, true);
    for (size_t i = 0; i + 1 < L.size(); ++i) ModelSegment(t, L, V, i, g);
    ModelIdentityEnds(t, L, false);
    return t;
}

// The cubic construction, with an interval whose window holds equal levels
// filled by its own linear segment.
inline Table ModelCubic(const std::vector<int32_t>& L, const std::vector<int32_t>& V, LutGroup g) {
    const int64_t n = int64_t(L.size());
    Table t(65536, 0xDEAD);
    ModelIdentityEnds(t, L, true);
    for (int64_t i = 0; i + 1 < n; ++i) {
        if (L[size_t(i + 1)] <= L[size_t(i)]) continue;
        const int64_t lo = ClampTo(L[size_t(i)], 0, 65535), hi = ClampTo(L[size_t(i + 1)], 0, 65536);
        if (hi - lo == 1) {
            t[size_t(lo)] = uint16_t(ClampTo(V[size_t(i)], 0, 65535));
            continue;
        }
        // The window is the interval's two ends plus a neighbour on each side, shifted inwards at
        // the ends of the array. With six levels, intervals 0 to 4 start at 0, 0, 1, 2, 2. At
        // least four levels are required, or the start would be negative.
        const int64_t s = std::min(std::max<int64_t>(i - 1, 0), n - 4);
        const int32_t* w = &L[size_t(s)];
        const int32_t* u = &V[size_t(s)];
        bool distinct = true;
        for (int p = 0; p < 4; ++p)
            for (int q = p + 1; q < 4; ++q) distinct = distinct && w[p] != w[q];
        // Two equal levels in the window make the determinant D zero, so the cubic has no unique
        // solution there.
        if (!distinct) {
            ModelSegment(t, L, V, size_t(i), g);
            continue;
        }
        // Levels and values are taken relative to the window's second point, which leaves three
        // unknowns: p1, p2 and p3 solve p1 t + p2 t^2 + p3 t^3 = value difference at t = a, b and
        // c.
        const double a = double(int64_t(w[0]) - w[1]), b = double(int64_t(w[2]) - w[1]),
                     c = double(int64_t(w[3]) - w[1]);
        const double H = double(int64_t(u[0]) - u[1]), I = double(int64_t(u[2]) - u[1]),
                     K = double(int64_t(u[3]) - u[1]);
        const double h = double(u[1]) + 0.5;
        const double a2 = a * a, a3 = a * a2, b2 = b * b, b3 = b * b2, c2 = c * c, c3 = c * c2;
        double p1, p2, p3;
        if (g == LutGroup::kFused) {
            // These are the same minors as m1, m2 and m3 below, factored for fma: m1 = -(b2 * uu),
            // m2 = -(a2 * vv), m3 = b2 * ww. Regrouping any product changes where rounding happens
            // and can change an entry.
            const double uu = std::fma(a2, b, -a3), vv = std::fma(c2, a, -c3), ww = std::fma(c2, b, -c3);
            const double D = std::fma(-(b2 * uu), c, std::fma(-(a2 * vv), b, (b2 * ww) * a));
            const double r = 1 / D;
            p1 = std::fma(r, std::fma(b2 * ww, H, -((b2 * uu) * K)), -((r * I) * (a2 * vv)));
            p2 = r * std::fma(I, std::fma(a3, c, -(c3 * a)),
                              std::fma(K, std::fma(-a3, b, b3 * a), H * std::fma(-b3, c, c3 * b)));
            p3 = r * std::fma(K, std::fma(a2, b, -(b2 * a)),
                              std::fma(I, std::fma(-a2, c, c2 * a), H * std::fma(b2, c, -(c2 * b))));
        } else {
            const double m1 = b2 * a3 - a2 * b3, m2 = a2 * c3 - c2 * a3, m3 = c2 * b3 - b2 * c3;
            const double D = c * m1 + (b * m2 + a * m3);
            const double r = 1 / D;
            p1 = (m1 * K + (m2 * I + m3 * H)) * r;
            p2 = ((c * a3 - a * c3) * I + ((a * b3 - b * a3) * K + (b * c3 - c * b3) * H)) * r;
            p3 = ((b * a2 - a * b2) * K + ((a * c2 - c * a2) * I + (c * b2 - b * c2) * H)) * r;
        }
        const int64_t k = hi - lo;
        // Counts the leading entries evaluated in form A; the remainder uses the other grouping.
        // For k = 7, SSE takes 6 and then 1, AVX takes 4 and then 3. The fused group ignores this
        // count.
        const int64_t formA = g == LutGroup::kSse ? 2 * (k / 2) : k >= 4 ? 4 * (k / 4) : 0;
        for (int64_t x = lo; x < hi; ++x) {
            const double tt = double(x) - double(w[1]);
            double q;
            if (g == LutGroup::kFused)
                q = std::fma(std::fma(std::fma(p3, tt, p2), tt, p1), tt, h);
            else if (x - lo < formA)
                q = ((p1 * tt + h) + (p3 * tt) * (tt * tt)) + (tt * tt) * p2;
            else
                q = (p3 * (tt * tt) + p1) * tt + ((tt * tt) * p2 + h);
            t[size_t(x)] = EntryOf(q);
        }
    }
    ModelIdentityEnds(t, L, false);
    return t;
}

// A spec block of `size` bytes placed `offset` bytes after a 64-byte
// boundary, with guard bytes behind it; every byte starts as 0xC5.
class SpecBlock {
public:
    static constexpr size_t kGuard = 256;
    explicit SpecBlock(int32_t size, size_t offset = 0)
        : mem_(size_t(size) + 64 + offset + kGuard, 0xC5), size_(size_t(size)) {
        // Rounds the buffer's address up to a multiple of 64, which skips at most 63 bytes. The 64
        // spare bytes cover that, so the full guard always fits behind the block.
        const uintptr_t raw = reinterpret_cast<uintptr_t>(mem_.data());
        start_ = size_t(((raw + 63) & ~uintptr_t(63)) - raw) + offset;
    }
    PrimLutSpec* spec() { return reinterpret_cast<PrimLutSpec*>(mem_.data() + start_); }
    const uint8_t* bytes() const { return mem_.data() + start_; }
    size_t size() const { return size_; }
    // Offset of the table area from the block's start.
    size_t tableOffset() const {
        // Rounding applies to the address, not to the offset, so the result depends on the block's
        // placement: 256 for a block on a 64-byte boundary, 248 for one 8 bytes past it.
        const uintptr_t b = reinterpret_cast<uintptr_t>(bytes());
        return size_t(((b + 224 + 63) & ~uintptr_t(63)) - b);
    }
    // Valid only where tables begin at the table area; channel code 3 puts its copies there first.
    const uint16_t* table(int c = 0) const {
        return reinterpret_cast<const uint16_t*>(bytes() + tableOffset()) + size_t(c) * 65536;
    }
    // No byte from `from` (an offset in the block) to the end of the guard changed.
    bool untouchedFrom(size_t from) const {
        for (size_t i = start_ + from; i < mem_.size(); ++i)
            if (mem_[i] != 0xC5) return false;
        return true;
    }
    bool untouchedRange(size_t from, size_t to) const {
        for (size_t i = start_ + from; i < start_ + to; ++i)
            if (mem_[i] != 0xC5) return false;
        return true;
    }

private:
    std::vector<uint8_t> mem_;
    size_t size_;
    // Computed for this buffer's address. A copied block would keep the value while its own buffer
    // may be aligned differently, so pass blocks by reference.
    size_t start_ = 0;
};

// Size of a 16u spec for the arguments.
inline int32_t SpecSize16u(PrimLutKind kind, int32_t channels, const int32_t* counts) {
    int32_t size = -1;
    if (primLutGetSpecSize(kind, kPrimType16u, channels, {1, 1}, counts, &size) != kPrimOk) return -1;
    return size;
}

// The first entry where two tables differ, or -1.
inline int64_t FirstDiff(const uint16_t* a, const Table& b) {
    for (size_t i = 0; i < b.size(); ++i)
        if (a[i] != b[i]) return int64_t(i);
    return -1;
}
