#include "platform/dngsdk/dng_stream.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/dngsdk/dng_abort_sniffer.h"

static_assert(std::endian::native == std::endian::little, "the layer assumes a little-endian host");

dng_stream::dng_stream(dng_abort_sniffer* sniffer, uint32 bufferSize)
    : fSniffer(sniffer), fBuffer(std::max<uint32>(bufferSize, 16)) {}

dng_stream::~dng_stream() = default;

uint64 dng_stream::DoGetLength() { return 0; }

void dng_stream::DoRead(void*, uint32, uint64) { ThrowDngError(kDngErrorReadFile); }

void dng_stream::DoSetLength(uint64) { ThrowDngError(kDngErrorWriteFile); }

void dng_stream::DoWrite(const void*, uint32, uint64) { ThrowDngError(kDngErrorWriteFile); }

uint64 dng_stream::Length() {
    if (!fHaveLength) {
        fLength = DoGetLength();
        fHaveLength = true;
    }
    return std::max(fLength, fWrittenEnd);
}

void dng_stream::SetLength(uint64 length) {
    Flush();
    if (length == Length()) return;
    DoSetLength(length);
    fLength = length;
    fHaveLength = true;
    fWrittenEnd = std::min(fWrittenEnd, length);
    fBufferStart = fBufferEnd = 0;  // the cache may hold bytes cut off
}

void dng_stream::Flush() {
    if (!fBufferDirty) return;
    // Marked clean first: a failing write is reported once, not again from
    // every later call.
    fBufferDirty = false;
    const uint64 start = fBufferStart;
    const uint32 count = uint32(fBufferEnd - fBufferStart);
    fBufferEnd = fBufferStart;
    dng_abort_sniffer::SniffForAbort(fSniffer);
    DoWrite(fBuffer.data(), count, start);
    fBufferEnd = start + count;  // what was written stays as a read cache
}

void dng_stream::Get(void* data, uint32 count) {
    if (count == 0) return;
    const uint64 pos = fPosition;
    if (pos + count < pos || pos + count > Length()) ThrowDngError(kDngErrorReadFile);
    if (fBufferDirty) Flush();
    if (pos >= fBufferStart && pos + count <= fBufferEnd) {
        std::memcpy(data, fBuffer.data() + (pos - fBufferStart), count);
    } else if (count >= fBuffer.size()) {
        DoRead(data, count, pos);
    } else {
        fBufferStart = pos;
        fBufferEnd = pos;
        const uint64 end = std::min<uint64>(pos + fBuffer.size(), Length());
        DoRead(fBuffer.data(), uint32(end - pos), pos);
        fBufferEnd = end;
        std::memcpy(data, fBuffer.data(), count);
    }
    fPosition = pos + count;
}

void dng_stream::Put(const void* data, uint32 count) {
    if (count == 0) return;
    const uint64 pos = fPosition;
    const uint64 capacity = fBuffer.size();
    if (fBufferDirty && (pos < fBufferStart || pos > fBufferEnd || pos + count > fBufferStart + capacity)) Flush();
    if (!fBufferDirty) {
        if (count >= capacity) {
            fBufferStart = fBufferEnd = 0;  // drop a read cache the write may overlap
            dng_abort_sniffer::SniffForAbort(fSniffer);
            DoWrite(data, count, pos);
            fPosition = pos + count;
            fWrittenEnd = std::max(fWrittenEnd, fPosition);
            return;
        }
        fBufferStart = fBufferEnd = pos;
        fBufferDirty = true;
    }
    std::memcpy(fBuffer.data() + (pos - fBufferStart), data, count);
    fBufferEnd = std::max(fBufferEnd, pos + count);
    fPosition = pos + count;
    fWrittenEnd = std::max(fWrittenEnd, fPosition);
}

void dng_stream::PutZeros(uint64 count) {
    static const uint8 zeros[4096] = {};
    while (count) {
        const uint32 n = uint32(std::min<uint64>(count, sizeof zeros));
        Put(zeros, n);
        count -= n;
    }
}

void dng_stream::PadAlign2() {
    if (fPosition & 1) Put_uint8(0);
}

void dng_stream::PadAlign4() {
    if (fPosition & 3) PutZeros(4 - (fPosition & 3));
}

uint8 dng_stream::Get_uint8() {
    uint8 x;
    Get(&x, 1);
    return x;
}

uint16 dng_stream::Get_uint16() {
    uint16 x;
    Get(&x, 2);
    return fSwapBytes ? __builtin_bswap16(x) : x;
}

uint32 dng_stream::Get_uint32() {
    uint32 x;
    Get(&x, 4);
    return fSwapBytes ? __builtin_bswap32(x) : x;
}

uint64 dng_stream::Get_uint64() {
    uint64 x;
    Get(&x, 8);
    return fSwapBytes ? __builtin_bswap64(x) : x;
}

real32 dng_stream::Get_real32() { return std::bit_cast<real32>(Get_uint32()); }

real64 dng_stream::Get_real64() { return std::bit_cast<real64>(Get_uint64()); }

void dng_stream::Put_uint16(uint16 x) {
    if (fSwapBytes) x = __builtin_bswap16(x);
    Put(&x, 2);
}

void dng_stream::Put_uint32(uint32 x) {
    if (fSwapBytes) x = __builtin_bswap32(x);
    Put(&x, 4);
}

void dng_stream::Put_uint64(uint64 x) {
    if (fSwapBytes) x = __builtin_bswap64(x);
    Put(&x, 8);
}

void dng_stream::Put_real32(real32 x) { Put_uint32(std::bit_cast<uint32>(x)); }

void dng_stream::Put_real64(real64 x) { Put_uint64(std::bit_cast<uint64>(x)); }

std::unique_ptr<dng_memory_block> dng_stream::AsMemoryBlock(dng_memory_allocator& allocator) {
    Flush();
    const uint32 length = ConvertUint64ToUint32(Length());
    auto block = allocator.Allocate(length);
    const uint64 saved = fPosition;
    fPosition = 0;
    Get(block->Buffer(), length);
    fPosition = saved;
    return block;
}

void dng_stream::CopyToStream(dng_stream& dst, uint64 count) {
    std::vector<uint8> chunk(std::min<uint64>(count, 64 * 1024));
    while (count) {
        const uint32 n = uint32(std::min<uint64>(count, chunk.size()));
        Get(chunk.data(), n);
        dst.Put(chunk.data(), n);
        count -= n;
    }
}

dng_memory_stream::dng_memory_stream(dng_memory_allocator& allocator, dng_abort_sniffer* sniffer, uint32 pageSize)
    : dng_stream(sniffer), fAllocator(allocator), fPageSize(std::max<uint32>(pageSize, 64)) {}

void dng_memory_stream::Reserve(uint64 length) {
    while (uint64(fPages.size()) * fPageSize < length) {
        auto page = fAllocator.Allocate(fPageSize);
        std::memset(page->Buffer(), 0, fPageSize);  // gaps read back as zeros
        fPages.push_back(std::move(page));
    }
}

void dng_memory_stream::DoRead(void* data, uint32 count, uint64 offset) {
    if (offset + count > fMemoryLength) ThrowDngError(kDngErrorReadFile);
    auto* out = static_cast<uint8*>(data);
    while (count) {
        const uint64 page = offset / fPageSize;
        const uint32 within = uint32(offset % fPageSize);
        const uint32 n = std::min(count, fPageSize - within);
        std::memcpy(out, fPages[page]->Buffer_uint8() + within, n);
        out += n;
        offset += n;
        count -= n;
    }
}

void dng_memory_stream::DoSetLength(uint64 length) {
    Reserve(length);
    if (length < fMemoryLength) {
        // Zero what is cut off, so a later extension reads zeros again.
        for (uint64 o = length; o < fMemoryLength;) {
            const uint64 page = o / fPageSize;
            const uint32 within = uint32(o % fPageSize);
            const uint32 n = uint32(std::min<uint64>(fPageSize - within, fMemoryLength - o));
            std::memset(fPages[page]->Buffer_uint8() + within, 0, n);
            o += n;
        }
    }
    fMemoryLength = length;
}

void dng_memory_stream::DoWrite(const void* data, uint32 count, uint64 offset) {
    Reserve(offset + count);
    const auto* in = static_cast<const uint8*>(data);
    uint64 o = offset;
    uint32 left = count;
    while (left) {
        const uint64 page = o / fPageSize;
        const uint32 within = uint32(o % fPageSize);
        const uint32 n = std::min(left, fPageSize - within);
        std::memcpy(fPages[page]->Buffer_uint8() + within, in, n);
        in += n;
        o += n;
        left -= n;
    }
    fMemoryLength = std::max(fMemoryLength, offset + count);
}
