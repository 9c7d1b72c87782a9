#include "platform/xmp/xmp_files.h"

#include "platform/xmp/tiff_metadata_import.h"
#include "platform/xmp/xmp_error_ids.h"

template <class tStringObj>
bool TXMPFiles<tStringObj>::Initialize() {
    return TXMPMeta<tStringObj>::Initialize();
}

template <class tStringObj>
void TXMPFiles<tStringObj>::Terminate() {
    TXMPMeta<tStringObj>::Terminate();
}

template <class tStringObj>
bool TXMPFiles<tStringObj>::OpenFile(XMP_IO* clientIO, uint32_t format, uint32_t openFlags) {
    if (!clientIO) throw XMP_Error(kXmpErrBadParam, "Null client XMP_IO");
    if (openFlags & ~kXmpOpenForRead) throw XMP_Error(kXmpErrUnimplemented, "Files open only for reading");
    CloseFile();
    if (format != kXmpTiffFile) return false;
    if (!ImportTiffMetadata(*clientIO, mMeta, &mSkippedPacket)) {
        mMeta.Erase();
        return false;
    }
    mIO = clientIO;
    mFound = !mMeta.IsEmpty();
    return true;
}

template <class tStringObj>
bool TXMPFiles<tStringObj>::GetXMP(TXMPMeta<tStringObj>* meta) {
    if (meta) meta->Erase();
    if (!mIO) return false;
    if (meta && mFound) *meta = mMeta;
    return mFound;
}

template <class tStringObj>
void TXMPFiles<tStringObj>::CloseFile(uint32_t /*closeFlags*/) {
    mIO = nullptr;
    mFound = false;
    mMeta.Erase();
    mSkippedPacket.clear();
}

template class TXMPFiles<std::string>;
