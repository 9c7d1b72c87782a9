#include "prims/core/block_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#ifdef ZANDRITH_POOL_FROM_MALLOC
#include <sanitizer/asan_interface.h>
#endif

namespace prim_pool {
namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeFrom = size_t(8) << 20;
constexpr size_t kHeader = 64;  // the block starts one cache line into its system block

struct Entry {
    char* base;
    size_t length;
};

struct Hole {
    char* base;  // the system block's
    char* at;
    size_t bytes;
};

// A block whose pages were lent to the cache: [from, from + bytes) has none
// until taken back.
struct Lent {
    char* base;  // the system block's
    char* from;
    size_t bytes;
};

struct Pool {
    std::mutex lock;
    std::vector<Entry> cached;  // oldest first
    size_t cachedBytes = 0;
    size_t liveBytes = 0;  // of pooled blocks handed out, less the ranges they lent
    size_t mostLive = 0;   // since the last trim
    uint64_t reused = 0;
    size_t movedBytes = 0;  // pages moved from cached blocks into new ones
    // System blocks a refused move left with a hole: released, they go back
    // to the system instead of to the cache, all but the hole, which may be
    // another mapping's by then.
    std::vector<Hole> holed;
    std::vector<Lent> lent;
    size_t lentBytes = 0;       // moved out of blocks by Lend
    size_t takenBackBytes = 0;  // moved back into them by TakeBack
};

// Never destroyed: workers may still release blocks while the process exits.
Pool& ThePool() {
    static Pool* pool = new Pool;
    return *pool;
}

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// The system block whose header lies below block (length 0: from malloc).
Entry SystemBlockOf(const void* block) {
    Entry e;
    std::memcpy(&e.length, static_cast<const char*>(block) - 16, sizeof e.length);
    std::memcpy(&e.base, static_cast<const char*>(block) - 8, sizeof e.base);
    return e;
}

// The unit a system block's pages are mapped in, and the first of which
// holds the header.
size_t UnitOf(size_t length) { return length >= kHugeFrom ? kHugePage : kPage; }

std::atomic<const KernelCalls*> gKernelCalls{nullptr};

// A system block of length bytes, on a 2 MiB boundary when it is large, so
// that huge pages the system gives unasked stay whole when moved; null when
// refused. None are asked for: where the host takes freed memory back (a
// virtual machine's free page reporting), a fresh huge page faults at a
// quarter of the rate of the same memory in small pages (docs/performance.md).
char* MapBlock(size_t length) {
    const bool huge = length >= kHugeFrom;
#ifdef ZANDRITH_POOL_FROM_MALLOC
    // The sanitizer sees malloc's blocks, so a lost block is still reported.
    void* p = nullptr;
    if (posix_memalign(&p, huge ? kHugePage : kPage, length) != 0) return nullptr;
    return static_cast<char*>(p);
#else
    const size_t slack = huge ? kHugePage : 0;
    const KernelCalls* calls = gKernelCalls.load(std::memory_order_acquire);
    void* p = huge && calls && calls->mapBlock
                  ? calls->mapBlock(length + slack)
                  : mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    char* start = static_cast<char*>(p);
    if (huge) {
        char* aligned = reinterpret_cast<char*>(RoundUp(reinterpret_cast<uintptr_t>(start), kHugePage));
        if (aligned > start) munmap(start, size_t(aligned - start));
        if (aligned + length < start + length + slack) munmap(aligned + length, size_t(start + slack - aligned));
        start = aligned;
    }
    return start;
#endif
}

#ifndef ZANDRITH_POOL_FROM_MALLOC
// A move of bytes bytes from from to to (MREMAP_FIXED among flags).
void* Remap(void* from, size_t bytes, int flags, void* to) {
    const KernelCalls* calls = gKernelCalls.load(std::memory_order_acquire);
    if (calls && calls->remap) [[unlikely]]
        return calls->remap(from, bytes, flags, to);
    return mremap(from, bytes, bytes, flags, to);
}

// A fixed move the system refuses may have unmapped its destination first
// or not. Once it has, another thread's mapping can land in the hole at any
// time, so the range is only ever mapped where nothing is: a mapping that
// replaced what is there could clobber that thread's memory.
enum class Retake { kMapped, kStillMapped, kNot };

// Maps [at, at + bytes) with prot where it is unmapped; kStillMapped where
// the whole range is mapped already (the move was refused before it
// unmapped anything), kNot where the system refuses or only part of it is
// free (part of the hole is someone else's now).
Retake MapWhereFree(char* at, size_t bytes, int prot, const KernelCalls* calls) {
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | (prot == PROT_NONE ? MAP_NORESERVE : 0);
    void* p = calls && calls->map ? calls->map(at, bytes) : mmap(at, bytes, prot, flags, -1, 0);
    if (p == at) return Retake::kMapped;
    const bool taken = p != MAP_FAILED || errno == EEXIST;
    if (p != MAP_FAILED) munmap(p, bytes);  // a kernel that takes the address as a hint
    if (!taken) return Retake::kNot;
    std::vector<unsigned char> pages((bytes + kPage - 1) / kPage);
    return mincore(at, bytes, pages.data()) == 0 ? Retake::kStillMapped : Retake::kNot;
}

// Maps [at, at + bytes) again as its block was mapped, after a refused move
// may have unmapped it. False where that cannot be done.
bool MapAgain(char* at, size_t bytes) {
    const Retake r = MapWhereFree(at, bytes, PROT_READ | PROT_WRITE, gKernelCalls.load(std::memory_order_acquire));
    return r != Retake::kNot;
}

// Unmaps the block but its hole.
void UnmapAround(const Hole& hole, size_t length) {
    char* end = hole.base + length;
    if (hole.at > hole.base) munmap(hole.base, size_t(hole.at - hole.base));
    if (hole.at + hole.bytes < end) munmap(hole.at + hole.bytes, size_t(end - (hole.at + hole.bytes)));
}
#endif

void UnmapBlock(const Entry& e) {
#ifdef ZANDRITH_POOL_FROM_MALLOC
    ASAN_UNPOISON_MEMORY_REGION(e.base, e.length);
    std::free(e.base);
#else
    munmap(e.base, e.length);
#endif
}

#ifndef ZANDRITH_POOL_FROM_MALLOC
// Moves the pages of cached blocks, oldest first, into [at, at + length)
// of the system block at base (its unit unit) until it is full: they were
// faulted once, and a fresh page costs a kernel fault and a clear. A large
// block takes only whole huge pages on huge-page boundaries, so they stay
// huge; a small one takes the end of a cached block, so that its start
// stays on its boundary. What a cached block has left stays cached. Returns
// the bytes moved, or kMoveFailed where a refused move left a hole that
// could not be mapped again (in *hole).
size_t MoveCachedPages(Pool& pool, char* base, char* at, size_t length, size_t unit, Hole* hole) {
    size_t moved = 0;
    for (size_t i = 0; i < pool.cached.size() && moved < length;) {
        Entry& e = pool.cached[i];
        const size_t take = std::min(e.length, length - moved) / unit * unit;
        if (take == 0 || reinterpret_cast<uintptr_t>(e.base) % unit != 0) {
            ++i;
            continue;
        }
        const bool fromEnd = unit == kPage;
        char* from = fromEnd ? e.base + e.length - take : e.base;
        if (Remap(from, take, MREMAP_MAYMOVE | MREMAP_FIXED, at + moved) == MAP_FAILED) {
            if (!MapAgain(at + moved, take)) {
                *hole = {base, at + moved, take};
                return kMoveFailed;
            }
            ++i;
            continue;
        }
        moved += take;
        pool.cachedBytes -= take;
        if (take == e.length) {
            pool.cached.erase(pool.cached.begin() + std::ptrdiff_t(i));
        } else {
            if (!fromEnd) e.base += take;
            e.length -= take;
            ++i;
        }
    }
    return moved;
}
#endif

// What is mapped stays within an eighth above the most in use at once (the
// slack keeps the last stage's block across the next job's tile buffers):
// cached blocks over that go to evicted, oldest first. Called under the lock
// with the new block counted as live.
void EvictOverLimit(Pool& pool, std::vector<Entry>& evicted) {
    const size_t limit = std::max(pool.mostLive + pool.mostLive / 8, pool.liveBytes);
    size_t n = 0;
    size_t over = pool.liveBytes + pool.cachedBytes;
    while (n < pool.cached.size() && over > limit) over -= pool.cached[n++].length;
    pool.cachedBytes = over - pool.liveBytes;
    evicted.insert(evicted.end(), pool.cached.begin(), pool.cached.begin() + std::ptrdiff_t(n));
    pool.cached.erase(pool.cached.begin(), pool.cached.begin() + std::ptrdiff_t(n));
}

void* Publish(char* base, size_t length) {
    char* block = base + kHeader;
    std::memcpy(block - 16, &length, sizeof length);
    std::memcpy(block - 8, &base, sizeof base);
    return block;
}

void UnmapAll(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) UnmapBlock(e);
}

}  // namespace

void* Acquire(size_t bytes) {
    if (bytes > SIZE_MAX / 2) return nullptr;
    if (bytes < kPooledBytes) {
        // 80 bytes over: the aligned block keeps 16 bytes of header below it.
        char* raw = static_cast<char*>(std::malloc(bytes + 80));
        if (!raw) return nullptr;
        char* block = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + 79) & ~uintptr_t(63));
        const size_t fromMalloc = 0;
        std::memcpy(block - 16, &fromMalloc, sizeof fromMalloc);
        std::memcpy(block - 8, &raw, sizeof raw);
        return block;
    }
    const size_t need = bytes + kHeader;
    const size_t length = RoundUp(need, UnitOf(need));
    Pool& pool = ThePool();
    std::vector<Entry> evicted;
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        // The smallest cached block that fits, if at most twice the size: a
        // job's first blocks (the raw samples) take a plane's block, and the
        // planes that follow find the rest.
        size_t best = pool.cached.size();
        for (size_t i = 0; i < pool.cached.size(); ++i) {
            const size_t l = pool.cached[i].length;
            if (l >= length && l / 2 <= length && (best == pool.cached.size() || l < pool.cached[best].length))
                best = i;
        }
        if (best < pool.cached.size()) {
            Entry e = pool.cached[best];
            if (e.length - length >= kPooledBytes && kMovesPages) {
                // The rest stays cached, a block of its own, for the blocks
                // that follow: left in this one, its pages would only add
                // to what is in use.
                pool.cached[best] = {e.base + length, e.length - length};
                e.length = length;
            } else {
                pool.cached.erase(pool.cached.begin() + std::ptrdiff_t(best));
            }
            pool.cachedBytes -= e.length;
            pool.liveBytes += e.length;
            pool.mostLive = std::max(pool.mostLive, pool.liveBytes);
            pool.reused += 1;
#ifdef ZANDRITH_POOL_FROM_MALLOC
            ASAN_UNPOISON_MEMORY_REGION(e.base, e.length);
#endif
            return Publish(e.base, e.length);
        }
        pool.liveBytes += length;
        pool.mostLive = std::max(pool.mostLive, pool.liveBytes);
#ifdef ZANDRITH_POOL_FROM_MALLOC
        EvictOverLimit(pool, evicted);
#endif
    }
    UnmapAll(evicted);
    char* base = MapBlock(length);
    if (!base) {
        std::lock_guard<std::mutex> hold(pool.lock);
        pool.liveBytes -= length;
        return nullptr;
    }
#ifndef ZANDRITH_POOL_FROM_MALLOC
    // No cached block fits: the new one is made of their pages as far as
    // they go; what is left of them still keeps to the limit.
    Hole hole{};
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        const size_t moved = MoveCachedPages(pool, base, base, length, UnitOf(length), &hole);
        if (moved == kMoveFailed) {
            pool.liveBytes -= length;
            base = nullptr;
        } else {
            pool.movedBytes += moved;
        }
        EvictOverLimit(pool, evicted);
    }
    UnmapAll(evicted);
    if (!base) {
        UnmapAround(hole, length);
        return nullptr;
    }
#endif
    return Publish(base, length);
}

#ifndef ZANDRITH_POOL_FROM_MALLOC
// Copies bytes bytes from from to to a huge page at a time, each part's
// source pages freed once copied: as after a move, the sources read as
// zeros and the pages in use do not grow by the copy.
static void CopyAndFree(char* to, char* from, size_t bytes) {
    for (size_t at = 0; at < bytes; at += kHugePage) {
        const size_t n = std::min(kHugePage, bytes - at);
        std::memcpy(to + at, from + at, n);
        madvise(from + at, n, MADV_DONTNEED);
    }
}
#endif

#ifndef ZANDRITH_POOL_FROM_MALLOC
// Reserves bytes of address space at the same offset in a huge page as
// like, no pages and no commit behind them; null when refused. A move
// between ranges that agree so takes huge pages (and page tables) whole.
static char* ReserveLike(size_t bytes, const char* like) {
    const KernelCalls* calls = gKernelCalls.load(std::memory_order_acquire);
    void* p = calls && calls->reserve
                  ? calls->reserve(bytes + kHugePage)
                  : mmap(nullptr, bytes + kHugePage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    char* start = static_cast<char*>(p);
    const uintptr_t offset = (reinterpret_cast<uintptr_t>(like) - reinterpret_cast<uintptr_t>(start)) % kHugePage;
    char* at = start + offset;
    if (offset > 0) munmap(start, offset);
    munmap(at + bytes, kHugePage - offset);
    return at;
}

enum class Moved { kMoved, kRefused, kHoled };

// Moves n bytes of pages from src to dst, leaving src mapped and empty. The
// move that keeps its source mapped can be refused (an address-space, commit
// or lock limit) after a fixed move has already unmapped its destination, so
// it goes to a scratch range first: refused, dst is as it was. The second,
// plain move of the same size expands and charges nothing; should it still
// be refused, dst is mapped again and filled from the scratch range.
// kRefused: nothing moved, src and dst as they were. kHoled: dst has a
// hole that could not be mapped again.
static Moved MoveChunk(char* src, char* dst, size_t n) {
    char* scratch = ReserveLike(n, src);
    if (!scratch) return Moved::kRefused;
    if (Remap(src, n, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, scratch) == MAP_FAILED) [[unlikely]] {
        // The scratch range is given back only where it is still, or again,
        // wholly ours.
        if (MapWhereFree(scratch, n, PROT_NONE, nullptr) != Retake::kNot) munmap(scratch, n);
        return Moved::kRefused;
    }
    if (Remap(scratch, n, MREMAP_MAYMOVE | MREMAP_FIXED, dst) != MAP_FAILED) [[likely]]
        return Moved::kMoved;
    // The cached blocks' address space and commit may be what the mapping
    // needs.
    bool mapped = MapAgain(dst, n);
    if (!mapped) {
        Trim();
        mapped = MapAgain(dst, n);
    }
    if (mapped) std::memcpy(dst, scratch, n);
    munmap(scratch, n);
    return mapped ? Moved::kMoved : Moved::kHoled;
}
#endif

size_t MovePages(void* const* from, int fromCount, void* const* to, int toCount) {
    size_t moved = 0;
#ifndef ZANDRITH_POOL_FROM_MALLOC
    // The first page (huge page) of each block keeps its header and stays.
    struct Span {
        char* base;
        char* at;
        char* end;
        size_t unit;
    };
    auto span = [](void* block) {
        const Entry e = SystemBlockOf(block);
        const size_t unit = UnitOf(e.length);
        return e.length <= unit ? Span{e.base, e.base, e.base, unit}
                                : Span{e.base, e.base + unit, e.base + e.length, unit};
    };
    int i = 0, k = 0;
    Span src{}, dst{};
    // Once the system refuses a move, the rest is copied: the next would
    // most likely be refused too.
    bool copying = false;
    while (true) {
        while (src.at == src.end && i < fromCount) src = from[i] ? span(from[i++]) : (++i, Span{});
        while (dst.at == dst.end && k < toCount) dst = to[k] ? span(to[k++]) : (++k, Span{});
        if (src.at == src.end || dst.at == dst.end) break;
        const size_t unit = std::min(src.unit, dst.unit);
        const size_t n = std::min(size_t(src.end - src.at), size_t(dst.end - dst.at)) / unit * unit;
        if (n == 0) break;
        if (!copying) {
            const Moved result = MoveChunk(src.at, dst.at, n);
            if (result == Moved::kHoled) [[unlikely]] {
                Pool& pool = ThePool();
                std::lock_guard<std::mutex> hold(pool.lock);
                pool.holed.push_back({dst.base, dst.at, n});
                return kMoveFailed;
            }
            copying = result == Moved::kRefused;
        }
        if (copying) CopyAndFree(dst.at, src.at, n);
        src.at += n;
        dst.at += n;
        moved += n;
    }
#else
    (void)from, (void)fromCount, (void)to, (void)toCount;
#endif
    return moved;
}

void Discard(void* block) {
#ifndef ZANDRITH_POOL_FROM_MALLOC
    if (!block) return;
    const Entry e = SystemBlockOf(block);
    // The first page keeps the header; a large block keeps its first huge
    // page whole.
    const size_t keep = UnitOf(e.length);
    if (e.length > keep) madvise(e.base + keep, e.length - keep, MADV_DONTNEED);
#else
    (void)block;
#endif
}

#ifndef ZANDRITH_POOL_FROM_MALLOC
// Gives back the range of a refused move's scratch only where it is still,
// or again, wholly ours.
static void UnreserveScratch(char* scratch, size_t bytes) {
    if (MapWhereFree(scratch, bytes, PROT_NONE, nullptr) != Retake::kNot) munmap(scratch, bytes);
}
#endif

bool Lend(void* block) {
#ifndef ZANDRITH_POOL_FROM_MALLOC
    if (!block) return false;
    const Entry e = SystemBlockOf(block);
    const size_t unit = UnitOf(e.length);
    if (e.length <= unit) return false;
    Pool& pool = ThePool();
    {
        // A block lent already has lent its pages; what it faulted since
        // is left to its taking back.
        std::lock_guard<std::mutex> hold(pool.lock);
        for (const Lent& l : pool.lent)
            if (l.base == e.base) return true;
    }
    // The first page (huge page) keeps the header and stays. The rest goes
    // to a range of its own at the same offset in a huge page, cached as a
    // block of its own: the source stays mapped, with no pages.
    char* from = e.base + unit;
    const size_t n = e.length - unit;
    constexpr int kFlags = MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP;
    char* spare = ReserveLike(n, from);
    if (!spare) return false;
    size_t lent = n;
    if (Remap(from, n, kFlags, spare) == MAP_FAILED) [[unlikely]] {
        // A block that pages were moved into is several mappings, and one
        // move takes one: it goes a unit at a time, into a range reserved
        // afresh (the refused move may have unmapped part of the first),
        // as far as the moves go.
        UnreserveScratch(spare, n);
        spare = ReserveLike(n, from);
        if (!spare) return false;
        lent = 0;
        while (lent < n && Remap(from + lent, unit, kFlags, spare + lent) != MAP_FAILED) lent += unit;
        if (lent < n) UnreserveScratch(spare + lent, n - lent);
        if (lent == 0) return false;
        // What could not be lent is given back, as by Discard.
        madvise(from + lent, n - lent, MADV_DONTNEED);
    }
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.lent.push_back({e.base, from, n});
    pool.liveBytes -= n;
    pool.cached.push_back({spare, lent});
    pool.cachedBytes += lent;
    pool.lentBytes += lent;
    return true;
#else
    (void)block;
    return false;
#endif
}

bool TakeBack(void* block) {
#ifndef ZANDRITH_POOL_FROM_MALLOC
    if (!block) return true;
    const Entry e = SystemBlockOf(block);
    if (e.length == 0) return true;
    Pool& pool = ThePool();
    std::vector<Entry> evicted;
    Hole hole{};
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        const auto it =
            std::find_if(pool.lent.begin(), pool.lent.end(), [&](const Lent& l) { return l.base == e.base; });
        if (it == pool.lent.end()) return true;
        const Lent l = *it;
        pool.lent.erase(it);
        pool.liveBytes += l.bytes;
        pool.mostLive = std::max(pool.mostLive, pool.liveBytes);
        const size_t moved = MoveCachedPages(pool, e.base, l.from, l.bytes, UnitOf(e.length), &hole);
        if (moved == kMoveFailed) [[unlikely]] {
            pool.holed.push_back(hole);
            return false;
        }
        pool.takenBackBytes += moved;
        EvictOverLimit(pool, evicted);
    }
    UnmapAll(evicted);
#else
    (void)block;
#endif
    return true;
}

// A write to each page: a first write faults a whole huge page in where one
// is offered, far cheaper here than asking the kernel to populate the range.
static void TouchPages(char* from, size_t bytes) {
    for (size_t at = 0; at < bytes; at += kPage) static_cast<volatile char*>(from)[at] = 0;
}

void Prefault(size_t bytes, const std::atomic<bool>* stop, int threads) {
    if (!kMovesPages) return;
    // Parts of 8 huge pages: the first are there for the next request
    // while the rest are faulted.
    constexpr size_t kPart = 8 * kHugePage;
    {
        // Pages the pool holds already serve as well (a worker's next job).
        Pool& pool = ThePool();
        std::lock_guard<std::mutex> hold(pool.lock);
        if (pool.cachedBytes >= bytes) return;
        bytes -= pool.cachedBytes;
    }
    // All taken first (no pages yet), so that a released part is not taken
    // again for the next, and so that the most in use counts them all: the
    // limit keeps them cached for the blocks they are meant for.
    std::vector<void*> parts;
    parts.reserve(RoundUp(bytes, kPart) / kPart);
    for (size_t done = 0; done < bytes; done += kPart) {
        void* part = Acquire(kPart - kHeader);
        if (!part) break;
        parts.push_back(part);
    }
    // Each thread takes the next part in turn, so that the first parts are
    // there first whatever the number of threads. A stop is looked at every
    // huge page: whoever waits for it waits for one, not for a part (some
    // milliseconds of faults, and more on a busy machine).
    std::atomic<size_t> next{0};
    auto fault = [&] {
        for (size_t i = next++; i < parts.size(); i = next++) {
            char* part = static_cast<char*>(parts[i]);
            for (size_t at = 0; at < kPart - kHeader && (!stop || !stop->load(std::memory_order_relaxed));
                 at += kHugePage)
                TouchPages(part + at, std::min(kHugePage, kPart - kHeader - at));
            Release(parts[i]);
        }
    };
    // A thread for every 8 parts at most: fewer, one faults them within the
    // decode, and a helper's stack would only add to the peak.
    // How many helpers run shows in no result: every part is faulted and
    // cached once either way, only sooner or later (docs/performance.md).
    const size_t most = std::max<size_t>(1, parts.size() / 8);
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads && size_t(t) < most; ++t) {
        try {
            helpers.emplace_back(fault);
        } catch (const std::system_error&) {
            break;  // the threads there are do the rest
        }
    }
    fault();
    for (std::thread& helper : helpers) helper.join();
}

void Release(void* block) {
    if (!block) return;
    const auto [base, length] = SystemBlockOf(block);
    if (length == 0) {
        std::free(base);
        return;
    }
#ifdef ZANDRITH_POOL_FROM_MALLOC
    ASAN_POISON_MEMORY_REGION(base, length);  // a use after release is reported
#endif
    Pool& pool = ThePool();
    Hole hole{};
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        size_t lentRange = 0;
        const auto lent =
            std::find_if(pool.lent.begin(), pool.lent.end(), [base](const Lent& l) { return l.base == base; });
        if (lent != pool.lent.end()) {
            lentRange = lent->bytes;
            pool.lent.erase(lent);
        }
        pool.liveBytes -= length - lentRange;
        const auto holed =
            std::find_if(pool.holed.begin(), pool.holed.end(), [base](const Hole& h) { return h.base == base; });
        if (holed == pool.holed.end()) [[likely]] {
            pool.cached.push_back({base, length});
            pool.cachedBytes += length;
            return;
        }
        hole = *holed;
        // A later block at this address is cached again (left, it would
        // only fault its pages afresh each time).
        pool.holed.erase(holed);
    }
#ifndef ZANDRITH_POOL_FROM_MALLOC
    UnmapAround(hole, length);
#else
    (void)hole;
    UnmapBlock({base, length});
#endif
}

#ifndef ZANDRITH_POOL_FROM_MALLOC
// Whether the cached block has pages beyond its first unit: one whose pages
// were moved or given back is address space alone.
static bool HoldsPages(const Entry& e) {
    const size_t unit = UnitOf(e.length);
    if (e.length <= unit) return true;
    const size_t pages = (e.length - unit) / kPage;
    std::vector<unsigned char> in(pages);
    if (mincore(e.base + unit, pages * kPage, in.data()) != 0) return true;
    // A few pages left by a move's rounding count as none.
    size_t resident = 0;
    for (unsigned char c : in) resident += c & 1;
    return resident * 8 > pages;
}
#endif

void TrimTo(size_t keep) {
    Pool& pool = ThePool();
    std::vector<Entry> evicted;
    {
        std::lock_guard<std::mutex> hold(pool.lock);
#ifndef ZANDRITH_POOL_FROM_MALLOC
        // What is kept is to serve the next blocks with pages already
        // faulted: the blocks without go first, then the oldest.
        if (keep > 0 && pool.cachedBytes > keep) {
            for (size_t i = 0; i < pool.cached.size() && pool.cachedBytes > keep;) {
                if (HoldsPages(pool.cached[i])) {
                    ++i;
                    continue;
                }
                pool.cachedBytes -= pool.cached[i].length;
                evicted.push_back(pool.cached[i]);
                pool.cached.erase(pool.cached.begin() + std::ptrdiff_t(i));
            }
        }
#endif
        size_t n = 0;
        while (n < pool.cached.size() && pool.cachedBytes > keep) pool.cachedBytes -= pool.cached[n++].length;
        evicted.insert(evicted.end(), pool.cached.begin(), pool.cached.begin() + std::ptrdiff_t(n));
        pool.cached.erase(pool.cached.begin(), pool.cached.begin() + std::ptrdiff_t(n));
        // The next job measures afresh, what is kept counted in use: it is
        // kept for that job's blocks, not to go at its first request.
        pool.mostLive = pool.liveBytes + pool.cachedBytes;
    }
    UnmapAll(evicted);
}

void Trim() { TrimTo(0); }

void SetKernelCallsForTesting(const KernelCalls* calls) { gKernelCalls.store(calls, std::memory_order_release); }

Figures GetFigures() {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> hold(pool.lock);
    return {pool.cachedBytes, pool.reused, pool.movedBytes, pool.lentBytes, pool.takenBackBytes};
}

}  // namespace prim_pool

extern "C" void primReleaseCachedMemory(void) { prim_pool::Trim(); }

extern "C" void primTrimCachedMemory(size_t keep) { prim_pool::TrimTo(keep); }

extern "C" void primDiscardContents(void* block) { prim_pool::Discard(block); }

extern "C" void primLendPages(void* block) {
    if (!prim_pool::Lend(block)) prim_pool::Discard(block);
}

extern "C" int primTakeBackPages(void* block) { return prim_pool::TakeBack(block) ? 0 : -1; }

extern "C" void primTouchPages(void* block, size_t bytes) {
    if (!block) return;
    const prim_pool::Entry e = prim_pool::SystemBlockOf(block);
    const size_t size = e.length != 0 ? e.length - size_t(static_cast<char*>(block) - e.base) : 0;
    prim_pool::TouchPages(static_cast<char*>(block), e.length != 0 ? std::min(bytes, size) : 0);
}

extern "C" void primPrefaultMemory(size_t bytes, const std::atomic<bool>* stop) { prim_pool::Prefault(bytes, stop); }

extern "C" void primPrefaultMemoryOnThreads(size_t bytes, const std::atomic<bool>* stop, int threads) {
    prim_pool::Prefault(bytes, stop, threads);
}

extern "C" size_t primMovePages(void* const* from, int fromCount, void* const* to, int toCount) {
    return prim_pool::MovePages(from, fromCount, to, toCount);
}
