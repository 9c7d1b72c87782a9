// The frame of the vector threshold kernels: a length test, an alignment peel
// of single units on the source or the destination, one block loop whose
// load and store forms are chosen once from the alignment after the peel,
// and tail steps that halve down to one unit. A step loads all it covers
// before it stores, so a source equal to its destination is served too.
// Where the row's policy says so, an in-place call stores only the vectors
// and pieces whose bits change.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <utility>

#include "prims/core/prim_build.h"
#include "prims/threshold/threshold_frame.h"

namespace PRIM_NS {
namespace threshold {

enum class VecStore { kAlways, kIfChanged };

// UnitBytes: an element (a complex element counts as one). PeelMask: address
// bits the peel clears, one unit a time (0: no peel). MainUnits: one or two
// vectors. BlockStore and EdgeStore: the store policy of the blocks and of
// the peel and tail pieces when source and destination are one vector.
template <int UnitBytes, bool PeelOnSource, int PeelMask, bool PeelAtMostOne, int MainUnits, VecStore BlockStore,
          VecStore EdgeStore, int... TailUnits>
struct VecRow {
    static constexpr int kUnitBytes = UnitBytes;
    static constexpr bool kPeelOnSource = PeelOnSource;
    static constexpr int kPeelMask = PeelMask;
    static constexpr bool kPeelAtMostOne = PeelAtMostOne;
    static constexpr int kMainUnits = MainUnits;
    static constexpr VecStore kBlockStore = BlockStore;
    static constexpr VecStore kEdgeStore = EdgeStore;
    using Tails = std::integer_sequence<int, TailUnits...>;
};

// Whether the low Bytes bytes of two vectors differ.
template <int Bytes>
static inline bool Differs(__m128i a, __m128i b) {
    constexpr int all = Bytes == 16 ? 0xFFFF : (1 << Bytes) - 1;
    return (_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)) & all) != all;
}

template <class P, class Rule>
class VecFrame {
public:
    static void Run(const void* src, void* dst, int32_t length, const Rule& shared) {
        const Rule rule = shared;  // a local copy that the stores cannot alias
        int64_t n = length;
        if (n < 1) return;
        const uint8_t* s = static_cast<const uint8_t*>(src);
        uint8_t* d = static_cast<uint8_t*>(dst);
        const bool same = s == d;
        if constexpr (P::kPeelMask != 0) {
            for (int peeled = 0; n > 0; ++peeled) {
                const uintptr_t target = reinterpret_cast<uintptr_t>(P::kPeelOnSource ? s : d);
                if ((target & uintptr_t(P::kPeelMask)) == 0 || (P::kPeelAtMostOne && peeled == 1)) break;
                Short<1>(s, d, n, rule, same);
            }
        }
        const bool sa = Aligned(s), da = Aligned(d);
        if (sa && da)
            Main<true, true>(s, d, n, rule, same);
        else if (da)
            Main<false, true>(s, d, n, rule, same);
        else if (sa)
            Main<true, false>(s, d, n, rule, same);
        else
            Main<false, false>(s, d, n, rule, same);
        Tails(typename P::Tails{}, s, d, n, rule, same);
    }

private:
    static constexpr int kStepBytes = P::kMainUnits * P::kUnitBytes;
    static constexpr int kVectors = kStepBytes / 16;
    static_assert(kVectors == 1 || kVectors == 2, "a main step of one or two vectors");

    static bool Aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

    template <int Units>
    static void Short(const uint8_t*& s, uint8_t*& d, int64_t& n, const Rule& rule, bool same) {
        constexpr int bytes = Units * P::kUnitBytes;
        const __m128i x = LoadPart<bytes>(s);
        const __m128i y = rule.Apply(x);
        if (P::kEdgeStore == VecStore::kAlways || !same || Differs<bytes>(x, y)) StorePart<bytes>(d, y);
        s += bytes;
        d += bytes;
        n -= Units;
    }

    template <int... Units>
    static void Tails(std::integer_sequence<int, Units...>, const uint8_t*& s, uint8_t*& d, int64_t& n,
                      const Rule& rule, bool same) {
        ((n >= Units ? Short<Units>(s, d, n, rule, same) : void()), ...);
    }

    template <bool SrcAligned, bool DstAligned>
    static void Main(const uint8_t*& s, uint8_t*& d, int64_t& n, const Rule& rule, bool same) {
        const bool skip = P::kBlockStore == VecStore::kIfChanged && same;
        for (; n >= P::kMainUnits; s += kStepBytes, d += kStepBytes, n -= P::kMainUnits) {
            __m128i x[kVectors], y[kVectors];
            for (int v = 0; v < kVectors; ++v)
                x[v] = SrcAligned ? _mm_load_si128((const __m128i*)(s + 16 * v))
                                  : _mm_loadu_si128((const __m128i*)(s + 16 * v));
            for (int v = 0; v < kVectors; ++v) y[v] = rule.Apply(x[v]);
            for (int v = 0; v < kVectors; ++v) {
                if (skip && !Differs<16>(x[v], y[v])) continue;
                if (DstAligned)
                    _mm_store_si128((__m128i*)(d + 16 * v), y[v]);
                else
                    _mm_storeu_si128((__m128i*)(d + 16 * v), y[v]);
            }
        }
    }
};

}  // namespace threshold
}  // namespace PRIM_NS
