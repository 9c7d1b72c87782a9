// Shared pieces of the border-convolution tests: guarded memory, seeded data,
// an evaluator for sums written in the notation of the order tables, and the
// plain models the kernels are held to.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "prims/conv/prim_conv_internal.h"
#include "prims/prims.h"
#include "tests/support/prim_build_test.h"

namespace convtest {

// Readable bytes between two inaccessible pages, flush against the upper
// guard (atEnd) or the lower one.
class Guarded {
public:
    Guarded(size_t bytes, bool atEnd) {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        const size_t inner = (bytes + page_ - 1) / page_ * page_;
        total_ = inner + 2 * page_;
        void* m = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::runtime_error("mmap");
        base_ = static_cast<uint8_t*>(m);
        mprotect(base_, page_, PROT_NONE);
        mprotect(base_ + page_ + inner, page_, PROT_NONE);
        data_ = atEnd ? base_ + page_ + inner - bytes : base_ + page_;
    }
    ~Guarded() { munmap(base_, total_); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    uint8_t* data() { return data_; }
    float* floats() { return reinterpret_cast<float*>(data_); }

private:
    size_t page_ = 0, total_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

// A reproducible generator.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return uint32_t(s_ >> 16);
    }
    float uniform(float lo, float hi) { return lo + (hi - lo) * float(next() & 0xFFFFFF) / 16777216.f; }
    float smallInt(int lo, int hi) { return float(lo + int(next() % uint32_t(hi - lo + 1))); }

private:
    uint64_t s_;
};

// A sum in the notation of the order tables: p<k> (or P<k>) the rounded
// product of tap k and its element, f(k, a) that product fused with a and
// rounded once, D the destination's value, '+' a rounded float addition.
class OrderExpr {
public:
    explicit OrderExpr(const std::string& text) : text_(text) {
        pos_ = 0;
        root_ = parseSum();
        skip();
        if (pos_ != text_.size()) throw std::runtime_error("trailing text in " + text_);
    }
    float eval(const float* taps, const float* x, float d) const { return evalNode(root_, taps, x, d); }

private:
    struct Node {
        char op;  // 'p', 'f', 'D', '+'
        int tap = 0;
        int a = -1, b = -1;
    };
    std::string text_;
    size_t pos_ = 0;
    std::vector<Node> nodes_;
    int root_ = -1;

    void skip() {
        while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    }
    int number() {
        skip();
        int v = 0;
        if (pos_ >= text_.size() || !isdigit(text_[pos_])) throw std::runtime_error("number in " + text_);
        while (pos_ < text_.size() && isdigit(text_[pos_])) v = v * 10 + (text_[pos_++] - '0');
        return v;
    }
    void expect(char c) {
        skip();
        if (pos_ >= text_.size() || text_[pos_] != c)
            throw std::runtime_error(std::string("expected ") + c + " in " + text_);
        ++pos_;
    }
    int add(Node n) {
        nodes_.push_back(n);
        return int(nodes_.size()) - 1;
    }
    int parseAtom() {
        skip();
        const char c = text_.at(pos_);
        if (c == '(') {
            ++pos_;
            const int n = parseSum();
            expect(')');
            return n;
        }
        if (c == 'p' || c == 'P') {
            ++pos_;
            return add(Node{'p', number()});
        }
        if (c == 'D') {
            ++pos_;
            return add(Node{'D'});
        }
        if (c == 'f') {
            ++pos_;
            expect('(');
            const int tap = number();
            expect(',');
            const int a = parseSum();
            expect(')');
            Node n{'f', tap};
            n.a = a;
            return add(n);
        }
        throw std::runtime_error("unexpected text in " + text_);
    }
    int parseSum() {
        int left = parseAtom();
        for (;;) {
            skip();
            if (pos_ < text_.size() && text_[pos_] == '+') {
                ++pos_;
                const int right = parseAtom();
                Node n{'+'};
                n.a = left;
                n.b = right;
                left = add(n);
            } else {
                return left;
            }
        }
    }
    float evalNode(int i, const float* t, const float* x, float d) const {
        const Node& n = nodes_[size_t(i)];
        switch (n.op) {
            case 'p': {
                volatile float p = t[n.tap] * x[n.tap];
                return p;
            }
            case 'f': return std::fma(t[n.tap], x[n.tap], evalNode(n.a, t, x, d));
            case 'D': return d;
            default: {
                volatile float s = evalNode(n.a, t, x, d) + evalNode(n.b, t, x, d);
                return s;
            }
        }
    }
};

// ---------------------------------------------------------------- row-scatter trees

// The trees of the SSE builds' kernels, which the AVX and AVX2 2-D kernels
// share: store and add forms per tap count (Q = (P0 + P3) + (P1 + P2)).
inline const OrderExpr& rsTree(int taps, bool add) {
    static const char* const kStore[9] = {"",
                                          "P0",
                                          "P0 + P1",
                                          "P0 + (P1 + P2)",
                                          "(P0 + P3) + (P1 + P2)",
                                          "((P0 + P3) + (P1 + P2)) + P4",
                                          "(((P0 + P3) + (P1 + P2)) + P4) + P5",
                                          "((((P0 + P3) + (P1 + P2)) + P4) + P5) + P6",
                                          "((((P0 + P3) + (P1 + P2)) + P4) + P5) + (P6 + P7)"};
    static const char* const kAdd[9] = {"",
                                        "D + P0",
                                        "(D + P0) + P1",
                                        "(D + P0) + (P1 + P2)",
                                        "D + ((P0 + P3) + (P1 + P2))",
                                        "((P0 + P3) + (P1 + P2)) + (D + P4)",
                                        "D + ((((P0 + P3) + (P1 + P2)) + P4) + P5)",
                                        "((((P0 + P3) + (P1 + P2)) + P4) + P5) + (D + P6)",
                                        "((((P0 + P3) + (P1 + P2)) + P4) + P5) + (P6 + (D + P7))"};
    static const std::vector<OrderExpr> stores = [] {
        std::vector<OrderExpr> v;
        for (int i = 1; i <= 8; ++i) v.emplace_back(kStore[i]);
        return v;
    }();
    static const std::vector<OrderExpr> adds = [] {
        std::vector<OrderExpr> v;
        for (int i = 1; i <= 8; ++i) v.emplace_back(kAdd[i]);
        return v;
    }();
    return add ? adds[size_t(taps - 1)] : stores[size_t(taps - 1)];
}

// One output float of the row-scatter kernels: kernel K (caller order, kw x
// kh) on the window at `win` (pixels C floats apart, row step in floats).
// tree(w, first) gives the form of a w-tap contribution, first for the one
// that overwrites. store: the first contribution overwrites; otherwise every
// contribution adds to `prior`.
template <class Tree>
inline float rsModelWith(Tree tree, int C, const float* K, int kw, int kh, const float* win, ptrdiff_t step, bool store,
                         float prior) {
    float v = prior;
    auto apply = [&](int r, int c0, int w, bool first) {
        float t[8], x[8];
        for (int i = 0; i < w; ++i) {
            t[i] = K[r * kw + c0 + i];
            x[i] = win[r * step + C * (c0 + i)];
        }
        v = tree(w, first).eval(t, x, v);
    };
    if (kw < 8) {
        for (int r = 0; r < kh; ++r) apply(r, 0, kw, store && r == 0);
        return v;
    }
    for (int r = 0; r < kh; ++r)
        for (int b = 0; b < kw / 8; ++b) apply(r, 8 * b, 8, store && r == 0 && b == 0);
    if (kw % 8)
        for (int r = 0; r < kh; ++r) apply(r, 8 * (kw / 8), kw % 8, false);
    return v;
}

inline float rsModel(const float* K, int kw, int kh, const float* win, ptrdiff_t step, bool store, float prior) {
    return rsModelWith([](int w, bool first) -> const OrderExpr& { return rsTree(w, !first); }, 1, K, kw, kh, win, step,
                       store, prior);
}

// ---------------------------------------------------------------- references

// Exact correlation in double of a window with the kernel as given, and the
// sum of the magnitudes of its products (for error bounds).
inline double corrDouble(const float* K, int kw, int kh, const float* win, ptrdiff_t step,
                         double* magnitude = nullptr) {
    double s = 0, m = 0;
    for (int r = 0; r < kh; ++r)
        for (int c = 0; c < kw; ++c) {
            const double p = double(K[r * kw + c]) * double(win[r * step + c]);
            s += p;
            m += std::fabs(p);
        }
    if (magnitude) *magnitude = m;
    return s;
}

// A float image with a frame of `pad` pixels of memory around its W x H ROI.
struct FramedImage {
    int W = 0, H = 0, pad = 0;
    int step = 0;  // floats
    std::vector<float> data;
    FramedImage(int w, int h, int p, int extraStep = 0) : W(w), H(h), pad(p) {
        step = W + 2 * pad + extraStep;
        data.assign(size_t(step) * size_t(H + 2 * pad), 0.f);
    }
    float* roi() { return data.data() + size_t(pad) * step + pad; }
    float& at(int x, int y) { return data[size_t(y + pad) * step + size_t(x + pad)]; }
    int stepBytes() const { return step * 4; }
};

// The value of source pixel (x, y), outside the ROI by the rules of a run with
// the constant border: memory on a side whose flag is set, else `value`.
inline float borderedPixel(FramedImage& img, int x, int y, int flags, float value) {
    if ((x < 0 && !(flags & 0x40)) || (x >= img.W && !(flags & 0x80)) || (y < 0 && !(flags & 0x10)) ||
        (y >= img.H && !(flags & 0x20)))
        return value;
    return img.at(x, y);
}

// An index along one axis of a frame built from the region [lo, hi]: clamped
// (replicate) or reflected about the region's edge pixels (mirror).
inline int edgeIndex(int k, int lo, int hi, bool mirror) {
    if (k >= lo && k <= hi) return k;
    if (!mirror) return k < lo ? lo : hi;
    const int n = hi - lo + 1;
    if (n == 1) return lo;
    const int period = 2 * n - 2;
    int m = (k - lo) % period;
    if (m < 0) m += period;
    return lo + (m < n ? m : period - m);
}

// The pixel the run sees at (x, y) for any border: sides in memory widen the
// region by the kernel's reach on that side; the kind fills the rest.
inline float borderedPixel(FramedImage& img, int x, int y, int border, float value, int kw, int kh) {
    const int kind = border & 0xF, flags = border & 0xF0;
    if (kind != 1 && kind != 3) return borderedPixel(img, x, y, flags, value);
    const int ax = (kw - 1) / 2, ay = (kh - 1) / 2;
    const int lox = (flags & 0x40) ? -ax : 0, hix = img.W - 1 + ((flags & 0x80) ? kw - 1 - ax : 0);
    const int loy = (flags & 0x10) ? -ay : 0, hiy = img.H - 1 + ((flags & 0x20) ? kh - 1 - ay : 0);
    return img.at(edgeIndex(x, lox, hix, kind == 3), edgeIndex(y, loy, hiy, kind == 3));
}

// Destination with canaries around a W x H region.
struct CanaryDst {
    static constexpr float kCanary = -12345.5f;
    int W, H, pad, step;  // step in floats
    std::vector<float> data;
    CanaryDst(int w, int h, int p = 8) : W(w), H(h), pad(p), step(w + 2 * p + 3) {
        data.assign(size_t(step) * size_t(h + 2 * p), kCanary);
    }
    float* roi() { return data.data() + size_t(pad) * step + pad; }
    float at(int x, int y) const { return data[size_t(y + pad) * step + size_t(x + pad)]; }
    int stepBytes() const { return step * 4; }
    // True when every float outside the region still holds the canary.
    bool frameIntact() const {
        for (int y = -pad; y < H + pad; ++y)
            for (int x = -pad; x < step - pad; ++x) {
                if (x >= 0 && x < W && y >= 0 && y < H) continue;
                if (data[size_t(y + pad) * step + size_t(x + pad)] != kCanary) return false;
            }
        return true;
    }
};

inline bool sameBits(float a, float b) {
    uint32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return x == y;
}

// Spec block and work buffer of exactly the sizes the query gives.
struct Conv {
    std::vector<uint8_t> spec, buffer;
    PrimStatus status = kPrimOk;
    Conv(int build, const std::vector<float>& K, int kw, int kh, PrimSize roi, int channels = 1) {
        int32_t specSize = 0, bufferSize = 0;
        status = PRIM_VARIANTS(primFilterBorderGetSize)[build](PrimSize{kw, kh}, roi, kPrimType32f, kPrimType32f,
                                                               channels, &specSize, &bufferSize);
        if (status != kPrimOk) return;
        spec.resize(size_t(specSize));
        buffer.resize(size_t(bufferSize));
        status = PRIM_VARIANTS(primFilterBorderInit)[build](K.data(), PrimSize{kw, kh}, kPrimType32f, channels, 1,
                                                            spec.data());
    }
    const PrimFilterBorderSpec* aligned() const {
        const uintptr_t a = reinterpret_cast<uintptr_t>(spec.data());
        return reinterpret_cast<const PrimFilterBorderSpec*>(spec.data() + ((64 - (a & 63)) & 63));
    }
};

}  // namespace convtest
