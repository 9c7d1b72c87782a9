#include "raw/cr3_parser.h"

#include <sys/types.h>

#include <cstdlib>
#include <cstring>

#include "raw/canon_makernote.h"
#include "raw/checked_reader.h"
#include "raw/tiff_parser.h"

namespace {

constexpr uint16_t kBigEndian = 0x4d4d;
constexpr uint16_t kLittleEndian = 0x4949;
constexpr uint8_t kCanonMetadataUuidStart[4] = {0x85, 0xc0, 0xb6, 0x87};
constexpr uint32_t kMakernoteTag = 0x927c;

// What one sample table ("stbl") has said about its track's chunk so far.
struct SampleTable {
    bool ctmd = false;  // its first sample entry is timed metadata
    bool haveSampleSize = false;
    uint32_t sampleSize = 0;  // the chunk's length in bytes
};

struct Cr3Walk {
    Cr3Walk(RawImageContext& c, uint64_t fileSize) : context(c), in(c.mFile, fileSize, kBigEndian) {}

    RawImageContext& context;
    CheckedReader in;
    uint32_t trackId = 0;
    SampleTable table;
    uint32_t passesLeft = kMaxCr3MetadataPasses;
    uint32_t ctmdEntriesLeft = kMaxCtmdEntriesPerFile;

    // One more record or sub-entry may be read; counts it.
    bool TakeCtmdEntry() {
        if (ctmdEntriesLeft == 0) return false;
        --ctmdEntriesLeft;
        return true;
    }

    // A TIFF block may be parsed; counts it.
    bool TakePass() {
        if (passesLeft == 0) return false;
        --passesLeft;
        return true;
    }
};

struct Box {
    char type[4];
    uint64_t start;
    uint64_t payload;  // first byte after the header
    uint64_t end;
    uint64_t Size() const { return end - start; }
    uint64_t PayloadSize() const { return end - payload; }
    bool Is(const char* name) const { return std::memcmp(type, name, 4) == 0; }
};

// The byte-order mark at offset as a 16-bit value ("II" 0x4949, "MM" 0x4d4d).
uint16_t ReadMark(CheckedReader& in, uint64_t offset) {
    uint8_t b[2] = {};
    if (!in.Seek(offset) || !in.Read(b, 2)) return 0;
    return uint16_t(b[0] << 8 | b[1]);
}

// The 32-bit big-endian value at payload byte at, when the box holds it.
bool ReadField32(Cr3Walk& w, const Box& box, uint64_t at, uint32_t* value) {
    if (box.PayloadSize() < at + 4) return false;
    w.in.SetByteOrder(kBigEndian);
    w.in.ClearFailure();
    if (!w.in.Seek(box.payload + at)) return false;
    *value = w.in.U32();
    return w.in.Ok();
}

void KeepMakernoteCopy(Cr3Walk& w, const Box& box) {
    RawImageContext& c = w.context;
    std::free(c.mMakernote);
    c.mMakernote = nullptr;
    c.mMakernoteOffset = 0;
    c.mMakernoteLength = 0;
    const uint64_t length = box.PayloadSize() - 8;
    if (length == 0 || length > SIZE_MAX) return;
    auto* copy = static_cast<uint8_t*>(std::malloc(size_t(length)));
    if (!copy) return;
    w.in.ClearFailure();
    if (!w.in.Seek(box.payload + 8) || !w.in.Read(copy, size_t(length))) {
        std::free(copy);
        return;
    }
    c.mMakernote = copy;
    c.mMakernoteOffset = 8;
    c.mMakernoteLength = length;
}

// The records of one timed-metadata chunk, little-endian: size, type, six
// bytes, then for types 8 and 9 sub-entries of length, tag and a TIFF block.
// A record or sub-entry that does not fit where it stands ends the chunk.
void WalkCtmdChunk(Cr3Walk& w, uint64_t chunk, uint64_t chunkEnd) {
    RawImageContext& c = w.context;
    CheckedReader& in = w.in;
    uint64_t record = chunk;
    for (uint32_t n = 0; n < kMaxCtmdRecordsPerChunk && chunkEnd - record >= 12; ++n) {
        if (!w.TakeCtmdEntry()) return;
        in.SetByteOrder(kLittleEndian);
        in.ClearFailure();
        if (!in.Seek(record)) return;
        const uint32_t size = in.U32();
        const uint16_t type = in.U16();
        if (!in.Ok() || size < 12 || size > chunkEnd - record) return;
        const uint64_t recordEnd = record + size;
        if (type == 8 || type == 9) {
            uint64_t entry = record + 12;
            while (recordEnd - entry >= 16) {
                if (!w.TakeCtmdEntry()) return;
                in.SetByteOrder(kLittleEndian);
                in.ClearFailure();
                if (!in.Seek(entry)) return;
                const uint32_t length = in.U32();
                const uint32_t tag = in.U32();
                if (!in.Ok() || length < 16 || length > recordEnd - entry) return;
                const uint64_t data = entry + 8;
                const uint16_t mark = ReadMark(in, data);
                c.mByteOrder = mark;
                if (tag == kMakernoteTag && w.TakePass()) ParseCanonMakernote(data + 8, 0, mark, c);
                entry += length;
            }
        }
        record = recordEnd;
    }
}

void WalkBoxes(Cr3Walk& w, uint64_t start, uint64_t end, int depth);

void HandleChunkOffset(Cr3Walk& w, const Box& box) {
    RawImageContext& c = w.context;
    uint32_t high = 0, low = 0;
    if (!ReadField32(w, box, 8, &high) || !ReadField32(w, box, 12, &low)) return;
    const uint64_t offset = uint64_t(high) << 32 | low;
    if (w.trackId == 1) return;
    if (w.trackId == 3) {
        c.mRawDataOffset = offset;
        c.mCompression = 39321;
        return;
    }
    if (!w.table.ctmd) return;
    const uint64_t fileSize = w.in.Size();
    if (offset <= fileSize) {
        const uint64_t rest = fileSize - offset;
        const uint64_t length = w.table.haveSampleSize && w.table.sampleSize < rest ? w.table.sampleSize : rest;
        WalkCtmdChunk(w, offset, offset + length);
    }
    c.mByteOrder = kBigEndian;
    w.table.ctmd = false;
}

// CMT1 to CMT4: a TIFF block whose first directory sits at payload byte 8.
void HandleMetadataBlock(Cr3Walk& w, const Box& box) {
    RawImageContext& c = w.context;
    // Shorter than a TIFF header, or too large for the size fields: damage.
    if (box.PayloadSize() < 8 || box.Size() > UINT32_MAX) return;
    const uint64_t p = box.payload;
    const uint32_t size = uint32_t(box.Size());
    if (box.Is("CMT4")) {
        c.mCmt4Offset = p;
        c.mCmt4Size = size;
        return;
    }
    if (box.Is("CMT1")) {
        c.mCmt1Offset = p;
        c.mCmt1Size = size;
        if (!w.TakePass()) return;
        c.mByteOrder = ReadMark(w.in, p);
        ParseTiffIfd(p, 8, c);
    } else if (box.Is("CMT2")) {
        c.mCmt2Offset = p;
        c.mCmt2Size = size;
        if (!w.TakePass()) return;
        c.mByteOrder = ReadMark(w.in, p);
        ParseExifIfd(p, 8, c);
    } else {  // CMT3: the makernote in its own byte order
        if (!w.TakePass()) return;
        const uint16_t mark = ReadMark(w.in, p);
        c.mMakernoteByteOrder = mark;
        ParseCanonMakernote(p, 8, mark, c);
        if (c.mKeepMakernote) KeepMakernoteCopy(w, box);
    }
    c.mByteOrder = kBigEndian;
}

void HandleBox(Cr3Walk& w, const Box& box, int depth) {
    const bool deeper = depth < kMaxCr3BoxDepth;
    if (box.Is("moov") || box.Is("trak") || box.Is("mdia") || box.Is("minf")) {
        if (deeper) WalkBoxes(w, box.payload, box.end, depth + 1);
    } else if (box.Is("stbl")) {
        if (!deeper) return;
        w.table = SampleTable{};
        WalkBoxes(w, box.payload, box.end, depth + 1);
    } else if (box.Is("uuid")) {
        uint8_t id[4] = {};
        if (!deeper || box.PayloadSize() < 16) return;
        w.in.ClearFailure();
        if (!w.in.Seek(box.payload) || !w.in.Read(id, 4)) return;
        if (std::memcmp(id, kCanonMetadataUuidStart, 4) == 0) WalkBoxes(w, box.payload + 16, box.end, depth + 1);
    } else if (box.Is("tkhd")) {
        uint32_t versionAndFlags = 0, id = 0;
        if (!ReadField32(w, box, 0, &versionAndFlags)) return;
        // Version 1 holds 64-bit creation and modification times.
        if (ReadField32(w, box, versionAndFlags >> 24 == 1 ? 20 : 12, &id)) w.trackId = id;
    } else if (box.Is("stsd")) {
        uint32_t format = 0;
        if (ReadField32(w, box, 12, &format) && format == 0x43544d44)  // "CTMD"
            w.table.ctmd = true;
    } else if (box.Is("stsz")) {
        uint32_t size = 0;
        if (!ReadField32(w, box, 4, &size)) return;
        w.table.haveSampleSize = true;
        w.table.sampleSize = size;
    } else if (box.Is("co64")) {
        HandleChunkOffset(w, box);
    } else if (box.Is("CMT1") || box.Is("CMT2") || box.Is("CMT3") || box.Is("CMT4")) {
        HandleMetadataBlock(w, box);
    }
}

// The boxes between start and end. A box smaller than its header, or one
// that runs past end, ends the walk of this level.
void WalkBoxes(Cr3Walk& w, uint64_t start, uint64_t end, int depth) {
    CheckedReader& in = w.in;
    uint64_t at = start;
    while (at < end && end - at >= 8) {
        in.SetByteOrder(kBigEndian);
        in.ClearFailure();
        if (!in.Seek(at)) return;
        uint64_t size = in.U32();
        Box box;
        if (!in.Read(box.type, 4)) return;
        uint64_t header = 8;
        if (size == 1) {
            if (end - at < 16) return;
            const uint64_t high = in.U32();
            size = high << 32 | in.U32();
            header = 16;
        } else if (size == 0) {
            size = in.Size() - at;  // to the end of the file
        }
        if (!in.Ok() || size < header || size > end - at) return;
        box.start = at;
        box.payload = at + header;
        box.end = at + size;
        HandleBox(w, box, depth);
        at = box.end;
    }
}

}  // namespace

void ParseCr3Boxes(RawImageContext& context, uint64_t end) {
    if (!context.mFile) return;
    const uint16_t callerByteOrder = context.mByteOrder;
    const uint64_t fileSize = context.mFileSize > 0 ? uint64_t(context.mFileSize) : 0;
    const off_t start = ftello(context.mFile);
    context.mByteOrder = kBigEndian;
    Cr3Walk walk(context, fileSize);
    if (start >= 0) WalkBoxes(walk, uint64_t(start), end < fileSize ? end : fileSize, 1);
    context.mByteOrder = callerByteOrder;
}
