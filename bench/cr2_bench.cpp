// Lossless-JPEG raw data of the EOS 30D sample: our open, parse and decode
// into the CFA against LibRaw's open and unpack of the same file, in
// megapixels per second (8.49 million samples per decode).
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "raw/lossless_jpeg.h"
#include "raw/raw_loader.h"

namespace {

// Three routes through the same sample are timed: the project's loader from file to CFA, its
// lossless-JPEG decoder alone on a stream held in memory, and LibRaw's open and unpack. The loader
// and LibRaw open the file by path in every iteration, whereas the decoder's benchmark reads it
// once before its loop. Without the sample each one is skipped with an error.
constexpr double kSamples = 3596.0 * 2360.0;

void BM_ZandrithCr2Decode(benchmark::State& state) {
    if (!std::filesystem::exists(ZANDRITH_SAMPLE_CR2)) {
        state.SkipWithError("no sample CR2");
        return;
    }
    for (auto _ : state) {
        // A new context per iteration, so its destruction is timed as well.
        RawImageContext c;
        AcceptModelIdsForNextLoad({0x80000234});
        const StatusCode code = LoadRawImage(ZANDRITH_SAMPLE_CR2, c, false, false, false, "", "", false, false, false,
                                             "", false, false, false, false, false, false, false, false);
        if (code != 0) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(c.mCfa);
    }
    state.counters["MP/s"] = benchmark::Counter(kSamples / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// The raw data's lossless-JPEG stream alone, from memory: the first SOI
// followed by tables and a lossless frame, to the end of the file.
void BM_LosslessJpegDecode(benchmark::State& state) {
    std::ifstream file(ZANDRITH_SAMPLE_CR2, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. If the file is
    // absent the vector is empty, the scan finds nothing and the benchmark is skipped.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t start = 0, sof = 0;
    for (size_t i = 0; i + 4 <= bytes.size() && !sof; ++i) {
        // Wants an SOI directly followed by a DHT marker, which passes over a JPEG that opens with
        // any other segment.
        if (bytes[i] != 0xFF || bytes[i + 1] != 0xD8 || bytes[i + 2] != 0xFF || bytes[i + 3] != 0xC4) continue;
        start = i;
        // Looks for SOF3, the lossless frame, within about 4 KB; if there is none, the outer scan
        // goes on. As k is at least 4, a sof of 0 can only mean not found, and k + 10 keeps the
        // reads up to sof + 9 inside the file.
        for (size_t k = i + 4; k + 10 <= bytes.size() && k < i + 4096 && !sof; ++k)
            if (bytes[k] == 0xFF && bytes[k + 1] == 0xC3) sof = k;
    }
    if (!sof) {
        state.SkipWithError("no lossless-JPEG stream in the sample CR2");
        return;
    }
    // After the marker, length and precision come height and width, high byte first: 09 38 gives
    // 2360. The component count follows, and width counts samples per component, hence the product
    // below.
    const uint64_t height = uint64_t(bytes[sof + 5]) << 8 | bytes[sof + 6];
    const uint64_t width = uint64_t(bytes[sof + 7]) << 8 | bytes[sof + 8];
    const uint64_t samples = height * width * bytes[sof + 9];
    // Allocated once, so the loop times decoding alone.
    std::vector<uint16_t> out(samples);
    const ByteView stream(bytes.data() + start, bytes.size() - start, kBigEndianMark);
    for (auto _ : state) {
        if (DecodeLosslessJpegStream(stream, out.data(), samples) != 0) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["MP/s"] = benchmark::Counter(double(samples) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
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
        // Has to come before libraw_close, which frees the raw data.
        benchmark::DoNotOptimize(raw->rawdata.raw_image);
        libraw_close(raw);
    }
    state.counters["MP/s"] = benchmark::Counter(kSamples / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// Wall-clock time also counts waiting for the file and work done on other threads, which the
// calling thread's CPU time would miss.
BENCHMARK(BM_ZandrithCr2Decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LosslessJpegDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibRawCr2Unpack)->Unit(benchmark::kMillisecond)->UseRealTime();
