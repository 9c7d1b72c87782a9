#include "raw/cr3_parser.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "raw/canon_makernote.h"
#include "core/byte_view.h"
#include "raw/tiff_parser.h"

namespace {

constexpr uint16_t kBigEndian = kBigEndianMark;
constexpr uint16_t kLittleEndian = kLittleEndianMark;
constexpr uint8_t kCanonMetadataUuidStart[4] = {0x85, 0xc0, 0xb6, 0x87};
constexpr uint32_t kMakernoteTag = 0x927c;
// A "CRAW" sample entry's header and fixed fields before its boxes.
constexpr uint64_t kCrawEntryFields = 90;

// What one sample table ("stbl") has said about its track's chunk so far.
struct SampleTable {
    bool ctmd = false;  // its first sample entry is timed metadata
    bool haveSampleSize = false;
    uint32_t sampleSize = 0;  // the chunk's length in bytes
};

struct Cr3Walk {
    explicit Cr3Walk(RawImageContext& c) : context(c), file(c.mFileBytes.WithByteOrder(kBigEndian)) {}

    RawImageContext& context;
    ByteView file;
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
    ByteView bytes;  // the payload, big-endian
    uint64_t Size() const { return end - start; }
    uint64_t PayloadSize() const { return end - payload; }
    bool Is(const char* name) const { return std::memcmp(type, name, 4) == 0; }
};

// The byte-order mark at offset as a 16-bit value ("II" 0x4949, "MM" 0x4d4d).
uint16_t ReadMark(const ByteView& bytes, uint64_t offset) {
    const uint8_t* b = bytes.Bytes(offset, 2);
    return b ? LoadBigEndian16(b) : 0;
}

// The 32-bit big-endian value at payload byte at, when the box holds it.
bool ReadField32(const Box& box, uint64_t at, uint32_t* value) {
    const uint8_t* b = box.bytes.Bytes(at, 4);
    if (!b) return false;
    *value = LoadBigEndian32(b);
    return true;
}

void KeepMakernoteCopy(Cr3Walk& w, const Box& box) {
    RawImageContext& c = w.context;
    std::free(c.mMakernote);
    c.mMakernote = nullptr;
    c.mMakernoteOffset = 0;
    c.mMakernoteLength = 0;
    const ByteView makernote = box.bytes.From(8);
    const uint64_t length = makernote.Size();
    if (length == 0 || length > SIZE_MAX) return;
    auto* copy = static_cast<uint8_t*>(std::malloc(size_t(length)));
    if (!copy) return;
    if (!makernote.Read(0, copy, size_t(length))) {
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
void WalkCtmdChunk(Cr3Walk& w, const ByteView& chunk) {
    RawImageContext& c = w.context;
    const uint64_t chunkEnd = chunk.Size();
    uint64_t record = 0;
    for (uint32_t n = 0; n < kMaxCtmdRecordsPerChunk && chunkEnd - record >= 12; ++n) {
        if (!w.TakeCtmdEntry()) return;
        const uint8_t* head = chunk.Bytes(record, 6);
        if (!head) return;
        const uint32_t size = LoadLittleEndian32(head);
        const uint16_t type = LoadLittleEndian16(head + 4);
        if (size < 12 || size > chunkEnd - record) return;
        const ByteView bytes = chunk.Sub(record, size);
        if (type == 8 || type == 9) {
            uint64_t entry = 12;
            while (size - entry >= 16) {
                if (!w.TakeCtmdEntry()) return;
                const uint8_t* entryHead = bytes.Bytes(entry, 8);
                if (!entryHead) return;
                const uint32_t length = LoadLittleEndian32(entryHead);
                const uint32_t tag = LoadLittleEndian32(entryHead + 4);
                if (length < 16 || length > size - entry) return;
                const ByteView data = bytes.Sub(entry + 8, length - 8);
                const uint16_t mark = ReadMark(data, 0);
                c.mByteOrder = mark;
                // Its value offsets count from the block's own header, as in CMT3.
                if (tag == kMakernoteTag && w.TakePass()) ParseCanonMakernote(data, 8, mark, c);
                entry += length;
            }
        }
        record += size;
    }
}

void WalkBoxes(Cr3Walk& w, uint64_t start, uint64_t end, int depth);

void HandleChunkOffset(Cr3Walk& w, const Box& box) {
    RawImageContext& c = w.context;
    uint32_t high = 0, low = 0;
    if (!ReadField32(box, 8, &high) || !ReadField32(box, 12, &low)) return;
    const uint64_t offset = uint64_t(high) << 32 | low;
    if (w.trackId == 1) return;
    if (w.trackId == 3) {
        c.mRawDataOffset = offset;
        c.mRawDataLength = w.table.haveSampleSize ? w.table.sampleSize : 0;
        c.mCompression = 39321;
        return;
    }
    if (!w.table.ctmd) return;
    // The records hold the colour data: a chunk the file ends before was cut
    // off with them.
    NoteRangeInFile(c, offset, w.table.haveSampleSize && w.table.sampleSize > 0 ? w.table.sampleSize : 1);
    const uint64_t fileSize = w.file.Size();
    if (offset <= fileSize) {
        const uint64_t rest = fileSize - offset;
        const uint64_t length = w.table.haveSampleSize && w.table.sampleSize < rest ? w.table.sampleSize : rest;
        WalkCtmdChunk(w, w.file.Sub(offset, length).WithByteOrder(kLittleEndian));
    }
    c.mByteOrder = kBigEndian;
    w.table.ctmd = false;
}

// The raw track's first sample entry: its fixed fields, then boxes, one of
// them "CMP1" with the compression header the raw data is checked against.
void FindCompressionHeader(Cr3Walk& w, const Box& stsd) {
    RawImageContext& c = w.context;
    c.mCrxHeaderOffset = c.mCrxHeaderSize = 0;
    uint32_t entrySize = 0;
    if (!ReadField32(stsd, 8, &entrySize) || entrySize > stsd.PayloadSize() - 8) return;
    const uint64_t entry = stsd.payload + 8, entryEnd = entry + entrySize;
    for (uint64_t at = entry + kCrawEntryFields; at < entryEnd && entryEnd - at >= 8;) {
        const uint8_t* head = w.file.Bytes(at, 8);
        if (!head) return;
        const uint32_t size = LoadBigEndian32(head);
        if (size < 8 || size > entryEnd - at) return;
        if (std::memcmp(head + 4, "CMP1", 4) == 0) {
            c.mCrxHeaderOffset = at + 8;
            c.mCrxHeaderSize = size - 8;
            return;
        }
        at += size;
    }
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
        c.mByteOrder = ReadMark(box.bytes, 0);
        ParseTiffIfd(box.bytes.WithByteOrder(c.mByteOrder), 8, c);
    } else if (box.Is("CMT2")) {
        c.mCmt2Offset = p;
        c.mCmt2Size = size;
        if (!w.TakePass()) return;
        c.mByteOrder = ReadMark(box.bytes, 0);
        ParseExifIfd(box.bytes.WithByteOrder(c.mByteOrder), 8, c);
    } else {  // CMT3: the makernote in its own byte order
        if (!w.TakePass()) return;
        const uint16_t mark = ReadMark(box.bytes, 0);
        c.mMakernoteByteOrder = mark;
        ParseCanonMakernote(box.bytes, 8, mark, c);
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
        if (!deeper || box.PayloadSize() < 16) return;
        const uint8_t* id = box.bytes.Bytes(0, 4);
        if (id && std::memcmp(id, kCanonMetadataUuidStart, 4) == 0) WalkBoxes(w, box.payload + 16, box.end, depth + 1);
    } else if (box.Is("tkhd")) {
        uint32_t versionAndFlags = 0, id = 0;
        if (!ReadField32(box, 0, &versionAndFlags)) return;
        // Version 1 holds 64-bit creation and modification times.
        if (ReadField32(box, versionAndFlags >> 24 == 1 ? 20 : 12, &id)) w.trackId = id;
    } else if (box.Is("stsd")) {
        uint32_t format = 0;
        if (!ReadField32(box, 12, &format)) return;
        if (format == 0x43544d44) w.table.ctmd = true;                              // "CTMD"
        if (format == 0x43524157 && w.trackId == 3) FindCompressionHeader(w, box);  // "CRAW"
    } else if (box.Is("stsz")) {
        uint32_t size = 0;
        if (!ReadField32(box, 4, &size)) return;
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
    const ByteView& file = w.file;
    uint64_t at = start;
    while (at < end && end - at >= 8) {
        const uint8_t* head = file.Bytes(at, 8);
        if (!head) return;
        uint64_t size = LoadBigEndian32(head);
        Box box;
        std::memcpy(box.type, head + 4, 4);
        uint64_t header = 8;
        if (size == 1) {
            if (end - at < 16) return;
            const uint8_t* large = file.Bytes(at + 8, 8);
            if (!large) return;
            size = uint64_t(LoadBigEndian32(large)) << 32 | LoadBigEndian32(large + 4);
            header = 16;
        } else if (size == 0) {
            size = file.Size() - at;  // to the end of the file
        }
        if (size < header || size > end - at) return;
        box.start = at;
        box.payload = at + header;
        box.end = at + size;
        box.bytes = file.Sub(box.payload, size - header);
        HandleBox(w, box, depth);
        at = box.end;
    }
}

// ---- The tree as LibRaw walks it ----------------------------------------------

// Boxes LibRaw enters wherever they stand.
constexpr char kLibRawContainers[][5] = {"dinf", "edts", "fiin", "ipro", "iprp", "mdia", "meco", "mere", "mfra",
                                         "minf", "moof", "moov", "mvex", "paen", "schi", "sinf", "skip", "stbl",
                                         "stsd", "strk", "tapt", "traf", "trak", "CCTP", "CRAW"};
// Boxes a CR3 holds at its top level.
constexpr char kTopLevelBoxes[][5] = {"ftyp", "moov", "uuid", "mdat", "free", "skip"};
// LibRaw walks levels 0 to 31 and no deeper.
constexpr int kLibRawDeepestLevel = 31;
// No metadata block or preview of a raw file comes near this: what LibRaw
// may parse of the boxes is fetched up to it.
constexpr uint64_t kMaxParsedBoxBytes = uint64_t(64) << 20;
constexpr uint8_t kCanonMetadataUuid[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                            0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};

// The sample tables LibRaw keeps, one a track: it leaves a level at the
// track after its last.
constexpr int kLibRawTracks = 16;
// Its handler type of a "meta" track, whose "CTMD" chunk it walks.
constexpr int kLibRawMetadataTrack = 4;
constexpr char kLibRawHandlers[][5] = {"soun", "vide", "hint", "meta"};  // types 1 to 4

bool IsOneOf(const char* type, const char (*names)[5], size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (std::memcmp(type, names[i], 4) == 0) return true;
    return false;
}

// One chunk of timed-metadata records that LibRaw walks as it opens the
// file: the chunk's offset and size as the track's "co64" and "stsz" give
// them.
struct CtmdWalk {
    uint64_t offset;
    uint32_t size;
};

// What a level of the tree holds for LibRaw's walk of it: the format of the
// sample entry its "stsd" names.
struct LevelWalk {
    char format[4] = {};
};

// LibRaw names a box by the types from the top down to it ("moovtrakmdia")
// and treats a few such places apart.
struct TreeCheck {
    const ByteView& file;
    char path[4 * (kLibRawDeepestLevel + 1) + 1] = {};
    bool fits = true;
    bool pastFileEnd = false;  // a top-level box runs past the end of the file
    uint64_t parsedBudget = kMaxParsedBoxBytes;
    // LibRaw's own state as it walks: the last track it met (-1: none; of
    // one past its last it keeps nothing), the handler type it took from
    // that track, each track's chunk from its sample table, and whether its
    // walk has ended (it leaves every level at one deeper than it goes). The
    // chunks it walks, in order.
    int track = -1;
    int handler = 0;
    uint32_t mediaSize[kLibRawTracks] = {};
    uint64_t mediaOffset[kLibRawTracks] = {};
    bool libRawEnded = false;
    std::vector<CtmdWalk> walks = {};
    uint32_t ctmdEntriesLeft = kMaxCtmdEntriesPerFile;

    bool At(const char* place) const { return std::strcmp(path, place) == 0; }
    // The first length bytes of what LibRaw parses, fetched for it.
    void Fetch(uint64_t offset, uint64_t length) {
        const ByteView part = file.Clamped(offset, length < parsedBudget ? length : parsedBudget);
        parsedBudget -= part.Size();
        part.Fetch();
    }
};

// What LibRaw takes from the box t.path names, of that payload, as it walks
// the sample tables.
void NoteForLibRaw(TreeCheck& t, LevelWalk& walk, const char* type, uint64_t content, uint64_t length) {
    if (std::memcmp(type, "trak", 4) == 0) {
        t.handler = 0;
        ++t.track;
        return;
    }
    if (t.track < 0 || t.track >= kLibRawTracks) return;
    const ByteView box = t.file.Sub(content, length).WithByteOrder(kBigEndian);
    if (t.At("moovtrakmdiahdlr")) {
        // Four characters at payload byte 8, whatever the box's length.
        const uint8_t* name = t.file.Bytes(content + 8, 4);
        for (size_t i = 0; name && i < std::size(kLibRawHandlers); ++i)
            if (std::memcmp(name, kLibRawHandlers[i], 4) == 0) t.handler = int(i) + 1;
    } else if (t.At("moovtrakmdiaminfstblstsd")) {
        if (const uint8_t* format = box.Bytes(12, 4)) std::memcpy(walk.format, format, 4);
    } else if (t.At("moovtrakmdiaminfstblstsz") && (length == 12 || length == 16)) {
        // A fixed sample size, or the first of the table's.
        t.mediaSize[t.track] = box.U32(length == 12 ? 4 : 12);
    } else if (t.At("moovtrakmdiaminfstblco64") && length == 16) {
        t.mediaOffset[t.track] = uint64_t(box.U32(8)) << 32 | box.U32(12);
    }
}

// LibRaw walks a track's timed-metadata chunk at the last box of its sample
// table's level, once the "stsd" there has named "CTMD" (only that level
// holds one), on a "meta" track with a chunk.
void NoteCtmdWalk(TreeCheck& t, const LevelWalk& walk, bool last) {
    if (!last || t.track < 0 || t.track >= kLibRawTracks) return;
    // A chunk of no size LibRaw does not walk, nor does it read a record.
    if (t.handler == kLibRawMetadataTrack && std::memcmp(walk.format, "CTMD", 4) == 0 && t.mediaOffset[t.track] != 0)
        t.walks.push_back({t.mediaOffset[t.track], t.mediaSize[t.track]});
}

void CheckLevel(TreeCheck& t, uint64_t start, uint64_t end, int level);

// The box at the start of [at, end) and what LibRaw walks inside it; its
// size, or 0 when it does not fit there.
uint64_t CheckBox(TreeCheck& t, uint64_t at, uint64_t end, int level, LevelWalk& walk) {
    const uint8_t* head = t.file.Bytes(at, 8);
    if (!head) return 0;
    uint64_t size = LoadBigEndian32(head);
    uint64_t header = 8;
    char type[5] = {};
    std::memcpy(type, head + 4, 4);
    if (size == 1) {
        const uint8_t* large = end - at >= 16 ? t.file.Bytes(at + 8, 8) : nullptr;
        if (!large) {
            t.pastFileEnd = level == 0;
            return 0;
        }
        size = uint64_t(LoadBigEndian32(large)) << 32 | LoadBigEndian32(large + 4);
        header = 16;
    } else if (size == 0) {
        if (level != 0) return 0;
        size = end - at;
    }
    if (size < header) return 0;
    if (size > end - at) {
        // At the top, the end is the file's.
        t.pastFileEnd = level == 0;
        return 0;
    }

    std::memcpy(t.path + 4 * level, type, 4);
    t.path[4 * level + 4] = 0;
    const uint64_t content = at + header, length = size - header;
    bool container = IsOneOf(type, kLibRawContainers, std::size(kLibRawContainers));
    uint64_t skip = 0;  // fixed fields before the children
    if (t.At("moovuuid")) {
        // Canon's metadata box only; LibRaw reads the identifier whatever
        // the box's length, and one past it leaves nothing to walk.
        const uint8_t* uuid = length >= 16 ? t.file.Bytes(content, 16) : nullptr;
        container = uuid && std::memcmp(uuid, kCanonMetadataUuid, 16) == 0;
        skip = 16;
    } else if (t.At("moovuuidCCTP")) {
        skip = 12;
    } else if (t.At("moovtrakmdiaminfstblstsd")) {
        // Entered, past its count, for a "CRAW" entry of a video track. Which
        // track that is does not matter here: every such entry is checked.
        const uint8_t* format = length >= 44 ? t.file.Bytes(content + 12, 4) : nullptr;
        container = format && std::memcmp(format, "CRAW", 4) == 0;
        skip = 8;
    } else if (t.At("moovtrakmdiaminfstblstsdCRAW")) {
        skip = 82;
    }
    // Whatever LibRaw may read besides the image data: a box's fixed fields,
    // and the whole of every box it does not enter, so that no byte it
    // parses is one the copy never read. The image data (mdat) is fetched
    // apart, as far as its tiles reach; padding is never read.
    const bool unread = std::memcmp(type, "mdat", 4) == 0 || std::memcmp(type, "free", 4) == 0;
    if (container)
        t.Fetch(content, skip < length ? skip : length);
    else if (!unread)
        t.Fetch(content, length);
    if (!t.libRawEnded) {
        NoteForLibRaw(t, walk, type, content, length);
        NoteCtmdWalk(t, walk, size >= end - at);
    }
    if (container && skip <= length) CheckLevel(t, content + skip, content + length, level + 1);
    return size;
}

void CheckLevel(TreeCheck& t, uint64_t start, uint64_t end, int level) {
    if (level > kLibRawDeepestLevel) {
        // LibRaw ends its whole walk there.
        t.libRawEnded = true;
        return;
    }
    LevelWalk walk;
    for (uint64_t at = start; end - at >= 8;) {
        const uint64_t size = CheckBox(t, at, end, level, walk);
        if (size == 0) {
            t.fits = false;
            return;
        }
        at += size;
    }
}

// ---- The timed-metadata records as LibRaw walks them ----------------------------

// One chunk of records as LibRaw 0.20 walks it when it opens the file, in
// its arithmetic (offsets into the chunk of 32 bits, which wrap round), over
// the first `size` bytes of the file, which it is given: records of a size
// and type, for types 7 to 9 entries of a length and tag within. False, with
// why in cause, at the first record or entry that would take it back (round
// the chunk for ever) or that it refuses (of no size, shorter than its
// header, past its chunk or record, or past the bytes it is given), and past
// kMaxCtmdEntriesPerFile records and entries in all. What it reads of them
// is fetched into the file's copy, the makernotes it parses included.
bool WalkLibRawCtmd(TreeCheck& t, const CtmdWalk& w, uint64_t size, std::string* cause) {
    const auto at = [&w](uint32_t relative) { return std::to_string(w.offset + relative); };
    const auto inside = [&](uint32_t relative, uint64_t n) {
        return size >= n && w.offset <= size - n && relative <= size - n - w.offset;
    };
    const auto refuse = [cause](std::string why) {
        *cause = std::move(why);
        return false;
    };
    const auto take = [&t] {
        if (t.ctmdEntriesLeft == 0) return false;
        --t.ctmdEntriesLeft;
        return true;
    };
    const std::string many = "the CR3's timed-metadata chunks hold more than " +
                             std::to_string(kMaxCtmdEntriesPerFile) +
                             " records and entries as the raw library (LibRaw 0.20) walks them";
    const std::string back = "which would take the raw library (LibRaw 0.20) back to byte ";
    const std::string pastBoxes = "past the end of the file's boxes (byte " + std::to_string(size) + ")";
    for (uint32_t record = 0; uint32_t(record + 6) < w.size;) {
        const auto named = [&] { return "the CR3's timed-metadata record at byte " + at(record); };
        if (!take()) return refuse(many);
        const uint8_t* head = inside(record, 6) ? t.file.Bytes(w.offset + record, 6) : nullptr;
        if (!head) return refuse(named() + " lies " + pastBoxes);
        const uint32_t length = LoadLittleEndian32(head);
        const uint16_t type = LoadLittleEndian16(head + 4);
        const uint32_t end = record + length;
        const auto sized = [&] { return named() + " gives a size of " + std::to_string(length) + " bytes, "; };
        if (length == 0) return refuse(named() + " gives a size of 0");
        if (end < record) return refuse(sized() + back + at(end) + ", round its records for ever");
        if (end > w.size) return refuse(sized() + "past the end of its chunk at byte " + at(w.size));
        if (type == 7 || type == 8 || type == 9) {
            for (uint32_t entry = record + 12; uint32_t(entry + 8) < end;) {
                const auto holds = [&] { return named() + " holds an entry at byte " + at(entry); };
                if (!take()) return refuse(many);
                const uint8_t* entryHead = inside(entry, 8) ? t.file.Bytes(w.offset + entry, 8) : nullptr;
                if (!entryHead) return refuse(holds() + " " + pastBoxes);
                const uint32_t entryLength = LoadLittleEndian32(entryHead);
                const uint32_t tag = LoadLittleEndian32(entryHead + 4);
                const uint32_t entryEnd = entry + entryLength;
                const auto of = [&] { return holds() + " of " + std::to_string(entryLength) + " bytes, "; };
                if (entryLength < 8) return refuse(of() + "shorter than its 8-byte header");
                if (entryEnd < entry) return refuse(of() + back + at(entryEnd) + ", round its entries for ever");
                if (entryEnd > end) return refuse(of() + "past the end of its record at byte " + at(end));
                // The makernotes of types 7 and 8, which LibRaw parses.
                if (tag == kMakernoteTag && type != 9) t.Fetch(w.offset + entry + 8, entryLength - 8);
                entry = entryEnd;
            }
        }
        record = end;
    }
    return true;
}

}  // namespace

Cr3BoxTree CheckCr3BoxTree(const ByteView& file) {
    TreeCheck t{file};
    Cr3BoxTree tree;
    const uint64_t fileEnd = file.Size();
    bool moov = false;
    LevelWalk top;
    for (int n = 0; n < kMaxCr3TopLevelBoxes && fileEnd - tree.end >= 8; ++n) {
        const uint8_t* head = file.Bytes(tree.end, 8);
        if (!head || !IsOneOf(reinterpret_cast<const char*>(head + 4), kTopLevelBoxes, std::size(kTopLevelBoxes)))
            break;
        const uint64_t size = CheckBox(t, tree.end, fileEnd, 0, top);
        if (size == 0) {
            t.fits = false;
            break;
        }
        moov = moov || std::memcmp(head + 4, "moov", 4) == 0;
        tree.end += size;
    }
    // LibRaw is given the file up to the tree's end.
    for (const CtmdWalk& w : t.walks)
        if (!WalkLibRawCtmd(t, w, tree.end, &tree.cause)) {
            t.fits = false;
            break;
        }
    tree.fits = t.fits;
    // Every CR3 holds its metadata in "moov": a file that ends before that
    // box comes was cut.
    tree.cut = t.pastFileEnd || (!moov && fileEnd - tree.end < 8);
    return tree;
}

void ParseCr3Boxes(RawImageContext& context, uint64_t start, uint64_t end) {
    const uint16_t callerByteOrder = context.mByteOrder;
    context.mByteOrder = kBigEndian;
    Cr3Walk walk(context);
    const uint64_t fileSize = walk.file.Size();
    WalkBoxes(walk, start, end < fileSize ? end : fileSize, 1);
    context.mByteOrder = callerByteOrder;
}
