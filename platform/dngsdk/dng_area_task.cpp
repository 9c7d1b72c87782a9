#include "platform/dngsdk/dng_area_task.h"

#include <algorithm>

#include "platform/dngsdk/dng_abort_sniffer.h"

dng_area_task::dng_area_task(const char* name) : fName(name ? name : "") {}

dng_area_task::~dng_area_task() = default;

void dng_area_task::Start(uint32, const dng_rect&, const dng_point&, dng_memory_allocator*, dng_abort_sniffer*) {}

void dng_area_task::Finish(uint32) {}

dng_point dng_area_task::FindTileSize(const dng_rect& area) const {
    const dng_point maxTile = MaxTileSize();
    int64 v = std::min<int64>(area.H(), std::max<int32>(maxTile.v, 1));
    int64 h = std::min<int64>(area.W(), std::max<int32>(maxTile.h, 1));
    for (const dng_rect& rep : {RepeatingTile1(), RepeatingTile2(), RepeatingTile3()}) {
        if (rep.IsEmpty()) continue;
        v = std::min<int64>(v, rep.H());
        h = std::min<int64>(h, rep.W());
    }
    const dng_point cell = UnitCell();
    const int64 cv = std::max<int32>(cell.v, 1);
    const int64 ch = std::max<int32>(cell.h, 1);
    v = std::max(cv, v - v % cv);
    h = std::max(ch, h - h % ch);
    return dng_point(int32(v), int32(h));
}

void dng_area_task::ProcessOnThread(uint32 threadIndex, const dng_rect& area, const dng_point& tileSize,
                                    dng_abort_sniffer* sniffer, dng_area_task_progress* progress) {
    if (area.IsEmpty()) return;
    const int64 tv = std::max<int32>(tileSize.v, 1);
    const int64 th = std::max<int32>(tileSize.h, 1);
    // The grid runs through the first repeating tile's corner, else the area's.
    const dng_rect rep = RepeatingTile1();
    const int64 ov = rep.IsEmpty() ? area.t : rep.t;
    const int64 oh = rep.IsEmpty() ? area.l : rep.l;
    auto floorTo = [](int64 x, int64 origin, int64 step) {
        int64 k = (x - origin) / step;
        if ((x - origin) % step < 0) --k;
        return origin + k * step;
    };
    for (int64 t = floorTo(area.t, ov, tv); t < area.b; t += tv) {
        for (int64 l = floorTo(area.l, oh, th); l < area.r; l += th) {
            const dng_rect tile(int32(std::max<int64>(t, area.t)), int32(std::max<int64>(l, area.l)),
                                int32(std::min<int64>(t + tv, area.b)), int32(std::min<int64>(l + th, area.r)));
            dng_abort_sniffer::SniffForAbort(sniffer);
            Process(threadIndex, tile, sniffer);
            if (progress) progress->FinishedTile(tile);
        }
    }
}

void dng_area_task::Perform(dng_area_task& task, const dng_rect& area, dng_memory_allocator* allocator,
                            dng_abort_sniffer* sniffer, dng_area_task_progress* progress) {
    if (area.IsEmpty()) return;
    if (!allocator) allocator = &DefaultMemoryAllocator();
    const dng_point tile = task.FindTileSize(area);
    task.Start(1, area, tile, allocator, sniffer);
    task.ProcessOnThread(0, area, tile, sniffer, progress);
    task.Finish(1);
}

dng_filter_task::dng_filter_task(const char* name, const dng_image& srcImage, dng_image& dstImage)
    : dng_area_task(name),
      fSrcImage(srcImage),
      fDstImage(dstImage),
      fSrcPlanes(srcImage.Planes()),
      fDstPlanes(dstImage.Planes()) {}

void dng_filter_task::Start(uint32 threadCount, const dng_rect&, const dng_point& tileSize,
                            dng_memory_allocator* allocator, dng_abort_sniffer*) {
    fAllocator = allocator ? allocator : &DefaultMemoryAllocator();
    fSrcTileSize = SrcTileSize(tileSize);
    const uint32 srcBytes = ComputeBufferSize(fSrcPixelType, fSrcTileSize, fSrcPlanes);
    const uint32 dstBytes = ComputeBufferSize(fDstPixelType, tileSize, fDstPlanes);
    fSrcBuffer.clear();
    fDstBuffer.clear();
    fSrcBuffer.resize(threadCount);
    fDstBuffer.resize(threadCount);
    for (uint32 i = 0; i < threadCount; ++i) {
        fSrcBuffer[i] = fAllocator->Allocate(srcBytes);
        fDstBuffer[i] = fAllocator->Allocate(dstBytes);
    }
}

void dng_filter_task::Process(uint32 threadIndex, const dng_rect& tile, dng_abort_sniffer*) {
    if (threadIndex >= fSrcBuffer.size()) ThrowDngError(kDngErrorGeneral, "Thread index beyond the task's start");
    const dng_rect srcArea = SrcArea(tile);
    // A source area beyond what SrcTileSize promised gets a larger buffer
    // rather than a write past the end.
    const uint32 srcBytes = ComputeBufferSize(fSrcPixelType, srcArea.Size(), fSrcPlanes);
    if (srcBytes > fSrcBuffer[threadIndex]->LogicalSize()) fSrcBuffer[threadIndex] = fAllocator->Allocate(srcBytes);
    const uint32 dstBytes = ComputeBufferSize(fDstPixelType, tile.Size(), fDstPlanes);
    if (dstBytes > fDstBuffer[threadIndex]->LogicalSize()) fDstBuffer[threadIndex] = fAllocator->Allocate(dstBytes);

    dng_pixel_buffer srcBuffer(srcArea, fSrcPlane, fSrcPlanes, fSrcPixelType, pcRowInterleavedAlign16,
                               fSrcBuffer[threadIndex]->Buffer());
    fSrcImage.Get(srcBuffer, dng_image::edge_repeat);
    dng_pixel_buffer dstBuffer(tile, fDstPlane, fDstPlanes, fDstPixelType, pcRowInterleavedAlign16,
                               fDstBuffer[threadIndex]->Buffer());
    ProcessArea(threadIndex, srcBuffer, dstBuffer);
    fDstImage.Put(dstBuffer);
}
