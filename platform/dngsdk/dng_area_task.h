// Work over an image area, cut into tiles, run by a host on one or more threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/dngsdk/dng_image.h"
#include "platform/dngsdk/dng_memory.h"

class dng_abort_sniffer;

// Told about every finished tile; the hosts pass none of their own.
class dng_area_task_progress {
public:
    virtual ~dng_area_task_progress() = default;
    virtual void FinishedTile(const dng_rect& tile) = 0;
};

class dng_area_task {
public:
    // The most threads any task is started with.
    static constexpr uint32 kMaxMPThreads = 128;

    explicit dng_area_task(const char* name = "dng_area_task");
    dng_area_task(const dng_area_task&) = delete;
    dng_area_task& operator=(const dng_area_task&) = delete;
    virtual ~dng_area_task();

    const char* Name() const { return fName.c_str(); }

    virtual uint32 MaxThreads() const { return fMaxThreads; }
    virtual uint32 MinTaskArea() const { return fMinTaskArea; }
    virtual dng_point UnitCell() const { return fUnitCell; }
    virtual dng_point MaxTileSize() const { return fMaxTileSize; }

    // The tile grids of the images the task reads and writes (ours: at most
    // three); tiles are cut so that they never exceed these cells, and the
    // first one anchors the tile grid. Empty rectangles mean no grid.
    virtual dng_rect RepeatingTile1() const { return dng_rect(); }
    virtual dng_rect RepeatingTile2() const { return dng_rect(); }
    virtual dng_rect RepeatingTile3() const { return dng_rect(); }

    // Prepares per-thread state for thread indices 0 to threadCount - 1;
    // per-thread state must be sized by threadCount.
    virtual void Start(uint32 threadCount, const dng_rect& dstArea, const dng_point& tileSize,
                       dng_memory_allocator* allocator, dng_abort_sniffer* sniffer);
    // One tile, on the thread of threadIndex.
    virtual void Process(uint32 threadIndex, const dng_rect& tile, dng_abort_sniffer* sniffer) = 0;
    virtual void Finish(uint32 threadCount);

    // The tile size for an area: the area's size within MaxTileSize and the
    // repeating tiles, rounded down to whole unit cells, at least one cell.
    virtual dng_point FindTileSize(const dng_rect& area) const;

    // Cuts `area` into tiles of tileSize on the task's grid and processes
    // them one after the other, sniffing before each.
    virtual void ProcessOnThread(uint32 threadIndex, const dng_rect& area, const dng_point& tileSize,
                                 dng_abort_sniffer* sniffer, dng_area_task_progress* progress);

    // The whole task on the calling thread: Start(1), one run, Finish(1).
    // An empty area does nothing.
    static void Perform(dng_area_task& task, const dng_rect& area, dng_memory_allocator* allocator,
                        dng_abort_sniffer* sniffer, dng_area_task_progress* progress = nullptr);

protected:
    std::string fName;
    uint32 fMaxThreads = kMaxMPThreads;
    uint32 fMinTaskArea = 256 * 256;
    dng_point fUnitCell{1, 1};
    dng_point fMaxTileSize{256, 256};
};

// A task that reads a source area for each destination tile into a float
// buffer, lets ProcessArea compute the destination tile and writes it back.
class dng_filter_task : public dng_area_task {
public:
    dng_filter_task(const char* name, const dng_image& srcImage, dng_image& dstImage);

    // The source area a destination area needs; the area itself by default.
    virtual dng_rect SrcArea(const dng_rect& dstArea) { return dstArea; }
    // An upper bound of the source tile for destination tiles of this size.
    virtual dng_point SrcTileSize(const dng_point& dstTileSize) {
        return SrcArea(dng_rect(int64(dstTileSize.v), int64(dstTileSize.h))).Size();
    }
    virtual void ProcessArea(uint32 threadIndex, dng_pixel_buffer& srcBuffer, dng_pixel_buffer& dstBuffer) = 0;

    void Start(uint32 threadCount, const dng_rect& dstArea, const dng_point& tileSize, dng_memory_allocator* allocator,
               dng_abort_sniffer* sniffer) override;
    // SrcArea of the tile from the source image with its edge pixels repeated
    // outside it, ProcessArea, then the destination tile into the destination image.
    void Process(uint32 threadIndex, const dng_rect& tile, dng_abort_sniffer* sniffer) override;

protected:
    const dng_image& fSrcImage;
    dng_image& fDstImage;

    uint32 fSrcPlane = 0;
    uint32 fSrcPlanes;
    uint32 fSrcPixelType = ttFloat;
    uint32 fDstPlane = 0;
    uint32 fDstPlanes;
    uint32 fDstPixelType = ttFloat;

    dng_point fSrcTileSize;
    dng_memory_allocator* fAllocator = nullptr;
    std::vector<std::unique_ptr<dng_memory_block>> fSrcBuffer;  // one per thread index
    std::vector<std::unique_ptr<dng_memory_block>> fDstBuffer;
};
