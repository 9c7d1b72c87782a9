// Read-only XMP_IO over a block of memory. It has no constructor of its own:
// whoever makes one fills every field.
#pragma once

#include <cstdint>

#include "platform/xmp/xmp_io.h"

class KV_MemoryBuffer_XMP_IO : public XMP_IO {
public:
    uint32_t Read(void* buffer, uint32_t count, bool readAll = false) override;
    void Write(const void* buffer, uint32_t count) override;
    int64_t Seek(int64_t offset, int32_t mode) override;
    int64_t Length() override;
    void Truncate(int64_t length) override;
    XMP_IO* DeriveTemp() override;
    void AbsorbTemp() override;
    void DeleteTemp() override;
    // Frees the buffer with the C library when it is owned.
    ~KV_MemoryBuffer_XMP_IO() override;
    KV_MemoryBuffer_XMP_IO() = default;
    KV_MemoryBuffer_XMP_IO(const KV_MemoryBuffer_XMP_IO&) = delete;
    KV_MemoryBuffer_XMP_IO& operator=(const KV_MemoryBuffer_XMP_IO&) = delete;

    bool mOwnsBuffer = false;
    uint8_t* mBuffer = nullptr;
    int64_t mPosition = 0;
    int64_t mBaseOffset = 0;  // the buffer index of the window's byte 0
    int64_t mLength = 0;
};
