// Applying the lens vignetting model: the source copied into the
// destination, then brightened in place by the FixVignetteRadial gain on the
// host's threads.
#pragma once

#include <memory>
#include <vector>

#include "core/lens_models.h"
#include "core/plane_view.h"
#include "core/status_codes.h"
#include "platform/dngsdk/dng_area_task.h"
#include "platform/dngsdk/dng_negative.h"
#include "platform/dngsdk/dng_opcodes.h"

// The in-place opcode over the engine's image: float tiles of at most
// 128 × 128, one buffer per thread index the task is started with.
class kv_lcp_inplace_vignette : public dng_area_task {
public:
    // Neither the opcode, the negative nor the image is owned. Limits:
    // min(thread budget, 128) threads, area 4096, tiles 128 × 128.
    kv_lcp_inplace_vignette(dng_opcode_FixVignetteRadial& opcode, dng_negative& negative, dng_image& image);
    ~kv_lcp_inplace_vignette() override;
    kv_lcp_inplace_vignette(const kv_lcp_inplace_vignette&) = delete;
    kv_lcp_inplace_vignette& operator=(const kv_lcp_inplace_vignette&) = delete;

    void Start(uint32 threadCount, const dng_rect& dstArea, const dng_point& tileSize, dng_memory_allocator* allocator,
               dng_abort_sniffer* sniffer) override;
    // Reads the tile into the thread's buffer, applies the opcode, writes it back.
    void Process(uint32 threadIndex, const dng_rect& tile, dng_abort_sniffer* sniffer) override;

private:
    dng_opcode_FixVignetteRadial* fOpcode;
    dng_negative* fNegative;
    dng_image* fImage;
    uint32 fBufferPixelType;
    dng_memory_allocator* fAllocator = nullptr;
    std::vector<std::unique_ptr<dng_memory_block>> fBuffers;
};

// Copies source into destination (each sample less blackOffset, at least 0)
// and applies the model's radial gain about its optical centre. Results: 0;
// kStatusLensNothingDone when all five coefficients are 0 (nothing written);
// kStatusLensFailed for a null model, views that do not describe two images
// of one size, or any exception, a cancel included (the destination may be
// partly written). The source is never written.
StatusCode ApplyLensVignetting(const PlaneView* source, const PlaneView* destination, const LensVignetteModel* model,
                               uint16_t blackOffset, int32_t* cancelFlag);

// The negative the opcode is prepared and run with: one per process, created
// once on first use, thread-safely, with a host that lives as long.
dng_negative& LensVignetteNegative();
