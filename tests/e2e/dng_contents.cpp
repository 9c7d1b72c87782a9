/*
 * Turns the bytes of a little-endian TIFF or DNG into named directories with their raw entry
 * values and decoded pixels. The chain of main directories is walked first, then the directories
 * they point at are appended to the same list, and the images are decoded last, when the list has
 * stopped growing. One Reader carries the bytes and the first error through all these steps. An
 * error ends the work and leaves the result with that message and no directories.
 */
#include "tests/e2e/dng_contents.h"

#include <algorithm>
#include <cstring>

#include "core/byte_view.h"
#include "raw/lossless_jpeg.h"
#include "tests/dng/jpeg_decode.h"

namespace {

enum : uint16_t {
    kTagImageWidth = 256,
    kTagImageLength = 257,
    kTagBitsPerSample = 258,
    kTagCompression = 259,
    kTagPhotometric = 262,
    kTagStripOffsets = 273,
    kTagSamplesPerPixel = 277,
    kTagRowsPerStrip = 278,
    kTagStripByteCounts = 279,
    kTagTileWidth = 322,
    kTagTileLength = 323,
    kTagTileOffsets = 324,
    kTagTileByteCounts = 325,
    kTagSubIfds = 330,
    kTagExifIfd = 34665,
    kTagGpsIfd = 34853,
    kTagInteropIfd = 40965,
};

// Bytes per value, indexed by the TIFF field type; index 0 is no type. ReadDirectory refuses types
// outside 1 to 12 before it looks here.
constexpr uint32_t kTypeSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};

struct Reader {
    const std::vector<uint8_t>& file;
    std::string error;

    // Subtracts instead of adding at + n, so a huge n cannot wrap round and pass. An empty range
    // at the very end of the file holds.
    bool Holds(uint64_t at, uint64_t n) const { return at <= file.size() && n <= file.size() - at; }
    // U16 and U32 do not check bounds: callers ask Holds first.
    uint32_t U16(uint64_t at) const { return uint32_t(file[at]) | uint32_t(file[at + 1]) << 8; }
    uint32_t U32(uint64_t at) const { return U16(at) | U16(at + 2) << 16; }
    // Keeps the first message, since loops may go on calling after a failure and later errors
    // could be mere consequences.
    void Fail(const std::string& what) {
        if (error.empty()) error = what;
    }
};

// The index-th number of a SHORT or LONG entry, or `absent`.
uint32_t Number(const DngDirectory& d, uint16_t tag, uint32_t index = 0, uint32_t absent = 0) {
    const DngEntry* e = d.Find(tag);
    if (!e || index >= e->count) return absent;
    // An index below count stays inside value, because ReadDirectory stored exactly count times
    // the type's size in bytes.
    const uint8_t* p = e->value.data();
    if (e->type == 3) return uint32_t(p[2 * index]) | uint32_t(p[2 * index + 1]) << 8;
    if (e->type == 4)
        return uint32_t(p[4 * index]) | uint32_t(p[4 * index + 1]) << 8 | uint32_t(p[4 * index + 2]) << 16 |
               uint32_t(p[4 * index + 3]) << 24;
    return absent;
}

// Appends one directory to `out` and sets `next` to the offset that follows its entries. `next` is
// zeroed first, so a failed read also ends the chain.
void ReadDirectory(Reader& r, uint32_t offset, const std::string& name, std::vector<DngDirectory>& out,
                   uint32_t* next) {
    *next = 0;
    // Stops a chain that loops back on itself: each round gets a fresh name (IFD1, IFD2 and so
    // on), so the name test below would not catch it.
    if (out.size() > 64) return r.Fail("too many directories");
    for (const DngDirectory& seen : out)
        if (seen.name == name) return r.Fail(name + " twice");
    if (!r.Holds(offset, 2)) return r.Fail(name + " outside the file");
    const uint32_t n = r.U16(offset);
    // Entries take 12 bytes each and the next offset 4 more: with 10 entries, 124 bytes must
    // follow the count.
    if (!r.Holds(offset + 2, uint64_t(n) * 12 + 4)) return r.Fail(name + "'s entries outside the file");
    DngDirectory d;
    d.name = name;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t at = offset + 2 + uint64_t(i) * 12;
        DngEntry e;
        e.tag = uint16_t(r.U16(at));
        e.type = uint16_t(r.U16(at + 2));
        e.count = r.U32(at + 4);
        if (e.type == 0 || e.type >= 13) return r.Fail(name + ": entry of unknown type");
        const uint64_t size = uint64_t(kTypeSizes[e.type]) * e.count;
        // Values of up to 4 bytes sit in the entry itself; longer ones lie at the offset stored
        // there. Two SHORTs (4 bytes) are inline, three (6 bytes) are not.
        const uint64_t from = size <= 4 ? at + 8 : r.U32(at + 8);
        if (!r.Holds(from, size)) return r.Fail(name + ": a value outside the file");
        e.value.assign(r.file.begin() + long(from), r.file.begin() + long(from + size));
        d.entries.push_back(std::move(e));
    }
    *next = r.U32(offset + 2 + uint64_t(n) * 12);
    out.push_back(std::move(d));
}

// The bytes of each strip or tile of a directory, in order.
std::vector<std::pair<uint32_t, uint32_t>> Pieces(const DngDirectory& d, uint16_t offsets, uint16_t counts) {
    std::vector<std::pair<uint32_t, uint32_t>> pieces;
    const DngEntry* o = d.Find(offsets);
    const DngEntry* c = d.Find(counts);
    // The empty list makes DecodeImage fail its block count, as an image needs at least one block.
    if (!o || !c || o->count != c->count) return pieces;
    for (uint32_t i = 0; i < o->count; ++i) pieces.emplace_back(Number(d, offsets, i), Number(d, counts, i));
    return pieces;
}

// Copies a decoded block of blockWidth x blockHeight pixels to (x, y) of the
// image, clipped at its right and bottom edges.
void Place(DngImage& image, const std::vector<uint16_t>& block, uint32_t blockWidth, uint32_t blockHeight, uint32_t x,
           uint32_t y) {
    const uint32_t c = image.channels;
    for (uint32_t row = 0; row < blockHeight && y + row < image.height; ++row) {
        // x is below the image's width for all blocks of the grid, so the subtraction cannot wrap.
        // With width 100 and tiles of 64, the second tile starts at 64 and gives 36 pixels a row,
        // while the source still steps by 64.
        const uint32_t n = std::min(blockWidth, image.width - x) * c;
        std::copy_n(block.begin() + long(size_t(row) * blockWidth * c), n,
                    image.samples.begin() + long((size_t(y + row) * image.width + x) * c));
    }
}

void DecodeImage(Reader& r, DngDirectory& d) {
    const bool tiled = d.Find(kTagTileOffsets) != nullptr;
    // A directory without pixel data, such as the Exif one, is no error; its image is left alone.
    if (!tiled && !d.Find(kTagStripOffsets)) return;
    DngImage image;
    image.width = Number(d, kTagImageWidth);
    image.height = Number(d, kTagImageLength);
    image.channels = Number(d, kTagSamplesPerPixel, 0, 1);
    image.bits = Number(d, kTagBitsPerSample);
    const uint32_t compression = Number(d, kTagCompression, 0, 1);
    const std::string where = d.name + ": ";
    if (image.width == 0 || image.height == 0 || image.width > 65535 || image.height > 65535 || image.channels == 0 ||
        image.channels > 4)
        return r.Fail(where + "image of no usable size");
    image.samples.assign(size_t(image.width) * image.height * image.channels, 0);

    const uint32_t blockWidth = tiled ? Number(d, kTagTileWidth) : image.width;
    // Without a rows-per-strip entry the whole image is one strip.
    const uint32_t blockHeight = tiled ? Number(d, kTagTileLength) : Number(d, kTagRowsPerStrip, 0, image.height);
    if (blockWidth == 0 || blockHeight == 0 || blockWidth > 65535 || blockHeight > 65535)
        return r.Fail(where + "blocks of no usable size");
    // Rounded up, so a partly filled last column or row counts as a block: width 100 in tiles of
    // 64 gives 2 across.
    const uint32_t across = (image.width + blockWidth - 1) / blockWidth;
    const uint32_t down = (image.height + blockHeight - 1) / blockHeight;
    const auto pieces =
        tiled ? Pieces(d, kTagTileOffsets, kTagTileByteCounts) : Pieces(d, kTagStripOffsets, kTagStripByteCounts);
    if (pieces.size() != size_t(across) * down) return r.Fail(where + "blocks do not cover the image");

    const size_t blockSamples = size_t(blockWidth) * blockHeight * image.channels;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const auto [at, length] = pieces[i];
        if (!r.Holds(at, length)) return r.Fail(where + "block outside the file");
        const uint8_t* bytes = r.file.data() + at;
        // Blocks run left to right, then down. Strips are as wide as the image, so for them
        // `across` is 1 and x stays 0.
        const uint32_t x = uint32_t(i % across) * blockWidth, y = uint32_t(i / across) * blockHeight;
        std::vector<uint16_t> block(blockSamples, 0);
        if (compression == 1 && (image.bits == 8 || image.bits == 16)) {
            const size_t bytesPer = image.bits / 8;
            // The last block may hold fewer rows than the others: height 128 in strips of 50
            // leaves 28. Rows past the image stay zero and Place drops them.
            const size_t rows = std::min<size_t>(blockHeight, image.height - y);
            if (length < rows * blockWidth * image.channels * bytesPer) return r.Fail(where + "short block");
            for (size_t k = 0; k < rows * blockWidth * image.channels; ++k)
                block[k] = bytesPer == 1 ? bytes[k] : uint16_t(bytes[2 * k] | bytes[2 * k + 1] << 8);
        } else if (compression == 7 && Number(d, kTagPhotometric) == 6) {
            const DecodedJpeg jpeg = DecodeJpeg(std::string(reinterpret_cast<const char*>(bytes), length));
            if (jpeg.width != blockWidth || jpeg.height < std::min(blockHeight, image.height - y) ||
                uint32_t(jpeg.components) != image.channels)
                return r.Fail(where + "preview JPEG does not decode to its block");
            std::copy_n(jpeg.pixels.begin(), std::min(jpeg.pixels.size(), blockSamples), block.begin());
        } else if (compression == 7) {
            const StatusCode status = DecodeLosslessJpegStream(ByteView(bytes, length), block.data(), blockSamples,
                                                               LosslessJpegFrameLimits{});
            if (status != 0) return r.Fail(where + "lossless JPEG tile does not decode");
        } else {
            return r.Fail(where + "compression " + std::to_string(compression) + " is not read here");
        }
        Place(image, block, blockWidth, blockHeight, x, y);
    }
    // Stored after the last block, so a failure midway leaves no half-filled image in the
    // directory.
    d.image = std::move(image);
}

}  // namespace

const DngEntry* DngDirectory::Find(uint16_t tag) const {
    // With a repeated tag the first entry wins. The pointer leads into `entries` and lasts no
    // longer than they do.
    for (const DngEntry& e : entries)
        if (e.tag == tag) return &e;
    return nullptr;
}

// True for tags whose values are file offsets or the byte counts of blocks, which depend on where
// and how the data is stored.
bool IsDataLayoutTag(uint16_t tag) {
    switch (tag) {
        case kTagStripOffsets:
        case kTagStripByteCounts:
        case kTagTileOffsets:
        case kTagTileByteCounts:
        case kTagSubIfds:
        case kTagExifIfd:
        case kTagGpsIfd:
        case kTagInteropIfd: return true;
        default: return false;
    }
}

DngContents ReadDngContents(const std::vector<uint8_t>& file) {
    DngContents contents;
    Reader r{file, {}};
    // The size test comes first because the comparison reads 4 bytes and the first directory's
    // offset fills bytes 4 to 7.
    if (file.size() < 8 || std::memcmp(file.data(), "II*\0", 4) != 0) {
        contents.error = "not a little-endian TIFF";
        return contents;
    }
    auto& dirs = contents.directories;
    uint32_t next = 0;
    ReadDirectory(r, r.U32(4), "IFD0", dirs, &next);
    for (uint32_t k = 1; r.error.empty() && next != 0; ++k)
        ReadDirectory(r, next, "IFD" + std::to_string(k), dirs, &next);
    // The directories the first ones point at, in the order they are found.
    for (size_t i = 0; r.error.empty() && i < dirs.size(); ++i) {
        // A copy, because ReadDirectory appends to `dirs` and may move its elements while `d` and
        // `e` are still in use. The loop also reaches directories appended on the way, so an
        // Interop pointer inside ExifIFD is followed.
        const DngDirectory d = dirs[i];
        if (const DngEntry* e = d.Find(kTagSubIfds))
            for (uint32_t k = 0; k < e->count; ++k)
                ReadDirectory(r, Number(d, kTagSubIfds, k), "SubIFD" + std::to_string(k), dirs, &next);
        const std::pair<uint16_t, const char*> pointers[] = {
            {kTagExifIfd, "ExifIFD"}, {kTagGpsIfd, "GPS"}, {kTagInteropIfd, "InteropIFD"}};
        for (const auto& [tag, name] : pointers)
            if (d.Find(tag)) ReadDirectory(r, Number(d, tag), name, dirs, &next);
    }
    for (DngDirectory& d : dirs)
        if (r.error.empty()) DecodeImage(r, d);
    contents.error = r.error;
    if (!contents.error.empty()) contents.directories.clear();
    return contents;
}
