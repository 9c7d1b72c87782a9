// Replicate and mirror borders, every build: worked geometries that pin the
// index rules (and the model with them), the argument errors, pixels as bit
// patterns, and rows more than 2^31 bytes apart.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/prims/border/rm_families.h"

namespace {

// Two tables drive the first half: one of border geometries with hand-written source indices, one
// of argument errors. A plain test first holds the model's ReflectIndex and ClampIndex to the
// geometry table, so later tests can use those two functions as the expected result. The
// parameterized tests then take the families for the current build and run each one's copy and
// in-place entry points on prepared buffers. In-place calls need the source pixels already placed
// at (top, left) of the destination, and they receive a pointer to that first image pixel. Results
// are compared as bytes throughout.
class BorderRmCasesTest : public PrimBuildTest {};

// ---- worked geometries ----

struct Worked {
    // Picks the index rule, ReflectIndex when true and ClampIndex when false, and limits the case
    // to families with the same flag.
    bool mirror;
    int32_t width, height, left, right, top, bottom;
    std::vector<int32_t> columns;  // source column of each destination column
    std::vector<int32_t> rows;     // source row of each destination row
};

// Mirroring does not repeat the edge pixel, so indices have period 2 * (size - 1). With width 3
// and left 5, destination column 0 is position -5, which folds with period 4 to source column 1. A
// size of 1 has no period and gives 0 everywhere. Several frames are wider than the image, so one
// reflection is not enough for them.
const Worked kWorked[] = {
    {true, 4, 1, 2, 3, 0, 0, {2, 1, 0, 1, 2, 3, 2, 1, 0}, {0}},
    {true, 3, 1, 5, 6, 0, 0, {1, 0, 1, 2, 1, 0, 1, 2, 1, 0, 1, 2, 1, 0}, {0}},
    {true, 2, 1, 3, 3, 0, 0, {1, 0, 1, 0, 1, 0, 1, 0}, {0}},
    {true, 1, 1, 2, 2, 0, 0, {0, 0, 0, 0, 0}, {0}},
    {true, 5, 1, 4, 3, 0, 0, {4, 3, 2, 1, 0, 1, 2, 3, 4, 3, 2, 1}, {0}},
    {true, 5, 1, 5, 0, 0, 0, {3, 4, 3, 2, 1, 0, 1, 2, 3, 4}, {0}},
    {true, 1, 4, 0, 0, 3, 3, {0}, {3, 2, 1, 0, 1, 2, 3, 2, 1, 0}},
    {true, 1, 3, 0, 0, 7, 7, {0}, {1, 2, 1, 0, 1, 2, 1, 0, 1, 2, 1, 0, 1, 2, 1, 0, 1}},
    {true, 3, 2, 5, 4, 3, 1, {1, 0, 1, 2, 1, 0, 1, 2, 1, 0, 1, 2}, {1, 0, 1, 0, 1, 0}},
    {false, 1, 1, 2, 2, 1, 2, {0, 0, 0, 0, 0}, {0, 0, 0, 0}},
    {false, 1, 3, 2, 3, 1, 1, {0, 0, 0, 0, 0, 0}, {0, 0, 1, 2, 2}},
    {false, 4, 1, 1, 1, 2, 2, {0, 0, 1, 2, 3, 3}, {0, 0, 0, 0, 0}},
    {false, 3, 2, 2, 2, 2, 2, {0, 0, 0, 1, 2, 2, 2}, {0, 0, 0, 1, 1, 1}},
};

// The model's index rules give the worked geometries.
TEST(BorderModelRules, WorkedGeometries) {
    for (const Worked& w : kWorked) {
        // Positions are relative to the image, so frame pixels before it are negative: with left
        // 2, column 0 asks the rule for -2. A width of 4 then gives 2 when mirrored.
        auto rule = w.mirror ? ReflectIndex : ClampIndex;
        for (size_t x = 0; x < w.columns.size(); ++x)
            EXPECT_EQ(rule(int64_t(x) - w.left, w.width), w.columns[x]) << "column " << x;
        for (size_t y = 0; y < w.rows.size(); ++y)
            EXPECT_EQ(rule(int64_t(y) - w.top, w.height), w.rows[y]) << "row " << y;
    }
}

// Every family, copy and in place, on the worked geometries: each byte of a
// source pixel is distinct, so a pixel from the wrong place or with its
// channels out of order shows.
TEST_P(BorderRmCasesTest, WorkedGeometries) {
    for (const RmFamily& fam : RmFamilies(build())) {
        const int32_t P = fam.pixelBytes;
        for (const Worked& w : kWorked) {
            // A family implements one of the two rules, so the other rule's rows do not apply to
            // it.
            if (w.mirror != fam.mirror) continue;
            const int32_t dstWidth = w.left + w.width + w.right;
            const int32_t dstHeight = w.top + w.height + w.bottom;
            // The tables are indexed by destination position below, so their lengths must match
            // the frame sums before any lookup.
            ASSERT_EQ(size_t(dstWidth), w.columns.size());
            ASSERT_EQ(size_t(dstHeight), w.rows.size());
            // The byte index moves the value by 1, the column by 16 and the next row by 128. Byte
            // 3 of pixel (2, 1) is (8 + 2) * 16 + 3 + 1 = 164.
            auto srcByte = [&](int32_t x, int32_t y, int32_t b) { return uint8_t(((y * 8 + x) * 16 + b + 1) & 0xFF); };
            // The odd padding makes each step differ from the row's byte count, so code that
            // advances by width instead of step lands on wrong bytes.
            const int32_t srcStep = w.width * P + 3, dstStep = dstWidth * P + 5;
            std::vector<uint8_t> src(size_t(srcStep) * w.height);
            for (int32_t y = 0; y < w.height; ++y)
                for (int32_t x = 0; x < w.width; ++x)
                    for (int32_t b = 0; b < P; ++b) src[size_t(y * srcStep + x * P + b)] = srcByte(x, y, b);
            for (int form = 0; form < 2; ++form) {
                // Each form gets a freshly filled buffer; otherwise the in-place run could pass on
                // pixels left by the copy.
                std::vector<uint8_t> dst(size_t(dstStep) * dstHeight, 0xEE);
                PrimStatus st;
                if (form == 0) {
                    st = fam.copy(src.data(), srcStep, {w.width, w.height}, dst.data(), dstStep, {dstWidth, dstHeight},
                                  w.top, w.left);
                } else {
                    // The in-place form reads its source from the destination buffer, so the image
                    // is laid at (top, left) first and the frame around it stays 0xEE until the
                    // call.
                    for (int32_t y = 0; y < w.height; ++y)
                        std::memcpy(&dst[size_t((w.top + y) * dstStep + w.left * P)], &src[size_t(y * srcStep)],
                                    size_t(w.width * P));
                    st = fam.inPlace(&dst[size_t(w.top * dstStep + w.left * P)], dstStep, {w.width, w.height},
                                     {dstWidth, dstHeight}, w.top, w.left);
                }
                ASSERT_EQ(st, kPrimOk) << fam.name;
                for (int32_t y = 0; y < dstHeight; ++y)
                    for (int32_t x = 0; x < dstWidth; ++x)
                        for (int32_t b = 0; b < P; ++b)
                            ASSERT_EQ(dst[size_t(y * dstStep + x * P + b)],
                                      srcByte(w.columns[size_t(x)], w.rows[size_t(y)], b))
                                << fam.name << (form ? " in place" : " copy") << " W " << w.width << " H " << w.height
                                << " at (" << x << ", " << y << ") byte " << b;
            }
        }
    }
}

// ---- errors ----

struct ErrorCase {
    const char* what;
    // In-place cases pass one pointer and one step, so only nullDst and dstStep matter for them;
    // nullSrc, samePointer and srcStep are not used.
    bool inPlace;
    bool nullSrc, nullDst, samePointer;
    int32_t srcStep, dstStep;
    PrimSize srcSize, dstSize;
    int32_t top, left;
    PrimStatus expected;
};

// Cases with two errors pin the order of checks: null pointer before step, step before size. In
// the wrapping cases 0x7FFFFFF0 + 0x20 is 0x80000010, negative as a signed 32-bit value, so a
// 32-bit sum would seem to fit in 100. Equal pointers with srcStep 0 must report the size error,
// which shows that srcStep is not judged there.
const ErrorCase kErrors[] = {
    {"src = dst = null", false, true, true, true, 64, 64, {2, 2}, {4, 4}, 1, 1, kPrimErrNullPointer},
    {"null src with srcStep 0", false, true, false, false, 0, 64, {2, 2}, {4, 4}, 1, 1, kPrimErrNullPointer},
    {"null dst", false, false, true, false, 64, 64, {2, 2}, {4, 4}, 1, 1, kPrimErrNullPointer},
    {"srcStep 0 with srcWidth 0", false, false, false, false, 0, 64, {0, 2}, {4, 4}, 1, 1, kPrimErrStep},
    {"negative dstStep", false, false, false, false, 64, -64, {2, 2}, {4, 4}, 1, 1, kPrimErrStep},
    {"left + W = DW + 1", false, false, false, false, 64, 64, {2, 2}, {4, 4}, 1, 3, kPrimErrSize},
    {"top + H = DH + 1", false, false, false, false, 64, 64, {2, 2}, {4, 4}, 3, 1, kPrimErrSize},
    {"top -1", false, false, false, false, 64, 64, {2, 2}, {4, 4}, -1, 1, kPrimErrSize},
    {"srcHeight 0", false, false, false, false, 64, 64, {2, 0}, {4, 4}, 1, 1, kPrimErrSize},
    {"left + W wraps", false, false, false, false, 64, 64, {0x20, 1}, {100, 1}, 0, 0x7FFFFFF0, kPrimErrSize},
    {"top + H wraps", false, false, false, false, 64, 64, {1, 0x20}, {1, 100}, 0x7FFFFFF0, 0, kPrimErrSize},
    {"equal pointers judged in place: top + H = DH + 1",
     false,
     false,
     false,
     true,
     0,
     64,
     {2, 2},
     {4, 4},
     3,
     1,
     kPrimErrSize},
    {"in place: null", true, false, true, false, 0, 64, {2, 2}, {4, 4}, 1, 1, kPrimErrNullPointer},
    {"in place: step 0 with a bad size", true, false, false, false, 0, 0, {2, 2}, {4, 4}, 3, 1, kPrimErrStep},
    {"in place: top + H = DH + 1", true, false, false, false, 0, 64, {2, 2}, {4, 4}, 3, 1, kPrimErrSize},
    {"in place: left + W wraps", true, false, false, false, 0, 64, {0x20, 1}, {100, 1}, 0, 0x7FFFFFF0, kPrimErrSize},
    {"in place: top + H wraps", true, false, false, false, 0, 64, {1, 0x20}, {1, 100}, 0x7FFFFFF0, 0, kPrimErrSize},
};

// Failed calls return their code and write nothing anywhere in the buffer.
TEST_P(BorderRmCasesTest, ErrorsWriteNothing) {
    for (const RmFamily& fam : RmFamilies(build())) {
        // A copy per family, because the cases added below depend on the pixel size.
        std::vector<ErrorCase> cases(std::begin(kErrors), std::end(kErrors));
        // A destination row of 2^31 bytes or more, on a small buffer.
        if (fam.pixelBytes > 1) {
            // One-byte pixels are left out because their width would have to be 2^31, which
            // int32_t cannot hold.
            const int64_t P = fam.pixelBytes;
            // Rounds 2^31 / P up to the smallest width whose row reaches 2^31 bytes. For P = 3
            // that is 715827883 pixels, or 2147483649 bytes. The sum is done in 64 bits because
            // 2^31 already exceeds int32_t.
            const int32_t w = int32_t(((int64_t(1) << 31) + P - 1) / P);
            // The step of 64 is far shorter than such a row, yet the expected code is the overflow
            // one.
            cases.push_back(
                {"row of 2^31 bytes", false, false, false, false, 64, 64, {1, 1}, {w, 1}, 0, 0, kPrimErrSizeOverflow});
            cases.push_back({"in place: row of 2^31 bytes",
                             true,
                             false,
                             false,
                             false,
                             0,
                             64,
                             {1, 1},
                             {w, 1},
                             0,
                             0,
                             kPrimErrSizeOverflow});
            // With equal pointers the zero srcStep must not hide the overflow result.
            cases.push_back({"equal pointers: row of 2^31 bytes",
                             false,
                             false,
                             false,
                             true,
                             0,
                             64,
                             {1, 1},
                             {w, 1},
                             0,
                             0,
                             kPrimErrSizeOverflow});
        }
        for (const ErrorCase& c : cases) {
            GuardedImage src(256, 8, 0, 0, 3), buf(256, 8, 0, 0, 4);
            // Taken before the call and compared in full afterwards, so a stray write is caught
            // even outside the rows named by the arguments.
            const std::vector<uint8_t> before = buf.bytes();
            // Starts well inside the buffer, since an in-place frame lies above and to the left of
            // this pointer. In the small cases a wrongly written frame then still falls on bytes
            // that are compared.
            uint8_t* image = buf.row(4) + 64;
            PrimStatus st;
            if (c.inPlace) {
                st = fam.inPlace(c.nullDst ? nullptr : image, c.dstStep, c.srcSize, c.dstSize, c.top, c.left);
            } else {
                // A null flag wins over samePointer, which lets the first table row pass null for
                // both. Otherwise samePointer hands the same address to both arguments.
                const void* s = c.nullSrc ? nullptr : c.samePointer ? image : src.data();
                void* d = c.nullDst ? nullptr : c.samePointer ? image : buf.data();
                st = fam.copy(s, c.srcStep, c.srcSize, d, c.dstStep, c.dstSize, c.top, c.left);
            }
            EXPECT_EQ(st, c.expected) << fam.name << ": " << c.what;
            EXPECT_EQ(FirstDifference(buf.bytes(), before), -1) << fam.name << ": " << c.what;
        }
    }
}

// ---- bit patterns ----

// Runs two names of one pixel size on the same bytes and returns both buffers.
template <class A, class B>
void SameBytes(A first, B second, const std::vector<uint8_t>& src, int32_t srcStep, PrimSize srcSize, PrimSize dstSize,
               int32_t top, int32_t left, int32_t dstStep, std::vector<uint8_t>& outA, std::vector<uint8_t>& outB) {
    // Both outputs start with the same fill, so bytes that neither call writes, such as row
    // padding, compare equal.
    outA.assign(size_t(dstStep) * dstSize.height, 0xEE);
    outB = outA;
    // A failed ASSERT leaves only this helper and the caller carries on, which is why both buffers
    // get their full size before the first call.
    ASSERT_EQ(first(src.data(), srcStep, srcSize, outA.data(), dstStep, dstSize, top, left), kPrimOk);
    ASSERT_EQ(second(src.data(), srcStep, srcSize, outB.data(), dstStep, dstSize, top, left), kPrimOk);
}

TEST_P(BorderRmCasesTest, PixelsMoveAsBitPatterns) {
    const int b = build();
    // 32f: a NaN with a payload, -0 and a denormal on the image's edges.
    const uint32_t special[6] = {0x7FA12345u, 0x80000000u, 0x00000001u, 0xFFC00ABCu, 0x80000001u, 0x3F800000u};
    // Copied as raw bytes because passing the values through float could change them: 0x7FA12345
    // is a signaling NaN, and quieting it would give 0x7FE12345.
    std::vector<uint8_t> src32(sizeof special);
    std::memcpy(src32.data(), special, sizeof special);
    const PrimSize s32{3, 2}, d32{10, 7};
    for (bool mirror : {false, true}) {
        std::vector<uint8_t> viaFloat, viaInt;
        // The void pointer signature lets SameBytes hand its byte buffers to either typed
        // function; the casts happen here.
        auto floatName = [&](const void* s, int32_t ss, PrimSize sz, void* d, int32_t ds, PrimSize dz, int32_t t,
                             int32_t l) {
            auto fn = mirror ? PRIM_VARIANTS(primBorderMirror32fC1)[b] : PRIM_VARIANTS(primBorderReplicate32fC1)[b];
            return fn(static_cast<const float*>(s), ss, sz, static_cast<float*>(d), ds, dz, t, l);
        };
        auto intName = [&](const void* s, int32_t ss, PrimSize sz, void* d, int32_t ds, PrimSize dz, int32_t t,
                           int32_t l) {
            auto fn = mirror ? PRIM_VARIANTS(primBorderMirror32sC1)[b] : PRIM_VARIANTS(primBorderReplicate32sC1)[b];
            return fn(static_cast<const int32_t*>(s), ss, sz, static_cast<int32_t*>(d), ds, dz, t, l);
        };
        SameBytes(floatName, intName, src32, 12, s32, d32, 3, 4, 40, viaFloat, viaInt);
        // Compares bytes, not floats, since a NaN never equals itself and -0 equals +0.
        EXPECT_EQ(viaFloat, viaInt) << (mirror ? "mirror" : "replicate");
        // Every destination pixel is one of the six patterns, bit for bit.
        for (int32_t y = 0; y < d32.height; ++y)
            for (int32_t x = 0; x < d32.width; ++x) {
                uint32_t v;
                std::memcpy(&v, &viaFloat[size_t(y * 40 + x * 4)], 4);
                auto rule = mirror ? ReflectIndex : ClampIndex;
                // Equality between the two names could hide an error they share, so each pixel is
                // also checked against the model. Pixel (0, 0) is position (-4, -3): mirrored it
                // is column 0 of row 1, special[3], and replicated it is special[0].
                EXPECT_EQ(v, special[rule(y - 3, 2) * 3 + rule(x - 4, 3)]) << x << ", " << y;
            }
    }

    // 64f one-channel data through the 8-byte families.
    const double doubles[4] = {-0.0, std::numeric_limits<double>::denorm_min(), -1.5e300,
                               std::numeric_limits<double>::quiet_NaN()};
    std::vector<uint8_t> src64(sizeof doubles);
    std::memcpy(src64.data(), doubles, sizeof doubles);
    for (bool mirror : {false, true}) {
        std::vector<uint8_t> out(size_t(9 * 8) * 5, 0xEE);
        // The mirror name takes int16_t and the replicate name uint16_t, so one pointer type
        // cannot hold both. The null is never called, because the replicate branch calls its
        // function directly.
        auto fn = mirror ? PRIM_VARIANTS(primBorderMirror16sC4)[b] : nullptr;
        PrimStatus st;
        if (mirror)
            st = fn(reinterpret_cast<const int16_t*>(src64.data()), 16, {2, 2}, reinterpret_cast<int16_t*>(out.data()),
                    72, {9, 5}, 2, 3);
        else
            st = PRIM_VARIANTS(primBorderReplicate16uC4)[b](reinterpret_cast<const uint16_t*>(src64.data()), 16, {2, 2},
                                                            reinterpret_cast<uint16_t*>(out.data()), 72, {9, 5}, 2, 3);
        ASSERT_EQ(st, kPrimOk);
        auto rule = mirror ? ReflectIndex : ClampIndex;
        for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 0; x < 9; ++x)
                EXPECT_EQ(std::memcmp(&out[size_t(y * 72 + x * 8)], &doubles[rule(y - 2, 2) * 2 + rule(x - 3, 2)], 8),
                          0)
                    << (mirror ? "mirror" : "replicate") << " at " << x << ", " << y;
    }

    // Negative 16s data gives the bytes of the 16u names, one and three channels.
    const int16_t negatives[6] = {-1, -32768, 12345, -2, 32767, -300};
    std::vector<uint8_t> src16(sizeof negatives);
    std::memcpy(src16.data(), negatives, sizeof negatives);
    for (int ch : {1, 3}) {
        // The same six values are six one-channel pixels or two three-channel pixels, so the
        // source row is 12 bytes either way. With two pixels, the left frame of 4 reflects more
        // than once.
        const PrimSize s16{6 / ch, 1}, d16{6 / ch + 7, 4};
        const int32_t dstStep = d16.width * 2 * ch + 2;
        std::vector<uint8_t> viaSigned, viaUnsigned;
        auto sname = [&](const void* s, int32_t ss, PrimSize sz, void* d, int32_t ds, PrimSize dz, int32_t t,
                         int32_t l) {
            auto fn = ch == 1 ? PRIM_VARIANTS(primBorderMirror16sC1)[b] : PRIM_VARIANTS(primBorderMirror16sC3)[b];
            return fn(static_cast<const int16_t*>(s), ss, sz, static_cast<int16_t*>(d), ds, dz, t, l);
        };
        auto uname = [&](const void* s, int32_t ss, PrimSize sz, void* d, int32_t ds, PrimSize dz, int32_t t,
                         int32_t l) {
            auto fn = ch == 1 ? PRIM_VARIANTS(primBorderMirror16uC1)[b] : PRIM_VARIANTS(primBorderMirror16uC3)[b];
            return fn(static_cast<const uint16_t*>(s), ss, sz, static_cast<uint16_t*>(d), ds, dz, t, l);
        };
        SameBytes(sname, uname, src16, 12, s16, d16, 2, 4, dstStep, viaSigned, viaUnsigned);
        EXPECT_EQ(viaSigned, viaUnsigned) << "C" << ch;
    }
}

// ---- rows 2^31 bytes apart ----

// A sparse mapping: only the pages touched cost memory.
class SparseRows {
public:
    SparseRows(int32_t step, int32_t rows, int32_t rowBytes) : step_(step) {
        // The sum is done in size_t because these steps and row counts exceed 32 bits. The extra
        // 4096 bytes match the offset that row() puts before the first guard.
        size_ = size_t(step) * size_t(rows) + size_t(rowBytes) + 2 * kGuard + 4096;
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
        rows_ = rows, rowBytes_ = rowBytes;
        // Fills each row together with its guards, so a pixel that is never written also keeps
        // 0xA5.
        if (base_)
            for (int32_t r = 0; r < rows; ++r) std::memset(row(r) - kGuard, 0xA5, size_t(rowBytes + 2 * kGuard));
    }
    ~SparseRows() {
        if (base_) munmap(base_, size_);
    }
    bool ok() const { return base_ != nullptr; }
    // Valid only when ok() is true. The 64-bit product is needed from row 2 on: 2 * 0x7FFFFFC0 is
    // 4294967168, beyond int32_t.
    uint8_t* row(int32_t r) const { return base_ + kGuard + 4096 + int64_t(r) * step_; }
    int32_t step() const { return step_; }
    // The guard bytes on both sides of every row are as they were filled.
    bool GuardsIntact() const {
        for (int32_t r = 0; r < rows_; ++r)
            for (int64_t i = 0; i < kGuard; ++i)
                if (row(r)[-1 - i] != 0xA5 || row(r)[rowBytes_ + i] != 0xA5) return false;
        return true;
    }

    static constexpr int64_t kGuard = 64;

private:
    uint8_t* base_ = nullptr;
    size_t size_ = 0;
    int32_t step_, rows_ = 0, rowBytes_ = 0;
};

TEST_P(BorderRmCasesTest, RowsMoreThan2GiBApart) {
    // The largest multiple of 64 that fits int32_t. Destination row 3 starts 6442450752 bytes
    // after row 0, an offset that fits neither signed nor unsigned 32 bits.
    const int32_t step = 0x7FFFFFC0;  // four rows span more than 6 GiB
    const int32_t W = 5, H = 2, left = 2, right = 3, top = 1, bottom = 1;
    const int32_t DW = left + W + right, DH = top + H + bottom;
    for (const RmFamily& fam : RmFamilies(build())) {
        // One-channel 8u and 32f names are enough to exercise the row addressing, and they keep
        // the number of huge mappings low.
        if (fam.name.find("8uC1") == std::string::npos && fam.name.find("32fC1") == std::string::npos) continue;
        const int32_t P = fam.pixelBytes;
        SparseRows src(step, H, W * P);
        ASSERT_TRUE(src.ok());
        for (int32_t y = 0; y < H; ++y)
            for (int32_t i = 0; i < W * P; ++i) src.row(y)[i] = uint8_t(y * 64 + i + 1);
        auto rule = fam.mirror ? ReflectIndex : ClampIndex;
        for (bool inPlace : {false, true}) {
            // A new mapping for each form, released at the end of the iteration, so neither form
            // sees the other's output.
            SparseRows dst(step, DH, DW * P);
            ASSERT_TRUE(dst.ok());
            PrimStatus st;
            if (inPlace) {
                for (int32_t y = 0; y < H; ++y) std::memcpy(dst.row(top + y) + left * P, src.row(y), size_t(W * P));
                st = fam.inPlace(dst.row(top) + left * P, step, {W, H}, {DW, DH}, top, left);
            } else {
                st = fam.copy(src.row(0), step, {W, H}, dst.row(0), step, {DW, DH}, top, left);
            }
            ASSERT_EQ(st, kPrimOk) << fam.name;
            // For a mirror family, pixel (0, 0) is position (-2, -1) and must equal column 2 of
            // source row 1; a replicate family takes column 0 of row 0.
            for (int32_t y = 0; y < DH; ++y)
                for (int32_t x = 0; x < DW; ++x)
                    ASSERT_EQ(
                        std::memcmp(dst.row(y) + x * P, src.row(rule(y - top, H)) + rule(x - left, W) * P, size_t(P)),
                        0)
                        << fam.name << (inPlace ? " in place" : " copy") << " at " << x << ", " << y;
            // The pixel loop looks only inside the rows, so writes up to 64 bytes before or after
            // a row are caught here.
            EXPECT_TRUE(dst.GuardsIntact()) << fam.name;
            EXPECT_TRUE(src.GuardsIntact()) << fam.name;
        }
    }
}

// TEST_P bodies run only once instantiated, and this supplies the values that build() returns. The
// plain BorderModelRules test does not depend on it.
PRIM_INSTANTIATE_BUILDS(BorderRmCasesTest);

}  // namespace
