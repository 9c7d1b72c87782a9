/*
 * Turns the three float planes of set A into interleaved 16-bit RGB and moves the context's black
 * and white levels to the new code range. ConvertToOutputBitDepth chooses a plain scale, or first
 * builds the curve tables in the context; ConvertFloatPlanesToRgb16 then cuts the image into row
 * strips, and the strip function clamps, scales, rounds and, with tables, looks up each row.
 * Strips share the input planes and tables for reading and write separate rows, so they need no
 * lock. The levels are changed last, after the pixels have succeeded.
 */
#include "stages/output_bit_depth.h"

#include <math.h>

#include <cmath>
#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

#include "platform/os/thread_runner.h"
#include "prims/prims.h"
#include "stages/strip_plan.h"

namespace {

// Steps count bytes, not samples, so the pointer moves as a char pointer and is cast back; the
// product is formed in ptrdiff_t so that a large row number does not overflow a 32-bit
// multiplication.
template <class T>
T* RowOf(T* base, int32_t step, int64_t row) {
    using Byte = std::conditional_t<std::is_const_v<T>, const char, char>;
    return reinterpret_cast<T*>(reinterpret_cast<Byte*>(base) + static_cast<ptrdiff_t>(row) * step);
}

// The curve, in single precision as the DNG's linearisation table expects it:
// with t = 0.9 i / 4095, y = 261.5 log10((t + 0.01) / 0.19) + 420 from
// t = 0.01125 on, and below that the straight line from (0, 95) meeting it.
// Three constants sit one unit in the last place off their apparent origin;
// they are kept as they are so that the table stays the same.
StatusCode BuildCurveTables(RawImageContext& context, int32_t bits) {
    // Each new block is stored before the old one is freed, so the context never points at freed
    // memory. A failed allocation leaves null in its slot, which the check below turns into a
    // status.
    for (int t = 0; t < 2; ++t) {
        int32_t* old = context.mOutputLuts[t];
        context.mOutputLuts[t] = static_cast<int32_t*>(primAlignedMalloc(kOutputCurveNodes * int32_t(sizeof(int32_t))));
        primAlignedFree(old);
    }
    int32_t* levels = context.mOutputLuts[0];
    int32_t* values = context.mOutputLuts[1];
    if (!levels || !values) return kStatusOutOfMemory;

    context.mLutSize = kOutputCurveNodes;
    const float f = std::ldexp(1.0f, bits);
    levels[0] = 0;
    values[0] = 0;
    // The end nodes are set outright, so the first and last codes do not hang on rounding in the
    // formula.
    levels[kOutputCurveNodes - 1] = 65535;
    values[kOutputCurveNodes - 1] = static_cast<int32_t>(f - 1.0f);
    // The curve runs from 95 to about 598, a span of about 503; this factor stretches that span
    // over the codes 0 to 2^bits - 1. At 11 bits it is about 4.07.
    const float u = (f - 1.0f) * 0.0019880717f;
    for (int32_t i = 1; i < kOutputCurveNodes - 1; ++i) {
        const float x = static_cast<float>(i);
        // Nodes lie evenly over 0..65535, rounded by adding a half before truncation: node 1 is
        // 16.50 and becomes 16, node 2 is 32.51 and becomes 32.
        levels[i] = static_cast<int32_t>(x * 16.003664f + 0.5f);
        float y;
        // The switch falls between nodes 51 (0.01121, still on the line) and 52 (0.01143, on the
        // logarithm).
        if (x * 0.00021978022f < 0.01125f)
            y = x * 1.4888458f + 95.0f;
        else
            y = log10f(x * 0.001156738f + 0.052631576f) * 261.5f + 420.0f;
        // Node 1 at 11 bits: y is 96.489, less 95 gives 1.489, times 4.07 gives 6.06, and the
        // stored value is 6.
        values[i] = static_cast<int32_t>((y + -95.0f) * u + 0.5f);
    }
    return 0;
}

}  // namespace

void ConvertFloatPlanesToRgb16Strip(OutputStripArgs& a) {
    a.mResult = 0;
    const int64_t elements = static_cast<int64_t>(a.mWidth) * 3;
    const int64_t scratchBytes = elements * 4;
    // One interleaved row of floats. The allocator takes a 32-bit size, so a row that is empty or
    // larger than that gets no scratch and ends as out of memory.
    float* scratch = scratchBytes > 0 && scratchBytes <= 0x7FFFFFFF
                         ? static_cast<float*>(primAlignedMalloc(static_cast<int32_t>(scratchBytes)))
                         : nullptr;
    if (!scratch) {
        a.mResult = kStatusOutOfMemory;
        return;
    }
    const int32_t n = static_cast<int32_t>(elements);
    const PrimSize roi{n, 1};
    // The count and both tables are needed together; if one is missing the strip is converted
    // linearly.
    const bool curve = a.mNodeCount > 0 && a.mLevels && a.mValues;
    PrimLutSpec* spec = nullptr;
    if (curve) {
        // A failed size query, allocation or initialisation leaves spec null, so all three reach
        // the single exit below that also frees the scratch row.
        int32_t specSize = 0;
        if (primLutGetSpecSize(kPrimLutLinear, kPrimType16u, 1, roi, &a.mNodeCount, &specSize) == 0)
            spec = static_cast<PrimLutSpec*>(primAlignedMalloc(specSize));
        if (spec && primLutInit(kPrimLutLinear, 1, roi, &a.mValues, &a.mLevels, &a.mNodeCount, spec) != 0) {
            primAlignedFree(spec);
            spec = nullptr;
        }
        if (!spec) {
            primAlignedFree(scratch);
            a.mResult = kStatusOutOfMemory;
            return;
        }
    }
    // The table levels span 0..65535, so with a curve the samples are first quantised to the full
    // 16 bits; without one they go straight to the final codes. At 12 bits a sample of 0.5 becomes
    // 2047.5 and rounds to 2048.
    const float scale = curve ? 65535.0f : a.mMaximum;
    const uint16_t top = static_cast<uint16_t>(a.mMaximum);

    // The first failing row ends the strip; rows written before it stay in the buffer.
    for (int32_t y = 0; y < a.mRows && a.mResult == 0; ++y) {
        const float* planes[3];
        for (int c = 0; c < 3; ++c) planes[c] = RowOf(a.mPlanes[c], a.mPlaneStep, y);
        uint16_t* rgb = RowOf(a.mRgb, a.mRgbStep, y);
        PrimStatus st =
            primMergeChannels32fC3(planes, a.mPlaneStep, scratch, static_cast<int32_t>(scratchBytes), {a.mWidth, 1});
        // Clamping comes before scaling, so the product cannot pass the largest code.
        if (st == 0) st = primVecThresholdTwoSidedInPlace32f(scratch, n, 0.0f, 0.0f, 1.0f, 1.0f);
        if (st == 0) st = primVecMulConstInPlace32f(scratch, n, scale);
        if (st == 0) st = primVecConvert32fTo16u(scratch, rgb, n, kPrimRoundHalfAway, 0);
        if (st == 0 && curve) {
            // The specification was made for a region of n by 1 samples, so the look-up is applied
            // one row at a time.
            st = primLutApplyInPlace16uC1(rgb, a.mRgbStep, roi, spec);
            // The look-up leaves its last level as it is; a saturated sample
            // must still end at the largest code.
            for (int32_t i = 0; i < n; ++i) rgb[i] = rgb[i] == 0xFFFF ? top : rgb[i];
        }
        a.mResult = st;
    }
    primAlignedFree(spec);
    primAlignedFree(scratch);
}

// The size is taken from the red plane alone and its step serves all three planes, so green and
// blue must share its layout and rgb must hold as many pixels.
StatusCode ConvertFloatPlanesToRgb16(const PlaneView& red, const PlaneView& green, const PlaneView& blue,
                                     const PlaneView& rgb, uint16_t maximum, int32_t nodeCount, const int32_t* levels,
                                     const int32_t* values) {
    if (!red.mData || !green.mData || !blue.mData || !rgb.mData) return kStatusOutOfMemory;
    // Wider rows have no scratch row; taller images no plane.
    if (red.mWidth > 0x7FFFFFFF / 12 || red.mHeight > 0x7FFFFFFF) return kStatusOutOfMemory;

    OutputStripArgs whole;
    whole.mWidth = static_cast<int32_t>(red.mWidth);
    whole.mRows = static_cast<int32_t>(red.mHeight);
    whole.mPlaneStep = red.mStep;
    whole.mRgbStep = rgb.mStep;
    whole.mPlanes[0] = static_cast<const float*>(red.mData);
    whole.mPlanes[1] = static_cast<const float*>(green.mData);
    whole.mPlanes[2] = static_cast<const float*>(blue.mData);
    whole.mRgb = static_cast<uint16_t*>(rgb.mData);
    whole.mMaximum = static_cast<float>(maximum);
    whole.mNodeCount = nodeCount;
    whole.mLevels = levels;
    whole.mValues = values;

    const int64_t rows = whole.mRows;
    const RowStripPlan plan = PlanConversionStrips(rows, StripThreadCount());
    if (plan.mStrips <= 1) {
        ConvertFloatPlanesToRgb16Strip(whole);
        return whole.mResult;
    }
    try {
        // Every strip starts as a copy of the whole job; only its row count and its pointers are
        // then changed.
        std::vector<OutputStripArgs> strips(static_cast<size_t>(plan.mStrips), whole);
        for (int64_t j = 0; j < plan.mStrips; ++j) {
            OutputStripArgs& s = strips[static_cast<size_t>(j)];
            const int64_t first = plan.FirstRow(j);
            s.mRows = static_cast<int32_t>(plan.Rows(j, rows));
            for (int c = 0; c < 3; ++c) s.mPlanes[c] = RowOf(whole.mPlanes[c], whole.mPlaneStep, first);
            s.mRgb = RowOf(whole.mRgb, whole.mRgbStep, first);
        }
        return RunOnThreads(static_cast<int>(plan.mStrips), [&](int j) {
            ConvertFloatPlanesToRgb16Strip(strips[static_cast<size_t>(j)]);
            return strips[static_cast<size_t>(j)].mResult;
        });
    } catch (const std::bad_alloc&) {
        return kStatusOutOfMemory;
    }
}

StatusCode ConvertToOutputBitDepth(RawImageContext& context, int32_t bits) {
    if (!context.mRgb || !context.mPlanesA[0] || !context.mPlanesA[1] || !context.mPlanesA[2])
        return kStatusOutOfMemory;
    // Codes of more than 16 bits do not fit the buffer; none at all below 1.
    if (bits < 1 || bits > 16) return kStatusUnsupportedModel;
    const int32_t max = static_cast<int32_t>(std::ldexp(1.0, bits)) - 1;

    PlaneView planes[3];
    for (int c = 0; c < 3; ++c)
        planes[c] = {context.mPlanesA[c], context.mOutputWidth, context.mOutputHeight, context.mPlaneStep, false};
    const PlaneView rgb{context.mRgb, context.mOutputWidth, context.mOutputHeight, context.mRgbStep, false};

    StatusCode result;
    if (bits > 11) {
        // A node count of 0 and null tables select the linear path in the strip function.
        result = ConvertFloatPlanesToRgb16(planes[0], planes[1], planes[2], rgb, static_cast<uint16_t>(max), 0, nullptr,
                                           nullptr);
    } else {
        result = BuildCurveTables(context, bits);
        if (result == 0)
            result = ConvertFloatPlanesToRgb16(planes[0], planes[1], planes[2], rgb, static_cast<uint16_t>(max),
                                               context.mLutSize, context.mOutputLuts[0], context.mOutputLuts[1]);
    }
    if (result != 0) return result;

    for (int c = 0; c < 4; ++c) {
        // A white level of 0 carried no scale: there is no black to rescale.
        const uint16_t white = context.mWhiteLevels[c];
        double black = 0.0;
        // Black keeps its ratio to the old white: black 256 under white 4095 at 11 bits is 256 *
        // 2047 / 4095 = 127.97, stored as 127. The old white was read above, before it is
        // overwritten.
        if (white != 0) black = std::trunc(static_cast<double>(context.mBlackLevels[c]) * max / white);
        // A black level above its white would otherwise land beyond the largest code.
        if (black > max) black = max;
        context.mBlackLevels[c] = static_cast<uint16_t>(black);
        context.mWhiteLevels[c] = static_cast<uint16_t>(max);
    }
    return 0;
}
