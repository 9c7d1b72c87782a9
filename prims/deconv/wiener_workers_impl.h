// The Wiener run and estimate on several threads, bit for bit the serial
// ones. Of a row's statistics only two parts are serial: the carry along the
// row (the sums' change from one row to the next, for masks other than 3 and
// 5 wide) and each column's sums carried down the rows. So the rows' carries
// are taken a group of rows per task, then the columns go down in bands, one
// task a band a block of rows; a row's mean over its whole width (the
// estimate) is a task of its own. Tasks are taken in one order and wait only
// for tasks before them, so the threads that did start always finish the
// work, and the calling thread finishes what none took.
#pragma once

#include <algorithm>
#include <atomic>
#include <new>
#include <cstring>

namespace PRIM_NS {
namespace {

constexpr int64_t kWienerParBlockRows = 24;  // a multiple of the carry group of 4

inline void wParWaitFor(std::atomic<int32_t>& counter, int32_t value) {
    int32_t seen;
    while ((seen = counter.load(std::memory_order_acquire)) < value) counter.wait(seen, std::memory_order_acquire);
}
inline void wParDone(std::atomic<int32_t>& counter) {
    counter.fetch_add(1, std::memory_order_acq_rel);
    counter.notify_all();
}

// One row's carry alone, the chain of wCarriedBlock's rows.
template <class T>
void wCarriedRow(const T* o, const T* e, int64_t maskW, int64_t width, float* p) {
    float e0, eq0;
    wCarriedChanges<true>(o, e, maskW, width, p, nullptr, &e0, &eq0);
    __m128 E = _mm_setr_ps(e0, eq0, 0.f, 0.f);
    const int64_t na = width - 1;
    for (int64_t j = 0; j < 2 * na; j += 2) wCarryStep(p + j, E);
    _mm_store_sd(reinterpret_cast<double*>(p + 2 * na), _mm_castps_pd(E));
}

// Minimum and maximum of a block of rows, and whether any pixel is a NaN,
// infinite or of the largest magnitude (whose order the serial scan keeps
// in ways a split would not).
void wParMinMax(const float* src, int32_t step, int64_t w, int64_t h, float* outMin, float* outMax, bool* odd) {
    const __m128 sign = _mm_set1_ps(-0.0f), big = _mm_set1_ps(3.40282347e+38f);
    __m128 mn = _mm_set1_ps(3.40282347e+38f), mx = _mm_set1_ps(-3.40282347e+38f), bad = _mm_setzero_ps();
    float smn = 3.40282347e+38f, smx = -3.40282347e+38f;
    bool sbad = false;
    for (int64_t r = 0; r < h; ++r) {
        const float* p = wRow(src, step, r);
        int64_t i = 0;
        for (; i + 4 <= w; i += 4) {
            const __m128 v = _mm_loadu_ps(p + i);
            bad = _mm_or_ps(bad, _mm_cmpnlt_ps(_mm_andnot_ps(sign, v), big));
            mn = _mm_min_ps(mn, v);
            mx = _mm_max_ps(mx, v);
        }
        for (; i < w; ++i) {
            const float v = wLd(p + i);
            if (!(__builtin_fabsf(v) < 3.40282347e+38f)) sbad = true;
            smn = v < smn ? v : smn;
            smx = v > smx ? v : smx;
        }
    }
    alignas(16) float a[4], b[4];
    _mm_store_ps(a, mn);
    _mm_store_ps(b, mx);
    for (int k = 0; k < 4; ++k) {
        smn = a[k] < smn ? a[k] : smn;
        smx = b[k] > smx ? b[k] : smx;
    }
    *outMin = smn;
    *outMax = smx;
    *odd = sbad || _mm_movemask_ps(bad) != 0;
}

struct WienerParBand {
    float* area;  // sum halves, then square-sum halves, lb floats each
    int64_t j0;
    int64_t width;
    int half;
};

enum class WienerParKind { kEstimate, kApply };

struct WienerPar {
    // The pass.
    const WienerSetup* s = nullptr;
    int32_t srcStep = 0;
    PrimSize roi{};
    PrimSize mask{};
    WienerParKind kind = WienerParKind::kEstimate;
    float P = 0.f;
    const float* src = nullptr;  // apply: the ROI's source and destination
    float* dst = nullptr;
    int32_t dstStep = 0;
    bool carried = false;
    bool withMinMax = false;
    // The plan.
    int64_t blocks = 0, nA = 0, nB = 0, nC = 0, mTasks = 0, perBlock = 1, total = 0;
    int64_t stride = 0;  // floats of a carry row's half
    float* carry[2] = {nullptr, nullptr};
    float* varRows[2] = {nullptr, nullptr};
    int64_t vstride = 0;
    float* means = nullptr;
    WienerParBand* bands = nullptr;
    int64_t lb = 0;
    float* bandMin = nullptr;
    float* bandMax = nullptr;
    bool* bandOdd = nullptr;
    int64_t mRows = 0;
    // The state.
    std::atomic<int64_t> next{0};
    std::atomic<int32_t> doneM{0};
    std::atomic<int32_t>* doneA = nullptr;
    std::atomic<int32_t>* doneB = nullptr;
    std::atomic<int32_t>* doneC = nullptr;
};

// The address of row r's normalised square sums in the serial run, modulo
// 64: the row's mean adds in an order set by its alignment.
inline int64_t wParSerialSqPhase(const WienerSetup& s, int64_t r) {
    const float* sq = s.sq0 + ((r & 1) ? s.offset0 / 4 : 0);
    return int64_t(reinterpret_cast<uintptr_t>(sq) & 63);
}

inline float* wParVarRow(const WienerPar& w, int64_t b, int64_t i, int64_t r) {
    return reinterpret_cast<float*>(reinterpret_cast<char*>(w.varRows[b & 1] + i * w.vstride) +
                                    wParSerialSqPhase(*w.s, r));
}

void wParMinMaxTask(WienerPar& w, int64_t k) {
    const int64_t rows = w.roi.height + w.mask.height - 1, width = w.roi.width + w.mask.width - 1;
    const int64_t r0 = k * w.mRows, n = std::min<int64_t>(w.mRows, rows - r0);
    if (n > 0)
        wParMinMax(wRow(w.s->origin, w.srcStep, r0), w.srcStep, width, n, &w.bandMin[k], &w.bandMax[k], &w.bandOdd[k]);
}

void wParCarryTask(WienerPar& w, int64_t b, int64_t g) {
    const int64_t first = b * kWienerParBlockRows + 4 * g;
    const int64_t last =
        std::min<int64_t>(first + 4, std::min<int64_t>((b + 1) * kWienerParBlockRows, w.roi.height - 1));
    if (first >= last) return;
    float* c = w.carry[b & 1] + 2 * (4 * g) * w.stride;
    const int64_t maskW = w.mask.width, maskH = w.mask.height, width = w.roi.width;
    if (last - first == 4) {
        wCarriedBlock(wRow(w.s->origin, w.srcStep, first), w.srcStep, maskW, maskH, width, c, w.stride);
        return;
    }
    for (int64_t r = first; r < last; ++r, c += 2 * w.stride)
        wCarriedRow(wRow(w.s->origin, w.srcStep, r), wRow(w.s->origin, w.srcStep, r + maskH), maskW, width, c);
}

void wParBandTask(WienerPar& w, int64_t b, int64_t t) {
    WienerParBand& band = w.bands[t];
    const int64_t first = b * kWienerParBlockRows;
    const int64_t end = std::min<int64_t>(first + kWienerParBlockRows, w.roi.height);
    const float invN = w.s->invN, P = w.kind == WienerParKind::kApply ? w.P : 0.f;
    const int64_t j0 = band.j0, bw = band.width;
    for (int64_t r = first; r < end; ++r) {
        float* sum = band.area + band.half * w.lb;
        float* sq = band.area + (2 + band.half) * w.lb;
        float* nsum = band.area + (1 - band.half) * w.lb;
        float* nsq = band.area + (3 - band.half) * w.lb;
        if (r + 1 < w.roi.height) {
            if (w.carried) {
                wAddCarry(w.carry[b & 1] + 2 * (r - first) * w.stride + 2 * j0, bw, sum, sq, nsum, nsq, invN, P);
            } else {
                const float* o = wRow(w.s->origin, w.srcStep, r) + j0;
                const float* e = wRow(w.s->origin, w.srcStep, r + w.mask.height) + j0;
                if (w.mask.width == 3)
                    wNextRowNarrow<3>(o, e, bw, sum, sq, nsum, nsq, invN, P);
                else
                    wNextRowNarrow<5>(o, e, bw, sum, sq, nsum, nsq, invN, P);
            }
        } else {
            wNormaliseFrom(0, bw, invN, P, sum, sq);
        }
        if (w.kind == WienerParKind::kApply) {
            PRIM_FN(primWienerRowApply32fC1)
            (wRow(w.src, w.srcStep, r) + j0, sum, sq,
             reinterpret_cast<float*>(reinterpret_cast<char*>(w.dst) + int64_t(w.dstStep) * r) + j0, &w.P, int32_t(bw));
        } else {
            std::memcpy(wParVarRow(w, b, r - first, r) + j0, sq, size_t(bw) * sizeof(float));
        }
        band.half = 1 - band.half;
    }
}

void wParMeanTask(WienerPar& w, int64_t b, int64_t g) {
    const int64_t first = b * kWienerParBlockRows + 4 * g;
    const int64_t end = std::min<int64_t>(first + 4, std::min<int64_t>((b + 1) * kWienerParBlockRows, w.roi.height));
    for (int64_t r = first; r < end; ++r) {
        float mean = 0.f;
        PRIM_FN(primVecMean32f)(wParVarRow(w, b, r - b * kWienerParBlockRows, r), w.roi.width, &mean, kPrimHintFast);
        w.means[r] = mean;
    }
}

void wParTask(WienerPar& w, int64_t i, PrimWienerTaskHook hook) {
    if (i < w.mTasks) {
        if (hook) hook(0, 0, i, 0);
        wParMinMaxTask(w, i);
        if (hook) hook(0, 0, i, 1);
        wParDone(w.doneM);
        return;
    }
    const int64_t b = (i - w.mTasks) / w.perBlock, k = (i - w.mTasks) % w.perBlock;
    if (k < w.nA) {
        // The carries' slot was last read by the bands two blocks up.
        if (b >= 2) wParWaitFor(w.doneB[b - 2], int32_t(w.nB));
        if (hook) hook(1, b, k, 0);
        wParCarryTask(w, b, k);
        if (hook) hook(1, b, k, 1);
        wParDone(w.doneA[b]);
    } else if (k < w.nA + w.nB) {
        if (w.nA) wParWaitFor(w.doneA[b], int32_t(w.nA));
        if (b >= 1) wParWaitFor(w.doneB[b - 1], int32_t(w.nB));
        // The row means' slot, last read two blocks up.
        if (w.nC && b >= 2) wParWaitFor(w.doneC[b - 2], int32_t(w.nC));
        if (hook) hook(2, b, k - w.nA, 0);
        wParBandTask(w, b, k - w.nA);
        if (hook) hook(2, b, k - w.nA, 1);
        wParDone(w.doneB[b]);
    } else {
        wParWaitFor(w.doneB[b], int32_t(w.nB));
        if (hook) hook(3, b, k - w.nA - w.nB, 0);
        wParMeanTask(w, b, k - w.nA - w.nB);
        if (hook) hook(3, b, k - w.nA - w.nB, 1);
        wParDone(w.doneC[b]);
    }
}

void wParWork(void* arg) {
    WienerPar& w = *static_cast<WienerPar*>(arg);
    const PrimWienerTaskHook hook = primWienerTaskHook();
    for (int64_t i; (i = w.next.fetch_add(1, std::memory_order_relaxed)) < w.total;) wParTask(w, i, hook);
}

// The memory of one pass, from the aligned allocator; null members when it
// refuses.
struct WienerParMemory {
    explicit WienerParMemory(int64_t bytes)
        : p(bytes > 0 && bytes <= kWienerIntMax ? static_cast<uint8_t*>(primAlignedMalloc(int32_t(bytes))) : nullptr) {}
    ~WienerParMemory() { primAlignedFree(p); }
    WienerParMemory(const WienerParMemory&) = delete;
    WienerParMemory& operator=(const WienerParMemory&) = delete;
    WienerParMemory(WienerParMemory&&) = delete;
    WienerParMemory& operator=(WienerParMemory&&) = delete;
    uint8_t* p;
};

inline int64_t wParUp64(int64_t bytes) { return (bytes + 63) & ~int64_t(63); }

// One pass over the rows on the workers: the first row's sums from the
// serial kernel, then the tasks. False when its memory cannot be had (the
// caller then runs the serial pass, which gives the same bits).
bool wienerRowsOnWorkers(WienerPar& w, int32_t workers, PrimRunWorkers run, void* runnerArg) {
    const WienerSetup& s = *w.s;
    const int64_t width = w.roi.width, height = w.roi.height;
    const int64_t maskW = w.mask.width;
    w.carried = maskW != 3 && maskW != 5;
    w.stride = (width + 3) & ~int64_t(3);
    w.blocks = (height + kWienerParBlockRows - 1) / kWienerParBlockRows;
    // Bands of whole multiples of 16 columns: the apply's blocks of 8 and the
    // normalising's of 4 fall where the full row's do.
    const int64_t wanted = std::max<int64_t>(1, workers);
    const int64_t bandW = std::max<int64_t>(16, ((width + wanted - 1) / wanted + 15) & ~int64_t(15));
    w.nB = (width + bandW - 1) / bandW;
    w.nA = w.carried ? kWienerParBlockRows / 4 : 0;
    w.nC = w.kind == WienerParKind::kEstimate ? kWienerParBlockRows / 4 : 0;
    w.perBlock = w.nA + w.nB + w.nC;
    if (w.withMinMax) {
        const int64_t rows = height + w.mask.height - 1;
        w.mTasks = std::min<int64_t>(2 * wanted, rows);
        w.mRows = (rows + w.mTasks - 1) / w.mTasks;
        w.mTasks = (rows + w.mRows - 1) / w.mRows;
    } else {
        w.mTasks = 0;
        w.mRows = 0;
    }
    w.total = w.mTasks + w.blocks * w.perBlock;
    w.lb = wienerLength(bandW, maskW, 1);
    w.vstride = wParUp64(width * int64_t(sizeof(float)) + 64) / int64_t(sizeof(float));

    const int64_t carryBytes = w.carried ? 2 * kWienerParBlockRows * w.stride * int64_t(sizeof(float)) : 0;
    const int64_t varBytes = w.nC ? kWienerParBlockRows * w.vstride * int64_t(sizeof(float)) : 0;
    const int64_t meanBytes = w.nC ? height * int64_t(sizeof(float)) : 0;
    const int64_t bandAreaBytes = 4 * w.lb * int64_t(sizeof(float));
    const int64_t counters = 3 * w.blocks;
    const int64_t pieces[] = {carryBytes,
                              carryBytes,
                              varBytes,
                              varBytes,
                              meanBytes,
                              w.nB * int64_t(sizeof(WienerParBand)),
                              w.mTasks * int64_t(sizeof(float)),
                              w.mTasks * int64_t(sizeof(float)),
                              w.mTasks * int64_t(sizeof(bool)),
                              counters * int64_t(sizeof(std::atomic<int32_t>))};
    int64_t bytes = w.nB * wParUp64(bandAreaBytes);
    for (int64_t n : pieces) bytes += wParUp64(n);
    WienerParMemory memory(bytes);
    if (!memory.p) return false;
    uint8_t* p = memory.p;
    int piece = 0;
    auto take = [&](int64_t n) {
        uint8_t* q = p;
        p += wParUp64(n);
        return q;
    };
    auto next = [&] { return take(pieces[piece++]); };
    w.carry[0] = reinterpret_cast<float*>(next());
    w.carry[1] = reinterpret_cast<float*>(next());
    w.varRows[0] = reinterpret_cast<float*>(next());
    w.varRows[1] = reinterpret_cast<float*>(next());
    w.means = reinterpret_cast<float*>(next());
    w.bands = reinterpret_cast<WienerParBand*>(next());
    w.bandMin = reinterpret_cast<float*>(next());
    w.bandMax = reinterpret_cast<float*>(next());
    w.bandOdd = reinterpret_cast<bool*>(next());
    auto* atomics = reinterpret_cast<std::atomic<int32_t>*>(next());
    for (int64_t i = 0; i < counters; ++i) new (&atomics[i]) std::atomic<int32_t>(0);
    w.doneA = atomics;
    w.doneB = atomics + w.blocks;
    w.doneC = atomics + 2 * w.blocks;

    // The first row's sums run along the row: the serial kernel's, full
    // width, then cut into the bands.
    wFirstRow(s.origin, w.srcStep, maskW, w.mask.height, width, s.sum0, s.sq0);
    for (int64_t t = 0; t < w.nB; ++t) {
        WienerParBand& band = w.bands[t];
        band.area = reinterpret_cast<float*>(take(bandAreaBytes));
        band.j0 = t * bandW;
        band.width = std::min<int64_t>(bandW, width - band.j0);
        band.half = 0;
        std::memset(band.area, 0, size_t(bandAreaBytes));
        std::memcpy(band.area, s.sum0 + band.j0, size_t(band.width) * sizeof(float));
        std::memcpy(band.area + 2 * w.lb, s.sq0 + band.j0, size_t(band.width) * sizeof(float));
    }

    run(runnerArg, workers, wParWork, &w);
    // Whatever no thread took (none could start, say).
    wParWork(&w);
    return true;
}

// The range of the source region from the tasks' pieces; false when a piece
// holds a value whose order the serial scan keeps in its own way.
bool wParRange(const WienerPar& w, float* range2) {
    float lo = 0.f, hi = 0.f;
    for (int64_t k = 0; k < w.mTasks; ++k) {
        if (w.bandOdd[k]) return false;
        lo = k == 0 || w.bandMin[k] < lo ? w.bandMin[k] : lo;
        hi = k == 0 || w.bandMax[k] > hi ? w.bandMax[k] : hi;
    }
    *range2 = (hi - lo) * (hi - lo);
    return true;
}

void wParSerialRange(const WienerSetup& s, int32_t srcStep, PrimSize roi, PrimSize mask, float* range2) {
    float lo = 0.f, hi = 0.f;
    const PrimSize region{int32_t(roi.width + mask.width - 1), int32_t(roi.height + mask.height - 1)};
    PRIM_FN(primMinMax32fC1)(s.origin, srcStep, region, &lo, &hi);
    *range2 = (hi - lo) * (hi - lo);
}

// The serial estimate's ending, from the rows' means in row order.
float wParEstimateFrom(const WienerPar& w, WienerSetup& s, float* noise) {
    double total = 0.0;
    for (int64_t r = 0; r < w.roi.height; ++r) total += double(w.means[r]);
    const float P = float(total / double(s.height));
    float estimate = (s.invN * P) / s.range2;
    if (s.range2 == 0.f || !__builtin_isfinite(estimate)) estimate = 0.f;
    *noise = estimate;
    return P;
}

// The range of the source region from pieces of rows on the workers.
void wParRangeOnWorkers(WienerSetup& s, int32_t srcStep, PrimSize roi, PrimSize mask, int32_t workers,
                        PrimRunWorkers run, void* runnerArg) {
    constexpr int64_t kMaxPieces = 64;
    float pieceMin[kMaxPieces], pieceMax[kMaxPieces];
    bool pieceOdd[kMaxPieces];
    WienerPar w;
    w.s = &s;
    w.srcStep = srcStep;
    w.roi = roi;
    w.mask = mask;
    const int64_t rows = roi.height + mask.height - 1;
    w.mTasks = std::min<int64_t>(std::min<int64_t>(2 * int64_t(workers), kMaxPieces), rows);
    w.mRows = (rows + w.mTasks - 1) / w.mTasks;
    w.mTasks = (rows + w.mRows - 1) / w.mRows;
    w.total = w.mTasks;
    w.bandMin = pieceMin;
    w.bandMax = pieceMax;
    w.bandOdd = pieceOdd;
    run(runnerArg, workers, wParWork, &w);
    wParWork(&w);
    if (!wParRange(w, &s.range2)) wParSerialRange(s, srcStep, roi, mask, &s.range2);
}

// The estimate pass; the power, with the estimate written back.
float wParEstimate(WienerSetup& s, int32_t srcStep, PrimSize roi, PrimSize mask, float* noise, int32_t workers,
                   PrimRunWorkers run, void* runnerArg) {
    WienerPar w;
    w.s = &s;
    w.srcStep = srcStep;
    w.roi = roi;
    w.mask = mask;
    w.kind = WienerParKind::kEstimate;
    w.withMinMax = true;
    if (!wienerRowsOnWorkers(w, workers, run, runnerArg)) {
        wParSerialRange(s, srcStep, roi, mask, &s.range2);
        return wienerEstimatePower(s, srcStep, roi, mask, noise);
    }
    if (!wParRange(w, &s.range2)) wParSerialRange(s, srcStep, roi, mask, &s.range2);
    return wParEstimateFrom(w, s, noise);
}

}  // namespace
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primWienerRunWorkers32fC1)(const float* src, int32_t srcStep, float* dst, int32_t dstStep,
                                                         PrimSize roi, PrimSize mask, PrimPoint anchor, float* noise,
                                                         uint8_t* buffer, int32_t workers, PrimRunWorkers run,
                                                         void* runnerArg) {
    using namespace PRIM_NS;
    if (workers < 2 || !run)
        return PRIM_FN(primWienerRun32fC1)(src, srcStep, dst, dstStep, roi, mask, anchor, noise, buffer);
    if (!src || !dst || !noise || !buffer) return kPrimErrNullPointer;
    PrimStatus st = wienerCheck(roi, mask, anchor, srcStep);
    if (st != kPrimOk) return st;
    if (dstStep < 1) return kPrimErrStep;
    const float given = *noise;
    // Written so that a NaN fails too.
    if (!(given >= 0.f && given < 1.f)) return kPrimErrNoiseValue;
    WienerSetup s;
    if ((st = wienerSetup(src, srcStep, roi, mask, anchor, buffer, &s, false)) != kPrimOk) return st;

    float P;
    if (__builtin_fabsf(given) < kWienerTiny) {
        P = wParEstimate(s, srcStep, roi, mask, noise, workers, run, runnerArg);
    } else {
        wParRangeOnWorkers(s, srcStep, roi, mask, workers, run, runnerArg);
        P = ((float(mask.height) * s.range2) * float(mask.width)) * given;
    }
    if (P < kWienerTiny) {
        PRIM_FN(primCopy32fC1)(src, srcStep, dst, dstStep, roi);
        return kPrimOk;
    }
    WienerPar w;
    w.s = &s;
    w.srcStep = srcStep;
    w.roi = roi;
    w.mask = mask;
    w.src = src;
    w.dst = dst;
    w.dstStep = dstStep;
    w.kind = WienerParKind::kApply;
    w.P = P;
    w.withMinMax = false;
    if (!wienerRowsOnWorkers(w, workers, run, runnerArg)) {
        wienerRows(s, srcStep, roi, mask, &P, [&](int64_t r, const float* mean, const float* var) {
            PRIM_FN(primWienerRowApply32fC1)
            (wRow(src, srcStep, r), mean, var,
             reinterpret_cast<float*>(reinterpret_cast<char*>(dst) + int64_t(dstStep) * r), &P, roi.width);
        });
    }
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primWienerEstimateNoiseWorkers32fC1)(const float* src, int32_t srcStep, PrimSize roi,
                                                                   PrimSize mask, PrimPoint anchor, float* noise,
                                                                   uint8_t* buffer, int32_t workers, PrimRunWorkers run,
                                                                   void* runnerArg) {
    using namespace PRIM_NS;
    if (workers < 2 || !run)
        return PRIM_FN(primWienerEstimateNoise32fC1)(src, srcStep, roi, mask, anchor, noise, buffer);
    if (!src || !noise || !buffer) return kPrimErrNullPointer;
    PrimStatus st = wienerCheck(roi, mask, anchor, srcStep);
    if (st != kPrimOk) return st;
    WienerSetup s;
    if ((st = wienerSetup(src, srcStep, roi, mask, anchor, buffer, &s, false)) != kPrimOk) return st;
    wParEstimate(s, srcStep, roi, mask, noise, workers, run, runnerArg);
    return kPrimOk;
}
