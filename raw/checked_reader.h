// The one reader every raw-file parser goes through. It knows the file's
// length, checks each seek and read against it in 64-bit arithmetic, and turns
// anything out of range into zeros and a sticky failure, so that a parser can
// read like the format it parses and no offset or count from the file reaches
// memory unchecked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

class CheckedReader {
public:
    // byteOrder 0x4d4d reads big-endian; any other value little-endian.
    CheckedReader(std::FILE* file, uint64_t fileSize, uint16_t byteOrder)
        : mFile(file), mSize(fileSize), mBigEndian(byteOrder == 0x4d4d) {}

    uint64_t Size() const { return mSize; }
    uint64_t Position() const { return mPos; }
    // False once any seek or read since the last ClearFailure has failed.
    bool Ok() const { return mOk; }
    void ClearFailure() { mOk = true; }
    bool BigEndian() const { return mBigEndian; }
    void SetByteOrder(uint16_t byteOrder) { mBigEndian = byteOrder == 0x4d4d; }

    // True when length bytes from offset lie inside the file.
    bool Fits(uint64_t offset, uint64_t length) const { return offset <= mSize && length <= mSize - offset; }
    // Bytes between the position and the end of the file.
    uint64_t Remaining() const { return mPos <= mSize ? mSize - mPos : 0; }

    // Moves to offset (the file's end included); false, and a failure, when
    // the offset lies past the end or the stream refuses. A nested parser or
    // record reader may move the stream: callers seek again after one.
    bool Seek(uint64_t offset);
    bool Skip(uint64_t length) { return Fits(mPos, length) ? Seek(mPos + length) : Fail(); }

    // Whole reads or nothing: a read past the end yields zeros.
    bool Read(void* destination, size_t length);
    uint8_t U8();
    uint16_t U16();
    uint32_t U32();

    // Values of a 4-byte TIFF value field, in the reader's byte order.
    uint16_t U16At(const uint8_t* bytes) const;
    uint32_t U32At(const uint8_t* bytes) const;

private:
    bool Fail() {
        mOk = false;
        return false;
    }

    std::FILE* mFile;
    uint64_t mSize;
    uint64_t mPos = 0;
    bool mBigEndian;
    bool mOk = true;
    bool mSynced = false;  // the stream stands at mPos
};
