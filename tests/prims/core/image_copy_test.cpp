// Image copies of every build: exact rows, nothing outside them, the checks,
// and the rules that choose each build's kernel and its streaming.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/prims/core/image_test_util.h"
#include "tests/support/fake_cpu.h"
#include "tests/support/prim_build_test.h"

namespace {

using imgtest::Image;
using memtest::PathProbe;

typedef PrimStatus (*CopyFn)(const void* src, int32_t srcStep, void* dst, int32_t dstStep, PrimSize roi);

struct CopyKind {
    const char* name;
    int pixelBytes;
    CopyFn fns[5];
};

const std::vector<CopyKind>& CopyKinds() {
#define PRIM_COPY_FNS(name, T)                                                                 \
    {                                                                                          \
        [](const void* s, int32_t ss, void* d, int32_t ds, PrimSize r) {                       \
            return name##_ssse3(static_cast<const T*>(s), ss, static_cast<T*>(d), ds, r);      \
        },                                                                                     \
            [](const void* s, int32_t ss, void* d, int32_t ds, PrimSize r) {                   \
                return name##_sse4(static_cast<const T*>(s), ss, static_cast<T*>(d), ds, r);   \
            },                                                                                 \
            [](const void* s, int32_t ss, void* d, int32_t ds, PrimSize r) {                   \
                return name##_avx(static_cast<const T*>(s), ss, static_cast<T*>(d), ds, r);    \
            },                                                                                 \
            [](const void* s, int32_t ss, void* d, int32_t ds, PrimSize r) {                   \
                return name##_avx2(static_cast<const T*>(s), ss, static_cast<T*>(d), ds, r);   \
            },                                                                                 \
            [](const void* s, int32_t ss, void* d, int32_t ds, PrimSize r) {                   \
                return name##_avx512(static_cast<const T*>(s), ss, static_cast<T*>(d), ds, r); \
            },                                                                                 \
    }
    static const std::vector<CopyKind> kinds = {
        {"8uC1", 1, PRIM_COPY_FNS(primCopy8uC1, uint8_t)},
        {"8uC3", 3, PRIM_COPY_FNS(primCopy8uC3, uint8_t)},
        {"32fC1", 4, PRIM_COPY_FNS(primCopy32fC1, float)},
        {"32fC3", 12, PRIM_COPY_FNS(primCopy32fC3, float)},
    };
#undef PRIM_COPY_FNS
    return kinds;
}

enum StepKind { kContiguous, kPadded, kZeroSource, kNegative };

// Copies one image and checks every row and everything around the rows.
void CheckCopy(CopyFn fn, int pixelBytes, int32_t width, int32_t height, StepKind steps, size_t dstOff, size_t srcOff,
               uint8_t seed = 3) {
    const int64_t rowBytes = int64_t(width) * pixelBytes;
    int64_t ss = rowBytes, ds = rowBytes;
    if (steps == kPadded) {
        ss = rowBytes + 20;
        ds = rowBytes + 36;
    } else if (steps == kZeroSource) {
        ss = 0;
        ds = rowBytes + 4;
    } else if (steps == kNegative) {
        ss = -(rowBytes + 8);
        ds = -(rowBytes + 12);
    }
    Image src(rowBytes, height, ss, srcOff, seed), dst(rowBytes, height, ds, dstOff, uint8_t(seed + 1));
    ASSERT_EQ(fn(src.origin(), src.step(), dst.origin(), dst.step(), PrimSize{width, height}), kPrimOk);
    for (int64_t r = 0; r < height; ++r)
        ASSERT_EQ(std::memcmp(dst.row(r), src.row(r), size_t(rowBytes)), 0)
            << "width " << width << " steps " << steps << " dst+" << dstOff << " row " << r;
    ASSERT_TRUE(dst.OutsideRowsIntact()) << "width " << width << " steps " << steps << " dst+" << dstOff;
}

class ImageCopyTest : public PrimBuildTest {};

TEST_P(ImageCopyTest, ExactRowsAndNothingOutside) {
    std::vector<int32_t> widths = {1, 7, 8, 63, 64, 127, 128, 341, 342, 511, 512, 1023, 1024};
    for (int k = 1; k <= 63; ++k) widths.push_back(1024 + k);
    for (const CopyKind& kind : CopyKinds()) {
        for (int32_t w : widths) {
            for (StepKind steps : {kContiguous, kPadded, kZeroSource, kNegative}) {
                // Every destination offset 0..63 is met across the widths.
                for (int j = 0; j < 4; ++j) {
                    const size_t dstOff = size_t(w * 7 + j * 16 + steps) % 64;
                    CheckCopy(kind.fns[build()], kind.pixelBytes, w, 3, steps, dstOff, size_t(w + j) % 64);
                }
            }
        }
    }
}

TEST_P(ImageCopyTest, FloatBitsArePreserved) {
    const uint32_t kBits[] = {0x7FC12345u, 0xFF800001u, 0x80000000u, 0x00000001u,
                              0x807FFFFFu, 0x7F800000u, 0x7FBFFFFFu, 0x3F800000u};
    std::vector<uint32_t> src, dst(3 * 48, 0);
    for (int i = 0; i < 3 * 48; ++i) src.push_back(kBits[i % 8] ^ uint32_t(i / 8));
    for (auto [fn, w] :
         {std::pair{PRIM_VARIANTS(primCopy32fC1)[build()], 48}, std::pair{PRIM_VARIANTS(primCopy32fC3)[build()], 16}}) {
        std::fill(dst.begin(), dst.end(), 0u);
        ASSERT_EQ(fn(reinterpret_cast<const float*>(src.data()), 192, reinterpret_cast<float*>(dst.data()), 192,
                     PrimSize{w, 3}),
                  kPrimOk);
        EXPECT_EQ(src, dst);
    }
}

TEST_P(ImageCopyTest, ChecksWriteNothing) {
    Image src(64, 2, 64, 0), dst(64, 2, 64, 0);
    for (const CopyKind& kind : CopyKinds()) {
        CopyFn fn = kind.fns[build()];
        EXPECT_EQ(fn(nullptr, 64, dst.origin(), 64, PrimSize{0, 1}), kPrimErrNullPointer);
        EXPECT_EQ(fn(src.origin(), 64, nullptr, 64, PrimSize{-1, 1}), kPrimErrNullPointer);
        EXPECT_EQ(fn(src.origin(), 64, dst.origin(), 64, PrimSize{0, 2}), kPrimErrSize);
        EXPECT_EQ(fn(src.origin(), 64, dst.origin(), 64, PrimSize{4, 0}), kPrimErrSize);
        EXPECT_EQ(fn(src.origin(), 64, dst.origin(), 64, PrimSize{-3, 1}), kPrimErrSize);
        // A row of 2^31 bytes or more cannot be handed to a kernel.
        const int32_t tooWide = int32_t(0x80000000ll / kind.pixelBytes + (kind.pixelBytes == 1 ? 0 : 1));
        if (kind.pixelBytes > 1) {
            EXPECT_EQ(fn(src.origin(), 64, dst.origin(), 64, PrimSize{tooWide, 1}), kPrimErrSizeOverflow);
        }
    }
    EXPECT_TRUE(dst.Untouched());
    auto large = PRIM_VARIANTS(primCopyLarge8uC1)[build()];
    EXPECT_EQ(large(nullptr, 64, dst.origin(), 64, 0, 1), kPrimErrNullPointer);
    EXPECT_EQ(large(src.origin(), 64, nullptr, 64, 1, 1), kPrimErrNullPointer);
    EXPECT_EQ(large(src.origin(), 64, dst.origin(), 64, 0, 1), kPrimErrSize);
    EXPECT_EQ(large(src.origin(), 64, dst.origin(), 64, 4, -1), kPrimErrSize);
    EXPECT_TRUE(dst.Untouched());
}

// primCopyLarge8uC1 copies rows in pieces: with pieces of 1000 bytes, a row of
// 1001 bytes goes as two.
TEST_P(ImageCopyTest, LargeCopyInPieces) {
    const PrimMemLimits kSmall = {0x7FFFFFFF, 0x7FFFFFE0, 1000, 0x7FFFFFFF, 32};
    memtest::ScopedLimits limits(kSmall);
    auto large = PRIM_VARIANTS(primCopyLarge8uC1)[build()];
    for (auto [width, pieces] : {std::pair<int64_t, uint64_t>{1000, 0}, {1001, 2}, {2500, 3}}) {
        for (int64_t step : {width + 24, -(width + 3)}) {
            Image src(width, 3, step, 5), dst(width, 3, step + (step > 0 ? 8 : -8), 9);
            PathProbe paths;
            ASSERT_EQ(large(src.origin(), step, dst.origin(), dst.step(), width, 3), kPrimOk);
            EXPECT_EQ(paths(kPrimMemPathPiece), 3 * pieces) << width;
            for (int r = 0; r < 3; ++r) ASSERT_EQ(std::memcmp(src.row(r), dst.row(r), size_t(width)), 0);
            EXPECT_TRUE(dst.OutsideRowsIntact());
        }
    }
}

PRIM_INSTANTIATE_BUILDS(ImageCopyTest);

TEST(ImageCopyEntry, DispatchedCopy) {
    Image src(40, 2, 48, 0), dst(40, 2, 44, 4);
    EXPECT_EQ(primCopy32fC1(reinterpret_cast<const float*>(src.origin()), 48, reinterpret_cast<float*>(dst.origin()),
                            44, PrimSize{10, 2}),
              kPrimOk);
    EXPECT_EQ(std::memcmp(src.row(1), dst.row(1), 40), 0);
    EXPECT_TRUE(dst.OutsideRowsIntact());
}

// The AVX 8-bit copies: rows under 1024 bytes take the short-row copy, longer
// ones the long-row copy, which streams only from 2 MiB + 1 byte with a cache
// no larger than twice the block.
TEST(ImageCopyAvx, RowLengthPicksShortOrLong) {
    if (!primTestBuildAvailable(2)) GTEST_SKIP();
    struct Case {
        const char* kind;
        int32_t width;
        bool longRows;
    };
    for (const Case& c : {Case{"8uC1", 1023, false}, Case{"8uC1", 1024, true}, Case{"8uC3", 341, false},
                          Case{"8uC3", 342, true}, Case{"8uC1", 127, false}, Case{"8uC1", 128, false}}) {
        const CopyKind& kind = c.kind[2] == 'C' && c.kind[3] == '3' ? CopyKinds()[1] : CopyKinds()[0];
        for (StepKind steps : {kContiguous, kPadded}) {
            PathProbe paths;
            CheckCopy(kind.fns[2], kind.pixelBytes, c.width, 4, steps, 17, 3);
            EXPECT_EQ(paths(kPrimMemPathRowsLong), c.longRows ? 1u : 0u) << c.width;
            EXPECT_EQ(paths(kPrimMemPathRowsShort), c.longRows ? 0u : 1u) << c.width;
        }
    }
}

TEST(ImageCopyAvx, LongRowsStreamAboveTwoMiB) {
    if (!primTestBuildAvailable(2)) GTEST_SKIP();
    memtest::ScopedCache cache(1 << 20);
    struct Case {
        int32_t width, height;
        StepKind steps;
        size_t dstOff;
        bool stream;
    };
    const Case kCases[] = {
        {2048, 1024, kContiguous, 0, false},  // 2 x total = 0x400000: not above
        {2097153, 1, kContiguous, 0, true},   // one byte more
        {2097153, 1, kContiguous, 37, true},  // with a head move
        {1100, 2000, kPadded, 5, true},       // one run per row
        {1100, 2000, kContiguous, 64, true},  // one run for the whole block
    };
    for (const Case& c : kCases) {
        PathProbe paths;
        CheckCopy(CopyKinds()[0].fns[2], 1, c.width, c.height, c.steps, c.dstOff, 11);
        EXPECT_EQ(paths(kPrimMemPathStream), c.stream ? 1u : 0u) << c.width << "x" << c.height;
    }
    // A cache larger than twice the block keeps it cached.
    memtest::ScopedCache large(8 << 20);
    PathProbe paths;
    CheckCopy(CopyKinds()[0].fns[2], 1, 2097153, 1, kContiguous, 0, 0);
    EXPECT_EQ(paths(kPrimMemPathStream), 0u);
}

// The block copy of the SSE builds and the AVX float copies streams above
// 0x20000 bytes with rows of at least 64 bytes, when the leaf-2 cache is below
// twice the block.
TEST(ImageCopySse, Leaf2StreamingRule) {
    FakeCpu cpu;
    cpu.Avx512();
    cpu.leaf(2).eax = 0x01u | (0x43u << 8);  // 512 KiB
    ScopedFakeCpu fake(cpu);
    struct Case {
        int kind;  // index into CopyKinds()
        int32_t width, height;
        StepKind steps;
        bool lookup, stream;
    };
    const Case kCases[] = {
        {2, 16, 2048, kContiguous, false, false},  // exactly 0x20000 bytes
        {2, 16, 2049, kPadded, true, false},       // rows of 64 bytes, 0x20040 bytes: under half the cache
        {2, 16, 4097, kContiguous, true, true},    // just over half the cache
        {2, 16, 4097, kPadded, true, true},
        {0, 63, 5000, kPadded, false, false},    // rows under 64 bytes never stream
        {0, 63, 5000, kContiguous, true, true},  // ... unless merged into one run
        {3, 30, 800, kNegative, true, true},
    };
    for (int b = 0; b <= 2; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        for (const Case& c : kCases) {
            if (b == 2 && c.kind < 2) continue;  // the AVX 8-bit copies have their own rows
            PathProbe paths;
            CheckCopy(CopyKinds()[size_t(c.kind)].fns[b], CopyKinds()[size_t(c.kind)].pixelBytes, c.width, c.height,
                      c.steps, 13, 7);
            EXPECT_EQ(paths(kPrimMemPathLeaf2Lookup) > 0, c.lookup) << b << " " << c.width << "x" << c.height;
            EXPECT_EQ(paths(kPrimMemPathStream), c.stream ? 1u : 0u) << b << " " << c.width << "x" << c.height;
        }
    }
}

// The AVX2 and AVX-512 block copy: contiguous blocks go to the byte engine,
// rows under 512 bytes to the narrow piece, larger ones to the cached pieces
// unless the block exceeds 0x300000 bytes and half the cache.
TEST(ImageCopyAvx2, PieceChoice) {
    memtest::ScopedCache cache(8 << 20);
    struct Case {
        int32_t rowBytes, height;
        StepKind steps;
        int path;
    };
    const Case kCases[] = {
        {511, 40, kPadded, kPrimMemPathNarrow},
        {512, 40, kPadded, kPrimMemPathRowPieces},
        {512, 40, kContiguous, kPrimMemPathEngine},
        {1024, 3072, kPadded, kPrimMemPathRowPieces},  // exactly 0x300000 bytes
        {1024, 4096, kPadded, kPrimMemPathStream},     // half the cache
        {1024, 4095, kPadded, kPrimMemPathRowPieces},  // just under half
    };
    for (int b = 3; b <= 4; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        for (const Case& c : kCases) {
            PathProbe paths;
            CheckCopy(CopyKinds()[0].fns[b], 1, c.rowBytes, c.height, c.steps, 32, 32);
            EXPECT_EQ(paths(c.path), 1u) << b << " " << c.rowBytes << "x" << c.height;
            EXPECT_EQ(paths(kPrimMemPathCacheQuery),
                      int64_t(c.rowBytes) * c.height > 0x300000 && c.steps != kContiguous ? 1u : 0u);
        }
    }
}

// Equal steps and 32-byte aligned rows: a destination 0..159 bytes after the
// source within its page runs backward; 160 and more, or unequal steps, do not.
TEST(ImageCopyAvx2, BackwardWithinAPage) {
    struct Case {
        size_t srcOff, dstOff;
        int32_t dstStepExtra;
        bool backward;
    };
    const Case kCases[] = {
        {1, 160, 0, true}, {0, 160, 0, false}, {64, 64, 0, true}, {96, 64, 0, false}, {1, 160, 32, false}};
    for (int b = 3; b <= 4; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        for (const Case& c : kCases) {
            const int64_t rowBytes = 544, step = 608;
            Image src(rowBytes, 6, step, c.srcOff, 21), dst(rowBytes, 6, step + c.dstStepExtra, c.dstOff, 22);
            PathProbe paths;
            ASSERT_EQ(CopyKinds()[0].fns[b](src.origin(), src.step(), dst.origin(), dst.step(), PrimSize{544, 6}),
                      kPrimOk);
            for (int r = 0; r < 6; ++r) ASSERT_EQ(std::memcmp(src.row(r), dst.row(r), 544), 0);
            EXPECT_TRUE(dst.OutsideRowsIntact());
            EXPECT_EQ(paths(kPrimMemPathBackward), c.backward ? 1u : 0u) << c.srcOff << " -> " << c.dstOff;
        }
    }
}

// Narrow rows of 64·m and 64·m + 1 bytes, every class up to 511.
TEST(ImageCopyAvx2, NarrowRowClasses) {
    for (int b = 3; b <= 4; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        for (int m = 0; m <= 7; ++m)
            for (int32_t w : {64 * m, 64 * m + 1, 64 * m + 31, 64 * m + 32, 64 * m + 63})
                if (w >= 1 && w < 512)
                    for (size_t off : {0, 1, 33}) CheckCopy(CopyKinds()[0].fns[b], 1, w, 5, kPadded, off, 7 - off / 3);
    }
}

// Blocks over the total limit stream at once; rows too short for the
// streaming pieces are copied narrow instead of overrunning (test limit of 4096
// bytes in place of 0x7FFFFFFF).
TEST(ImageCopyAvx2, OverTheTotalLimitRowsStayInside) {
    const PrimMemLimits kSmall = {0x7FFFFFFF, 0x7FFFFFE0, int64_t(1) << 30, 4096, 32};
    memtest::ScopedLimits limits(kSmall);
    for (int b = 3; b <= 4; ++b) {
        if (!primTestBuildAvailable(b)) continue;
        for (int32_t w : {1, 10, 63, 64, 65, 96, 100, 126, 127, 128, 200, 512, 700}) {
            for (StepKind steps : {kContiguous, kPadded, kNegative}) {
                for (size_t off : {0, 1, 40, 63}) {
                    PathProbe paths;
                    CheckCopy(CopyKinds()[0].fns[b], 1, w, 4096 / w + 2, steps, off, off ^ 5);
                    EXPECT_EQ(paths(kPrimMemPathStream), 1u);
                }
            }
        }
        // A 64-byte aligned destination and step takes the aligned streaming piece.
        PathProbe paths;
        CheckCopy(CopyKinds()[2].fns[b], 4, 16, 100, kContiguous, 0, 3);
        EXPECT_EQ(paths(kPrimMemPathStream), 1u);
    }
}

}  // namespace
