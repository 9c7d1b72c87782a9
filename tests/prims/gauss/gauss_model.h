// Plain scalar models of the Gaussian blur, one order of operations per
// build, pass and position: the extended row and its end buffer, the row
// outputs, the column outputs and a whole run. `std::fma` where a build fuses.
// A double-precision separable filter serves as a sanity check across builds.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace gauss_model {

// The values choose the branches in Row and Column. Column treats whatever follows kAvx as a fused
// build, so a new value placed there would inherit those orders.
enum Build { kSsse3 = 0, kSse4 = 1, kAvx = 2, kAvx2 = 3, kAvx512 = 4 };

// e(p) outside [0, w): from memory where the side's flag is set, else by the
// kind; the mirror reflects back and forth until it lands in the row.
inline float Extend(const float* s, int64_t w, int64_t p, int border, float value) {
    if (p >= 0 && p < w) return s[p];
    const bool left = p < 0;
    // 0x40 marks the left side and 0x80 the right side as readable memory. This comes before the
    // kind is looked at, so a set flag overrides each of the border kinds.
    if (border & (left ? 0x40 : 0x80)) return s[p];
    const int kind = border & 0xF;
    if (kind == 6) return value;
    if (kind == 3) {
        // When the opposite side is in memory, one reflection is enough even if it lands past that
        // end. With w = 3 and p = -4 this reads s[4], where the loop below would reflect again and
        // give s[0].
        if (border & (left ? 0x80 : 0x40)) return s[left ? -p : 2 * (w - 1) - p];
        // A one-pixel row would keep the loop below going forever, since reflecting at either end
        // only changes the sign of p.
        if (w == 1) return s[0];
        while (p < 0 || p >= w) p = p < 0 ? -p : 2 * (w - 1) - p;
        return s[p];
    }
    // Each kind other than 3 and 6 ends here and repeats the end pixel.
    return left ? s[0] : s[w - 1];
}

// The end buffer and the index of the first right-end window.
inline std::vector<float> EndBuffer(const float* s, int64_t w, int k, int a, int border, float value, int* index) {
    // For w >= k the buffer is a left pixels, the first k - 1 of the row, the last k - 1, then k -
    // 1 - a right pixels. With w = 10, k = 5, a = 2 that makes 12 values, and the window at 6
    // holds s[6] to s[9] and e(10), which is output 8. A shorter row is stored once, and the
    // right-end windows simply follow the left ones from index a.
    std::vector<float> b;
    for (int64_t p = -a; p < 0; ++p) b.push_back(Extend(s, w, p, border, value));
    for (int64_t i = 0; i < std::min<int64_t>(w, k - 1); ++i) b.push_back(s[i]);
    if (w >= k)
        for (int64_t i = w - k + 1; i < w; ++i) b.push_back(s[i]);
    for (int64_t p = w; p < w + (k - 1 - a); ++p) b.push_back(Extend(s, w, p, border, value));
    *index = w >= k ? a + k - 1 : a;
    return b;
}

// Rounds once for a * b + c, whatever instructions the host has. The unfused sums in this file
// need the opposite: the compiler must not contract a written product and sum into one operation,
// or the bits change.
inline float F(float a, float b, float c) { return std::fma(a, b, c); }

// ---- sums on a window x[0..k-1] ------------------------------------------

inline float Seq(const float* x, const float* w, int k) {  // (((w0x0 + w1x1) + w2x2) + ..)
    // Starts from the first product, so a sum of nothing but -0.0 stays -0.0. Plain starts from
    // +0.0 and would return +0.0.
    float s = w[0] * x[0];
    for (int t = 1; t < k; ++t) s = s + w[t] * x[t];
    return s;
}
inline float Plain(const float* x, const float* w, int k) {  // 0 + w0x0 + w1x1 + ..
    float s = 0.0f;
    for (int t = 0; t < k; ++t) s = s + w[t] * x[t];
    return s;
}

// From 8 taps on, the products go into eight running sums, one per tap position within a block.
// These are added down to four and then to one, and the taps left over follow one at a time: with
// k = 11, taps 8 to 10.
inline float BaseDot(const float* x, const float* w, int k) {
    if (k < 8) return Plain(x, w, k);
    float c[4];
    for (int j = 0; j < 4; ++j) {
        float p = 0.0f, q = 0.0f;
        for (int g = 0; g + 8 <= k; g += 8) {
            p = p + x[g + j] * w[g + j];
            q = q + x[g + 4 + j] * w[g + 4 + j];
        }
        c[j] = p + q;
    }
    float s = (c[0] + c[2]) + (c[1] + c[3]);
    for (int t = 8 * (k / 8); t < k; ++t) s = s + x[t] * w[t];
    return s;
}

// SSE4: eight-tap blocks from the window's first 16-byte boundary.
inline float Sse4Dot(const float* x, const float* w, int k, uintptr_t addr) {
    // p is the number of taps before the boundary: an address 8 bytes past one gives 2. If no full
    // block of eight fits after them, the whole window is summed plainly.
    const int p = addr % 16 ? int(16 - addr % 16) / 4 : 0;
    if (k < 8 || k < p + 8) return Plain(x, w, k);
    float s = 0.0f;
    for (int t = 0; t < p; ++t) s = s + w[t] * x[t];
    // The sum of the leading taps becomes the start of lane 0 and so takes part in the folding,
    // instead of being added at the end.
    float a[4] = {s, 0, 0, 0}, b[4] = {0, 0, 0, 0};
    // With k = 13 and p = 2 the blocks cover taps 2 to 9, so 10 to 12 are added singly.
    const int end = p + 8 * ((k - p) / 8);
    for (int t = p; t < end; t += 8)
        for (int j = 0; j < 4; ++j) {
            a[j] = a[j] + x[t + j] * w[t + j];
            b[j] = b[j] + x[t + 4 + j] * w[t + 4 + j];
        }
    float c[4];
    for (int j = 0; j < 4; ++j) c[j] = a[j] + b[j];
    s = (c[0] + c[2]) + (c[1] + c[3]);
    for (int t = end; t < k; ++t) s = s + w[t] * x[t];
    return s;
}

// Adds the upper four lanes to the lower four first, then lanes 0 and 2, 1 and 3. The AVX and AVX2
// sums share this order.
inline float Fold8(const float* c) {
    float d[4];
    for (int j = 0; j < 4; ++j) d[j] = c[j] + c[j + 4];
    return (d[0] + d[2]) + (d[1] + d[3]);
}

// AVX: sixteen-tap blocks from the window's first 32-byte boundary.
inline float AvxDot(const float* x, const float* w, int k, uintptr_t addr) {
    const int p = addr % 32 ? int(32 - addr % 32) / 4 : 0;
    // The address can rule out blocks even when k is large enough: k = 17 at 4 bytes past a
    // boundary has p = 7 and would need 23 taps, so it is summed plainly.
    if (k < 16 || k < p + 16) return Plain(x, w, k);
    float s = 0.0f;
    for (int t = 0; t < p; ++t) s = s + w[t] * x[t];
    float u[8] = {s, 0, 0, 0, 0, 0, 0, 0}, v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const int end = p + 16 * ((k - p) / 16);
    for (int t = p; t < end; t += 16)
        for (int j = 0; j < 8; ++j) {
            u[j] = u[j] + w[t + j] * x[t + j];
            v[j] = v[j] + w[t + 8 + j] * x[t + 8 + j];
        }
    float c[8];
    for (int j = 0; j < 8; ++j) c[j] = u[j] + v[j];
    s = Fold8(c);
    for (int t = end; t < k; ++t) s = s + w[t] * x[t];
    return s;
}

// AVX2: fused sixteen-tap blocks, aligned to the window only from 57 taps.
inline float Avx2Dot(const float* x, const float* w, int k, uintptr_t addr) {
    const int p = addr % 32 ? int(32 - addr % 32) / 4 : 0;
    // From 16 to 56 taps the blocks begin at tap 0 whatever the address is.
    int start = 0, end = 16 * (k / 16);
    bool blocks = k >= 16;
    if (k >= 57) {
        blocks = addr % 4 == 0 && k >= p + 16;
        start = p;
        // Leaves fewer than 16 taps for the tail. With k = 57 and p = 6 the 51 taps after the lead
        // hold three blocks, so end is 54.
        end = k - (k - p) % 16;
    }
    if (!blocks) return Plain(x, w, k);
    float s = 0.0f;
    // Only the blocks are fused; the leading taps here and the tail below round the product and
    // the sum separately.
    for (int t = 0; t < start; ++t) s = s + w[t] * x[t];
    float a[8] = {s, 0, 0, 0, 0, 0, 0, 0}, b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int t = start; t < end; t += 16)
        for (int j = 0; j < 8; ++j) {
            a[j] = F(w[t + j], x[t + j], a[j]);
            b[j] = F(w[t + 8 + j], x[t + 8 + j], b[j]);
        }
    float c[8];
    for (int j = 0; j < 8; ++j) c[j] = a[j] + b[j];
    s = Fold8(c);
    for (int t = end; t < k; ++t) s = s + w[t] * x[t];
    return s;
}

// AVX-512: fused section, eight-tap fused steps, the last taps fused into s.
inline float Avx512Dot(const float* x, const float* w, int k, uintptr_t addr) {
    // Three stages can follow each other: fused sixteen-tap blocks, fused eight-tap steps, then
    // single taps. With k = 27 these take taps 0 to 15, 16 to 23 and 24 to 26. Below 16 taps the
    // first stage is skipped.
    bool section = k >= 16;
    int p = 0, h = 0;
    if (k >= 57) {
        const int m = int(addr % 32);
        if (m % 4)
            section = false;
        else
            p = m ? (32 - m) / 4 : 0;
        h = k - (k - p) % 16;
    } else if (section) {
        h = 16 * (k / 16);
    }
    // A long window that is not even 4-byte aligned has no block section, but it still goes
    // through the eight-tap steps from tap 0.
    if (!section) h = 0;
    float s = 0.0f, v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int t = 0;
    if (section) {
        for (; t < p; ++t) s = F(w[t], x[t], s);
        float pp[8] = {0, 0, 0, 0, 0, 0, 0, 0}, q[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (; t < h; t += 16)
            for (int l = 0; l < 8; ++l) {
                pp[l] = F(w[t + l], x[t + l], pp[l]);
                q[l] = F(w[t + 8 + l], x[t + 8 + l], q[l]);
            }
        for (int l = 0; l < 8; ++l) v[l] = pp[l] + q[l];
    }
    // Goes on in the same eight lanes, which hold the folded section or zeros.
    for (; k - t >= 8; t += 8)
        for (int l = 0; l < 8; ++l) v[l] = F(w[t + l], x[t + l], v[l]);
    for (; t < k; ++t) s = F(w[t], x[t], s);
    // The leading and the last taps were gathered in s apart from the lanes, and s joins only
    // after the lanes are folded. The other builds feed the leading taps into lane 0.
    return (((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]))) + s;
}

// ---- interior routines of the N-tap row passes ----------------------------

inline float Sse4Interior(const float* x, const float* w, int k, int64_t i, int64_t c, uintptr_t out0) {
    // The symmetric form applies only to 7 taps whose mirrored weights are exactly equal as
    // floats.
    const bool sym = k == 7 && w[0] == w[6] && w[1] == w[5] && w[2] == w[4];
    const int64_t p = out0 % 16 ? std::min<int64_t>(int64_t(16 - out0 % 16) / 4, c) : 0;
    // Groups of four start at the first aligned output. With c = 31 and 2 outputs in front, seven
    // groups end at 30, so output 30 falls back to the plain sum, like the first two.
    const int64_t groupsEnd = p + 4 * ((c - p) / 4);
    if (sym && i >= p && i < groupsEnd)
        return (w[3] * x[3] + w[2] * (x[2] + x[4])) + (w[1] * (x[1] + x[5]) + w[0] * (x[0] + x[6]));
    return Plain(x, w, k);
}

inline float AvxInterior(const float* x, const float* w, int k, int64_t i, int64_t c) {
    // The loop holds back the last 1 to 8 outputs, so even an exact multiple of 8 does not end in
    // a block: c = 24 gives blocksEnd = 16 and c = 25 gives 24.
    int64_t blocksEnd = 0;
    while (blocksEnd < c - 8) blocksEnd += 8;
    auto P = [&](int t) { return w[t] * x[t]; };
    int t = 0;
    if (i < blocksEnd) {
        float s = 0.0f;
        // The strict bound leaves 1 to 6 taps for the loop below: 13 taps make two groups and one
        // single tap, while 12 make one group and six single ones.
        for (; t < k - 6; t += 6) s = ((P(t) + P(t + 1)) + (P(t + 2) + P(t + 3))) + (s + (P(t + 4) + P(t + 5)));
        for (; t < k; ++t) s = s + P(t);
        return s;
    }
    float s = 0.0f;
    for (; t < k - 3; t += 3) s = (s + P(t + 2)) + (P(t) + P(t + 1));
    for (; t < k; ++t) s = s + P(t);
    return s;
}

// The outputs are split as in AvxInterior. Inside a block each group of six starts from the
// rounded product of its last tap, fuses the other five in falling order and is then added to the
// sum so far.
inline float Avx2Interior(const float* x, const float* w, int k, int64_t i, int64_t c) {
    int64_t blocksEnd = 0;
    while (blocksEnd < c - 8) blocksEnd += 8;
    int t = 0;
    if (i < blocksEnd) {
        float s = 0.0f;
        for (; t < k - 6; t += 6) {
            float g = w[t + 5] * x[t + 5];
            for (int u = t + 4; u >= t; --u) g = F(w[u], x[u], g);
            s = g + s;
        }
        for (; t < k; ++t) s = w[t] * x[t] + s;
        return s;
    }
    float s = 0.0f;
    // Only the first tap of the three is fused. The third is rounded on its own and added to the
    // running sum before the pair.
    for (; t < k - 3; t += 3) s = (s + w[t + 2] * x[t + 2]) + F(w[t], x[t], w[t + 1] * x[t + 1]);
    for (; t < k; ++t) s = s + w[t] * x[t];
    return s;
}

inline float Avx512Interior(const float* x, const float* w, int k, int64_t i, int64_t c) {
    // The outputs fall into three zones: blocks of 16, blocks of 8, and the last 1 to 8. With c =
    // 45, end16 is 32 and end8 is 40, so outputs 40 to 44 take the last order.
    int64_t m = 0;
    while (m < c - 16) m += 16;
    const int64_t end16 = m;
    while (m < c - 8) m += 8;
    const int64_t end8 = m;
    int t = 0;
    float acc = 0.0f;
    if (i < end16 || i < end8) {
        // Blocks of 16 outputs gather the taps in fives, blocks of 8 in sixes, so the same window
        // can round differently on either side of end16.
        const int group = i < end16 ? 5 : 6;
        for (; t < k - (group == 5 ? 5 : 6); t += group) {
            float g = x[t + group - 1] * w[t + group - 1];
            for (int u = t + group - 2; u >= t; --u) g = F(x[u], w[u], g);
            acc = g + acc;
        }
        for (; t < k; ++t) acc = F(w[t], x[t], acc);
        return acc;
    }
    // The last outputs use no fused operation at all, neither in the groups of three nor in the
    // taps after them.
    for (; t < k - 3; t += 3) {
        const float g = (x[t] * w[t] + x[t + 1] * w[t + 1]) + x[t + 2] * w[t + 2];
        acc = g + acc;
    }
    for (; t < k; ++t) acc = acc + x[t] * w[t];
    return acc;
}

// ---- row outputs -----------------------------------------------------------

// One row of a row pass. `dst` is where the pass writes the row (its
// alignment chooses orders in the base and SSE4 builds); `fits` is the base
// build's cache-fit flag; the work area is taken as 32-byte aligned.
struct RowCall {
    int build;
    const float* s;
    int64_t w;
    // A window reaches a pixels to the left of its output and k - 1 - a to the right.
    int k, a, border;
    float value;
    const float* wt;  // k plain weights
    int fits;
    uintptr_t dst;
};

// Counts outputs up to the next 16-byte boundary, 3 for an address 4 bytes past one. An address
// that is not a multiple of 4 never gets there, so the answer is the whole limit.
inline int64_t Peel16(uintptr_t addr, int64_t limit) {
    const int64_t p = addr % 4 ? limit : int64_t((16 - addr % 16) % 16) / 4;
    return std::min(p, limit);
}

inline std::vector<float> Row(const RowCall& c) {
    const int64_t w = c.w;
    const int k = c.k, a = c.a;
    const float* wt = c.wt;
    std::vector<float> out(static_cast<size_t>(w));
    int idx = 0;
    const std::vector<float> ends = EndBuffer(c.s, w, k, a, c.border, c.value, &idx);
    // The first `left` outputs reach over the left end, the next `inner` lie wholly inside the
    // row, and the rest reach over the right end. For w = 10, k = 5, a = 2 that is 2, 6 and 2. A
    // row shorter than the kernel has no inner outputs.
    const int64_t left = std::min<int64_t>(a, w);
    const int64_t inner = w >= k ? w - k + 1 : 0;
    const bool sym5 = k == 5 && wt[0] == wt[4] && wt[1] == wt[3];
    // Any flag counts here, the top and bottom ones as well, although those do not change what
    // this row reads.
    const bool flags = (c.border & 0xF0) != 0;
    for (int64_t x = 0; x < w; ++x) {
        // The window, where it is read from, and its place among the outputs.
        float win[256];
        for (int t = 0; t < k; ++t) win[t] = Extend(c.s, w, x - a + t, c.border, c.value);
        const bool interior = x >= left && x < left + inner;
        const int64_t i = x - left;  // interior index
        // Only the address modulo 16 or 32 matters to the sums. Inner windows are read from the
        // row itself, the others from the end buffer, where the index times 4 serves as the
        // address. With w = 40, k = 17, a = 8 the first right-end window has index 24, address 96,
        // and so starts aligned.
        uintptr_t addr;
        if (interior)
            addr = reinterpret_cast<uintptr_t>(c.s + i);
        else
            addr = uintptr_t(4 * (x < left ? x : idx + (x - left - inner)));
        float v = 0;
        switch (c.build) {
            case kSsse3:
                if (k == 3) {
                    // A band row uses one order for all its outputs, ends included, so the
                    // interior split below must not be applied to it.
                    const bool band = w > 10 && a == 1 && !flags;
                    bool blockOrder = false;
                    const int64_t n = w - 2;
                    if (!band && interior && n >= 12) {
                        const int64_t p = c.fits ? 0 : Peel16(c.dst + 4 * uintptr_t(left), 3);
                        // With n = 13 and p = 1, e moves from 1 to 5 to 9 and stops, as only 4
                        // outputs are left. Outputs 1 to 8 then take the block order.
                        int64_t e = p;
                        while (n - e >= 8) e += 4;
                        blockOrder = i >= p && i < e;
                    }
                    v = blockOrder ? (wt[0] * win[0] + wt[2] * win[2]) + wt[1] * win[1]
                                   : (wt[0] * win[0] + wt[1] * win[1]) + wt[2] * win[2];
                } else if (k == 5) {
                    const bool band = w > 16 && a == 2 && !flags;
                    if (band && sym5) {
                        v = (wt[0] * (win[0] + win[4]) + wt[2] * win[2]) + wt[1] * (win[1] + win[3]);
                    } else if (band) {
                        v = ((wt[0] * win[0] + wt[2] * win[2]) + wt[4] * win[4]) + (wt[1] * win[1] + wt[3] * win[3]);
                    } else if (interior && w > 16 && sym5) {
                        v = (wt[4] * (win[0] + win[4]) + wt[3] * (win[1] + win[3])) + wt[2] * win[2];
                    } else if (interior && w > 16) {
                        const int64_t n = w - 4;
                        const int64_t p = c.fits ? 0 : Peel16(c.dst + 4 * uintptr_t(left), std::min<int64_t>(n, 5));
                        // One group of four is always held back: n = 20 and p = 3 leave 17
                        // outputs, which gives 3 blocks and not 4.
                        const int64_t blocks = n - p >= 8 ? (n - p) / 4 - 1 : 0;
                        if (i >= p && i < p + 4 * blocks)
                            v = ((wt[0] * win[0] + wt[3] * win[3]) + wt[4] * win[4]) +
                                (wt[1] * win[1] + wt[2] * win[2]);
                        else
                            v = (wt[2] * win[2] + wt[3] * win[3]) +
                                ((wt[0] * win[0] + wt[1] * win[1]) + wt[4] * win[4]);
                    } else {
                        // Rows of at most 16 pixels come here as a whole, and longer ones outside
                        // the band only with their end outputs.
                        v = Seq(win, wt, 5);
                    }
                } else {
                    v = BaseDot(win, wt, k);
                }
                break;
            case kSse4:
                if (k == 3)
                    v = (wt[0] * win[0] + wt[1] * win[1]) + wt[2] * win[2];
                else if (k == 5 && (interior || a == 2))
                    v = ((wt[0] * win[0] + wt[1] * win[1]) + wt[4] * win[4]) + (wt[2] * win[2] + wt[3] * win[3]);
                else if (k == 5)
                    v = ((wt[0] * win[0] + wt[1] * win[1]) + (wt[2] * win[2] + wt[3] * win[3])) + wt[4] * win[4];
                else if (interior && w > 32 && w > k)
                    v = Sse4Interior(win, wt, k, i, inner, c.dst + 4 * uintptr_t(a));
                else
                    v = Sse4Dot(win, wt, k, addr);
                break;
            case kAvx:
                if (k == 3)
                    v = (wt[0] * win[0] + wt[1] * win[1]) + wt[2] * win[2];
                else if (k == 5 && interior)
                    v = Seq(win, wt, 5);
                else if (k == 5)
                    v = ((wt[0] * win[0] + wt[1] * win[1]) + (wt[2] * win[2] + wt[3] * win[3])) + wt[4] * win[4];
                else if (interior && w > 32 && w > k)
                    v = AvxInterior(win, wt, k, i, inner);
                else
                    v = AvxDot(win, wt, k, addr);
                break;
            case kAvx2:
            case kAvx512:
                if (k == 3) {
                    v = F(wt[2], win[2], F(wt[0], win[0], wt[1] * win[1]));
                } else if (k == 5) {
                    int64_t wide = 0;  // outputs in the AVX-512 build's 512-bit blocks
                    if (c.build == kAvx512) {
                        // Blocks of 16 are used only when at least two fit. With inner = 39, q is
                        // 5 and e is 2, so 32 outputs are wide; with inner = 38, q is 4 and e is
                        // 1, so none is.
                        const int64_t q = (inner + 1) >> 3;
                        const int64_t e = q >= 1 ? (q - 1) / 2 : 0;
                        wide = e >= 2 ? 16 * e : 0;
                    }
                    if (interior && i < wide)
                        v = F(wt[0], win[0], F(wt[1], win[1], F(wt[2], win[2], F(wt[3], win[3], wt[4] * win[4]))));
                    else
                        v = F(wt[4], win[4], F(wt[3], win[3], F(wt[2], win[2], F(wt[0], win[0], wt[1] * win[1]))));
                } else if (interior && w > 32 && w > k) {
                    v = c.build == kAvx2 ? Avx2Interior(win, wt, k, i, inner) : Avx512Interior(win, wt, k, i, inner);
                } else {
                    v = c.build == kAvx2 ? Avx2Dot(win, wt, k, addr) : Avx512Dot(win, wt, k, addr);
                }
                break;
        }
        out[size_t(x)] = v;
    }
    return out;
}

// ---- column outputs --------------------------------------------------------

// Output of column x of a row `width` wide from its k window values p[],
// top to bottom.
inline float Column(int build, const float* p, const float* w, int k, int64_t x, int64_t width) {
    // The order depends on the column as well as the build, because the columns left after the
    // last full block are summed differently. So `width` must be the width of the whole row.
    switch (build) {
        case kSsse3:
        case kSse4:
            if (k == 3) {
                if (w[0] == w[2]) return w[0] * (p[0] + p[2]) + w[1] * p[1];
                return (w[0] * p[0] + w[1] * p[1]) + w[2] * p[2];
            }
            if (k == 5) {
                const bool block = x < 4 * (width / 4);
                if (w[0] == w[4] && w[1] == w[3]) {
                    if (block) return (w[0] * (p[0] + p[4]) + w[2] * p[2]) + w[1] * (p[1] + p[3]);
                    return (w[2] * p[2] + w[1] * (p[1] + p[3])) + w[0] * (p[0] + p[4]);
                }
                if (block) return (w[2] * p[2] + w[3] * p[3]) + ((w[0] * p[0] + w[1] * p[1]) + w[4] * p[4]);
                return Seq(p, w, 5);
            }
            // For a width of 20, columns 0 to 15 add top to bottom and 16 to 19 use the scheme
            // below.
            if (x < 8 * (width / 8)) return Seq(p, w, k);
            {
                const int g = k / 8;
                float acc = 0.0f;
                if (g >= 1) {
                    // A leftover column sums the taps by their position modulo 8 and adds those
                    // eight sums in turn. The remaining taps follow from the last one backwards:
                    // with k = 11, taps 10, 9, 8. Below 8 taps only this backward sum is left.
                    float part[8] = {0, 0, 0, 0, 0, 0, 0, 0};
                    for (int gi = 0; gi < g; ++gi)
                        for (int i = 0; i < 8; ++i) part[i] = part[i] + p[8 * gi + i] * w[8 * gi + i];
                    acc = part[0];
                    for (int i = 1; i < 8; ++i) acc = acc + part[i];
                }
                for (int t = k - 1; t >= 8 * g; --t) acc = acc + p[t] * w[t];
                return acc;
            }
        case kAvx:
            if (k == 3) return (w[0] * p[0] + w[1] * p[1]) + w[2] * p[2];
            if (k == 5) return (w[2] * p[2] + w[3] * p[3]) + ((w[0] * p[0] + w[1] * p[1]) + w[4] * p[4]);
            return Seq(p, w, k);
        default:
            if (k == 3) return F(w[2], p[2], F(w[0], p[0], w[1] * p[1]));
            if (k == 5) {
                float s = w[4] * p[4];
                for (int t = 3; t >= 0; --t) s = F(w[t], p[t], s);
                return s;
            }
            // The AVX-512 build fuses in each column, the AVX2 build only up to the last multiple
            // of 16. With a width of 40, its columns 32 to 39 are summed without fusing.
            if (build == kAvx512 || x < 16 * (width / 16)) {
                float s = w[0] * p[0];
                for (int t = 1; t < k; ++t) s = F(w[t], p[t], s);
                return s;
            }
            return Seq(p, w, k);
    }
}

// ---- a whole run -------------------------------------------------------------

// Which row feeds source row x of a region of h rows: a row index (region
// rows 0 .. h-1, or rows above or below it read from memory), or kConstRow.
constexpr int64_t kConstRow = INT64_MIN;

// Flag 0x10 says the rows above the region are in memory, 0x20 the rows below. Kind 1 repeats the
// end row, kind 6 gives kConstRow, and other kinds mirror: with h = 4, row -1 comes from 1 and row
// 4 from 2.
inline int64_t VerticalSource(int64_t x, int64_t h, int border) {
    if (x >= 0 && x < h) return x;
    const bool above = x < 0;
    const bool top = border & 0x10, bottom = border & 0x20;
    if (above ? top : bottom) return x;
    int kind = border & 0xF;
    // With a single row the mirror loop at the end would never stop. That loop is reached only
    // when neither flag is set, hence the extra conditions.
    if (h == 1 && kind == 3 && !top && !bottom) kind = 1;
    if (kind == 6) return kConstRow;
    if (kind == 1) return above ? 0 : h - 1;
    // As in Extend, a far side that is in memory allows one reflection that may land beyond the
    // region.
    if (above ? bottom : top) return above ? -x : 2 * (h - 1) - x;
    while (x < 0 || x >= h) x = x < 0 ? -x : 2 * (h - 1) - x;
    return x;
}

struct RunCall {
    int build;
    const float* src;  // region row 0
    int64_t srcStep;   // bytes
    int64_t w, h;
    int k, border;
    float value;
    const float* wt;
    int fits;
};

// Filtered rows go to 16-byte aligned ring rows.
inline std::vector<float> Run(const RunCall& c) {
    const int r = c.k / 2;
    // Entry j holds source row j - r, so output row y uses entries y to y + k - 1. With k = 5,
    // output row 0 combines source rows -2 to 2.
    std::vector<std::vector<float>> rows;  // source rows -r .. h + r - 1
    for (int64_t x = -r; x < c.h + r; ++x) {
        const int64_t from = VerticalSource(x, c.h, c.border);
        // A constant row skips the row pass and holds the value itself. Filtering it could change
        // the value slightly, as the rounded weights need not add up to exactly 1.
        if (from == kConstRow) {
            rows.emplace_back(size_t(c.w), c.value);
            continue;
        }
        const float* s = reinterpret_cast<const float*>(reinterpret_cast<const char*>(c.src) + from * c.srcStep);
        // The destination address 0 stands for an aligned row. When `fits` is 0, the base build
        // then peels 3 outputs for 3 taps, whose inner outputs start at byte 4, and 2 for 5 taps.
        rows.push_back(Row(RowCall{c.build, s, c.w, c.k, r, c.border, c.value, c.wt, c.fits, 0}));
    }
    std::vector<float> out(static_cast<size_t>(c.w * c.h));
    float p[256];
    for (int64_t y = 0; y < c.h; ++y)
        for (int64_t x = 0; x < c.w; ++x) {
            for (int t = 0; t < c.k; ++t) p[t] = rows[size_t(y + t)][size_t(x)];
            out[size_t(y * c.w + x)] = Column(c.build, p, c.wt, c.k, x, c.w);
        }
    return out;
}

// The same filter in double precision, with the exact weights given.
inline std::vector<double> RunDouble(const float* src, int64_t srcStep, int64_t w, int64_t h, int k, int border,
                                     float value, const std::vector<double>& wt) {
    // Borders and constant rows follow the same helpers as Run, so the two can differ only through
    // weights and rounding. No order is modelled, and the result is meant for comparison within a
    // tolerance, not by bits.
    const int r = k / 2;
    std::vector<std::vector<double>> rows;
    for (int64_t x = -r; x < h + r; ++x) {
        const int64_t from = VerticalSource(x, h, border);
        // The row starts out filled with the border value, which is already the final content when
        // the source is kConstRow.
        std::vector<double> row(size_t(w), value);
        if (from != kConstRow) {
            const float* s = reinterpret_cast<const float*>(reinterpret_cast<const char*>(src) + from * srcStep);
            for (int64_t i = 0; i < w; ++i) {
                double acc = 0;
                for (int t = 0; t < k; ++t) acc += wt[size_t(t)] * Extend(s, w, i - r + t, border, value);
                row[size_t(i)] = acc;
            }
        }
        rows.push_back(row);
    }
    std::vector<double> out(static_cast<size_t>(w * h));
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            double acc = 0;
            for (int t = 0; t < k; ++t) acc += wt[size_t(t)] * rows[size_t(y + t)][size_t(x)];
            out[size_t(y * w + x)] = acc;
        }
    return out;
}

}  // namespace gauss_model
