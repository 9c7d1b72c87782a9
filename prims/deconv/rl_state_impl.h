// Richardson-Lucy state: size and initialisation. The state is a header in
// the block's first 128 bytes and, from the first 64-byte boundary at or
// after +128, the kernel, its transpose, four work planes, two convolution
// specs, the convolution's work buffer and the two turned kernels.
#include <cstdint>

#include "prims/conv/prim_conv.h"
#include "prims/core/prim_build.h"
#include "prims/deconv/prim_deconv_internal.h"
#include "prims/vector/prim_vector_scalar.h"

namespace PRIM_NS {
namespace {

constexpr int64_t kRlIntMax = 2147483647;

inline int64_t rlAlign16(int64_t n) { return (n + 15) & ~int64_t(15); }

// Byte sizes of the parts of a one-channel state; all arithmetic in 64 bits.
struct RlLayout {
    int64_t kernelBytes;  // one kernel array, rounded to 16
    int64_t planeBytes;   // one plane, rounded to 16
    int64_t specBytes;
    int64_t bufferBytes;
    int64_t total;  // the whole block, header and alignment slack included
};

// False when the convolution refuses the size or the block would not fit an int.
bool rlLayout(int32_t channels, int64_t K, int64_t maxW, int64_t maxH, RlLayout* out) {
    int32_t S = 0, B = 0;
    if (PRIM_FN(primFilterBorderGetSize)(PrimSize{int32_t(K), int32_t(K)}, PrimSize{int32_t(maxW), int32_t(maxH)},
                                         kPrimType32f, kPrimType32f, 1, &S, &B) != kPrimOk)
        return false;
    const int64_t taps = K * K;
    const int64_t plane = 4 * (maxW + K) * (maxH + K);
    out->specBytes = S;
    out->bufferBytes = B;
    out->kernelBytes = rlAlign16(4 * taps);
    out->planeBytes = rlAlign16(plane);
    if (channels == 1)
        out->total = B + 2 * int64_t(S) + 8 * taps + 2 * rlAlign16(4 * taps) + 4 * rlAlign16(plane) + 128 + 64;
    else
        out->total = B + 6 * int64_t(S) + 24 * taps + 2 * rlAlign16(12 * taps) + 6 * rlAlign16(plane) + 192 + 64;
    return out->total <= kRlIntMax;
}

inline bool rlSizesValid(int32_t K, PrimSize maxRoi) {
    return K >= 1 && maxRoi.width >= 1 && maxRoi.height >= 1 && K <= maxRoi.height && K <= maxRoi.width;
}

}  // namespace
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primRichardsonLucyGetSize)(int32_t channels, int32_t kernelSize, PrimSize maxRoi,
                                                         int32_t* size) {
    using namespace PRIM_NS;
    if (!size) return kPrimErrNullPointer;
    if (!rlSizesValid(kernelSize, maxRoi)) return kPrimErrSize;
    if (channels != 1 && channels != 3) return kPrimErrChannelsUnsupported;
    RlLayout layout;
    if (!rlLayout(channels, kernelSize, maxRoi.width, maxRoi.height, &layout)) {
        *size = 0;
        return kPrimErrSizeOverflow;
    }
    *size = int32_t(layout.total);
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primRichardsonLucyInit)(PrimRichardsonLucyState* state, const float* kernel,
                                                      int32_t kernelSize, PrimSize maxRoi, float zeroThreshold) {
    using namespace PRIM_NS;
    if (!kernel || !state) return kPrimErrNullPointer;
    if (!rlSizesValid(kernelSize, maxRoi)) return kPrimErrSize;
    // A NaN threshold would fail every later test and zero every output.
    if (!(zeroThreshold >= 0.f)) return kPrimErrBadArgument;
    const int64_t K = kernelSize, taps = K * K;
    RlLayout layout;
    if (!rlLayout(1, K, maxRoi.width, maxRoi.height, &layout)) return kPrimErrSizeOverflow;

    uint8_t* const block = reinterpret_cast<uint8_t*>(state);
    const uintptr_t at = reinterpret_cast<uintptr_t>(block) + 128;
    uint8_t* p = block + 128 + ((64 - (at & 63)) & 63);

    PrimRichardsonLucyState h;
    h.paddedWidth = int32_t(maxRoi.width + K);
    h.maxWidth = maxRoi.width;
    h.maxHeight = maxRoi.height;
    h.kernelSize = kernelSize;
    h.kernelWidth = kernelSize;
    h.kernelHeight = kernelSize;
    h.anchorX = (kernelSize - 1) / 2;
    h.anchorY = (kernelSize - 1) / 2;
    h.zeroThreshold = zeroThreshold;
    h.kernel = reinterpret_cast<float*>(p);
    p += layout.kernelBytes;
    h.kernelTransposed = reinterpret_cast<float*>(p);
    p += layout.kernelBytes;
    float** const planes[4] = {&h.observedPlane, &h.estimatePlane, &h.blurredPlane, &h.correctionPlane};
    for (float** plane : planes) {
        *plane = reinterpret_cast<float*>(p);
        p += layout.planeBytes;
    }
    h.blurSpec = p;
    p += layout.specBytes;
    h.correctionSpec = p;
    p += layout.specBytes;
    h.filterBuffer = p;
    p += layout.bufferBytes;
    // The convolution's spec and buffer sizes are odd, which would leave the
    // turned kernels off a float boundary. They start at the boundary just
    // below instead, sharing at most three bytes with the end of the work
    // buffer: the kernels are read only here, the buffer only during runs.
    p -= reinterpret_cast<uintptr_t>(p) & 3;
    h.blurKernel = reinterpret_cast<float*>(p);
    h.correctionKernel = h.blurKernel + taps;

    for (int64_t n = 0; n < taps; ++n) h.kernel[n] = kernel[n];
    for (int64_t i = 0; i < K; ++i)
        for (int64_t j = 0; j < K; ++j) h.kernelTransposed[i * K + j] = h.kernel[j * K + i];
    PRIM_FN(primVecReverse32s)
    (reinterpret_cast<const int32_t*>(h.kernel), reinterpret_cast<int32_t*>(h.blurKernel), int32_t(taps));
    PRIM_FN(primVecReverse32s)
    (reinterpret_cast<const int32_t*>(h.kernelTransposed), reinterpret_cast<int32_t*>(h.correctionKernel),
     int32_t(taps));
    PRIM_FN(primFilterBorderInit)
    (h.blurKernel, PrimSize{kernelSize, kernelSize}, kPrimType32f, 1, kPrimRoundNearest, h.blurSpec);
    PRIM_FN(primFilterBorderInit)
    (h.correctionKernel, PrimSize{kernelSize, kernelSize}, kPrimType32f, 1, kPrimRoundNearest, h.correctionSpec);
    __builtin_memcpy(block, &h, sizeof h);
    return kPrimOk;
}
