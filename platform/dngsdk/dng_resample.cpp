#include "platform/dngsdk/dng_resample.h"

#include <cmath>
#include <vector>

void dng_resample_weights_2d::Initialize(const dng_resample_function& kernel, dng_memory_allocator& allocator) {
    const real64 extent = kernel.Extent();
    if (!(extent > 0.0) || extent > 64.0) ThrowDngError(kDngErrorGeneral, "Bad resampling kernel");
    fRadius = uint32(std::ceil(extent));
    const uint32 width = 2 * fRadius;
    const uint32 block = width * width;
    fColStep = int32((block + 7) & ~7u);
    fRowStep = int32(SafeUint32Mult(uint32(fColStep), kResampleSubsampleCount));
    fWeights = allocator.Allocate(SafeUint32Mult(uint32(fRowStep), kResampleSubsampleCount, sizeof(real32)));

    // One-dimensional weights per phase, each set normalised to 1.
    const real64 R = real64(fRadius);
    std::vector<real64> w1(size_t(kResampleSubsampleCount) * width);
    for (uint32 f = 0; f < kResampleSubsampleCount; ++f) {
        real64 sum = 0.0;
        for (uint32 i = 0; i < width; ++i) {
            const real64 x = (real64(i) - R + 1.0) - real64(f) / kResampleSubsampleCount;
            sum += w1[f * width + i] = kernel.Evaluate(x);
        }
        if (!(sum != 0.0) || !std::isfinite(sum)) ThrowDngError(kDngErrorGeneral, "Bad resampling kernel");
        for (uint32 i = 0; i < width; ++i) w1[f * width + i] /= sum;
    }
    real32* table = fWeights->Buffer_real32();
    for (uint32 fv = 0; fv < kResampleSubsampleCount; ++fv)
        for (uint32 fh = 0; fh < kResampleSubsampleCount; ++fh) {
            real32* b = table + int64(fv) * fRowStep + int64(fh) * fColStep;
            for (uint32 i = 0; i < width; ++i)
                for (uint32 j = 0; j < width; ++j) b[i * width + j] = real32(w1[fv * width + i] * w1[fh * width + j]);
            for (uint32 k = block; k < uint32(fColStep); ++k) b[k] = 0.0f;
        }
}
