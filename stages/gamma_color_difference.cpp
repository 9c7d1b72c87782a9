/*
 * Converts between linear RGB planes and a luminance plane with two colour differences. One driver
 * serves both directions: it checks planes and multipliers, cuts the rows into strips, runs the
 * encoder or decoder on them and swaps the two plane sets, so the result ends up in set A. The
 * strips use their input rows as scratch, so set B holds no usable image afterwards. A positive
 * gamma is the exponent in both directions: a decode undoes an encode only with the same
 * multipliers and the reciprocal gamma, such as 0.5 and 2.0.
 */
#include "stages/gamma_color_difference.h"

#include <cmath>
#include <cstddef>
#include <utility>

#include "platform/os/thread_runner.h"
#include "core/test_seams.h"
#include "prims/prims.h"
#include "stages/gamma_color_difference_testing.h"
#include "stages/strip_plan.h"

namespace {

TestSeamSlot<GammaStageSeam> gSeam;

float* RowOf(float* plane, int32_t step, int32_t row) {
    return reinterpret_cast<float*>(reinterpret_cast<char*>(plane) + static_cast<ptrdiff_t>(row) * step);
}

float Largest(const float wb[3]) {
    float m = wb[0];
    if (wb[1] > m) m = wb[1];
    if (wb[2] > m) m = wb[2];
    return m;
}

// Encoder factors wb_c * (1 / m); the largest multiplier gets 1.0.
void EncodeFactors(const float wb[3], float k[3]) {
    // Multipliers 2.0, 1.0 and 1.5 give 1.0, 0.5 and 0.75, so no channel is amplified.
    const float inverse = 1.0f / Largest(wb);
    for (int c = 0; c < 3; ++c) k[c] = wb[c] * inverse;
}

void DecodeFactors(const float wb[3], float k[3]) {
    // For 2.0, 1.0 and 1.5 this gives 1.0, 2.0 and about 1.33, the reciprocals of the encoder's
    // factors.
    const float m = Largest(wb);
    for (int c = 0; c < 3; ++c) k[c] = m / wb[c];
}

// Every factor either stage would use must be finite and above 0, or a plane
// would end up holding infinities or NaNs.
bool MultipliersUsable(const float wb[3]) {
    for (int c = 0; c < 3; ++c)
        if (!(std::isfinite(wb[c]) && wb[c] > 0.0f)) return false;
    // Multipliers that pass alone can still fail together: with 1e30 and 1e-30 the smaller one's
    // encoder factor underflows to 0 and its decoder factor overflows to infinity.
    float enc[3], dec[3];
    EncodeFactors(wb, enc);
    DecodeFactors(wb, dec);
    for (int c = 0; c < 3; ++c)
        if (!(enc[c] > 0.0f && std::isfinite(dec[c]))) return false;
    return true;
}

void ClampUnit(float* row, int32_t width) { primVecThresholdTwoSidedInPlace32f(row, width, 0.0f, 0.0f, 1.0f, 1.0f); }

// A gamma of 0 or below selects the BT.709 curve over [0, 1]: rows 0, 1, 2 into
// rows 1, 0, 2, the correspondence of the power branch.
void Bt709Rows(float* const from[3], float* const to[3], int32_t width, int32_t step, bool encode) {
    const float* src[3] = {from[0], from[1], from[2]};
    // Red and green change places because encoded green is the luminance and belongs in plane 0.
    // The exchange is its own inverse, so one mapping serves both directions.
    float* const dst[3] = {to[1], to[0], to[2]};
    const PrimSize one{width, 1};
    if (encode)
        primGammaEncode32fP3(src, step, dst, step, one, 0.0f, 1.0f);
    else
        primGammaDecode32fP3(src, step, dst, step, one, 0.0f, 1.0f);
}

// Only the stage's speed rests on this: any split gives the same bits.
constexpr int kStripsPerThread = 32;

StatusCode RunGammaStage(RawImageContext& context, float gamma, const float wb[3], void (*strip)(GammaStripArgs&),
                         bool encode) {
    for (int i = 0; i < 3; ++i)
        if (!context.mPlanesA[i] || !context.mPlanesB[i]) return kStatusOutOfMemory;
    if (!MultipliersUsable(wb)) return kStatusUnsupportedModel;

    const int64_t rows = context.mOutputHeight;
    GammaStripArgs whole;
    whole.mWidth = static_cast<int32_t>(context.mOutputWidth);
    whole.mRows = static_cast<int32_t>(rows);
    whole.mStep = context.mPlaneStep;
    whole.mGamma = gamma;
    // mFirst is the encoder's input but the decoder's output. Either way the strip's result lands
    // in the set that is B when the call starts, and the swap at the end makes it set A.
    for (int c = 0; c < 3; ++c) {
        whole.mMultipliers[c] = wb[c];
        whole.mFirst[c] = encode ? context.mPlanesA[c] : context.mPlanesB[c];
        whole.mSecond[c] = encode ? context.mPlanesB[c] : context.mPlanesA[c];
    }

    // Several strips a thread: a thread that starts late takes fewer.
    const int threads = StripThreadCount();
    const RowStripPlan plan = PlanGammaStrips(rows, threads * kStripsPerThread, context.mPlaneStep);
    if (plan.mStrips >= 2) {
        const GammaStageSeam* seam = gSeam.Get();
        RunStripsOnThreads(plan, threads, [&](int64_t j) {
            // A private copy for each strip: the threads share only whole, which none of them
            // changes.
            GammaStripArgs s = whole;
            const int32_t first = static_cast<int32_t>(plan.FirstRow(j));
            s.mRows = static_cast<int32_t>(plan.Rows(j, rows));
            for (int c = 0; c < 3; ++c) {
                s.mFirst[c] = RowOf(whole.mFirst[c], whole.mStep, first);
                s.mSecond[c] = RowOf(whole.mSecond[c], whole.mStep, first);
            }
            if (seam && seam->beforeStrip) seam->beforeStrip(seam->context, s);
            strip(s);
        });
    } else {
        strip(whole);
    }

    // Only pointers move, no pixels. The error returns come before this, so a refused call leaves
    // both sets in place.
    for (int i = 0; i < 3; ++i) std::swap(context.mPlanesA[i], context.mPlanesB[i]);
    return 0;
}

}  // namespace

void SetGammaStageSeamForTesting(const GammaStageSeam* seam) { gSeam.Set(seam); }

void EncodeGammaColorDifferenceStrip(GammaStripArgs& a) {
    const float g = a.mGamma;
    float k[3];
    EncodeFactors(a.mMultipliers, k);
    const int32_t w = a.mWidth;
    for (int32_t y = 0; y < a.mRows; ++y) {
        float* A[3];
        float* B[3];
        for (int c = 0; c < 3; ++c) {
            A[c] = RowOf(a.mFirst[c], a.mStep, y);
            B[c] = RowOf(a.mSecond[c], a.mStep, y);
        }
        for (int c = 0; c < 3; ++c)
            if (k[c] != 1.0f) primVecMulConstInPlace32f(A[c], w, k[c]);
        // The clamp must follow the scaling and precede the gamma: a negative base has no real
        // power for a fractional exponent, and channels within [0, 1] keep each difference within
        // [-1, 1], so the halved and shifted planes fit [0, 1] too.
        for (int c = 0; c < 3; ++c) ClampUnit(A[c], w);
        if (g == 1.0f) {
            // The subtractions take their subtrahend first, here the green just copied into B[0].
            primVecCopy32f(A[1], B[0], w);
            primVecSub32f(B[0], A[0], B[1], w);  // R - G
            primVecSub32f(B[0], A[2], B[2], w);  // B - G
            for (int c = 1; c < 3; ++c) {
                primVecMulConstInPlace32f(B[c], w, 0.5f);
                primVecAddConstInPlace32f(B[c], w, 0.5f);
            }
        } else {
            if (g > 0.0f) {
                primVecPowConst32f(A[0], B[1], w, g);
                primVecPowConst32f(A[1], B[0], w, g);
                primVecPowConst32f(A[2], B[2], w, g);
            } else {
                Bt709Rows(A, B, w, a.mStep, true);
            }
            // The differences go through A[0] and A[2], whose linear values are no longer needed.
            // With a gamma of 0.5, red 0.25 and green 0.01 become 0.5 and 0.1; the difference 0.4
            // is stored as 0.4 / 2 + 0.5 = 0.7.
            primVecSub32f(B[0], B[1], A[0], w);  // R' - G'
            primVecSub32f(B[0], B[2], A[2], w);  // B' - G'
            primVecMulConst32f(A[0], B[1], w, 0.5f);
            primVecMulConst32f(A[2], B[2], w, 0.5f);
            primVecAddConstInPlace32f(B[1], w, 0.5f);
            primVecAddConstInPlace32f(B[2], w, 0.5f);
        }
    }
}

void DecodeGammaColorDifferenceStrip(GammaStripArgs& a) {
    const float g = a.mGamma;
    float k[3];
    DecodeFactors(a.mMultipliers, k);
    const int32_t w = a.mWidth;
    for (int32_t y = 0; y < a.mRows; ++y) {
        float* B[3];
        float* A[3];
        for (int c = 0; c < 3; ++c) {
            B[c] = RowOf(a.mFirst[c], a.mStep, y);
            A[c] = RowOf(a.mSecond[c], a.mStep, y);
        }
        // Offset and halving come off in reverse order: 0.7 becomes 0.2, then the difference 0.4.
        for (int c = 1; c < 3; ++c) {
            primVecSubConstInPlace32f(A[c], w, 0.5f);
            primVecMulConstInPlace32f(A[c], w, 2.0f);
        }
        if (g == 1.0f) {
            primVecAdd32f(A[0], A[1], B[0], w);
            primVecAdd32f(A[0], A[2], B[2], w);
            primVecCopy32f(A[0], B[1], w);
        } else {
            // Adding the luminance restores encoded red and blue in place: 0.1 + 0.4 = 0.5. Work
            // done on the planes since the encode can push a sum outside [0, 1], hence the clamp
            // before the power.
            primVecAddInPlace32f(A[0], A[1], w);
            primVecAddInPlace32f(A[0], A[2], w);
            for (int c = 0; c < 3; ++c) ClampUnit(A[c], w);
            if (g > 0.0f) {
                // Row 0 is encoded green and returns to B[1]. With a gamma of 2.0, 0.1 and 0.5
                // become 0.01 and 0.25 again.
                primVecPowConst32f(A[0], B[1], w, g);
                primVecPowConst32f(A[1], B[0], w, g);
                primVecPowConst32f(A[2], B[2], w, g);
            } else {
                Bt709Rows(A, B, w, a.mStep, false);
            }
        }
        // White balance comes off last, on linear values, because the encoder applied it first. A
        // factor above 1 can lift a result past 1.0.
        for (int c = 0; c < 3; ++c)
            if (k[c] != 1.0f) primVecMulConstInPlace32f(B[c], w, k[c]);
    }
}

StatusCode EncodeGammaColorDifference(RawImageContext& context, float gamma, float multiplierRed, float multiplierGreen,
                                      float multiplierBlue) {
    const float wb[3] = {multiplierRed, multiplierGreen, multiplierBlue};
    return RunGammaStage(context, gamma, wb, EncodeGammaColorDifferenceStrip, true);
}

StatusCode DecodeGammaColorDifference(RawImageContext& context, float gamma, float multiplierRed, float multiplierGreen,
                                      float multiplierBlue) {
    const float wb[3] = {multiplierRed, multiplierGreen, multiplierBlue};
    // Passing false makes set B the strip's mFirst, which is where the decoder writes.
    return RunGammaStage(context, gamma, wb, DecodeGammaColorDifferenceStrip, false);
}
