/*
 * Walks the TIFF directories of a raw file and puts what it uses of their entries into the image
 * context. ParseTiffIfd adds a record per IFD, calls itself for sub-IFDs and calls ParseExifIfd
 * for the EXIF directory, which passes a Canon makernote on. Nested readers get their own copy of
 * the view, so a failed read there does not disturb the outer walk, but they share the context and
 * its list of IFDs. The context's byte order must be set before the overloads with a base offset
 * run. The next-IFD offset is returned to the caller, not followed here.
 */
#include "raw/tiff_parser.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/c_buffer.h"
#include "raw/canon_makernote.h"

namespace {

// ParseTiffIfd takes a larger count as damage and reads none of the entries. A table at the limit
// spans 2 + 12 * 512 + 4 = 6150 bytes.
constexpr uint32_t kMaxIfdEntries = 512;

// The value field is kept in both forms because a SHORT fills only its first two bytes. In a
// big-endian file the width 5184 (0x1440) stored as a SHORT makes offset 0x14400000, while
// U16At(value) gives 5184.
struct IfdEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint8_t value[4];  // the value field as stored: in-place values are left-aligned
    uint32_t offset;   // the value field as a 32-bit number
};

// The TIFF structure at base in the file, in the context's byte order.
ByteView TiffAt(const RawImageContext& context, uint64_t base) {
    return context.mFileBytes.WithByteOrder(context.mByteOrder).From(base);
}

// Entry i of the IFD whose table starts at start; false when the view does
// not hold it.
bool ReadEntry(const ByteView& tiff, uint64_t start, uint32_t i, IfdEntry* e) {
    // Entries of 12 bytes follow the 2-byte count: with the table at 10, entry 2 starts at 10 + 2
    // + 24 = 36.
    const uint8_t* b = tiff.Bytes(start + 2 + 12ull * i, 12);
    if (!b) return false;
    e->tag = tiff.U16At(b);
    e->type = tiff.U16At(b + 2);
    e->count = tiff.U32At(b + 4);
    std::memcpy(e->value, b + 8, 4);
    e->offset = tiff.U32At(b + 8);
    return true;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Make and model: at most 63 characters, from the value field when fewer
// than 5, stopping after a newline; trailing blanks go when the character
// before the last one read is a blank, never the first character.
void ReadText(const ByteView& tiff, const IfdEntry& e, char (&text)[64]) {
    // At most 63 of the 64 bytes are filled, so the text stays zero-terminated.
    const uint32_t n = e.count < 63 ? e.count : 63;
    char buffer[64] = {};
    if (n < 5) {
        std::memcpy(buffer, e.value, n);
    } else if (!tiff.Read(e.offset, buffer, n)) {
        // The earlier text stays when the new one cannot be read.
        return;
    }
    uint32_t k = 0;
    // k ends just past the newline, which is therefore kept, or at n; a zero byte does not stop
    // it.
    while (k < n) {
        const char c = buffer[k++];
        if (c == '\n') break;
    }
    std::memset(text, 0, sizeof text);
    std::memcpy(text, buffer, k);
    // The last character read is normally the terminating zero, so the blanks are looked for
    // before it. "Canon", two blanks and a zero give k = 8: positions 6 and 5 are cleared and the
    // "n" at 4 ends the loop.
    if (k >= 2 && text[k - 2] == ' ')
        for (uint32_t i = k - 2; i >= 1 && text[i] == ' '; --i) text[i] = 0;
}

// Dates: ASCII with a count of 1 to 20, at most count - 1 characters; counts
// of 4 or less sit in the value field.
void ReadDate(const ByteView& tiff, const IfdEntry& e, char (&date)[20]) {
    // A count outside the range leaves the date as it was; 20 is 19 characters and the terminating
    // zero, as much as the field holds.
    if (e.count < 1 || e.count > 20) return;
    char buffer[20] = {};
    if (e.count <= 4) {
        std::memcpy(buffer, e.value, e.count - 1);
    } else if (!tiff.Read(e.offset, buffer, e.count - 1)) {
        return;
    }
    // The whole zero-padded buffer is copied, so nothing of a longer earlier date remains behind a
    // shorter one.
    std::memcpy(date, buffer, sizeof date);
    date[e.count - 1] = 0;
}

// The values of a StripOffsets-like entry, or false when the entry lists
// none, too many, or more than the file can hold.
template <typename T>
CBuffer<T[]> ReadArray(const ByteView& tiff, const IfdEntry& e, uint32_t count) {
    // Any type but SHORT is read as 32-bit values.
    const bool shorts = e.type == 3;
    const uint64_t size = uint64_t(count) * (shorts ? 2 : 4);
    if (count == 0 || count > kMaxTiffArrayCount) return nullptr;
    // Two SHORTs or one LONG take 4 bytes and sit in the entry itself; two LONGs take 8 and are
    // found through the offset.
    const bool inPlace = size <= 4;
    // Checked before the allocation, so a count the file cannot back costs no memory.
    if (!inPlace && !tiff.Holds(e.offset, size)) return nullptr;
    CBuffer<T[]> values = AllocateZeroed<T>(count);
    if (!values) return nullptr;
    if (inPlace) {
        for (uint32_t i = 0; i < count; ++i) values[i] = shorts ? tiff.U16At(e.value + 2 * i) : tiff.U32At(e.value);
    } else {
        ByteView data = tiff.Sub(e.offset, size);
        for (uint32_t i = 0; i < count; ++i) values[i] = shorts ? data.U16(2ull * i) : data.U32(4ull * i);
    }
    return values;
}

// The record's C-allocated field takes over values (empty: none); what it held
// is released here, the one place a field changes hands.
template <typename T>
void Adopt(T*& field, CBuffer<T[]> values) {
    // Takes ownership of the old array and frees it on return, after the field has its new value;
    // a tag that occurs twice in an IFD thus does not leak the first array.
    CBuffer<T[]> previous(field);
    field = values.release();
}

// The four colours of the 2x2 cell run row by row, with 0 red, 1 green and 2 blue: {0, 1, 1, 2} is
// RGGB. Any arrangement not in the table gives kCfaPatternNone.
uint32_t CfaFromColors(const uint8_t c[4]) {
    struct Known {
        uint8_t colors[4];
        uint32_t pattern;
    };
    static constexpr Known kKnown[] = {{{0, 1, 1, 2}, kCfaPatternRggb},
                                       {{1, 0, 2, 1}, kCfaPatternGrbg},
                                       {{2, 1, 1, 0}, kCfaPatternBggr},
                                       {{1, 2, 0, 1}, kCfaPatternGbrg}};
    for (const Known& k : kKnown)
        if (std::memcmp(k.colors, c, 4) == 0) return k.pattern;
    return kCfaPatternNone;
}

// The same TIFF structure for a nested reader, with no failure of its own.
ByteView Nested(const ByteView& tiff) {
    ByteView v = tiff;
    v.ClearFailure();
    return v;
}

// The raw data is taken only from an IFD with exactly one strip and one byte count; otherwise the
// offset and length already in the context stay.
void DescribeRaw(const TiffIfdRecord& r, RawImageContext& context) {
    if (r.mStripCount == 1 && r.mStripOffsets && r.mStripByteCounts && r.mStripByteCountsCount == 1) {
        context.mRawDataOffset = r.mStripOffsets[0];
        context.mRawDataLength = r.mStripByteCounts[0];
    }
}

}  // namespace

uint32_t ParseTiffIfd(ByteView tiff, uint32_t ifdOffset, RawImageContext& context) {
    // Every IFD is read once: a link to one already read closes a loop.
    const uint64_t at = tiff.Origin() + ifdOffset;
    for (int32_t i = 0; i < context.mIfdCount; ++i)
        if (context.mIfds[i]->mFileOffset == at) {
            context.mTiffStructureDamaged = true;
            return 0;
        }
    // At the limit the walk ends quietly, without marking the structure as damaged.
    if (context.mIfdCount >= kMaxTiffIfds) return 0;
    // Owned by the context from here on.
    TiffIfdRecord* const record = AllocateZeroed<TiffIfdRecord>(1).release();
    if (!record) return 0;
    record->mSubfileType = 3;
    record->mPhotometric = 0xffff;
    record->mFileOffset = at;
    // Listed before its entries are read, so a sub-IFD link back to this IFD is found by the loop
    // above and the recursion ends.
    context.mIfds[context.mIfdCount++] = record;
    // In a CR3 any IFD may describe the raw data; otherwise tag 50656 must mark it.
    bool rawIfd = context.mIsCr3;

    ByteView& in = tiff;
    const uint64_t start = ifdOffset;
    const uint32_t count = in.U16(start);
    const bool readable = in.Ok() && count <= kMaxIfdEntries;
    // The entries and the next link lie in the file; of a table that runs
    // past its end, what is there is still read. Past the end of the file
    // they say that the file was cut.
    const uint64_t extent = 2 + 12ull * count + 4;
    if (!readable || !in.Holds(start, extent)) context.mTiffStructureDamaged = true;
    // An unreadable or excessive count says nothing of the table's length, so only its own 2 bytes
    // are checked against the file's end.
    NoteRangeInFile(context, in.Origin() + start, readable ? extent : 2);
    if (!readable) return 0;

    for (uint32_t i = 0; i < count; ++i) {
        IfdEntry e;
        // A failure stays on the view until cleared; without this, one entry's bad offset would
        // make the Ok() checks of later entries fail.
        in.ClearFailure();
        // Entries lie one after another, so once one is outside the view the rest are too.
        if (!ReadEntry(in, start, i, &e)) break;
        switch (e.tag) {
            case 254: record->mSubfileType = e.offset; break;
            case 256: record->mWidth = e.type == 4 ? e.offset : in.U16At(e.value); break;
            case 257: record->mHeight = e.type == 4 ? e.offset : in.U16At(e.value); break;
            case 258:
                // Up to two SHORTs fit in the value field; from three on it holds their offset.
                // Only the first sample's depth is kept.
                if (e.count < 3) {
                    record->mBitsPerSample = in.U16At(e.value);
                } else {
                    const uint16_t bits = in.U16(e.offset);
                    if (in.Ok()) record->mBitsPerSample = bits;
                }
                break;
            case 259:
                if (e.type == 3 && e.count == 1) record->mCompression = in.U16At(e.value);
                if (e.type == 4 && e.count == 1) record->mCompression = uint16_t(e.offset);
                break;
            case 262: record->mPhotometric = in.U16At(e.value); break;
            case 271: ReadText(in, e, context.mCameraMake); break;
            case 272: ReadText(in, e, context.mCameraModel); break;
            case 273: {
                uint32_t n = e.count;
                // This relies on the make (271) being read already, as it is when the tags ascend.
                // With n = 1 the value is taken from the entry itself.
                if (n > 5000 && StartsWithNoCase(context.mCameraMake, "KODAK")) n = 1;
                if (CBuffer<uint64_t[]> values = ReadArray<uint64_t>(in, e, n)) {
                    Adopt(record->mStripOffsets, std::move(values));
                    record->mStripCount = n;
                }
                break;
            }
            case 274:
                record->mOrientation = in.U16At(e.value);
                // Each IFD with this tag overwrites the context's value, so the last one read
                // decides.
                context.mOrientation = record->mOrientation;
                break;
            case 277: record->mSamplesPerPixel = in.U16At(e.value); break;
            case 278: record->mRowsPerStrip = e.type == 3 ? in.U16At(e.value) : e.offset; break;
            case 279: {
                const uint32_t n = e.count > 5000 ? 1 : e.count;
                if (CBuffer<uint32_t[]> values = ReadArray<uint32_t>(in, e, n)) {
                    Adopt(record->mStripByteCounts, std::move(values));
                    record->mStripByteCountsCount = n;
                }
                break;
            }
            case 306:
                // The first date read is kept, unlike the make, model and orientation, which later
                // IFDs replace.
                if (context.mDateTimeModified[0] == 0) ReadDate(in, e, context.mDateTimeModified);
                break;
            case 330: {
                if (e.count == 0 || e.count > kMaxTiffArrayCount) break;
                if (e.count > 1 && !in.Holds(e.offset, 4ull * e.count)) break;
                ByteView list = e.count > 1 ? in.Sub(e.offset, 4ull * e.count) : ByteView();
                for (uint32_t k = 0; k < e.count && context.mIfdCount < kMaxTiffIfds; ++k) {
                    // A single sub-IFD offset is stored in the entry, several in an array. Each is
                    // followed along its next links until one is 0 or the limit is reached.
                    uint32_t sub = e.count > 1 ? list.U32(4ull * k) : e.offset;
                    while (sub != 0 && context.mIfdCount < kMaxTiffIfds) sub = ParseTiffIfd(Nested(in), sub, context);
                }
                break;
            }
            case 33422:
                if (e.type == 1 && e.count == 4) context.mCfaPattern = CfaFromColors(e.value);
                break;
            // The EXIF reader compares the make before it parses the makernote, so tag 271 must
            // have been handled first.
            case 34665: ParseExifIfd(Nested(in), e.offset, context); break;
            case 50656:
                rawIfd = true;
                if (e.type == 4 && e.count == 1) {
                    static constexpr uint32_t kByLayout[] = {kCfaPatternRggb, kCfaPatternBggr, kCfaPatternGbrg,
                                                             kCfaPatternGrbg};
                    // Layouts 1 to 4 index the table from 0: 1 gives RGGB, 4 gives GRBG, and 0 or
                    // 5 gives none.
                    context.mCfaPattern = e.offset >= 1 && e.offset <= 4 ? kByLayout[e.offset - 1] : kCfaPatternNone;
                }
                break;
            case 50740: ParseTiffIfd(Nested(in), e.offset, context); break;
            case 50752: {
                // The tag says the data is sliced: one of another type or
                // count, or past the file, gives no layout (zeros), which
                // the decode refuses.
                uint16_t slices[3] = {};
                if (e.type == 3 && e.count == 3) {
                    const ByteView data = in.Sub(e.offset, 6);
                    for (int k = 0; k < 3; ++k) slices[k] = data.U16(2ull * k);
                }
                std::memcpy(context.mCr2Slices, slices, sizeof slices);
                context.mHasCr2Slices = true;
                break;
            }
            default: break;
        }
    }

    // Done after the loop, when the record is complete. Sub-IFDs have described themselves by
    // then, so this IFD's values replace theirs if it qualifies too. The second branch sets no
    // sensor size and passes over images of 1 to 8 bits; an IFD without tag 254 still has subfile
    // type 3 and can qualify.
    if (record->mPhotometric == 32803 || record->mPhotometric == 32892) {
        DescribeRaw(*record, context);
        context.mSensorWidth = record->mWidth;
        context.mSensorHeight = record->mHeight;
        context.mCompression = record->mCompression;
        context.mRawBitsPerSample = record->mBitsPerSample;
        context.mSamplesPerPixel = record->mSamplesPerPixel;
    } else if (rawIfd && record->mSubfileType == 3 && !(record->mBitsPerSample >= 1 && record->mBitsPerSample <= 8)) {
        // A depth above 8 is kept, so 12 stays 12; a missing one (0) becomes 14.
        context.mRawBitsPerSample = record->mBitsPerSample > 8 ? record->mBitsPerSample : 14;
        context.mSamplesPerPixel = 1;
        context.mCompression = 34714;
        DescribeRaw(*record, context);
    }

    // A failed value read in the last entry must not cost the link to the next IFD.
    in.ClearFailure();
    const uint32_t next = in.U32(start + 2 + 12ull * count);
    return in.Ok() ? next : 0;
}

void ParseExifIfd(ByteView tiff, uint32_t ifdOffset, RawImageContext& context) {
    ByteView& in = tiff;
    const uint64_t start = ifdOffset;
    const uint32_t count = in.U16(start);
    // Unlike the extent in ParseTiffIfd, this leaves out the next link, which is not read here.
    const uint64_t extent = 2 + 12ull * count;
    if (!in.Ok() || !in.Holds(start, extent)) context.mTiffStructureDamaged = true;
    // A count no directory has is damage, whatever the file's length.
    NoteRangeInFile(context, in.Origin() + start, in.Ok() && count <= kMaxIfdEntries ? extent : 2);
    if (!in.Ok() || count == 0) return;
    uint32_t focalLength = 0;
    uint32_t focalLength35 = 0;

    for (uint32_t i = 0; i < count; ++i) {
        IfdEntry e;
        in.ClearFailure();
        if (!ReadEntry(in, start, i, &e)) break;
        switch (e.tag) {
            case 0x8827: {
                uint32_t iso = 0;
                if (e.type == 4) {
                    // A single LONG is in the entry, more are at the offset; for SHORTs the entry
                    // holds up to two. The first value is used, and a failed read leaves the ISO
                    // as it was.
                    iso = e.count == 1 ? e.offset : in.U32(e.offset);
                } else if (e.count == 1 || e.count == 2) {
                    iso = in.U16At(e.value);
                } else {
                    iso = in.U16(e.offset);
                }
                if (in.Ok()) context.mIso = iso;
                break;
            }
            case 0x9003: ReadDate(in, e, context.mDateTimeOriginal); break;
            case 0x9004: ReadDate(in, e, context.mDateTimeDigitized); break;
            case 0x920a:
                if (e.type == 5 && e.count == 1) {
                    ByteView data = in.Sub(e.offset, 8);
                    const uint32_t numerator = data.U32(0);
                    const uint32_t denominator = data.U32(4);
                    // Whole-number division: 50/1 gives 50, 85/10 gives 8, and a fraction below 1
                    // gives 0, which counts as no focal length.
                    if (data.Ok() && numerator != 0 && denominator != 0) focalLength = numerator / denominator;
                }
                break;
            case 0x927c:
                NoteRangeInFile(context, in.Origin() + e.offset, e.count);
                if (StartsWithNoCase(context.mCameraMake, "canon"))
                    ParseCanonMakernote(Nested(in), e.offset, context.mByteOrder, context);
                if (context.mKeepMakernote) {
                    // The old copy, offset and length go first, so a failure in the steps below
                    // leaves no makernote instead of a mix of two.
                    Adopt(context.mMakernote, CBuffer<uint8_t[]>());
                    context.mMakernoteOffset = 0;
                    context.mMakernoteLength = 0;
                    if (e.count == 0 || !in.Holds(e.offset, e.count)) break;
                    const ByteView makernote = in.Sub(e.offset, e.count);
                    CBuffer<uint8_t[]> copy(static_cast<uint8_t*>(std::malloc(e.count)));
                    if (!copy || !makernote.Read(0, copy.get(), e.count)) break;
                    Adopt(context.mMakernote, std::move(copy));
                    // The position from the start of the file, not from the TIFF base that
                    // e.offset counts from.
                    context.mMakernoteOffset = makernote.Origin();
                    context.mMakernoteLength = e.count;
                }
                break;
            case 0xa302:
                if (e.type == 7 && e.count == 8) {
                    ByteView data = in.Sub(e.offset, 8);
                    const uint32_t repeat = data.U32(0);
                    uint8_t c[4];
                    data.Read(4, c, 4);
                    // Both 16-bit repeat counts must be 2; the one comparison holds in either byte
                    // order. Each colour takes two bits, and the multipliers repeat the 2x2 cell
                    // in all four bytes: 0, 1, 1, 2 gives 0x94949494.
                    if (data.Ok() && repeat == 0x00020002)
                        context.mCfaPattern =
                            c[0] * 0x01010101u | c[1] * 0x04040404u | c[2] * 0x10101010u | c[3] * 0x40404040u;
                }
                break;
            case 0xa405:
                if (e.type == 3 && e.count == 1) focalLength35 = in.U16At(e.value);
                break;
            default: break;
        }
    }

    // Tested after the reduction to 16 bits, since 65536 would become 0 and then be the divisor.
    // 50 with a 35 mm equivalent of 80 gives a scale of 1.6.
    const uint32_t fl = focalLength % 65536;
    if (fl != 0 && focalLength35 != 0) context.mLensScale = float(focalLength35) / float(fl);
}

void NoteRangeInFile(RawImageContext& context, uint64_t fileOffset, uint64_t length) {
    const uint64_t size = context.mFileSize > 0 ? uint64_t(context.mFileSize) : 0;
    // Subtracting instead of adding cannot overflow: in a file of 1000 bytes, 20 bytes at 990
    // exceed the 10 left. An empty range exactly at the end is accepted, and the flag is never
    // cleared here.
    if (fileOffset > size || length > size - fileOffset) context.mFileEndsEarly = true;
}

uint32_t ParseTiffIfd(uint64_t base, uint32_t ifdOffset, RawImageContext& context) {
    return ParseTiffIfd(TiffAt(context, base), ifdOffset, context);
}

void ParseExifIfd(uint64_t base, uint32_t ifdOffset, RawImageContext& context) {
    ParseExifIfd(TiffAt(context, base), ifdOffset, context);
}
