// The tile writer on the engine's host: the same bytes on any number of
// threads and tiles, whatever order the tiles finish in, and a cancel that
// stops every thread cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "camera/dng_abort_sniffer.h"
#include "camera/dng_host.h"
#include "platform/dngsdk/dng_image_writer.h"
#include "platform/os/thread_budget.h"

namespace {

// Between the image and the stream of a write: every tile's read but the
// first waits until the stream's first write has begun (or 10 s went by);
// that write waits until `want` tiles were read (or 10 s), and notes whether
// they were.
struct WriteGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool writing = false;
    int reads = 0;
    int want = 0;
    bool readWhileWriting = false;

    void Read(bool first) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!first) changed.wait_for(lock, std::chrono::seconds(10), [&] { return writing; });
        ++reads;
        changed.notify_all();
    }
    void Write() {
        std::unique_lock<std::mutex> lock(mutex);
        if (writing) return;
        writing = true;
        changed.notify_all();
        readWhileWriting = changed.wait_for(lock, std::chrono::seconds(10), [&] { return reads >= want; });
    }
};

// Writes straight through to memory, no buffer of its own, through the gate.
class GatedStream : public dng_stream {
public:
    explicit GatedStream(WriteGate& gate) : dng_stream(nullptr, 1), fGate(gate) {}

protected:
    uint64 DoGetLength() override { return fData.size(); }
    void DoRead(void* data, uint32 count, uint64 offset) override {
        if (offset + count > fData.size()) ThrowDngError(kDngErrorReadFile);
        std::memcpy(data, fData.data() + offset, count);
    }
    void DoWrite(const void* data, uint32 count, uint64 offset) override {
        fGate.Write();
        if (offset + count > fData.size()) fData.resize(size_t(offset + count));
        std::memcpy(fData.data() + offset, data, count);
    }

private:
    WriteGate& fGate;
    std::vector<uint8> fData;
};

// Raises the cancel flag when its tenth tile is read, while other threads
// encode or wait for their turn to write. With fHoldFirst, the first tile's
// read waits until that many other tiles were read (or 10 s went by), so
// that later tiles are encoded before it.
class CancellingImage : public dng_simple_image {
public:
    CancellingImage(const dng_rect& bounds, int32_t* flag)
        : dng_simple_image(bounds, 3, ttShort, DefaultMemoryAllocator()), fFlag(flag) {}
    void AcquireTileBuffer(dng_tile_buffer& buffer, const dng_rect& area, bool dirty) const override {
        if (fGate) fGate->Read(area.t == 0 && area.l == 0);
        if (fFlag && ++fReads == 10) __atomic_store_n(fFlag, 1, __ATOMIC_SEQ_CST);
        if (fHoldFirst > 0) {
            std::unique_lock<std::mutex> lock(fMutex);
            if (area.t == 0 && area.l == 0) {
                fReleasedByOthers =
                    fOthers.wait_for(lock, std::chrono::seconds(10), [&] { return fOtherReads >= fHoldFirst; });
                if (fFailFirst) ThrowDngError(kDngErrorReadFile);
            } else {
                ++fOtherReads;
                fOthers.notify_all();
            }
        }
        dng_simple_image::AcquireTileBuffer(buffer, area, dirty);
    }
    int32_t* fFlag;
    mutable std::atomic<int> fReads{0};
    int fHoldFirst = 0;
    mutable std::mutex fMutex;
    mutable std::condition_variable fOthers;
    mutable int fOtherReads = 0;
    mutable bool fReleasedByOthers = false;
    WriteGate* fGate = nullptr;
    bool fFailFirst = false;  // with fHoldFirst: the first tile's read fails once released
};

class TileWriterTest : public ::testing::Test {
protected:
    void TearDown() override { SetThreadBudgetOverrideForTesting(0); }

    TileWriterTest() : fImage(dng_rect(0, 0, 400, 600), &fFlag) {
        for (int32 r = 0; r < 400; ++r)
            for (int32 c = 0; c < 600; ++c)
                for (uint32 p = 0; p < 3; ++p)
                    *fImage.Buffer().DirtyPixel_uint16(r, c, p) = uint16(r * 97 + c * 31 * (p + 1) + (r * c) % 13);
    }

    std::vector<uint8> Write(int budget, uint32 compression, int32_t* cancelFlag = nullptr, uint32 tilePixels = 8192,
                             dng_stream* into = nullptr) {
        SetThreadBudgetOverrideForTesting(budget);
        fImage.fReads = 0;
        fImage.fOtherReads = 0;
        fImage.fReleasedByOthers = false;
        kv_dng_abort_sniffer sniffer(cancelFlag);
        kv_dng_host host(nullptr, cancelFlag ? &sniffer : nullptr);
        dng_ifd ifd;
        ifd.fImageWidth = 600;
        ifd.fImageLength = 400;
        ifd.fSamplesPerPixel = 3;
        for (uint32 i = 0; i < 3; ++i) ifd.fBitsPerSample[i] = 16;
        ifd.fCompression = compression;
        ifd.fPredictor = compression == ccDeflate ? cpHorizontalDifference : cpNullPredictor;
        ifd.FindTileSize(tilePixels);
        dng_tiff_directory dir;
        dng_basic_tag_set basic(dir, ifd);
        dng_memory_stream memory(DefaultMemoryAllocator());
        dng_stream& stream = into ? *into : memory;
        dng_image_writer().WriteImage(host, ifd, basic, stream, fImage);
        stream.SetReadPosition(0);
        std::vector<uint8> bytes(stream.Length());
        stream.Get(bytes.data(), uint32(bytes.size()));
        for (uint32 i = 0; i < basic.TileCount(); ++i) {
            bytes.push_back(uint8(basic.TileOffset(i)));
            bytes.push_back(uint8(basic.TileByteCount(i)));
        }
        return bytes;
    }

    int32_t fFlag = 0;
    CancellingImage fImage;
};

TEST_F(TileWriterTest, SameBytesOnAnyNumberOfThreads) {
    // Tile budgets: 35 small tiles (more than any thread count), 6 (fewer
    // than some), one.
    for (uint32 compression : {ccJPEG, ccDeflate}) {
        for (uint32 tilePixels : {8192u, 65536u, 600u * 400u}) {
            const std::vector<uint8> one = Write(1, compression, nullptr, tilePixels);
            for (int threads : {2, 3, 8, 16})
                EXPECT_EQ(Write(threads, compression, nullptr, tilePixels), one)
                    << compression << ", " << tilePixels << " pixels a tile, " << threads << " threads";
        }
    }
}

TEST_F(TileWriterTest, ATileHeldUpStopsNoOtherAndTheBytesStayInOrder) {
    const std::vector<uint8> one = Write(1, ccJPEG);
    for (int threads : {2, 3, 5}) {  // at most the 7 tiles across: one thread each
        // The others encode a window's worth of tiles past the first while
        // it is held.
        fImage.fHoldFirst = 2 * threads - 1;
        EXPECT_EQ(Write(threads, ccJPEG), one) << threads << " threads";
        EXPECT_TRUE(fImage.fReleasedByOthers) << threads << " threads: the others waited for the first tile";
        fImage.fHoldFirst = 0;
    }
}

TEST_F(TileWriterTest, OtherThreadsGoOnEncodingWhileATileIsWritten) {
    const std::vector<uint8> one = Write(1, ccJPEG);
    for (int threads : {2, 3, 5}) {
        // While the first tile is written, the others can read every tile up
        // to a window's end.
        WriteGate gate;
        gate.want = 2 * threads;
        fImage.fGate = &gate;
        GatedStream stream(gate);
        EXPECT_EQ(Write(threads, ccJPEG, nullptr, 8192, &stream), one) << threads << " threads";
        fImage.fGate = nullptr;
        EXPECT_TRUE(gate.readWhileWriting) << threads << " threads: " << gate.reads << " tiles read by the write's end";
    }
}

TEST_F(TileWriterTest, AFailedTileStopsEveryThreadAndReachesTheCaller) {
    for (int threads : {2, 3, 5}) {
        // The first tile's read fails once the others have filled the window
        // behind it: they wait for it, and must be let go, taking no tile more.
        fImage.fHoldFirst = 2 * threads - 1;
        fImage.fFailFirst = true;
        try {
            Write(threads, ccJPEG);
            ADD_FAILURE() << threads << " threads: no exception";
        } catch (const dng_exception& e) {
            EXPECT_EQ(e.ErrorCode(), kDngErrorReadFile) << threads << " threads";
        }
        EXPECT_TRUE(fImage.fReleasedByOthers) << threads << " threads";
        EXPECT_LE(fImage.fReads.load(), 2 * threads) << threads << " threads: tiles read after the failure";
        fImage.fHoldFirst = 0;
        fImage.fFailFirst = false;
    }
}

TEST_F(TileWriterTest, CancelReachesTheCallerWithEveryThreadJoined) {
    try {
        Write(8, ccJPEG, &fFlag);
        ADD_FAILURE() << "no exception";
    } catch (const dng_exception& e) {
        EXPECT_EQ(e.ErrorCode(), 100003);
    }
}

}  // namespace
