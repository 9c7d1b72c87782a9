// The float-sum drivers of 8u, 16s and 16u data in every build: which path a
// block takes, how each path rounds and saturates, the rounding control left
// as it was, and whole internal runs against the double reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tests/prims/conv/conv_test_support.h"

namespace {

using namespace convtest;

typedef PrimStatus (*RunInternalFn)(const void*, int32_t, void*, int32_t, PrimSize, PrimSize, PrimBorderType,
                                    const void*, const PrimFilterBorderSpec*, uint8_t*, uint8_t*, PrimDataType, int32_t,
                                    int32_t);
const RunInternalFn kRunInternal[5] = {PRIM_VARIANT_NAMES_(primFilterBorderRunInternal)};
const PrimFilterDriverFn* const kTables[5] = {primFilterDriverTable_ssse3, primFilterDriverTable_sse4,
                                              primFilterDriverTable_avx, primFilterDriverTable_avx2,
                                              primFilterDriverTable_avx512};
typedef int32_t (*DriverPartFn)(int32_t, int32_t, int32_t, PrimDataType, PrimDataType, int32_t);
const DriverPartFn kDriverPart[5] = {PRIM_VARIANT_NAMES_(primFilterBorderBufferSize)};

bool sseBuild(int b) { return b <= 1; }

int typeBase(PrimDataType t) { return t == kPrimType8u ? 0 : t == kPrimType16s ? 4 : 8; }
int channelSlot(int C) { return C == 3 ? 2 : C == 4 ? 1 : 0; }
// The float-sum driver of a type and channel count (table path 1).
PrimFilterDriverFn floatDriver(int b, PrimDataType t, int C) { return kTables[b][16 + typeBase(t) + channelSlot(C)]; }

template <class T>
PrimDataType typeOf() {
    return std::is_same<T, uint8_t>::value   ? kPrimType8u
           : std::is_same<T, int16_t>::value ? kPrimType16s
                                             : kPrimType16u;
}

// A spec block from the build's own query and initialiser (32f kernel).
struct FsSpec {
    std::vector<uint8_t> block;
    int32_t bufferSize = 0;
    PrimStatus status = kPrimOk;
    FsSpec(int b, const std::vector<float>& K, int kw, int kh, PrimSize roi, PrimDataType type, int C, int mode) {
        int32_t specSize = 0;
        status = PRIM_VARIANTS(primFilterBorderGetSize)[b](PrimSize{kw, kh}, roi, type, kPrimType32f, C, &specSize,
                                                           &bufferSize);
        if (status != kPrimOk) return;
        block.resize(size_t(specSize));
        status = PRIM_VARIANTS(primFilterBorderInit)[b](K.data(), PrimSize{kw, kh}, type, C, mode, block.data());
    }
    PrimFilterBorderSpec* get() {
        const uintptr_t a = reinterpret_cast<uintptr_t>(block.data());
        return reinterpret_cast<PrimFilterBorderSpec*>(block.data() + ((64 - (a & 63)) & 63));
    }
};

// A source of C-channel samples with `pad` pixels of memory on every side of
// a W x H block, and a destination with guard samples around its block.
template <class T>
struct Block {
    int C, W, H, pad, step;  // step in samples
    std::vector<T> data;
    Block(int c, int w, int h, int p, T fill) : C(c), W(w), H(h), pad(p) {
        step = C * (W + 2 * pad) + 3;
        data.assign(size_t(step) * (H + 2 * pad), fill);
    }
    T* at(int x, int y) { return data.data() + size_t(y + pad) * step + size_t(C * (x + pad)); }
    int stepBytes() const { return step * int(sizeof(T)); }
};

// 16-byte-aligned driver area for two sum rows of W * C floats.
struct Work {
    std::vector<float> raw;
    uint8_t* p;
    explicit Work(int n) : raw(size_t(2 * n + 64)) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(raw.data());
        p = reinterpret_cast<uint8_t*>(raw.data()) + ((64 - (a & 63)) & 63);
    }
};

// Runs a float-sum driver on a constant source and returns every output
// sample, with the samples around the block checked untouched.
template <class T>
std::vector<T> runConstant(int b, PrimFilterBorderSpec* spec, int C, int W, int H, T sample) {
    const int kw = spec->kernelWidth, kh = spec->kernelHeight;
    Block<T> src(C, W, H, kw + kh + 2, sample);
    const T guard = T(123);
    Block<T> dst(C, W, H, 2, guard);
    Work work(W * C);
    EXPECT_EQ(floatDriver(b, typeOf<T>(), C)(src.at(0, 0), src.stepBytes(), dst.at(0, 0), dst.stepBytes(), W, H, spec,
                                             work.p),
              kPrimOk);
    std::vector<T> out;
    for (int y = -2; y < H + 2; ++y)
        for (int x = -2; x < W + 2; ++x)
            for (int c = 0; c < C; ++c) {
                const T v = dst.at(x, y)[c];
                if (x >= 0 && x < W && y >= 0 && y < H)
                    out.push_back(v);
                else
                    EXPECT_EQ(v, guard) << "written outside the block at " << x << "," << y;
            }
    return out;
}

// runConstant for the data type of the spec, samples widened to int.
std::vector<int> runAny(int b, PrimFilterBorderSpec* spec, PrimDataType type, int C, int W, int H, int sample) {
    std::vector<int> got;
    if (type == kPrimType8u)
        for (auto v : runConstant<uint8_t>(b, spec, C, W, H, uint8_t(sample))) got.push_back(v);
    else if (type == kPrimType16s)
        for (auto v : runConstant<int16_t>(b, spec, C, W, H, int16_t(sample))) got.push_back(v);
    else
        for (auto v : runConstant<uint16_t>(b, spec, C, W, H, uint16_t(sample))) got.push_back(v);
    return got;
}

// ---------------------------------------------------------------- path choice

class FsumDriverTest : public PrimBuildTest {};

// Kernels whose sum is 2.7 over a constant source: the direct loop in mode 0
// truncates to 2, the row-pair path rounds to 3.
TEST_P(FsumDriverTest, PathChoiceShowsInTheRounding) {
    struct Case {
        int C, kw, width;
        bool rowPairInSse;
    } cases[] = {
        {1, 3, 16, false},
        {1, 3, 17, true},
        {3, 3, 5, false},
        {3, 3, 6, true},
        {4, 3, 4, false},
        {4, 3, 5, true},
        {1, 2, 40, false},
        {3, 2, 40, false},
        {4, 2, 40, false},
        // AVX builds hand kernels of at least 2 x 2 on blocks of 8 pixels and
        // more (four-channel 8u: more than 8) to the 2-D routines, which round
        // in the thread's mode.
        {1, 3, 7, false},
        {1, 3, 8, false},
        {4, 3, 8, true},
        {4, 3, 9, true},
    };
    for (PrimDataType type : {kPrimType8u, kPrimType16s, kPrimType16u})
        for (const Case& c : cases) {
            const int kh = 3;
            const std::vector<float> K(size_t(c.kw * kh), 2.7f / float(c.kw * kh));
            FsSpec spec(build(), K, c.kw, kh, PrimSize{c.width, 5}, type, c.C, 0);
            ASSERT_EQ(spec.status, kPrimOk);
            const bool entryInAvx = !sseBuild(build()) && c.width >= (type == kPrimType8u && c.C == 4 ? 9 : 8);
            const int want = (sseBuild(build()) && c.rowPairInSse) || entryInAvx ? 3 : 2;
            for (int H : {1, 2, 5}) {
                const std::vector<int> got = runAny(build(), spec.get(), type, c.C, c.width, H, 1);
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_EQ(got[i], want) << "type " << type << " C " << c.C << " kw " << c.kw << " width " << c.width
                                            << " height " << H << " sample " << i;
            }
        }
}

// A 5 x 3 kernel of distinct powers of two on a single lit pixel, blocks
// wide enough for the AVX builds' 2-D routines: the output around the pixel
// is the kernel as given (a correlation), not the kernel turned.
template <class T>
void lopsidedImpulse(int b, int C) {
    const int kw = 5, kh = 3, W = 12, H = 5, px = 5, py = 2, ax = 2, ay = 1;
    std::vector<float> K(size_t(kw * kh));
    for (int i = 0; i < kw * kh; ++i) K[size_t(i)] = float(1 << (sizeof(T) == 1 ? i % 8 : i));
    FsSpec spec(b, K, kw, kh, PrimSize{W, H}, typeOf<T>(), C, 0);
    ASSERT_EQ(spec.status, kPrimOk);
    Block<T> src(C, W, H, kw + kh + 2, T(0));
    for (int c = 0; c < C; ++c) src.at(px, py)[c] = T(1);
    Block<T> dst(C, W, H, 2, T(123));
    Work work(W * C);
    ASSERT_EQ(floatDriver(b, typeOf<T>(), C)(src.at(0, 0), src.stepBytes(), dst.at(0, 0), dst.stepBytes(), W, H,
                                             spec.get(), work.p),
              kPrimOk);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int r = py - y + ay, c = px - x + ax;
            const int want = r >= 0 && r < kh && c >= 0 && c < kw ? int(K[size_t(r * kw + c)]) : 0;
            for (int ch = 0; ch < C; ++ch)
                ASSERT_EQ(int(dst.at(x, y)[ch]), want) << "C " << C << " pixel " << x << "," << y << " channel " << ch;
        }
}

TEST_P(FsumDriverTest, LopsidedKernelIsACorrelation) {
    for (int C : {1, 3, 4}) {
        lopsidedImpulse<uint8_t>(build(), C);
        lopsidedImpulse<int16_t>(build(), C);
        lopsidedImpulse<uint16_t>(build(), C);
        if (HasFatalFailure()) return;
    }
}

// ---------------------------------------------------------------- rounding

struct RoundCase {
    PrimDataType type;
    int mode;
    float sum;          // tap times a sample of 1
    bool wide;          // a block the SSE builds' row-pair path and the AVX builds' row filter take
    int want, wantAvx;  // wantAvx: the AVX builds' row filter, which gives NaN as 255 in 8u
};

// Every channel count of every type: a 1 x 1 kernel (direct loop) or a 3 x 1
// kernel (t, 0, 0) on a block 17 pixels wide.
TEST_P(FsumDriverTest, RoundingAndSaturationTables) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const RoundCase cases[] = {
        // Direct loop, every build.
        {kPrimType8u, 1, 2.5f, false, 2, 2},
        {kPrimType8u, 1, 3.5f, false, 4, 4},
        {kPrimType8u, 1, 0.5f, false, 0, 0},
        {kPrimType8u, 1, 254.5f, false, 254, 254},
        {kPrimType8u, 2, 2.5f, false, 3, 3},
        {kPrimType8u, 2, 0.5f, false, 1, 1},
        {kPrimType8u, 2, 254.5f, false, 255, 255},
        {kPrimType8u, 0, 2.99f, false, 2, 2},
        {kPrimType8u, 0, 255.f, false, 255, 255},
        {kPrimType8u, 1, 1e20f, false, 255, 255},
        {kPrimType8u, 2, -0.25f, false, 0, 0},
        {kPrimType8u, 1, nan, false, 0, 0},
        {kPrimType16u, 1, 2.5f, false, 2, 2},
        {kPrimType16u, 1, 3.5f, false, 4, 4},
        {kPrimType16u, 2, 2.5f, false, 3, 3},
        {kPrimType16u, 0, 65534.9f, false, 65534, 65534},
        {kPrimType16u, 1, 65535.f, false, 65535, 65535},
        {kPrimType16u, 1, -7.f, false, 0, 0},
        {kPrimType16u, 0, nan, false, 0, 0},
        {kPrimType16s, 1, 2.5f, false, 2, 2},
        {kPrimType16s, 1, -2.5f, false, -2, -2},
        {kPrimType16s, 1, -3.5f, false, -4, -4},
        {kPrimType16s, 1, 0.5f, false, 0, 0},
        {kPrimType16s, 1, -0.5f, false, 0, 0},
        {kPrimType16s, 2, -2.5f, false, -3, -3},
        {kPrimType16s, 2, 2.5f, false, 3, 3},
        {kPrimType16s, 0, -2.99f, false, -2, -2},
        {kPrimType16s, 1, 40000.f, false, 32767, 32767},
        {kPrimType16s, 1, -40000.f, false, -32768, -32768},
        {kPrimType16s, 2, nan, false, 0, 0},
        // Wide paths: round half to even whatever the mode (the AVX builds
        // under the default MXCSR).
        {kPrimType8u, 0, 2.7f, true, 3, 3},
        {kPrimType8u, 1, 2.5f, true, 2, 2},
        {kPrimType8u, 2, 2.5f, true, 2, 2},
        {kPrimType8u, 1, 300.f, true, 255, 255},
        {kPrimType16u, 0, 2.7f, true, 3, 3},
        {kPrimType16u, 1, -3.f, true, 0, 0},
        {kPrimType16s, 2, -2.5f, true, -2, -2},
        {kPrimType16s, 0, -2.7f, true, -3, -3},
        {kPrimType16s, 1, 1e9f, true, 32767, 32767},
        {kPrimType8u, 1, nan, true, 0, 255},
    };
    for (const RoundCase& rc : cases)
        for (int C : {1, 3, 4}) {
            const int kw = rc.wide ? 3 : 1, width = rc.wide ? 17 : 2;
            std::vector<float> K(size_t(kw), 0.f);
            K[0] = rc.sum;
            FsSpec spec(build(), K, kw, 1, PrimSize{width, 3}, rc.type, C, rc.mode);
            ASSERT_EQ(spec.status, kPrimOk);
            const int want = sseBuild(build()) || !rc.wide ? rc.want : rc.wantAvx;
            const std::vector<int> got = runAny(build(), spec.get(), rc.type, C, width, 3, 1);
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], want) << "type " << rc.type << " mode " << rc.mode << " sum " << rc.sum << " wide "
                                        << rc.wide << " C " << C << " sample " << i;
        }
}

// Offsets: 8u adds the integer offset, except the SSE4 one- and
// three-channel direct loops, which add the float one; 16u adds the integer
// offset; 16s none. Offsets beyond the 32-bit range saturate by sign.
TEST_P(FsumDriverTest, OffsetsAndTheirSaturation) {
    struct Case {
        PrimDataType type;
        int intOffset;
        float floatOffset;
        bool wide;
        int wantInt, wantFloat;  // by the offset the path adds
    } cases[] = {
        {kPrimType8u, 10, 20.f, false, 15, 25},          {kPrimType8u, 10, 20.f, true, 15, 15},
        {kPrimType8u, -10, -20.f, false, 0, 0},          {kPrimType8u, 2147483647, 3e9f, false, 255, 255},
        {kPrimType8u, 2147483647, 3e9f, true, 255, 255}, {kPrimType8u, -2147483647 - 1, -3e9f, false, 0, 0},
        {kPrimType8u, 0, 3e9f, false, 5, 255},           {kPrimType16u, 10, 20.f, false, 15, 15},
        {kPrimType16u, 10, 20.f, true, 15, 15},          {kPrimType16u, 2147483647, 3e9f, true, 65535, 65535},
        {kPrimType16s, 10, 20.f, false, 5, 5},           {kPrimType16s, 10, 20.f, true, 5, 5},
    };
    for (const Case& c : cases)
        for (int C : {1, 3, 4}) {
            const int kw = c.wide ? 3 : 1, width = c.wide ? 17 : 2;
            std::vector<float> K(size_t(kw), 0.f);
            K[0] = 5.f;
            FsSpec spec(build(), K, kw, 1, PrimSize{width, 2}, c.type, C, 1);
            ASSERT_EQ(spec.status, kPrimOk);
            spec.get()->intOffset = c.intOffset;
            spec.get()->floatOffset = c.floatOffset;
            const bool rowPair = c.wide && sseBuild(build());
            const bool floatOff = c.type == kPrimType8u && build() == 1 && C != 4 && !rowPair;
            const int want = floatOff ? c.wantFloat : c.wantInt;
            const std::vector<int> got = runAny(build(), spec.get(), c.type, C, width, 2, 1);
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], want) << "type " << c.type << " offsets " << c.intOffset << "/" << c.floatOffset
                                        << " wide " << c.wide << " C " << C;
        }
}

// A 16s kernel whose lane copy (taps x 2^-16) passes the magnitude test
// while its sums pass +-2^31: the row-pair path saturates as the direct loop.
TEST_P(FsumDriverTest, SixteenBitSumsBeyondTheIntRangeSaturate) {
    for (int C : {1, 3, 4})
        for (float tap : {1e5f, -1e5f}) {
            const std::vector<float> K(9, tap);
            FsSpec spec(build(), K, 3, 3, PrimSize{17, 3}, kPrimType16s, C, 1);
            ASSERT_EQ(spec.status, kPrimOk);
            for (int16_t sample : {int16_t(32767), int16_t(-32768)}) {
                const int want = (tap > 0) == (sample > 0) ? 32767 : -32768;
                for (int width : {16, 17})
                    for (auto v : runConstant<int16_t>(build(), spec.get(), C, width, 3, sample))
                        ASSERT_EQ(v, want) << "C " << C << " tap " << tap << " sample " << sample << " width " << width;
            }
        }
}

// All five builds' direct loops give the same bytes; blocks of 1 to 4 pixels
// take it everywhere.
TEST_P(FsumDriverTest, DirectLoopsAgreeWithTheFirstBuild) {
    if (build() == 0) GTEST_SKIP() << "the reference build";
    Rng rng(9300);
    for (PrimDataType type : {kPrimType8u, kPrimType16s, kPrimType16u})
        for (int C : {1, 3, 4})
            for (int kw : {1, 2, 4, 7, 8, 9, 16, 17})
                for (int mode : {0, 1, 2}) {
                    const int kh = 1 + kw % 3, W = 1 + kw % 4, H = 3;
                    std::vector<float> K(size_t(kw * kh));
                    for (float& v : K) v = rng.uniform(-1.f, 1.f) / float(kw);
                    FsSpec mine(build(), K, kw, kh, PrimSize{W, H}, type, C, mode);
                    FsSpec first(0, K, kw, kh, PrimSize{W, H}, type, C, mode);
                    ASSERT_EQ(mine.status, kPrimOk);
                    const int elem = type == kPrimType8u ? 1 : 2;
                    const int pad = kw + kh;
                    const int step = elem * (C * (W + 2 * pad) + 1);
                    std::vector<uint8_t> src(size_t(step) * (H + 2 * pad));
                    for (auto& v : src) v = uint8_t(rng.next());
                    const uint8_t* at = src.data() + size_t(step) * pad + size_t(elem * C * pad);
                    std::vector<uint8_t> a(size_t(elem * C * W * H), 0), b(a.size(), 1);
                    Work work(W * C);
                    floatDriver(build(), type, C)(at, step, a.data(), elem * C * W, W, H, mine.get(), work.p);
                    floatDriver(0, type, C)(at, step, b.data(), elem * C * W, W, H, first.get(), work.p);
                    ASSERT_EQ(a, b) << "type " << type << " C " << C << " kw " << kw << " mode " << mode;
                }
}

// The rounding control comes back as it was from every path, whichever mode
// the caller had.
TEST_P(FsumDriverTest, RoundingControlRestored) {
    for (uint32_t word : {0x1F80u, 0x7F80u, 0x3F80u})
        for (PrimDataType type : {kPrimType8u, kPrimType16s, kPrimType16u})
            for (int C : {1, 3, 4})
                for (int width : {2, 17}) {
                    const std::vector<float> K(9, 0.3f);
                    FsSpec spec(build(), K, 3, 3, PrimSize{width, 3}, type, C, 1);
                    ASSERT_EQ(spec.status, kPrimOk);
                    const uint32_t saved = primMxcsrGet();
                    primMxcsrRestore(word);
                    runAny(build(), spec.get(), type, C, width, 3, 9);
                    const uint32_t after = primMxcsrGet();
                    primMxcsrRestore(saved);
                    EXPECT_EQ(after & 0xFFC0u, word & 0xFFC0u)
                        << std::hex << "word " << word << " type " << type << " C " << C << " width " << width;
                }
}

// ---------------------------------------------------------------- whole runs

// An interleaved image of T with one float plane per channel for the
// reference.
template <class T>
struct TImage {
    int C, W, H, pad, step;  // step in samples
    std::vector<FramedImage> planes;
    std::vector<T> data;
    TImage(int c, int w, int h, int p, Rng& rng) : C(c), W(w), H(h), pad(p) {
        const int lo = std::is_same<T, int16_t>::value ? -30000 : 0;
        const int hi = std::is_same<T, uint8_t>::value ? 255 : 30000;
        for (int i = 0; i < C; ++i) {
            planes.emplace_back(W, H, pad);
            for (float& v : planes.back().data) v = rng.smallInt(lo, hi);
        }
        step = C * (W + 2 * pad) + 1;
        data.assign(size_t(step) * (H + 2 * pad), T(0));
        for (int y = -pad; y < H + pad; ++y)
            for (int x = -pad; x < W + pad; ++x)
                for (int c = 0; c < C; ++c)
                    data[size_t(y + pad) * step + size_t(C * (x + pad) + c)] = T(planes[size_t(c)].at(x, y));
    }
    const T* roi() const { return data.data() + size_t(pad) * step + size_t(C * pad); }
    int stepBytes() const { return step * int(sizeof(T)); }
};

template <class T>
void wholeRuns(int b) {
    const PrimDataType type = typeOf<T>();
    const double lo = std::is_same<T, int16_t>::value ? -32768 : 0;
    const double hi = std::is_same<T, uint8_t>::value ? 255 : std::is_same<T, int16_t>::value ? 32767 : 65535;
    const PrimSize kernels[] = {{1, 1}, {3, 3}, {5, 5}, {2, 3}, {9, 1}, {1, 9}, {17, 2}};
    const PrimSize rois[] = {{1, 1}, {7, 5}, {16, 16}, {37, 23}};
    // Constant borders twice: a zero value (-6) and a non-zero one.
    const int borders[] = {1, 3, 6, -6, 240, 0xB6};
    Rng rng(9400 + sizeof(T) + uint64_t(type));
    for (int C : {1, 3, 4})
        for (PrimSize k : kernels)
            for (PrimSize roi : rois) {
                std::vector<float> K(size_t(k.width) * k.height);
                for (float& v : K) v = rng.uniform(-0.5f, 1.f) * 2.f / float(K.size());
                FsSpec spec(b, K, k.width, k.height, roi, type, C, 1);
                ASSERT_EQ(spec.status, kPrimOk);
                TImage<T> img(C, roi.width, roi.height, 20, rng);
                // The work buffer at exactly the queried size: strips first,
                // the driver area after them.
                std::vector<uint8_t> buffer(size_t(spec.bufferSize));
                const int32_t part = kDriverPart[b](k.width, k.height, roi.width, type, kPrimType32f, C);
                const uintptr_t stripsEnd =
                    reinterpret_cast<uintptr_t>(buffer.data()) + 31 + uintptr_t(spec.bufferSize - part - 95);
                uint8_t* area =
                    buffer.data() + (((stripsEnd + 63) & ~uintptr_t(63)) - reinterpret_cast<uintptr_t>(buffer.data()));
                ASSERT_LE(area + part, buffer.data() + buffer.size());
                for (int border : borders) {
                    T value[4] = {};
                    if (border < 0)
                        for (int c = 0; c < 4; ++c)
                            value[c] = T(std::is_same<T, uint8_t>::value ? 200 - 30 * c : 9000 - 1000 * c);
                    const int code = border < 0 ? -border : border;
                    const T guard = T(77);
                    Block<T> dst(C, roi.width, roi.height, 3, guard);
                    ASSERT_EQ(kRunInternal[b](img.roi(), img.stepBytes(), dst.at(0, 0), dst.stepBytes(), roi, k, code,
                                              value, spec.get(), buffer.data(), area, type, C, 1),
                              kPrimOk);
                    const int ax = (k.width - 1) / 2, ay = (k.height - 1) / 2;
                    for (int y = -3; y < roi.height + 3; ++y)
                        for (int x = -3; x < roi.width + 3; ++x)
                            for (int c = 0; c < C; ++c) {
                                const T got = dst.at(x, y)[c];
                                if (x < 0 || y < 0 || x >= roi.width || y >= roi.height) {
                                    ASSERT_EQ(got, guard) << "written outside the ROI at " << x << "," << y;
                                    continue;
                                }
                                double exact = 0, mag = 0;
                                for (int r = 0; r < k.height; ++r)
                                    for (int j = 0; j < k.width; ++j) {
                                        const double p = double(K[size_t(r * k.width + j)]) *
                                                         borderedPixel(img.planes[size_t(c)], x - ax + j, y - ay + r,
                                                                       code, float(value[c]), k.width, k.height);
                                        exact += p;
                                        mag += std::fabs(p);
                                    }
                                const double want = exact < lo ? lo : exact > hi ? hi : exact;
                                ASSERT_LE(std::fabs(double(got) - want), 0.5 + (K.size() + 2) * 0x1p-23 * mag)
                                    << "type " << type << " C " << C << " kernel " << k.width << "x" << k.height
                                    << " roi " << roi.width << "x" << roi.height << " border " << border << " at " << x
                                    << "," << y << " channel " << c;
                            }
                }
            }
}

TEST_P(FsumDriverTest, WholeRunsMatchTheReference) {
    wholeRuns<uint8_t>(build());
    wholeRuns<int16_t>(build());
    wholeRuns<uint16_t>(build());
}

// ---------------------------------------------------------------- separable filters

// Kernels one row high or one column wide whose sum over a constant source
// is 2.7: mode 0's direct loop truncates to 2, the wide paths round to 3. The
// AVX builds hand blocks of 8 pixels (8u four channels: 9) to the filters.
TEST_P(FsumDriverTest, OneDimensionalKernelsTakeTheFilters) {
    struct Case {
        int kw, kh, width;
    } cases[] = {{3, 1, 7}, {3, 1, 8}, {3, 1, 9}, {1, 3, 7}, {1, 3, 8}, {1, 3, 9}, {1, 1, 7}, {1, 1, 8}, {5, 1, 20}};
    for (PrimDataType type : {kPrimType8u, kPrimType16s, kPrimType16u})
        for (int C : {1, 3, 4})
            for (const Case& c : cases) {
                const int n = c.kw * c.kh;
                const std::vector<float> K(size_t(n), 2.7f / float(n));
                FsSpec spec(build(), K, c.kw, c.kh, PrimSize{c.width, 5}, type, C, 0);
                ASSERT_EQ(spec.status, kPrimOk);
                bool wide;
                if (sseBuild(build()))
                    wide = c.kw >= 3 && c.width > (C == 1 ? 16 : C == 3 ? 5 : 4);
                else
                    wide = c.width >= (type == kPrimType8u && C == 4 ? 9 : 8);
                for (int H : {1, 4}) {
                    const std::vector<int> got = runAny(build(), spec.get(), type, C, c.width, H, 1);
                    for (size_t i = 0; i < got.size(); ++i)
                        ASSERT_EQ(got[i], wide ? 3 : 2) << "type " << type << " C " << C << " kernel " << c.kw << "x"
                                                        << c.kh << " width " << c.width << " height " << H;
                }
            }
}

// The filters of a build, called as the driver calls them: window origin,
// byte steps, {width, height} for rows and {width x C, height} for the column,
// the last tap, the length, the offset (8u, 16u) and the work area.
template <class T>
struct SepCall {
    typedef void (*Off)(const T*, int32_t, PrimSize, const float*, int32_t, T*, int32_t, int32_t, float*);
    typedef void (*Plain)(const T*, int32_t, PrimSize, const float*, int32_t, T*, int32_t, float*);
    Off off = nullptr;
    Plain plain = nullptr;
    void operator()(const T* s, int32_t ss, PrimSize roi, const float* k, int32_t n, T* d, int32_t ds, int32_t o,
                    float* buf) const {
        if (off)
            off(s, ss, roi, k, n, d, ds, o, buf);
        else
            plain(s, ss, roi, k, n, d, ds, buf);
    }
};
#define SEP_AVX3(name) \
    { nullptr, nullptr, name##_avx, name##_avx2, name##_avx512 }
const decltype(&primFilterRow8uC1_avx) kRow8u[3][5] = {SEP_AVX3(primFilterRow8uC1), SEP_AVX3(primFilterRow8uC3),
                                                       SEP_AVX3(primFilterRow8uC4)};
const decltype(&primFilterRow16uC1_avx) kRow16u[3][5] = {SEP_AVX3(primFilterRow16uC1), SEP_AVX3(primFilterRow16uC3),
                                                         SEP_AVX3(primFilterRow16uC4)};
const decltype(&primFilterRow16sC1_avx) kRow16s[3][5] = {SEP_AVX3(primFilterRow16sC1), SEP_AVX3(primFilterRow16sC3),
                                                         SEP_AVX3(primFilterRow16sC4)};
const decltype(&primFilterColumn8u_avx) kColumn8u[5] = SEP_AVX3(primFilterColumn8u);
const decltype(&primFilterColumn16u_avx) kColumn16u[5] = SEP_AVX3(primFilterColumn16u);
const decltype(&primFilterColumn16s_avx) kColumn16s[5] = SEP_AVX3(primFilterColumn16s);
#undef SEP_AVX3

template <class T>
SepCall<T> sepFilter(int b, int C, bool column) {
    SepCall<T> f;
    const int ci = C == 1 ? 0 : C == 3 ? 1 : 2;
    if constexpr (std::is_same<T, uint8_t>::value)
        f.off = column ? kColumn8u[b] : kRow8u[ci][b];
    else if constexpr (std::is_same<T, uint16_t>::value)
        f.off = column ? kColumn16u[b] : kRow16u[ci][b];
    else
        f.plain = column ? kColumn16s[b] : kRow16s[ci][b];
    return f;
}

// 1 x 5, 5 x 1 and 1 x 1 kernels on a 16 x 4 block: the driver writes the
// bytes of its filter called directly (16s tests the column first, so its
// 1 x 1 kernel is a column).
template <class T>
void driverWritesTheFiltersBytes(int b) {
    const PrimDataType type = typeOf<T>();
    Rng rng(9500 + sizeof(T) + uint64_t(type));
    const PrimSize kernels[] = {{5, 1}, {1, 5}, {1, 1}};
    for (int C : {1, 3, 4})
        for (PrimSize k : kernels) {
            const bool column = k.width == 1 && (type == kPrimType16s || k.height > 1);
            const SepCall<T> filter = sepFilter<T>(b, C, column);
            std::vector<float> K(size_t(k.width) * k.height);
            for (float& v : K) v = rng.uniform(-0.5f, 1.f) * 3.f / float(K.size());
            const PrimSize roi{16, 4};
            FsSpec spec(b, K, k.width, k.height, roi, type, C, 1);
            ASSERT_EQ(spec.status, kPrimOk);
            if (type != kPrimType16s) spec.get()->intOffset = 7;
            TImage<T> img(C, roi.width, roi.height, 6, rng);
            Block<T> viaDriver(C, roi.width, roi.height, 2, T(77)), direct(C, roi.width, roi.height, 2, T(77));
            Work work(roi.width * C);
            ASSERT_EQ(floatDriver(b, type, C)(img.roi(), img.stepBytes(), viaDriver.at(0, 0), viaDriver.stepBytes(),
                                              roi.width, roi.height, spec.get(), work.p),
                      kPrimOk);
            const int ax = (k.width - 1) / 2, ay = (k.height - 1) / 2;
            const T* origin = img.roi() - ptrdiff_t(ay) * img.step - ptrdiff_t(ax) * C;
            const PrimSize size{column ? roi.width * C : roi.width, roi.height};
            filter(origin, img.stepBytes(), size, spec.get()->kernelReversed + (K.size() - 1),
                   column ? k.height : k.width, direct.at(0, 0), direct.stepBytes(), spec.get()->intOffset,
                   reinterpret_cast<float*>(work.p));
            ASSERT_EQ(viaDriver.data, direct.data)
                << "type " << type << " C " << C << " kernel " << k.width << "x" << k.height;
        }
}

TEST_P(FsumDriverTest, DriverWritesTheFiltersBytes) {
    if (sseBuild(build())) GTEST_SKIP() << "the SSE builds have no separable filters";
    driverWritesTheFiltersBytes<uint8_t>(build());
    driverWritesTheFiltersBytes<int16_t>(build());
    driverWritesTheFiltersBytes<uint16_t>(build());
}

PRIM_INSTANTIATE_BUILDS(FsumDriverTest);

}  // namespace
