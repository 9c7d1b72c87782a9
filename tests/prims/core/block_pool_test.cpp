// The pool beneath the aligned allocators: large blocks come back for
// requests of their size, a larger request takes their pages, a discarded
// block gives its pages back, what it keeps never exceeds the most ever in
// use, a block is never held by two takers at once, and a move the system
// refuses leaves every block whole, as a move would, and any mapping another
// thread made in its hole untouched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "prims/core/block_pool.h"
#include "prims/prims.h"
#include "tests/support/resident_bytes.h"

namespace {

constexpr size_t kMiB = size_t(1) << 20;

class BlockPoolTest : public ::testing::Test {
protected:
    void SetUp() override { prim_pool::Trim(); }
    void TearDown() override { prim_pool::Trim(); }
};

struct ReuseCase {
    size_t first, second;
    bool reused;
};

TEST_F(BlockPoolTest, ReleasedBlocksServeRequestsOfTheirSize) {
    const ReuseCase cases[] = {
        {4 * kMiB, 4 * kMiB, true},        // the same size
        {4 * kMiB, 4 * kMiB - 100, true},  // a little smaller
        {33 * kMiB, 18 * kMiB, true},      // within twice the size
        {4 * kMiB, 1 * kMiB, false},       // too much to spare
        {4 * kMiB, 5 * kMiB, false},       // too small
    };
    for (const ReuseCase& c : cases) {
        void* a = prim_pool::Acquire(c.first);
        ASSERT_NE(a, nullptr);
        std::memset(a, 0x5A, c.first);
        prim_pool::Release(a);
        const uint64_t before = prim_pool::GetFigures().reused;
        void* b = prim_pool::Acquire(c.second);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
        std::memset(b, 0xA5, c.second);  // the whole length is usable (ASan checks)
        EXPECT_EQ(prim_pool::GetFigures().reused - before, c.reused ? 1u : 0u) << c.first << " then " << c.second;
        EXPECT_EQ(a == b, c.reused);
        prim_pool::Release(b);
        prim_pool::Trim();
    }
}

// Resident pages of [p, p + bytes), from the page holding p on.
size_t ResidentPages(const void* p, size_t bytes) { return ResidentBytes(p, bytes) / size_t(sysconf(_SC_PAGESIZE)); }

TEST_F(BlockPoolTest, LargerRequestsTakeTheCachedPages) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool takes malloc's blocks";
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    auto* a = static_cast<uint8_t*>(prim_pool::Acquire(16 * kMiB));
    ASSERT_NE(a, nullptr);
    std::memset(a, 0x5A, 16 * kMiB);
    prim_pool::Release(a);
    const prim_pool::Figures before = prim_pool::GetFigures();
    // 40 MiB: no cached block serves it whole, so it is made of their pages.
    auto* b = static_cast<uint8_t*>(prim_pool::Acquire(40 * kMiB));
    ASSERT_NE(b, nullptr);
    const prim_pool::Figures after = prim_pool::GetFigures();
    EXPECT_EQ(after.reused, before.reused);
    // All of the cached system block (its header's huge page too), and no
    // fresh page counted as moved.
    EXPECT_EQ(after.movedBytes - before.movedBytes, 18 * kMiB);
    EXPECT_EQ(after.cachedBytes, 0u);
    // The moved pages are the ones already faulted, content and all.
    EXPECT_GE(ResidentPages(b, 16 * kMiB), 16 * kMiB / page - 64);
    EXPECT_EQ(b[kMiB], 0x5A);
    std::memset(b, 0xA5, 40 * kMiB);
    EXPECT_EQ(b[40 * kMiB - 1], 0xA5);
    prim_pool::Release(b);

    // A smaller request takes part of a cached block; the rest stays cached.
    auto* c = static_cast<uint8_t*>(prim_pool::Acquire(3 * kMiB));
    ASSERT_NE(c, nullptr);
    std::memset(c, 1, 3 * kMiB);
    EXPECT_GT(prim_pool::GetFigures().cachedBytes, 30 * kMiB);
    prim_pool::Release(c);
}

TEST_F(BlockPoolTest, DiscardedBlocksGiveBackTheirPagesAndStayUsable) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t sizes[] = {16 * kMiB, kMiB};  // a huge-page block and a small one
    for (size_t bytes : sizes) {
        auto* a = static_cast<uint8_t*>(prim_pool::Acquire(bytes));
        ASSERT_NE(a, nullptr);
        std::memset(a, 0x5A, bytes);
        prim_pool::Discard(a);
        if (prim_pool::kMovesPages) {
            // Only the page (or huge page) holding the block's start stays.
            EXPECT_LE(ResidentPages(a, bytes), (2 * kMiB) / page + 1) << bytes;
        }
        std::memset(a, 0xA5, bytes);
        EXPECT_EQ(a[bytes - 1], 0xA5);
        prim_pool::Release(a);
        // Its header survived: the same block serves the next request.
        void* again = prim_pool::Acquire(bytes);
        EXPECT_EQ(again, a) << bytes;
        prim_pool::Release(again);
        prim_pool::Trim();
    }
    primDiscardContents(nullptr);
    void* small = prim_pool::Acquire(100);
    primDiscardContents(small);  // a malloc block is left alone
    prim_pool::Release(small);
}

TEST_F(BlockPoolTest, MovedPagesGoToTheNextWriter) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // A dead 16 MiB block's pages go to a 10 MiB block, then a 1 MiB one.
    auto* dead = static_cast<uint8_t*>(prim_pool::Acquire(16 * kMiB));
    auto* first = static_cast<uint8_t*>(prim_pool::Acquire(10 * kMiB));
    auto* second = static_cast<uint8_t*>(prim_pool::Acquire(kMiB));
    ASSERT_TRUE(dead && first && second);
    std::memset(dead, 0x5A, 16 * kMiB);
    void* from[] = {dead, nullptr};
    void* to[] = {nullptr, first, second};
    const size_t moved = primMovePages(from, 2, to, 3);
    if (prim_pool::kMovesPages) {
        // Every block keeps its first huge page (4 KiB page when small).
        EXPECT_EQ(moved, 10 * kMiB + kMiB);
        EXPECT_LE(ResidentPages(dead + 2 * kMiB, 11 * kMiB - 64), 1u);
        EXPECT_GE(ResidentPages(first + 2 * kMiB, 8 * kMiB), 8 * kMiB / page - 1);
        EXPECT_EQ(first[2 * kMiB + 100], 0x5A);
    } else {
        EXPECT_EQ(moved, 0u);
    }
    // All three stay whole, writable blocks of their takers.
    for (auto [p, n] : {std::pair{dead, 16 * kMiB}, {first, 10 * kMiB}, {second, kMiB}}) {
        std::memset(p, 0xA5, n);
        EXPECT_EQ(p[n - 1], 0xA5);
    }
    prim_pool::Release(dead);
    prim_pool::Release(first);
    prim_pool::Release(second);
    EXPECT_EQ(primMovePages(nullptr, 0, nullptr, 0), 0u);
}

// The process's address space in KiB (VmSize), 0 when it cannot be read.
size_t AddressSpaceKiB() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    size_t kib = 0;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmSize: %zu kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

// A move takes its scratch range and gives every part of it back: many
// moves leave the address space as they found it, under a limit of it too.
TEST_F(BlockPoolTest, MovesLeaveTheAddressSpaceAsTheyFoundIt) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool moves no pages";
    auto* from = static_cast<uint8_t*>(prim_pool::Acquire(16 * kMiB));
    auto* to = static_cast<uint8_t*>(prim_pool::Acquire(10 * kMiB));
    ASSERT_TRUE(from && to);
    void* sources[] = {from};
    void* targets[] = {to};
    std::memset(from, 0x5A, 16 * kMiB);
    primMovePages(sources, 1, targets, 1);
    const size_t before = AddressSpaceKiB();
    ASSERT_GT(before, 0u);
    for (int i = 0; i < 32; ++i) {
        std::memset(from, 0x5A, 16 * kMiB);
        EXPECT_GT(primMovePages(sources, 1, targets, 1), 0u);
    }
    EXPECT_EQ(AddressSpaceKiB(), before);
    prim_pool::Release(from);
    prim_pool::Release(to);
}

// ---- Moves the system refuses ----------------------------------------------------

// Whether every page of [p, p + bytes) is mapped (mincore refuses a range
// with a hole).
bool Mapped(const void* p, size_t bytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(p) / page * page;
    const size_t pages = (reinterpret_cast<uintptr_t>(p) + bytes - first + page - 1) / page;
    std::vector<unsigned char> in(pages);
    return mincore(reinterpret_cast<void*>(first), pages * page, in.data()) == 0;
}

// A large block's mapping placed 1 MiB past a 2 MiB boundary, as a system
// that does not align it may, between 1 MiB of other mappings below and 3 MiB
// above (gUnaligned: where they start).
char* gUnaligned = nullptr;
void* UnalignedMapBlock(size_t bytes) {
    void* p = mmap(nullptr, bytes + 4 * kMiB + 2 * kMiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return p;
    char* start = static_cast<char*>(p);
    char* aligned =
        reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + 2 * kMiB - 1) / (2 * kMiB) * (2 * kMiB));
    if (aligned > start) munmap(start, size_t(aligned - start));
    if (aligned < start + 2 * kMiB) munmap(aligned + bytes + 4 * kMiB, size_t(start + 2 * kMiB - aligned));
    gUnaligned = aligned;
    return aligned + kMiB;
}

// A large block is cut from its mapping to a 2 MiB boundary: the slack below
// and above it goes back, and nothing beyond the mapping goes with it.
TEST_F(BlockPoolTest, ALargeBlockIsCutFromItsMappingAndNothingAroundIt) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool maps no blocks of its own";
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const prim_pool::KernelCalls calls{nullptr, nullptr, nullptr, UnalignedMapBlock};
    prim_pool::SetKernelCallsForTesting(&calls);
    gUnaligned = nullptr;
    auto* block = static_cast<uint8_t*>(prim_pool::Acquire(12 * kMiB));
    prim_pool::SetKernelCallsForTesting(nullptr);
    ASSERT_NE(block, nullptr);
    ASSERT_NE(gUnaligned, nullptr);
    char* const below = gUnaligned;            // 1 MiB not the pool's
    char* const base = gUnaligned + 2 * kMiB;  // the block's system block, 14 MiB
    char* const above = base + 15 * kMiB;      // 3 MiB not the pool's
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) / (2 * kMiB) * (2 * kMiB), reinterpret_cast<uintptr_t>(base));
    std::memset(block, 0x5A, 12 * kMiB);
    EXPECT_TRUE(Mapped(below, kMiB)) << "a mapping below the block is cut";
    EXPECT_TRUE(Mapped(above, 3 * kMiB)) << "a mapping above the block is cut";
    for (char* slack : {below + kMiB, below + 2 * kMiB - page, base + 14 * kMiB, above - page})
        EXPECT_FALSE(Mapped(slack, page)) << "the slack at " << (slack - below) / 1024 << " KiB is kept";
    prim_pool::Release(block);
    prim_pool::Trim();
    munmap(below, kMiB);
    munmap(above, 3 * kMiB);
}

// The VmFlags line of the mapping holding p in smaps; nullopt where none.
std::optional<std::string> VmFlagsOf(const void* p) {
    FILE* smaps = std::fopen("/proc/self/smaps", "r");
    if (!smaps) return std::nullopt;
    const auto at = reinterpret_cast<uintptr_t>(p);
    char line[512];
    bool inside = false;
    std::optional<std::string> flags;
    while (!flags && std::fgets(line, sizeof line, smaps)) {
        uintptr_t start = 0, end = 0;
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " ", &start, &end) == 2)
            inside = start <= at && at < end;
        else if (inside && std::strncmp(line, "VmFlags:", 8) == 0)
            flags = std::string(line);
    }
    std::fclose(smaps);
    return flags;
}

// Whether the mapping holding p is offered to huge pages (VmFlags "hg");
// nullopt where the system has no transparent huge pages.
std::optional<bool> HugePageHinted(const void* p) {
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) return std::nullopt;
    const std::optional<std::string> flags = VmFlagsOf(p);
    if (!flags) return std::nullopt;
    return flags->find(" hg") != std::string::npos;
}

// The system's calls, but the moves counted and the ones asked for refused
// as the system refuses them: the destination unmapped first (a limit on
// the address space, commit or locked pages), then ENOMEM; or, where
// unmapsFirst is clear, ENOMEM alone (the map count, checked before).
// A move between blocks is two: the first (keeping its source mapped) to a
// scratch range, the second, plain, from there on. Mappings again are
// refused while mapsRefused is above zero.
struct Refusals {
    int refuseFirst = 0;    // the first step to refuse, counted from 1; 0: none
    int refuseSecond = 0;   // the second step to refuse, counted from 1; 0: none
    int refuseReserve = 0;  // the scratch range to refuse, counted from 1; 0: none
    int refuseCached = 0;   // the move of cached pages into a new block to refuse, from 1; 0: none
    bool everyFirst = false;
    int refuseFirstsFrom = 0;  // every first step from this one on, counted from 1; 0: none
    bool everyPlain = false;   // every plain move, a new block's from cached pages too
    int mapsRefused = 0;
    bool hintOnly = false;  // the mappings again take their address as a hint (kernels before 4.17)
    bool unmapsFirst = true;
    // Every first step's scratch range at its source's offset in a huge page.
    bool offsetsAgree = true;
    int firsts = 0, seconds = 0, reserves = 0, cachedMoves = 0, refused = 0, maps = 0;
    // Another thread's mapping takes the first page of a refused move's
    // hole at once: foreign, filled with 0x77.
    bool takenMeanwhile = false;
    uint8_t* foreign = nullptr;
    // The destination of the last refused move and its length.
    void* refusedTo = nullptr;
    size_t refusedBytes = 0;
    void* lastScratch = nullptr;
};
Refusals gRefusals;

void* RefusingRemap(void* from, size_t bytes, int flags, void* to) {
    Refusals& r = gRefusals;
    bool refuse;
    if (flags & MREMAP_DONTUNMAP) {
        ++r.firsts;
        refuse =
            r.firsts == r.refuseFirst || r.everyFirst || (r.refuseFirstsFrom > 0 && r.firsts >= r.refuseFirstsFrom);
        r.lastScratch = to;
        r.offsetsAgree &= (reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from)) % (2 * kMiB) == 0;
    } else {
        const bool second = from == r.lastScratch;
        if (second)
            ++r.seconds;
        else
            ++r.cachedMoves;
        refuse =
            (second && r.seconds == r.refuseSecond) || (!second && r.cachedMoves == r.refuseCached) || r.everyPlain;
    }
    if (refuse) {
        ++r.refused;
        r.refusedTo = to;
        r.refusedBytes = bytes;
        if (r.unmapsFirst) munmap(to, bytes);
        if (r.takenMeanwhile && !r.foreign) {
            const size_t page = size_t(sysconf(_SC_PAGESIZE));
            void* p = mmap(to, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
            if (p == to) {
                r.foreign = static_cast<uint8_t*>(p);
                std::memset(p, 0x77, page);
            }
        }
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return mremap(from, bytes, bytes, flags, to);
}

void* RefusingMap(void* at, size_t bytes) {
    ++gRefusals.maps;
    if (gRefusals.mapsRefused > 0) {
        --gRefusals.mapsRefused;
        errno = ENOMEM;
        return MAP_FAILED;
    }
    const int fixed = gRefusals.hintOnly ? 0 : MAP_FIXED_NOREPLACE;
    return mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | fixed, -1, 0);
}

// The address space refused (ENOMEM) for the scratch range asked for.
void* RefusingReserve(size_t bytes) {
    Refusals& r = gRefusals;
    if (++r.reserves == r.refuseReserve) {
        ++r.refused;
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}

const prim_pool::KernelCalls kRefusingCalls{RefusingRemap, RefusingMap, RefusingReserve};
// The same, the mappings again the system's own.
const prim_pool::KernelCalls kRefusingMoves{RefusingRemap, nullptr, RefusingReserve};

// What the pool keeps stays within an eighth above the most in use since
// the last trim: a cached 6 MiB block goes back as a 40 MiB one is mapped
// beside it (its pages not moved in), unless the pool still counts as in
// use a block it no longer hands out. Uses the refusing calls.
void ExpectCachesOnlyAboveWhatIsInUse() {
    prim_pool::Trim();
    prim_pool::Release(prim_pool::Acquire(6 * kMiB));
    gRefusals = Refusals{};
    gRefusals.everyPlain = true;
    void* large = prim_pool::Acquire(40 * kMiB);
    EXPECT_NE(large, nullptr);
    EXPECT_EQ(prim_pool::GetFigures().cachedBytes, 0u) << "a block no longer handed out is counted as in use";
    prim_pool::Release(large);
    gRefusals = Refusals{};
}

class RefusedMoveTest : public BlockPoolTest {
protected:
    void SetUp() override {
        if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool moves no pages";
        BlockPoolTest::SetUp();
        gRefusals = Refusals{};
    }
    void TearDown() override {
        prim_pool::SetKernelCallsForTesting(nullptr);
        BlockPoolTest::TearDown();
    }
};

// Two dead blocks (16 MiB in huge pages, 4 MiB in small ones) moved into
// three (10 MiB, 1 MiB, 9 MiB): three moves, huge to huge, huge to small,
// huge to huge.
const size_t kFromSizes[] = {16 * kMiB, 4 * kMiB};
const size_t kToSizes[] = {10 * kMiB, kMiB, 9 * kMiB};

struct Blocks {
    std::vector<uint8_t*> from, to;
    Blocks() {
        int n = 0;
        for (size_t bytes : kFromSizes) from.push_back(Filled(bytes, ++n));
        for (size_t bytes : kToSizes) to.push_back(Filled(bytes, ++n));
    }
    ~Blocks() {
        for (auto* p : from) prim_pool::Release(p);
        for (auto* p : to) prim_pool::Release(p);
    }
    static uint8_t* Filled(size_t bytes, int seed) {
        auto* p = static_cast<uint8_t*>(prim_pool::Acquire(bytes));
        if (p)
            for (size_t i = 0; i < bytes; ++i) p[i] = uint8_t(i * 7 + (i >> 12) + seed * 31);
        return p;
    }
    bool Whole() const {
        for (auto* p : from) {
            if (!p) return false;
        }
        for (auto* p : to) {
            if (!p) return false;
        }
        return true;
    }
    size_t Move() const {
        return primMovePages(reinterpret_cast<void* const*>(from.data()), int(from.size()),
                             reinterpret_cast<void* const*>(to.data()), int(to.size()));
    }
    // Every block's bytes, blocks in order.
    std::vector<uint8_t> Contents() const {
        std::vector<uint8_t> all;
        for (size_t b = 0; b < from.size(); ++b) all.insert(all.end(), from[b], from[b] + kFromSizes[b]);
        for (size_t b = 0; b < to.size(); ++b) all.insert(all.end(), to[b], to[b] + kToSizes[b]);
        return all;
    }
    // Every block mapped whole and writable.
    void ExpectWholeAndWritable() const {
        for (size_t b = 0; b < from.size(); ++b) {
            ASSERT_TRUE(Mapped(from[b], kFromSizes[b])) << "from " << b;
            std::memset(from[b], 0xA5, kFromSizes[b]);
        }
        for (size_t b = 0; b < to.size(); ++b) {
            ASSERT_TRUE(Mapped(to[b], kToSizes[b])) << "to " << b;
            std::memset(to[b], 0xA5, kToSizes[b]);
        }
    }
};

// Where two contents first differ; SIZE_MAX where they are the same.
size_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return std::min(a.size(), b.size());
    const auto at = std::mismatch(a.begin(), a.end(), b.begin());
    return at.first == a.end() ? SIZE_MAX : size_t(at.first - a.begin());
}

// What the moves leave when none is refused: the bytes moved and every
// block's bytes.
std::pair<size_t, std::vector<uint8_t>> MovedByTheSystem() {
    Blocks blocks;
    EXPECT_TRUE(blocks.Whole());
    prim_pool::SetKernelCallsForTesting(&kRefusingCalls);
    gRefusals = Refusals{};
    const size_t bytes = blocks.Move();
    EXPECT_EQ(gRefusals.firsts, 3);
    EXPECT_EQ(gRefusals.seconds, 3);
    // Else the moves split the huge pages they take.
    EXPECT_TRUE(gRefusals.offsetsAgree) << "a scratch range at another offset in a huge page than its source";
    EXPECT_EQ(bytes, 10 * kMiB + kMiB + 4 * kMiB);
    return {bytes, blocks.Contents()};
}

// A refused step at the first move, in the middle and at the last, and
// every first step: each block holds afterwards what the moves would have
// left, byte for byte (the sources' moved pages read as zeros), stays whole
// and writable, and the scratch range of the refused step is given back.
TEST_F(RefusedMoveTest, ARefusedMoveIsCopiedInstead) {
    const auto [movedBytes, moved] = MovedByTheSystem();
    struct Case {
        const char* name;
        int refuseFirst, refuseSecond;
        bool everyFirst, unmapsFirst;
        int maps;  // mappings again
        int refuseReserve = 0;
        bool hintOnly = false;
        bool systemMaps = false;  // the mapping again the system's own, not counted
    };
    const Case cases[] = {
        {"first step of the first move", 1, 0, false, true, 0},
        {"first step of the middle move", 2, 0, false, true, 0},
        {"first step of the last move", 3, 0, false, true, 0},
        {"every first step", 0, 0, true, true, 0},
        {"first step, nothing unmapped", 2, 0, false, false, 0},
        {"second step of the first move", 0, 1, false, true, 1},
        {"second step of the middle move", 0, 2, false, true, 1},
        {"second step, nothing unmapped", 0, 3, false, false, 1},
        {"scratch range of the first move", 0, 0, false, true, 0, 1},
        {"scratch range of the middle move", 0, 0, false, true, 0, 2},
        {"second step, nothing unmapped, the address a hint", 0, 3, false, false, 1, 0, true},
        {"second step of the first move, mapped again by the system", 0, 1, false, true, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prim_pool::Trim();
        Blocks blocks;
        ASSERT_TRUE(blocks.Whole());
        prim_pool::SetKernelCallsForTesting(c.systemMaps ? &kRefusingMoves : &kRefusingCalls);
        gRefusals = Refusals{};
        gRefusals.hintOnly = c.hintOnly;
        const size_t before = AddressSpaceKiB();
        gRefusals.refuseFirst = c.refuseFirst;
        gRefusals.refuseSecond = c.refuseSecond;
        gRefusals.everyFirst = c.everyFirst;
        gRefusals.unmapsFirst = c.unmapsFirst;
        gRefusals.refuseReserve = c.refuseReserve;
        EXPECT_EQ(blocks.Move(), movedBytes);
        EXPECT_EQ(gRefusals.refused, 1);
        EXPECT_EQ(gRefusals.maps, c.maps);
        // Some 1 MiB of the allocator's own at most: no scratch range and
        // no mapping made elsewhere is kept.
        EXPECT_LE(AddressSpaceKiB(), before + 1024) << "address space is kept";
        // A range mapped again is charged as the block's own pages are.
        if (c.systemMaps) {
            EXPECT_EQ(VmFlagsOf(gRefusals.refusedTo).value_or(" nr").find(" nr"), std::string::npos);
        }
        // The scratch range: the refused step's destination, or the
        // source of a refused second step (none was had where refused).
        void* scratch = c.refuseFirst || c.everyFirst ? gRefusals.refusedTo : gRefusals.lastScratch;
        if (!c.refuseReserve) {
            EXPECT_FALSE(Mapped(scratch, gRefusals.refusedBytes)) << "the scratch range is left mapped";
        }
        EXPECT_EQ(FirstDifference(blocks.Contents(), moved), SIZE_MAX);
        // A large block's range mapped again is offered to huge pages as
        // the rest of the block is.
        if (c.refuseSecond == 1) {
            EXPECT_EQ(HugePageHinted(gRefusals.refusedTo), HugePageHinted(blocks.to.back()));
        }
        blocks.ExpectWholeAndWritable();
        if (HasFatalFailure()) return;
    }
}

// The second step of a move refused and its destination not mapped again
// at once: the cached blocks go back to the system and it is tried again;
// where that is refused too, the move says so, and the holed block,
// released, goes back to the system instead of serving the next request,
// and counts as in use no more.
TEST_F(RefusedMoveTest, ADestinationThatCannotBeMappedAgain) {
    const auto [movedBytes, moved] = MovedByTheSystem();
    prim_pool::Trim();
    {
        Blocks blocks;
        ASSERT_TRUE(blocks.Whole());
        prim_pool::Release(prim_pool::Acquire(8 * kMiB));
        ASSERT_GT(prim_pool::GetFigures().cachedBytes, 0u);
        gRefusals = Refusals{};
        gRefusals.refuseSecond = 2;
        gRefusals.mapsRefused = 1;
        EXPECT_EQ(blocks.Move(), movedBytes);
        EXPECT_EQ(gRefusals.maps, 2);
        EXPECT_EQ(prim_pool::GetFigures().cachedBytes, 0u);
        EXPECT_EQ(FirstDifference(blocks.Contents(), moved), SIZE_MAX);
        blocks.ExpectWholeAndWritable();
    }
    // A move's destination holed (its second step refused, mapping again
    // too): the move says so. The blocks are released on return.
    const auto holeMove = [](int move, size_t block) {
        Blocks blocks;
        EXPECT_TRUE(blocks.Whole());
        gRefusals = Refusals{};
        gRefusals.refuseSecond = move;
        gRefusals.mapsRefused = 2;
        EXPECT_EQ(blocks.Move(), prim_pool::kMoveFailed);
        EXPECT_EQ(gRefusals.maps, 2);
        EXPECT_FALSE(Mapped(blocks.to[block], kToSizes[block]));
        EXPECT_FALSE(Mapped(gRefusals.lastScratch, gRefusals.refusedBytes)) << "the scratch range is left mapped";
        return static_cast<const uint8_t*>(blocks.to[block]);
    };
    // The last move's, short of its block's end: the block is unmapped but
    // its hole, the tail too.
    prim_pool::Trim();
    const uint8_t* tailHoled = holeMove(3, 2);
    EXPECT_FALSE(Mapped(tailHoled, 1)) << "the holed block's head is kept";
    EXPECT_FALSE(Mapped(tailHoled + kToSizes[2] - 1, 1)) << "the holed block's tail is kept";
    prim_pool::Trim();
    const uint8_t* holed = holeMove(1, 0);
    // Its first huge page, which the hole left, is unmapped with it.
    EXPECT_FALSE(Mapped(holed, 1)) << "the holed block's address space is kept";
    // All five released: the holed one (10 MiB) is not among the cached,
    // and a request of its size gets a block mapped whole.
    prim_pool::SetKernelCallsForTesting(nullptr);
    // (Their system blocks: 18 MiB, 4 MiB and 1 MiB with a page each, 10 MiB.)
    EXPECT_EQ(prim_pool::GetFigures().cachedBytes, 18 * kMiB + (4 * kMiB + 4096) + (kMiB + 4096) + 10 * kMiB);
    auto* again = static_cast<uint8_t*>(prim_pool::Acquire(kToSizes[0]));
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(Mapped(again, kToSizes[0]));
    std::memset(again, 0x5A, kToSizes[0]);
    prim_pool::Release(again);
    prim_pool::SetKernelCallsForTesting(&kRefusingCalls);
    ExpectCachesOnlyAboveWhatIsInUse();
}

// A refused move's hole taken at once by another thread's mapping (the
// system unmapped the destination before it refused): the pool neither
// maps over that mapping nor unmaps it, whichever step was refused, and its
// own blocks still end moved, copied, or as refused.
TEST_F(RefusedMoveTest, AMappingThatTookTheHoleIsLeftAlone) {
    const auto [movedBytes, moved] = MovedByTheSystem();
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const auto foreignIntact = [page] {
        const uint8_t* f = gRefusals.foreign;
        return f && Mapped(f, page) && std::all_of(f, f + page, [](uint8_t b) { return b == 0x77; });
    };
    struct Case {
        const char* name;
        int refuseFirst, refuseSecond, refuseCached;
        bool hintOnly = false;
    };
    const Case cases[] = {
        {"the first step's scratch range", 1, 0, 0},
        {"the second step's destination", 0, 1, 0},
        {"the second step's destination, the address a hint", 0, 1, 0, true},
        {"a part of a new block of cached pages", 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prim_pool::SetKernelCallsForTesting(nullptr);
        prim_pool::Trim();
        if (c.refuseCached) {
            prim_pool::Release(prim_pool::Acquire(16 * kMiB));
            prim_pool::SetKernelCallsForTesting(&kRefusingCalls);
            gRefusals = Refusals{};
            gRefusals.refuseCached = 1;
            gRefusals.takenMeanwhile = true;
            EXPECT_EQ(prim_pool::Acquire(40 * kMiB), nullptr);
        } else {
            Blocks blocks;
            ASSERT_TRUE(blocks.Whole());
            prim_pool::SetKernelCallsForTesting(&kRefusingCalls);
            gRefusals = Refusals{};
            gRefusals.refuseFirst = c.refuseFirst;
            gRefusals.refuseSecond = c.refuseSecond;
            gRefusals.hintOnly = c.hintOnly;
            gRefusals.takenMeanwhile = true;
            if (c.refuseFirst) {
                EXPECT_EQ(blocks.Move(), movedBytes);
                EXPECT_EQ(FirstDifference(blocks.Contents(), moved), SIZE_MAX);
                blocks.ExpectWholeAndWritable();
            } else {
                EXPECT_EQ(blocks.Move(), prim_pool::kMoveFailed);
            }
            EXPECT_TRUE(foreignIntact()) << "the other mapping is clobbered or unmapped by the move";
        }
        EXPECT_TRUE(foreignIntact()) << "the other mapping is clobbered or unmapped";
        if (gRefusals.foreign) munmap(gRefusals.foreign, page);
        if (HasFatalFailure()) return;
    }
}

// A new block made of the pages of two cached blocks, a move of them
// refused (the first part's or the second's, the second at an offset into
// the block): the part is mapped again where it belongs (the block is
// whole), or, where that is refused, the request fails as refused memory
// does, the new block's address space goes back, it counts as in use no
// more, and the pool goes on.
// A lend the system refuses whole (older kernels move one mapping at a
// time, and a block that pages were moved into is several) goes a unit at
// a time: the block lends all its pages still, and has them back. Where a
// unit is refused part way, what could not be lent is given back as by a
// discard. Where even the first unit is refused nothing is lent and the
// block is as it was.
TEST_F(RefusedMoveTest, ALendRefusedWholeGoesAUnitAtATime) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    struct Case {
        const char* name;
        bool everyFirst;       // every move refused, the units' too
        int refuseFirstsFrom;  // the units' moves refused from this one on (the whole is the first)
        size_t lent;
        int firsts;
    };
    for (const Case& c : {Case{"the whole refused", false, 0, 20 * kMiB, 1 + 10},  // then its 10 huge pages
                          Case{"refused part way", false, 5, 6 * kMiB, 1 + 4},     // 3 huge pages, the 4th refused
                          Case{"every move refused", true, 0, 0, 0}}) {
        SCOPED_TRACE(c.name);
        auto* block = static_cast<uint8_t*>(prim_pool::Acquire(20 * kMiB));
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x11, 20 * kMiB);
        const prim_pool::Figures before = prim_pool::GetFigures();
        prim_pool::SetKernelCallsForTesting(&kRefusingMoves);
        gRefusals = Refusals{};
        gRefusals.refuseFirst = 1;
        gRefusals.everyFirst = c.everyFirst;
        gRefusals.refuseFirstsFrom = c.refuseFirstsFrom;
        EXPECT_EQ(prim_pool::Lend(block), c.lent > 0);
        prim_pool::SetKernelCallsForTesting(nullptr);
        EXPECT_GE(gRefusals.refused, 1);
        EXPECT_EQ(prim_pool::GetFigures().lentBytes - before.lentBytes, c.lent);
        if (c.lent > 0) {
            EXPECT_EQ(gRefusals.firsts, c.firsts);
            EXPECT_LE(ResidentPages(block, 20 * kMiB), 2 * kMiB / page + 1) << "what was not lent kept its pages";
            ASSERT_TRUE(prim_pool::TakeBack(block));
            EXPECT_GE(ResidentPages(block + 2 * kMiB, c.lent - 2 * kMiB), (c.lent - 2 * kMiB) / page);
        } else {
            EXPECT_EQ(block[20 * kMiB - 1], 0x11);
        }
        ASSERT_TRUE(Mapped(block, 20 * kMiB));
        std::memset(block, 0xA5, 20 * kMiB);
        EXPECT_EQ(block[20 * kMiB - 1], 0xA5);
        prim_pool::Release(block);
        prim_pool::SetKernelCallsForTesting(&kRefusingMoves);
        ExpectCachesOnlyAboveWhatIsInUse();
        prim_pool::SetKernelCallsForTesting(nullptr);
        prim_pool::Trim();
    }
}

// A take-back whose move is refused and whose range cannot be mapped again
// says so: the block, released, goes back to the system instead of serving
// the next request with a hole, and counts as in use no more.
TEST_F(RefusedMoveTest, ATakeBackLeftWithAHoleSaysSo) {
    auto* block = static_cast<uint8_t*>(prim_pool::Acquire(20 * kMiB));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x11, 20 * kMiB);
    primLendPages(block);
    prim_pool::SetKernelCallsForTesting(&kRefusingCalls);
    gRefusals = Refusals{};
    gRefusals.refuseCached = 1;
    gRefusals.mapsRefused = 1;
    EXPECT_EQ(primTakeBackPages(block), -1);
    prim_pool::SetKernelCallsForTesting(nullptr);
    EXPECT_EQ(gRefusals.refused, 1);
    const size_t cached = prim_pool::GetFigures().cachedBytes;
    prim_pool::Release(block);
    EXPECT_EQ(prim_pool::GetFigures().cachedBytes, cached) << "the holed block is cached";
    EXPECT_FALSE(Mapped(block, 1)) << "the holed block's address space is kept";
    auto* again = static_cast<uint8_t*>(prim_pool::Acquire(20 * kMiB));
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(Mapped(again, 20 * kMiB));
    std::memset(again, 0x5A, 20 * kMiB);
    prim_pool::Release(again);
    prim_pool::SetKernelCallsForTesting(&kRefusingMoves);
    ExpectCachesOnlyAboveWhatIsInUse();
}

// A lend the system refuses outright still gives the dead block's pages
// back to the system, as a discard does, and the block stays usable.
TEST_F(RefusedMoveTest, ALendRefusedOutrightGivesThePagesBack) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    auto* block = static_cast<uint8_t*>(prim_pool::Acquire(20 * kMiB));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x11, 20 * kMiB);
    prim_pool::SetKernelCallsForTesting(&kRefusingMoves);
    gRefusals = Refusals{};
    gRefusals.everyFirst = true;
    primLendPages(block);
    prim_pool::SetKernelCallsForTesting(nullptr);
    EXPECT_GE(gRefusals.refused, 1);
    EXPECT_LE(ResidentPages(block, 20 * kMiB), 2 * kMiB / page + 1) << "the dead block kept its pages";
    EXPECT_EQ(primTakeBackPages(block), 0);
    std::memset(block, 0xA5, 20 * kMiB);
    EXPECT_EQ(block[20 * kMiB - 1], 0xA5);
    prim_pool::Release(block);
}

TEST_F(RefusedMoveTest, ANewBlockOfCachedPagesStaysWhole) {
    struct Case {
        const char* name;
        int refuseCached;  // 0: every one
        int mapsRefused;
    };
    const Case cases[] = {
        {"every part refused", 0, 0},
        {"the second part refused", 2, 0},
        {"every part refused, not mapped again", 0, 1},
        {"the second part refused, not mapped again", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prim_pool::SetKernelCallsForTesting(nullptr);
        prim_pool::Trim();
        void* cached[2] = {prim_pool::Acquire(16 * kMiB), prim_pool::Acquire(16 * kMiB)};
        ASSERT_TRUE(cached[0] && cached[1]);
        for (void* p : cached) std::memset(p, 0x5A, 16 * kMiB);
        for (void* p : cached) prim_pool::Release(p);
        prim_pool::SetKernelCallsForTesting(&kRefusingCalls);
        gRefusals = Refusals{};
        gRefusals.everyPlain = c.refuseCached == 0;
        gRefusals.refuseCached = c.refuseCached;
        gRefusals.mapsRefused = c.mapsRefused;
        const size_t before = AddressSpaceKiB();
        // The pages moved in before a refusal go with the refused block.
        const size_t movedIn = c.refuseCached == 2 ? 18 * 1024 : 0;
        auto* block = static_cast<uint8_t*>(prim_pool::Acquire(40 * kMiB));
        EXPECT_GE(gRefusals.refused, 1);
        if (c.mapsRefused == 0) {
            ASSERT_NE(block, nullptr);
            ASSERT_TRUE(Mapped(block, 40 * kMiB));
            std::memset(block, 0xA5, 40 * kMiB);
        } else {
            EXPECT_EQ(block, nullptr);
            // Some 1 MiB of the allocator's own beside it at most.
            EXPECT_LE(AddressSpaceKiB() + movedIn, before + 1024) << "the refused block's address space is kept";
            ExpectCachesOnlyAboveWhatIsInUse();
        }
        prim_pool::Release(block);
        prim_pool::SetKernelCallsForTesting(nullptr);
        block = static_cast<uint8_t*>(prim_pool::Acquire(40 * kMiB));
        ASSERT_NE(block, nullptr);
        std::memset(block, 0xA5, 40 * kMiB);
        prim_pool::Release(block);
    }
}

// A lent block's pages serve the blocks taken meanwhile and come back to
// it before it is written again: no fresh page for either, and the pool's
// accounting as if the block had kept them.
TEST_F(BlockPoolTest, LentPagesServeTheBlocksTakenMeanwhileAndComeBack) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool lends no pages";
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // 66 MiB with its header: the write faults every page of it.
    constexpr size_t kBytes = 66 * kMiB - 64;
    auto* a = static_cast<uint8_t*>(prim_pool::Acquire(kBytes));
    ASSERT_NE(a, nullptr);
    std::memset(a, 0x5A, kBytes);
    const prim_pool::Figures before = prim_pool::GetFigures();
    ASSERT_TRUE(prim_pool::Lend(a));
    const prim_pool::Figures lent = prim_pool::GetFigures();
    // All but its first huge page, which holds the header.
    EXPECT_EQ(lent.lentBytes - before.lentBytes, 64 * kMiB);
    EXPECT_EQ(lent.cachedBytes - before.cachedBytes, 64 * kMiB);
    EXPECT_LE(ResidentPages(a, 64 * kMiB), 2 * kMiB / page + 1);
    // A second lend lends nothing more.
    EXPECT_TRUE(prim_pool::Lend(a));
    EXPECT_EQ(prim_pool::GetFigures().lentBytes, lent.lentBytes);

    // Blocks small and large taken meanwhile are made of the lent pages,
    // there before they are written.
    auto* small = static_cast<uint8_t*>(prim_pool::Acquire(3 * kMiB));
    auto* large = static_cast<uint8_t*>(prim_pool::Acquire(20 * kMiB));
    ASSERT_TRUE(small && large);
    EXPECT_EQ(prim_pool::GetFigures().movedBytes - lent.movedBytes, 3 * kMiB + page + 22 * kMiB);
    EXPECT_GE(ResidentPages(small, 3 * kMiB), 3 * kMiB / page);
    EXPECT_GE(ResidentPages(large, 20 * kMiB), 20 * kMiB / page);
    std::memset(small, 1, 3 * kMiB);
    std::memset(large, 2, 20 * kMiB);
    prim_pool::Release(large);
    prim_pool::Release(small);

    // Taken back, the block has its pages again (the large block's whole
    // huge pages and the rest of the lent ones) and stays its taker's.
    ASSERT_TRUE(prim_pool::TakeBack(a));
    const prim_pool::Figures back = prim_pool::GetFigures();
    EXPECT_GE(back.takenBackBytes - lent.takenBackBytes, 60 * kMiB);
    EXPECT_GE(ResidentPages(a + 2 * kMiB, 60 * kMiB), 60 * kMiB / page);
    std::memset(a, 0xA5, kBytes);
    EXPECT_EQ(a[kBytes - 1], 0xA5);
    // It counts in use again: beside it the pool keeps a cached block that
    // would be over the most in use without it (the moves refused, so that
    // the block is not made of the cached one's pages).
    prim_pool::Trim();
    prim_pool::Release(prim_pool::Acquire(4 * kMiB));
    prim_pool::SetKernelCallsForTesting(&kRefusingMoves);
    gRefusals = Refusals{};
    gRefusals.everyPlain = true;
    void* beside = prim_pool::Acquire(kMiB);
    EXPECT_GE(prim_pool::GetFigures().cachedBytes, 4 * kMiB) << "a block taken back is not counted in use";
    prim_pool::Release(beside);
    prim_pool::SetKernelCallsForTesting(nullptr);
    gRefusals = Refusals{};
    // Taken back once: a second call moves nothing.
    ASSERT_TRUE(prim_pool::TakeBack(a));
    EXPECT_EQ(prim_pool::GetFigures().takenBackBytes, back.takenBackBytes);
    prim_pool::Release(a);
    // The block is not counted in use any more, lent range and all.
    prim_pool::SetKernelCallsForTesting(&kRefusingMoves);
    ExpectCachesOnlyAboveWhatIsInUse();
    prim_pool::SetKernelCallsForTesting(nullptr);
}

// A block released while lent, one never lent, small blocks and null: the
// pool's accounting holds and nothing is moved that was not lent.
TEST_F(BlockPoolTest, WhatWasNotLentIsNotTakenBack) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool lends no pages";
    auto* kept = static_cast<uint8_t*>(prim_pool::Acquire(16 * kMiB));
    auto* other = static_cast<uint8_t*>(prim_pool::Acquire(16 * kMiB));
    ASSERT_TRUE(kept && other);
    std::memset(kept, 0x5A, 16 * kMiB);
    std::memset(other, 0x11, 16 * kMiB);
    ASSERT_TRUE(prim_pool::Lend(other));
    // A block never lent keeps its content: taking back leaves it alone.
    const size_t takenBack = prim_pool::GetFigures().takenBackBytes;
    EXPECT_TRUE(prim_pool::TakeBack(kept));
    EXPECT_EQ(prim_pool::GetFigures().takenBackBytes, takenBack);
    EXPECT_EQ(kept[16 * kMiB - 1], 0x5A);
    EXPECT_EQ(kept[8 * kMiB], 0x5A);
    // Released while lent: its lent range does not count twice.
    prim_pool::Release(other);
    prim_pool::Release(kept);
    prim_pool::SetKernelCallsForTesting(&kRefusingMoves);
    ExpectCachesOnlyAboveWhatIsInUse();
    prim_pool::SetKernelCallsForTesting(nullptr);

    void* small = prim_pool::Acquire(100);
    EXPECT_FALSE(prim_pool::Lend(small));
    EXPECT_TRUE(prim_pool::TakeBack(small));
    primLendPages(small);  // a malloc block is left alone
    EXPECT_EQ(primTakeBackPages(small), 0);
    prim_pool::Release(small);
    EXPECT_FALSE(prim_pool::Lend(nullptr));
    EXPECT_TRUE(prim_pool::TakeBack(nullptr));
    primLendPages(nullptr);
}

// A block released while lent and taken again at its address lends its
// pages afresh, and a block taken back beside a trim counts in use again:
// the small block cached beside it stays cached, its pages not moved into
// the huge pages' range.
TEST_F(BlockPoolTest, ALendAfterTheLentBlockWasReleased) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool lends no pages";
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    auto* first = static_cast<uint8_t*>(prim_pool::Acquire(16 * kMiB));
    ASSERT_NE(first, nullptr);
    std::memset(first, 0x11, 16 * kMiB);
    ASSERT_TRUE(prim_pool::Lend(first));
    prim_pool::Release(first);
    auto* again = static_cast<uint8_t*>(prim_pool::Acquire(16 * kMiB));
    ASSERT_EQ(again, first);
    std::memset(again, 0x22, 16 * kMiB);
    const prim_pool::Figures before = prim_pool::GetFigures();
    ASSERT_TRUE(prim_pool::Lend(again));
    EXPECT_EQ(prim_pool::GetFigures().lentBytes - before.lentBytes, 16 * kMiB) << "taken as lent already";
    EXPECT_LE(ResidentPages(again, 16 * kMiB), 2 * kMiB / page + 1);

    // Trimmed while lent, then a small block cached beside it.
    prim_pool::Trim();
    prim_pool::Release(prim_pool::Acquire(kMiB));
    const size_t small = prim_pool::GetFigures().cachedBytes;
    ASSERT_GE(small, kMiB);
    ASSERT_TRUE(prim_pool::TakeBack(again));
    EXPECT_EQ(prim_pool::GetFigures().cachedBytes, small) << "the small block went back or into the huge pages";
    std::memset(again, 0x33, 16 * kMiB);
    EXPECT_EQ(again[16 * kMiB - 1], 0x33);
    prim_pool::Release(again);
    prim_pool::SetKernelCallsForTesting(&kRefusingMoves);
    ExpectCachesOnlyAboveWhatIsInUse();
    prim_pool::SetKernelCallsForTesting(nullptr);
}

TEST_F(BlockPoolTest, PrefaultedPagesServeTheNextRequests) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    prim_pool::Prefault(40 * kMiB);
    if (!prim_pool::kMovesPages) {
        EXPECT_EQ(prim_pool::GetFigures().cachedBytes, 0u);
        return;
    }
    EXPECT_GE(prim_pool::GetFigures().cachedBytes, 40 * kMiB);
    // A small block made of them keeps the rest cached: they were meant for
    // the blocks that follow, not evicted as over the most in use.
    void* small = prim_pool::Acquire(4 * kMiB);
    ASSERT_NE(small, nullptr);
    EXPECT_GE(prim_pool::GetFigures().cachedBytes, 34 * kMiB);
    // A large one takes their pages, already there before it is written.
    const size_t movedBefore = prim_pool::GetFigures().movedBytes;
    auto* large = static_cast<uint8_t*>(prim_pool::Acquire(30 * kMiB));
    ASSERT_NE(large, nullptr);
    EXPECT_GE(prim_pool::GetFigures().movedBytes - movedBefore, 28 * kMiB);
    EXPECT_GE(ResidentPages(large, 28 * kMiB), 28 * kMiB / page);
    std::memset(large, 0xA5, 30 * kMiB);
    EXPECT_EQ(large[30 * kMiB - 1], 0xA5);
    prim_pool::Release(small);
    prim_pool::Release(large);
    // What the pool caches counts: no more pages than it holds already.
    const size_t cached = prim_pool::GetFigures().cachedBytes;
    prim_pool::Prefault(cached);
    EXPECT_EQ(prim_pool::GetFigures().cachedBytes, cached);
}

// On several threads every part is faulted and cached, as on one, however
// many threads there are for the parts; stopped, they cache them untouched.
TEST_F(BlockPoolTest, APrefaultOnThreadsFaultsEveryPart) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool does not prefault";
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    for (int threads : {3, 40}) {
        SCOPED_TRACE(threads);
        prim_pool::Trim();
        primPrefaultMemoryOnThreads(400 * kMiB, nullptr, threads);
        EXPECT_GE(prim_pool::GetFigures().cachedBytes, 400 * kMiB);
        auto* large = static_cast<uint8_t*>(prim_pool::Acquire(380 * kMiB));
        ASSERT_NE(large, nullptr);
        EXPECT_GE(ResidentPages(large, 380 * kMiB), 380 * kMiB / page);
        std::memset(large, 0xA5, 380 * kMiB);
        prim_pool::Release(large);

        prim_pool::Trim();
        const std::atomic<bool> stop{true};
        primPrefaultMemoryOnThreads(400 * kMiB, &stop, threads);
        EXPECT_GE(prim_pool::GetFigures().cachedBytes, 400 * kMiB);
        large = static_cast<uint8_t*>(prim_pool::Acquire(380 * kMiB));
        ASSERT_NE(large, nullptr);
        EXPECT_LT(ResidentPages(large, 380 * kMiB), 380 * kMiB / page / 2);
        prim_pool::Release(large);
    }
}

TEST_F(BlockPoolTest, AStoppedPrefaultCachesItsPartsUntouched) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const std::atomic<bool> stop{true};
    const size_t before = prim_pool::GetFigures().cachedBytes;
    primPrefaultMemory(before + 40 * kMiB, &stop);
    if (!prim_pool::kMovesPages) return;
    // The parts wait in the cache for the blocks that come, without pages.
    EXPECT_GE(prim_pool::GetFigures().cachedBytes, before + 40 * kMiB);
    auto* large = static_cast<uint8_t*>(prim_pool::Acquire(30 * kMiB));
    ASSERT_NE(large, nullptr);
    EXPECT_LT(ResidentPages(large, 28 * kMiB), 28 * kMiB / page);
    std::memset(large, 0x5A, 30 * kMiB);
    EXPECT_EQ(large[30 * kMiB - 1], 0x5A);
    prim_pool::Release(large);
}

// A stop that comes while a part is being faulted ends the faults within a
// huge page: the part's later huge pages get none, nor do the parts after
// it. The first part's second huge page is mapped without access; the fault
// of its first write sets the stop and gives the page its access back.
std::atomic<bool> gStopAtGuard{false};
std::atomic<char*> gGuard{nullptr};

void* GuardedBlock(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || gGuard.load()) return p;
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(p) + 2 * kMiB - 1) / (2 * kMiB) * (2 * kMiB);
    char* second = reinterpret_cast<char*>(aligned + 2 * kMiB);
    if (mprotect(second, 2 * kMiB, PROT_NONE) == 0) gGuard = second;
    return p;
}

void StopAtTheGuard(int, siginfo_t* info, void*) {
    char* at = static_cast<char*>(info->si_addr);
    char* guard = gGuard.load();
    if (!guard || at < guard || at >= guard + 2 * kMiB) {
        signal(SIGSEGV, SIG_DFL);  // any other fault is the test's end
        return;
    }
    gStopAtGuard = true;
    mprotect(guard, 2 * kMiB, PROT_READ | PROT_WRITE);
}

TEST_F(BlockPoolTest, AStopWhileAPartIsFaultedEndsItsFaultsWithinAHugePage) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool does not prefault";
    struct sigaction taking {
    }, before{};
    taking.sa_sigaction = StopAtTheGuard;
    taking.sa_flags = SA_SIGINFO;
    sigemptyset(&taking.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &taking, &before), 0);
    const prim_pool::KernelCalls calls{nullptr, nullptr, nullptr, GuardedBlock};
    prim_pool::SetKernelCallsForTesting(&calls);
    gGuard = nullptr;
    gStopAtGuard = false;
    primPrefaultMemory(64 * kMiB, &gStopAtGuard);
    prim_pool::SetKernelCallsForTesting(nullptr);
    sigaction(SIGSEGV, &before, nullptr);
    ASSERT_NE(gGuard.load(), nullptr);
    ASSERT_TRUE(gStopAtGuard.load());
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    char* part = gGuard.load() - 2 * kMiB;
    EXPECT_GE(ResidentPages(part, 4 * kMiB), 4 * kMiB / page - 1) << "the part's first two huge pages";
    EXPECT_EQ(ResidentPages(part + 4 * kMiB, 12 * kMiB - 4096), 0u) << "faulted past the huge page of the stop";
    // The other parts, taken whole from the cache: none faulted.
    auto* rest = static_cast<uint8_t*>(prim_pool::Acquire(40 * kMiB));
    ASSERT_NE(rest, nullptr);
    EXPECT_LT(ResidentPages(rest, 40 * kMiB), 8 * kMiB / page);
    prim_pool::Release(rest);
}

TEST_F(BlockPoolTest, TouchedPagesAreThere) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    auto* block = static_cast<uint8_t*>(prim_pool::Acquire(12 * kMiB));
    ASSERT_NE(block, nullptr);
    std::thread touching([block] { primTouchPages(block, 10 * kMiB); });
    touching.join();
    EXPECT_GE(ResidentPages(block, 10 * kMiB), 10 * kMiB / page);
    // Bytes past the block are cut to it (ASan sees any write past it).
    primTouchPages(block, SIZE_MAX);
    EXPECT_GE(ResidentPages(block, 12 * kMiB), 12 * kMiB / page);
    std::memset(block, 0x5A, 12 * kMiB);
    EXPECT_EQ(block[12 * kMiB - 1], 0x5A);
    prim_pool::Release(block);
    primTouchPages(nullptr, kMiB);
}

TEST_F(BlockPoolTest, KeepsNoMoreThanTheMostInUse) {
    // Two 4 MiB blocks released, then a 12 MiB request: both go back to the
    // system before the new block is mapped.
    void* a = prim_pool::Acquire(4 * kMiB);
    void* b = prim_pool::Acquire(4 * kMiB);
    prim_pool::Release(a);
    prim_pool::Release(b);
    EXPECT_GE(prim_pool::GetFigures().cachedBytes, 8 * kMiB);
    void* c = prim_pool::Acquire(12 * kMiB);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(prim_pool::GetFigures().cachedBytes, 0u);
    prim_pool::Release(c);
    EXPECT_GE(prim_pool::GetFigures().cachedBytes, 12 * kMiB);
    primReleaseCachedMemory();
    EXPECT_EQ(prim_pool::GetFigures().cachedBytes, 0u);
}

TEST_F(BlockPoolTest, TrimmingToASizeKeepsTheNewestBlocks) {
    // Released oldest first: 2, 4 and 3 MiB (each a page over with its header).
    void* blocks[3] = {prim_pool::Acquire(2 * kMiB), prim_pool::Acquire(4 * kMiB), prim_pool::Acquire(3 * kMiB)};
    for (void* b : blocks) prim_pool::Release(b);
    const size_t all = prim_pool::GetFigures().cachedBytes;
    ASSERT_GE(all, 9 * kMiB);
    primTrimCachedMemory(all);
    EXPECT_EQ(prim_pool::GetFigures().cachedBytes, all);
    struct Case {
        size_t keep, least;
    };
    // The oldest go first, and only as many as the size asks.
    for (const Case& c : {Case{7 * kMiB + kMiB / 2, 7 * kMiB}, Case{3 * kMiB + kMiB / 2, 3 * kMiB}, Case{0, 0}}) {
        primTrimCachedMemory(c.keep);
        EXPECT_LE(prim_pool::GetFigures().cachedBytes, c.keep);
        EXPECT_GE(prim_pool::GetFigures().cachedBytes, c.least);
    }
}

// A cached block served whole to a smaller request keeps the rest cached,
// pages and all, for the next request instead of in the taken block.
TEST_F(BlockPoolTest, AReusedBlocksRestServesTheNextRequest) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool takes malloc's blocks";
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    auto* big = static_cast<uint8_t*>(prim_pool::Acquire(60 * kMiB));
    ASSERT_NE(big, nullptr);
    std::memset(big, 0x5A, 60 * kMiB);
    prim_pool::Release(big);
    const prim_pool::Figures before = prim_pool::GetFigures();
    auto* first = static_cast<uint8_t*>(prim_pool::Acquire(40 * kMiB));
    ASSERT_EQ(first, big);
    // 42 MiB taken (a huge page over, for the header); 20 stay cached.
    EXPECT_EQ(prim_pool::GetFigures().cachedBytes, before.cachedBytes - 42 * kMiB);
    auto* second = static_cast<uint8_t*>(prim_pool::Acquire(16 * kMiB));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(prim_pool::GetFigures().reused, before.reused + 2);
    EXPECT_EQ(second, big + 42 * kMiB);
    EXPECT_GE(ResidentPages(second, 16 * kMiB), 16 * kMiB / page);
    std::memset(first, 1, 40 * kMiB);
    std::memset(second, 2, 16 * kMiB);
    EXPECT_EQ(first[40 * kMiB - 1], 1);
    EXPECT_EQ(second[0], 2);
    // Each goes back as a block of its own, and serves its size again.
    prim_pool::Release(first);
    prim_pool::Release(second);
    void* again = prim_pool::Acquire(16 * kMiB);
    EXPECT_EQ(again, second);
    prim_pool::Release(again);
}

// A trim to a size keeps blocks that hold pages before the address space
// of blocks whose pages went elsewhere (a few pages left count as none),
// oldest first and no more of them than it must, gives those back to the
// system, and what it keeps is not given back at the next requests as over
// the most in use: it is there for them.
TEST_F(BlockPoolTest, ATrimKeepsPagesForTheNextRequests) {
    if (!prim_pool::kMovesPages) GTEST_SKIP() << "the sanitizer's pool moves no pages";
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    struct Case {
        const char* name;
        int emptiedBlocks;
        size_t pagesLeft;  // written again in each emptied block past its first huge page
        size_t keep;
        int trimmed;  // emptied blocks given back, oldest first
    };
    for (const Case& c : {Case{"given back", 1, 0, 40 * kMiB, 1}, Case{"a few pages left", 1, 8, 40 * kMiB, 1},
                          Case{"one of two goes", 2, 0, 70 * kMiB, 1}}) {
        SCOPED_TRACE(c.name);
        prim_pool::Trim();
        // Released oldest first: one holding its pages, then those whose
        // pages were given back (the oldest would go first otherwise).
        auto* full = static_cast<uint8_t*>(prim_pool::Acquire(30 * kMiB));
        ASSERT_NE(full, nullptr);
        std::memset(full, 0x22, 30 * kMiB);
        std::vector<uint8_t*> emptied;
        for (int i = 0; i < c.emptiedBlocks; ++i) {
            emptied.push_back(static_cast<uint8_t*>(prim_pool::Acquire(30 * kMiB)));
            ASSERT_NE(emptied.back(), nullptr);
            std::memset(emptied.back(), 0x11, 30 * kMiB);
            prim_pool::Discard(emptied.back());
            for (size_t p = 0; p < c.pagesLeft; ++p) emptied.back()[4 * kMiB + p * page] = 1;
        }
        prim_pool::Release(full);
        for (uint8_t* e : emptied) prim_pool::Release(e);
        primTrimCachedMemory(c.keep);
        EXPECT_EQ(prim_pool::GetFigures().cachedBytes, size_t(1 + c.emptiedBlocks - c.trimmed) * 32 * kMiB);
        EXPECT_TRUE(Mapped(full, 30 * kMiB));
        for (int i = 0; i < c.emptiedBlocks; ++i)
            EXPECT_EQ(Mapped(emptied[size_t(i)] + 2 * kMiB, 1), i >= c.trimmed) << "emptied block " << i;
        // The next job's first blocks, small and then large, take its pages.
        const prim_pool::Figures kept = prim_pool::GetFigures();
        void* small = prim_pool::Acquire(2 * kMiB);
        EXPECT_GE(prim_pool::GetFigures().cachedBytes, 28 * kMiB) << "the kept block was given back";
        auto* large = static_cast<uint8_t*>(prim_pool::Acquire(24 * kMiB));
        ASSERT_TRUE(small && large);
        // Its pages there before it is written.
        EXPECT_GE(ResidentPages(large, 24 * kMiB), 24 * kMiB / page);
        EXPECT_EQ(prim_pool::GetFigures().reused, kept.reused + 1);
        std::memset(large, 0x33, 24 * kMiB);
        prim_pool::Release(small);
        prim_pool::Release(large);
    }
}

TEST_F(BlockPoolTest, SmallBlocksAndTheAlignedAllocatorsStillWork) {
    void* small = prim_pool::Acquire(100);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 64, 0u);
    prim_pool::Release(small);
    EXPECT_EQ(prim_pool::GetFigures().cachedBytes, 0u);
    prim_pool::Release(nullptr);

    // A float plane taken again after release is the same recycled block.
    int32_t step = 0;
    float* plane = primMalloc32fC1(1000, 700, &step);
    ASSERT_NE(plane, nullptr);
    primFree(plane);
    int32_t again = 0;
    float* second = primMalloc32fC1(1000, 700, &again);
    EXPECT_EQ(second, plane);
    EXPECT_EQ(again, step);
    primFree(second);
}

TEST_F(BlockPoolTest, ThreadsNeverShareABlock) {
    const size_t sizes[] = {kMiB / 2, kMiB, 3 * kMiB, 9 * kMiB};
    std::vector<std::thread> threads;
    std::vector<int> faults(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const size_t bytes = sizes[(t + i) % 4];
                auto* p = static_cast<uint8_t*>(prim_pool::Acquire(bytes));
                if (!p) {
                    ++faults[t];
                    continue;
                }
                std::memset(p, t + 1, bytes);
                std::this_thread::yield();
                for (size_t k = 0; k < bytes; k += 4093) faults[t] += p[k] != uint8_t(t + 1);
                prim_pool::Release(p);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(faults[t], 0) << "thread " << t;
    EXPECT_GT(prim_pool::GetFigures().reused, 0u);
}

}  // namespace
