// The Wiener run and estimate on several threads, bit for bit the serial
// ones. Of a row's statistics two parts are serial: the carry along the row
// (the sums' change from one row to the next, for masks other than 3 and 5
// wide) and each column's sums carried down the rows. So the columns go down
// in bands, a band a chunk of rows per task; a band takes its rows' carries
// on from where the band to its left left them, which it keeps for every
// row, so the bands run as a wavefront with their carries in their own
// cache. A row's mean over its whole width (the estimate) is a task of its
// own for each chunk, once every band wrote its part: taken by the last
// band, it held every band back to that band's pace. Tasks are taken in one
// order and wait only for tasks before them, so the threads that did start
// always finish the work, and the calling thread finishes what none took.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace PRIM_NS {
namespace {

// Rows of a task: a multiple of the carries' groups of 4.
constexpr int64_t kWienerParChunkRows = 24;

// Acquire in the wait, release in the done: on x86 relaxed ones compile alike, so no test would see them weakened.
inline void wParWaitFor(std::atomic<int32_t>& counter, int32_t value) { primWienerWaitFor(&counter, value); }
inline void wParDone(std::atomic<int32_t>& counter) { primWienerDone(&counter); }

// The carries of up to four rows of a band, chained on from E (pairs of sum
// and square sum, one vector each), the chains interleaved as wCarriedBlock
// has them. `count` outputs take a correction; with `last` the band ends the
// row and the chain's end is stored after them, as the serial carry stores
// it at the row's last output.
inline void wParChain(float* const* p, __m128* E, int rows, int64_t count, bool last) {
    if (rows == 4) {
        __m128 E0 = E[0], E1 = E[1], E2 = E[2], E3 = E[3];
        float *p0 = p[0], *p1 = p[1], *p2 = p[2], *p3 = p[3];
        for (int64_t j = 0; j < 2 * count; j += 2) {
            wCarryStep(p0 + j, E0);
            wCarryStep(p1 + j, E1);
            wCarryStep(p2 + j, E2);
            wCarryStep(p3 + j, E3);
        }
        E[0] = E0;
        E[1] = E1;
        E[2] = E2;
        E[3] = E3;
    } else {
        for (int k = 0; k < rows; ++k) {
            __m128 Ek = E[k];
            float* pk = p[k];
            for (int64_t j = 0; j < 2 * count; j += 2) wCarryStep(pk + j, Ek);
            E[k] = Ek;
        }
    }
    if (last)
        for (int k = 0; k < rows; ++k) _mm_store_sd(reinterpret_cast<double*>(p[k] + 2 * count), _mm_castps_pd(E[k]));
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
    float* area;   // sum halves, then square-sum halves, lb floats each
    float* carry;  // four rows' carries, 2 * cstride floats each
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
    int64_t chunks = 0, nB = 0, mTasks = 0, total = 0;
    int64_t cstride = 0;       // floats of a band's carry row, halved
    bool chained = false;      // a band waits for the one to its left
    float* varRows = nullptr;  // `slots` chunks of rows, a slot a chunk in flight
    int64_t slots = 0;
    // Chunk and band of each task, diagonal by diagonal; band -1: the
    // chunk's row means, after the diagonal that ends the chunk.
    int32_t* order = nullptr;
    int64_t vstride = 0;
    float* means = nullptr;
    float* edges = nullptr;  // per band but the last, per row: where its carries ended (sum, square sum)
    WienerParBand* bands = nullptr;
    int64_t lb = 0;
    float* bandMin = nullptr;
    float* bandMax = nullptr;
    bool* bandOdd = nullptr;
    int64_t mRows = 0;
    // The state: chunks each band finished.
    std::atomic<int64_t> next{0};
    std::atomic<int32_t> doneM{0};
    std::atomic<int32_t>* bandChunks = nullptr;
    std::atomic<int32_t>* meansDone = nullptr;  // per chunk: 1 once its means are taken
    // The caller's spare memory, which the estimate's rows take when it holds them.
    void* scratch = nullptr;
    int64_t scratchBytes = 0;
    // What the plan's pointers point into, kept until the pass's results
    // are read.
    uint8_t* memory = nullptr;

    WienerPar() = default;
    ~WienerPar() { primAlignedFree(memory); }
    WienerPar(const WienerPar&) = delete;
    WienerPar& operator=(const WienerPar&) = delete;
};

// The address of row r's normalised square sums in the serial run, modulo
// 64: the row's mean adds in an order set by its alignment.
inline int64_t wParSerialSqPhase(const WienerSetup& s, int64_t r) {
    const float* sq = s.sq0 + ((r & 1) ? s.offset0 / 4 : 0);
    return int64_t(reinterpret_cast<uintptr_t>(sq) & 63);
}

inline float* wParVarRow(const WienerPar& w, int64_t r) {
    const int64_t c = r / kWienerParChunkRows, i = r % kWienerParChunkRows;
    return reinterpret_cast<float*>(
        reinterpret_cast<char*>(w.varRows + ((c % w.slots) * kWienerParChunkRows + i) * w.vstride) +
        wParSerialSqPhase(*w.s, r));
}

void wParMinMaxTask(WienerPar& w, int64_t k) {
    const int64_t rows = w.roi.height + w.mask.height - 1, width = w.roi.width + w.mask.width - 1;
    const int64_t r0 = k * w.mRows, n = std::min<int64_t>(w.mRows, rows - r0);
    if (n > 0)
        wParMinMax(wRow(w.s->origin, w.srcStep, r0), w.srcStep, width, n, &w.bandMin[k], &w.bandMax[k], &w.bandOdd[k]);
}

// Row r of a band: its statistics normalised (the next row's sums from
// them), then its use.
inline void wParFinishRow(WienerPar& w, WienerParBand& band, int64_t r, float* sum, float* sq) {
    if (w.kind == WienerParKind::kApply) {
        PRIM_FN(primWienerRowApply32fC1)
        (wRow(w.src, w.srcStep, r) + band.j0, sum, sq,
         reinterpret_cast<float*>(reinterpret_cast<char*>(w.dst) + int64_t(w.dstStep) * r) + band.j0, &w.P,
         int32_t(band.width));
    } else {
        std::memcpy(wParVarRow(w, r) + band.j0, sq, size_t(band.width) * sizeof(float));
    }
    band.half = 1 - band.half;
}

void wParBandTask(WienerPar& w, int64_t c, int64_t t) {
    WienerParBand& band = w.bands[t];
    const int64_t first = c * kWienerParChunkRows;
    const int64_t end = std::min<int64_t>(first + kWienerParChunkRows, w.roi.height);
    const float invN = w.s->invN, P = w.kind == WienerParKind::kApply ? w.P : 0.f;
    const int64_t j0 = band.j0, bw = band.width, H = w.roi.height;
    const int64_t maskW = w.mask.width, maskH = w.mask.height;
    const bool lastBand = t + 1 == w.nB;
    auto halves = [&](float*& sum, float*& sq, float*& nsum, float*& nsq) {
        sum = band.area + band.half * w.lb;
        sq = band.area + (2 + band.half) * w.lb;
        nsum = band.area + (1 - band.half) * w.lb;
        nsq = band.area + (3 - band.half) * w.lb;
    };
    float *sum, *sq, *nsum, *nsq;
    int64_t r = first;
    if (w.carried) {
        // Outputs that take a correction: all of a band but the row's last.
        const int64_t count = lastBand ? bw - 1 : bw;
        for (; r < end && r + 1 < H; r += 4) {
            const int rows = int(std::min<int64_t>(4, std::min(end, H - 1) - r));
            float* p[4];
            __m128 E[4];
            for (int k = 0; k < rows; ++k) {
                p[k] = band.carry + 2 * k * w.cstride;
                float e0, eq0;
                wCarriedChanges<true>(wRow(w.s->origin, w.srcStep, r + k) + j0,
                                      wRow(w.s->origin, w.srcStep, r + k + maskH) + j0, maskW, count + 1, p[k], nullptr,
                                      &e0, &eq0);
                if (t > 0) {
                    const float* edge = w.edges + 2 * ((t - 1) * H + r + k);
                    e0 = edge[0];
                    eq0 = edge[1];
                }
                E[k] = _mm_setr_ps(e0, eq0, 0.f, 0.f);
            }
            wParChain(p, E, rows, count, lastBand);
            for (int k = 0; k < rows; ++k) {
                if (!lastBand) {
                    float* edge = w.edges + 2 * (t * H + r + k);
                    edge[0] = _mm_cvtss_f32(E[k]);
                    edge[1] = _mm_cvtss_f32(_mm_shuffle_ps(E[k], E[k], _MM_SHUFFLE(1, 1, 1, 1)));
                }
                halves(sum, sq, nsum, nsq);
                wAddCarry(p[k], bw, sum, sq, nsum, nsq, invN, P);
                wParFinishRow(w, band, r + k, sum, sq);
            }
            if (rows < 4) {
                r += rows;
                break;
            }
        }
    } else {
        for (; r < end && r + 1 < H; ++r) {
            halves(sum, sq, nsum, nsq);
            const float* o = wRow(w.s->origin, w.srcStep, r) + j0;
            const float* e = wRow(w.s->origin, w.srcStep, r + maskH) + j0;
            if (maskW == 3)
                wNextRowNarrow<3>(o, e, bw, sum, sq, nsum, nsq, invN, P);
            else
                wNextRowNarrow<5>(o, e, bw, sum, sq, nsum, nsq, invN, P);
            wParFinishRow(w, band, r, sum, sq);
        }
    }
    // The image's last row has no next.
    if (r < end) {
        halves(sum, sq, nsum, nsq);
        wNormaliseFrom(0, bw, invN, P, sum, sq);
        wParFinishRow(w, band, r, sum, sq);
    }
}

void wParMeans(WienerPar& w, int64_t c) {
    const int64_t first = c * kWienerParChunkRows;
    const int64_t end = std::min<int64_t>(first + kWienerParChunkRows, w.roi.height);
    for (int64_t r = first; r < end; ++r) {
        float mean = 0.f;
        PRIM_FN(primVecMean32f)(wParVarRow(w, r), w.roi.width, &mean, kPrimHintFast);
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
    const int64_t c = w.order[2 * (i - w.mTasks)], t = w.order[2 * (i - w.mTasks) + 1];
    if (t < 0) {
        // Every band's part of the chunk's rows.
        for (int64_t b = w.chained ? w.nB - 1 : 0; b < w.nB; ++b) wParWaitFor(w.bandChunks[b], int32_t(c + 1));
        if (hook) hook(3, c, 0, 0);
        wParMeans(w, c);
        if (hook) hook(3, c, 0, 1);
        wParDone(w.meansDone[c]);
        return;
    }
    // The band's rows above; the band to the left on these rows (its
    // carries' ends).
    if (c >= 1) wParWaitFor(w.bandChunks[t], int32_t(c));
    if (w.chained && t >= 1) wParWaitFor(w.bandChunks[t - 1], int32_t(c + 1));
    // The row means' slot, last read `slots` chunks up.
    if (w.kind == WienerParKind::kEstimate && c >= w.slots) wParWaitFor(w.meansDone[c - w.slots], 1);
    if (hook) hook(2, c, t, 0);
    wParBandTask(w, c, t);
    if (hook) hook(2, c, t, 1);
    wParDone(w.bandChunks[t]);
}

void wParWork(void* arg) {
    WienerPar& w = *static_cast<WienerPar*>(arg);
    const PrimWienerTaskHook hook = primWienerTaskHook();
    for (int64_t i; (i = w.next.fetch_add(1, std::memory_order_relaxed)) < w.total;) wParTask(w, i, hook);
}

inline int64_t wParUp64(int64_t bytes) { return (bytes + 63) & ~int64_t(63); }

// One pass over the rows on the workers: the first row's sums from the
// serial kernel, then the tasks. False when its memory cannot be had (the
// caller then runs the serial pass, which gives the same bits).
bool wienerRowsOnWorkers(WienerPar& w, int32_t workers, PrimRunWorkers run, void* runnerArg) {
    const WienerSetup& s = *w.s;
    const int64_t width = w.roi.width, height = w.roi.height;
    const int64_t maskW = w.mask.width;
    w.carried = maskW != 3 && maskW != 5;
    w.chained = w.carried;
    w.chunks = (height + kWienerParChunkRows - 1) / kWienerParChunkRows;
    // Bands of whole multiples of 16 columns: the apply's blocks of 8 and the
    // normalising's of 4 fall where the full row's do.
    const int64_t wanted = std::max<int64_t>(1, workers);
    const int64_t bandW = std::max<int64_t>(16, ((width + wanted - 1) / wanted + 15) & ~int64_t(15));
    w.nB = (width + bandW - 1) / bandW;
    if (w.withMinMax) {
        const int64_t rows = height + w.mask.height - 1;
        w.mTasks = std::min<int64_t>(2 * wanted, rows);
        w.mRows = (rows + w.mTasks - 1) / w.mTasks;
        w.mTasks = (rows + w.mRows - 1) / w.mRows;
    } else {
        w.mTasks = 0;
        w.mRows = 0;
    }
    const bool estimate = w.kind == WienerParKind::kEstimate;
    const int64_t bandTasks = w.chunks * w.nB + (estimate ? w.chunks : 0);
    w.total = w.mTasks + bandTasks;
    w.lb = wienerLength(bandW, maskW, 1);
    w.cstride = (bandW + 3) & ~int64_t(3);
    w.vstride = wParUp64(width * int64_t(sizeof(float)) + 64) / int64_t(sizeof(float));

    // A band's chunk writes its slot once the means of the chunk there
    // before are taken, which come after that chunk's last band: up to a
    // chunk a band in flight, and one more.
    w.slots = w.nB + 1;
    int64_t varBytes = estimate ? w.slots * kWienerParChunkRows * w.vstride * int64_t(sizeof(float)) : 0;
    // The rows are most of the pass's memory: in the caller's spare memory
    // where it holds them, the pass adds next to nothing to the process's.
    float* spareRows = nullptr;
    if (varBytes > 0 && w.scratch) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(w.scratch), aligned = (at + 63) & ~uintptr_t(63);
        if (w.scratchBytes >= 0 && uint64_t(w.scratchBytes) >= aligned - at + uint64_t(varBytes)) {
            spareRows = reinterpret_cast<float*>(aligned);
            varBytes = 0;
        }
    }
    const int64_t bandBytes =
        wParUp64(4 * w.lb * int64_t(sizeof(float))) + (w.carried ? 4 * 2 * w.cstride * int64_t(sizeof(float)) : 0);
    const int64_t pieces[] = {varBytes,
                              2 * bandTasks * int64_t(sizeof(int32_t)),
                              estimate ? height * int64_t(sizeof(float)) : 0,
                              w.carried ? 2 * (w.nB - 1) * height * int64_t(sizeof(float)) : 0,
                              w.nB * int64_t(sizeof(WienerParBand)),
                              w.mTasks * int64_t(sizeof(float)),
                              w.mTasks * int64_t(sizeof(float)),
                              w.mTasks * int64_t(sizeof(bool)),
                              w.nB * int64_t(sizeof(std::atomic<int32_t>)),
                              estimate ? w.chunks * int64_t(sizeof(std::atomic<int32_t>)) : 0};
    int64_t bytes = w.nB * wParUp64(bandBytes);
    for (int64_t n : pieces) bytes += wParUp64(n);
    if (bytes > kWienerIntMax || !(w.memory = static_cast<uint8_t*>(primAlignedMalloc(int32_t(bytes))))) return false;
    uint8_t* p = w.memory;
    int piece = 0;
    auto take = [&](int64_t n) {
        uint8_t* q = p;
        p += wParUp64(n);
        return q;
    };
    auto next = [&] { return take(pieces[piece++]); };
    w.varRows = reinterpret_cast<float*>(next());
    if (spareRows) w.varRows = spareRows;
    w.order = reinterpret_cast<int32_t*>(next());
    // Diagonal d holds chunk d - t of band t: every task waits only for
    // tasks before it, so the bands of one diagonal run side by side. The
    // diagonal that holds a chunk's last band is followed by its means.
    int64_t k = 0;
    for (int64_t d = 0; d < w.chunks + w.nB - 1; ++d) {
        for (int64_t t = 0; t < w.nB; ++t)
            if (d - t >= 0 && d - t < w.chunks) {
                w.order[2 * k] = int32_t(d - t);
                w.order[2 * k + 1] = int32_t(t);
                ++k;
            }
        if (estimate && d - (w.nB - 1) >= 0) {
            w.order[2 * k] = int32_t(d - (w.nB - 1));
            w.order[2 * k + 1] = -1;
            ++k;
        }
    }
    w.means = reinterpret_cast<float*>(next());
    w.edges = reinterpret_cast<float*>(next());
    w.bands = reinterpret_cast<WienerParBand*>(next());
    w.bandMin = reinterpret_cast<float*>(next());
    w.bandMax = reinterpret_cast<float*>(next());
    w.bandOdd = reinterpret_cast<bool*>(next());
    w.bandChunks = reinterpret_cast<std::atomic<int32_t>*>(next());
    for (int64_t i = 0; i < w.nB; ++i) new (&w.bandChunks[i]) std::atomic<int32_t>(0);
    w.meansDone = reinterpret_cast<std::atomic<int32_t>*>(next());
    if (estimate)
        for (int64_t i = 0; i < w.chunks; ++i) new (&w.meansDone[i]) std::atomic<int32_t>(0);

    // The first row's sums run along the row: the serial kernel's, full
    // width, then cut into the bands.
    wFirstRow(s.origin, w.srcStep, maskW, w.mask.height, width, s.sum0, s.sq0);
    for (int64_t t = 0; t < w.nB; ++t) {
        WienerParBand& band = w.bands[t];
        uint8_t* area = take(bandBytes);
        band.area = reinterpret_cast<float*>(area);
        band.carry = reinterpret_cast<float*>(area + wParUp64(4 * w.lb * int64_t(sizeof(float))));
        band.j0 = t * bandW;
        band.width = std::min<int64_t>(bandW, width - band.j0);
        band.half = 0;
        std::memset(band.area, 0, size_t(4 * w.lb) * sizeof(float));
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
                   PrimRunWorkers run, void* runnerArg, void* scratch, int64_t scratchBytes) {
    WienerPar w;
    w.scratch = scratch;
    w.scratchBytes = scratchBytes;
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
                                                         void* runnerArg, void* scratch, int64_t scratchBytes) {
    using namespace PRIM_NS;
    if (workers < 2 || !run)
        return PRIM_FN(primWienerRun32fC1)(src, srcStep, dst, dstStep, roi, mask, anchor, noise, buffer);
    PrimStatus st = wienerCheckRun(src, srcStep, dst, dstStep, roi, mask, anchor, noise, buffer);
    if (st != kPrimOk) return st;
    const float given = *noise;
    WienerSetup s;
    if ((st = wienerSetup(src, srcStep, roi, mask, anchor, buffer, &s, false)) != kPrimOk) return st;

    float P;
    if (__builtin_fabsf(given) < kWienerTiny) {
        P = wParEstimate(s, srcStep, roi, mask, noise, workers, run, runnerArg, scratch, scratchBytes);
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
    if (!wienerRowsOnWorkers(w, workers, run, runnerArg)) wienerApplyRows(s, src, srcStep, dst, dstStep, roi, mask, P);
    return kPrimOk;
}

extern "C" PrimStatus PRIM_FN(primWienerEstimateNoiseWorkers32fC1)(const float* src, int32_t srcStep, PrimSize roi,
                                                                   PrimSize mask, PrimPoint anchor, float* noise,
                                                                   uint8_t* buffer, int32_t workers, PrimRunWorkers run,
                                                                   void* runnerArg, void* scratch,
                                                                   int64_t scratchBytes) {
    using namespace PRIM_NS;
    if (workers < 2 || !run)
        return PRIM_FN(primWienerEstimateNoise32fC1)(src, srcStep, roi, mask, anchor, noise, buffer);
    PrimStatus st = wienerCheckEstimate(src, srcStep, roi, mask, anchor, noise, buffer);
    if (st != kPrimOk) return st;
    WienerSetup s;
    if ((st = wienerSetup(src, srcStep, roi, mask, anchor, buffer, &s, false)) != kPrimOk) return st;
    wParEstimate(s, srcStep, roi, mask, noise, workers, run, runnerArg, scratch, scratchBytes);
    return kPrimOk;
}
