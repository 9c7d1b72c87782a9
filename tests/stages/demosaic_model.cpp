/*
 * Turns a Bayer mosaic into interleaved RGB with plain scalar float arithmetic, giving reference
 * pixels that the tests compare for exact equality. ModelDemosaic cuts the rows into bands and
 * runs six passes in order, each building on what the earlier ones left in the image. Pass 1 fills
 * green, passes 2 and 3 refine it in place, pass 4 adds the opposite colour at red and blue sites,
 * pass 5 adds red and blue at green sites, and pass 6 smooths each red or blue site's own colour.
 * Because the comparison is exact, regrouping a sum or changing a constant's precision can alter
 * the result.
 */
#include "tests/stages/demosaic_model.h"

#include <algorithm>
#include <cmath>

// The word holds sixteen two-bit colours, eight rows of two columns: 0 red, 1 green, 2 blue. Row
// 3, column 5 gives k = 7, so bits 14 and 15. Row and column count from the raw image's corner,
// not the inner area's, and must not be negative.
int ModelColor(uint32_t word, int64_t row, int64_t col) {
    const int k = static_cast<int>(2 * (row % 8) + col % 2);
    return static_cast<int>((word >> (2 * k)) & 3);
}

// The cut is part of the result, since passes 2 and 3 treat a band's first row differently. With
// 4000 rows, top 3 and 16 threads, u is 250 and n is 16: a band of 253 rows, fourteen of 254 and a
// last one of 191.
std::vector<ModelBand> ModelBands(int32_t top, int32_t innerHeight, int32_t threads) {
    const int32_t t = std::max(threads, 3);
    int32_t u = innerHeight / t;
    u -= u % 2;
    u = std::max(u, 32);
    const int32_t n = std::max(innerHeight / u, 1);
    std::vector<ModelBand> bands;
    int32_t first = top;
    const int32_t innerEnd = top + innerHeight;
    for (int32_t i = 0; i < n; ++i) {
        int32_t end = innerEnd;
        if (i < n - 1) {
            // An end that is not clamped falls on an even raw row. The three extra rows use up the
            // area early, so trailing bands can be empty: 320 rows with u = 32 give n = 10, but
            // nine bands already reach the end.
            end = first + u + 3;
            if (end % 2) ++end;
            end = std::min(end, innerEnd);
        }
        bands.push_back({first, end});
        first = end;
    }
    return bands;
}

namespace {

// Truncates toward zero instead of rounding, so 2999.9 is stored as 2999.
uint16_t Store(float v) { return static_cast<uint16_t>(static_cast<int32_t>(v)); }

float Clip(float v, float white) { return v < 0.0f ? 0.0f : (v > white ? white : v); }

// Rows and columns here are raw image coordinates. The two floors, eps and eta, scale with white
// and keep the divisors below above zero, which needs a white level above zero.
struct Frame {
    const ModelMosaic& m;
    float white, eps, eta;

    explicit Frame(const ModelMosaic& mosaic)
        : m(mosaic),
          white(static_cast<float>(mosaic.white)),
          eps(0.0005f * static_cast<float>(mosaic.white)),
          eta(static_cast<float>(mosaic.white) / 2048.0f) {}

    float Raw(int64_t r, int64_t c) const { return m.raw[r * m.rawWidth + c]; }
    // Valid only for sites of the inner area, because the RGB image has no margins; Raw also
    // reaches the margins.
    int64_t Index(int64_t r, int64_t c, int ch) const { return ((r - m.top) * m.innerWidth + (c - m.left)) * 3 + ch; }
    int Color(int64_t r, int64_t c) const { return ModelColor(m.word, r, c); }
    bool RedOrBlue(int64_t r, int64_t c) const { return Color(r, c) != 1; }
    // The pattern repeats every two columns, so two lookups settle the whole row, even when the
    // inner area is one column wide.
    bool BlueRow(int64_t r) const { return Color(r, m.left) == 2 || Color(r, m.left + 1) == 2; }
    // Covers the first two rows and columns but only the last one. With left 2 and width 8,
    // columns 2, 3 and 9 are border. Any other site has its eight neighbours inside the RGB image.
    bool Border(int64_t r, int64_t c) const {
        return c < m.left + 2 || c > m.left + m.innerWidth - 2 || r < m.top + 2 || r > m.top + m.innerHeight - 2;
    }
};

// Estimates green at a red or blue site as the sample plus a weighted mean of four directional
// colour differences. It reads raw samples two sites away, so the mosaic needs margins of at least
// two.
float GreenEstimate(const Frame& f, bool methodB, int64_t r, int64_t c) {
    const float C = f.Raw(r, c);
    const float N = f.Raw(r - 1, c), S = f.Raw(r + 1, c), W = f.Raw(r, c - 1), E = f.Raw(r, c + 1);
    const float N2 = f.Raw(r - 2, c), S2 = f.Raw(r + 2, c), W2 = f.Raw(r, c - 2), E2 = f.Raw(r, c + 2);
    // Either pair makes the weights of C and the far sample sum to minus one, so a flat area gives
    // exactly green minus colour: C = N2 = 100 and N = 140 give dN = 40.
    const float a = methodB ? -0.5f : -0.25f;
    const float b = methodB ? -0.25f : -0.375f;
    const float eps = f.eps, white = f.white;

    const float dN = (a * C + N) + b * (C + N2);
    const float dS = (a * C + S) + b * (C + S2);
    const float dW = (a * C + W) + b * (C + W2);
    const float dE = (a * C + E) + b * (C + E2);
    const float G0 = C + 0.25f * (dN + dS + dW + dE);
    const float M = 0.2f * (N2 + E2 + C + W2 + S2);
    // Avoids dividing by a zero mean. If the five samples of this colour are all zero, G0 is the
    // plain mean of the four green neighbours, returned without the clip to white.
    if (M <= 0.0f || G0 <= 0.0f) return G0 > 0.0f ? G0 : 0.0f;

    // rho scales this colour to the level of green, so the far samples can be compared with the
    // green estimate at the centre.
    const float rho = G0 / M;
    const float Gc = rho * C;
    const float X[4] = {N, S, W, E};
    const float Y[4] = {N2, S2, W2, E2};
    float u[4], v[4];
    for (int k = 0; k < 4; ++k) {
        u[k] = std::fabs(Gc - X[k]);
        v[k] = std::fabs(Gc - rho * Y[k]);
    }
    const float m1 = std::min({u[0], u[1], u[2], u[3]});
    const float m2 = std::min({v[0], v[1], v[2], v[3]});
    // Takes off only 0.66 of the two minima, which keeps every cost at or above zero and the
    // weight divisors at or above eps.
    const float o = -0.66f * (m1 + m2);
    float gV = std::fabs(N - S), gH = std::fabs(W - E);
    float cost[4];
    for (int k = 0; k < 4; ++k) cost[k] = 0.66f * (u[k] + v[k] + o) + std::min(gV, gH);
    float V = cost[0] + cost[1], H = cost[2] + cost[3];

    // The gradients and the costs prefer different directions, so both directions get the mean
    // gradient. With gV = 10, gH = 30, V = 50 and H = 40, both gradients become 20. The equal
    // gradients then make t zero and the ratio 1.
    if ((gH > gV && V > H) || (gH < gV && V < H)) {
        const float mean = (gV + gH) * 0.5f;
        gV = mean;
        gH = mean;
        V += mean;
        H += mean;
    } else {
        V += gV;
        H += gH;
    }
    if (V == H) {
        cost[0] += gV;
        cost[1] += gV;
        cost[2] += gH;
        cost[3] += gH;
    } else {
        float ratio = (V + eps) / (H + eps);
        const float d = std::fabs(gV - gH);
        if (d < 0.025f * white) {
            // t runs from 0 for equal gradients towards 1 at the threshold. It fades the ratio
            // towards 1 and lifts the smaller gradient towards the larger, so a slight difference
            // hardly favours a direction.
            const float t = d * 40.0f * (1.0f / white);
            ratio = ratio * t + (1.0f - t);
            if (gV <= gH)
                gV = t * gV + (1.0f - t) * gH;
            else
                gH = t * gH + (1.0f - t) * gV;
        }
        cost[0] += gV;
        cost[1] += gV;
        cost[2] += gH;
        cost[3] += gH;
        // Only the dearer direction is made dearer; the other keeps its costs.
        if (ratio > 1.0f) {
            cost[0] *= ratio;
            cost[1] *= ratio;
        } else if (ratio < 1.0f) {
            const float inverse = 1.0f / ratio;
            cost[2] *= inverse;
            cost[3] *= inverse;
        }
    }
    float w[4];
    for (int k = 0; k < 4; ++k) w[k] = eps / (cost[k] + eps);
    const float green = C + (w[0] * dN + w[1] * dS + w[2] * dW + w[3] * dE) / (w[0] + w[1] + w[2] + w[3]);
    return Clip(green, white);
}

// Measured samples are copied unclipped and may exceed white. The channels not written here stay
// zero until passes 4 and 5 fill them.
void Pass1(const Frame& f, bool methodB, const ModelBand& band, std::vector<uint16_t>& rgb) {
    const ModelMosaic& m = f.m;
    for (int64_t r = band.first; r < band.end; ++r)
        for (int64_t c = m.left; c < m.left + m.innerWidth; ++c) {
            const uint16_t sample = m.raw[r * m.rawWidth + c];
            const int color = f.Color(r, c);
            if (color == 1) {
                rgb[f.Index(r, c, 1)] = sample;
            } else {
                rgb[f.Index(r, c, color)] = sample;
                rgb[f.Index(r, c, 1)] = Store(GreenEstimate(f, methodB, r, c));
            }
        }
}

// Smooths green at a red or blue site along the diagonals. Vertical and horizontal share one
// weight, wA, which goes to C itself, so structure along the axes leaves the value mostly
// unchanged.
float Pass2Site(const Frame& f, float C, float N, float S, float W, float E, float NW, float NE, float SW, float SE) {
    const float eps = f.eps;
    const float D1 =
        std::fabs(C - (NW + SE) * 0.5f) + 0.175f * (std::fabs(NW - SE) + std::fabs(C - NW) + std::fabs(C - SE));
    const float D2 =
        std::fabs(C - (NE + SW) * 0.5f) + 0.175f * (std::fabs(NE - SW) + std::fabs(C - NE) + std::fabs(C - SW));
    const float V = std::fabs(C - (N + S) * 0.5f) + 0.175f * (std::fabs(N - S) + std::fabs(C - N) + std::fabs(C - S));
    const float H = std::fabs(C - (W + E) * 0.5f) + 0.175f * (std::fabs(W - E) + std::fabs(C - W) + std::fabs(C - E));
    const float m = std::min({D1, D2, V, H});
    const float w1 = eps / (D1 - m + eps);
    const float w2 = eps / (D2 - m + eps);
    const float wA = eps / (std::min(V, H) - m + eps);
    // Interpolates between the two ends, leaning to the one closer to C. C = 100, NW = 130 and SE
    // = 110 give p = 30, q = 10 and e1 = 115. The equal case also avoids 0 / 0 when both ends
    // match C.
    float p = std::fabs(C - NW), q = std::fabs(C - SE);
    float e1;
    if (q < p)
        e1 = SE + (NW - SE) * q / (p + q);
    else if (p < q)
        e1 = NW + (SE - NW) * p / (p + q);
    else
        e1 = (NW + SE) * 0.5f;
    p = std::fabs(C - NE);
    q = std::fabs(C - SW);
    float e2;
    if (q < p)
        e2 = SW + (NE - SW) * q / (p + q);
    else if (p < q)
        e2 = NE + (SW - NE) * p / (p + q);
    else
        e2 = (NE + SW) * 0.5f;
    return (0.5f * (w1 * (C + e1) + w2 * (C + e2)) + wA * C) / (w1 + w2 + wA);
}

float Pass3Site(const Frame& f, bool methodB, float C, float N, float S, float W, float E, float NW, float NE, float SW,
                float SE) {
    const float eps = f.eps;
    const float kappa = methodB ? eps : 0.00075f * f.white;
    const float dmin = std::min({std::fabs(C - N), std::fabs(C - S), std::fabs(C - W), std::fabs(C - E),
                                 std::fabs(C - NW), std::fabs(C - NE), std::fabs(C - SW), std::fabs(C - SE)});
    const float dv = std::fabs(C - (N + S) * 0.5f);
    const float dh = std::fabs(C - (W + E) * 0.5f);
    // Only the direction that fits C worse is penalised, by the excess; on a tie neither is.
    const float pv = dv >= dh ? dv - dh : 0.0f;
    const float ph = dh > dv ? dh - dv : 0.0f;
    const float wN = eps / (std::fabs(C - N) + pv + eps);
    const float wS = eps / (std::fabs(C - S) + pv + eps);
    const float wW = eps / (std::fabs(C - W) + ph + eps);
    const float wE = eps / (std::fabs(C - E) + ph + eps);
    const float wC = kappa / (dmin + eps);
    float c = C;
    // On a tie both lines run, and the second starts from the c the first has changed. In method
    // A, C = 100 with four neighbours of 120 gives 110, then 115. The constant 0.3333f is slightly
    // under a third, which truncation can make visible in the stored value.
    if (dv <= dh) c = methodB ? (N + S + c) * 0.3333f : ((N + S) * 0.5f + c) * 0.5f;
    if (dh <= dv) c = methodB ? (W + E + c) * 0.3333f : ((W + E) * 0.5f + c) * 0.5f;
    return (wC * c + wN * N + wS * S + wW * W + wE * E) / (wN + wS + wW + wE + wC);
}

// Passes 2 and 3, band after band; `before` is the image before the pass.
void GreenInPlace(const Frame& f, int pass, bool methodB, const std::vector<ModelBand>& bands,
                  std::vector<uint16_t>& rgb) {
    const ModelMosaic& m = f.m;
    // Bands must run in ascending order: the row below a band is read from rgb and has to be
    // unrefined still, while the row above its first row comes from this copy. Each band therefore
    // gives the same pixels as if it ran alone.
    const std::vector<uint16_t> before = rgb;
    for (const ModelBand& band : bands) {
        // The outer two rows and columns keep their green from pass 1. An area under five rows or
        // columns has no site to refine.
        const int64_t r0 = std::max<int64_t>(band.first, m.top + 2);
        const int64_t r1 = std::min<int64_t>(band.end, m.top + m.innerHeight - 2);
        const int64_t c0 = m.left + 2, c1 = m.left + m.innerWidth - 2;
        for (int64_t r = r0; r < r1; ++r) {
            // The row above: refined when it belongs to this band.
            const std::vector<uint16_t>& above = r - 1 >= band.first ? rgb : before;
            for (int64_t c = c0; c < c1; ++c) {
                // Sites of one pass never touch along a row or column, so only the diagonal
                // neighbours above can already be refined.
                const bool site = pass == 2 ? f.RedOrBlue(r, c) : !f.RedOrBlue(r, c);
                if (!site) continue;
                auto g = [&](const std::vector<uint16_t>& img, int64_t rr, int64_t cc) {
                    return static_cast<float>(img[f.Index(rr, cc, 1)]);
                };
                const float C = g(rgb, r, c), N = g(above, r - 1, c), S = g(rgb, r + 1, c), W = g(rgb, r, c - 1),
                            E = g(rgb, r, c + 1), NW = g(above, r - 1, c - 1), NE = g(above, r - 1, c + 1),
                            SW = g(rgb, r + 1, c - 1), SE = g(rgb, r + 1, c + 1);
                const float v = pass == 2 ? Pass2Site(f, C, N, S, W, E, NW, NE, SW, SE)
                                          : Pass3Site(f, methodB, C, N, S, W, E, NW, NE, SW, SE);
                rgb[f.Index(r, c, 1)] = Store(v);
            }
        }
    }
}

// Fills blue at red sites and red at blue sites from the four diagonal raw samples, weighting
// those whose green is closest to the centre's.
void Pass4(const Frame& f, const ModelBand& band, const std::vector<uint16_t>& in, std::vector<uint16_t>& out) {
    const ModelMosaic& m = f.m;
    auto G = [&](int64_t r, int64_t c) { return static_cast<float>(in[f.Index(r, c, 1)]); };
    for (int64_t r = band.first; r < band.end; ++r)
        for (int64_t c = m.left; c < m.left + m.innerWidth; ++c) {
            if (!f.RedOrBlue(r, c)) continue;
            const float X[4] = {f.Raw(r - 1, c - 1), f.Raw(r - 1, c + 1), f.Raw(r + 1, c - 1), f.Raw(r + 1, c + 1)};
            const float Gc = G(r, c);
            float Gk[4];
            // Green estimates do not exist outside the inner area, so the border takes measured
            // green two rows up and down, which relies on the margins.
            if (f.Border(r, c)) {
                Gk[0] = f.Raw(r - 2, c - 1);
                Gk[1] = f.Raw(r - 2, c + 1);
                Gk[2] = f.Raw(r + 2, c - 1);
                Gk[3] = f.Raw(r + 2, c + 1);
            } else {
                Gk[0] = G(r - 1, c - 1);
                Gk[1] = G(r - 1, c + 1);
                Gk[2] = G(r + 1, c - 1);
                Gk[3] = G(r + 1, c + 1);
            }
            float w[4];
            for (int k = 0; k < 4; ++k) w[k] = 1.0f / (std::fabs(Gk[k] - Gc) + f.eta);
            const float inverse = 1.0f / (w[0] + w[1] + w[2] + w[3]);
            float n[4];
            for (int k = 0; k < 4; ++k) n[k] = w[k] * inverse;
            // Adds half the green difference to the weighted colour: X all 200, Gk all 100 and Gc
            // 120 give 210.
            const float v =
                n[0] * X[0] + n[1] * X[1] + n[2] * X[2] + n[3] * X[3] +
                0.5f * (n[0] * (Gc - Gk[0]) + n[1] * (Gc - Gk[1]) + n[2] * (Gc - Gk[2]) + n[3] * (Gc - Gk[3]));
            const int other = f.Color(r, c) == 0 ? 2 : 0;
            out[f.Index(r, c, other)] = Store(Clip(v, f.white));
        }
}

// Fills red and blue at green sites. One of them has raw samples left and right, the other above
// and below; the remaining two neighbours of each come from pass 4.
void Pass5(const Frame& f, const ModelBand& band, const std::vector<uint16_t>& in, std::vector<uint16_t>& out) {
    const ModelMosaic& m = f.m;
    auto P = [&](int64_t r, int64_t c, int ch) { return static_cast<float>(in[f.Index(r, c, ch)]); };
    for (int64_t r = band.first; r < band.end; ++r) {
        const bool redRow = !f.BlueRow(r);
        for (int64_t c = m.left; c < m.left + m.innerWidth; ++c) {
            if (f.RedOrBlue(r, c)) continue;
            const float rawN = f.Raw(r - 1, c), rawS = f.Raw(r + 1, c), rawW = f.Raw(r, c - 1), rawE = f.Raw(r, c + 1);
            float red, blue;
            // Border sites take plain means of raw samples, with neither green correction nor
            // clip.
            if (f.Border(r, c)) {
                red = redRow ? (rawW + rawE) * 0.5f : (rawN + rawS) * 0.5f;
                blue = redRow ? (rawN + rawS) * 0.5f : (rawW + rawE) * 0.5f;
            } else {
                const float Gc = P(r, c, 1);
                // In the order S, N, W, E.
                const float Gk[4] = {P(r + 1, c, 1), P(r - 1, c, 1), P(r, c - 1, 1), P(r, c + 1, 1)};
                float w[4];
                // The weights keep the S, N, W, E order of Gk, and the sums below must index them
                // the same way.
                for (int k = 0; k < 4; ++k) w[k] = 1.0f / (std::fabs(Gk[k] - Gc) + f.eta);
                const float inverse = 1.0f / (w[0] + w[1] + w[2] + w[3]);
                float n[4];
                for (int k = 0; k < 4; ++k) n[k] = w[k] * inverse;
                const float kappa =
                    0.5f * (n[0] * (Gc - Gk[0]) + n[1] * (Gc - Gk[1]) + n[2] * (Gc - Gk[2]) + n[3] * (Gc - Gk[3]));
                if (redRow) {
                    red = n[0] * P(r + 1, c, 0) + n[1] * P(r - 1, c, 0) + n[2] * rawW + n[3] * rawE + kappa;
                    blue = n[0] * rawS + n[1] * rawN + n[2] * P(r, c - 1, 2) + n[3] * P(r, c + 1, 2) + kappa;
                } else {
                    red = n[0] * rawS + n[1] * rawN + n[2] * P(r, c - 1, 0) + n[3] * P(r, c + 1, 0) + kappa;
                    blue = n[0] * P(r + 1, c, 2) + n[1] * P(r - 1, c, 2) + n[2] * rawW + n[3] * rawE + kappa;
                }
                red = Clip(red, f.white);
                blue = Clip(blue, f.white);
            }
            out[f.Index(r, c, 0)] = Store(red);
            out[f.Index(r, c, 2)] = Store(blue);
        }
    }
}

// Smooths the measured colour of red and blue sites, using values that passes 4 and 5 put at their
// neighbours.
void Pass6(const Frame& f, const ModelBand& band, const std::vector<uint16_t>& in, std::vector<uint16_t>& out) {
    const ModelMosaic& m = f.m;
    for (int64_t r = band.first; r < band.end; ++r)
        for (int64_t c = m.left; c < m.left + m.innerWidth; ++c) {
            if (!f.RedOrBlue(r, c)) continue;
            const int ch = f.Color(r, c);
            if (f.Border(r, c)) {
                out[f.Index(r, c, ch)] = m.raw[r * m.rawWidth + c];
                continue;
            }
            auto X = [&](int64_t rr, int64_t cc) { return static_cast<float>(in[f.Index(rr, cc, ch)]); };
            const float C = X(r, c), N = X(r - 1, c), S = X(r + 1, c), W = X(r, c - 1), E = X(r, c + 1),
                        NW = X(r - 1, c - 1), NE = X(r - 1, c + 1), SW = X(r + 1, c - 1), SE = X(r + 1, c + 1);
            const float eta = f.eta;
            const float dV = std::fabs(C - (N + S) * 0.5f) + eta;
            const float dH = std::fabs(C - (W + E) * 0.5f) + eta;
            const float dD1 = std::fabs(C - (NW + SE) * 0.5f) + eta;
            const float dD2 = std::fabs(C - (NE + SW) * 0.5f) + eta;
            int s = dH >= dV ? 1 : -1;
            // Zero when a diagonal fits strictly better than both axes. The diagonals are not
            // averaged in; they only lower L, which raises the weight of the centre.
            if (dD1 < std::min(dH, dV) || dD2 < std::min({dD1, dH, dV})) s = 0;
            const float L = std::min({dV, dH, dD1, dD2});
            // Widens the gap between the axes: dV = 30 and dH = 10 give K = 2, so the weights
            // become eta / 60 and eta / 5 instead of three to one. Equal deviations give K = 1.
            const float K = dV * 0.5f / dH + 0.5f;
            const float dVp = dV * K;
            // Unless a diagonal wins, this gives the centre the same weight as the better axis.
            const float Lp = s > 0 ? L * K : (s < 0 ? L / K : L);
            const float wV = eta / dVp;
            const float wH = K * eta / dH;
            const float wC = eta / Lp;
            const float v = (wV * (N + S) * 0.5f + wH * (W + E) * 0.5f + wC * C) / (wV + wH + wC);
            out[f.Index(r, c, ch)] = Store(v);
        }
}

}  // namespace

// Runs one pass, numbered from 1, on an image that already holds the results of the earlier ones.
// Other numbers change nothing.
void ModelPass(const ModelMosaic& m, int pass, bool methodB, const std::vector<ModelBand>& bands,
               std::vector<uint16_t>& rgb) {
    const Frame f(m);
    if (pass == 2 || pass == 3) {
        GreenInPlace(f, pass, methodB, bands, rgb);
        return;
    }
    // Passes 4 to 6 read this frozen copy, so band order and band edges do not affect their
    // pixels.
    const std::vector<uint16_t> in = rgb;
    for (const ModelBand& band : bands) {
        switch (pass) {
            case 1: Pass1(f, methodB, band, rgb); break;
            case 4: Pass4(f, band, in, rgb); break;
            case 5: Pass5(f, band, in, rgb); break;
            case 6: Pass6(f, band, in, rgb); break;
            default: break;
        }
    }
}

// The thread count only selects the band cut; everything runs on the calling thread. It has to
// match the budget of the run being compared, or green near band edges may differ.
std::vector<uint16_t> ModelDemosaic(const ModelMosaic& m, bool methodB, int32_t threads) {
    std::vector<uint16_t> rgb(static_cast<size_t>(m.innerWidth) * m.innerHeight * 3, 0);
    const std::vector<ModelBand> bands = ModelBands(m.top, m.innerHeight, threads);
    for (int pass = 1; pass <= 6; ++pass) ModelPass(m, pass, methodB, bands, rgb);
    return rgb;
}
