// Lossless-JPEG raw data of the EOS 30D sample: our open, parse and decode
// into the CFA against LibRaw's open and unpack of the same file, in
// megapixels per second (8.49 million samples per decode).
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <filesystem>

#include "raw/raw_loader.h"

namespace {

constexpr double kSamples = 3596.0 * 2360.0;

void BM_ZandrithCr2Decode(benchmark::State& state) {
    if (!std::filesystem::exists(ZANDRITH_SAMPLE_CR2)) {
        state.SkipWithError("no sample CR2");
        return;
    }
    for (auto _ : state) {
        RawImageContext c;
        AcceptModelIdsForNextLoad({0x80000234});
        const StatusCode code = LoadRawImage(ZANDRITH_SAMPLE_CR2, c, false, false, false, "", "", false, false, false,
                                             "", false, false, false, false, false, false, false, false);
        if (code != 0) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(c.mCfa);
    }
    state.counters["MP/s"] = benchmark::Counter(kSamples / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LibRawCr2Unpack(benchmark::State& state) {
    if (!std::filesystem::exists(ZANDRITH_SAMPLE_CR2)) {
        state.SkipWithError("no sample CR2");
        return;
    }
    for (auto _ : state) {
        libraw_data_t* raw = libraw_init(0);
        if (libraw_open_file(raw, ZANDRITH_SAMPLE_CR2) != 0 || libraw_unpack(raw) != 0)
            state.SkipWithError("LibRaw failed");
        benchmark::DoNotOptimize(raw->rawdata.raw_image);
        libraw_close(raw);
    }
    state.counters["MP/s"] = benchmark::Counter(kSamples / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_ZandrithCr2Decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibRawCr2Unpack)->Unit(benchmark::kMillisecond)->UseRealTime();
