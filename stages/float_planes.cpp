/*
 * Turns interleaved 16-bit RGB into three float planes, one row at a time. The context-level entry
 * derives one black and one white level per channel, reallocates the planes and passes on views of
 * them. The view-level entry checks the levels, plans the strips and runs the strip converter on
 * each, on threads when there is more than one. Each strip takes its scratch space from its own
 * RGB rows, so the strips need no shared working memory.
 */
#include "stages/float_planes.h"

#include <cstddef>
#include <new>
#include <vector>

#include "platform/os/thread_runner.h"
#include "prims/prims.h"
#include "stages/strip_plan.h"

namespace {

template <class T>
T* RowOf(const PlaneView& view, int64_t row) {
    // mStep counts bytes, so the offset is added to a char pointer before the cast to T.
    return reinterpret_cast<T*>(static_cast<char*>(view.mData) + static_cast<ptrdiff_t>(row) * view.mStep);
}

// Width and step carry over from the full view. The cut is marked as not owning, since several
// cuts point into one allocation.
PlaneView Cut(const PlaneView& view, int64_t firstRow, int64_t rows) {
    PlaneView cut = view;
    cut.mData = RowOf<char>(view, firstRow);
    cut.mHeight = static_cast<uint64_t>(rows);
    cut.mOwnsBuffer = false;
    return cut;
}

// A non-zero white level not above the black level has no usable scale.
bool LevelsUsable(uint16_t black, uint16_t white) { return white == 0 || white > black; }

// ConvertRgb16ToFloatPlanes first rules out a non-zero white at or below black, which would divide
// by zero or flip the sign. Black 512 and white 4608 give 1 / 4096 at a full scale of 1.0; a white
// of 0 gives 1.0, which leaves the samples in their 16-bit units.
float ChannelScale(float fullScale, uint16_t black, uint16_t white) {
    if (white == 0) return 1.0f;
    return fullScale / static_cast<float>(static_cast<int32_t>(white) - static_cast<int32_t>(black));
}

}  // namespace

void ConvertRgb16ToFloatPlanesStrip(ConvertStripArgs& a) {
    a.mResult = 0;
    const int64_t rows = static_cast<int64_t>(a.mRgb.mHeight);
    if (rows <= 0) return;
    // The primitives take a 32-bit signed width, which a larger value would not survive.
    if (a.mRgb.mWidth > 0x7FFFFFFF) {
        a.mResult = kPrimErrSize;
        return;
    }
    const int32_t width = static_cast<int32_t>(a.mRgb.mWidth);
    const uint16_t black[3] = {a.mBlackRed, a.mBlackGreen, a.mBlackBlue};
    const float scale[3] = {ChannelScale(a.mFullScale, a.mBlackRed, a.mWhiteRed),
                            ChannelScale(a.mFullScale, a.mBlackGreen, a.mWhiteGreen),
                            ChannelScale(a.mFullScale, a.mBlackBlue, a.mWhiteBlue)};
    const PlaneView* planes[3] = {&a.mRed, &a.mGreen, &a.mBlue};
    // One non-zero black sends all three channels down the black path, where the exponent is not
    // applied.
    const bool blackPath = black[0] != 0 || black[1] != 0 || black[2] != 0;
    const bool raise = a.mExponent != 1.0f;
    // The strip's first RGB row has been read before it serves as scratch.
    // Strips start a multiple of 192 rows into the buffer, so a float row
    // there keeps the buffer's alignment.
    uint16_t* const scratch16 = static_cast<uint16_t*>(a.mRgb.mData);
    // The same bytes as scratch16, used only once a row's 16-bit copies are converted. A float row
    // fits: 100 pixels take 600 bytes as RGB and 400 as floats.
    float* const scratch32 = static_cast<float*>(a.mRgb.mData);

    for (int64_t y = 0; y < rows; ++y) {
        uint16_t* rgb = RowOf<uint16_t>(a.mRgb, y);
        float* dst[3];
        uint16_t* split[3];
        for (int c = 0; c < 3; ++c) {
            dst[c] = RowOf<float>(*planes[c], y);
            split[c] = reinterpret_cast<uint16_t*>(dst[c]);
        }
        // The 16-bit channels go into the start of their own float rows.
        PrimStatus st = primSplitChannels16uC3(rgb, a.mRgb.mStep, split, a.mRed.mStep, {width, 1});
        if (st != 0) {
            a.mResult = st;
            return;
        }
        if (blackPath) {
            for (int c = 0; c < 3; ++c) {
                // The current RGB row is already split, so it can hold each channel in turn
                // between subtraction and conversion.
                st = primVecSubConstScaled16u(split[c], black[c], rgb, width, 0);
                if (st == 0) st = primVecConvert16uTo32f(rgb, dst[c], width);
                if (st != 0) {
                    a.mResult = st;
                    return;
                }
            }
            // With black 512 and white 4608, a sample of 2560 is 2048 by now and becomes 2048 /
            // 4096 = 0.5.
            for (int c = 0; c < 3; ++c) {
                if (scale[c] == 1.0f) continue;
                st = primVecMulConstInPlace32f(dst[c], width, scale[c]);
                if (st != 0) {
                    a.mResult = st;
                    return;
                }
            }
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            // The float row overlaps its own 16-bit samples: convert from a copy.
            st = primVecSubConstScaled16u(split[c], 0, scratch16, width, 0);
            if (st == 0) st = primVecConvert16uTo32f(scratch16, dst[c], width);
            if (st != 0) {
                a.mResult = st;
                return;
            }
        }
        // Scaling comes before the power, so the exponent works on normalised values: 1024 with a
        // white of 4096 becomes 0.25, and an exponent of 0.5 makes that 0.5. With an exponent the
        // multiplication runs even at a scale of 1.0, because it also moves the row to scratch32,
        // from which the power writes it back.
        for (int c = 0; c < 3; ++c) {
            if (raise) {
                st = primVecMulConst32f(dst[c], scratch32, width, scale[c]);
                if (st == 0) st = primVecPowConst32f(scratch32, dst[c], width, a.mExponent);
            } else if (scale[c] != 1.0f) {
                st = primVecMulConstInPlace32f(dst[c], width, scale[c]);
            }
            if (st != 0) {
                a.mResult = st;
                return;
            }
        }
    }
}

StatusCode ConvertRgb16ToFloatPlanes(const PlaneView& rgb, const PlaneView& red, const PlaneView& green,
                                     const PlaneView& blue, uint16_t blackRed, uint16_t blackGreen, uint16_t blackBlue,
                                     uint16_t whiteRed, uint16_t whiteGreen, uint16_t whiteBlue, float exponent,
                                     bool threaded) {
    // An exponent of 0 stands for none; taken literally it would turn every sample into 1.0.
    if (exponent == 0.0f) exponent = 1.0f;
    if (!rgb.mData || !red.mData || !green.mData || !blue.mData) return kStatusOutOfMemory;
    if (!LevelsUsable(blackRed, whiteRed) || !LevelsUsable(blackGreen, whiteGreen) ||
        !LevelsUsable(blackBlue, whiteBlue))
        return kStatusUnsupportedModel;

    ConvertStripArgs whole;
    whole.mRgb = rgb;
    whole.mRed = red;
    whole.mGreen = green;
    whole.mBlue = blue;
    whole.mBlackRed = blackRed;
    whole.mBlackGreen = blackGreen;
    whole.mBlackBlue = blackBlue;
    whole.mWhiteRed = whiteRed;
    whole.mWhiteGreen = whiteGreen;
    whole.mWhiteBlue = whiteBlue;
    whole.mFullScale = 1.0f;
    whole.mExponent = exponent;

    const int64_t rows = static_cast<int64_t>(rgb.mHeight);
    const RowStripPlan plan = PlanConversionStrips(rows, threaded ? StripThreadCount() : 1);
    if (plan.mStrips <= 1) {
        ConvertRgb16ToFloatPlanesStrip(whole);
        return whole.mResult;
    }

    try {
        // Each strip starts as a copy of the common settings and gets its own views. The list is
        // complete before a thread starts and is not resized afterwards, so each thread writes
        // only its own element's mResult.
        std::vector<ConvertStripArgs> strips(static_cast<size_t>(plan.mStrips), whole);
        for (int64_t j = 0; j < plan.mStrips; ++j) {
            ConvertStripArgs& s = strips[static_cast<size_t>(j)];
            const int64_t first = plan.FirstRow(j), count = plan.Rows(j, rows);
            s.mRgb = Cut(rgb, first, count);
            s.mRed = Cut(red, first, count);
            s.mGreen = Cut(green, first, count);
            s.mBlue = Cut(blue, first, count);
        }
        return RunOnThreads(static_cast<int>(plan.mStrips), [&](int j) {
            ConvertRgb16ToFloatPlanesStrip(strips[static_cast<size_t>(j)]);
            return strips[static_cast<size_t>(j)].mResult;
        });
    } catch (const std::bad_alloc&) {
        return kStatusOutOfMemory;
    }
}

StatusCode ConvertRgbToFloatPlanes(RawImageContext& context, bool subtractBlack, float exponent) {
    if (!context.mRgb) return kStatusOutOfMemory;

    const uint16_t* bl = context.mBlackLevels;
    const uint16_t* wl = context.mWhiteLevels;
    uint16_t black[3] = {0, 0, 0};
    // Level entries 1 and 2 both belong to green and are averaged, rounding down: 512 and 515 give
    // 513.
    if (subtractBlack)
        black[0] = bl[0], black[1] = static_cast<uint16_t>((uint32_t(bl[1]) + bl[2]) / 2), black[2] = bl[3];
    const uint16_t white[3] = {wl[0], static_cast<uint16_t>((uint32_t(wl[1]) + wl[2]) / 2), wl[3]};
    // Checked here as well as in the conversion, so that a refused context keeps its planes and
    // black levels.
    for (int c = 0; c < 3; ++c)
        if (!LevelsUsable(black[c], white[c])) return kStatusUnsupportedModel;

    const int32_t width = static_cast<int32_t>(context.mOutputWidth);
    const int32_t height = static_cast<int32_t>(context.mOutputHeight);
    float** slots[6] = {&context.mPlanesA[0], &context.mPlanesA[1], &context.mPlanesA[2],
                        &context.mPlanesB[0], &context.mPlanesB[1], &context.mPlanesB[2]};
    for (float** slot : slots) {
        // The slot takes the new pointer, null included, before the old plane is freed, so the
        // context is not left pointing to released memory.
        float* old = *slot;
        *slot = primMalloc32fC1(width, height, &context.mPlaneStep);
        primFree(old);
    }
    // A missing plane of set B goes unreported here; the gamma stage returns kStatusOutOfMemory
    // for it.
    for (float* plane : context.mPlanesA)
        if (!plane) return kStatusOutOfMemory;

    const PlaneView rgb{context.mRgb, context.mOutputWidth, context.mOutputHeight, context.mRgbStep, false};
    PlaneView planes[3];
    for (int c = 0; c < 3; ++c)
        planes[c] = {context.mPlanesA[c], context.mOutputWidth, context.mOutputHeight, context.mPlaneStep, false};

    const StatusCode result = ConvertRgb16ToFloatPlanes(rgb, planes[0], planes[1], planes[2], black[0], black[1],
                                                        black[2], white[0], white[1], white[2], exponent, true);
    // The planes no longer carry the black offset, whatever the result.
    if (subtractBlack)
        for (uint16_t& b : context.mBlackLevels) b = 0;
    return result;
}
