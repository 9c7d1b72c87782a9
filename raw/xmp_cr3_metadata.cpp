#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/c_buffer.h"
#include "raw/xmp_metadata.h"
#include "raw/xmp_rewrite.h"
#include "platform/xmp/memory_buffer_xmp_io.h"
#include "platform/xmp/xmp_files.h"

namespace {

// A metadata block this large is damage, not metadata.
constexpr uint64_t kMaxCmtBlock = uint64_t(64) << 20;
// The one-entry first directory appended to CMT2 and CMT4.
constexpr uint64_t kAppendedDirectory = 18;

struct CmtBlock {
    uint64_t offset;
    uint64_t length;
    uint16_t pointerTag;  // 0: CMT1, used as it is
};

void Put16(uint8_t* p, uint16_t v, bool bigEndian) {
    p[bigEndian ? 1 : 0] = uint8_t(v);
    p[bigEndian ? 0 : 1] = uint8_t(v >> 8);
}

void Put32(uint8_t* p, uint32_t v, bool bigEndian) {
    for (int i = 0; i < 4; ++i) p[bigEndian ? 3 - i : i] = uint8_t(v >> (8 * i));
}

// CMT2 and CMT4 hold a bare directory at offset 8: a first directory of one
// entry behind the data points at it as the Exif or GPS directory, and the
// header's first-directory offset points at that entry. Written in the
// block's own byte order.
void AppendPointerDirectory(uint8_t* block, uint32_t length, uint16_t tag) {
    const bool bigEndian = block[0] == 'M' && block[1] == 'M';
    Put32(block + 4, length, bigEndian);
    uint8_t* d = block + length;
    Put16(d, 1, bigEndian);
    Put16(d + 2, tag, bigEndian);
    Put16(d + 4, 4, bigEndian);  // LONG
    Put32(d + 6, 1, bigEndian);
    Put32(d + 10, 8, bigEndian);
    Put32(d + 14, 0, bigEndian);
}

}  // namespace

StatusCode BuildXmpFromCmtBlocks(RawImageContext& context, std::string& packet, bool stripExif,
                                 const wxString& makeOverride, const wxString& modelOverride, bool stripIptcXmp,
                                 bool stripCameraRawSettings, bool addKeywords, const wxString& keywords,
                                 bool zeroSharpness, bool zeroLuminanceSmoothing, bool zeroColorNoiseReduction,
                                 bool lateralCaApplied, bool vignetteApplied, bool profileFromPictureStyle) {
    const XmpRewriteOptions options{
        stripExif,        makeOverride,    modelOverride,          stripIptcXmp,           stripCameraRawSettings,
        addKeywords,      keywords,        zeroSharpness,          zeroLuminanceSmoothing, zeroColorNoiseReduction,
        lateralCaApplied, vignetteApplied, profileFromPictureStyle};

    // Lengths and offsets come from the file: blocks that do not lie inside
    // it, are too large, or are too short to be a TIFF are left out before
    // anything is allocated for them.
    const ByteView& file = context.mFileBytes;
    const CmtBlock all[] = {{context.mCmt1Offset, context.mCmt1Size, 0},
                            {context.mCmt2Offset, context.mCmt2Size, 0x8769},
                            {context.mCmt4Offset, context.mCmt4Size, 0x8825}};
    CmtBlock blocks[3];
    size_t count = 0;
    uint64_t bufferLength = 1;
    for (const CmtBlock& b : all) {
        const uint64_t minimum = b.pointerTag ? 8 : 9;
        if (b.length < minimum || b.length > kMaxCmtBlock || !file.Holds(b.offset, b.length)) continue;
        blocks[count++] = b;
        bufferLength = std::max(bufferLength, b.length + (b.pointerTag ? kAppendedDirectory : 0));
    }
    CBuffer<uint8_t[]> buffer(static_cast<uint8_t*>(std::malloc(size_t(bufferLength))));
    if (!buffer) return kStatusXmpNoMemory;

    try {
        SXMPFiles files;
        SXMPMeta working;
        for (size_t i = 0; i < count; ++i) {
            const CmtBlock& b = blocks[i];
            // A copy: the pointer directory goes behind the block's own bytes.
            file.Sub(b.offset, b.length).Read(0, buffer.get(), size_t(b.length));
            uint64_t dataLength = b.length;
            if (b.pointerTag) {
                AppendPointerDirectory(buffer.get(), uint32_t(b.length), b.pointerTag);
                dataLength += kAppendedDirectory;
            }
            KV_MemoryBuffer_XMP_IO io;
            io.mOwnsBuffer = false;
            io.mBuffer = buffer.get();
            io.mPosition = 0;
            io.mBaseOffset = 0;
            io.mLength = int64_t(dataLength);
            if (files.OpenFile(&io, kXmpTiffFile, kXmpOpenForRead)) {
                if (!files.SkippedPacket().empty()) WarnOfSkippedPacket(context, files.SkippedPacket());
                SXMPMeta block;
                if (files.GetXMP(&block))
                    SXMPUtils::ApplyTemplate(
                        &working, block,
                        kXmpTemplateIncludeInternal | kXmpTemplateReplaceExisting | kXmpTemplateAddNew);
                files.CloseFile(0);
            }
        }
        FinishXmpBuild(context, working, packet, options);
        return 0;
    } catch (const XMP_Error&) {
        return kStatusXmpToolkitFailed;
    }
}
