// The host: memory, cancel checks, the settings of a DNG build and the
// runner of area tasks (on the calling thread here; subclasses add threads).
#pragma once

#include <memory>

#include "platform/dngsdk/dng_area_task.h"
#include "platform/dngsdk/dng_memory.h"

class dng_abort_sniffer;
class dng_metadata;
class dng_negative;

class dng_host {
public:
    // No allocator: the default one. The sniffer is not owned.
    explicit dng_host(dng_memory_allocator* allocator = nullptr, dng_abort_sniffer* sniffer = nullptr);
    dng_host(const dng_host&) = delete;
    dng_host& operator=(const dng_host&) = delete;
    virtual ~dng_host();

    dng_memory_allocator& Allocator() { return fAllocator ? *fAllocator : DefaultMemoryAllocator(); }
    // Null when the host was made without one.
    dng_memory_allocator* AllocatorPtr() const { return fAllocator; }
    std::unique_ptr<dng_memory_block> Allocate(uint32 size) { return Allocator().Allocate(size); }

    dng_abort_sniffer* Sniffer() const { return fSniffer; }
    void SetSniffer(dng_abort_sniffer* sniffer) { fSniffer = sniffer; }
    void SniffForAbort();

    // Runs task over area: Start, the tiles, Finish. An area without rows or
    // columns returns at once.
    virtual void PerformAreaTask(dng_area_task& task, const dng_rect& area, dng_area_task_progress* progress = nullptr);
    // Threads PerformAreaTask would use; the tile writer sizes itself by it.
    virtual uint32 PerformAreaTaskThreads() { return 1; }

    // A new negative, not yet initialised, and new metadata.
    virtual std::unique_ptr<dng_negative> Make_dng_negative();
    virtual std::unique_ptr<dng_metadata> Make_dng_metadata();

    // Settings of a DNG build.
    bool NeedsMeta() const { return fNeedsMeta; }
    void SetNeedsMeta(bool x) { fNeedsMeta = x; }
    bool NeedsImage() const { return fNeedsImage; }
    void SetNeedsImage(bool x) { fNeedsImage = x; }
    bool ForPreview() const { return fForPreview; }
    void SetForPreview(bool x) { fForPreview = x; }
    uint32 MinimumSize() const { return fMinimumSize; }
    void SetMinimumSize(uint32 x) { fMinimumSize = x; }
    uint32 PreferredSize() const { return fPreferredSize; }
    void SetPreferredSize(uint32 x) { fPreferredSize = x; }
    uint32 MaximumSize() const { return fMaximumSize; }
    void SetMaximumSize(uint32 x) { fMaximumSize = x; }
    real64 CropFactor() const { return fCropFactor; }
    void SetCropFactor(real64 x) { fCropFactor = x; }
    uint32 SaveDNGVersion() const { return fSaveDNGVersion; }
    void SetSaveDNGVersion(uint32 x) { fSaveDNGVersion = x; }
    bool SaveLinearDNG() const { return fSaveLinearDNG; }
    void SetSaveLinearDNG(bool x) { fSaveLinearDNG = x; }
    bool KeepOriginalFile() const { return fKeepOriginalFile; }
    void SetKeepOriginalFile(bool x) { fKeepOriginalFile = x; }

private:
    dng_memory_allocator* fAllocator;
    dng_abort_sniffer* fSniffer;
    bool fNeedsMeta = true;
    bool fNeedsImage = true;
    bool fForPreview = false;
    uint32 fMinimumSize = 0;
    uint32 fPreferredSize = 0;
    uint32 fMaximumSize = 0;
    real64 fCropFactor = 1.0;
    uint32 fSaveDNGVersion = dngVersion_1_5_0_0;
    bool fSaveLinearDNG = false;
    bool fKeepOriginalFile = false;
};
