#include "raw/raw_loader.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/filename.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/wx_helpers.h"
#include "raw/canon_color_data.h"
#include "core/byte_view.h"
#include "raw/cr3_decode.h"
#include "raw/cr3_parser.h"
#include "raw/crx_check.h"
#include "raw/lossless_jpeg.h"
#include "raw/raw_loader_testing.h"
#include "raw/tiff_parser.h"
#include "raw/xmp_step.h"
#include "platform/os/thread_budget.h"
#include "platform/os/thread_runner.h"
#include "prims/core/block_pool.h"
#include "prims/core/prim_core.h"
#include "prims/vector/prim_vector_memory.h"
#include "prims/vector/prim_vector_ops.h"

const SupportedCanonModel kSupportedCanonModels[kSupportedCanonModelCount] = {
    {0x412, nullptr, true},          {0x804, nullptr, true},          {0x805, nullptr, true},
    {0x808, nullptr, true},          {0x811, nullptr, true},          {0x812, nullptr, true},
    {0x2700000, nullptr, false},     {0x2720000, nullptr, false},     {0x2920000, nullptr, false},
    {0x2950000, nullptr, false},     {0x3080000, nullptr, false},     {0x3110000, nullptr, false},
    {0x3330000, nullptr, false},     {0x3360000, nullptr, false},     {0x3540000, nullptr, false},
    {0x3550000, nullptr, false},     {0x3640000, nullptr, false},     {0x3740000, nullptr, false},
    {0x3780000, nullptr, false},     {0x3840000, nullptr, false},     {0x3850000, nullptr, false},
    {0x3930000, nullptr, false},     {0x3940000, nullptr, false},     {0x3950000, nullptr, false},
    {0x3970000, nullptr, false},     {0x3980000, nullptr, false},     {0x4070000, nullptr, false},
    {0x4100000, nullptr, false},     {0x4180000, nullptr, false},     {0x80000218, nullptr, false},
    {0x80000250, nullptr, false},    {0x80000269, nullptr, false},    {0x80000285, nullptr, false},
    {0x80000286, "EOS 600D", false}, {0x80000287, nullptr, false},    {0x80000288, "EOS 1100D", false},
    {0x80000289, nullptr, false},    {0x80000301, "EOS 650D", false}, {0x80000302, nullptr, false},
    {0x80000325, nullptr, false},    {0x80000326, "EOS 700D", false}, {0x80000327, "EOS 1200D", false},
    {0x80000328, nullptr, false},    {0x80000346, "EOS 100D", false}, {0x80000347, "EOS 760D", false},
    {0x80000349, nullptr, false},    {0x80000350, nullptr, false},    {0x80000382, nullptr, false},
    {0x80000393, "EOS 750D", false}, {0x80000401, nullptr, false},    {0x80000404, "EOS 1300D", false},
    {0x80000405, "EOS 800D", false}, {0x80000406, nullptr, false},    {0x80000408, "EOS 77D", false},
    {0x80000417, "EOS 200D", false}, {0x80000421, nullptr, true},     {0x80000422, "EOS 3000D", false},
    {0x80000424, nullptr, true},     {0x80000428, nullptr, true},     {0x80000432, "EOS 1500D", false},
    {0x80000433, nullptr, true},     {0x80000435, "EOS 850D", true},  {0x80000436, "EOS 250D", true},
    {0x80000437, nullptr, true},     {0x80000453, nullptr, true},
};

namespace {

thread_local std::vector<uint32_t> tExtraModelIds;
thread_local std::function<void(const RawImageContext&)> tBeforeDecode;

// The loader's options, as LoadRawImage's flags give them.
struct RawLoadOptions {
    bool needMetadata = false;
    bool keepMakernote = false;
    bool preserveExif = false;
    wxString makeOverride;
    wxString modelOverride;
    bool preserveIptcXmp = false;
    bool preserveCameraRawSettings = false;
    bool appendKeywords = false;
    wxString keywords;
    bool normaliseLevels = false;
    bool shiftTo16Bits = false;
    bool disableLightroomSharpening = false;
    bool disableLightroomLuminanceNR = false;
    bool disableLightroomColorNR = false;
    bool chromaticAberrationCorrection = false;
    bool vignettingCorrection = false;
    bool translateFilmSimulation = false;
};

const SupportedCanonModel kExtraModel{0, nullptr, false};

// What tells one state of a file from another: a write changes its size and
// its modification and change times (to the nanosecond; a FAT card keeps no
// change time, and its modification time only to two seconds), another file
// put in its place the inode or the device. Reading it changes none of them.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

FileIdentity IdentityOf(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool SameIdentity(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && SameTime(a.modified, b.modified) &&
           SameTime(a.changed, b.changed);
}

// The raw file while loading reads it: the stream (with its lock) that the
// XMP step reads and the copy of its bytes every parser reads, filled as
// they read it. Closed, and the context's view of it cleared, on every way
// out of loading.
class OpenRawFile {
public:
    explicit OpenRawFile(RawImageContext& c) : mContext(c) {}
    ~OpenRawFile() { Close(); }
    OpenRawFile(const OpenRawFile&) = delete;
    OpenRawFile& operator=(const OpenRawFile&) = delete;
    OpenRawFile(OpenRawFile&&) = delete;
    OpenRawFile& operator=(OpenRawFile&&) = delete;

    StatusCode Open() {
        // Without O_NONBLOCK the open of a FIFO waits for a writer forever;
        // only a regular file is read at all.
        const int fd = open(mContext.mPath.fn_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            mContext.mShortOfResources = errno == EMFILE || errno == ENFILE;
            return Failed(std::strerror(errno));
        }
        struct stat info {};
        std::FILE* stream = nullptr;
        const int flags = fcntl(fd, F_GETFL);
        const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
        if (regular && flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) stream = fdopen(fd, "rb");
        if (!stream) {
            const int error = errno;
            close(fd);
            return Failed(regular ? std::strerror(error) : "not a regular file");
        }
        mContext.mFile = stream;
        mOpened = IdentityOf(info);
        mLocked = ftrylockfile(mContext.mFile) == 0;
        // Every parser and decoder reads this copy: the file may be cut or
        // rewritten meanwhile without reaching them.
        mBytes = FileBytes(mContext.mFile);
        if (mBytes.NoMemory()) return kStatusOutOfMemory;
        mContext.mFileBytes = mBytes.View();
        mContext.mFileSize = int64_t(mBytes.Size());
        return 0;
    }

    // Whether a read of the copy found the file cut shorter.
    bool Cut() const { return mBytes.Cut(); }

    // Called once the copy holds every byte the load reads (or the load
    // ends): from then on the file may change without reaching it. False
    // when what the path names is not the file as it was opened (written,
    // touched, replaced or gone), or when the file no longer holds the bytes
    // the copy read (written through a shared mapping, which moves no size
    // or time): the copy may hold parts of two versions. Should the copy
    // read more after a call, the next compares all it read again.
    bool Settle() {
        if (!mSettled) {
            mSettled = true;
            struct stat now {};
            mUnchanged = stat(mContext.mPath.fn_str(), &now) == 0 && SameIdentity(IdentityOf(now), mOpened);
        }
        return mUnchanged && mBytes.SameAsFile();
    }

    void Close() {
        mContext.mFileBytes = ByteView();
        mBytes.Release();
        if (!mContext.mFile) return;
        if (mLocked) funlockfile(mContext.mFile);
        mLocked = false;
        std::fclose(mContext.mFile);
        mContext.mFile = nullptr;
    }

private:
    // The system's reason goes with the code, for the job's log.
    StatusCode Failed(const char* reason) {
        mContext.mFileFailure = {mContext.mPath.utf8_string(), reason};
        return kStatusOpenFailed;
    }

    RawImageContext& mContext;
    FileBytes mBytes;
    bool mLocked = false;
    FileIdentity mOpened;
    bool mSettled = false;
    bool mUnchanged = true;
};

enum class Container { kTiff, kCr3, kForeign };

// An ISO base media file whose major brand is "crx " and whose compatible
// brands (as far as the first 32 bytes show them) hold "crx " and "isom".
// With a 64-bit box size the major brand follows the size, as the brands do.
// boxEnd: where the "ftyp" box ends.
Container RecogniseFtyp(const uint8_t* head, size_t got, uint64_t fileSize, uint64_t* boxEnd) {
    uint64_t boxSize = LoadBigEndian32(head);
    uint64_t major = 8;
    if (boxSize == 1) {
        if (got < 16) return Container::kForeign;
        boxSize = uint64_t(LoadBigEndian32(head + 8)) << 32 | LoadBigEndian32(head + 12);
        major = 16;
    } else if (boxSize == 0) {
        boxSize = fileSize;
    }
    if (got < major + 4 || std::memcmp(head + major, "crx ", 4) != 0) return Container::kForeign;
    const uint64_t brands = major + 8;
    const uint64_t end = boxSize < got ? boxSize : got;
    bool crx = false, isom = false;
    for (uint64_t p = brands; p + 4 <= end; p += 4) {
        crx = crx || std::memcmp(head + p, "crx ", 4) == 0;
        isom = isom || std::memcmp(head + p, "isom", 4) == 0;
    }
    *boxEnd = boxSize;
    return crx && isom ? Container::kCr3 : Container::kForeign;
}

// The sensor and crop every later stage relies on.
bool GeometryUsable(const RawImageContext& c) {
    const uint64_t w = c.mSensorWidth, h = c.mSensorHeight;
    return w >= 8 && h >= 8 && w <= 65535 && h <= 65535 && w * h <= (uint64_t(1) << 28) && c.mCropLeft >= 2 &&
           c.mCropLeft < c.mCropRight && c.mCropRight <= w - 2 && c.mCropTop >= 2 && c.mCropTop < c.mCropBottom &&
           c.mCropBottom <= h - 2;
}

// The most bytes the raw data of the sensor can take: a lossless-JPEG stream
// at worst (a 16-bit code and 16 more bits a sample, doubled by byte
// stuffing), with its tables and markers. No reader of the raw data looks
// further, however far the file goes on.
uint64_t MostRawDataBytes(const RawImageContext& c) {
    return 8 * uint64_t(c.mSensorWidth) * c.mSensorHeight + (uint64_t(1) << 20);
}

StatusCode AllocateCfa(RawImageContext& c) {
    if (c.mCfa) primAlignedFree(c.mCfa);
    c.mCfa = static_cast<uint16_t*>(primAlignedMalloc(int32_t(2 * uint64_t(c.mSensorWidth) * c.mSensorHeight)));
    if (!c.mCfa) return kStatusOutOfMemory;
    c.mCfaStep = int32_t(2 * c.mSensorWidth);
    return 0;
}

StatusCode ReadUncompressed(RawImageContext& c) {
    const uint64_t w = c.mSensorWidth, h = c.mSensorHeight, samples = w * h;
    const uint64_t length = c.mRawDataLength;
    const uint32_t bits = c.mRawBitsPerSample;
    if (StatusCode r = AllocateCfa(c)) return r;
    const ByteView data = c.mFileBytes.From(c.mRawDataOffset);
    if (length == 2 * samples) {
        c.mIsPacked = false;
        // What the file holds is copied even when it is too short.
        const ByteView held = data.Clamped(0, length);
        if (!held.Read(0, c.mCfa, size_t(held.Size())) || held.Size() != length) return kStatusShortRawRead;
        if (c.mByteOrder == 0x4d4d)
            for (uint64_t i = 0; i < samples; ++i) c.mCfa[i] = __builtin_bswap16(c.mCfa[i]);
        return 0;
    }
    if (length != samples * bits / 8) return kStatusShortRawRead;
    c.mIsPacked = true;
    if (bits == 8 || bits == 14) return kStatusUnsupportedModel;
    if (bits != 12) return kStatusUnsupportedBits;
    // Two samples from every three bytes: low byte and the low nibble of the
    // middle byte; its high nibble and the third byte.
    if (w % 2 != 0) return kStatusShortRawRead;
    if (!data.Ok()) return kStatusShortRawRead;
    const uint64_t rowBytes = w * 3 / 2;
    for (uint64_t y = 0; y < h; ++y) {
        const uint8_t* row = data.Bytes(y * rowBytes, rowBytes);
        if (!row) return kStatusShortRawRead;
        uint16_t* out = c.mCfa + y * w;
        for (uint64_t x = 0; x < w / 2; ++x) {
            const uint8_t* b = row + 3 * x;
            out[2 * x] = uint16_t(b[0] | (b[1] & 0x0f) << 8);
            out[2 * x + 1] = uint16_t(b[1] >> 4 | b[2] << 4);
        }
    }
    return 0;
}

StatusCode ReadLosslessJpeg(RawImageContext& c) {
    const uint64_t samples = uint64_t(c.mSensorWidth) * c.mSensorHeight;
    // Every sample costs the stream at least one bit: a sensor its data cannot
    // fill is refused before its buffers are allocated.
    if (c.mFileBytes.From(c.mRawDataOffset).Size() * 8 < samples) return kStatusLjpegBadFrame;
    if (StatusCode r = AllocateCfa(c)) return r;
    const uint16_t slices = c.mCr2Slices[0];
    const bool sliceTag = c.mHasCr2Slices || slices != 0;
    // Slices, when the file has them, side by side make the sensor's width:
    // anything else (a damaged or zeroed slice tag) would scramble the image.
    const uint64_t tiled = uint64_t(slices) * c.mCr2Slices[1] + c.mCr2Slices[2];
    if (sliceTag && (tiled != c.mSensorWidth || c.mCr2Slices[2] == 0 || (slices != 0 && c.mCr2Slices[1] == 0)))
        return kStatusLjpegBadFrame;
    // The stream runs from its offset (inside the file, as the check above
    // found) to the end of the file, or as far as the image's can go.
    const ByteView stream = c.mFileBytes.Clamped(c.mRawDataOffset, MostRawDataBytes(c));
    // Sliced data is decoded apart and laid out afterwards. The pool's block
    // is faulted in large pages, and its pages serve the demosaic's image.
    std::unique_ptr<uint16_t, decltype(&primAlignedFree)> sliced(nullptr, &primAlignedFree);
    if (slices != 0) {
        sliced.reset(static_cast<uint16_t*>(primAlignedMalloc(int32_t(2 * samples))));
        if (!sliced) return kStatusOutOfMemory;
    }
    uint16_t* target = slices != 0 ? sliced.get() : c.mCfa;
    // The decode is one serial run (the stream has no restart points): an
    // idle thread faults in the CFA's pages for the slices' layout meanwhile.
    AheadThread faulting;
    if (target != c.mCfa)
        faulting.start([cfa = static_cast<void*>(c.mCfa), bytes = size_t(2 * samples)] { primTouchPages(cfa, bytes); });
    // The frame's precision is at most the body's bits per sample, and each of
    // its rows is whole rows of the sensor.
    LosslessJpegFrameLimits limits;
    if (c.mRawBitsPerSample >= 2 && c.mRawBitsPerSample <= 16) limits.maxPrecision = c.mRawBitsPerSample;
    limits.rowWidth = c.mSensorWidth;
    // Without the slice tag a frame row is one sensor row: rows of several
    // are sliced data whose layout is missing.
    limits.oneRow = !sliceTag;
    StatusCode result = DecodeLosslessJpegStream(stream, target, samples, limits);
    faulting.join();
    if (result == 0 && slices != 0) result = RearrangeCr2Slices(target, c);
    return result;
}

StatusCode ShiftTo16Bits(RawImageContext& c) {
    const uint32_t bits = c.mRawBitsPerSample;
    if (bits < 1 || bits > 15) return 0;
    const uint64_t samples = uint64_t(c.mSensorWidth) * c.mSensorHeight;
    primVecShiftLeftConstInPlace16u(int32_t(16 - bits), c.mCfa, int32_t(samples));
    return 0;
}

// The path made absolute and normal; the file must exist.
StatusCode ResolvePath(const wxString& path, RawImageContext& c) {
    wxFileName name(path);
    name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT);
    if (!FileNameExists(name)) return kStatusFileMissing;
    c.mPath = name.GetFullPath();
    return 0;
}

void ResetParseState(RawImageContext& c) {
    // What a walk of another file read is no part of this one's.
    ReleaseIfds(c);
    c.mTiffStructureDamaged = false;
    c.mFileEndsEarly = false;
    c.mHasCr2Slices = false;
    std::memset(c.mCr2Slices, 0, sizeof c.mCr2Slices);
    c.mCameraMake[0] = c.mCameraModel[0] = 0;
    c.mOrientation = 0;
    c.mSensorWidth = c.mSensorHeight = 0;
    c.mRawDataOffset = c.mRawDataLength = 0;
    c.mCrxHeaderOffset = c.mCrxHeaderSize = 0;
    c.mCr3BoxesFit = false;
    c.mExposureGain = 0.0f;
    c.mIso = 100;
}

// A CR2's header ("CR", version 2) names its raw IFD: a walk that looped,
// met an IFD that does not fit the file or never read that IFD is damage,
// where in another TIFF it is a file of another kind.
bool Cr2WalkDamaged(const uint8_t* head, size_t got, bool big, const RawImageContext& c) {
    if (got < 16 || head[8] != 'C' || head[9] != 'R' || head[10] != 2) return false;
    if (c.mTiffStructureDamaged) return true;
    const uint32_t rawIfd = LoadU32(head + 12, big);
    for (int32_t i = 0; i < c.mIfdCount; ++i)
        if (c.mIfds[i]->mFileOffset == rawIfd) return false;
    return true;
}

// Recognises a CR3 or a TIFF-structured file by its first 32 bytes and runs
// its parser; anything else is refused.
StatusCode ParseContainer(RawImageContext& c) {
    const ByteView file = c.mFileBytes;
    uint8_t head[32] = {};
    const size_t got = size_t(file.Size() < sizeof head ? file.Size() : sizeof head);
    file.Read(0, head, got);
    if (got >= 12 && std::memcmp(head + 4, "ftyp", 4) == 0) {
        uint64_t ftypEnd = 0;
        if (RecogniseFtyp(head, got, file.Size(), &ftypEnd) != Container::kCr3) return kStatusUnsupportedModel;
        c.mByteOrder = 0x4d4d;
        c.mSensorWidth = c.mSensorHeight = 0;
        c.mIsCr3 = true;
        // The file ends where its box tree ends: nothing after it is read,
        // here or by LibRaw, which gets no tree it cannot walk. (A tree
        // that does not fit is refused before the decode; the walk stops at
        // the box that does not fit.)
        const Cr3BoxTree tree = CheckCr3BoxTree(file);
        c.mCr3BoxesFit = tree.fits;
        c.mCr3BoxesCause = tree.cause;
        c.mFileEndsEarly = tree.cut;
        if (tree.fits) c.mFileBytes = file.Sub(0, tree.end);
        // An "ftyp" box past the end of the file leaves nothing to walk.
        if (ftypEnd <= c.mFileBytes.Size()) ParseCr3Boxes(c, ftypEnd, c.mFileBytes.Size());
        return c.mFileEndsEarly ? kStatusShortRawRead : 0;
    }
    if (got < 8) return kStatusUnsupportedModel;
    c.mByteOrder = uint16_t(head[0] | head[1] << 8);
    const bool big = c.mByteOrder == 0x4d4d;
    if (LoadU16(head + 2, big) < 42) return kStatusUnsupportedModel;
    uint32_t next = ParseTiffIfd(0, LoadU32(head + 4, big), c);
    for (int k = 0; next != 0 && k < 10; ++k) next = ParseTiffIfd(0, next, c);
    // What a cut file lacks would otherwise show as another camera, no
    // colour data or a walk that misses its raw IFD.
    if (c.mFileEndsEarly) return kStatusShortRawRead;
    return Cr2WalkDamaged(head, got, big, c) ? kStatusDamagedStructure : 0;
}

// The supported body the model id names (or a test's extra id), with its
// name and colour layout applied; null for any other camera.
const SupportedCanonModel* IdentifyCamera(RawImageContext& c, const std::vector<uint32_t>& extraIds) {
    const size_t modelLength = std::strlen(c.mCameraModel);
    if (modelLength >= 7 && modelLength <= 31) std::strcpy(c.mCameraName, c.mCameraModel + 6);
    const SupportedCanonModel* model = FindSupportedCanonModel(c.mCanonModelId);
    for (uint32_t id : extraIds)
        if (!model && id == c.mCanonModelId) model = &kExtraModel;
    if (model && model->mName) {
        std::memset(c.mCameraName, 0, sizeof c.mCameraName);
        std::strncpy(c.mCameraName, model->mName, sizeof c.mCameraName - 1);
    }
    if (model && model->mForceRggb) c.mCfaPattern = kCfaPatternRggb;
    return model;
}

// The crop of a supported body kept two pixels inside the sensor, the output
// size from it, and a default crop that lies inside the output; false when
// the geometry is unusable.
bool SettleCrop(RawImageContext& c, bool supported) {
    bool geometry = true;
    if (supported) {
        if (c.mCropTop < 2) c.mCropTop = 2;
        if (c.mCropLeft < 2) c.mCropLeft = 2;
        if (c.mSensorWidth >= 2 && c.mCropRight > c.mSensorWidth - 2) c.mCropRight = c.mSensorWidth - 2;
        if (c.mSensorHeight >= 2 && c.mCropBottom > c.mSensorHeight - 2) c.mCropBottom = c.mSensorHeight - 2;
        geometry = GeometryUsable(c);
        if (geometry) {
            c.mOutputWidth = c.mCropRight - c.mCropLeft;
            c.mOutputHeight = c.mCropBottom - c.mCropTop;
        }
    }
    if (c.mDefaultCropWidth == 0 || c.mDefaultCropHeight == 0 ||
        (supported && geometry &&
         (uint64_t(c.mDefaultCropLeft) + c.mDefaultCropWidth > c.mOutputWidth ||
          uint64_t(c.mDefaultCropTop) + c.mDefaultCropHeight > c.mOutputHeight))) {
        c.mDefaultCropLeft = c.mDefaultCropTop = 0;
        c.mDefaultCropWidth = c.mOutputWidth;
        c.mDefaultCropHeight = c.mOutputHeight;
    }
    return geometry;
}

// The XMP packet from the CR3 metadata blocks or the TIFF file.
StatusCode BuildMetadata(RawImageContext& c, const RawLoadOptions& o) {
    const auto build = c.mCmt2Size != 0 ? BuildXmpFromCmtBlocks : BuildXmpFromTiffFile;
    const int xmp = build(c, c.mXmpPacket, !o.preserveExif, o.makeOverride, o.modelOverride, !o.preserveIptcXmp,
                          !o.preserveCameraRawSettings, o.appendKeywords, o.keywords, o.disableLightroomSharpening,
                          o.disableLightroomLuminanceNR, o.disableLightroomColorNR, o.chromaticAberrationCorrection,
                          o.vignettingCorrection, o.translateFilmSimulation);
    return xmp != 0 ? kStatusUnsupportedModel : 0;
}

// Whether the raw data is of a kind DecodeRawData decodes (or refuses by
// its own checks).
bool DecodesRawData(const RawImageContext& c) {
    return c.mCompression == 39321 || c.mCompression == 34714 || (c.mCompression == 1 && c.mSamplesPerPixel == 1);
}

// A TIFF-structured file's raw data into mCfa by its compression.
StatusCode DecodeTiffRawData(RawImageContext& c) {
    if (c.mCompression == 1 && c.mSamplesPerPixel == 1) return ReadUncompressed(c);
    if (c.mCompression == 34714) return ReadLosslessJpeg(c);
    return kStatusUnsupportedCompression;
}

// The raw data into mCfa by its compression.
StatusCode DecodeRawData(RawImageContext& c) {
    if (c.mCompression != 39321) return DecodeTiffRawData(c);
    // LibRaw trusts the box sizes and the tile sizes: the boxes are checked
    // here, the tiles with the raw data they hold.
    StatusCode result = c.mCr3BoxesFit ? 0 : kStatusLibRawFailed;
    if (result != 0 && !c.mCr3BoxesCause.empty()) {
        c.mLogNotes.push_back(c.mCr3BoxesCause);
        c.mCauseNoted = true;
    }
    if (result == 0) result = AllocateCfa(c);
    // LibRaw decodes the loader's copy of the file, not the file: where the
    // data it reads ends early its tile decoder throws on threads where
    // nothing can catch it.
    if (result == 0) result = DecodeCr3RawData(c, c.mFileBytes);
    if (result != 0 && c.mCfa) {
        // Nothing LibRaw did not really decode stays behind as an image.
        primAlignedFree(c.mCfa);
        c.mCfa = nullptr;
        c.mCfaStep = 0;
    }
    return result;
}

// Levels no sensor has (damaged or missing colour data) would make every
// sample black or white: refused before the decode, once the raw data is of
// a kind loading decodes.
bool LevelsRefused(const RawImageContext& c) { return DecodesRawData(c) && !LevelsPlausible(c); }

// Where a CR3's tiles lie, from their headers alone: kStatusShortRawRead for
// tiles past the bytes of the box tree (an "mdat" shorter than its data, a
// file cut), else 0 with how much the decode reads from the sample's start;
// 0 there where the tiles or the tree do not hold, which is the decode's to
// report.
StatusCode PlaceCr3Tiles(const RawImageContext& c, uint64_t* extent) {
    *extent = 0;
    if (!c.mCr3BoxesFit) return 0;
    uint64_t read = 0;
    const StatusCode layout = ReadCrxExtent(c, c.mFileBytes, &read);
    if (layout == kStatusShortRawRead) return layout;
    if (layout == 0) *extent = read;
    return 0;
}

// Pages of the file's copy that a read of the file has yet to write cost it
// more to fault in than the copy itself: the whole pages under `view` are
// faulted in on the budget's threads first, keeping what they hold (a range
// fetched already stays as it is). A thread that cannot start, or a system
// that cannot do it, leaves its part to the read. Under a limit of the
// address space the threads' stacks (kept by the C library once they end)
// would take room the image needs: there the read does it all.
constexpr uint64_t kFaultPage = 4096;
// Only the load's speed rests on this size, and on which parts are faulted.
constexpr uint64_t kLeastFaultShare = uint64_t(1) << 20;

std::atomic<void (*)(uint64_t, uint64_t)> gWatchFaulting{nullptr};

void FaultInCopyPages(const ByteView& view) {
    if (const auto watch = gWatchFaulting.load(std::memory_order_relaxed)) watch(view.Origin(), view.Size());
    if (!view.Data() || AddressSpaceLimited()) return;
    const uint64_t start = uint64_t(reinterpret_cast<uintptr_t>(view.Data()));
    const uint64_t begin = (start + kFaultPage - 1) / kFaultPage * kFaultPage;
    const uint64_t end = (start + view.Size()) / kFaultPage * kFaultPage;
    if (end <= begin) return;
    const uint64_t pages = (end - begin) / kFaultPage;
    const uint64_t shares =
        std::min<uint64_t>(uint64_t(std::max(GetThreadBudget(), 1)), (end - begin) / kLeastFaultShare);
    if (shares < 2) return;
    RunOnThreads(int(shares), [=](int i) {
        const uint64_t from = begin + pages * uint64_t(i) / shares * kFaultPage;
        const uint64_t to = begin + pages * uint64_t(i + 1) / shares * kFaultPage;
        // Populating keeps what a page holds: a part fetched already stays.
        madvise(reinterpret_cast<void*>(uintptr_t(from)), size_t(to - from), MADV_POPULATE_WRITE);
        return 0;
    });
}

// The raw data the decode reads, read into the copy before it starts, so
// that the file may change from here on without reaching the decode: a CR3's
// tiles when its box tree and tiles pass the checks the decode makes (LibRaw
// reads nothing else the box check has not fetched), a CR2's strip as far as
// its image can need it (a lossless-JPEG decode fetches further itself,
// should its data go on).
StatusCode FetchRawData(RawImageContext& c) {
    // Raw data that runs past the end of the file: the file was cut, or is
    // still being copied.
    NoteRangeInFile(c, c.mRawDataOffset, c.mRawDataLength);
    if (c.mFileEndsEarly) return kStatusShortRawRead;
    if (c.mCompression == 39321) {
        uint64_t extent = 0;
        if (StatusCode r = PlaceCr3Tiles(c, &extent)) return r;
        if (extent == 0) return 0;
        FaultInCopyPages(c.mFileBytes.Clamped(c.mRawDataOffset, extent));
        return c.mFileBytes.Fetch(c.mRawDataOffset, extent) ? 0 : kStatusShortRawRead;
    }
    const ByteView strip = c.mFileBytes.Clamped(c.mRawDataOffset, std::min(c.mRawDataLength, MostRawDataBytes(c)));
    FaultInCopyPages(strip);
    return strip.Fetch() ? 0 : kStatusShortRawRead;
}

// A TIFF-structured file's raw data decoded on a thread of its own while
// this thread builds the XMP packet (it holds the stream's lock); serially,
// metadata first, when no thread starts. The metadata's failure is returned
// first, with the image freed.
StatusCode DecodeBesideMetadata(RawImageContext& c, const RawLoadOptions& options) {
    StatusCode decoded = 0;
    StatusCode metadata = 0;
    const int started = RunOnThreads(2, [&](int share) {
        if (share == 0)
            decoded = DecodeTiffRawData(c);
        else
            metadata = BuildMetadata(c, options);
        return 0;
    });
    if (started == kRunOnThreadsStartFailed && (metadata = BuildMetadata(c, options)) == 0)
        decoded = DecodeTiffRawData(c);
    if (metadata != 0) {
        if (c.mCfa) primAlignedFree(c.mCfa);
        c.mCfa = nullptr;
        c.mCfaStep = 0;
        return metadata;
    }
    return decoded;
}

// Parsing, the checks and the decode, on the open file; the caller closes
// it.
StatusCode LoadOpenFile(OpenRawFile& file, RawImageContext& c, const RawLoadOptions& options,
                        const std::vector<uint32_t>& extraIds,
                        const std::function<void(const RawImageContext&)>& beforeDecode) {
    ResetParseState(c);
    if (StatusCode r = ParseContainer(c)) return r;
    SettleWhiteBalance(c);

    const bool canon = strncasecmp(c.mCameraMake, "canon", 5) == 0;
    const SupportedCanonModel* model = IdentifyCamera(c, extraIds);
    const bool geometry = SettleCrop(c, model != nullptr);
    if (!canon || !model || !geometry) return kStatusUnsupportedModel;
    if (options.normaliseLevels && LevelsRefused(c)) return kStatusUnsupportedModel;
    if (c.mNeutralWhiteBalance) c.mLogNotes.emplace_back("no white balance in the file: neutral used");

    if (DecodesRawData(c))
        if (StatusCode r = FetchRawData(c)) return r;
    // LibRaw reads nothing of a CR3 the copy does not hold by now; a CR2's
    // decode may read further, so its file is settled once the load is done.
    if (c.mCompression == 39321 && !file.Settle()) return kStatusShortRawRead;
    if (beforeDecode) beforeDecode(c);
    if (options.needMetadata && c.mCompression != 39321) {
        // The packet and the raw data are independent: a CR2's serial decode
        // (on the file's copy) runs beside the packet's build (on the
        // stream this thread holds locked). A metadata failure still wins,
        // and leaves no image behind, as when it came first.
        return DecodeBesideMetadata(c, options);
    }
    if (options.needMetadata)
        if (StatusCode r = BuildMetadata(c, options)) return r;
    return DecodeRawData(c);
}

// The steps of loading, in order; every way out records its code.
StatusCode Load(const wxString& path, RawImageContext& c, const RawLoadOptions& options) {
    std::vector<uint32_t> extraIds;
    extraIds.swap(tExtraModelIds);
    std::function<void(const RawImageContext&)> beforeDecode;
    beforeDecode.swap(tBeforeDecode);

    if (StatusCode r = ResolvePath(path, c)) return c.mLastError = r;
    c.mKeepMakernote = options.keepMakernote;
    c.mNeedMetadata = options.needMetadata;

    OpenRawFile file(c);
    if (StatusCode r = file.Open()) return c.mLastError = r;
    StatusCode result = LoadOpenFile(file, c, options, extraIds, beforeDecode);
    // A file cut or changed while it was read ends with that, whatever the
    // bytes read before made of it.
    if (!file.Settle() || file.Cut()) {
        result = kStatusShortRawRead;
        ReleaseCfa(c);
    }
    file.Close();
    c.mLastError = result;
    if (result != 0) return result;

    if (options.normaliseLevels) {
        result = NormaliseRawLevels(c);
    } else if (options.shiftTo16Bits) {
        result = ShiftTo16Bits(c);
    }
    return c.mLastError = result;
}

}  // namespace

RawFileProbe ProbeRawFile(const wxString& path) {
    RawImageContext c;
    RawFileProbe probe;
    if (ResolvePath(path, c) != 0) return probe;
    OpenRawFile file(c);
    if (file.Open() != 0) return probe;
    // The container's structure only, as loading walks it: the raw data,
    // which holds most of the file, is never read.
    const StatusCode parsed = ParseContainer(c);
    probe.cr3 = c.mIsCr3;
    // Raw data past the file's end (a file cut, or still being copied) is
    // refused by the load before its image, as it is here.
    if (parsed == 0) NoteRangeInFile(c, c.mRawDataOffset, c.mRawDataLength);
    // A frame only where the load would go on to make its image: a file it
    // refuses before that (no supported body, a geometry it cannot use,
    // levels no sensor has, a CR3 box tree that does not fit or tiles past
    // it) claims no memory. A conversion loads with the levels normalised.
    const bool canon = strncasecmp(c.mCameraMake, "canon", 5) == 0;
    const SupportedCanonModel* model = parsed == 0 ? IdentifyCamera(c, {}) : nullptr;
    uint64_t tiles = 0;
    const bool loads = canon && model && !c.mFileEndsEarly && SettleCrop(c, true) && !LevelsRefused(c) &&
                       (!c.mIsCr3 || c.mCr3BoxesFit) && (c.mCompression != 39321 || PlaceCr3Tiles(c, &tiles) == 0);
    if (loads) {
        probe.sensorWidth = c.mSensorWidth;
        probe.sensorHeight = c.mSensorHeight;
        // The makernote's lens record, fitted by the same parse the load
        // runs (every offset checked there).
        probe.lensWarp = c.mLensWarpModel != nullptr;
        probe.lensVignette = c.mLensVignetteModel != nullptr;
    }
    return probe;
}

const SupportedCanonModel* FindSupportedCanonModel(uint32_t id) {
    for (const SupportedCanonModel& m : kSupportedCanonModels)
        if (m.mModelId == id) return &m;
    return nullptr;
}

void FaultInCopyPagesForTesting(const ByteView& view) { FaultInCopyPages(view); }

void WatchCopyFaultingForTesting(void (*watch)(uint64_t, uint64_t)) { gWatchFaulting.store(watch); }

void AcceptModelIdsForNextLoad(std::vector<uint32_t> ids) { tExtraModelIds = std::move(ids); }

void CallBeforeDecodeInNextLoad(std::function<void(const RawImageContext&)> hook) { tBeforeDecode = std::move(hook); }

StatusCode RearrangeCr2Slices(const uint16_t* decoded, RawImageContext& c) {
    const uint64_t n = c.mCr2Slices[0], first = c.mCr2Slices[1], last = c.mCr2Slices[2];
    const uint64_t w = c.mSensorWidth, h = c.mSensorHeight;
    if (n * first + last != w) return kStatusLjpegBadFrame;
    // Bands of rows on every thread of the budget: the copy is the first
    // touch of the CFA's pages, and each band's pages are its thread's.
    const uint64_t threads = std::min<uint64_t>(uint64_t(std::max(GetThreadBudget(), 1)), std::max<uint64_t>(h, 1));
    auto band = [&](int share) {
        const uint64_t top = h * uint64_t(share) / threads, bottom = h * uint64_t(share + 1) / threads;
        for (uint64_t j = 0; j <= n; ++j) {
            const uint64_t width = j < n ? first : last;
            const uint16_t* from = decoded + j * first * h + top * width;
            for (uint64_t r = top; r < bottom; ++r, from += width)
                std::memcpy(c.mCfa + r * w + j * first, from, size_t(width * 2));
        }
        return 0;
    };
    if (threads > 1 && RunOnThreads(int(threads), band) == 0) return 0;
    // One thread, or one that could not start: every band is done here.
    for (uint64_t i = 0; i < threads; ++i) band(int(i));
    return 0;
}

StatusCode NormaliseRawLevels(RawImageContext& c) {
    const uint16_t black = c.mBlackLevels[0];
    const uint16_t white = c.mWhiteLevels[0];
    if (white <= black) return kStatusUnsupportedModel;
    if (black != 0 || white != 65535) {
        const float factor = float(65535.0 / double(white - black));
        const uint64_t total = uint64_t(c.mSensorWidth) * c.mSensorHeight;
        const uint64_t blocks = (total + kNormaliseBlockSize - 1) / kNormaliseBlockSize;
        // Shares of whole blocks on every thread of the budget (64 at most).
        // A share maps its samples in place, so it must run exactly once: one
        // a thread that could not start left undone runs here.
        constexpr uint64_t kMostShares = 64;
        const uint64_t threads =
            std::min({uint64_t(std::max(GetThreadBudget(), 1)), std::max<uint64_t>(blocks, 1), kMostShares});
        bool done[kMostShares] = {};
        auto share = [&](int which) {
            alignas(64) float work[kNormaliseBlockSize];
            const uint64_t first = blocks * uint64_t(which) / threads, end = blocks * uint64_t(which + 1) / threads;
            for (uint64_t b = first; b < end; ++b) {
                const uint64_t start = b * kNormaliseBlockSize;
                const int32_t n = int32_t(std::min<uint64_t>(total - start, kNormaliseBlockSize));
                uint16_t* block = c.mCfa + start;
                primVecSubConstScaledInPlace16u(black, block, n, 0);
                primVecConvert16uTo32f(block, work, n);
                primVecMulConstInPlace32f(work, n, factor);
                primVecConvert32fTo16u(work, block, n, kPrimRoundHalfAway, 0);
            }
            done[which] = true;
            return 0;
        };
        try {
            if (threads > 1) RunOnThreads(int(threads), share);
        } catch (...) {
            // What did not run runs here.
        }
        for (uint64_t i = 0; i < threads; ++i)
            if (!done[i]) share(int(i));
    }
    for (int i = 0; i < 4; ++i) {
        c.mBlackLevels[i] = 0;
        c.mWhiteLevels[i] = 65535;
    }
    return 0;
}

StatusCode LoadRawImage(const wxString& path, RawImageContext& c, bool needMetadata, bool keepMakernote,
                        bool preserveExif, const wxString& makeOverride, const wxString& modelOverride,
                        bool preserveIptcXmp, bool preserveCameraRawSettings, bool appendKeywords,
                        const wxString& keywords, bool normaliseLevels, bool shiftTo16Bits,
                        bool disableLightroomSharpening, bool disableLightroomLuminanceNR, bool disableLightroomColorNR,
                        bool chromaticAberrationCorrection, bool vignettingCorrection, bool translateFilmSimulation) {
    RawLoadOptions options;
    options.needMetadata = needMetadata;
    options.keepMakernote = keepMakernote;
    options.preserveExif = preserveExif;
    options.makeOverride = makeOverride;
    options.modelOverride = modelOverride;
    options.preserveIptcXmp = preserveIptcXmp;
    options.preserveCameraRawSettings = preserveCameraRawSettings;
    options.appendKeywords = appendKeywords;
    options.keywords = keywords;
    options.normaliseLevels = normaliseLevels;
    options.shiftTo16Bits = shiftTo16Bits;
    options.disableLightroomSharpening = disableLightroomSharpening;
    options.disableLightroomLuminanceNR = disableLightroomLuminanceNR;
    options.disableLightroomColorNR = disableLightroomColorNR;
    options.chromaticAberrationCorrection = chromaticAberrationCorrection;
    options.vignettingCorrection = vignettingCorrection;
    options.translateFilmSimulation = translateFilmSimulation;
    return Load(path, c, options);
}
