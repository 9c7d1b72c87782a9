// The XMP file layer: metadata read from a client's XMP_IO by a file-format
// handler (TIFF only). One object serves several files in turn.
#pragma once

#include <cstdint>
#include <string>

#include "platform/xmp/xmp_io.h"
#include "platform/xmp/xmp_meta.h"

inline constexpr uint32_t kXmpTiffFile = 0x54494646;  // 'TIFF'
inline constexpr uint32_t kXmpOpenForRead = 0x01;

template <class tStringObj>
class TXMPFiles {
public:
    // The file layer's process-wide start and end (the same counted toolkit
    // start as TXMPMeta's).
    static bool Initialize();
    static void Terminate();

    TXMPFiles() = default;
    TXMPFiles(const TXMPFiles&) = delete;
    TXMPFiles& operator=(const TXMPFiles&) = delete;
    ~TXMPFiles() = default;

    // Reads the client's stream (not owned; it must outlive CloseFile) as the
    // given format, read only. False when the format is not handled or the
    // stream is not of it. A file still open is closed first.
    bool OpenFile(XMP_IO* clientIO, uint32_t format, uint32_t openFlags = 0);
    // Empties meta, then fills it with the open file's XMP; whether there was
    // any metadata.
    bool GetXMP(TXMPMeta<tStringObj>* meta);
    void CloseFile(uint32_t closeFlags = 0);
    // Why the open file's own packet was left out (a limit of
    // xmp_packet_check.h, or why it does not parse); empty when it was not.
    const std::string& SkippedPacket() const { return mSkippedPacket; }

private:
    XMP_IO* mIO = nullptr;
    TXMPMeta<tStringObj> mMeta;
    bool mFound = false;
    std::string mSkippedPacket;
};

using SXMPFiles = TXMPFiles<std::string>;

extern template class TXMPFiles<std::string>;
