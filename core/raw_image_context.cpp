/*
 * Tears down an image record's buffers and models. The destructor goes through the same helpers a
 * stage may call earlier to drop a buffer. They null what they release, so the later pass finds
 * nothing left to free.
 */
#include "core/raw_image_context.h"

#include <cstdlib>

#include "prims/core/prim_core.h"

RawImageContext::RawImageContext() = default;

RawImageContext::~RawImageContext() {
    ReleaseIfds(*this);
    if (mLensVignetteModel) {
        std::free(mLensVignetteModel);
        mLensVignetteModel = nullptr;
    }
    if (mLensWarpModel) {
        std::free(mLensWarpModel);
        mLensWarpModel = nullptr;
    }
    for (int32_t*& table : mOutputLuts) {
        if (!table) continue;
        primAlignedFree(table);
        table = nullptr;
    }
    ReleaseFloatPlanes(*this);
    ReleaseRgb(*this);
    ReleaseCfa(*this);
    std::string().swap(mXmpPacket);
    if (mMakernote) {
        std::free(mMakernote);
        mMakernote = nullptr;
    }
    mPath.clear();
}

void ReleaseIfds(RawImageContext& context) {
    // By reference, so that nulling reaches the slot itself; the whole array is scanned, whatever
    // mIfdCount says.
    for (TiffIfdRecord*& ifd : context.mIfds) {
        if (!ifd) continue;
        // The arrays go first, since their pointers are read from the record.
        std::free(ifd->mStripOffsets);
        std::free(ifd->mStripByteCounts);
        std::free(ifd);
        ifd = nullptr;
    }
    context.mIfdCount = 0;
}

void ReleaseCfa(RawImageContext& context) {
    primAlignedFree(context.mCfa);
    context.mCfa = nullptr;
}

void ReleaseFloatPlanes(RawImageContext& context) {
    for (float** set : {context.mPlanesA, context.mPlanesB})
        for (int i = 0; i < 3; ++i) {
            if (!set[i]) continue;
            primFree(set[i]);
            set[i] = nullptr;
        }
}

void ReleaseRgb(RawImageContext& context) {
    primAlignedFree(context.mRgb);
    context.mRgb = nullptr;
}

// rgb must not be the block already held: that one is released before the pointer is stored.
void ReplaceRgb(RawImageContext& context, uint16_t* rgb) {
    ReleaseRgb(context);
    context.mRgb = rgb;
}
