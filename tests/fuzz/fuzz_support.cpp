#include "tests/fuzz/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/lens_models.h"
#include "platform/xmp/xmp_error.h"
#include "platform/xmp/xmp_init.h"
#include "raw/raw_loader.h"

void FuzzInvariantFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, what);
    std::abort();
}

void FuzzInitialise() {
    static const bool started = [] {
        try {
            InitializeXmpToolkit();
            return true;
        } catch (const XMP_Error&) {
            return false;
        }
    }();
    if (!started) std::fprintf(stderr, "fuzz: the XMP toolkit did not start\n");
}

MemoryFile::MemoryFile(const uint8_t* data, size_t size) {
    mFd = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (mFd < 0) return;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(mFd, data + done, size - done);
        if (n <= 0) {
            close(mFd);
            mFd = -1;
            return;
        }
        done += size_t(n);
    }
    mPath = "/proc/self/fd/" + std::to_string(mFd);
}

MemoryFile::~MemoryFile() {
    if (mFd >= 0) close(mFd);
}

StatusCode FuzzLoad(const std::string& path, RawImageContext& context, bool metadata) {
    // As a job calls it with the default options: the makernote kept, the
    // samples shifted to 16 bits, the reader's own sharpening and noise
    // reduction turned off.
    return LoadRawImage(path, context, metadata, true, true, "", "", true, true, false, "", true, true, true, true,
                        true, true, true, false);
}

bool IsLoaderCode(StatusCode code) {
    switch (code) {
        case 0:
        case kStatusOutOfMemory:
        case kStatusFileMissing:
        case kStatusOpenFailed:
        case kStatusUnsupportedModel:
        case kStatusShortRawRead:
        case kStatusUnsupportedBits:
        case kStatusUnsupportedCompression:
        case kStatusDamagedStructure:
        case kStatusLjpegNoMemory:
        case kStatusLjpegNoInputBuffer:
        case kStatusLjpegBadFrame:
        case kStatusLjpegBadScan:
        case kStatusLjpegNoTable:
        case kStatusLjpegBadData:
        case kStatusLibRawFailed:
        case kStatusCrxDataDamaged:
        case kStatusCrxKindUnsupported: return true;
        default: return false;
    }
}

bool LensModelsFinite(const RawImageContext& c) {
    if (const LensWarpModel* w = c.mLensWarpModel) {
        for (const auto& plane : w->mRadial)
            for (double k : plane)
                if (!std::isfinite(k)) return false;
        for (const auto& plane : w->mTangential)
            for (double k : plane)
                if (!std::isfinite(k)) return false;
        if (!std::isfinite(w->mCenterX) || !std::isfinite(w->mCenterY)) return false;
    }
    if (const LensVignetteModel* v = c.mLensVignetteModel) {
        for (double k : v->mParams)
            if (!std::isfinite(k)) return false;
        if (!std::isfinite(v->mCenterX) || !std::isfinite(v->mCenterY)) return false;
    }
    return std::isfinite(c.mLensScale);
}

bool WhiteBalanceUsable(const RawImageContext& c) {
    for (const float* triple : {c.mAsShotWhiteBalance, c.mWhiteBalance2})
        for (int i = 0; i < 3; ++i)
            if (!std::isfinite(triple[i]) || !(triple[i] > 0.0f)) return false;
    return true;
}
