// A TIFF-based file or block through the XMP file layer's TIFF handler over a
// memory object (as the CR3 builder reads its CMT blocks), then the metadata
// serialised. The handler may refuse a damaged file, but must never ask the
// memory object for bytes outside it.
#include <cstring>
#include <string>

#include "platform/xmp/memory_buffer_xmp_io.h"
#include "platform/xmp/xmp_error.h"
#include "platform/xmp/xmp_files.h"
#include "tests/fuzz/fuzz_support.h"

int FuzzXmpTiff(const uint8_t* data, size_t size) {
    KV_MemoryBuffer_XMP_IO io;
    io.mOwnsBuffer = false;
    io.mBuffer = const_cast<uint8_t*>(data);
    io.mPosition = 0;
    io.mBaseOffset = 0;
    io.mLength = int64_t(size);
    try {
        SXMPFiles files;
        if (!files.OpenFile(&io, kXmpTiffFile, kXmpOpenForRead)) return 0;
        SXMPMeta meta;
        files.GetXMP(&meta);
        files.CloseFile(0);
        std::string packet;
        meta.SerializeToBuffer(&packet, kXMP_ReadOnlyPacket, 0, "", "", 0);
    } catch (const XMP_Error& e) {
        // The memory object names itself in what it refuses.
        FUZZ_CHECK(std::strstr(e.GetErrMsg(), "KV_MemoryBuffer_XMP_IO") == nullptr);
    }
    return 0;
}
