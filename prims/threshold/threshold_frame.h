// The frame every threshold kernel shares: per-call vectors made once, then
// for each row an alignment peel, a main loop of whole vectors in a form chosen
// once a row, and a cascade of shorter tail steps. A kernel is this frame
// instantiated with one row of the family's parameter table (P) and its
// element rule (Rule). Every step reads all the units it covers before it
// writes any of them, so a source equal to its destination is served too.
//
// P is a Row (below) and provides:
//   kUnitBytes        bytes of one unit (an element, or a pixel for C4 and AC4)
//   kUnitsPerPixel    units of a row per pixel of width (3 for C3, else 1)
//   kPeel, kPeelBoundary, kPeelAtMostOne
//   kMainUnits        units of one main step (one or two vectors)
//   kForms            how the main loop's form is chosen
//   Tails             std::integer_sequence of tail steps in units, largest first
//   kInPlacePath      whether src == dst with equal steps has a loop of its own
//   kAlpha            AC4 alpha: kNone, kRewriting or kUntouched
// Rule provides Apply(vector) -> vector, StartRow(), Advance(units) (C3
// patterns move with the row) and AlphaMask() (all bits set in alpha lanes).
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "prims/core/prim_build.h"

namespace PRIM_NS {
namespace threshold {

enum class Peel { kNone, kSource, kDestination };
enum class Forms { kBySource, kSourceThenDestination, kDestinationThenSource };
enum class Alpha { kNone, kRewriting, kUntouched };

// Bytes in the low lanes of a cleared vector; no access beyond them.
template <int Bytes>
static inline __m128i LoadPart(const uint8_t* p) {
    if constexpr (Bytes == 16) {
        return _mm_loadu_si128((const __m128i*)p);
    } else if constexpr (Bytes == 8) {
        return _mm_loadl_epi64((const __m128i*)p);
    } else {
        static_assert(Bytes == 4 || Bytes == 2 || Bytes == 1, "a tail of 1, 2, 4, 8 or 16 bytes");
        uint32_t v = 0;
        std::memcpy(&v, p, Bytes);
        return _mm_cvtsi32_si128(int(v));
    }
}

template <int Bytes>
static inline void StorePart(uint8_t* p, __m128i v) {
    if constexpr (Bytes == 16) {
        _mm_storeu_si128((__m128i*)p, v);
    } else if constexpr (Bytes == 8) {
        _mm_storel_epi64((__m128i*)p, v);
    } else {
        const uint32_t w = uint32_t(_mm_cvtsi128_si32(v));
        std::memcpy(p, &w, Bytes);
    }
}

// One row of the parameter table.
template <int UnitBytes, int UnitsPerPixel, Peel PeelTarget, int PeelBoundary, bool PeelAtMostOne, int MainUnits,
          Forms MainForms, bool InPlacePath, Alpha AlphaPolicy, int... TailUnits>
struct Row {
    static constexpr int kUnitBytes = UnitBytes;
    static constexpr int kUnitsPerPixel = UnitsPerPixel;
    static constexpr Peel kPeel = PeelTarget;
    static constexpr int kPeelBoundary = PeelBoundary;
    static constexpr bool kPeelAtMostOne = PeelAtMostOne;
    static constexpr int kMainUnits = MainUnits;
    static constexpr Forms kForms = MainForms;
    static constexpr bool kInPlacePath = InPlacePath;
    static constexpr Alpha kAlpha = AlphaPolicy;
    using Tails = std::integer_sequence<int, TailUnits...>;
};

template <class P, class Rule>
class Frame {
public:
    static void Run(const uint8_t* src, int64_t srcStep, uint8_t* dst, int64_t dstStep, int64_t width, int64_t height,
                    Rule& rule) {
        bool inPlace = false;
        if constexpr (P::kInPlacePath) inPlace = src == dst && srcStep == dstStep;
        // A local copy: the byte stores of the rows cannot alias it, so its
        // vectors stay in registers.
        Rule local = rule;
        for (int64_t r = 0; r < height; ++r, src += srcStep, dst += dstStep)
            Row(src, dst, width * P::kUnitsPerPixel, local, inPlace);
    }

private:
    static constexpr int kStepBytes = P::kMainUnits * P::kUnitBytes;
    static constexpr int kVectors = kStepBytes / 16;
    static constexpr int kVectorUnits = 16 / P::kUnitBytes;
    static_assert(kVectors == 1 || kVectors == 2, "a main step of one or two vectors");

    static bool Aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

    // Stores a result, keeping the destination's alpha where the policy asks.
    template <int Bytes>
    static void Put(uint8_t* d, __m128i y) {
        if constexpr (P::kAlpha == Alpha::kUntouched) {
            static_assert(P::kUnitBytes == 16, "colour stores of 16-byte pixels");
            _mm_storel_epi64((__m128i*)d, y);  // channels 0 and 1
            const uint32_t c2 = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(y, 8)));
            std::memcpy(d + 8, &c2, 4);
        } else {
            StorePart<Bytes>(d, y);
        }
    }

    // One step of `Units` units shorter than the main step (peel and tails).
    template <int Units>
    static void Short(const uint8_t*& s, uint8_t*& d, int64_t& n, Rule& rule) {
        constexpr int bytes = Units * P::kUnitBytes;
        __m128i y = rule.Apply(LoadPart<bytes>(s));
        if constexpr (P::kAlpha == Alpha::kRewriting) y = KeepAlpha(y, LoadPart<bytes>(d), rule);
        Put<bytes>(d, y);
        rule.Advance(Units);
        s += bytes;
        d += bytes;
        n -= Units;
    }

    // The result's colour lanes with the destination's own alpha lanes.
    static __m128i KeepAlpha(__m128i y, __m128i old, const Rule& rule) {
        const __m128i alpha = rule.AlphaMask();
        return _mm_or_si128(_mm_andnot_si128(alpha, y), _mm_and_si128(old, alpha));
    }

    template <int... Units>
    static void TailCascade(std::integer_sequence<int, Units...>, const uint8_t*& s, uint8_t*& d, int64_t& n,
                            Rule& rule) {
        ((n >= Units ? Short<Units>(s, d, n, rule) : void()), ...);
    }

    template <bool SrcAligned, bool DstAligned>
    static void Main(const uint8_t*& s, uint8_t*& d, int64_t& n, Rule& rule) {
        for (; n >= P::kMainUnits; s += kStepBytes, d += kStepBytes, n -= P::kMainUnits) {
            __m128i x[kVectors], keep[kVectors];
            for (int v = 0; v < kVectors; ++v) {
                x[v] = SrcAligned ? _mm_load_si128((const __m128i*)(s + 16 * v))
                                  : _mm_loadu_si128((const __m128i*)(s + 16 * v));
                if constexpr (P::kAlpha == Alpha::kRewriting)
                    keep[v] = DstAligned ? _mm_load_si128((const __m128i*)(d + 16 * v))
                                         : _mm_loadu_si128((const __m128i*)(d + 16 * v));
            }
            for (int v = 0; v < kVectors; ++v) {
                x[v] = rule.Apply(x[v]);
                if constexpr (P::kAlpha == Alpha::kRewriting) x[v] = KeepAlpha(x[v], keep[v], rule);
                rule.Advance(kVectorUnits);
            }
            for (int v = 0; v < kVectors; ++v) {
                if constexpr (P::kAlpha == Alpha::kUntouched)
                    Put<16>(d + 16 * v, x[v]);
                else if (DstAligned)
                    _mm_store_si128((__m128i*)(d + 16 * v), x[v]);
                else
                    _mm_storeu_si128((__m128i*)(d + 16 * v), x[v]);
            }
        }
    }

    static void Row(const uint8_t* s, uint8_t* d, int64_t n, Rule& rule, bool inPlace) {
        rule.StartRow();
        if constexpr (P::kPeel != Peel::kNone) {
            constexpr uintptr_t mask = uintptr_t(P::kPeelBoundary - P::kUnitBytes);
            for (int peeled = 0; n > 0; ++peeled) {
                const void* target = P::kPeel == Peel::kSource ? (const void*)s : (const void*)d;
                if ((reinterpret_cast<uintptr_t>(target) & mask) == 0) break;
                if (P::kPeelAtMostOne && peeled == 1) break;
                Short<1>(s, d, n, rule);
            }
        }
        const bool sa = Aligned(s), da = Aligned(d);
        if (inPlace) {
            if (sa)
                Main<true, true>(s, d, n, rule);
            else
                Main<false, false>(s, d, n, rule);
        } else if constexpr (P::kForms == Forms::kBySource) {
            if (sa)
                Main<true, true>(s, d, n, rule);
            else
                Main<false, true>(s, d, n, rule);
        } else if constexpr (P::kForms == Forms::kSourceThenDestination) {
            if (!sa)
                Main<false, false>(s, d, n, rule);
            else if (!da)
                Main<true, false>(s, d, n, rule);
            else
                Main<true, true>(s, d, n, rule);
        } else {
            if (!da)
                Main<false, false>(s, d, n, rule);
            else if (!sa)
                Main<false, true>(s, d, n, rule);
            else
                Main<true, true>(s, d, n, rule);
        }
        TailCascade(typename P::Tails{}, s, d, n, rule);
    }
};

static inline void LeaveVectorState() {
#if PRIM_TARGET >= PRIM_TARGET_AVX
    _mm256_zeroupper();
#endif
}

}  // namespace threshold
}  // namespace PRIM_NS
