// A CR3 file through the whole loader, with a stand-in for LibRaw's answer.
// The real LibRaw runs too, so that a file the loader's checks let through
// but that makes LibRaw spin, crash or read astray is a finding (libFuzzer's
// timeout counts): it opens every box tree the box check passes, up to the
// tree's end, and opens and unpacks what the loader hands it (a sensor of at
// most kLargestImage samples). The first byte: bit 0 asks for the metadata
// (the CMT blocks' XMP builder); bits 1 and 2 choose what the stand-in
// answers: a data error, a failed open, or an image of the size the loader
// checks for.
#include <cstdlib>
#include <vector>

#include "raw/cr3_decode.h"
#include "raw/cr3_parser.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct StandIn {
    int answer = 0;  // 0 data error, 1 open failure, 2 and 3 an image
    const RawImageContext* context = nullptr;
    data_callback onDataError = nullptr;
    void* dataErrorContext = nullptr;
    std::vector<uint16_t> image;
};
thread_local StandIn* tStandIn = nullptr;

// Samples of the largest image the stand-in hands back.
constexpr uint64_t kLargestImage = uint64_t(1) << 22;

libraw_data_t* StandInInit(unsigned int) { return static_cast<libraw_data_t*>(std::calloc(1, sizeof(libraw_data_t))); }
void StandInMemoryError(libraw_data_t*, memory_callback, void*) {}
void StandInExifParser(libraw_data_t*, exif_parser_callback, void*) {}
void StandInDataError(libraw_data_t*, data_callback f, void* d) {
    tStandIn->onDataError = f;
    tStandIn->dataErrorContext = d;
}
void StandInProgress(libraw_data_t*, progress_callback, void*) {}

// The real LibRaw on bytes, its answer dropped: opened, and unpacked when
// asked.
void ThroughLibRaw(const void* buffer, size_t size, bool unpack) {
    libraw_data_t* raw = libraw_init(0);
    if (!raw) return;
    libraw_set_memerror_handler(raw, nullptr, nullptr);
    libraw_set_dataerror_handler(raw, nullptr, nullptr);
    libraw_set_progress_handler(raw, nullptr, nullptr);
    if (libraw_open_buffer(raw, const_cast<void*>(buffer), size) == 0 && unpack) libraw_unpack(raw);
    libraw_close(raw);
}

int StandInOpen(libraw_data_t*, void* buffer, size_t size) {
    const RawImageContext& c = *tStandIn->context;
    ThroughLibRaw(buffer, size, uint64_t(c.mSensorWidth) * c.mSensorHeight <= kLargestImage);
    return tStandIn->answer == 1 ? -1 : 0;
}
int StandInUnpack(libraw_data_t* raw) {
    StandIn& s = *tStandIn;
    const uint32_t w = s.context->mSensorWidth, h = s.context->mSensorHeight;
    // No file this small holds the data of a larger sensor: the real library
    // would report it, and filling such an image would only time the fake.
    const bool image = s.answer >= 2 && uint64_t(w) * h <= kLargestImage;
    if (!image) {
        if (s.onDataError) s.onDataError(s.dataErrorContext, "fuzz.CR3", 0);
        return 0;
    }
    raw->sizes.raw_width = uint16_t(w);
    raw->sizes.raw_height = uint16_t(h);
    raw->sizes.raw_pitch = 2 * w;
    s.image.assign(size_t(w) * h, 0x1234);
    raw->rawdata.raw_image = s.image.data();
    return 0;
}
void StandInClose(libraw_data_t* raw) { std::free(raw); }
constexpr LibRawCalls kStandInCalls = {StandInInit,     StandInMemoryError, StandInExifParser, StandInDataError,
                                       StandInProgress, StandInOpen,        StandInUnpack,     StandInClose};

}  // namespace

int FuzzCr3(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool metadata = data[0] & 1;
    MemoryFile file(data + 1, size - 1);
    if (!file.Ok()) return 0;
    RawImageContext context;
    StandIn standIn;
    standIn.answer = (data[0] >> 1) & 3;
    standIn.context = &context;
    tStandIn = &standIn;
    UseLibRawCallsForTesting(&kStandInCalls);
    const StatusCode result = FuzzLoad(file.Path(), context, metadata);
    UseLibRawCallsForTesting(nullptr);
    tStandIn = nullptr;
    FUZZ_CHECK(IsLoaderCode(result));
    FUZZ_CHECK(context.mFile == nullptr);
    const Cr3BoxTree tree = CheckCr3BoxTree(ByteView(data + 1, size - 1));
    if (tree.fits && tree.end != 0) ThroughLibRaw(data + 1, size_t(tree.end), false);
    FUZZ_CHECK(LensModelsFinite(context));
    // The box walk hands the caller its byte order back.
    FUZZ_CHECK(!context.mIsCr3 || context.mByteOrder == kBigEndianMark);
    return 0;
}
