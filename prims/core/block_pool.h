// The process's pool of large memory blocks beneath the aligned allocators.
//
// A conversion takes and releases the same plane sizes stage after stage and
// job after job; fresh pages cost a kernel fault each, so released large
// blocks are kept and handed out again for a request of their size (the
// smallest that fits, if at most twice the request). A request no cached
// block serves is made of their pages as far as they go (moved, never
// copied; a large block takes only whole huge pages). What the pool has
// mapped stays within an eighth above the most in use at once since the
// last trim: cached blocks over that go back to the system, oldest first.
// Blocks of 8 MiB and more are mapped on 2 MiB boundaries; whether they get
// huge pages is the system's setting. Small blocks go to malloc.
//
// Callers see malloc's contract: a block's content is undefined when taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace prim_pool {

// Blocks of at least this many bytes are pooled.
inline constexpr size_t kPooledBytes = size_t(1) << 18;

// Whether the pool maps its own pages (and so moves and discards them); under
// the address sanitizer its blocks come from malloc, where it sees them. The
// sanitizer configuration's tests are not instrumented themselves and must
// agree.
#if defined(__SANITIZE_ADDRESS__) || defined(ZANDRITH_SANITIZED)
#define ZANDRITH_POOL_FROM_MALLOC 1
inline constexpr bool kMovesPages = false;
#else
inline constexpr bool kMovesPages = true;
#endif

// A 64-byte aligned block of at least bytes bytes; null when the system
// refuses. The system block's address is kept in the 8 bytes below.
void* Acquire(size_t bytes);

// Takes back a block from Acquire; null is ignored.
void Release(void* block);

// The content of a block from Acquire is no longer needed: its pages go
// back to the system until it is written again, when they come back as
// recently freed pages (cheap to fault). The block stays its taker's, its
// content undefined. Null is ignored.
void Discard(void* block);

// The content of a block from Acquire is dead for a while, but the block is
// written again within the job: its pages (all but the first page or huge
// page) go to the pool's cache as a block of their own, so that the blocks
// taken meanwhile are made of them instead of fresh ones, and TakeBack
// moves them (or any the cache holds) back. The block stays its taker's,
// with no pages until then. False where nothing was lent (a small block,
// the sanitizer's pool, or a move the system refuses: nothing changed).
// A block lent again before it is taken back keeps what it faulted since.
bool Lend(void* block);

// A lent block is about to be written: the pages the cache holds move into
// the range it lent, as far as they reach; the rest is faulted when
// written. The content stays undefined. A block that lent nothing is left
// as it is. False only where a refused move left the block with a hole (as
// MovePages's kMoveFailed): it may not be written again, and goes back to
// the system when released. Call it before the first write after Lend:
// pages faulted in between are replaced.
bool TakeBack(void* block);

// Maps about bytes of fresh pages, less what the pool caches already,
// faults them in on the calling thread and caches them, 16 MiB at
// a time, each part as soon as it is done: the next large requests are made
// of them instead of faulting their own.
// For a thread with nothing else to do ahead of stages that take large
// blocks. Does nothing where the pool does not move pages. Once *stop is
// set (when given) the parts not yet faulted are cached as they are: the
// stages that come faster than the faulting must find them cached, not
// held here, or they map blocks of their own beside them. On threads
// threads (this one among them) where more than one: a fresh page
// costs far more than the write that faults it.
void Prefault(size_t bytes, const std::atomic<bool>* stop = nullptr, int threads = 1);

// Moves the pages of the blocks from (their content dead) into the blocks
// to, filling them in turn from their start, as far as both reach: the
// next writer of to finds pages already faulted instead of fresh ones, and
// the blocks from keep their addresses with no pages, as after Discard. The
// first page (huge page) of every block stays where it is. Blocks stay
// their takers'; the content of all of them becomes undefined. Null blocks
// are skipped. Returns the bytes moved.
//
// A move the system refuses (an address-space, commit or lock limit)
// leaves its destination as it was: those bytes and the rest are copied
// instead, the sources' pages freed as they are copied, so the outcome is
// the same. Only where the second step of a move (a plain move of a range
// already taken) is refused and its destination cannot be mapped again,
// even with the cached blocks given back, is kMoveFailed returned: a block
// is left with a hole, so none of these blocks may be written again (the
// caller fails as out of memory), and the holed one goes back to the
// system when released.
size_t MovePages(void* const* from, int fromCount, void* const* to, int toCount);
inline constexpr size_t kMoveFailed = SIZE_MAX;

// Returns every cached block to the system (a worker going idle).
void Trim();

// Returns cached blocks to the system, oldest first, until they hold no
// more than keep bytes.
void TrimTo(size_t keep);

// Bytes of the blocks the pool holds for reuse, how many requests it served
// from them whole, the bytes of their pages moved into new blocks, the
// bytes lent by blocks and those moved back into them (for tests).
struct Figures {
    size_t cachedBytes;
    uint64_t reused;
    size_t movedBytes;
    size_t lentBytes;
    size_t takenBackBytes;
};
Figures GetFigures();

// Tests' stand-ins for the system calls behind the moves: remap for the
// mremap of a move (old and new size bytes; MovePages makes two of each
// move, the first with MREMAP_DONTUNMAP into a scratch range, the second
// from there to the destination), map for the mmap that maps a range again
// where it is free (MAP_FIXED_NOREPLACE) after a refused move, reserve for
// the mmap of a move's scratch range (bytes of address space, no access),
// mapBlock for the mmap of a large block with its slack (bytes, read and
// write, anywhere: the pool cuts it to a 2 MiB boundary).
// Null (or a null member) keeps the system's.
struct KernelCalls {
    void* (*remap)(void* from, size_t bytes, int flags, void* to);
    void* (*map)(void* at, size_t bytes);
    void* (*reserve)(size_t bytes);
    void* (*mapBlock)(size_t bytes) = nullptr;
};
void SetKernelCallsForTesting(const KernelCalls* calls);

}  // namespace prim_pool

extern "C" {
// Returns the pool's cached blocks to the system.
void primReleaseCachedMemory(void);
// prim_pool::TrimTo.
void primTrimCachedMemory(size_t keep);
// The content of a block from primAlignedMalloc or primMalloc* is dead until
// it is written again: its pages go back to the system meanwhile.
void primDiscardContents(void* block);
// prim_pool::Lend for a block from primAlignedMalloc or primMalloc*; where
// nothing could be lent the block is discarded as by primDiscardContents.
void primLendPages(void* block);
// prim_pool::TakeBack: 0, or -1 where the block was left with a hole (the
// caller fails as out of memory, writing nothing to it).
int primTakeBackPages(void* block);
// Writes to every page of the block's first bytes bytes (all of it when
// larger than the block), so that its pages are there before its writer
// comes: for a thread with nothing else to do while the block's writer is
// still busy elsewhere. The content becomes undefined. Null is ignored.
void primTouchPages(void* block, size_t bytes);
// prim_pool::Prefault; stop may be null.
void primPrefaultMemory(size_t bytes, const std::atomic<bool>* stop);
// prim_pool::Prefault on threads threads.
void primPrefaultMemoryOnThreads(size_t bytes, const std::atomic<bool>* stop, int threads);
// prim_pool::MovePages for blocks from primAlignedMalloc or primMalloc*;
// prim_pool::kMoveFailed where a block was left with a hole.
size_t primMovePages(void* const* from, int fromCount, void* const* to, int toCount);
}
