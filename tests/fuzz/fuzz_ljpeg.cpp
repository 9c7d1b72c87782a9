// A lossless-JPEG stream decoded as loading decodes a CR2's raw data, into a
// CFA of exactly the size the first 8 bytes give: width and height (1 to
// 4096 each, little-endian 16-bit), then the slice count (0 to 3), the width
// of the first slices (16-bit) and a byte that, when odd, makes the last
// slice's width disagree with the sensor's.
#include <cstdlib>
#include <cstring>

#include "raw/lossless_jpeg.h"
#include "raw/raw_loader.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Samples of the stream's frame (width · height · components), 0 when its
// header does not read.
uint64_t FrameSamples(const ByteView& stream) {
    LosslessJpegState s{};
    s.mPadByte = -1;
    s.mInput = stream.Data();
    s.mInputSize = stream.Size();
    ReadLosslessJpegFrameHeader(s);
    const uint64_t samples =
        s.mError ? 0 : uint64_t(s.mFrameWidth) * uint64_t(s.mFrameHeight) * uint64_t(s.mComponentCount);
    return samples;
}

}  // namespace

int FuzzLjpeg(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const uint32_t width = (uint32_t(data[0] | data[1] << 8) % 4096) + 1;
    const uint32_t height = (uint32_t(data[2] | data[3] << 8) % 4096) + 1;
    const uint16_t slices = data[4] % 4;
    const uint16_t first = uint16_t(data[5] | data[6] << 8);
    uint64_t last = uint64_t(slices) * first <= width ? width - uint64_t(slices) * first : 0;
    if (data[7] & 1) last += 1 + (data[7] >> 1);
    const ByteView stream(data + 8, size - 8);
    const uint64_t samples = uint64_t(width) * height;

    RawImageContext context;
    context.mSensorWidth = width;
    context.mSensorHeight = height;
    context.mCr2Slices[0] = slices;
    context.mCr2Slices[1] = first;
    context.mCr2Slices[2] = uint16_t(last);
    // Exactly the CFA's size, so that a write past it is caught.
    uint16_t* cfa = static_cast<uint16_t*>(std::malloc(size_t(samples * 2)));
    uint16_t* sliced = slices != 0 ? static_cast<uint16_t*>(std::malloc(size_t(samples * 2))) : nullptr;
    if (!cfa || (slices != 0 && !sliced)) {
        std::free(cfa);
        std::free(sliced);
        return 0;
    }
    context.mCfa = cfa;
    StatusCode result = DecodeLosslessJpegStream(stream, slices != 0 ? sliced : cfa, samples);
    if (result == 0 && slices != 0) result = RearrangeCr2Slices(sliced, context);
    FUZZ_CHECK(result == 0 ? FrameSamples(stream) == samples : IsLoaderCode(result));
    context.mCfa = nullptr;
    std::free(cfa);
    std::free(sliced);
    return 0;
}
