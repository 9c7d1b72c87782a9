// The one way the raw-file parsers read bytes: a bounded view of bytes in
// memory that knows its byte order and where it starts in the file. Every
// read is checked against the view's own bounds in 64-bit arithmetic; one
// that does not fit yields zeros and fails the view, so that a parser can
// read like the format it parses and no offset or count from the file
// reaches memory unchecked. A parser hands each structure it finds (an IFD
// entry's data, a makernote, a box, a record) to its reader as a sub-view, so
// that reader cannot reach past it. A view of a file's copy (FileBytes)
// copies what a read needs from the file first: the file costs what its
// readers touch, not its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

class FileCopy;

inline constexpr uint16_t kBigEndianMark = 0x4d4d;     // "MM"
inline constexpr uint16_t kLittleEndianMark = 0x4949;  // "II"

inline uint16_t LoadBigEndian16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint16_t LoadLittleEndian16(const uint8_t* p) { return uint16_t(p[1] << 8 | p[0]); }
inline uint32_t LoadBigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t LoadLittleEndian32(const uint8_t* p) {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline uint16_t LoadU16(const uint8_t* p, bool bigEndian) {
    return bigEndian ? LoadBigEndian16(p) : LoadLittleEndian16(p);
}
inline uint32_t LoadU32(const uint8_t* p, bool bigEndian) {
    return bigEndian ? LoadBigEndian32(p) : LoadLittleEndian32(p);
}

class ByteView {
public:
    ByteView() = default;
    // byteOrder 0x4d4d reads big-endian; any other value little-endian.
    ByteView(const uint8_t* data, uint64_t size, uint16_t byteOrder = kLittleEndianMark, uint64_t origin = 0)
        : mData(data), mSize(data ? size : 0), mOrigin(origin), mBigEndian(byteOrder == kBigEndianMark) {}

    // For a view of a file's copy, only what was fetched (Fetch, or a read)
    // holds the file's bytes: a reader of Data() fetches what it reads first.
    const uint8_t* Data() const { return mData; }
    uint64_t Size() const { return mSize; }
    // Where the first byte lies in the outermost view (the file).
    uint64_t Origin() const { return mOrigin; }
    bool BigEndian() const { return mBigEndian; }
    void SetByteOrder(uint16_t byteOrder) { mBigEndian = byteOrder == kBigEndianMark; }
    ByteView WithByteOrder(uint16_t byteOrder) const {
        ByteView v = *this;
        v.SetByteOrder(byteOrder);
        v.mOk = true;
        return v;
    }

    // False once a read or sub-view since the last ClearFailure did not fit.
    bool Ok() const { return mOk; }
    void ClearFailure() { mOk = true; }

    // True when length bytes from offset lie inside the view.
    bool Holds(uint64_t offset, uint64_t length) const { return offset <= mSize && length <= mSize - offset; }

    // The length bytes from offset as a view of their own (same byte order);
    // an empty view that has failed when they do not lie inside.
    ByteView Sub(uint64_t offset, uint64_t length) const {
        if (!Holds(offset, length)) {
            ByteView failed;
            failed.mBigEndian = mBigEndian;
            failed.mOk = false;
            return failed;
        }
        return Part(offset, length);
    }
    // From offset to the end of the view.
    ByteView From(uint64_t offset) const { return Sub(offset, offset <= mSize ? mSize - offset : 0); }
    // As much of length bytes from offset as the view holds (for records the
    // end of the file may cut); never fails.
    ByteView Clamped(uint64_t offset, uint64_t length) const {
        if (offset > mSize) offset = mSize;
        if (length > mSize - offset) length = mSize - offset;
        return Part(offset, length);
    }

    // Whether the length bytes from offset lie inside the view and can be
    // read through Data() (fetched from the file, for a view of a file's
    // copy); a failure when not.
    bool Fetch(uint64_t offset, uint64_t length) const;
    // The whole view.
    bool Fetch() const { return Fetch(0, mSize); }
    // The parts of the view (offset, length; in order, apart) that hold the
    // file's bytes: all of it for bytes in memory, what was fetched so far of
    // a file's copy. Anything else Data() reaches of a copy is not the file's
    // (whatever its pages held before, another file's bytes or pixels).
    std::vector<std::pair<uint64_t, uint64_t>> FetchedParts() const;

    // The length bytes from offset, or null (and a failure) when outside
    // (or, for a file's copy, when the file no longer holds them).
    const uint8_t* Bytes(uint64_t offset, uint64_t length) const {
        if (Holds(offset, length) && (!mCopy || Fetch(offset, length))) return mData + offset;
        Fail();
        return nullptr;
    }
    // Whole reads or nothing: a read that does not fit yields zeros.
    bool Read(uint64_t offset, void* destination, size_t length) const;
    uint8_t U8(uint64_t offset) const {
        const uint8_t* p = Bytes(offset, 1);
        return p ? *p : 0;
    }
    uint16_t U16(uint64_t offset) const {
        const uint8_t* p = Bytes(offset, 2);
        return p ? LoadU16(p, mBigEndian) : 0;
    }
    uint32_t U32(uint64_t offset) const {
        const uint8_t* p = Bytes(offset, 4);
        return p ? LoadU32(p, mBigEndian) : 0;
    }

    // Values of a 4-byte TIFF value field, in the view's byte order.
    uint16_t U16At(const uint8_t* bytes) const { return LoadU16(bytes, mBigEndian); }
    uint32_t U32At(const uint8_t* bytes) const { return LoadU32(bytes, mBigEndian); }

private:
    friend class FileBytes;

    void Fail() const { mOk = false; }
    // The length bytes from offset, known to lie inside.
    ByteView Part(uint64_t offset, uint64_t length) const {
        ByteView v(mData + offset, length, mBigEndian ? kBigEndianMark : kLittleEndianMark, mOrigin + offset);
        v.mCopy = mCopy;
        return v;
    }

    const uint8_t* mData = nullptr;
    uint64_t mSize = 0;
    uint64_t mOrigin = 0;
    FileCopy* mCopy = nullptr;  // the file's copy the view lies in; null: bytes in memory
    bool mBigEndian = false;
    mutable bool mOk = true;  // reads of a const view still record their failure
};

// The bytes of an open regular file, copied into memory of their own (pread)
// as readers first need them and kept for as long as the object lives: what
// the parsers and decoders read cannot change or vanish under them when the
// file is cut or rewritten meanwhile (a mapping of a file cut shorter raises
// SIGBUS in the reader). Address space for the whole file is reserved at
// once, but only the pages a reader fetches are read and take memory, so a
// file costs what its structure points at, never its size: a tail of any
// length that nothing points into is never read. None for anything but a
// regular file. Leaves the stream's position alone; reads need the stream
// open.
class FileBytes {
public:
    FileBytes();
    explicit FileBytes(std::FILE* file);
    ~FileBytes();
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    ByteView View(uint16_t byteOrder = kLittleEndianMark) const;
    // The file's size when it was opened.
    uint64_t Size() const;
    // True once a fetch found the file shorter than that: it was cut while
    // it was read, and what lay past the cut was never read.
    bool Cut() const;
    // Whether the file still holds, wherever the copy read it, what the copy
    // holds: every range read is read from the file again (in parts, into
    // one buffer) and compared. A change no size or time shows (a write
    // through a shared mapping of the file) shows here. False once a range
    // differs or the file no longer holds it; a match is compared again only
    // once the copy has read more.
    bool SameAsFile() const;
    // True when no address space could be had for the bytes; View() is empty.
    bool NoMemory() const { return mNoMemory; }
    // Gives the bytes up; the object holds none afterwards.
    void Release();

private:
    std::unique_ptr<FileCopy> mCopy;  // on the heap: views point at it
    bool mNoMemory = false;
};
