// The record of one image while one job converts it. It owns every buffer,
// table and model it points to; destroying it releases them all.
#pragma once

#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/byte_view.h"
#include "core/file_failure.h"

// Fitted lens models; their layout belongs to the makernote's lens fitting.
// The context only owns them (C allocator).
struct LensWarpModel;
struct LensVignetteModel;

// The 2x2 colour layout of the sensor: four 2-bit colour codes (0 red,
// 1 green, 2 blue), the byte repeated four times; 0 when none is known.
enum CfaPatternWord : uint32_t {
    kCfaPatternNone = 0,
    kCfaPatternRggb = 0x94949494u,
    kCfaPatternBggr = 0x16161616u,
    kCfaPatternGrbg = 0x61616161u,
    kCfaPatternGbrg = 0x49494949u,
};

// Colour code (0 red, 1 green, 2 blue) of the pixel at (row, column).
inline int CfaColorAt(uint32_t pattern, uint32_t row, uint32_t column) {
    const uint32_t shift = 2 * (2 * (row & 1) + (column & 1));
    return static_cast<int>((pattern >> shift) & 3);
}

inline constexpr int kMaxTiffIfds = 10;

// One parsed IFD: zero-filled with the C allocator and owned by the context;
// its two arrays are C-allocated and owned by the record.
struct TiffIfdRecord {
    uint32_t mSubfileType;  // NewSubfileType; 3 when the IFD has none
    uint32_t mWidth;
    uint32_t mHeight;
    uint16_t mBitsPerSample;
    uint16_t mCompression;
    uint16_t mPhotometric;  // 0xffff when absent
    uint16_t mOrientation;
    uint16_t mSamplesPerPixel;
    uint32_t mStripCount;
    uint64_t* mStripOffsets;
    uint32_t mRowsPerStrip;
    uint32_t* mStripByteCounts;
    uint32_t mStripByteCountsCount;  // entries of mStripByteCounts
    uint64_t mFileOffset;            // where the IFD lies in the file
};

// The wall time of one timed stage call (`--timing`).
struct StageTime {
    const char* stage;  // the stage's label, a literal
    double seconds;
};

struct RawImageContext {
    // The initial state: every field zero, false, null or empty, except
    // mLensScale 1.0, the four white levels 65535 and the analog balance 1.0.
    RawImageContext();
    // Releases the IFD records with their arrays, the lens models, the output
    // tables, the six float planes, mRgb, mCfa, the XMP packet, the makernote
    // and the path, in that order. Never closes mFile: loading does that.
    ~RawImageContext();
    // One owner: a copy would release every buffer twice.
    RawImageContext(const RawImageContext&) = delete;
    RawImageContext& operator=(const RawImageContext&) = delete;

    // File and parse state
    wxString mPath;
    std::FILE* mFile = nullptr;
    int64_t mFileSize = 0;
    // The file's bytes while loading parses them (not owned; empty otherwise).
    ByteView mFileBytes;
    // Cleared when the job is canceled (null: never): a step that waits on
    // another process stops it.
    const std::atomic<bool>* mContinue = nullptr;
    uint16_t mByteOrder = 0;  // 0x4949 little-endian, 0x4d4d big-endian
    uint16_t mMakernoteByteOrder = 0;
    int32_t mIfdCount = 0;  // slots of mIfds in use
    TiffIfdRecord* mIfds[kMaxTiffIfds] = {};
    // An IFD the walk met points back at one already read, or does not fit
    // the file.
    bool mTiffStructureDamaged = false;
    // A structure the walk met (an IFD, the makernote, a box, a chunk of
    // records) runs past the end of the file: it was cut short or is still
    // being copied.
    bool mFileEndsEarly = false;

    // Colour-filter layout and lens
    uint32_t mCfaPattern = 0;  // a CfaPatternWord
    bool mIsPixelShift = false;
    bool mCombinePixelShiftFrames = false;
    float mLensScale = 1.0f;

    // Names (zero-terminated)
    char mCameraMake[64] = {};
    char mCameraModel[64] = {};
    char mCameraName[64] = {};
    char mMakeOverride[64] = {};
    char mModelOverride[64] = {};
    uint16_t mOrientation = 0;

    // Raw data
    uint64_t mRawDataOffset = 0;
    uint64_t mRawDataLength = 0;
    // CR3: the raw track's "CMP1" compression header (payload), 0 when absent.
    uint64_t mCrxHeaderOffset = 0;
    uint64_t mCrxHeaderSize = 0;
    int32_t mLastError = 0;
    uint16_t mRawBitsPerSample = 0;
    uint16_t mSamplesPerPixel = 0;
    uint16_t mCompression = 0;  // 1, 34714 lossless JPEG, 39321 CR3 through LibRaw
    bool mIsPacked = false;
    uint16_t mCr2Slices[3] = {};  // count N, width of the first N, width of the last
    bool mHasCr2Slices = false;   // the raw IFD carried the slice tag
    uint32_t mCanonModelId = 0;
    bool mIsCr3 = false;
    // CR3: every box of the tree LibRaw walks fits its parent and the file.
    bool mCr3BoxesFit = false;
    // CR3: why the tree does not fit, where the check names it (its
    // timed-metadata records); empty otherwise.
    std::string mCr3BoxesCause;

    // Geometry, in sensor pixels; left and top inclusive, right and bottom exclusive
    uint32_t mSensorWidth = 0;
    uint32_t mSensorHeight = 0;
    uint32_t mOutputWidth = 0;
    uint32_t mOutputHeight = 0;
    uint32_t mCropTop = 0;
    uint32_t mCropLeft = 0;
    uint32_t mCropBottom = 0;
    uint32_t mCropRight = 0;
    uint32_t mDefaultCropLeft = 0;
    uint32_t mDefaultCropTop = 0;
    uint32_t mDefaultCropWidth = 0;
    uint32_t mDefaultCropHeight = 0;
    uint32_t mAspectCrop[4] = {};  // top, left, bottom, right
    // The makernote's inclusive borders of the visible area (left, top,
    // right, bottom), as the file gives them; all 0 where it gives none.
    uint32_t mVisibleBorders[4] = {};

    // Colour and levels; level order red, first green, second green, blue
    float mAsShotWhiteBalance[3] = {};
    // True while (1, 1, 1) stands in for an as-shot white balance that the
    // file lacks or that is unusable.
    bool mNeutralWhiteBalance = false;
    float mWhiteBalance2[3] = {};
    uint16_t mBlackLevels[4] = {};
    uint16_t mWhiteLevels[4] = {65535, 65535, 65535, 65535};
    uint16_t mPictureStyle = 0;

    // Exposure and dates (EXIF text, zero-terminated)
    float mExposureGain = 0.0f;
    uint32_t mIso = 0;
    char mDateTimeOriginal[20] = {};
    char mDateTimeDigitized[20] = {};
    char mDateTimeModified[20] = {};

    // Metadata kept for the DNG
    bool mKeepMakernote = false;
    uint64_t mMakernoteOffset = 0;
    uint64_t mMakernoteLength = 0;
    uint8_t* mMakernote = nullptr;  // C allocator
    bool mNeedMetadata = false;
    std::string mXmpPacket;
    uint64_t mCmt1Offset = 0;
    uint32_t mCmt1Size = 0;
    uint64_t mCmt2Offset = 0;
    uint32_t mCmt2Size = 0;
    uint64_t mCmt4Offset = 0;
    uint32_t mCmt4Size = 0;
    int32_t mRating = 0;
    uint32_t mImageNumber = 0;
    char mBodySerialNumber[32] = {};
    char mLensSerialNumber[32] = {};
    char mLensModel[128] = {};
    bool mHasLensSpecification = false;
    int32_t mLensSpecification[8] = {};

    // DNG output
    float mAnalogBalance[3] = {1.0f, 1.0f, 1.0f};  // no stage changes them
    int64_t mMakernotePrefixLength = 0;            // 20 once the makernote goes into the DNG

    // Pixel buffers and models (all owned)
    int32_t mCfaStep = 0;
    uint16_t* mCfa = nullptr;  // primAlignedMalloc
    int32_t mRgbStep = 0;
    uint16_t* mRgb = nullptr;  // interleaved R, G, B; primAlignedMalloc
    int32_t mPlaneStep = 0;
    float* mPlanesA[3] = {};  // primMalloc32fC1
    float* mPlanesB[3] = {};
    int32_t mLutSize = 0;
    // Node tables of the output curve: [0] input levels, [1] output values.
    // Signed 32-bit, as the curve builder and the look-up initialisation use
    // them; every value lies in 0..65535. primAlignedMalloc.
    int32_t* mOutputLuts[2] = {};
    LensWarpModel* mLensWarpModel = nullptr;          // C allocator
    LensVignetteModel* mLensVignetteModel = nullptr;  // C allocator

    // The job's timed stage calls in the order they ran; empty unless the
    // stages are timed.
    std::vector<StageTime> mStageTimes;

    // What loading had to skip or assume, for the job's log: one text each,
    // without the line's prefix or end.
    std::vector<std::string> mLogNotes;
    // Set when one of those notes says what stopped loading: the job's log
    // then gives no other line for the cause before its error line.
    bool mCauseNoted = false;
    // The first of the notes that say it; those before it say what loading
    // skipped or assumed on its way.
    size_t mCauseNotesFrom = 0;

    // Set when a step failed for want of a process or a descriptor (the
    // system said EAGAIN, EMFILE or ENFILE), which the run's other files
    // may hold: the file is tried again once they are done.
    bool mShortOfResources = false;

    // Why loading could not open the raw file, or saving could not give the
    // DNG its name, as the system said at that moment; the job's log says it
    // after the error line.
    FileFailure mFileFailure;
};

// The IFD records with their arrays (before another file's walk).
void ReleaseIfds(RawImageContext& context);

// A stage that drops or replaces one of the record's pixel buffers goes
// through these, so that each block is released by the allocator that made
// it (primAlignedFree) and the field never points at a released block.
void ReleaseCfa(RawImageContext& context);
void ReleaseRgb(RawImageContext& context);
// The six float planes (primFree), once their last reader is done.
void ReleaseFloatPlanes(RawImageContext& context);
// Takes over rgb (primAlignedMalloc) after releasing the old image.
void ReplaceRgb(RawImageContext& context, uint16_t* rgb);
