/*
 * Walks a directory of 12-byte entries and copies the tags it knows into the image context,
 * handing colour and lens blocks to their own parsers. The context gathers state along the way:
 * the lens tag is handled with the model, sensor size and crop that earlier entries left there.
 * What depends on several tags, the aspect frame check and the white balance settling, waits until
 * the loop is done.
 */
#include "raw/canon_makernote.h"

#include "raw/canon_color_data.h"
#include "raw/lens_records.h"

#include <algorithm>

namespace {

// One directory entry. The value field is the datum itself for tag 0x10 and an offset into the
// view for the other tags handled here.
struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;
};

// Tag 0xe0: sensor size and the inclusive borders of the visible area. A tag
// whose borders do not lie inside the sensor is ignored whole: the crop
// arithmetic below would wrap.
void ReadSensorInfo(ByteView data, RawImageContext& context) {
    uint32_t v[9];
    for (int i = 0; i < 9; ++i) v[i] = data.U16(2ull * i);
    // One check after the loop covers all nine reads.
    if (!data.Ok()) return;
    const uint32_t w = v[1], h = v[2], left = v[5], top = v[6], right = v[7], bottom = v[8];
    // right < w also ensures that right + 1 and the margin w - r cannot wrap.
    if (!(left <= right && right < w && top <= bottom && bottom < h)) return;
    const uint32_t r = right + 1, b = bottom + 1;
    const uint32_t cw = r - left, ch = b - top;
    uint32_t rm = w - r, bm = h - b;
    // A margin of 0 or 1 is raised to 2 so that the unsigned rm - 2 and 2 * rm - 4 below stay at
    // or above zero.
    if (rm <= 1) rm = 2;
    if (bm <= 1) bm = 2;
    context.mSensorWidth = w;
    context.mSensorHeight = h;
    context.mCropRight = w - 2;
    context.mCropBottom = h - 2;
    // Makes the crop extend equally far beyond both sides of the visible area. With w 6000, left
    // 100 and right 5939, cw is 5840 and rm 60, so the crop runs from 42 to 5998; the default crop
    // starts 58 into it, at sensor column 100, and 58 columns remain on the right.
    context.mCropLeft = w - 2 - cw - (2 * rm - 4);
    context.mCropTop = h - 2 - ch - (2 * bm - 4);
    context.mDefaultCropLeft = rm - 2;
    context.mDefaultCropTop = bm - 2;
    context.mDefaultCropWidth = cw;
    context.mDefaultCropHeight = ch;
    const uint32_t borders[4] = {left, top, right, bottom};
    std::copy(borders, borders + 4, context.mVisibleBorders);
}

// Codes with and without the 0x80 bit can share a style; an unknown code keeps the current one.
uint16_t PictureStyle(uint16_t code, uint16_t current) {
    switch (code) {
        case 1:
        case 0x81: return 1;
        case 2:
        case 0x82: return 2;
        case 0x83: return 3;
        case 0x84: return 4;
        case 0x85: return 5;
        case 0x86: return 6;
        default: return current;
    }
}

}  // namespace

void ParseCanonMakernote(ByteView tiff, uint32_t ifdOffset, uint16_t byteOrder, RawImageContext& context) {
    context.mMakernoteByteOrder = byteOrder;
    ByteView in = tiff.WithByteOrder(byteOrder);
    const uint64_t start = ifdOffset;
    const uint32_t count = in.U16(start);
    if (!in.Ok()) return;
    uint32_t frame[4] = {};  // width, height, left, top of tag 0x9a

    for (uint32_t i = 0; i < count; ++i) {
        // Failure in the view persists until cleared, so without this one bad offset would spoil
        // the checks of every later entry.
        in.ClearFailure();
        const uint8_t* b = in.Bytes(start + 2 + 12ull * i, 12);
        // A directory cut short keeps the entries already read and still goes through the final
        // steps.
        if (!b) break;
        const Entry e{in.U16At(b), in.U16At(b + 2), in.U32At(b + 4), in.U32At(b + 8)};
        switch (e.tag) {
            case 0x10: context.mCanonModelId = e.value; break;
            case 0x9a:
                // Type 4 is a 32-bit value in TIFF, so five of them take 20 bytes. The first is
                // dropped, and the frame changes only if all were readable.
                if (e.type == 4 && e.count == 5) {
                    ByteView data = in.Sub(e.value, 20);
                    uint32_t v[5];
                    for (int k = 0; k < 5; ++k) v[k] = data.U32(4ull * k);
                    if (data.Ok())
                        for (int k = 0; k < 4; ++k) frame[k] = v[k + 1];
                }
                break;
            case 0xa0:
                // The style is word 10, at byte 20, hence the need for more than 10 values.
                if (e.type == 3 && e.count > 10) {
                    const uint16_t code = in.U16(uint64_t(e.value) + 20);
                    if (in.Ok()) context.mPictureStyle = PictureStyle(code, context.mPictureStyle);
                }
                break;
            case 0xe0:
                if (e.type == 3 && e.count == 17) ReadSensorInfo(in.Sub(e.value, 18), context);
                break;
            case 0x4001:
                // Some layouts read past the tag's count: the block runs to
                // the end of the structure.
                if (e.count >= 5) ParseCanonColorData(in.From(e.value), e.count, context);
                break;
            case 0x4015:
                // Model, sensor size and crop are passed as they stand now, so tags 0x10 and 0xe0
                // must come earlier in the directory to have an effect, as they do in ascending
                // tag order.
                HandleLensCorrectionTag(in, e.type, e.count, e.value, byteOrder,
                                        LensRecordTarget{context.mCanonModelId, context.mSensorWidth,
                                                         context.mSensorHeight, context.mCropLeft, context.mCropTop,
                                                         &context.mLensWarpModel, &context.mLensVignetteModel,
                                                         &context.mLensScale, context.mCropRight, context.mCropBottom});
                break;
            default: break;
        }
    }

    // The aspect frame, in crop coordinates, must lie inside the visible area.
    const uint64_t cropWidth = context.mCropRight - uint64_t(context.mCropLeft);
    const uint64_t cropHeight = context.mCropBottom - uint64_t(context.mCropTop);
    // The visible size from tag 0xe0 if there was one, otherwise the whole crop, and never more
    // than the crop.
    uint64_t cw = context.mDefaultCropWidth ? context.mDefaultCropWidth : cropWidth;
    uint64_t ch = context.mDefaultCropHeight ? context.mDefaultCropHeight : cropHeight;
    if (cw > cropWidth) cw = cropWidth;
    if (ch > cropHeight) ch = cropHeight;
    const uint64_t w = frame[0], h = frame[1], x = frame[2], y = frame[3];
    // Zeros from an absent tag fail here. The frame must be strictly smaller in both directions,
    // and 64-bit sums keep x + w from wrapping: with cw 5840, a width of 5472 at x 184 ends at
    // 5656 and fits horizontally.
    if (w != 0 && h != 0 && w < cw && h < ch && x + w <= cw && y + h <= ch) {
        // Stored as top, left, bottom, right, with the last two exclusive.
        context.mAspectCrop[0] = uint32_t(y);
        context.mAspectCrop[1] = uint32_t(x);
        context.mAspectCrop[2] = uint32_t(y + h);
        context.mAspectCrop[3] = uint32_t(x + w);
    }
    // Runs even when no colour block was found, so the ratios are usable afterwards.
    SettleWhiteBalance(context);
}

// Offsets stored in the makernote count from base, which becomes position 0 of the view.
void ParseCanonMakernote(uint64_t base, uint32_t ifdOffset, uint16_t byteOrder, RawImageContext& context) {
    ParseCanonMakernote(context.mFileBytes.From(base), ifdOffset, byteOrder, context);
}
