// Moving tiles of the interleaved 16-bit RGB image into float planes and
// back, and the radial vignetting gain on float planes, in every build. The
// arithmetic is the scalar rules' own, operation for operation (no fused
// multiply-add in any build), so every build gives the scalar bits.
#include <immintrin.h>

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/core/vector_ext.h"
#include "prims/warp/prim_warp.h"

namespace PRIM_NS {
namespace {

// A byte shuffle that picks 16-bit elements 0..7 of a vector (−1: zero).
struct Pick {
    // Load uses the aligned form of the instruction, which faults on an address that is not a
    // multiple of 16.
    alignas(16) int8_t bytes[16];
    // Element e becomes the byte pair 2e, 2e + 1, so 3 gives bytes 6 and 7. The byte −1 has its
    // top bit set, which makes the shuffle write zero there.
    constexpr Pick(int a, int b, int c, int d, int e, int f, int g, int h) : bytes{} {
        const int w[8] = {a, b, c, d, e, f, g, h};
        for (int i = 0; i < 8; ++i) {
            bytes[2 * i] = int8_t(w[i] < 0 ? -1 : 2 * w[i]);
            bytes[2 * i + 1] = int8_t(w[i] < 0 ? -1 : 2 * w[i] + 1);
        }
    }
    __m128i Load() const { return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes)); }
};

// Planes from the vectors a, b, c of eight interleaved pixels.
constexpr Pick kA0(0, 3, 6, -1, -1, -1, -1, -1), kB0(-1, -1, -1, 1, 4, 7, -1, -1), kC0(-1, -1, -1, -1, -1, -1, 2, 5);
// Channel 1 of pixel i is sample 3i + 1: samples 1, 4, 7 lie in a, samples 10, 13 are elements 2,
// 5 of b, and samples 16, 19, 22 are elements 0, 3, 6 of c.
constexpr Pick kA1(1, 4, 7, -1, -1, -1, -1, -1), kB1(-1, -1, -1, 2, 5, -1, -1, -1), kC1(-1, -1, -1, -1, -1, 0, 3, 6);
constexpr Pick kA2(2, 5, -1, -1, -1, -1, -1, -1), kB2(-1, -1, 0, 3, 6, -1, -1, -1), kC2(-1, -1, -1, -1, -1, 1, 4, 7);
// Interleaved vectors 0, 1, 2 from the planes p0, p1, p2.
constexpr Pick kO0P0(0, -1, -1, 1, -1, -1, 2, -1), kO0P1(-1, 0, -1, -1, 1, -1, -1, 2),
    kO0P2(-1, -1, 0, -1, -1, 1, -1, -1);
// Vector 1 holds samples 8..15. Sample 8 is channel 2 of pixel 2, so slot 0 comes from p2, and
// slot 1 starts pixel 3 from p0.
constexpr Pick kO1P0(-1, 3, -1, -1, 4, -1, -1, 5), kO1P1(-1, -1, 3, -1, -1, 4, -1, -1),
    kO1P2(2, -1, -1, 3, -1, -1, 4, -1);
constexpr Pick kO2P0(-1, -1, 6, -1, -1, 7, -1, -1), kO2P1(5, -1, -1, 6, -1, -1, 7, -1),
    kO2P2(-1, 5, -1, -1, 6, -1, -1, 7);

// The OR merges cleanly only because each slot is picked by at most one of the three shuffles and
// is zero in the others; a new set of picks must keep that.
inline __m128i Gather3(__m128i a, __m128i b, __m128i c, const Pick& pa, const Pick& pb, const Pick& pc) {
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, pa.Load()), _mm_shuffle_epi8(b, pb.Load())),
                        _mm_shuffle_epi8(c, pc.Load()));
}

// Multiplies by the rounded reciprocal, as StoreFloats does; a division here could round
// differently and make the row's tail disagree with its vector part.
inline float ToFloat(uint16_t x) { return float(x) * (1.0f / 65535.0f); }

inline uint16_t ToSample(float x) {
    // Written as a negated test so that NaN, which fails every ordered comparison, also gives 0.
    if (!(x > 0.0f)) return 0;
    if (x >= 1.0f) return 65535;
    // Adding 0.5 before the truncation rounds to nearest: 0.5 gives 32767.5 + 0.5 = 32768. The two
    // tests above keep the value within the range of uint16_t.
    return uint16_t(x * 65535.0f + 0.5f);
}

// Interleaving with zero widens without sign, so samples of 32768 and above stay positive in the
// signed 32-bit conversion.
inline void StoreFloats(__m128i v16, float* dst) {
    const __m128 scale = _mm_set1_ps(1.0f / 65535.0f);
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_ps(dst, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(v16, zero)), scale));
    _mm_storeu_ps(dst + 4, _mm_mul_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(v16, zero)), scale));
}

// Four floats to samples by ToSample's rules, as 32-bit integers.
inline __m128i ToSamples(__m128 x) {
    // NaN and values too large for an int convert to 0x80000000 here; the masks below replace
    // those lanes with 0 or 65535.
    const __m128i t = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(65535.0f)), _mm_set1_ps(0.5f)));
    const __m128i positive = _mm_castps_si128(_mm_cmpgt_ps(x, _mm_setzero_ps()));
    const __m128i full = _mm_castps_si128(_mm_cmpge_ps(x, _mm_set1_ps(1.0f)));
    const __m128i v = _mm_and_si128(t, positive);
    return _mm_or_si128(_mm_andnot_si128(full, v), _mm_and_si128(full, _mm_set1_epi32(65535)));
}

// Eight floats to eight samples (values 0..65535 fit after the bias).
inline __m128i LoadSamples(const float* src) {
    // The pack saturates to signed 16 bits, so unbiased values above 32767 would be cut off. With
    // the bias, 65535 packs as 32767 and flipping the top bit restores 65535; 0 goes through
    // −32768 back to 0.
    const __m128i bias = _mm_set1_epi32(32768);
    const __m128i lo = _mm_sub_epi32(ToSamples(_mm_loadu_ps(src)), bias);
    const __m128i hi = _mm_sub_epi32(ToSamples(_mm_loadu_ps(src + 4)), bias);
    return _mm_xor_si128(_mm_packs_epi32(lo, hi), _mm_set1_epi16(int16_t(0x8000)));
}

}  // namespace
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primUnpack16uC3To32fP3)(const uint16_t* src, float* dst, int64_t dstPlaneStep,
                                                      int32_t width) {
    using namespace PRIM_NS;
    if (!src || !dst) return kPrimErrNullPointer;
    if (width < 1) return kPrimErrSize;
    float* d0 = dst;
    // The plane step counts floats, not bytes.
    float* d1 = dst + dstPlaneStep;
    float* d2 = dst + 2 * dstPlaneStep;
    int32_t i = 0;
    // Eight pixels are 24 samples, exactly three vectors, so no load passes the end of the row. A
    // width of 19 takes two blocks and leaves three pixels to the scalar loop.
    for (; i + 8 <= width; i += 8) {
        const __m128i* p = reinterpret_cast<const __m128i*>(src + 3 * i);
        const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1), c = _mm_loadu_si128(p + 2);
        StoreFloats(Gather3(a, b, c, kA0, kB0, kC0), d0 + i);
        StoreFloats(Gather3(a, b, c, kA1, kB1, kC1), d1 + i);
        StoreFloats(Gather3(a, b, c, kA2, kB2, kC2), d2 + i);
    }
    for (; i < width; ++i) {
        d0[i] = ToFloat(src[3 * i]);
        d1[i] = ToFloat(src[3 * i + 1]);
        d2[i] = ToFloat(src[3 * i + 2]);
    }
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primPack32fP3To16uC3)(const float* src, int64_t srcPlaneStep, uint16_t* dst,
                                                    int32_t width) {
    using namespace PRIM_NS;
    if (!src || !dst) return kPrimErrNullPointer;
    if (width < 1) return kPrimErrSize;
    const float* s0 = src;
    const float* s1 = src + srcPlaneStep;
    const float* s2 = src + 2 * srcPlaneStep;
    int32_t i = 0;
    for (; i + 8 <= width; i += 8) {
        // All three planes are converted before any store, since each output vector mixes samples
        // of all three.
        const __m128i p0 = LoadSamples(s0 + i), p1 = LoadSamples(s1 + i), p2 = LoadSamples(s2 + i);
        __m128i* o = reinterpret_cast<__m128i*>(dst + 3 * i);
        _mm_storeu_si128(o, Gather3(p0, p1, p2, kO0P0, kO0P1, kO0P2));
        _mm_storeu_si128(o + 1, Gather3(p0, p1, p2, kO1P0, kO1P1, kO1P2));
        _mm_storeu_si128(o + 2, Gather3(p0, p1, p2, kO2P0, kO2P1, kO2P2));
    }
    for (; i < width; ++i) {
        dst[3 * i] = ToSample(s0[i]);
        dst[3 * i + 1] = ToSample(s1[i]);
        dst[3 * i + 2] = ToSample(s2[i]);
    }
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primVignetteGainRow32f)(float* data, int64_t planeStep, int32_t planes, int32_t width,
                                                      const float* columnTerms, float rowTerm, const float* k) {
    using namespace PRIM_NS;
    if (!data || !columnTerms || !k) return kPrimErrNullPointer;
    if (width < 1 || planes < 1) return kPrimErrSize;
    const float k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4];
    int32_t i = 0;
    // The gain is computed once per group of columns and shared by every plane; the planes are
    // updated in place.
    for (; i + kLanes <= width; i += kLanes) {
        VF r2;
        __builtin_memcpy(&r2, columnTerms + i, sizeof r2);
        r2 = r2 + rowTerm;
        // Horner form of 1 + k0·r2 + k1·r2² + … + k4·r2⁵. With r2 = 0.5, k0 = 0.2 and the rest 0,
        // the gain is 1.1, and a sample of 0.95 becomes 1.045 and is clamped to 1.
        const VF gain = 1.0f + r2 * (k0 + r2 * (k1 + r2 * (k2 + r2 * (k3 + r2 * k4))));
        for (int32_t p = 0; p < planes; ++p) {
            float* d = data + p * planeStep + i;
            VF v;
            __builtin_memcpy(&v, d, sizeof v);
            v = v * gain;
            const VF one = VF{} + 1.0f, zero = VF{};
            // NaN fails both comparisons and ends as 0, as in the scalar loop below.
            v = v > 1.0f ? one : (v > 0.0f ? v : zero);
            __builtin_memcpy(d, &v, sizeof v);
        }
    }
    for (; i < width; ++i) {
        const float r2 = columnTerms[i] + rowTerm;
        // Keep this nesting identical to the vector expression: regrouping the terms changes the
        // rounding, and a column's result would then depend on which loop reached it.
        const float gain = 1.0f + r2 * (k0 + r2 * (k1 + r2 * (k2 + r2 * (k3 + r2 * k4))));
        for (int32_t p = 0; p < planes; ++p) {
            float& d = data[p * planeStep + i];
            const float v = d * gain;
            d = v > 1.0f ? 1.0f : (v > 0.0f ? v : 0.0f);
        }
    }
    return kPrimOk;
}
