// The previews of a DNG: the negative rendered into an uncompressed 8-bit
// thumbnail and a JPEG preview for the writer's preview list, and the packing
// of an uncompressed image that stayed 16-bit for rendering.
#pragma once

#include <cstdint>

#include "core/raw_image_context.h"
#include "core/status_codes.h"

class dng_host;
class dng_negative;
class dng_preview_list;

inline constexpr StatusCode kStatusNeedsProcessedRaw = -4433;
inline constexpr StatusCode kStatusPreviewFailed = -2929;

// The longest side of the JPEG preview for a preview size choice: 1024, 1920
// or the whole side, never more than the image's longest side.
uint32_t JpegPreviewSide(int32_t previewSize, uint32_t longestSide);
// The JPEG quality on the 0..12 scale for a preview quality choice.
int32_t JpegPreviewQuality(int32_t previewQuality);

// Runs when the preview size is not 0: builds the negative's stage-2 and
// stage-3 images (-4433 when it would then have to save processed raw data),
// appends the small preview (longest side at most 256) and the JPEG preview
// to `previews`, then, for compression kind 0 with 9 to 15 bits, packs the
// context's RGB buffer and makes it the negative's new stage-1 image.
// -2929 for any exception while rendering, encoding or packing, -1 when the
// packing row cannot be allocated; an exception from building the stage
// images leaves the function.
StatusCode BuildDngPreviews(dng_host& host, dng_negative& negative, RawImageContext& context, int32_t previewSize,
                            int32_t previewQuality, int32_t compressionKind, uint32_t bits, dng_preview_list& previews);
