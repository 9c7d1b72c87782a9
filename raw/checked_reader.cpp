/*
 * Reads bytes at the position kept in mPos, seeking there first whenever mSynced is false, as it
 * is before the first read. The integer readers assemble what Read fetched in the current byte
 * order. A failed one returns 0, which only Ok() tells from a stored zero.
 */
#include "raw/checked_reader.h"

#include <sys/types.h>

#include <cstring>
#include <limits>

bool CheckedReader::Seek(uint64_t offset) {
    // A larger offset would not survive the cast to off_t.
    if (!mFile || offset > mSize || offset > uint64_t(std::numeric_limits<off_t>::max())) return Fail();
    if (fseeko(mFile, static_cast<off_t>(offset), SEEK_SET) != 0) {
        mSynced = false;
        return Fail();
    }
    mPos = offset;
    mSynced = true;
    return true;
}

bool CheckedReader::Read(void* destination, size_t length) {
    if (length == 0) return true;
    // At position 8 of 10 bytes, a 4-byte read fails and mPos stays 8.
    if (!mFile || !Fits(mPos, length)) {
        std::memset(destination, 0, length);
        return Fail();
    }
    // After a failed seek or read the stream's position is unknown.
    if (!mSynced && !Seek(mPos)) {
        std::memset(destination, 0, length);
        return false;
    }
    const size_t got = std::fread(destination, 1, length, mFile);
    if (got != length) {
        // The file shrank under us: what is left of the read is zeros and
        // nothing after it can be trusted.
        std::memset(static_cast<uint8_t*>(destination) + got, 0, length - got);
        // Later non-empty reads now fail until a Seek moves back.
        mPos = mSize;
        mSynced = false;
        return Fail();
    }
    mPos += length;
    return true;
}

uint8_t CheckedReader::U8() {
    uint8_t b = 0;
    Read(&b, 1);
    return b;
}

uint16_t CheckedReader::U16() {
    uint8_t b[2];
    Read(b, 2);
    return U16At(b);
}

uint32_t CheckedReader::U32() {
    uint8_t b[4];
    Read(b, 4);
    return U32At(b);
}

uint16_t CheckedReader::U16At(const uint8_t* b) const {
    return mBigEndian ? uint16_t(b[0] << 8 | b[1]) : uint16_t(b[1] << 8 | b[0]);
}

uint32_t CheckedReader::U32At(const uint8_t* b) const {
    // Widened before shifting: 0x80 << 24 overflows a signed int.
    return mBigEndian ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]
                      : uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
}
