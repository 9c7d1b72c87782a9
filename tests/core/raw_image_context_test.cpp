/*
 * Checks a raw image context at the two ends of its life, and the colour lookup for mosaic pattern
 * words. One test builds a context and reads its fields before anything sets them. Another hangs
 * separately allocated blocks on a context and deletes it, so the outcome lies in the destructor
 * and not in a compared value. The last needs no context: it compares a free function with small
 * tables. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/raw_image_context.h"
#include "prims/core/prim_core.h"

namespace {

// Taking the array by reference lets N be deduced, so the whole array is walked and a plain
// pointer does not compile. Elements are compared with T{}, so for floats a negative zero also
// counts as zero.
template <class T, size_t N>
bool AllZero(const T (&a)[N]) {
    for (const T& v : a)
        if (v != T{}) return false;
    return true;
}

TEST(RawImageContextTest, InitialStateIsZeroButLensScaleAndWhiteLevels) {
    RawImageContext c;
    EXPECT_TRUE(c.mPath.empty());
    EXPECT_EQ(c.mFile, nullptr);
    EXPECT_EQ(c.mFileSize, 0);
    // Or-ing integers gives 0 only if each of them is 0, so one check covers the group; a failure
    // shows the combined bits, not which field held them.
    EXPECT_EQ(c.mByteOrder | c.mMakernoteByteOrder | c.mOrientation | c.mPictureStyle, 0);
    EXPECT_EQ(c.mIfdCount, 0);
    for (TiffIfdRecord* ifd : c.mIfds) EXPECT_EQ(ifd, nullptr);
    EXPECT_EQ(c.mCfaPattern, 0u);
    EXPECT_FALSE(c.mIsPixelShift || c.mCombinePixelShiftFrames || c.mIsPacked || c.mIsCr3 || c.mKeepMakernote ||
                 c.mNeedMetadata || c.mHasLensSpecification);
    EXPECT_EQ(c.mLensScale, 1.0f);
    for (const char* text :
         {c.mCameraMake, c.mCameraModel, c.mCameraName, c.mMakeOverride, c.mModelOverride, c.mDateTimeOriginal,
          c.mDateTimeDigitized, c.mDateTimeModified, c.mBodySerialNumber, c.mLensSerialNumber, c.mLensModel})
        EXPECT_STREQ(text, "");
    // The string comparison above stops at the first terminator; this also looks at the bytes
    // behind it.
    EXPECT_TRUE(AllZero(c.mCameraMake) && AllZero(c.mLensModel) && AllZero(c.mDateTimeModified));
    EXPECT_EQ(c.mRawDataOffset | c.mRawDataLength | c.mMakernoteOffset | c.mMakernoteLength, 0u);
    EXPECT_EQ(c.mLastError, 0);
    EXPECT_EQ(c.mRawBitsPerSample | c.mSamplesPerPixel | c.mCompression, 0);
    EXPECT_TRUE(AllZero(c.mCr2Slices) && AllZero(c.mAspectCrop) && AllZero(c.mLensSpecification));
    EXPECT_EQ(c.mCanonModelId, 0u);
    EXPECT_EQ(c.mSensorWidth | c.mSensorHeight | c.mOutputWidth | c.mOutputHeight | c.mCropTop | c.mCropLeft |
                  c.mCropBottom | c.mCropRight | c.mDefaultCropLeft | c.mDefaultCropTop | c.mDefaultCropWidth |
                  c.mDefaultCropHeight,
              0u);
    EXPECT_TRUE(AllZero(c.mAsShotWhiteBalance) && AllZero(c.mWhiteBalance2));
    EXPECT_TRUE(AllZero(c.mBlackLevels));
    for (uint16_t w : c.mWhiteLevels) EXPECT_EQ(w, 65535);
    EXPECT_EQ(c.mExposureGain, 0.0f);
    EXPECT_EQ(c.mIso, 0u);
    EXPECT_EQ(c.mMakernote, nullptr);
    EXPECT_TRUE(c.mXmpPacket.empty());
    EXPECT_EQ(c.mCmt1Offset | c.mCmt2Offset | c.mCmt4Offset, 0u);
    EXPECT_EQ(c.mCmt1Size | c.mCmt2Size | c.mCmt4Size | c.mImageNumber, 0u);
    EXPECT_EQ(c.mRating, 0);
    EXPECT_EQ(c.mCfaStep | c.mRgbStep | c.mPlaneStep | c.mLutSize, 0);
    EXPECT_EQ(c.mCfa, nullptr);
    EXPECT_EQ(c.mRgb, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.mPlanesA[i] == nullptr && c.mPlanesB[i] == nullptr);
    EXPECT_TRUE(c.mOutputLuts[0] == nullptr && c.mOutputLuts[1] == nullptr);
    EXPECT_EQ(c.mLensWarpModel, nullptr);
    EXPECT_EQ(c.mLensVignetteModel, nullptr);
}

// Under the sanitizers a leak, a double release or a release by the wrong
// allocator fails this test.
TEST(RawImageContextTest, DestructionReleasesEveryOwnedBlockByItsAllocator) {
    { RawImageContext untouched; }

    RawImageContext* c = new RawImageContext;
    // The count rises once per filled slot while the index rises by three: slot 3 is filled as the
    // count becomes 2. A release that stopped at mIfdCount would therefore leak records.
    for (int i = 0; i < kMaxTiffIfds; i += 3) {  // some slots stay empty
        auto* ifd = static_cast<TiffIfdRecord*>(std::calloc(1, sizeof(TiffIfdRecord)));
        ifd->mStripCount = 4;
        ifd->mStripOffsets = static_cast<uint64_t*>(std::calloc(4, sizeof(uint64_t)));
        ifd->mStripByteCounts = static_cast<uint32_t*>(std::calloc(4, sizeof(uint32_t)));
        c->mIfds[i] = ifd;
        ++c->mIfdCount;
    }
    // Zeroed memory leaves both array pointers null, and the count is not raised for this record.
    c->mIfds[1] = static_cast<TiffIfdRecord*>(std::calloc(1, sizeof(TiffIfdRecord)));  // no arrays
    c->mLensWarpModel = static_cast<LensWarpModel*>(std::calloc(1, 160));
    c->mLensVignetteModel = static_cast<LensVignetteModel*>(std::calloc(1, 56));
    c->mLutSize = 4096;
    // Room for mLutSize entries of four bytes each; the loop variable is a reference to the
    // pointer, so the context itself receives the block.
    for (int32_t*& t : c->mOutputLuts) t = static_cast<int32_t*>(primAlignedMalloc(4096 * 4));
    for (float** set : {c->mPlanesA, c->mPlanesB})
        for (int i = 0; i < 3; ++i) set[i] = primMalloc32fC1(17, 5, &c->mPlaneStep);
    c->mRgb = static_cast<uint16_t*>(primAlignedMalloc(6 * 17 * 5));
    c->mCfa = static_cast<uint16_t*>(primAlignedMalloc(2 * 21 * 9));
    // Too long for a string's inline buffer, so the packet owns heap memory that is freed only if
    // the string's destructor runs.
    c->mXmpPacket.assign(100000, 'x');
    c->mMakernote = static_cast<uint8_t*>(std::malloc(300));
    c->mMakernoteLength = 300;
    c->mPath = "/tmp/IMG_0001.CR2";
    for (void* p : {static_cast<void*>(c->mOutputLuts[0]), static_cast<void*>(c->mPlanesA[2]),
                    static_cast<void*>(c->mRgb), static_cast<void*>(c->mCfa)})
        ASSERT_NE(p, nullptr);
    delete c;
}

TEST(RawImageContextTest, PatternWordsGiveTheirLayouts) {
    struct Case {
        uint32_t word;
        // 0 is red, 1 green and 2 blue, as the RGGB row shows.
        int colours[4];  // (0,0) (0,1) (1,0) (1,1)
    };
    const Case cases[] = {
        {kCfaPatternRggb, {0, 1, 1, 2}},
        {kCfaPatternBggr, {2, 1, 1, 0}},
        {kCfaPatternGrbg, {1, 0, 2, 1}},
        {kCfaPatternGbrg, {1, 2, 0, 1}},
    };
    // Four rows and columns cover the 2x2 tile twice each way, so the repeat is tested too: row 3,
    // column 2 maps to index 2 * 1 + 0 = 2, which is 1 for RGGB.
    for (const Case& c : cases)
        for (uint32_t row = 0; row < 4; ++row)
            for (uint32_t col = 0; col < 4; ++col)
                EXPECT_EQ(CfaColorAt(c.word, row, col), c.colours[2 * (row % 2) + col % 2])
                    << std::hex << c.word << " at " << row << "," << col;
}

}  // namespace
