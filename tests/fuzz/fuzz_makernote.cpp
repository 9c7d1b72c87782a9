// A Canon makernote block on its own. The first byte's low bit chooses the
// byte order (set: big-endian); the next four give the IFD's offset
// (little-endian); the rest is the block every offset counts from.
#include "raw/canon_color_data.h"
#include "raw/canon_makernote.h"
#include "tests/fuzz/fuzz_support.h"

int FuzzMakernote(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint16_t byteOrder = (data[0] & 1) ? kBigEndianMark : kLittleEndianMark;
    const uint32_t ifdOffset = LoadLittleEndian32(data + 1);
    RawImageContext context;
    ParseCanonMakernote(ByteView(data + 5, size - 5, byteOrder), ifdOffset, byteOrder, context);
    // As loading does once the container is parsed.
    SettleWhiteBalance(context);
    FUZZ_CHECK(LensModelsFinite(context));
    FUZZ_CHECK(WhiteBalanceUsable(context));
    return 0;
}
