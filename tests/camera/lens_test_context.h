// The part of the per-image record that lens records read and fill, and a walk
// over a makernote that hands its lens tags on as the makernote parser does.
#pragma once

#include <cstdint>
#include <cstdio>

#include "raw/lens_records.h"
#include "tests/camera/lens_record_writer.h"

struct LensTestContext {
    std::uint32_t mCanonModelId = 0;
    std::uint32_t mSensorWidth = 0;
    std::uint32_t mSensorHeight = 0;
    std::uint32_t mCropLeft = 0;
    std::uint32_t mCropTop = 0;
    std::uint32_t mCropRight = 0;
    std::uint32_t mCropBottom = 0;
    LensWarpModel* mLensWarpModel = nullptr;
    LensVignetteModel* mLensVignetteModel = nullptr;
    float mLensScale = 1.0f;

    LensTestContext() = default;
    LensTestContext(const LensTestContext&) = delete;
    LensTestContext& operator=(const LensTestContext&) = delete;
    ~LensTestContext();

    LensRecordTarget Target();
};

// Reads the makernote IFD entry after entry from the stream, takes the model
// id from tag 0x10 and hands tag 0x4015 to HandleLensCorrectionTag. False when
// the stream was not where the entries end afterwards (a handler that lost
// the position) or could not be read.
bool WalkMakernoteLensTags(std::FILE* file, std::uint64_t base, std::uint32_t ifdOffset, std::uint16_t byteOrder,
                           LensTestContext* context);

// Writes the file to a temporary stream and runs the makernote parser on it.
bool RunMakernote(const MakernoteWriter::File& file, LensTestContext* context);

// A makernote of tag 0x10 with the model id, then the record as tag 0x4015.
bool RunRecord(LensTestContext* context, std::uint32_t modelId, const std::vector<std::uint8_t>& record,
               std::uint16_t byteOrder);

// The sensor and crop of the context the lens tests use: a 5568 × 3708
// sensor cropped from (74, 42).
void UseTestSensor(LensTestContext* context);
double TestCenterX(std::uint32_t width);
double TestCenterY(std::uint32_t height);
