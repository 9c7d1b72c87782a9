// Our own pass over a CR3's CRX raw data against LibRaw's decode of the same
// data: the EOS 30D sample's whole sensor (3596 × 2360, 14 bits) coded as
// an EOS R CR3 by the fixture writer, in one tile and in two tiles across
// (as the EOS M50 writes it). The pass on one thread and on the thread
// budget, LibRaw's open and unpack of the file from memory, and the whole
// load (the pass, then LibRaw), in megapixels per second. And what loading's
// copy of the file costs to read and to compare with the file again.
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/byte_view.h"
#include "platform/os/thread_budget.h"
#include "raw/crx_check.h"
#include "raw/raw_loader.h"
#include "tests/fixtures/cr3_body_writer.h"

namespace {

struct Fixture {
    Cr3RawFile file;
    std::string path;
    uint32_t width = 0, height = 0;
};

// The sample as CR3 files of one tile, of two tiles across, and as C-RAW
// (three, one and two wavelet levels, two tiles across, the high subbands
// scaled by 4), each written when first asked for and removed with the
// process.
struct Fixtures {
    Fixture fixture[5];
    bool made[5] = {};
    Fixtures() = default;
    Fixtures(const Fixtures&) = delete;
    Fixtures& operator=(const Fixtures&) = delete;
    ~Fixtures() {
        for (const Fixture& f : fixture)
            if (!f.path.empty()) std::remove(f.path.c_str());
    }
};

// kind: 0 one tile, 1 two tiles, 2 C-RAW of three levels, 3 of one, 4 of two.
const Fixture* SampleCr3(int64_t kind) {
    static Fixtures all;
    Fixture& f = all.fixture[kind];
    if (all.made[kind]) return f.path.empty() ? nullptr : &f;
    all.made[kind] = true;
    Mosaic mosaic;
    if (!std::filesystem::exists(ZANDRITH_SAMPLE_CR2) || !ReadSensorRegion(ZANDRITH_SAMPLE_CR2, 0, 0, 0, 0, 2, &mosaic))
        return nullptr;
    f.width = mosaic.width;
    f.height = mosaic.height;
    Cr3RawSpec spec = Cr3SpecForBody(*FindCr3Body("EOS R"), std::move(mosaic));
    spec.crx.tileWidth = kind == 1 ? (f.width / 2 + 1) & ~1u : kind >= 2 ? (f.width / 2 + 15) & ~15u : 0;
    if (kind >= 2) {
        spec.crx.levels = kind == 2 ? 3 : int(kind) - 2;
        spec.crx.quantisation = 16;
    }
    f.file = WriteCr3Raw(spec);
    const std::string path =
        "/tmp/zandrith-bench-crx-" + std::to_string(getpid()) + "-" + std::to_string(kind) + ".CR3";
    if (f.file.Save(path)) f.path = path;
    return f.path.empty() ? nullptr : &f;
}

StatusCode Load(const Fixture& f, RawImageContext& c) {
    return LoadRawImage(f.path, c, false, false, true, "", "", true, true, false, "", false, false, false, false, false,
                        false, false, false);
}

double Megapixels(const Fixture& f) { return double(f.width) * f.height / 1e6; }

// The pass alone, over the loader's context of the file (the places and
// sizes the decode is given), on state.range(1) threads (0: the budget).
void BM_CrxCheck(benchmark::State& state) {
    const Fixture* f = SampleCr3(state.range(0));
    if (!f) {
        state.SkipWithError("no sample CR2");
        return;
    }
    RawImageContext c;
    if (Load(*f, c) != 0) {
        state.SkipWithError("the fixture does not load");
        return;
    }
    // Loading gave its copy of the file up; the file's bytes in its place.
    c.mFileBytes = ByteView(f->file.bytes.data(), f->file.bytes.size());
    SetThreadBudgetOverrideForTesting(int(state.range(1)));
    for (auto _ : state)
        if (CheckCrxData(c, c.mFileBytes) != 0) state.SkipWithError("the pass refused the fixture");
    SetThreadBudgetOverrideForTesting(0);
    state.counters["MP/s"] = benchmark::Counter(Megapixels(*f), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LibRawCr3Unpack(benchmark::State& state) {
    const Fixture* f = SampleCr3(state.range(0));
    if (!f) {
        state.SkipWithError("no sample CR2");
        return;
    }
    std::vector<uint8_t> bytes = f->file.bytes;
    for (auto _ : state) {
        libraw_data_t* raw = libraw_init(0);
        if (libraw_open_buffer(raw, bytes.data(), bytes.size()) != 0 || libraw_unpack(raw) != 0)
            state.SkipWithError("LibRaw failed");
        benchmark::DoNotOptimize(raw->rawdata.raw_image);
        libraw_close(raw);
    }
    state.counters["MP/s"] = benchmark::Counter(Megapixels(*f), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ZandrithCr3Load(benchmark::State& state) {
    const Fixture* f = SampleCr3(state.range(0));
    if (!f) {
        state.SkipWithError("no sample CR2");
        return;
    }
    for (auto _ : state) {
        RawImageContext c;
        if (Load(*f, c) != 0) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(c.mCfa);
    }
    state.counters["MP/s"] = benchmark::Counter(Megapixels(*f), benchmark::Counter::kIsIterationInvariantRate);
}

// The one-tile file read whole into a copy as loading reads it, alone
// (range(0) 0) and then read again and compared with the file (1): the
// difference is what the check that the file did not change costs.
void BM_FileCopyReadAndCompare(benchmark::State& state) {
    const Fixture* f = SampleCr3(0);
    std::FILE* in = f ? std::fopen(f->path.c_str(), "rb") : nullptr;
    if (!in) {
        state.SkipWithError("no sample CR2");
        return;
    }
    for (auto _ : state) {
        const FileBytes copy(in);
        if (!copy.View().Fetch()) state.SkipWithError("the copy was not read");
        if (state.range(0) != 0 && !copy.SameAsFile()) state.SkipWithError("the file differs from its copy");
    }
    std::fclose(in);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f->file.bytes.size()));
}

// range(0): 0 one tile, 1 two tiles across, 2 to 4 C-RAW of 3, 1 and 2
// levels; range(1): threads, 0 the budget.
BENCHMARK(BM_CrxCheck)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({2, 1})
    ->Args({2, 0})
    ->Args({3, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LibRawCr3Unpack)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZandrithCr3Load)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileCopyReadAndCompare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
