// The flips' row kernels against scalar models, every range at every offset
// mod 16 inside a buffer whose other bytes must stay as they were. Streaming
// and plain paths, aligned and not, must give the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "prims/core/prim_testing.h"
#include "prims/prims.h"

namespace {

// Drives the row kernels of the flips directly inside one seeded 4096-byte area. Each test works
// out the result on a copy of that area with plain memcpy or swap loops, runs the kernel on the
// area itself and compares all of it, so a write outside the intended span fails too. The area is
// not seeded again between calls: the next expectation starts from what the last kernel left.
// SetUp must place the aligned base before At can turn pointers into offsets.
class FlipKernelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!primTestBuildAvailable(kPrimTargetSsse3)) GTEST_SKIP() << "no SSSE3";
        // 64-byte aligned work area inside a seeded buffer.
        buffer_.resize(kBytes + 64);
        // Bits 23 to 30 of the generator are used; the low bits of such a generator modulo 2^32
        // repeat with short periods.
        uint32_t s = 12345;
        for (auto& b : buffer_) b = uint8_t((s = s * 1103515245u + 12345u) >> 23);
        // The outer % 64 turns a padding of 64 into 0 when the buffer is already aligned; a
        // remainder of 10 gives 54. At most 63 bytes are skipped, so the 64 extra bytes leave
        // kBytes usable.
        base_ = buffer_.data() + (64 - (reinterpret_cast<uintptr_t>(buffer_.data()) & 63)) % 64;
    }
    // The byte offset of a pointer inside the work area.
    size_t At(const uint8_t* p) const { return size_t(p - base_); }

    static constexpr size_t kBytes = 4096;
    std::vector<uint8_t> buffer_;
    uint8_t* base_ = nullptr;
};

using ReverseCopyFn = void (*)(const void*, void*, uint32_t, uint32_t);
using ReverseInPlaceFn = void (*)(void*, void*, uint32_t);

TEST_F(FlipKernelsTest, ReverseCopies) {
    const struct {
        ReverseCopyFn fn;
        int32_t size;
    } kernels[] = {{primReverseCopy32_ssse3, 4}, {primReverseCopy64_ssse3, 8}, {primReverseCopy128_ssse3, 16}};
    for (const auto& k : kernels) {
        for (uint32_t n = 1; n <= 40; ++n) {
            for (int32_t so = 0; so < 16; ++so) {
                for (int32_t eo = 0; eo < 16; ++eo) {
                    for (uint32_t flag : {0u, 1u}) {
                        const uint8_t* src = base_ + 64 + so;
                        // end is one past the last destination byte, and the elements are laid out
                        // below it. The largest run, 40 elements of 16 bytes, reaches down to 1408
                        // while the source stops before 719, so the two do not overlap.
                        uint8_t* end = base_ + 2048 + eo;
                        std::vector<uint8_t> expected(base_, base_ + kBytes);
                        for (uint32_t i = 0; i < n; ++i)
                            std::memcpy(&expected[At(end) - (i + 1) * k.size], &expected[At(src) + i * k.size],
                                        size_t(k.size));
                        k.fn(src, end, n, flag);
                        ASSERT_EQ(std::vector<uint8_t>(base_, base_ + kBytes), expected)
                            << k.size << "-byte elements, count " << n << " source at " << so << " end at " << eo
                            << " flag " << flag;
                    }
                }
            }
        }
    }
}

// Within one row (a row of 2k or 2k + 1 elements reversed) and across two
// rows whose front and end need not be congruent mod the element size.
TEST_F(FlipKernelsTest, ReversalsInPlace) {
    const struct {
        ReverseInPlaceFn fn;
        int32_t size;
    } kernels[] = {{primReverseInPlace32_ssse3, 4}, {primReverseInPlace64_ssse3, 8}, {primReverseInPlace128_ssse3, 16}};
    // The fatal assertion inside returns from the lambda alone, so each use must be followed by a
    // HasFatalFailure test.
    auto check = [&](const auto& k, uint8_t* front, uint8_t* end, uint32_t n, const char* how) {
        std::vector<uint8_t> expected(base_, base_ + kBytes);
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t* a = &expected[At(front) + i * k.size];
            uint8_t* b = &expected[At(end) - (i + 1) * k.size];
            std::vector<uint8_t> t(a, a + k.size);
            std::memcpy(a, b, size_t(k.size));
            std::memcpy(b, t.data(), size_t(k.size));
        }
        k.fn(front, end, n);
        ASSERT_EQ(std::vector<uint8_t>(base_, base_ + kBytes), expected)
            << k.size << "-byte elements " << how << ", pairs " << n << " front at " << (At(front) & 15) << " end at "
            << (At(end) & 15);
    };
    for (const auto& k : kernels) {
        for (uint32_t n = 0; n <= 40; ++n) {
            for (int32_t fo = 0; fo < 16; ++fo) {
                for (uint32_t odd : {0u, 1u}) {
                    uint8_t* front = base_ + 64 + fo;
                    // With odd set, one element lies between the two halves and must stay: for n =
                    // 3 and 4-byte elements, end is front + 28, elements 0 to 2 trade with 6 to 4,
                    // and 3 is untouched.
                    check(k, front, front + (2 * n + odd) * k.size, n, "within a row");
                    if (HasFatalFailure()) return;
                }
                for (int32_t eo = 0; eo < 16; ++eo) {
                    // Since n * k.size is added, the far run begins at 2048 + eo and grows upwards
                    // with n, clear of the front run.
                    check(k, base_ + 64 + fo, base_ + 2048 + eo + n * k.size, n, "across rows");
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

TEST_F(FlipKernelsTest, SwapBytes) {
    for (uint32_t n = 1; n <= 100; ++n) {
        for (int32_t ao = 0; ao < 16; ++ao) {
            for (int32_t bo = 0; bo < 16; ++bo) {
                uint8_t* a = base_ + 64 + ao;
                uint8_t* b = base_ + 1024 + bo;
                std::vector<uint8_t> expected(base_, base_ + kBytes);
                for (uint32_t i = 0; i < n; ++i) std::swap(expected[At(a) + i], expected[At(b) + i]);
                primSwapBytes_ssse3(a, b, n);
                ASSERT_EQ(std::vector<uint8_t>(base_, base_ + kBytes), expected)
                    << n << " bytes at " << ao << " and " << bo;
            }
        }
    }
}

TEST_F(FlipKernelsTest, RowCopy) {
    for (uint32_t n = 0; n <= 300; ++n) {
        for (int32_t so = 0; so < 16; ++so) {
            for (int32_t dof = 0; dof < 16; ++dof) {
                // The flag must not change the result, so both values are checked against the same
                // model, also for n = 0, where nothing may be written.
                for (uint32_t flag : {0u, 1u}) {
                    const uint8_t* s = base_ + 64 + so;
                    uint8_t* d = base_ + 1024 + dof;
                    std::vector<uint8_t> expected(base_, base_ + kBytes);
                    std::memcpy(&expected[At(d)], &expected[At(s)], n);
                    primRowCopyStream_ssse3(s, d, n, flag);
                    ASSERT_EQ(std::vector<uint8_t>(base_, base_ + kBytes), expected)
                        << n << " bytes from " << so << " to " << dof << " flag " << flag;
                }
            }
        }
    }
}

}  // namespace
