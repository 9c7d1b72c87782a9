/*
 * Renders a negative twice into 8-bit images, keeps one as the small preview, encodes the other as
 * a JPEG, and may then give the negative a packed stage-1 image. The larger render finishes before
 * the threads start, because the encoder reads it; the small render and the encoding then run side
 * by side. Packing comes last because it overwrites the context's RGB buffer in place.
 */
#include "dng/previews.h"

#include <algorithm>
#include <memory>

#include "core/exception_status.h"
#include "core/version.h"
#include "camera/dng_buffer_image.h"
#include "dng/rgb_packing.h"
#include "platform/dngsdk/dng_date_time.h"
#include "platform/dngsdk/dng_host.h"
#include "platform/dngsdk/dng_image_preview.h"
#include "platform/dngsdk/dng_image_writer.h"
#include "platform/dngsdk/dng_negative.h"
#include "platform/dngsdk/dng_render.h"
#include "platform/os/thread_runner.h"

// Choices without a case of their own, 0 and 1 among them, take the 1024 limit. The minimum
// prevents enlarging: choice 2 gives 1920 for a side of 6000, but 1500 for a side of 1500.
uint32_t JpegPreviewSide(int32_t previewSize, uint32_t longestSide) {
    switch (previewSize) {
        case 2: return std::min<uint32_t>(longestSide, 1920);
        case 3: return longestSide;
        default: return std::min<uint32_t>(longestSide, 1024);
    }
}

// Choices other than 1 and 2 fall back to quality 6.
int32_t JpegPreviewQuality(int32_t previewQuality) {
    switch (previewQuality) {
        case 1: return 8;
        case 2: return 10;
        default: return 6;
    }
}

namespace {

constexpr uint32_t kSmallPreviewSide = 256;

std::unique_ptr<dng_image> RenderPreview(dng_host& host, const dng_negative& negative, const dng_color_space& space,
                                         uint32_t side) {
    dng_render render(host, negative);
    render.SetFinalSpace(space);
    render.SetFinalPixelType(ttByte);
    render.SetMaximumSize(side);
    return render.Render();
}

}  // namespace

StatusCode BuildDngPreviews(dng_host& host, dng_negative& negative, RawImageContext& context, int32_t previewSize,
                            int32_t previewQuality, int32_t compressionKind, uint32_t bits,
                            dng_preview_list& previews) {
    negative.BuildStage2Image(host);
    negative.BuildStage3Image(host, -1);
    // Tested before any rendering, so this return leaves `previews` as it was.
    if (negative.RawImageStage() != rawImageStageNone) return kStatusNeedsProcessedRaw;

    try {
        const dng_color_space& space = negative.Stage3Image()->Planes() == 1
                                           ? static_cast<const dng_color_space&>(dng_space_GrayGamma22::Get())
                                           : dng_space_sRGB::Get();
        // Both previews copy this block, then set their own color space from the plane count of
        // the image that was really rendered.
        dng_preview_info info;
        info.fIsPrimary = true;
        info.fApplicationName.Set_ASCII("Zandrith Quillmark");
        info.fApplicationVersion.Set_ASCII(ZANDRITH_VERSION);
        info.fSettingsName.Set_ASCII("Default");
        dng_date_time_info now;
        CurrentDateTimeAndZone(now);
        info.fDateTime.Set_ASCII(now.Encode_ISO_8601().c_str());

        const uint32_t longest = std::max(context.mOutputWidth, context.mOutputHeight);
        std::unique_ptr<dng_image> image = RenderPreview(host, negative, space, JpegPreviewSide(previewSize, longest));
        auto jpeg = std::make_unique<dng_jpeg_preview>();
        auto small = std::make_unique<dng_image_preview>();
        // The JPEG's encoding is serial: it runs beside the small preview's
        // render, which reads only the stage-3 image. Without a second
        // thread the two run one after the other.
        const auto renderSmall = [&] { small->fImage = RenderPreview(host, negative, space, kSmallPreviewSide); };
        const auto encode = [&] {
            dng_image_writer().EncodeJPEGPreview(host, *image, *jpeg, JpegPreviewQuality(previewQuality));
        };
        // The shares write to locals by reference and the lines below read `small` and `jpeg`, so
        // both shares must have ended when this call returns.
        const int started = RunOnThreads(2, [&](int share) {
            if (share == 0)
                renderSmall();
            else
                encode();
            return 0;
        });
        if (started == kRunOnThreadsStartFailed) {
            renderSmall();
            encode();
        }

        small->fInfo = info;
        small->fInfo.fColorSpace =
            small->fImage->Planes() == 1 ? previewColorSpace_GrayGamma22 : previewColorSpace_sRGB;
        previews.Append(std::move(small));

        jpeg->fInfo = info;
        jpeg->fInfo.fColorSpace = image->Planes() == 1 ? previewColorSpace_GrayGamma22 : previewColorSpace_sRGB;
        // The plane count above was the last use of the large render, so its memory is given back
        // before the packing.
        image.reset();
        previews.Append(std::move(jpeg));

        if (compressionKind == 0 && bits >= 9 && bits <= 15) {
            const uint32_t width = context.mOutputWidth;
            const uint32_t height = context.mOutputHeight;
            // The stride passed to the image has to match what PackRgbRows writes, so both come
            // from PackedRowBytes. PackRgbRows refuses rows above 0x7FFFFFFF bytes, which keeps
            // the int32 cast below in range.
            const uint64_t rowBytes = PackedRowBytes(width, bits);
            if (const StatusCode status = PackRgbRows(context.mRgb, width, height, bits); status != 0) return status;
            negative.SetStage1Image(
                std::make_unique<kv_dng_buffer_image>(dng_rect(int32(0), int32(0), int32(height), int32(width)), 3,
                                                      ttByte, context.mRgb, int32(rowBytes), false));
        }
    } catch (...) {
        // Previews appended before the exception stay in the list.
        return StatusOfCurrentException(kStatusPreviewFailed);
    }
    return 0;
}
