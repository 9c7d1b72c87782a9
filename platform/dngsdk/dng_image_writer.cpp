/*
 * Brings the metadata into line before a save and encodes an image, tile by tile, into a stream.
 * WriteImage checks that directory, tag set and image agree, then gives the host a task: Start
 * lays out the buffers, ProcessOnThread draws, encodes and writes tiles until none are left, and
 * Finish checks that the count is complete. Sample and scratch buffers belong to one thread each.
 * Encoded buffers change hands through fSlot and fFree, which are used under fMutex along with the
 * counters and flags.
 */
#include "platform/dngsdk/dng_image_writer.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/dngsdk/deflate_encoder.h"
#include "platform/dngsdk/dng_abort_sniffer.h"
#include "platform/dngsdk/dng_metadata.h"
#include "platform/dngsdk/lossless_jpeg_encoder.h"
#include "platform/dngsdk/lossy_jpeg_encoder.h"

dng_image_writer::~dng_image_writer() = default;

// A null or empty string leaves its property as it stands. The EXIF update comes last so that it
// reads the XMP with both changes in it.
void dng_image_writer::CleanUpMetadata(dng_host&, dng_metadata& metadata, uint32, const char* dstMIMEType,
                                       const char* software) {
    dng_xmp& xmp = metadata.GetXMP();
    dng_string s;
    if (dstMIMEType && *dstMIMEType) {
        s.Set_ASCII(dstMIMEType);
        xmp.SetString(XMP_NS_DC, "format", s);
    }
    if (software && *software) {
        s.Set_UTF8(software);
        xmp.SetString(XMP_NS_XAP, "CreatorTool", s);
    }
    metadata.GetExif().UpdateFromXMP(xmp);
}

namespace {

// Encodes tiles on as many threads as the host gives it; each thread takes
// the next tile from a locked queue, and the encoded tiles reach the stream
// strictly in tile order, so the bytes do not depend on the thread count.
// A tile encoded ahead of its turn waits in a window of twice the threads
// while its thread goes on with the next: a thread held up (preempted, or a
// slow tile) stops nobody until the window is full. Whichever thread finds
// the next tile to write ready writes it and every ready one after it, with
// the lock released, so the write overlaps the other threads' encoding.
class dng_write_tiles_task : public dng_area_task {
public:
    dng_write_tiles_task(const dng_ifd& ifd, dng_basic_tag_set& basic, dng_stream& stream, const dng_image& image,
                         uint32 fakeChannels, uint32 maxThreads)
        : dng_area_task("dng_write_tiles_task"),
          fIfd(ifd),
          fBasic(basic),
          fStream(stream),
          fImage(image),
          fFakeChannels(fakeChannels),
          fTilesAcross(ifd.TilesAcross()),
          fTileCount(ifd.TilesPerImage()) {
        fMaxTileSize = dng_point(int32(ifd.fTileLength), int32(ifd.fTileWidth));
        // Threads beyond the tile count would find nothing to draw: 8 threads for 3 tiles become
        // 3.
        fMaxThreads = std::max<uint32>(1, std::min(maxThreads, fTileCount));
        fMinTaskArea = 1;
    }

    void Start(uint32 threadCount, const dng_rect&, const dng_point&, dng_memory_allocator* allocator,
               dng_abort_sniffer*) override {
        const dng_point tile(int32(fIfd.fTileLength), int32(fIfd.fTileWidth));
        const uint32 bytes = ComputeBufferSize(fImage.PixelType(), tile, fImage.Planes());
        fPixels.clear();
        fPixels.resize(threadCount);
        fScratch.assign(threadCount, std::vector<uint8>());
        for (uint32 i = 0; i < threadCount; ++i) fPixels[i] = allocator->Allocate(bytes);
        // One thread needs no window: its tiles come in order.
        fWindow = threadCount > 1 ? 2 * threadCount : 1;
        // Four threads make a window of 8, so 8 output buffers and 8 slots. fEncoded keeps this
        // length for the whole run, so references to its elements hold while other threads work.
        fEncoded.assign(fWindow, std::vector<uint8>());
        fSlot.assign(fWindow, -1);
        fFree.clear();
        // Filled backwards, so buffer 0 lies at the back and is drawn first.
        for (uint32 i = fWindow; i-- > 0;) fFree.push_back(int32(i));
        fNextTile = fNextToWrite = 0;
        fWriting = fFailed = false;
    }

    void Finish(uint32) override {
        // After a failure the count is expected to fall short, and the thread that failed has
        // already thrown its own error.
        if (!fFailed && fNextToWrite != fTileCount) ThrowDngError(kDngErrorGeneral, "Tiles left unwritten");
    }

    void Process(uint32, const dng_rect&, dng_abort_sniffer*) override {
        ThrowDngError(kDngErrorGeneral, "Tiles are drawn from the queue");
    }

    void ProcessOnThread(uint32 threadIndex, const dng_rect&, const dng_point&, dng_abort_sniffer* sniffer,
                         dng_area_task_progress*) override {
        // The index picks the thread's own entries in fPixels and fScratch, which Start sized by
        // its thread count.
        if (threadIndex >= fPixels.size()) ThrowDngError(kDngErrorGeneral, "Thread index beyond the task's start");
        for (;;) {
            uint32 index;
            int32 buffer;
            {
                std::unique_lock<std::mutex> lock(fMutex);
                // A tile may be drawn only while fewer than fWindow are drawn and unwritten. With
                // a window of 8 and tile 5 next to write, tiles 5 to 12 may be out; tile 13 must
                // wait, as 13 % 8 is the slot of tile 5.
                fRoom.wait(lock,
                           [&] { return fFailed || fNextTile >= fTileCount || fNextTile - fNextToWrite < fWindow; });
                if (fFailed || fNextTile >= fTileCount) return;
                index = fNextTile++;
                // Never empty here: each drawn but unwritten tile holds one buffer, and the wait
                // has just shown that there are fewer of those than buffers.
                buffer = fFree.back();
                fFree.pop_back();
            }
            try {
                dng_abort_sniffer::SniffForAbort(sniffer);
                // Runs without the lock, as the buffer is this thread's alone until its number is
                // put in fSlot.
                EncodeTile(threadIndex, index, fEncoded[size_t(buffer)]);
                std::unique_lock<std::mutex> lock(fMutex);
                if (fFailed) return;
                fSlot[index % fWindow] = buffer;
                // No tile is lost this way: the writer looks at fSlot again under the lock before
                // it clears fWriting, so a tile entered meanwhile is either written by it or waits
                // for an earlier one.
                if (fWriting) continue;  // the writer takes it in its turn
                fWriting = true;
                // If tiles 6 and 7 are ready and tile 5 comes in last, its thread writes 5, 6 and
                // 7, then stops at the first slot holding -1.
                while (fNextToWrite < fTileCount && fSlot[fNextToWrite % fWindow] >= 0) {
                    const uint32 tile = fNextToWrite;
                    const int32 ready = fSlot[tile % fWindow];
                    lock.unlock();
                    // Only the thread holding the writer's role touches the stream.
                    const std::vector<uint8>& data = fEncoded[size_t(ready)];
                    // Read before Put moves the stream on; this is the offset recorded for the
                    // tile.
                    const uint64 position = fStream.Position();
                    fStream.Put(data.data(), ConvertUint64ToUint32(data.size()));
                    fBasic.SetTileOffset(tile, position);
                    fBasic.SetTileByteCount(tile, data.size());
                    lock.lock();
                    if (fFailed) return;
                    // Slot, buffer and counter change under one lock, so a thread that sees room
                    // in the window also finds a free buffer and an empty slot.
                    fSlot[tile % fWindow] = -1;
                    fFree.push_back(ready);
                    ++fNextToWrite;
                    fRoom.notify_all();
                }
                fWriting = false;
            } catch (...) {
                {
                    // Unwinding has already released any lock taken in the try block, so taking
                    // the mutex here cannot deadlock.
                    std::lock_guard<std::mutex> lock(fMutex);
                    fFailed = true;
                }
                // Wakes the threads waiting for room, which then see fFailed and return instead of
                // waiting for a tile that will not be written.
                fRoom.notify_all();
                throw;
            }
        }
    }

private:
    void EncodeTile(uint32 thread, uint32 index, std::vector<uint8>& out) {
        // Tiles are numbered row by row: with 4 across, index 6 is row 1, column 2.
        const uint32 row = index / fTilesAcross;
        const uint32 col = index % fTilesAcross;
        dng_rect area = fIfd.TileArea(row, col);
        const dng_rect& b = fImage.Bounds();
        // Moves the tile from the directory's coordinates to the image's, whose bounds need not
        // start at 0. With bounds starting at (8, 8), a tile starting at (0, 256) is read from (8,
        // 264).
        area = dng_rect(area.t + b.t, area.l + b.l, area.b + b.t, area.r + b.l);
        const uint32 planes = fImage.Planes();
        dng_pixel_buffer buffer(area, 0, planes, fImage.PixelType(), pcInterleaved, fPixels[thread]->Buffer());
        fImage.Get(buffer, dng_image::edge_repeat);

        const uint32 w = area.W();
        const uint32 h = area.H();
        const uint32 size = buffer.fPixelSize;
        const uint32 bits = fIfd.fBitsPerSample[0];
        const uint64 samples = uint64(w) * h * planes;

        switch (fIfd.fCompression) {
            case ccUncompressed: {
                if (bits != size * 8) ThrowDngError(kDngErrorGeneral, "Uncompressed data must fill their samples");
                out.resize(samples * size);
                std::memcpy(out.data(), buffer.fData, out.size());
                // This path passes the null predictor whatever fIfd.fPredictor says.
                ApplyPredictor(out.data(), h, w * planes, planes, size, cpNullPredictor, fStream.BigEndian());
                return;
            }
            case ccJPEG: {
                // Zero is tested first, as the remainder would divide by it. An uneven width would
                // lose samples in the division below.
                if (fFakeChannels == 0 || w % fFakeChannels) ThrowDngError(kDngErrorGeneral, "Bad fake channels");
                // The samples in a row stay the same, only grouped differently: 256 pixels of one
                // plane with 2 fake channels become 128 pixels of 2 components.
                const uint32 frameWidth = w / fFakeChannels;
                const uint32 components = planes * fFakeChannels;
                if (size == 1)
                    EncodeLosslessJPEG(static_cast<const uint8*>(buffer.fData), frameWidth, h, components,
                                       buffer.fRowStep, bits, out);
                else if (size == 2)
                    EncodeLosslessJPEG(static_cast<const uint16*>(buffer.fData), frameWidth, h, components,
                                       buffer.fRowStep, bits, out);
                else
                    ThrowDngError(kDngErrorGeneral, "Lossless JPEG needs 8 or 16-bit samples");
                return;
            }
            case ccLossyJPEG: {
                const int32 q = fIfd.fCompressionQuality;
                // The directory holds the quality plus 100, so 101 to 200 stand for 1 to 100 at
                // the encoder.
                if (q < 101 || q > 200) ThrowDngError(kDngErrorGeneral, "Bad compression quality");
                const uint8* data = static_cast<const uint8*>(buffer.fData);
                if (size == 2) {  // samples must fit 8 bits; larger ones clamp
                    std::vector<uint8>& s = fScratch[thread];
                    s.resize(samples);
                    const auto* p = static_cast<const uint16*>(buffer.fData);
                    // A bare cast would wrap, turning 300 into 44; the clamp gives 255.
                    for (uint64 i = 0; i < samples; ++i) s[i] = uint8(p[i] > 255 ? 255 : p[i]);
                    data = s.data();
                } else if (size != 1) {
                    ThrowDngError(kDngErrorGeneral, "Lossy JPEG needs 8-bit samples");
                }
                EncodeLossyJPEG(data, w, h, planes, int64(w) * planes, q - 100, out);
                return;
            }
            case ccDeflate: {
                std::vector<uint8>& s = fScratch[thread];
                s.resize(samples * size);
                // The predictor works in place, so it is given a copy in the thread's scratch,
                // which keeps its capacity from tile to tile.
                std::memcpy(s.data(), buffer.fData, s.size());
                ApplyPredictor(s.data(), h, w * planes, planes, size, fIfd.fPredictor, fStream.BigEndian());
                EncodeDeflate(s.data(), ConvertUint64ToUint32(s.size()), out);
                return;
            }
            default: ThrowDngError(kDngErrorGeneral, "Unsupported compression");
        }
    }

    // References to WriteImage's arguments. The task is a local there, so the host must be done
    // with it on all threads before PerformAreaTask returns.
    const dng_ifd& fIfd;
    dng_basic_tag_set& fBasic;
    dng_stream& fStream;
    const dng_image& fImage;
    uint32 fFakeChannels;
    uint32 fTilesAcross;
    uint32 fTileCount;

    std::vector<std::unique_ptr<dng_memory_block>> fPixels;  // a thread's tile of samples
    std::vector<std::vector<uint8>> fScratch;                // a thread's
    std::vector<std::vector<uint8>> fEncoded;                // the window's encoded tiles

    std::mutex fMutex;
    std::condition_variable fRoom;  // the window moved on, or a thread failed
    uint32 fWindow = 1;
    std::vector<int32> fSlot;  // by tile index modulo the window: its buffer, -1 while encoding
    std::vector<int32> fFree;  // buffers of no tile
    // fNextToWrite <= fNextTile <= fNextToWrite + fWindow holds whenever the mutex is free.
    uint32 fNextTile = 0;
    uint32 fNextToWrite = 0;
    bool fWriting = false;  // a thread is writing ready tiles
    bool fFailed = false;
};

}  // namespace

void dng_image_writer::WriteImage(dng_host& host, const dng_ifd& ifd, dng_basic_tag_set& basicTagSet,
                                  dng_stream& stream, const dng_image& image, uint32 fakeChannels) {
    const uint32 type = image.PixelType();
    if (type != ttByte && type != ttShort && type != ttLong && type != ttFloat)
        ThrowDngError(kDngErrorGeneral, "Unsupported pixel type");
    if (ifd.fSamplesPerPixel != image.Planes() || ifd.fImageWidth != image.Width() ||
        ifd.fImageLength != image.Height())
        ThrowDngError(kDngErrorGeneral, "Directory and image differ");
    // The task sets an offset and a byte count for each tile index of the directory, so the tag
    // set must have as many entries.
    if (basicTagSet.TileCount() != ifd.TilesPerImage()) ThrowDngError(kDngErrorGeneral, "Tag set and directory differ");
    if (ifd.TilesPerImage() == 0) return;
    dng_write_tiles_task task(ifd, basicTagSet, stream, image, fakeChannels, host.PerformAreaTaskThreads());
    // ProcessOnThread ignores the area it is handed; the queue alone decides which thread takes
    // which tile.
    host.PerformAreaTask(task, dng_rect(int64(ifd.fImageLength), int64(ifd.fImageWidth)));
}
