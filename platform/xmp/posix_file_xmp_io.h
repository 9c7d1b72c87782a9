// Read-only XMP_IO over a window of a C stdio stream that someone else
// opened: byte 0 of the window is the stream's start offset.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/xmp/xmp_io.h"

class KV_PosixFile_XMP_IO : public XMP_IO {
public:
    // A null stream throws id 9. The stream's lock is taken when it is free
    // (never waited for); the window ends at the stream's end.
    KV_PosixFile_XMP_IO(std::FILE* stream, int64_t startOffset, bool ownsStream);
    KV_PosixFile_XMP_IO(const KV_PosixFile_XMP_IO&) = delete;
    KV_PosixFile_XMP_IO& operator=(const KV_PosixFile_XMP_IO&) = delete;

    uint32_t Read(void* buffer, uint32_t count, bool readAll = false) override;
    void Write(const void* buffer, uint32_t count) override;
    int64_t Seek(int64_t offset, int32_t mode) override;
    int64_t Length() override;
    void Truncate(int64_t length) override;
    XMP_IO* DeriveTemp() override;
    void AbsorbTemp() override;
    void DeleteTemp() override;
    // Releases the lock when it was taken, then closes an owned stream.
    ~KV_PosixFile_XMP_IO() override;

    bool IsLocked() const { return mLocked; }
    int64_t Position() const { return mPosition; }

private:
    std::FILE* mStream;
    bool mOwnsStream;
    bool mLocked = false;
    int64_t mPosition = 0;  // from the start offset
    int64_t mStartOffset;
    int64_t mLength = 0;  // the stream's length at construction less the start offset
};
