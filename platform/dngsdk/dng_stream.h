// Buffered, byte-order aware streams. Writes may land anywhere, also behind
// the current end (the writer puts the data before the header); the bytes
// between stay zero.
#pragma once

#include <memory>
#include <vector>

#include "platform/dngsdk/dng_memory.h"
#include "platform/dngsdk/dng_types.h"

class dng_abort_sniffer;

class dng_stream {
public:
    static constexpr uint32 kDefaultBufferSize = 64 * 1024;

    explicit dng_stream(dng_abort_sniffer* sniffer = nullptr, uint32 bufferSize = kDefaultBufferSize);
    dng_stream(const dng_stream&) = delete;
    dng_stream& operator=(const dng_stream&) = delete;
    // Unflushed data are dropped: the owner flushes and checks for errors.
    virtual ~dng_stream();

    dng_abort_sniffer* Sniffer() const { return fSniffer; }

    bool SwapBytes() const { return fSwapBytes; }
    bool BigEndian() const { return fSwapBytes; }  // the host is little-endian
    bool LittleEndian() const { return !fSwapBytes; }
    void SetBigEndian(bool big = true) { fSwapBytes = big; }
    void SetLittleEndian(bool little = true) { fSwapBytes = !little; }

    uint64 Position() const { return fPosition; }
    void SetReadPosition(uint64 offset) { fPosition = offset; }
    void SetWritePosition(uint64 offset) { fPosition = offset; }
    void Skip(uint64 delta) { fPosition += delta; }

    // Bytes in the stream, counting data still in the buffer.
    uint64 Length();
    // Flushes, then truncates or extends the underlying storage. A length
    // that does not change is not passed on: storages without a way to
    // resize themselves (a file stream) are then never asked to.
    void SetLength(uint64 length);
    // Hands the buffered data to DoWrite.
    void Flush();

    // Reading past the end throws 100009.
    void Get(void* data, uint32 count);
    void Put(const void* data, uint32 count);
    void PutZeros(uint64 count);
    // A zero byte when the position is odd.
    void PadAlign2();
    void PadAlign4();

    uint8 Get_uint8();
    uint16 Get_uint16();
    uint32 Get_uint32();
    uint64 Get_uint64();
    int8 Get_int8() { return int8(Get_uint8()); }
    int16 Get_int16() { return int16(Get_uint16()); }
    int32 Get_int32() { return int32(Get_uint32()); }
    int64 Get_int64() { return int64(Get_uint64()); }
    real32 Get_real32();
    real64 Get_real64();

    void Put_uint8(uint8 x) { Put(&x, 1); }
    void Put_uint16(uint16 x);
    void Put_uint32(uint32 x);
    void Put_uint64(uint64 x);
    void Put_int8(int8 x) { Put_uint8(uint8(x)); }
    void Put_int16(int16 x) { Put_uint16(uint16(x)); }
    void Put_int32(int32 x) { Put_uint32(uint32(x)); }
    void Put_int64(int64 x) { Put_uint64(uint64(x)); }
    void Put_real32(real32 x);
    void Put_real64(real64 x);

    // The whole stream as one block (it must fit 32-bit sizes); the position
    // is kept.
    std::unique_ptr<dng_memory_block> AsMemoryBlock(dng_memory_allocator& allocator);
    // `count` bytes from this stream's position to dst's position.
    void CopyToStream(dng_stream& dst, uint64 count);

protected:
    // The storage behind the buffer. The defaults fail: a stream without
    // storage has length 0, cannot be read (100009), written or resized (100010).
    virtual uint64 DoGetLength();
    virtual void DoRead(void* data, uint32 count, uint64 offset);
    virtual void DoSetLength(uint64 length);
    virtual void DoWrite(const void* data, uint32 count, uint64 offset);

private:
    dng_abort_sniffer* fSniffer;
    bool fSwapBytes = false;
    uint64 fPosition = 0;

    bool fHaveLength = false;
    uint64 fLength = 0;      // the storage's length when last asked
    uint64 fWrittenEnd = 0;  // end of the furthest byte put

    std::vector<uint8> fBuffer;
    uint64 fBufferStart = 0;
    uint64 fBufferEnd = 0;  // valid (or dirty) bytes [start, end)
    bool fBufferDirty = false;
};

// A stream in memory, held in pages of the allocator.
class dng_memory_stream : public dng_stream {
public:
    explicit dng_memory_stream(dng_memory_allocator& allocator, dng_abort_sniffer* sniffer = nullptr,
                               uint32 pageSize = 64 * 1024);

protected:
    uint64 DoGetLength() override { return fMemoryLength; }
    void DoRead(void* data, uint32 count, uint64 offset) override;
    void DoSetLength(uint64 length) override;
    void DoWrite(const void* data, uint32 count, uint64 offset) override;

private:
    void Reserve(uint64 length);

    dng_memory_allocator& fAllocator;
    uint32 fPageSize;
    std::vector<std::unique_ptr<dng_memory_block>> fPages;
    uint64 fMemoryLength = 0;
};
