// The per-call vectors of an image threshold kernel and the rule the frame
// applies with them. The entries of every argument are read once, exactly
// as many as the layout has channels, before the first row; the vectors are
// built from them then. Three-channel rows keep three phases of every
// pattern and pick the phase of the next unit's channel, so an element's
// channel is its position in the row modulo 3 whichever step handles it.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/threshold/threshold_lanes.h"

namespace PRIM_NS {
namespace threshold {

enum class Layout { kC1, kC3, kC4, kAC4 };

constexpr int Channels(Layout l) { return l == Layout::kC1 ? 1 : l == Layout::kC4 ? 4 : 3; }

template <class Op, Layout kLayout>
class ImageRule {
public:
    using T = typename Op::Lanes::T;
    static constexpr int kLanes = 16 / int(sizeof(T));
    static constexpr int kPhases = kLayout == Layout::kC3 ? 3 : 1;

    explicit ImageRule(const T* const* args) {
        constexpr int channels = Channels(kLayout);
        for (int a = 0; a < Op::kArgs; ++a) {
            T e[4] = {};
            std::memcpy(e, args[a], channels * sizeof(T));
            for (int p = 0; p < kPhases; ++p) mVec[p][a] = Pattern(e, p);
        }
        alignas(16) T alpha[kLanes];
        for (int i = 0; i < kLanes; ++i) std::memset(&alpha[i], i % 4 == 3 ? 0xFF : 0, sizeof(T));
        mAlpha = _mm_load_si128((const __m128i*)alpha);
    }

    void StartRow() { mPhase = 0; }
    void Advance(int units) {
        if constexpr (kPhases == 3) {
            mPhase += units % 3;
            if (mPhase >= 3) mPhase -= 3;
        }
    }
    __m128i Apply(__m128i x) const { return Op::Apply(x, mVec[kPhases == 3 ? mPhase : 0]); }
    __m128i AlphaMask() const { return mAlpha; }

private:
    // Lane i holds the entry of the channel of the unit i lanes on, the next
    // unit being of channel `phase`; alpha lanes hold 0.
    static __m128i Pattern(const T* e, int phase) {
        alignas(16) T lanes[kLanes];
        for (int i = 0; i < kLanes; ++i) {
            switch (kLayout) {
                case Layout::kC1: lanes[i] = e[0]; break;
                case Layout::kC3: lanes[i] = e[(phase + i) % 3]; break;
                case Layout::kC4: lanes[i] = e[i % 4]; break;
                case Layout::kAC4: lanes[i] = i % 4 == 3 ? T(0) : e[i % 4]; break;
            }
        }
        return _mm_load_si128((const __m128i*)lanes);
    }

    __m128i mVec[kPhases][Op::kArgs];
    __m128i mAlpha;
    int mPhase = 0;
};

}  // namespace threshold
}  // namespace PRIM_NS
