// The Wiener filter's plain models: a scalar model of the row kernels in the
// order of operations they fix, the run with a given noise value built on it,
// and a double model of the filter's formula.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/prims/deconv/deconv_test_support.h"

namespace wienermodel {

using namespace deconvtest;

constexpr float kTiny = 1.1920929e-07f;  // 2^-23

// The source region of a case: (width + maskW - 1) x (height + maskH - 1) floats, rows
// `cols` floats apart; the ROI starts maskW - 1 - x columns and maskH - 1 - y rows in.
struct Case {
    int width, height, maskW, maskH, ax, ay;
    int64_t cols() const { return width + maskW - 1; }
    int64_t rows() const { return height + maskH - 1; }
    int64_t roiOffset() const { return int64_t(maskH - 1 - ay) * cols() + (maskW - 1 - ax); }
    std::string name() const {
        return std::to_string(width) + "x" + std::to_string(height) + " mask " + std::to_string(maskW) + "x" +
               std::to_string(maskH) + " anchor " + std::to_string(ax) + "," + std::to_string(ay);
    }
};

inline std::vector<float> randomRegion(const Case& c, uint64_t seed) {
    Rng rng(seed);
    std::vector<float> g(size_t(c.cols() * c.rows()));
    for (float& v : g) v = rng.uniform(0.f, 1.f);
    return g;
}

// ---- Scalar model of the row kernels, in the order of operations they fix ----

inline float rcpEstimate(float v) { return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(v))); }
inline float maxps(float d, float p) { return d > p ? d : p; }  // a NaN gives the second

// Window sums S and Q of every output (row-major, height x width) from the region g
// (row i, column c at g[i * cols + c]), first row and row-to-row steps as the
// kernels take them.
inline void modelSums(const float* g, int64_t cols, int maskW, int maskH, int width, int height, std::vector<float>& S,
                      std::vector<float>& Q) {
    auto x = [&](int64_t i, int64_t c) { return g[i * cols + c]; };
    S.assign(size_t(width) * height, 0.f);
    Q.assign(size_t(width) * height, 0.f);
    auto direct = [&](int j) {
        float s = 0.f, q = 0.f;
        for (int i = 0; i < maskH; ++i)
            for (int c = j; c < j + maskW; ++c) {
                s = s + x(i, c);
                q = q + x(i, c) * x(i, c);
            }
        S[j] = s;
        Q[j] = q;
    };
    if (width < 4) {
        for (int j = 0; j < width; ++j) direct(j);
    } else {
        for (int j = 0; j < 4; ++j) direct(j);
        const int w4 = width / 4 * 4;
        for (int j = 4; j < w4; ++j) {
            float D = 0.f, Dq = 0.f;
            for (int i = 0; i < maskH; ++i) {
                const float l = x(i, j - 1), r = x(i, j - 1 + maskW);
                D = (D - l) + r;
                Dq = (Dq - l * l) + r * r;
            }
            S[j] = S[j - 1] + D;
            Q[j] = Q[j - 1] + Dq;
        }
        for (int j = w4; j < width; ++j) {
            float s = S[j - 1], q = Q[j - 1];
            for (int i = 0; i < maskH; ++i) {
                const float l = x(i, j - 1), r = x(i, j - 1 + maskW);
                s = (s - l) + r;
                q = (q - l * l) + r * r;
            }
            S[j] = s;
            Q[j] = q;
        }
    }
    for (int r = 1; r < height; ++r) {
        const float* s0 = &S[size_t(r - 1) * width];
        const float* q0 = &Q[size_t(r - 1) * width];
        float* s1 = &S[size_t(r) * width];
        float* q1 = &Q[size_t(r) * width];
        auto o = [&](int c) { return x(r - 1, c); };
        auto e = [&](int c) { return x(r - 1 + maskH, c); };
        if (maskW == 3 || maskW == 5) {
            std::vector<float> d(static_cast<size_t>(width + maskW - 1)), dq(d.size());
            for (int c = 0; c < width + maskW - 1; ++c) {
                d[c] = e(c) - o(c);
                dq[c] = e(c) * e(c) - o(c) * o(c);
            }
            for (int j = 0; j < width; ++j) {
                if (maskW == 3) {
                    s1[j] = (d[j] + d[j + 1]) + (d[j + 2] + s0[j]);
                    q1[j] = (dq[j] + dq[j + 1]) + (dq[j + 2] + q0[j]);
                } else {
                    s1[j] = (s0[j] + d[j + 4]) + ((d[j] + d[j + 1]) + (d[j + 2] + d[j + 3]));
                    q1[j] = (q0[j] + dq[j + 4]) + ((dq[j] + dq[j + 1]) + (dq[j + 2] + dq[j + 3]));
                }
            }
        } else {
            float E = 0.f, Eq = 0.f;
            for (int c = 0; c < maskW; ++c) {
                E = (E - o(c)) + e(c);
                Eq = (Eq - o(c) * o(c)) + e(c) * e(c);
            }
            for (int j = 0; j < width; ++j) {
                s1[j] = s0[j] + E;
                q1[j] = q0[j] + Eq;
                if (j < width - 1) {
                    E = E + (((o(j) - o(j + maskW)) + e(j + maskW)) - e(j));
                    Eq = Eq +
                         ((e(j + maskW) * e(j + maskW) - e(j) * e(j)) - (o(j + maskW) * o(j + maskW) - o(j) * o(j)));
                }
            }
        }
    }
}

inline float modelMean(float S, float invN) { return S * invN; }
inline float modelVar(float S, float Q, float invN, float P) { return maxps(Q - (S * S) * invN, P); }
inline float modelExact(float x, float m, float v, float P) { return m + (x - m) * ((v - P) / v); }
inline float modelReciprocal(float x, float m, float v, float P) {
    const float r0 = rcpEstimate(v);
    const float r1 = (r0 + r0) - ((v * r0) * r0);
    return m + ((v - P) * r1) * (x - m);
}
inline bool inBlocksOfEight(int j, int width) { return j < width / 8 * 8; }

// The whole run with a given noise value, as the float model computes it.
inline std::vector<float> modelRun(const Case& c, const std::vector<float>& g, float noise) {
    const float lo = *std::min_element(g.begin(), g.end());
    const float hi = *std::max_element(g.begin(), g.end());
    const float range2 = (hi - lo) * (hi - lo);
    const float P = ((float(c.maskH) * range2) * float(c.maskW)) * noise;
    const float* roi = g.data() + c.roiOffset();
    std::vector<float> out(size_t(c.width) * c.height);
    if (P < kTiny) {
        for (int r = 0; r < c.height; ++r)
            for (int j = 0; j < c.width; ++j) out[size_t(r) * c.width + j] = roi[r * c.cols() + j];
        return out;
    }
    const float invN = 1.0f / float(c.maskW * c.maskH);
    std::vector<float> S, Q;
    modelSums(g.data(), c.cols(), c.maskW, c.maskH, c.width, c.height, S, Q);
    for (int r = 0; r < c.height; ++r)
        for (int j = 0; j < c.width; ++j) {
            const size_t k = size_t(r) * c.width + j;
            const float m = modelMean(S[k], invN), v = modelVar(S[k], Q[k], invN, P);
            const float x = roi[r * c.cols() + j];
            out[k] = inBlocksOfEight(j, c.width) ? modelReciprocal(x, m, v, P) : modelExact(x, m, v, P);
        }
    return out;
}

// m + (v - P) / v * (x - m) over the anchored windows, in double; also the
// mean over all outputs of N * local variance (each floored at 0).
struct DoubleModel {
    std::vector<double> out;
    double meanVar = 0;
};
inline DoubleModel doubleModel(const Case& c, const std::vector<float>& g, double P) {
    DoubleModel d;
    d.out.resize(size_t(c.width) * c.height);
    const double N = double(c.maskW) * c.maskH;
    const float* roi = g.data() + c.roiOffset();
    for (int r = 0; r < c.height; ++r)
        for (int j = 0; j < c.width; ++j) {
            double s = 0, q = 0;
            for (int i = 0; i < c.maskH; ++i)
                for (int k = 0; k < c.maskW; ++k) {
                    const double x = g[(r + i) * c.cols() + j + k];
                    s += x;
                    q += x * x;
                }
            const double m = s / N, var = std::max(q - s * s / N, 0.0);
            d.meanVar += var;
            const double v = std::max(var, P);
            d.out[size_t(r) * c.width + j] = v > 0 ? m + (v - P) / v * (roi[r * c.cols() + j] - m) : m;
        }
    d.meanVar /= double(c.width) * c.height;
    return d;
}

}  // namespace wienermodel
