#include "raw/cr3_decode.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr LibRawCalls kSystemLibRawCalls = {
    libraw_init,
    libraw_set_memerror_handler,
    libraw_set_exifparser_handler,
    libraw_set_dataerror_handler,
    libraw_set_progress_handler,
    libraw_open_file,
    libraw_unpack,
    libraw_close,
};

thread_local const LibRawCalls* tCalls = nullptr;

// LibRaw reports missing or damaged raw data only through this handler and
// still unpacks with success, leaving an image of zeros.
void MarkDataError(void* data, const char*, const int) { *static_cast<bool*>(data) = true; }

// Owns one LibRaw handle for the length of a decode.
struct Handle {
    Handle(const LibRawCalls& c, libraw_data_t* r) : calls(c), raw(r) {}
    ~Handle() {
        if (raw) calls.close(raw);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&&) = delete;
    Handle& operator=(Handle&&) = delete;

    const LibRawCalls& calls;
    libraw_data_t* raw;
};

}  // namespace

void UseLibRawCallsForTesting(const LibRawCalls* calls) { tCalls = calls; }

StatusCode DecodeCr3RawData(RawImageContext& c) {
    const LibRawCalls& calls = tCalls ? *tCalls : kSystemLibRawCalls;
    if (!c.mCfa) return kStatusLibRawFailed;
    Handle handle{calls, calls.init(0)};
    libraw_data_t* raw = handle.raw;
    if (!raw) return kStatusLibRawFailed;

    bool dataError = false;
    calls.setMemoryErrorHandler(raw, nullptr, nullptr);
    calls.setExifParserHandler(raw, nullptr, nullptr);
    calls.setDataErrorHandler(raw, MarkDataError, &dataError);
    calls.setProgressHandler(raw, nullptr, nullptr);

    // LibRaw keeps no pointer to the name past the open.
    const wxScopedCharBuffer utf8 = c.mPath.utf8_str();
    const size_t length = utf8.data() ? std::strlen(utf8.data()) : 0;
    char* path = static_cast<char*>(std::malloc(length + 1));
    if (!path) return kStatusLibRawFailed;
    if (length) std::memcpy(path, utf8.data(), length);
    path[length] = 0;
    const int opened = calls.openFile(raw, path);
    std::free(path);
    if (opened != 0 || calls.unpack(raw) != 0 || dataError) return kStatusLibRawFailed;

    const libraw_image_sizes_t& sizes = raw->sizes;
    const uint16_t* image = raw->rawdata.raw_image;
    if (!image || sizes.raw_width != c.mSensorWidth || sizes.raw_height != c.mSensorHeight ||
        uint64_t(sizes.raw_pitch) != 2 * uint64_t(sizes.raw_width))
        return kStatusLibRawFailed;
    std::memcpy(c.mCfa, image, size_t(uint64_t(sizes.raw_pitch) * sizes.raw_height));
    return 0;
}
