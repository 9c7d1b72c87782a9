// Integer specs for the border-convolution tests and benchmarks. No operation of the
// library fills the integer fields; this builder does, from a 16-bit kernel
// (row-major, kw x kh) and either a shift or a divisor, so that every path of
// a driver computes the same pixels: the three divisors equal (2^shift for a
// shift spec), `floatOffset` = `intOffset` x divisor, `outScale` = 1 / divisor,
// `kernelPairs` the kernel turned by 180 degrees in tap-pair rows.
#pragma once

#include <cstdint>
#include <vector>

#include "prims/conv/prim_conv_internal.h"
#include "prims/prims.h"

namespace convtest {

struct IntSpec {
    std::vector<uint8_t> block;
    std::vector<int16_t> k16;
    std::vector<int16_t> pairsRaw;
    PrimFilterBorderSpec* spec = nullptr;

    // False for a zero divisor, a shift outside 0-31 or an initialiser refusal.
    bool make(int build, const std::vector<int16_t>& K, int32_t kw, int32_t kh, PrimDataType type, int32_t channels,
              int32_t roundMode, int32_t shift, int32_t divisor, int32_t offset, bool fastPath) {
        if (shift < 0 || shift > 31) return false;
        const int64_t D = shift ? (int64_t(1) << shift) : divisor;
        if (D == 0) return false;
        int32_t specSize = 0, bufferSize = 0;
        using GetSize = decltype(&primFilterBorderGetSize_sse4);
        using Init = decltype(&primFilterBorderInit_sse4);
        const GetSize getSize[5] = {PRIM_VARIANT_NAMES_(primFilterBorderGetSize)};
        const Init init[5] = {PRIM_VARIANT_NAMES_(primFilterBorderInit)};
        if (getSize[build](PrimSize{kw, kh}, PrimSize{kw, kh}, type, kPrimType32f, channels, &specSize, &bufferSize) !=
            kPrimOk)
            return false;
        block.assign(size_t(specSize) + 64, 0);
        std::vector<float> kf(K.begin(), K.end());
        const PrimStatus st = init[build](kf.data(), PrimSize{kw, kh}, type, channels, roundMode, block.data());
        if (st < 0) return false;
        spec = reinterpret_cast<PrimFilterBorderSpec*>(block.data() +
                                                       ((64 - (reinterpret_cast<uintptr_t>(block.data()) & 63)) & 63));
        k16 = K;
        const int32_t pairs = (kw + 1) / 2;
        pairsRaw.assign(size_t(pairs) * 8 * kh + 8, 0);
        int16_t* P = pairsRaw.data() + ((16 - (reinterpret_cast<uintptr_t>(pairsRaw.data()) & 15)) & 15) / 2;
        for (int32_t r = 0; r < kh; ++r)
            for (int32_t j = 0; j < kw; ++j) {
                const int16_t t = K[size_t(kh - 1 - r) * kw + size_t(kw - 1 - j)];
                for (int i = 0; i < 4; ++i) P[(size_t(r) * pairs + j / 2) * 8 + 2 * i + (j & 1)] = t;
            }
        spec->kernel16 = k16.data();
        spec->kernelPairs = P;
        spec->normKind = shift ? 1 : 2;
        spec->shift = shift;
        spec->shiftHalf = shift ? int32_t(1) << (shift - 1) : 0;
        spec->roundBias16s = int32_t((int64_t(1) << shift) - 1);
        spec->outScale = float(1.0 / double(D));
        spec->outScale16s = shift ? float(1.0 / double(D)) : float(D);
        spec->divisor = int32_t(D);
        spec->divisorReal = double(D);
        spec->outDivisor = float(D);
        spec->intOffset = offset;
        spec->floatOffset = float(double(offset) * double(D));
        spec->roundMode = roundMode;
        spec->fastPath = fastPath ? 1 : 0;
        return true;
    }
};

}  // namespace convtest
