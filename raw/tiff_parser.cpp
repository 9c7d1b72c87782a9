#include "raw/tiff_parser.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "raw/canon_makernote.h"
#include "raw/checked_reader.h"

namespace {

constexpr uint32_t kMaxIfdEntries = 512;

struct IfdEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint8_t value[4];  // the value field as stored: in-place values are left-aligned
    uint32_t offset;   // the value field as a 32-bit number
};

CheckedReader MakeReader(const RawImageContext& context) {
    return CheckedReader(context.mFile, context.mFileSize > 0 ? uint64_t(context.mFileSize) : 0, context.mByteOrder);
}

bool ReadEntry(CheckedReader& in, IfdEntry* e) {
    uint8_t b[12];
    if (!in.Read(b, sizeof b)) return false;
    e->tag = in.U16At(b);
    e->type = in.U16At(b + 2);
    e->count = in.U32At(b + 4);
    std::memcpy(e->value, b + 8, 4);
    e->offset = in.U32At(b + 8);
    return true;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Make and model: at most 63 characters, from the value field when fewer
// than 5, stopping after a newline; trailing blanks go when the character
// before the last one read is a blank, never the first character.
void ReadText(CheckedReader& in, uint64_t base, const IfdEntry& e, char (&text)[64]) {
    const uint32_t n = e.count < 63 ? e.count : 63;
    char buffer[64] = {};
    if (n < 5) {
        std::memcpy(buffer, e.value, n);
    } else if (!in.Seek(base + e.offset) || !in.Read(buffer, n)) {
        return;
    }
    uint32_t k = 0;
    while (k < n) {
        const char c = buffer[k++];
        if (c == '\n') break;
    }
    std::memset(text, 0, sizeof text);
    std::memcpy(text, buffer, k);
    if (k >= 2 && text[k - 2] == ' ')
        for (uint32_t i = k - 2; i >= 1 && text[i] == ' '; --i) text[i] = 0;
}

// Dates: ASCII with a count of 1 to 20, at most count - 1 characters; counts
// of 4 or less sit in the value field.
void ReadDate(CheckedReader& in, uint64_t base, const IfdEntry& e, char (&date)[20]) {
    if (e.count < 1 || e.count > 20) return;
    char buffer[20] = {};
    if (e.count <= 4) {
        std::memcpy(buffer, e.value, e.count - 1);
    } else if (!in.Seek(base + e.offset) || !in.Read(buffer, e.count - 1)) {
        return;
    }
    std::memcpy(date, buffer, sizeof date);
    date[e.count - 1] = 0;
}

// The values of a StripOffsets-like entry, or false when the entry lists
// none, too many, or more than the file can hold.
template <typename T>
bool ReadArray(CheckedReader& in, uint64_t base, const IfdEntry& e, uint32_t count, T** out) {
    const bool shorts = e.type == 3;
    const uint64_t size = uint64_t(count) * (shorts ? 2 : 4);
    if (count == 0 || count > kMaxTiffArrayCount) return false;
    const bool inPlace = size <= 4;
    if (!inPlace && !in.Fits(base + e.offset, size)) return false;
    T* values = static_cast<T*>(std::calloc(count, sizeof(T)));
    if (!values) return false;
    if (inPlace) {
        for (uint32_t i = 0; i < count; ++i) values[i] = shorts ? in.U16At(e.value + 2 * i) : in.U32At(e.value);
    } else {
        if (!in.Seek(base + e.offset)) {
            std::free(values);
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) values[i] = shorts ? in.U16() : in.U32();
        if (!in.Ok()) {
            std::free(values);
            return false;
        }
    }
    *out = values;
    return true;
}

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

void DescribeRaw(const TiffIfdRecord& r, RawImageContext& context) {
    if (r.mStripCount == 1 && r.mStripOffsets && r.mStripByteCounts && r.mStripByteCountsCount == 1) {
        context.mRawDataOffset = r.mStripOffsets[0];
        context.mRawDataLength = r.mStripByteCounts[0];
    }
}

}  // namespace

uint32_t ParseTiffIfd(uint64_t base, uint32_t ifdOffset, RawImageContext& context) {
    if (context.mIfdCount >= kMaxTiffIfds) return 0;
    auto* record = static_cast<TiffIfdRecord*>(std::calloc(1, sizeof(TiffIfdRecord)));
    if (!record) return 0;
    record->mSubfileType = 3;
    record->mPhotometric = 0xffff;
    context.mIfds[context.mIfdCount++] = record;
    bool rawIfd = context.mIsCr3;

    CheckedReader in = MakeReader(context);
    const uint64_t start = base + ifdOffset;
    if (!in.Seek(start)) return 0;
    const uint32_t count = in.U16();
    if (!in.Ok() || count > kMaxIfdEntries) return 0;

    for (uint32_t i = 0; i < count; ++i) {
        IfdEntry e;
        in.ClearFailure();
        if (!in.Seek(start + 2 + 12ull * i) || !ReadEntry(in, &e)) break;
        switch (e.tag) {
            case 254: record->mSubfileType = e.offset; break;
            case 256: record->mWidth = e.type == 4 ? e.offset : in.U16At(e.value); break;
            case 257: record->mHeight = e.type == 4 ? e.offset : in.U16At(e.value); break;
            case 258:
                if (e.count < 3) {
                    record->mBitsPerSample = in.U16At(e.value);
                } else if (in.Seek(base + e.offset)) {
                    const uint16_t bits = in.U16();
                    if (in.Ok()) record->mBitsPerSample = bits;
                }
                break;
            case 259:
                if (e.type == 3 && e.count == 1) record->mCompression = in.U16At(e.value);
                if (e.type == 4 && e.count == 1) record->mCompression = uint16_t(e.offset);
                break;
            case 262: record->mPhotometric = in.U16At(e.value); break;
            case 271: ReadText(in, base, e, context.mCameraMake); break;
            case 272: ReadText(in, base, e, context.mCameraModel); break;
            case 273: {
                uint32_t n = e.count;
                if (n > 5000 && StartsWithNoCase(context.mCameraMake, "KODAK")) n = 1;
                uint64_t* values = nullptr;
                if (ReadArray(in, base, e, n, &values)) {
                    std::free(record->mStripOffsets);
                    record->mStripOffsets = values;
                    record->mStripCount = n;
                }
                break;
            }
            case 274:
                record->mOrientation = in.U16At(e.value);
                context.mOrientation = record->mOrientation;
                break;
            case 277: record->mSamplesPerPixel = in.U16At(e.value); break;
            case 278: record->mRowsPerStrip = e.type == 3 ? in.U16At(e.value) : e.offset; break;
            case 279: {
                const uint32_t n = e.count > 5000 ? 1 : e.count;
                uint32_t* values = nullptr;
                if (ReadArray(in, base, e, n, &values)) {
                    std::free(record->mStripByteCounts);
                    record->mStripByteCounts = values;
                    record->mStripByteCountsCount = n;
                }
                break;
            }
            case 306:
                if (context.mDateTimeModified[0] == 0) ReadDate(in, base, e, context.mDateTimeModified);
                break;
            case 330: {
                if (e.count == 0 || e.count > kMaxTiffArrayCount) break;
                if (e.count > 1 && !in.Fits(base + e.offset, 4ull * e.count)) break;
                for (uint32_t k = 0; k < e.count && context.mIfdCount < kMaxTiffIfds; ++k) {
                    uint32_t sub = e.offset;
                    if (e.count > 1) {
                        if (!in.Seek(base + e.offset + 4ull * k)) break;
                        sub = in.U32();
                    }
                    while (sub != 0 && context.mIfdCount < kMaxTiffIfds) sub = ParseTiffIfd(base, sub, context);
                }
                break;
            }
            case 33422:
                if (e.type == 1 && e.count == 4) context.mCfaPattern = CfaFromColors(e.value);
                break;
            case 34665: ParseExifIfd(base, e.offset, context); break;
            case 50656:
                rawIfd = true;
                if (e.type == 4 && e.count == 1) {
                    static constexpr uint32_t kByLayout[] = {kCfaPatternRggb, kCfaPatternBggr, kCfaPatternGbrg,
                                                             kCfaPatternGrbg};
                    context.mCfaPattern = e.offset >= 1 && e.offset <= 4 ? kByLayout[e.offset - 1] : kCfaPatternNone;
                }
                break;
            case 50740: ParseTiffIfd(base, e.offset, context); break;
            case 50752:
                if (e.type == 3 && e.count == 3 && in.Seek(base + e.offset)) {
                    uint16_t slices[3];
                    for (uint16_t& s : slices) s = in.U16();
                    if (in.Ok()) std::memcpy(context.mCr2Slices, slices, sizeof slices);
                }
                break;
            default: break;
        }
    }

    if (record->mPhotometric == 32803 || record->mPhotometric == 32892) {
        DescribeRaw(*record, context);
        context.mSensorWidth = record->mWidth;
        context.mSensorHeight = record->mHeight;
        context.mCompression = record->mCompression;
        context.mRawBitsPerSample = record->mBitsPerSample;
        context.mSamplesPerPixel = record->mSamplesPerPixel;
    } else if (rawIfd && record->mSubfileType == 3 && !(record->mBitsPerSample >= 1 && record->mBitsPerSample <= 8)) {
        context.mRawBitsPerSample = record->mBitsPerSample > 8 ? record->mBitsPerSample : 14;
        context.mSamplesPerPixel = 1;
        context.mCompression = 34714;
        DescribeRaw(*record, context);
    }

    in.ClearFailure();
    if (!in.Seek(start + 2 + 12ull * count)) return 0;
    const uint32_t next = in.U32();
    return in.Ok() ? next : 0;
}

void ParseExifIfd(uint64_t base, uint32_t ifdOffset, RawImageContext& context) {
    CheckedReader in = MakeReader(context);
    const uint64_t start = base + ifdOffset;
    if (!in.Seek(start)) return;
    const uint32_t count = in.U16();
    if (!in.Ok() || count == 0) return;
    uint32_t focalLength = 0;
    uint32_t focalLength35 = 0;

    for (uint32_t i = 0; i < count; ++i) {
        IfdEntry e;
        in.ClearFailure();
        if (!in.Seek(start + 2 + 12ull * i) || !ReadEntry(in, &e)) break;
        switch (e.tag) {
            case 0x8827: {
                uint32_t iso = 0;
                if (e.type == 4) {
                    if (e.count == 1) {
                        iso = e.offset;
                    } else if (in.Seek(base + e.offset)) {
                        iso = in.U32();
                    }
                } else if (e.count == 1 || e.count == 2) {
                    iso = in.U16At(e.value);
                } else if (in.Seek(base + e.offset)) {
                    iso = in.U16();
                }
                if (in.Ok()) context.mIso = iso;
                break;
            }
            case 0x9003: ReadDate(in, base, e, context.mDateTimeOriginal); break;
            case 0x9004: ReadDate(in, base, e, context.mDateTimeDigitized); break;
            case 0x920a:
                if (e.type == 5 && e.count == 1 && in.Seek(base + e.offset)) {
                    const uint32_t numerator = in.U32();
                    const uint32_t denominator = in.U32();
                    if (in.Ok() && numerator != 0 && denominator != 0) focalLength = numerator / denominator;
                }
                break;
            case 0x927c:
                if (StartsWithNoCase(context.mCameraMake, "canon"))
                    ParseCanonMakernote(base, e.offset, context.mByteOrder, context);
                if (context.mKeepMakernote) {
                    std::free(context.mMakernote);
                    context.mMakernote = nullptr;
                    context.mMakernoteOffset = 0;
                    context.mMakernoteLength = 0;
                    const uint64_t where = base + e.offset;
                    if (e.count == 0 || !in.Fits(where, e.count) || !in.Seek(where)) break;
                    auto* copy = static_cast<uint8_t*>(std::malloc(e.count));
                    if (!copy) break;
                    if (!in.Read(copy, e.count)) {
                        std::free(copy);
                        break;
                    }
                    context.mMakernote = copy;
                    context.mMakernoteOffset = where;
                    context.mMakernoteLength = e.count;
                }
                break;
            case 0xa302:
                if (e.type == 7 && e.count == 8 && in.Seek(base + e.offset)) {
                    const uint32_t repeat = in.U32();
                    uint8_t c[4];
                    in.Read(c, 4);
                    if (in.Ok() && repeat == 0x00020002)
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

    const uint32_t fl = focalLength % 65536;
    if (fl != 0 && focalLength35 != 0) context.mLensScale = float(focalLength35) / float(fl);
}
