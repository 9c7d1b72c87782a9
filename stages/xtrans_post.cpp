/*
 * Checks the caller's planes, turns the boost and method flags into sigmas and kernel sides, and
 * passes views of the planes to the filters of an XTransFilters set. The overloads without that
 * argument forward to the others with the default set. Sigma and side derive in one chain, so that
 * a kernel's side fits the sigma it is filled with. Nothing is kept between calls except the
 * default filters.
 */
#include "stages/xtrans_post.h"

#include <cmath>

#include "prims/prims.h"
#include "stages/tiled_filters.h"

namespace {

// The step is compared in 64 bits because 4 x width overflows 32 bits from a width of 2^29; a
// negative step fails too, as the product is at least 4 by then.
bool ValidPlanes(std::initializer_list<const float*> planes, int32_t width, int32_t height, int32_t rowStep) {
    for (const float* p : planes)
        if (!p) return false;
    return width >= 1 && height >= 1 && int64_t(rowStep) >= 4 * int64_t(width);
}

// Call only after ValidPlanes: a negative size would become a huge unsigned one here.
PlaneView ViewOf(float* plane, int32_t width, int32_t height, int32_t rowStep) {
    return PlaneView{plane, uint64_t(width), uint64_t(height), rowStep, false};
}

// The kernel block of one call, released on every way out.
struct KernelBlock {
    explicit KernelBlock(void* block) : p(static_cast<float*>(block)) {}
    float* p;
    ~KernelBlock() { primAlignedFree(p); }
    // A copy would free the same block twice.
    KernelBlock(const KernelBlock&) = delete;
    KernelBlock& operator=(const KernelBlock&) = delete;
};

}  // namespace

const XTransFilters& DefaultXTransFilters() {
    // Built once, on first use. The default allocator pairs with the primAlignedFree in
    // KernelBlock.
    static const XTransFilters filters{RunTiledGaussianBlur, RunTiledDeconvolution,
                                       [](int32_t bytes) { return primAlignedMalloc(bytes); }};
    return filters;
}

float XTransBlurSigma(int32_t boost, int32_t method) {
    const float base = method <= 0 ? 0.4f : 0.48f;
    return boost != 0 ? float(double(base) * 1.3) : base;
}

float XTransDeconvolutionSigma(int32_t boost, int32_t method) {
    const float s = XTransBlurSigma(boost, method);
    return method <= 0 ? s * 1.5f : s;
}

float XTransColorSigma(float sigma) { return float(1.2 * double(sigma)); }

int32_t XTransKernelSide(float sigma) {
    // Sigma 0.4 gives ceil(1.49) = 2, so side 3; sigma 0.624 gives ceil(2.32) = 3, so side 5.
    const int32_t n = int32_t(std::ceil(double(sigma) * 3.7169221888498383));
    const int32_t side = n % 2 == 0 ? n + 1 : n + 2;
    return side < 3 ? 3 : side;
}

// Needs an odd side, since the loops write 2r + 1 rows and columns, and a sigma above 0, since the
// exponent divides by its square.
void FillXTransKernel(float sigma, int32_t side, float* kernel) {
    const int32_t r = side / 2;
    const float twoS2 = 2.0f * sigma * sigma;
    float sum = 0.0f;
    for (int32_t y = -r; y <= r; ++y)
        for (int32_t x = -r; x <= r; ++x) {
            const float w = std::exp(-float(x * x + y * y) / twoS2);
            kernel[(y + r) * side + (x + r)] = w;
            sum += w;
        }
    for (int32_t i = 0; i < side * side; ++i) kernel[i] /= sum;
}

StatusCode XTransBlurPlanes(float* const source[3], float* const destination[3], int32_t width, int32_t height,
                            int32_t rowStep, int32_t boost, int32_t reserved, int32_t method) {
    return XTransBlurPlanes(source, destination, width, height, rowStep, boost, reserved, method,
                            DefaultXTransFilters());
}

StatusCode XTransBlurPlanes(float* const source[3], float* const destination[3], int32_t width, int32_t height,
                            int32_t rowStep, int32_t boost, int32_t /*reserved*/, int32_t method,
                            const XTransFilters& filters) {
    if (!source || !destination) return -1;
    if (!ValidPlanes({source[0], source[1], source[2], destination[0], destination[1], destination[2]}, width, height,
                     rowStep))
        return -1;
    const float s = XTransBlurSigma(boost, method);
    const float s2 = XTransColorSigma(s);
    const int32_t side1 = XTransKernelSide(s), side2 = XTransKernelSide(s2);
    // Plane 0 takes the narrower blur; a failure leaves the destinations before it written.
    for (int i = 0; i < 3; ++i) {
        const StatusCode st = filters.mGaussianBlur(ViewOf(source[i], width, height, rowStep),
                                                    ViewOf(destination[i], width, height, rowStep),
                                                    i == 0 ? side1 : side2, i == 0 ? s : s2);
        if (st != 0) return st;
    }
    return 0;
}

StatusCode XTransDeconvolvePlanes(float* source, float* destination, int32_t width, int32_t height, int32_t rowStep,
                                  int32_t boost, int32_t reserved, int32_t method) {
    return XTransDeconvolvePlanes(source, destination, width, height, rowStep, boost, reserved, method,
                                  DefaultXTransFilters());
}

StatusCode XTransDeconvolvePlanes(float* source, float* destination, int32_t width, int32_t height, int32_t rowStep,
                                  int32_t boost, int32_t /*reserved*/, int32_t method, const XTransFilters& filters) {
    if (!ValidPlanes({source, destination}, width, height, rowStep)) return -1;
    const float s = XTransDeconvolutionSigma(boost, method);
    const int32_t side = XTransKernelSide(s);
    // Without boost and with method 0 the sigma is 0.6 and the side 5, so the block takes 4 x 25 =
    // 100 bytes. It lives until the filter below has returned.
    KernelBlock kernel(filters.mAllocate(int32_t(sizeof(float)) * side * side));
    if (!kernel.p) return -1;
    FillXTransKernel(s, side, kernel.p);
    return filters.mDeconvolution(ViewOf(source, width, height, rowStep), ViewOf(destination, width, height, rowStep),
                                  kernel.p, side, side, 3);
}
