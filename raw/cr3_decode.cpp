#include "raw/cr3_decode.h"

#include "core/byte_view.h"
#include "core/exception_status.h"
#include "platform/os/thread_budget.h"
#include "raw/crx_check.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr LibRawCalls kSystemLibRawCalls = {
    libraw_init,
    libraw_set_memerror_handler,
    libraw_set_exifparser_handler,
    libraw_set_dataerror_handler,
    libraw_set_progress_handler,
    libraw_open_buffer,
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
        if (!raw) return;
        try {
            calls.close(raw);
        } catch (...) {  // NOLINT(bugprone-empty-catch): nothing more to release
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&&) = delete;
    Handle& operator=(Handle&&) = delete;

    const LibRawCalls& calls;
    libraw_data_t* raw;
};

// One header of the CRX header area: a mark, the length of what follows, and
// (for tiles and planes) the size of their data.
struct CrxEntry {
    uint16_t mark;
    uint32_t dataSize;
};

bool NextEntry(const ByteView& area, uint64_t& at, CrxEntry& e) {
    const uint8_t* head = area.Bytes(at, 8);
    if (!head) return false;
    e.mark = LoadBigEndian16(head);
    const uint16_t length = LoadBigEndian16(head + 2);
    e.dataSize = LoadBigEndian32(head + 4);
    if (length < 4 || !area.Holds(at + 4, length)) return false;
    at += 4 + uint64_t(length);
    return true;
}

// The 0xff_1 tile, 0xff_2 plane and 0xff_3 subband marks of both header
// versions.
bool IsMark(uint16_t mark, uint16_t kind) { return mark == (0xff00 | kind) || mark == (0xff10 | kind); }

}  // namespace

StatusCode CheckCrxLayout(const RawImageContext& c, uint64_t* readExtent) {
    const ByteView file = c.mFileBytes;  // a copy: its failure mark stays here
    if (c.mCrxHeaderOffset == 0 || c.mCrxHeaderSize < 32) return kStatusLibRawFailed;
    const uint8_t* cmp1 = file.Bytes(c.mCrxHeaderOffset, 32);
    if (!cmp1) return kStatusLibRawFailed;
    const uint32_t width = LoadBigEndian32(cmp1 + 8), height = LoadBigEndian32(cmp1 + 12);
    const uint32_t tileWidth = LoadBigEndian32(cmp1 + 16), tileHeight = LoadBigEndian32(cmp1 + 20);
    const uint32_t planes = cmp1[25] >> 4, levels = cmp1[26] & 0xf;
    const uint32_t headerSize = LoadBigEndian32(cmp1 + 28);
    if (width != c.mSensorWidth || height != c.mSensorHeight || tileWidth == 0 || tileHeight == 0 ||
        tileWidth > width || tileHeight > height || planes == 0)
        return kStatusLibRawFailed;

    // The sample, and its header area, inside the file.
    const uint64_t offset = c.mRawDataOffset;
    if (offset > file.Size()) return kStatusLibRawFailed;
    const uint64_t sample = c.mRawDataLength != 0 ? c.mRawDataLength : file.Size() - offset;
    if (!file.Holds(offset, sample) || headerSize > sample) return kStatusLibRawFailed;
    const ByteView area = file.Sub(offset, headerSize);
    const uint64_t dataSpace = sample - headerSize;

    const uint64_t tiles = uint64_t((width + tileWidth - 1) / tileWidth) * ((height + tileHeight - 1) / tileHeight);
    const uint32_t subbands = levels ? 3 * levels + 1 : 1;
    uint64_t at = 0, used = 0;
    for (uint64_t t = 0; t < tiles; ++t) {
        CrxEntry tile;
        if (!NextEntry(area, at, tile) || !IsMark(tile.mark, 1) || tile.dataSize > dataSpace - used)
            return kStatusLibRawFailed;
        used += tile.dataSize;
        uint64_t inTile = 0;
        for (uint32_t p = 0; p < planes; ++p) {
            CrxEntry plane;
            if (!NextEntry(area, at, plane) || !IsMark(plane.mark, 2) || plane.dataSize > tile.dataSize - inTile)
                return kStatusLibRawFailed;
            inTile += plane.dataSize;
            for (uint32_t b = 0; b < subbands; ++b) {
                CrxEntry band;
                if (!NextEntry(area, at, band) || !IsMark(band.mark, 3)) return kStatusLibRawFailed;
            }
        }
    }
    if (readExtent) *readExtent = headerSize + used;
    return 0;
}

void UseLibRawCallsForTesting(const LibRawCalls* calls) { tCalls = calls; }

namespace {

StatusCode DecodeWithLibRaw(RawImageContext& c, const ByteView& file, const LibRawCalls& calls, Handle& handle) {
    libraw_data_t* raw = handle.raw;
    if (!raw) return kStatusLibRawFailed;

    bool dataError = false;
    calls.setMemoryErrorHandler(raw, nullptr, nullptr);
    calls.setExifParserHandler(raw, nullptr, nullptr);
    calls.setDataErrorHandler(raw, MarkDataError, &dataError);
    calls.setProgressHandler(raw, nullptr, nullptr);

    // LibRaw only reads the buffer, for as long as the handle lives.
    if (!file.Data() || file.Size() == 0) return kStatusLibRawFailed;
    // Its OpenMP build would decode the planes on threads of its own, which
    // end the process when one cannot be created: it decodes on this thread.
    KeepOpenMpTeamsOnThisThread();
    int result = calls.openBuffer(raw, const_cast<uint8_t*>(file.Data()), size_t(file.Size()));
    if (result == 0) result = calls.unpack(raw);
    if (result == LIBRAW_UNSUFFICIENT_MEMORY) return kStatusOutOfMemory;
    if (result != 0 || dataError) return kStatusLibRawFailed;

    const libraw_image_sizes_t& sizes = raw->sizes;
    const uint16_t* image = raw->rawdata.raw_image;
    if (!image || sizes.raw_width != c.mSensorWidth || sizes.raw_height != c.mSensorHeight ||
        uint64_t(sizes.raw_pitch) != 2 * uint64_t(sizes.raw_width))
        return kStatusLibRawFailed;
    std::memcpy(c.mCfa, image, size_t(uint64_t(sizes.raw_pitch) * sizes.raw_height));
    return 0;
}

}  // namespace

StatusCode DecodeCr3RawData(RawImageContext& c, const ByteView& file) {
    const LibRawCalls& calls = tCalls ? *tCalls : kSystemLibRawCalls;
    if (!c.mCfa) return kStatusLibRawFailed;
    // No exception LibRaw lets out leaves this reader.
    try {
        // LibRaw decodes damaged CRX data without a word: our own walk of
        // it comes first, and names what it found.
        std::string cause;
        if (StatusCode r = CheckCrxData(c, file, &cause)) {
            c.mLogNotes.push_back("the raw data is damaged: " + cause);
            return r;
        }
        Handle handle{calls, calls.init(0)};
        return DecodeWithLibRaw(c, file, calls, handle);
    } catch (...) {
        return StatusOfCurrentException(kStatusLibRawFailed);
    }
}
