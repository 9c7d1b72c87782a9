// The file I/O the XMP file layer reads through. The client supplies the
// object; the layer never opens files itself.
#pragma once

#include <cstdint>

class XMP_IO {
public:
    // Seek modes: 1 from the current position, 2 from the end, any other
    // value from the start.
    static constexpr int32_t kSeekFromStart = 0;
    static constexpr int32_t kSeekFromCurrent = 1;
    static constexpr int32_t kSeekFromEnd = 2;

    // Up to count bytes from the current position; the number delivered.
    virtual uint32_t Read(void* buffer, uint32_t count, bool readAll = false) = 0;
    virtual void Write(const void* buffer, uint32_t count) = 0;
    // The new position.
    virtual int64_t Seek(int64_t offset, int32_t mode) = 0;
    virtual int64_t Length() = 0;
    virtual void Truncate(int64_t length) = 0;
    virtual XMP_IO* DeriveTemp() = 0;
    virtual void AbsorbTemp() = 0;
    virtual void DeleteTemp() = 0;
    virtual ~XMP_IO() = default;
};
