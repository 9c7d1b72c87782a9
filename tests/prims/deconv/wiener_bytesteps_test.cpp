// Wiener filter rows a whole number of bytes apart, not of floats. A separate
// executable: the value-range neighbour reads such rows with float loads,
// which the sanitizer build reports as misaligned.
#include "tests/prims/deconv/wiener_model.h"

using namespace deconvtest;
using namespace wienermodel;

namespace {

class WienerByteStepTest : public PrimBuildTest {};

// Row steps need not be whole floats.
TEST_P(WienerByteStepTest, RowsAnyBytesApart) {
#if defined(ZANDRITH_SANITIZED)
    // The test helper passes a list of labels on as separate words, so the
    // no-sanitizer label does not reach these tests; skip here as well.
    GTEST_SKIP() << "float loads at byte steps are reported by the sanitizers";
#endif
    const Case c{13, 5, 3, 3, 1, 1};
    const std::vector<float> g = randomRegion(c, 77);
    const int32_t srcStep = int32_t(4 * c.cols() + 3), dstStep = 4 * c.width + 1;
    std::vector<uint8_t> src(size_t(srcStep) * c.rows()), dst(size_t(dstStep) * c.height);
    for (int64_t i = 0; i < c.rows(); ++i)
        std::memcpy(src.data() + i * srcStep, &g[i * c.cols()], size_t(4 * c.cols()));
    const float* origin = reinterpret_cast<const float*>(src.data());
    const float* roi = rowOf(origin, srcStep, c.maskH - 1 - c.ay) + (c.maskW - 1 - c.ax);
    int32_t size = 0;
    PRIM_VARIANTS(primWienerGetBufferSize)
    [build()]({c.width, c.height}, {c.maskW, c.maskH}, 1, &size);
    std::vector<uint8_t> buffer(static_cast<size_t>(size));
    float noise = 0.01f;
    ASSERT_EQ(PRIM_VARIANTS(primWienerRun32fC1)[build()](roi, srcStep, reinterpret_cast<float*>(dst.data()), dstStep,
                                                         {c.width, c.height}, {c.maskW, c.maskH}, {c.ax, c.ay}, &noise,
                                                         buffer.data()),
              kPrimOk);
    const std::vector<float> want = modelRun(c, g, 0.01f);
    for (int r = 0; r < c.height; ++r)
        for (int j = 0; j < c.width; ++j)
            ASSERT_TRUE(sameFloat(loadAt(rowOf(reinterpret_cast<float*>(dst.data()), dstStep, r) + j),
                                  want[size_t(r) * c.width + j]))
                << j << "," << r;
}

PRIM_INSTANTIATE_BUILDS(WienerByteStepTest);

}  // namespace
