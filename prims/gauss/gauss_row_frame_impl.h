// The row loop of the SSE4 to AVX-512 builds: for every row the end builder
// of the kernel size fills the work area, the left end is computed from it,
// the interior straight from the source row, and the right end from the work
// area again. `edge` takes a k-sample window (in the 32-byte aligned work
// area); `interior` writes the w - k + 1 interior outputs of one row.
#pragma once

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/core/prim_types.h"

namespace PRIM_NS {
namespace gauss {

typedef int32_t (*EndsFn)(const float*, float*, int32_t, int32_t, int32_t, int32_t, float);

template <class Edge, class Interior>
static inline void RowFrame(const float* src, int32_t step, float* const* dstRows, float* work, PrimSize size,
                            int32_t k, int32_t anchor, int32_t border, float value, EndsFn ends, Edge edge,
                            Interior interior) {
    const int64_t w = size.width, n = size.height, a = anchor;
    for (int64_t i = 0; i < n; ++i) {
        const float* s = src + i * int64_t(step);
        float* d = dstRows[i];
        const int64_t idx = ends(s, work, size.width, k, anchor, border, value);
        int64_t j = 0;
        for (; j < a && j < w; ++j) d[j] = edge(work + j);
        if (w >= k) {
            interior(s, d + j, w - k + 1);
            j += w - k + 1;
        }
        for (int64_t m = 0; m < k - 1 - a && m < w - a; ++m) d[j + m] = edge(work + idx + m);
    }
}

// The vector blocks of an interior routine over [0, end): each output's sum
// is a fixed sequence of groups of G taps, then the rem remaining taps. The
// groups run one after the other over chunks that stay in the first-level
// cache, so each group's weights stay in registers; partial sums wait in the
// destination. `pass.template operator()<Chain, First, Rem>(c0, c1, t)` runs
// over [c0, c1) the group from tap t (when Chain; a kernel shorter than a
// group has none), starting from zero (First) and, in the last pass, adding
// the Rem remaining taps.
template <int G, class Pass>
static inline void GroupedChunks(int64_t end, int64_t k, Pass pass) {
    constexpr int64_t kChunk = 1024;
    const int64_t groups = k > G ? (k - 1) / G : 0;
    const int64_t rem = k - G * groups;
    for (int64_t c0 = 0; c0 < end; c0 += kChunk) {
        const int64_t c1 = c0 + kChunk < end ? c0 + kChunk : end;
        const int64_t passes = groups > 0 ? groups : 1;
        for (int64_t g = 0; g < passes; ++g) {
            const int64_t t = G * g, r = g + 1 == passes ? rem : 0;
            auto run = [&]<bool Chain, bool First>() {
                switch (r) {
                    case 0: pass.template operator()<Chain, First, 0>(c0, c1, t); break;
                    case 1: pass.template operator()<Chain, First, 1>(c0, c1, t); break;
                    case 2: pass.template operator()<Chain, First, 2>(c0, c1, t); break;
                    case 3: pass.template operator()<Chain, First, 3>(c0, c1, t); break;
                    case 4: pass.template operator()<Chain, First, 4>(c0, c1, t); break;
                    case 5: pass.template operator()<Chain, First, 5>(c0, c1, t); break;
                    case 6: pass.template operator()<Chain, First, 6>(c0, c1, t); break;
                    default: pass.template operator()<Chain, First, (G >= 7 ? 7 : 6)>(c0, c1, t); break;
                }
            };
            if (groups == 0)
                run.template operator()<false, true>();
            else if (g == 0)
                run.template operator()<true, true>();
            else
                run.template operator()<true, false>();
        }
    }
}

}  // namespace gauss
}  // namespace PRIM_NS
