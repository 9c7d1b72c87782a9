// The demosaic band kernels, written once for every build.
//
// Each pass walks the rows of its band from the top. The rows a row needs are
// copied into float work lines split by column parity (a ring of the last
// three image rows and the last five raw rows), the sites of the row are
// computed a vector at a time with plain loads, and the results are stored
// back into the interleaved image. Every value is computed in single
// precision in the order of the formulas, with exact division, so that every
// build gives the same bits.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/core/prim_build.h"
#include "prims/core/vector_ext.h"
#include "prims/demosaic/demosaic_layout.h"
#include "prims/demosaic/prim_demosaic.h"

namespace PRIM_NS {
namespace {

// Both arguments are computed for the whole vector beforehand, so an infinity or NaN from a
// division in a lane that is not picked is dropped here.
inline VF Sel(VI m, VF a, VF b) { return m ? a : b; }

#if PRIM_TARGET >= PRIM_TARGET_AVX512
inline VF Abs(VF x) { return (VF)_mm512_abs_ps((__m512)x); }
#elif PRIM_TARGET >= PRIM_TARGET_AVX
inline VF Abs(VF x) { return (VF)_mm256_andnot_ps(_mm256_set1_ps(-0.0f), (__m256)x); }
#else
inline VF Abs(VF x) { return (VF)_mm_andnot_ps(_mm_set1_ps(-0.0f), (__m128)x); }
#endif

// 0, 1, 2, ... per lane.
inline VF Iota() {
    VF v;
    for (int i = 0; i < kLanes; ++i) v[i] = static_cast<float>(i);
    return v;
}

// ---- Work lines -----------------------------------------------------------

// Byte shuffles that gather one channel of 8 interleaved pixels from three
// 16-byte loads: the even pixels into the low four 16-bit lanes, the odd
// ones into the high four.
struct RgbShuffles {
    int8_t m[3][3][16];  // channel, load, byte
};

constexpr RgbShuffles MakeRgbShuffles() {
    RgbShuffles t{};
    for (int ch = 0; ch < 3; ++ch)
        for (int reg = 0; reg < 3; ++reg)
            for (int lane = 0; lane < 8; ++lane) {
                // Lane 5 of channel 1 takes pixel 2 * (5 - 4) + 1 = 3, whose sample starts at byte
                // 6 * 3 + 2 = 20: bytes 4 and 5 of load 1.
                const int pixel = lane < 4 ? 2 * lane : 2 * (lane - 4) + 1;
                const int byte = 6 * pixel + 2 * ch;
                const bool here = byte / 16 == reg;
                // The two loads that lack the sample get -128, which makes the shuffle write zero,
                // so OR can merge the three.
                t.m[ch][reg][2 * lane] = here ? static_cast<int8_t>(byte - 16 * reg) : -128;
                t.m[ch][reg][2 * lane + 1] = here ? static_cast<int8_t>(byte - 16 * reg + 1) : -128;
            }
    return t;
}

alignas(16) constexpr RgbShuffles kRgbShuffles = MakeRgbShuffles();

inline void StoreHalves(__m128i words, float* even, float* odd) {
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_ps(even, _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero)));
    _mm_storeu_ps(odd, _mm_cvtepi32_ps(_mm_unpackhi_epi16(words, zero)));
}

// count consecutive samples: sample i goes to even[i / 2] or odd[i / 2].
void SplitPlain(const uint16_t* src, int64_t count, float* even, float* odd) {
    const __m128i order = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        StoreHalves(_mm_shuffle_epi8(v, order), even + i / 2, odd + i / 2);
    }
    for (; i < count; ++i) {
        const float v = static_cast<float>(src[i]);
        if (i & 1)
            odd[i / 2] = v;
        else
            even[i / 2] = v;
    }
}

// Channel ch of count interleaved pixels, split the same way.
void SplitChannel(const uint16_t* row, int ch, int64_t count, float* even, float* odd) {
    const __m128i m0 = _mm_load_si128(reinterpret_cast<const __m128i*>(kRgbShuffles.m[ch][0]));
    const __m128i m1 = _mm_load_si128(reinterpret_cast<const __m128i*>(kRgbShuffles.m[ch][1]));
    const __m128i m2 = _mm_load_si128(reinterpret_cast<const __m128i*>(kRgbShuffles.m[ch][2]));
    int64_t i = 0;
    // Eight pixels are exactly the 48 bytes of the three loads, so nothing past count is read. The
    // loads take in the other channels too, hence SplitChannelExact for rows another band writes.
    for (; i + 8 <= count; i += 8) {
        const __m128i* p = reinterpret_cast<const __m128i*>(row + 3 * i);
        const __m128i v = _mm_or_si128(
            _mm_or_si128(_mm_shuffle_epi8(_mm_loadu_si128(p), m0), _mm_shuffle_epi8(_mm_loadu_si128(p + 1), m1)),
            _mm_shuffle_epi8(_mm_loadu_si128(p + 2), m2));
        StoreHalves(v, even + i / 2, odd + i / 2);
    }
    for (; i < count; ++i) {
        const float v = static_cast<float>(row[3 * i + ch]);
        if (i & 1)
            odd[i / 2] = v;
        else
            even[i / 2] = v;
    }
}

// Element by element, only the pixels of one parity (0 or 1) or of both
// (-1): for rows that another band writes during the same pass, whose other
// samples must not be touched.
void SplitChannelExact(const uint16_t* row, int ch, int64_t count, int parity, float* even, float* odd) {
    for (int64_t i = 0; i < count; ++i) {
        // Skipped samples leave old contents in the other parity's line, which the caller must not
        // use for this row.
        if (parity >= 0 && (i & 1) != parity) continue;
        const float v = static_cast<float>(row[3 * i + ch]);
        if (i & 1)
            odd[i / 2] = v;
        else
            even[i / 2] = v;
    }
}

// Two bits per cell for eight rows by two columns: row 3, column 1 starts at bit 2 * (2 * 3 + 1) =
// 14.
inline int CfaColor(uint32_t word, int64_t row, int64_t col) {
    return static_cast<int>((word >> (2 * (2 * (row & 7) + (col & 1)))) & 3);
}

enum Channel { kRed = 0, kGreen = 1, kBlue = 2 };

// State of one call. In a line of parity par the pixel at column left + x, with x & 1 equal to
// par, sits at index 2 + x / 2: column left + 7 is index 5 of the odd line. The floats in front
// make room for neighbours left of the inner area.
struct Band {
    const PrimDemosaicBand* b;
    const uint16_t* raw;
    uint16_t* rgb;
    int64_t rawWidth, W, H, left, top;
    int64_t first, end;  // the band's rows, inside the inner area
    int64_t hl;          // floats per line
    float* lines;
    uint32_t word;
    // eps and eta are small fractions of white that keep divisions by differences finite on flat
    // areas.
    float white, eps, eta;
    int64_t rgbTag[demosaic_layout::kRgbRing];
    int64_t rawTag[demosaic_layout::kRawRing];

    float* RgbLine(int64_t slot, int ch, int par) { return lines + ((slot * 3 + ch) * 2 + par) * hl; }
    float* RawLine(int64_t slot, int par) { return lines + (demosaic_layout::kRawFirstLine + slot * 2 + par) * hl; }
    int32_t* Results(int k) { return reinterpret_cast<int32_t*>(lines + (demosaic_layout::kResultFirstLine + k) * hl); }
    uint16_t* RgbRow(int64_t r) { return rgb + (r - top) * W * 3; }
    const uint16_t* RawRow(int64_t r) { return raw + r * rawWidth; }

    // Colour facts of a row: the parity (relative to the inner area's first
    // column) of its red or blue sites, and whether it is a blue row.
    int SiteParity(int64_t r) const { return CfaColor(word, r, left) == 1 ? 1 : 0; }
    bool BlueRow(int64_t r) const { return CfaColor(word, r, left) == 2 || CfaColor(word, r, left + 1) == 2; }
    bool Inside(int64_t r) const { return r >= top && r < top + H; }

    // Raw row r from column left - 2 to left + W + 1; returns its ring slot.
    int64_t RawSlot(int64_t r) {
        // Five consecutive rows take five different slots. The remainder needs r to be
        // non-negative, so a pass that reads two rows up needs top to be at least 2.
        const int64_t slot = r % demosaic_layout::kRawRing;
        if (rawTag[slot] != r) {
            // Column left - 2 goes to index 1, which puts column left at index 2 as in RgbLine.
            // The raw frame must have two columns on either side of the inner area.
            SplitPlain(RawRow(r) + left - 2, W + 4, RawLine(slot, 0) + 1, RawLine(slot, 1) + 1);
            rawTag[slot] = r;
        }
        return slot;
    }
};

// How a pass reads image rows: which channels, and for rows of a neighbouring
// band only what that band does not rewrite during the pass.
enum class Reads {
    kGreen,      // green only; no band writes green
    kSeamGreen,  // green; the rows across a seam come from the copies
    kAxial,      // all channels; across a band edge only the row's red and blue sites
    kFinal,      // red and blue; across a band edge only the channel of the other colour
};

// Returns the ring slot of image row r, loading the row if needed. The tag does not record how the
// row was read, so one Band must keep to a single Reads value.
int64_t RgbSlot(Band& s, int64_t r, Reads reads) {
    const int64_t slot = (r - s.top + 3) % demosaic_layout::kRgbRing;
    if (s.rgbTag[slot] == r) return slot;
    s.rgbTag[slot] = r;
    float* g0 = s.RgbLine(slot, kGreen, 0) + 2;
    float* g1 = s.RgbLine(slot, kGreen, 1) + 2;
    if (!s.Inside(r)) {
        // Never read for a kept site; zeros keep the dropped lanes finite.
        std::memset(s.RgbLine(slot, 0, 0), 0, sizeof(float) * s.hl * 6);
        return slot;
    }
    if (reads == Reads::kSeamGreen) {
        // A copy holds W green samples side by side, not pixels. Without one the row is read from
        // the image below, as it stands at that moment.
        if (r == s.first - 1 && s.b->seamAbove) {
            SplitPlain(s.b->seamAbove, s.W, g0, g1);
            return slot;
        }
        if (r == s.end && s.b->seamBelow) {
            SplitPlain(s.b->seamBelow, s.W, g0, g1);
            return slot;
        }
    }
    const uint16_t* row = s.RgbRow(r);
    // Rows outside the band may be written by another band meanwhile, so they are read sample by
    // sample; the band's own rows can take wide loads.
    const bool own = r >= s.first && r < s.end;
    switch (reads) {
        case Reads::kGreen:
        case Reads::kSeamGreen:
            if (own)
                SplitChannel(row, kGreen, s.W, g0, g1);
            else
                SplitChannelExact(row, kGreen, s.W, -1, g0, g1);
            break;
        case Reads::kAxial:
            if (own) {
                for (int ch = 0; ch < 3; ++ch)
                    SplitChannel(row, ch, s.W, s.RgbLine(slot, ch, 0) + 2, s.RgbLine(slot, ch, 1) + 2);
            } else {
                // The other band writes red and blue at this row's green sites. With site parity
                // alternating by row, the N and S neighbours in AxialPass are just these red and
                // blue sites.
                const int par = s.SiteParity(r);
                for (int ch = 0; ch < 3; ++ch)
                    SplitChannelExact(row, ch, s.W, par, s.RgbLine(slot, ch, 0) + 2, s.RgbLine(slot, ch, 1) + 2);
            }
            break;
        case Reads::kFinal:
            if (own) {
                SplitChannel(row, kRed, s.W, s.RgbLine(slot, kRed, 0) + 2, s.RgbLine(slot, kRed, 1) + 2);
                SplitChannel(row, kBlue, s.W, s.RgbLine(slot, kBlue, 0) + 2, s.RgbLine(slot, kBlue, 1) + 2);
            } else {
                // FinalPass rewrites a row's own colour, so across the edge the other colour is
                // stable: red from a blue row, which the adjoining red row needs.
                const int ch = s.BlueRow(r) ? kRed : kBlue;
                SplitChannelExact(row, ch, s.W, -1, s.RgbLine(slot, ch, 0) + 2, s.RgbLine(slot, ch, 1) + 2);
            }
            break;
    }
    return slot;
}

// The eight neighbours and the centre of a row of sites on one channel's
// lines: sites j = 0, 1, ... at columns left + par + 2j.
struct Neighbourhood {
    const float *C, *N, *S, *W, *E, *NW, *NE, *SW, *SE;
};

// W and E lie in the line of the other parity, hence the shift by par. For par 0 and j 3 the site
// is column 6, W is column 5 at index 1 + 0 + 3 = 4, and E is column 7 at index 5.
Neighbourhood Around(float* const above[2], float* const here[2], float* const below[2], int par) {
    Neighbourhood n;
    n.C = here[par] + 2;
    n.N = above[par] + 2;
    n.S = below[par] + 2;
    n.W = here[1 - par] + 1 + par;
    n.E = here[1 - par] + 2 + par;
    n.NW = above[1 - par] + 1 + par;
    n.NE = above[1 - par] + 2 + par;
    n.SW = below[1 - par] + 1 + par;
    n.SE = below[1 - par] + 2 + par;
    return n;
}

// ---- Pass 1 ---------------------------------------------------------------

struct GreenConsts {
    VF a, b, eps, white, c025w, invWhite;
};

// Estimates green at a red or blue site from four directional colour differences, weighted by how
// smooth each direction looks. N2, S2, W2 and E2 have the colour of C, two steps away.
inline VF GreenAtSite(const GreenConsts& k, VF C, VF N, VF S, VF W, VF E, VF N2, VF S2, VF W2, VF E2) {
    const VF zero = Splat(0.0f), one = Splat(1.0f), half = Splat(0.5f), c066 = Splat(0.66f);
    // In both variants a + 2 * b is -1, so equal samples give 0: a = -0.25 and b = -0.375 make
    // this N - 0.625 * C - 0.375 * N2.
    const VF dN = (k.a * C + N) + k.b * (C + N2);
    const VF dS = (k.a * C + S) + k.b * (C + S2);
    const VF dW = (k.a * C + W) + k.b * (C + W2);
    const VF dE = (k.a * C + E) + k.b * (C + E2);
    const VF G0 = C + Splat(0.25f) * (((dN + dS) + dW) + dE);
    const VF M = Splat(0.2f) * ((((N2 + E2) + C) + W2) + S2);
    // M is zero when C and its four same-colour neighbours are; G0 is then the mean of the four
    // greens. These lanes keep G0, or 0 if it is negative, and the last Sel discards the quotients
    // below, which may be NaN there.
    const VI early = (M <= zero) | (G0 <= zero);
    const VF earlyValue = Sel(G0 > zero, G0, zero);

    const VF rho = G0 / M;
    const VF Gc = rho * C;
    const VF uN = Abs(Gc - N), uS = Abs(Gc - S), uW = Abs(Gc - W), uE = Abs(Gc - E);
    const VF vN = Abs(Gc - rho * N2), vS = Abs(Gc - rho * S2), vW = Abs(Gc - rho * W2), vE = Abs(Gc - rho * E2);
    const VF m1 = Min(Min(Min(uN, uS), uW), uE);
    const VF m2 = Min(Min(Min(vN, vS), vW), vE);
    // Takes back part of the cost the directions share. m1 is at most each u and m2 at most each
    // v, so with 0.66 below 1 no cost turns negative.
    const VF o = Splat(-0.66f) * (m1 + m2);
    VF gV = Abs(N - S), gH = Abs(W - E);
    const VF mg = Min(gV, gH);
    VF cN = c066 * ((uN + vN) + o) + mg;
    VF cS = c066 * ((uS + vS) + o) + mg;
    VF cW = c066 * ((uW + vW) + o) + mg;
    VF cE = c066 * ((uE + vE) + o) + mg;
    VF V = cN + cS, H = cW + cE;

    // Gradient and cost favour different axes here, so both gradients are replaced by their mean.
    const VI disagree = ((gH > gV) & (V > H)) | ((gH < gV) & (V < H));
    const VF mean = (gV + gH) * half;
    gV = Sel(disagree, mean, gV);
    gH = Sel(disagree, mean, gH);
    V = V + gV;
    H = H + gH;

    const VI equal = V == H;
    VF r = (V + k.eps) / (H + k.eps);
    const VF d = Abs(gV - gH);
    // For gradients closer than 0.025 * white the ratio fades towards 1, so the choice of axis
    // does not jump. With white 4000 and d 25, t = 25 * 40 / 4000 = 0.25, and a ratio of 2 becomes
    // 2 * 0.25 + 0.75 = 1.25.
    const VI near = ~equal & (d < k.c025w);
    const VF t = (d * Splat(40.0f)) * k.invWhite;
    const VF oneMinusT = one - t;
    r = Sel(near, r * t + oneMinusT, r);
    const VI vSmaller = gV <= gH;
    const VF gVb = Sel(near & vSmaller, t * gV + oneMinusT * gH, gV);
    const VF gHb = Sel(near & ~vSmaller, t * gH + oneMinusT * gV, gH);
    gV = gVb;
    gH = gHb;
    cN = cN + gV;
    cS = cS + gV;
    cW = cW + gH;
    cE = cE + gH;
    // Raises the costlier axis further: r above 1 scales N and S by r, r below 1 scales W and E by
    // 1 / r.
    const VI scaleV = ~equal & (r > one);
    const VI scaleH = ~equal & (r < one);
    const VF invR = one / r;
    cN = Sel(scaleV, cN * r, cN);
    cS = Sel(scaleV, cS * r, cS);
    cW = Sel(scaleH, cW * invR, cW);
    cE = Sel(scaleH, cE * invR, cE);

    // A cost of 0 gives weight 1 and larger costs give less, so the sum stays positive. Clipping
    // keeps the stored integer between 0 and white.
    const VF wN = k.eps / (cN + k.eps), wS = k.eps / (cS + k.eps), wW = k.eps / (cW + k.eps), wE = k.eps / (cE + k.eps);
    const VF g = C + (((wN * dN + wS * dS) + wW * dW) + wE * dE) / (((wN + wS) + wW) + wE);
    const VF clipped = Min(Max(g, zero), k.white);
    return Sel(early, earlyValue, clipped);
}

// Reads raw rows alone, up to two beyond the band, and writes the image without reading it, so
// bands are independent here.
void GreenPass(Band& s, bool variantB) {
    GreenConsts k;
    k.a = Splat(variantB ? -0.5f : -0.25f);
    k.b = Splat(variantB ? -0.25f : -0.375f);
    k.eps = Splat(s.eps);
    k.white = Splat(s.white);
    k.c025w = Splat(0.025f * s.white);
    k.invWhite = Splat(1.0f / s.white);
    int32_t* out = s.Results(0);
    for (int64_t r = s.first; r < s.end; ++r) {
        int64_t slot[5];
        for (int i = 0; i < 5; ++i) slot[i] = s.RawSlot(r - 2 + i);
        const int p = s.SiteParity(r);
        const float* C = s.RawLine(slot[2], p) + 2;
        const float* N = s.RawLine(slot[1], p) + 2;
        const float* S = s.RawLine(slot[3], p) + 2;
        const float* N2 = s.RawLine(slot[0], p) + 2;
        const float* S2 = s.RawLine(slot[4], p) + 2;
        const float* W = s.RawLine(slot[2], 1 - p) + 1 + p;
        const float* E = s.RawLine(slot[2], 1 - p) + 2 + p;
        const float* W2 = s.RawLine(slot[2], p) + 1;
        const float* E2 = s.RawLine(slot[2], p) + 3;
        const int64_t sites = (s.W - p + 1) / 2;
        // The last vector may run past the final site; its spare lanes are not copied to the
        // image.
        for (int64_t j = 0; j < sites; j += kLanes)
            StoreI(out + j, Trunc(GreenAtSite(k, Load(C + j), Load(N + j), Load(S + j), Load(W + j), Load(E + j),
                                              Load(N2 + j), Load(S2 + j), Load(W2 + j), Load(E2 + j))));

        const uint16_t* rawRow = s.RawRow(r) + s.left;
        uint16_t* o = s.RgbRow(r);
        const int own = s.BlueRow(r) ? kBlue : kRed;
        // x / 2 is the site index for either parity. Photosites keep their measured sample, and
        // the colours still missing stay unwritten.
        for (int64_t x = 0; x < s.W; ++x) {
            if ((x & 1) == p) {
                o[3 * x + own] = rawRow[x];
                o[3 * x + 1] = static_cast<uint16_t>(out[x / 2]);
            } else {
                o[3 * x + 1] = rawRow[x];
            }
        }
    }
}

// ---- Passes 2 and 3 -------------------------------------------------------

inline VF GradientAtSite(VF eps, const Neighbourhood& g, int64_t j) {
    const VF half = Splat(0.5f), w175 = Splat(0.175f);
    const VF C = Load(g.C + j), N = Load(g.N + j), S = Load(g.S + j), W = Load(g.W + j), E = Load(g.E + j),
             NW = Load(g.NW + j), NE = Load(g.NE + j), SW = Load(g.SW + j), SE = Load(g.SE + j);
    const VF D1 = Abs(C - (NW + SE) * half) + w175 * ((Abs(NW - SE) + Abs(C - NW)) + Abs(C - SE));
    const VF D2 = Abs(C - (NE + SW) * half) + w175 * ((Abs(NE - SW) + Abs(C - NE)) + Abs(C - SW));
    const VF V = Abs(C - (N + S) * half) + w175 * ((Abs(N - S) + Abs(C - N)) + Abs(C - S));
    const VF H = Abs(C - (W + E) * half) + w175 * ((Abs(W - E) + Abs(C - W)) + Abs(C - E));
    const VF m = Min(Min(Min(D1, D2), V), H);
    const VF w1 = eps / ((D1 - m) + eps);
    const VF w2 = eps / ((D2 - m) + eps);
    const VF wA = eps / ((Min(V, H) - m) + eps);

    VF p = Abs(C - NW), q = Abs(C - SE);
    // Interpolates between the two ends, closer to the one that resembles C. With C 10, NW 14 and
    // SE 8, p is 4 and q is 2, giving 8 + 6 * 2 / 6 = 10. Equal distances take the mean, which
    // also covers p = q = 0, where the quotients are NaN.
    const VF e1 =
        Sel(q < p, SE + ((NW - SE) * q) / (p + q), Sel(p < q, NW + ((SE - NW) * p) / (p + q), (NW + SE) * half));
    p = Abs(C - NE);
    q = Abs(C - SW);
    const VF e2 =
        Sel(q < p, SW + ((NE - SW) * q) / (p + q), Sel(p < q, NE + ((SW - NE) * p) / (p + q), (NE + SW) * half));
    return (half * (w1 * (C + e1) + w2 * (C + e2)) + wA * C) / ((w1 + w2) + wA);
}

// Smooths green over the site and its four direct neighbours, with weights that fall as the
// difference from C grows. The diagonals count just through dmin.
inline VF RefineAtSite(VF eps, VF kappa, bool variantB, const Neighbourhood& g, int64_t j) {
    const VF half = Splat(0.5f), zero = Splat(0.0f), third = Splat(0.3333f);
    const VF C = Load(g.C + j), N = Load(g.N + j), S = Load(g.S + j), W = Load(g.W + j), E = Load(g.E + j),
             NW = Load(g.NW + j), NE = Load(g.NE + j), SW = Load(g.SW + j), SE = Load(g.SE + j);
    const VF aN = Abs(C - N), aS = Abs(C - S), aW = Abs(C - W), aE = Abs(C - E);
    const VF dmin =
        Min(Min(Min(Min(Min(Min(Min(aN, aS), aW), aE), Abs(C - NW)), Abs(C - NE)), Abs(C - SW)), Abs(C - SE));
    const VF dv = Abs(C - (N + S) * half);
    const VF dh = Abs(C - (W + E) * half);
    // The rougher axis gets its excess over the other as a penalty on both its neighbours; on a
    // tie both penalties are 0.
    const VF pv = Sel(dv >= dh, dv - dh, zero);
    const VF ph = Sel(dh > dv, dh - dv, zero);
    const VF wN = eps / ((aN + pv) + eps), wS = eps / ((aS + pv) + eps);
    const VF wW = eps / ((aW + ph) + eps), wE = eps / ((aE + ph) + eps);
    // The centre counts less the further it lies from even its closest neighbour. On a flat area
    // wC is kappa / eps: 0.00075 / 0.0005 = 1.5 for variant A and 1 for B.
    const VF wC = kappa / (dmin + eps);
    VF c = C;
    if (variantB) {
        // Blends C with the pair of the smoother axis before weighting. On a tie both lines apply,
        // the second to the result of the first.
        c = Sel(dv <= dh, ((N + S) + c) * third, c);
        c = Sel(dh <= dv, ((W + E) + c) * third, c);
    } else {
        c = Sel(dv <= dh, ((N + S) * half + c) * half, c);
        c = Sel(dh <= dv, ((W + E) * half + c) * half, c);
    }
    return ((((wC * c + wN * N) + wS * S) + wW * W) + wE * E) / ((((wN + wS) + wW) + wE) + wC);
}

// Green in place at the red and blue sites (pass 2) or the green sites
// (pass 3), two rows and columns in from the inner area's edges. The row
// above is read as this pass left it, the row below as it was.
void GreenInPlacePass(Band& s, PrimDemosaicPass pass) {
    const VF eps = Splat(s.eps);
    const VF kappa = Splat(pass == kPrimDemosaicGreenRefineA ? 0.00075f * s.white : s.eps);
    const bool variantB = pass == kPrimDemosaicGreenRefineB;
    // Clamped to rows [top + 2, top + H - 2); with H of 4 or less the range is empty and green
    // stays unchanged.
    const int64_t r0 = s.first > s.top + 2 ? s.first : s.top + 2;
    const int64_t r1 = s.end < s.top + s.H - 2 ? s.end : s.top + s.H - 2;
    int32_t* out = s.Results(0);
    for (int64_t r = r0; r < r1; ++r) {
        const int64_t a = RgbSlot(s, r - 1, Reads::kSeamGreen);
        const int64_t b = RgbSlot(s, r, Reads::kSeamGreen);
        const int64_t c = RgbSlot(s, r + 1, Reads::kSeamGreen);
        float* above[2] = {s.RgbLine(a, kGreen, 0), s.RgbLine(a, kGreen, 1)};
        float* here[2] = {s.RgbLine(b, kGreen, 0), s.RgbLine(b, kGreen, 1)};
        float* below[2] = {s.RgbLine(c, kGreen, 0), s.RgbLine(c, kGreen, 1)};
        const int p = pass == kPrimDemosaicGradient ? s.SiteParity(r) : 1 - s.SiteParity(r);
        // Sites whose columns lie in [left + 2, left + W - 2).
        const int64_t j0 = 1;
        // With W = 10 and p = 0 this is 4, so sites 1 to 3 run at columns 2, 4 and 6, below W - 2
        // = 8.
        const int64_t j1 = (s.W - 1 - p) / 2;
        if (j1 <= j0) continue;
        const Neighbourhood g = Around(above, here, below, p);
        if (pass == kPrimDemosaicGradient) {
            // W and E have the other parity, which this pass does not write in this row, so the
            // sites of a row do not depend on each other and can be computed before storing.
            for (int64_t j = j0; j < j1; j += kLanes) StoreI(out + j, Trunc(GradientAtSite(eps, g, j)));
        } else {
            for (int64_t j = j0; j < j1; j += kLanes) StoreI(out + j, Trunc(RefineAtSite(eps, kappa, variantB, g, j)));
        }
        // The row below reads this row's new values.
        float* line = here[p] + 2;
        uint16_t* o = s.RgbRow(r) + 3 * p + 1;
        for (int64_t j = j0; j < j1; ++j) {
            // The ring is updated along with the image because the row's tag still matches and the
            // next iteration takes it from there. Using the integer result makes the line hold
            // exactly what the image does.
            line[j] = static_cast<float>(out[j]);
            o[6 * j] = static_cast<uint16_t>(out[j]);
        }
    }
}

// ---- Passes 4 to 6 --------------------------------------------------------

// Lanes of sites j.. at columns left + par + 2j that take the border formulas.
inline VI BorderLanes(const Band& s, bool borderRow, int par, int64_t j) {
    if (borderRow) return ~VI{};
    const VF col = Splat(static_cast<float>(par + 2 * j)) + Splat(2.0f) * Iota();
    // With W = 100 this marks columns 0, 1 and 99.
    return (col < Splat(2.0f)) | (col > Splat(static_cast<float>(s.W - 2)));
}

inline bool BorderRow(const Band& s, int64_t r) { return r < s.top + 2 || r > s.top + s.H - 2; }

inline VF Clip(VF v, VF white) { return Min(Max(v, Splat(0.0f)), white); }

// Fills the missing red or blue at blue and red sites from the four diagonal raw samples. It reads
// green from the image, so the green passes must be finished on the rows next to the band too.
void DiagonalPass(Band& s) {
    const VF eta = Splat(s.eta), white = Splat(s.white), one = Splat(1.0f), half = Splat(0.5f);
    int32_t* out = s.Results(0);
    for (int64_t r = s.first; r < s.end; ++r) {
        int64_t raw[5];
        for (int i = 0; i < 5; ++i) raw[i] = s.RawSlot(r - 2 + i);
        const int64_t a = RgbSlot(s, r - 1, Reads::kGreen);
        const int64_t b = RgbSlot(s, r, Reads::kGreen);
        const int64_t c = RgbSlot(s, r + 1, Reads::kGreen);
        const int p = s.SiteParity(r);
        float* gAbove[2] = {s.RgbLine(a, kGreen, 0), s.RgbLine(a, kGreen, 1)};
        float* gHere[2] = {s.RgbLine(b, kGreen, 0), s.RgbLine(b, kGreen, 1)};
        float* gBelow[2] = {s.RgbLine(c, kGreen, 0), s.RgbLine(c, kGreen, 1)};
        const Neighbourhood g = Around(gAbove, gHere, gBelow, p);
        float* xAbove[2] = {s.RawLine(raw[1], 0), s.RawLine(raw[1], 1)};
        float* xHere[2] = {s.RawLine(raw[2], 0), s.RawLine(raw[2], 1)};
        float* xBelow[2] = {s.RawLine(raw[3], 0), s.RawLine(raw[3], 1)};
        const Neighbourhood x = Around(xAbove, xHere, xBelow, p);
        // Green photosites next to each diagonal, two rows up and down.
        float* gAbove2[2] = {s.RawLine(raw[0], 0), s.RawLine(raw[0], 1)};
        float* gBelow2[2] = {s.RawLine(raw[4], 0), s.RawLine(raw[4], 1)};
        // Raw rows r - 2 and r + 2 exist outside the inner area as well, unlike image rows; just
        // the four diagonals of this set are used.
        const Neighbourhood gb = Around(gAbove2, xHere, gBelow2, p);
        const bool borderRow = BorderRow(s, r);
        const int64_t sites = (s.W - p + 1) / 2;
        for (int64_t j = 0; j < sites; j += kLanes) {
            const VI border = BorderLanes(s, borderRow, p, j);
            const VF Gc = Load(g.C + j);
            const VF gNW = Sel(border, Load(gb.NW + j), Load(g.NW + j));
            const VF gNE = Sel(border, Load(gb.NE + j), Load(g.NE + j));
            const VF gSW = Sel(border, Load(gb.SW + j), Load(g.SW + j));
            const VF gSE = Sel(border, Load(gb.SE + j), Load(g.SE + j));
            // A neighbour whose green is close to the centre's counts more; eta caps a weight at
            // 2048 / white.
            const VF wNW = one / (Abs(gNW - Gc) + eta), wNE = one / (Abs(gNE - Gc) + eta),
                     wSW = one / (Abs(gSW - Gc) + eta), wSE = one / (Abs(gSE - Gc) + eta);
            const VF inv = one / (((wNW + wNE) + wSW) + wSE);
            const VF nNW = wNW * inv, nNE = wNE * inv, nSW = wSW * inv, nSE = wSE * inv;
            // Weighted mean of the diagonal samples plus half the weighted green difference. With
            // green 100 at the centre and 80 at the four diagonals, 10 is added.
            const VF v =
                (((nNW * Load(x.NW + j) + nNE * Load(x.NE + j)) + nSW * Load(x.SW + j)) + nSE * Load(x.SE + j)) +
                half * ((((nNW * (Gc - gNW) + nNE * (Gc - gNE)) + nSW * (Gc - gSW)) + nSE * (Gc - gSE)));
            StoreI(out + j, Trunc(Clip(v, white)));
        }
        const int other = s.BlueRow(r) ? kRed : kBlue;
        uint16_t* o = s.RgbRow(r) + 3 * p + other;
        for (int64_t j = 0; j < sites; ++j) o[6 * j] = static_cast<uint16_t>(out[j]);
    }
}

// Fills red and blue at the green sites. One colour lies left and right as raw samples, the other
// above and below; the remaining pairs are those DiagonalPass stored, so that pass must come
// first.
void AxialPass(Band& s) {
    const VF eta = Splat(s.eta), white = Splat(s.white), one = Splat(1.0f), half = Splat(0.5f);
    int32_t* red = s.Results(0);
    int32_t* blue = s.Results(1);
    for (int64_t r = s.first; r < s.end; ++r) {
        int64_t raw[3];
        for (int i = 0; i < 3; ++i) raw[i] = s.RawSlot(r - 1 + i);
        const int64_t a = RgbSlot(s, r - 1, Reads::kAxial);
        const int64_t b = RgbSlot(s, r, Reads::kAxial);
        const int64_t c = RgbSlot(s, r + 1, Reads::kAxial);
        const int p = 1 - s.SiteParity(r);
        auto around = [&](int ch) {
            float* above[2] = {s.RgbLine(a, ch, 0), s.RgbLine(a, ch, 1)};
            float* here[2] = {s.RgbLine(b, ch, 0), s.RgbLine(b, ch, 1)};
            float* below[2] = {s.RgbLine(c, ch, 0), s.RgbLine(c, ch, 1)};
            return Around(above, here, below, p);
        };
        const Neighbourhood g = around(kGreen), rd = around(kRed), bl = around(kBlue);
        float* xAbove[2] = {s.RawLine(raw[0], 0), s.RawLine(raw[0], 1)};
        float* xHere[2] = {s.RawLine(raw[1], 0), s.RawLine(raw[1], 1)};
        float* xBelow[2] = {s.RawLine(raw[2], 0), s.RawLine(raw[2], 1)};
        const Neighbourhood x = Around(xAbove, xHere, xBelow, p);
        const bool redRow = !s.BlueRow(r);
        const bool borderRow = BorderRow(s, r);
        const int64_t sites = (s.W - p + 1) / 2;
        for (int64_t j = 0; j < sites; j += kLanes) {
            const VI border = BorderLanes(s, borderRow, p, j);
            const VF xN = Load(x.N + j), xS = Load(x.S + j), xW = Load(x.W + j), xE = Load(x.E + j);
            const VF vertical = (xN + xS) * half, horizontal = (xW + xE) * half;

            const VF Gc = Load(g.C + j), gS = Load(g.S + j), gN = Load(g.N + j), gW = Load(g.W + j), gE = Load(g.E + j);
            const VF wS = one / (Abs(gS - Gc) + eta), wN = one / (Abs(gN - Gc) + eta), wW = one / (Abs(gW - Gc) + eta),
                     wE = one / (Abs(gE - Gc) + eta);
            const VF inv = one / (((wS + wN) + wW) + wE);
            const VF nS = wS * inv, nN = wN * inv, nW = wW * inv, nE = wE * inv;
            const VF kappa = half * ((((nS * (Gc - gS) + nN * (Gc - gN)) + nW * (Gc - gW)) + nE * (Gc - gE)));
            VF vr, vb;
            if (redRow) {
                // In a red row W and E are red photosites and N and S blue ones, so red above and
                // below comes from the image, as does blue left and right.
                vr = (((nS * Load(rd.S + j) + nN * Load(rd.N + j)) + nW * xW) + nE * xE) + kappa;
                vb = (((nS * xS + nN * xN) + nW * Load(bl.W + j)) + nE * Load(bl.E + j)) + kappa;
            } else {
                vr = (((nS * xS + nN * xN) + nW * Load(rd.W + j)) + nE * Load(rd.E + j)) + kappa;
                vb = (((nS * Load(bl.S + j) + nN * Load(bl.N + j)) + nW * xW) + nE * xE) + kappa;
            }
            // Border lanes average the two raw neighbours of each colour, which needs no image
            // rows beyond the edge.
            vr = Sel(border, redRow ? horizontal : vertical, Clip(vr, white));
            vb = Sel(border, redRow ? vertical : horizontal, Clip(vb, white));
            StoreI(red + j, Trunc(vr));
            StoreI(blue + j, Trunc(vb));
        }
        uint16_t* o = s.RgbRow(r) + 3 * p;
        for (int64_t j = 0; j < sites; ++j) {
            o[6 * j] = static_cast<uint16_t>(red[j]);
            o[6 * j + 2] = static_cast<uint16_t>(blue[j]);
        }
    }
}

// Rewrites the measured red or blue at its own site as a mean with its neighbours in that colour.
// Passes 4 and 5 fill those neighbours and, with red and blue rows alternating, this pass does not
// write them, so row order does not matter.
void FinalPass(Band& s) {
    const VF eta = Splat(s.eta), half = Splat(0.5f);
    int32_t* out = s.Results(0);
    for (int64_t r = s.first; r < s.end; ++r) {
        const int64_t rawSlot = s.RawSlot(r);
        const int64_t a = RgbSlot(s, r - 1, Reads::kFinal);
        const int64_t b = RgbSlot(s, r, Reads::kFinal);
        const int64_t c = RgbSlot(s, r + 1, Reads::kFinal);
        const int p = s.SiteParity(r);
        const int ch = s.BlueRow(r) ? kBlue : kRed;
        float* above[2] = {s.RgbLine(a, ch, 0), s.RgbLine(a, ch, 1)};
        float* here[2] = {s.RgbLine(b, ch, 0), s.RgbLine(b, ch, 1)};
        float* below[2] = {s.RgbLine(c, ch, 0), s.RgbLine(c, ch, 1)};
        const Neighbourhood n = Around(above, here, below, p);
        const float* own = s.RawLine(rawSlot, p) + 2;
        const bool borderRow = BorderRow(s, r);
        const int64_t sites = (s.W - p + 1) / 2;
        for (int64_t j = 0; j < sites; j += kLanes) {
            const VI border = BorderLanes(s, borderRow, p, j);
            const VF C = Load(n.C + j), N = Load(n.N + j), S = Load(n.S + j), W = Load(n.W + j), E = Load(n.E + j),
                     NW = Load(n.NW + j), NE = Load(n.NE + j), SW = Load(n.SW + j), SE = Load(n.SE + j);
            const VF dV = Abs(C - (N + S) * half) + eta;
            const VF dH = Abs(C - (W + E) * half) + eta;
            const VF dD1 = Abs(C - (NW + SE) * half) + eta;
            const VF dD2 = Abs(C - (NE + SW) * half) + eta;
            const VI zero = (dD1 < Min(dH, dV)) | (dD2 < Min(Min(dD1, dH), dV));
            const VI plus = ~zero & (dH >= dV);
            const VI minus = ~zero & ~(dH >= dV);
            const VF L = Min(Min(Min(dV, dH), dD1), dD2);
            // K compares the two axes: dV = 2 and dH = 4 give 2 * 0.5 / 4 + 0.5 = 0.75. The
            // vertical weight is then divided by 0.75 and the horizontal one multiplied by it, so
            // the smoother axis gains.
            const VF K = (dV * half) / dH + half;
            const VF dVp = dV * K;
            // Unless a diagonal is strictly smoothest, L is the smaller of dV and dH, and the
            // scaling gives the centre the weight of the better axis: in the case above 2 * 0.75 =
            // 1.5, equal to dVp.
            const VF Lp = Sel(plus, L * K, Sel(minus, L / K, L));
            const VF wV = eta / dVp;
            const VF wH = (K * eta) / dH;
            const VF wC = eta / Lp;
            // The weights are positive, so the mean stays within the range of its inputs and needs
            // no clipping. Border sites take the raw sample back instead.
            const VF v = (((wV * (N + S)) * half + (wH * (W + E)) * half) + wC * C) / ((wV + wH) + wC);
            StoreI(out + j, Trunc(Sel(border, Load(own + j), v)));
        }
        uint16_t* o = s.RgbRow(r) + 3 * p + ch;
        for (int64_t j = 0; j < sites; ++j) o[6 * j] = static_cast<uint16_t>(out[j]);
    }
}

}  // namespace
}  // namespace PRIM_NS

// Runs one pass on one band. Passes build on each other in the image: green, its refinements, the
// missing colours, then the final smoothing. Rows beside the band must have finished the preceding
// pass before this one starts.
extern "C" PrimStatus PRIM_FN(primDemosaicBandPass16u)(const PrimDemosaicBand* band, PrimDemosaicPass pass) {
    using namespace PRIM_NS;
    if (!band || !band->raw || !band->rgb || !band->scratch) return kPrimErrNullPointer;
    // A white of 0 is refused because eps and eta would be 0 and 1 / white infinite.
    if (pass < kPrimDemosaicGreenA || pass > kPrimDemosaicFinal || band->white == 0) return kPrimErrBadArgument;
    if (band->innerWidth < 1 || band->innerHeight < 1) return kPrimErrSize;

    Band s;
    s.b = band;
    s.raw = band->raw;
    s.rgb = band->rgb;
    s.rawWidth = band->rawWidth;
    s.W = band->innerWidth;
    s.H = band->innerHeight;
    s.left = band->left;
    s.top = band->top;
    // Clips the band to the inner area; an empty result is a success that touches neither scratch
    // nor image.
    s.first = band->firstRow > s.top ? band->firstRow : s.top;
    s.end = band->endRow < s.top + s.H ? band->endRow : s.top + s.H;
    if (s.first >= s.end) return kPrimOk;
    s.hl = demosaic_layout::LineFloats(s.W);
    // scratch must hold the bytes primDemosaicScratchSize reports for this width. Bands running at
    // the same time each need their own, since the lines are rewritten row by row.
    s.lines = static_cast<float*>(band->scratch);
    s.word = band->cfaPattern;
    s.white = static_cast<float>(band->white);
    s.eps = 0.0005f * s.white;
    s.eta = s.white / 2048.0f;
    for (int64_t& t : s.rgbTag) t = INT64_MIN;
    for (int64_t& t : s.rawTag) t = INT64_MIN;
    // Lanes past a row's last site read these lines too; zeros keep them finite.
    std::memset(s.lines, 0, static_cast<size_t>(demosaic_layout::ScratchBytes(s.W)));

    switch (pass) {
        case kPrimDemosaicGreenA:
        case kPrimDemosaicGreenB: GreenPass(s, pass == kPrimDemosaicGreenB); break;
        case kPrimDemosaicGradient:
        case kPrimDemosaicGreenRefineA:
        case kPrimDemosaicGreenRefineB: GreenInPlacePass(s, pass); break;
        case kPrimDemosaicDiagonal: DiagonalPass(s); break;
        case kPrimDemosaicAxial: AxialPass(s); break;
        default: FinalPass(s); break;
    }
    return kPrimOk;
}
