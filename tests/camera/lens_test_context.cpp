/*
 * Feeds lens-correction records to the code that reads them and keeps the resulting models in a
 * LensTestContext. WalkMakernoteLensTags steps through the IFD entries of a stream itself and
 * passes lens tags to the handler, while RunMakernote copies the context into a RawImageContext,
 * runs the whole parser and copies the results back. RunRecord builds a two-entry makernote for
 * the second path.
 */
#include "tests/camera/lens_test_context.h"

#include <sys/types.h>

#include <cstdlib>

#include "raw/canon_makernote.h"
#include "core/raw_image_context.h"

// The models are released with free, so whatever installs them must allocate with malloc or its
// relatives. Null is fine for free.
LensTestContext::~LensTestContext() {
    std::free(mLensWarpModel);
    std::free(mLensVignetteModel);
}

// Models and scale go in by address, so the handler's results land in this context, which must
// outlive the target.
LensRecordTarget LensTestContext::Target() {
    return LensRecordTarget{mCanonModelId,   mSensorWidth,        mSensorHeight, mCropLeft,  mCropTop,
                            &mLensWarpModel, &mLensVignetteModel, &mLensScale,   mCropRight, mCropBottom};
}

namespace {

// Size may be at most 4, the length of the buffer. Bytes 01 02 give 0x0102 when big is set and
// 0x0201 otherwise; a short read leaves value alone.
bool ReadValue(std::FILE* file, bool big, int size, std::uint32_t* value) {
    std::uint8_t b[4];
    if (std::fread(b, 1, size, file) != static_cast<std::size_t>(size)) return false;
    std::uint32_t v = 0;
    for (int i = 0; i < size; ++i) v |= std::uint32_t{b[i]} << (8 * (big ? size - 1 - i : i));
    *value = v;
    return true;
}

}  // namespace

bool WalkMakernoteLensTags(std::FILE* file, std::uint64_t base, std::uint32_t ifdOffset, std::uint16_t byteOrder,
                           LensTestContext* context) {
    const bool big = byteOrder == 0x4d4d;
    const FileBytes bytes(file);
    if (fseeko(file, static_cast<off_t>(base + ifdOffset), SEEK_SET) != 0) return false;
    std::uint32_t count;
    if (!ReadValue(file, big, 2, &count)) return false;
    for (std::uint32_t e = 0; e < count; ++e) {
        std::uint32_t tag, type, n, value;
        if (!ReadValue(file, big, 2, &tag) || !ReadValue(file, big, 2, &type) || !ReadValue(file, big, 4, &n) ||
            !ReadValue(file, big, 4, &value))
            return false;
        // The id counts only for lens tags that come later in the IFD.
        if (tag == 0x10) context->mCanonModelId = value;
        if (tag == 0x4015)
            HandleLensCorrectionTag(bytes.View(byteOrder).From(base), static_cast<std::uint16_t>(type), n, value,
                                    byteOrder, context->Target());
    }
    // With two entries the stream must stand 26 bytes past the IFD's start.
    return ftello(file) == static_cast<off_t>(base + ifdOffset + 2 + 12ull * count);
}

bool RunMakernote(const MakernoteWriter::File& file, LensTestContext* context) {
    std::FILE* stream = std::tmpfile();
    if (!stream) return false;
    const bool written = std::fwrite(file.bytes.data(), 1, file.bytes.size(), stream) == file.bytes.size();
    if (written) {
        // The makernote parser itself, on a record that holds what the lens
        // tests set up; the models it installs move back to the test context.
        RawImageContext c;
        c.mFileBytes = ByteView(file.bytes.data(), file.bytes.size());
        c.mFileSize = static_cast<std::int64_t>(file.bytes.size());
        c.mCanonModelId = context->mCanonModelId;
        c.mSensorWidth = context->mSensorWidth;
        c.mSensorHeight = context->mSensorHeight;
        c.mCropLeft = context->mCropLeft;
        c.mCropTop = context->mCropTop;
        c.mLensScale = context->mLensScale;
        // The pointers are lent to c for the parse; clearing them afterwards leaves the context as
        // the only owner.
        c.mLensWarpModel = context->mLensWarpModel;
        c.mLensVignetteModel = context->mLensVignetteModel;
        ParseCanonMakernote(file.base, file.ifdOffset, file.byteOrder, c);
        context->mCanonModelId = c.mCanonModelId;
        context->mLensScale = c.mLensScale;
        context->mLensWarpModel = c.mLensWarpModel;
        context->mLensVignetteModel = c.mLensVignetteModel;
        c.mLensWarpModel = nullptr;
        c.mLensVignetteModel = nullptr;
        c.mFileBytes = ByteView();
    }
    std::fclose(stream);
    return written;
}

bool RunRecord(LensTestContext* context, std::uint32_t modelId, const std::vector<std::uint8_t>& record,
               std::uint16_t byteOrder) {
    MakernoteWriter writer(byteOrder);
    writer.AddModelId(modelId);
    writer.AddLensRecord(record);
    return RunMakernote(writer.Build(), context);
}

void UseTestSensor(LensTestContext* context) {
    context->mSensorWidth = 5568;
    context->mSensorHeight = 3708;
    context->mCropLeft = 74;
    context->mCropTop = 42;
}

// The constants must match UseTestSensor. A width of 5472 gives (74 + 2736) / 5568, about 0.505.
double TestCenterX(std::uint32_t width) { return (74 + 0.5 * width) / 5568; }
double TestCenterY(std::uint32_t height) { return (42 + 0.5 * height) / 3708; }
