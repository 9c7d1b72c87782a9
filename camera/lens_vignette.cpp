#include "camera/lens_vignette.h"

#include <algorithm>
#include <cstring>

#include "core/exception_status.h"
#include "camera/dng_abort_sniffer.h"
#include "camera/dng_host.h"
#include "camera/lens_view_images.h"
#include "camera/lens_warp_task.h"
#include "platform/os/thread_budget.h"

kv_lcp_inplace_vignette::kv_lcp_inplace_vignette(dng_opcode_FixVignetteRadial& opcode, dng_negative& negative,
                                                 dng_image& image)
    : dng_area_task("kv_lcp_inplace_vignette"),
      fOpcode(&opcode),
      fNegative(&negative),
      fImage(&image),
      fBufferPixelType(opcode.BufferPixelType(image.PixelType())) {
    fMaxThreads = uint32(std::clamp(GetThreadBudget(), 1, int(kMaxMPThreads)));
    fMinTaskArea = 4096;
    fUnitCell = dng_point(1, 1);
    fMaxTileSize = dng_point(128, 128);
}

kv_lcp_inplace_vignette::~kv_lcp_inplace_vignette() {
    while (!fBuffers.empty()) fBuffers.pop_back();
}

void kv_lcp_inplace_vignette::Start(uint32 threadCount, const dng_rect&, const dng_point& tileSize,
                                    dng_memory_allocator* allocator, dng_abort_sniffer*) {
    fAllocator = allocator ? allocator : &DefaultMemoryAllocator();
    const uint32 bytes = ComputeBufferSize(fBufferPixelType, tileSize, fImage->Planes());
    fBuffers.resize(threadCount);
    for (uint32 i = 0; i < threadCount; ++i) fBuffers[i] = fAllocator->Allocate(bytes);
    fOpcode->Prepare(*fNegative, threadCount, tileSize, fImage->Bounds(), fImage->Planes(), fBufferPixelType,
                     *fAllocator);
}

void kv_lcp_inplace_vignette::Process(uint32 threadIndex, const dng_rect& tile, dng_abort_sniffer*) {
    CallLensTaskHook(Name(), threadIndex);
    if (threadIndex >= fBuffers.size()) ThrowDngError(kDngErrorGeneral, "Thread index beyond the task's start");
    const uint32 planes = fImage->Planes();
    const uint32 bytes = ComputeBufferSize(fBufferPixelType, tile.Size(), planes);
    if (bytes > fBuffers[threadIndex]->LogicalSize()) fBuffers[threadIndex] = fAllocator->Allocate(bytes);
    dng_pixel_buffer buffer(tile, 0, planes, fBufferPixelType, pcRowInterleavedAlign16,
                            fBuffers[threadIndex]->Buffer());
    fImage->Get(buffer);
    fOpcode->ProcessArea(*fNegative, threadIndex, buffer, tile, fImage->Bounds());
    fImage->Put(buffer);
}

dng_negative& LensVignetteNegative() {
    // Both live as long as the process: the negative keeps its host.
    static dng_negative* const negative = [] {
        dng_host* const host = new dng_host();
        std::unique_ptr<dng_negative> n = host->Make_dng_negative();
        n->Initialize();
        return n.release();
    }();
    return *negative;
}

StatusCode ApplyLensVignetting(const PlaneView* source, const PlaneView* destination, const LensVignetteModel* model,
                               uint16_t blackOffset, int32_t* cancelFlag) {
    if (!model) return kStatusLensFailed;
    kv_dng_abort_sniffer sniffer(cancelFlag);
    kv_dng_host host(nullptr, &sniffer);
    try {
        dng_negative& negative = LensVignetteNegative();
        const std::vector<real64> coefficients(model->mParams, model->mParams + 5);
        const dng_vignette_radial_params params(coefficients, dng_point_real64(model->mCenterY, model->mCenterX));
        dng_opcode_FixVignetteRadial opcode(params, dng_opcode::kFlag_None);
        if (opcode.IsNOP()) return kStatusLensNothingDone;

        LensViewImages images(source, destination);
        const uint64 width = images.Destination().Width();
        const uint64 height = images.Destination().Height();
        const auto* from = static_cast<const uint8*>(source->mData);
        auto* to = static_cast<uint8*>(destination->mData);
        if (blackOffset == 0) {
            if (source->mStep == destination->mStep) {
                std::memcpy(to, from, size_t(height) * size_t(destination->mStep));
            } else {
                for (uint64 y = 0; y < height; ++y)
                    std::memcpy(to + y * destination->mStep, from + y * source->mStep, size_t(width) * 6);
            }
        } else {
            for (uint64 y = 0; y < height; ++y) {
                const auto* s = reinterpret_cast<const uint16*>(from + y * source->mStep);
                auto* d = reinterpret_cast<uint16*>(to + y * destination->mStep);
                for (uint64 i = 0; i < width * 3; ++i) d[i] = s[i] > blackOffset ? uint16(s[i] - blackOffset) : 0;
            }
        }

        kv_lcp_inplace_vignette task(opcode, negative, images.Destination());
        host.PerformAreaTask(task, images.Destination().Bounds());
        return 0;
    } catch (...) {
        return StatusOfCurrentException(kStatusLensFailed);
    }
}
