// Two-dimensional float convolution of the AVX builds (16s and 8u entries,
// fixed-width routines in both modes, wide routines), bit for bit against a
// scalar model of the project's order: per output row a list of passes (the
// kernel rows of a fixed width; the 8-column blocks row-major, then the
// remainder columns of every kernel row), each pass a chain from the first
// product (storing) or from the row buffer (adding) through its taps in
// increasing order, products rounded in the AVX build and fused in AVX2 and
// AVX-512. Every window row, destination row and the row buffer end at a
// guard page; bytes before each destination row are canaries.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/prims/conv/conv_sep_test_support.h"
#include "tests/prims/conv/conv_test_support.h"

namespace {

using septest::k16s;
using septest::k16u;
using septest::k8u;
using septest::Stage;
using septest::stageOf;
using septest::Type;
using septest::typeBytes;

using convtest::Rng;

// The common calling form lets one table hold routines of different element types: samples travel
// as void pointers and the adapters below restore the type. Both steps of an entry are in bytes.
// The kernel pointer addresses the last stored float, which is the first tap applied, and the
// integer after it is the distance between kernel rows in floats.
typedef void (*EntryFn)(const void*, int32_t, PrimSize, const float*, int32_t, PrimSize, void*, int32_t, int32_t,
                        float*);
// The arguments come in another order than in EntryFn, with the destination ahead of the ROI, and
// both steps count elements instead of bytes. The integer after the kernel size is the mode flag:
// non-zero makes the routine store its first kernel row and own the whole ROI, zero makes it add
// to the row buffer and write one row.
typedef void (*FixedFn)(const void*, int32_t, void*, int32_t, PrimSize, const float*, int32_t, PrimSize, int32_t,
                        int32_t, float*);
// The same order and element steps as FixedFn, but without a mode flag: the wide routine starts
// its sums itself, so the previous content of the row buffer must not matter.
typedef void (*WideFn)(const void*, int32_t, void*, int32_t, PrimSize, const float*, int32_t, PrimSize, int32_t,
                       float*);

// The casts only undo the type erasure of the function pointer types; they convert no sample. The
// caller must pass a buffer that holds elements of the T that the adapter was instantiated with.
template <class T>
const T* in(const void* p) {
    return static_cast<const T*>(p);
}
template <class T>
T* out(void* p) {
    return static_cast<T*>(p);
}

// The routine is a template argument, not a captured value, so each instantiation is an ordinary
// function whose address fits in EntryFn. The unnamed integer is the output offset: the 16s
// routines take none, so it is dropped here, and run() passes 0 for them to keep the model in
// step.
template <auto F>
void entry16s(const void* s, int32_t ss, PrimSize roi, const float* k, int32_t trs, PrimSize ks, void* d, int32_t ds,
              int32_t, float* acc) {
    F(in<int16_t>(s), ss, roi, k, trs, ks, out<int16_t>(d), ds, acc);
}
// The form for 8u and 16u, whose routines take the output offset. T has to be named because F
// alone does not tell the casts which element type to use.
template <auto F, class T>
void entryOff(const void* s, int32_t ss, PrimSize roi, const float* k, int32_t trs, PrimSize ks, void* d, int32_t ds,
              int32_t off, float* acc) {
    F(in<T>(s), ss, roi, k, trs, ks, out<T>(d), ds, off, acc);
}
// Two integers follow the kernel size: the flag is forwarded and the unnamed offset is dropped.
// Both have the same type, so swapping them would still compile, and a non-zero offset would then
// switch a single-row call to store mode.
template <auto F>
void fixed16s(const void* s, int32_t ss, void* d, int32_t ds, PrimSize roi, const float* k, int32_t trs, PrimSize ks,
              int32_t flag, int32_t, float* acc) {
    F(in<int16_t>(s), ss, out<int16_t>(d), ds, roi, k, trs, ks, flag, acc);
}
// Forwards the flag and then the offset, in the order that FixedFn lists them.
template <auto F, class T>
void fixedOff(const void* s, int32_t ss, void* d, int32_t ds, PrimSize roi, const float* k, int32_t trs, PrimSize ks,
              int32_t flag, int32_t off, float* acc) {
    F(in<T>(s), ss, out<T>(d), ds, roi, k, trs, ks, flag, off, acc);
}
// Drops the offset as the other 16s adapters do; with no flag either, the row buffer follows the
// kernel size directly.
template <auto F>
void wide16s(const void* s, int32_t ss, void* d, int32_t ds, PrimSize roi, const float* k, int32_t trs, PrimSize ks,
             int32_t, float* acc) {
    F(in<int16_t>(s), ss, out<int16_t>(d), ds, roi, k, trs, ks, acc);
}
template <auto F, class T>
void wideOff(const void* s, int32_t ss, void* d, int32_t ds, PrimSize roi, const float* k, int32_t trs, PrimSize ks,
             int32_t off, float* acc) {
    F(in<T>(s), ss, out<T>(d), ds, roi, k, trs, ks, off, acc);
}

// One element type and channel count with its routines for the three builds. The macros below fill
// it by position, so the order of the members here and of the values there must change together.
struct Family {
    const char* name;
    Type type;
    int C;
    // Indexed by b(), that is build() minus kPrimTargetAvx, so the order of the three builds must
    // be that of the target constants.
    EntryFn entry[3];  // AVX, AVX2, AVX-512
    // The first index is the build, the second the kernel width 0 to 7. Widths from 8 up go
    // through `wide`.
    FixedFn fixed[3][8];
    WideFn wide[3];
};

// Yields one build's eight routines with the width as position: run() calls fixed[b()][kw], so an
// entry out of place would test the wrong width. With C 3 and B avx2 the first name pastes to
// primFilter2DFull16sC3W0_avx2.
#define C2D_16S_FIXED(C, B)                                                                       \
    {                                                                                             \
        fixed16s<primFilter2DFull16sC##C##W0_##B>, fixed16s<primFilter2DFull16sC##C##W1_##B>,     \
            fixed16s<primFilter2DFull16sC##C##W2_##B>, fixed16s<primFilter2DFull16sC##C##W3_##B>, \
            fixed16s<primFilter2DFull16sC##C##W4_##B>, fixed16s<primFilter2DFull16sC##C##W5_##B>, \
            fixed16s<primFilter2DFull16sC##C##W6_##B>, fixed16s<primFilter2DFull16sC##C##W7_##B>  \
    }
// Gives a whole Family initialiser: name, type, channels, three entries, three sets of eight fixed
// widths, three wide routines. The name is built with #C, so C must be a plain digit such as 3 for
// both the text and the pasted identifiers to come out right.
#define C2D_16S(C)                                                                                   \
    {                                                                                                \
        "16s C" #C, k16s, C,                                                                         \
            {entry16s<primFilter2DFull16sC##C##_avx>, entry16s<primFilter2DFull16sC##C##_avx2>,      \
             entry16s<primFilter2DFull16sC##C##_avx512>},                                            \
            {C2D_16S_FIXED(C, avx), C2D_16S_FIXED(C, avx2), C2D_16S_FIXED(C, avx512)}, {             \
            wide16s<primFilter2DFull16sC##C##Wide_avx>, wide16s<primFilter2DFull16sC##C##Wide_avx2>, \
                wide16s<primFilter2DFull16sC##C##Wide_avx512>                                        \
        }                                                                                            \
    }
// The same eight positions as for 16s; only the naming pattern differs, with the width ahead of
// the type: primFilter2DWidth0_8uC3_avx2 for C 3 and B avx2.
#define C2D_8U_FIXED(C, B)                                                                                          \
    {                                                                                                               \
        fixedOff<primFilter2DWidth0_8uC##C##_##B, uint8_t>, fixedOff<primFilter2DWidth1_8uC##C##_##B, uint8_t>,     \
            fixedOff<primFilter2DWidth2_8uC##C##_##B, uint8_t>, fixedOff<primFilter2DWidth3_8uC##C##_##B, uint8_t>, \
            fixedOff<primFilter2DWidth4_8uC##C##_##B, uint8_t>, fixedOff<primFilter2DWidth5_8uC##C##_##B, uint8_t>, \
            fixedOff<primFilter2DWidth6_8uC##C##_##B, uint8_t>, fixedOff<primFilter2DWidth7_8uC##C##_##B, uint8_t>  \
    }
#define C2D_8U(C)                                                                                               \
    {                                                                                                           \
        "8u C" #C, k8u, C,                                                                                      \
            {entryOff<primFilter2DFull8uC##C##_avx, uint8_t>, entryOff<primFilter2DFull8uC##C##_avx2, uint8_t>, \
             entryOff<primFilter2DFull8uC##C##_avx512, uint8_t>},                                               \
            {C2D_8U_FIXED(C, avx), C2D_8U_FIXED(C, avx2), C2D_8U_FIXED(C, avx512)}, {                           \
            wideOff<primFilter2DBlock8uC##C##_avx, uint8_t>, wideOff<primFilter2DBlock8uC##C##_avx2, uint8_t>,  \
                wideOff<primFilter2DBlock8uC##C##_avx512, uint8_t>                                              \
        }                                                                                                       \
    }

// A third naming pattern, again in order of width 0 to 7. These routines are the ones whose sums
// run() models with kTrees16u instead of a plain chain of taps.
#define C2D_16U_FIXED(C, B)                                                                                           \
    {                                                                                                                 \
        fixedOff<primFilter2DW0Kernel16uC##C##_##B, uint16_t>, fixedOff<primFilter2DW1Kernel16uC##C##_##B, uint16_t>, \
            fixedOff<primFilter2DW2Kernel16uC##C##_##B, uint16_t>,                                                    \
            fixedOff<primFilter2DW3Kernel16uC##C##_##B, uint16_t>,                                                    \
            fixedOff<primFilter2DW4Kernel16uC##C##_##B, uint16_t>,                                                    \
            fixedOff<primFilter2DW5Kernel16uC##C##_##B, uint16_t>,                                                    \
            fixedOff<primFilter2DW6Kernel16uC##C##_##B, uint16_t>,                                                    \
            fixedOff<primFilter2DW7Kernel16uC##C##_##B, uint16_t>                                                     \
    }
#define C2D_16U(C)                                                                                                  \
    {                                                                                                               \
        "16u C" #C, k16u, C,                                                                                        \
            {entryOff<primFilter2DFull16uC##C##_avx, uint16_t>, entryOff<primFilter2DFull16uC##C##_avx2, uint16_t>, \
             entryOff<primFilter2DFull16uC##C##_avx512, uint16_t>},                                                 \
            {C2D_16U_FIXED(C, avx), C2D_16U_FIXED(C, avx2), C2D_16U_FIXED(C, avx512)}, {                            \
            wideOff<primFilter2DWideKernel16uC##C##_avx, uint16_t>,                                                 \
                wideOff<primFilter2DWideKernel16uC##C##_avx2, uint16_t>,                                            \
                wideOff<primFilter2DWideKernel16uC##C##_avx512, uint16_t>                                           \
        }                                                                                                           \
    }

// The order matters beyond the loops: two tests pick families by position, 6 for 16u with one
// channel and 8 for 16u with four channels. A family inserted ahead of those moves the positions,
// and the tests would then feed 16u data to another routine.
const Family kFamilies[] = {C2D_16S(1), C2D_16S(3), C2D_16S(4), C2D_8U(1), C2D_8U(3),
                            C2D_8U(4),  C2D_16U(1), C2D_16U(3), C2D_16U(4)};

// Rows each on a page of their own between inaccessible pages, flush against
// the following guard (atEnd) or `lead` bytes after the preceding one; row r
// is row 0 plus r steps, downwards or upwards in memory.
class PageRows {
public:
    // Reserves 2 * maxRows + 1 pages without access and opens every second one, starting with the
    // second. With 24 rows that is 49 pages, of which 1, 3, ... 47 are usable, so each row has a
    // guard page directly before and after it and a stray read or write faults at once.
    explicit PageRows(int maxRows) : maxRows_(maxRows) {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        total_ = size_t(2 * maxRows + 1) * page_;
        void* m = mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) throw std::runtime_error("mmap");
        base_ = static_cast<uint8_t*>(m);
        for (int r = 0; r < maxRows; ++r) mprotect(page(r), page_, PROT_READ | PROT_WRITE);
    }
    // The mapping is released as one piece, guards included. Copying is deleted because a copy
    // would hold the same base address and unmap it a second time.
    ~PageRows() { munmap(base_, total_); }
    PageRows(const PageRows&) = delete;
    PageRows& operator=(const PageRows&) = delete;
    // Only sets the layout used by row() and step(); it neither clears nor moves data, so bytes
    // from the previous case stay until the caller overwrites them. All rows share one offset. For
    // 26-byte rows in 4096-byte pages, atEnd gives offset 4070, and the byte after the row is the
    // guard; otherwise the offset is `lead`.
    void place(int rows, size_t rowBytes, bool atEnd, size_t lead, bool upwards) {
        // The lead is counted even for atEnd, where it is not used, so a case either fits in both
        // placements or is refused in both.
        if (rows > maxRows_ || rowBytes + lead > page_) throw std::runtime_error("case too large");
        rows_ = rows;
        upwards_ = upwards;
        offset_ = atEnd ? page_ - rowBytes : lead;
    }
    // Maps a logical row to its page. With three rows placed upwards, rows 0, 1 and 2 lie on pages
    // 2, 1 and 0, so the address falls as r grows and step() is negative.
    uint8_t* row(int r) { return page(upwards_ ? rows_ - 1 - r : r) + offset_; }
    // Two pages per row, because a guard lies between neighbours: 8192 or -8192 bytes with
    // 4096-byte pages. The value is a multiple of two, which lets run() turn it into an element
    // step by division without a remainder.
    int32_t step() const { return int32_t((upwards_ ? -2 : 2) * int64_t(page_)); }
    // The index here is the position in memory, not the logical row: a caller that holds a logical
    // row of an upwards layout has to mirror it first, as run() does for the destination.
    uint8_t* page(int i) { return base_ + page_ + size_t(2 * i) * page_; }
    size_t offset() const { return offset_; }
    size_t pageBytes() const { return page_; }

private:
    int maxRows_ = 0, rows_ = 0;
    bool upwards_ = false;
    size_t page_ = 0, total_ = 0, offset_ = 0;
    uint8_t* base_ = nullptr;
};

// Reads element e of a row, counting channels separately. The two-byte types are copied out with
// memcpy because the row is a byte buffer; for 16s the same bits are then taken as signed, so
// 0xFFFF gives -1 where 16u gives 65535.
float sampleAt(Type t, const uint8_t* row, size_t e) {
    if (t == k8u) return float(row[e]);
    uint16_t u;
    std::memcpy(&u, row + 2 * e, 2);
    return t == k16u ? float(u) : float(int16_t(u));
}

// One pass of the model: `n` kernel columns from c0 of kernel row r.
struct Pass {
    // A storing pass ignores the value summed so far and starts from its first product. A pass
    // that does not store continues from that value, which at the first pass is the row buffer.
    int r, c0, n;
    bool store;
};

// The passes of one output row: a fixed width in whole-ROI (store) or
// single-row mode, or the wide routine.
enum Route { kWhole, kSingle, kWide };
// Two small cases show the order. The wide route with kw 11 and kh 2 gives {0,0,8,store}, {1,0,8},
// {0,8,3}, {1,8,3}: the remainder of row 0 comes after the block of row 1. The whole route with kw
// 3 and kh 2 gives {0,0,3,store}, {1,0,3}. A fixed width of 0 or less gives no pass at all.
std::vector<Pass> passesOf(Route route, int kw, int kh) {
    std::vector<Pass> p;
    if (route == kWide) {
        // Columns covered by whole blocks: 8 for kw 11, 16 for kw 19. When kw is a multiple of 8
        // no remainder passes follow.
        const int full = kw & ~7;
        for (int r = 0; r < kh; ++r)
            for (int b = 0; b < full; b += 8) p.push_back({r, b, 8, r == 0 && b == 0});
        if (kw & 7)
            for (int r = 0; r < kh; ++r) p.push_back({r, full, kw & 7, false});
    } else if (kw > 0) {
        // The storing pass is added without looking at kh, so whole-ROI mode with kh 0 is still
        // modelled as one kernel row. Single-row mode with kh 0 has no pass, and its result is the
        // row buffer as it was.
        if (route == kWhole) p.push_back({0, 0, kw, true});
        for (int r = route == kWhole ? 1 : 0; r < kh; ++r) p.push_back({r, 0, kw, false});
    }
    return p;
}

// One tap added to a running value. Fused, the exact product and the sum are rounded once;
// otherwise twice. With w = 1 + 1/4096, x = 4097 and v = -4098 the exact product is 4098 + 1/4096:
// fused gives 1/4096, while the separate product rounds to 4098 and the sum is 0.
float step(float v, float w, float x, bool fused) {
    if (fused) return std::fma(w, x, v);
    // The volatile store forces the product to be rounded to float before the addition. Without it
    // the compiler may contract the two operations into a fused one, and the model of the AVX
    // build would change with the compiler's options.
    volatile float prod = w * x;
    return v + prod;
}

// The 16u members' trees as the tables give them (B the row-buffer value):
// channels, width (8: the wide kernel's blocks), build (0 AVX, 1 AVX2,
// 2 AVX-512), class (0 body, 1 last block, 2 four-block, 3 tail), store and
// accumulate tree.
struct TreeRow {
    // The first four members are the lookup key used by tree16u(). For three and four channels the
    // class runs from 0 to 7 with the meaning given at class16u(), not the four names that apply
    // to one channel.
    int C, N, build, cls;
    // In both trees pj is the rounded product of tap j and its sample, and fj(X) is tap j fused
    // onto X. So "f1(f0(B))" fuses tap 0 onto the row buffer and then tap 1 onto that result. The
    // storing tree has no B, since a storing pass must not read the buffer.
    const char* store;
    const char* acc;
};
// A key is looked up by exact match, and a missing one throws in tree16u(), apart from the
// three-channel fallback there. Rows of build 0 use only products and sums; fused steps occur from
// build 1 on. Two trees with the same taps can differ in the last bit, so brackets and operand
// order in these strings are part of the expected result.
const TreeRow kTrees16u[] = {
    {1, 1, 0, 0, "p0", "B + p0"},
    {1, 1, 0, 1, "p0", "B + p0"},
    {1, 1, 0, 2, "p0", "B + p0"},
    {1, 1, 0, 3, "p0", "B + p0"},
    {1, 1, 1, 0, "p0", "f0(B)"},
    {1, 1, 1, 1, "p0", "f0(B)"},
    {1, 1, 1, 2, "p0", "f0(B)"},
    {1, 1, 1, 3, "p0", "f0(B)"},
    {1, 1, 2, 0, "p0", "f0(B)"},
    {1, 1, 2, 1, "p0", "f0(B)"},
    {1, 1, 2, 2, "p0", "f0(B)"},
    {1, 1, 2, 3, "p0", "f0(B)"},
    {1, 2, 0, 0, "p0 + p1", "(B + p0) + p1"},
    {1, 2, 0, 3, "p0 + p1", "(p0 + p1) + B"},
    {1, 2, 1, 0, "f1(p0)", "f1(f0(B))"},
    {1, 2, 1, 1, "f1(p0)", "f1(p0 + B)"},
    {1, 2, 1, 2, "f0(p1)", "f0(f1(B))"},
    {1, 2, 1, 3, "f0(p1)", "f1(f0(B))"},
    {1, 2, 2, 0, "f1(p0)", "f1(f0(B))"},
    {1, 2, 2, 3, "f0(p1)", "f0(f1(B))"},
    {1, 3, 0, 0, "(p2 + p1) + p0", "(p2 + p1) + (p0 + B)"},
    {1, 3, 0, 3, "(p0 + p1) + p2", "((p0 + p1) + p2) + B"},
    {1, 3, 1, 0, "f0(f2(p1))", "f2(f1(f0(B)))"},
    {1, 3, 1, 1, "f2(f1(p0))", "f2(f1(f0(B)))"},
    {1, 3, 1, 2, "f2(f0(p1))", "f0(f1(f2(B)))"},
    {1, 3, 1, 3, "f2(f0(p1))", "f1(f0(f2(B)))"},
    {1, 3, 2, 0, "f0(f2(p1))", "f2(f1(f0(B)))"},
    {1, 3, 2, 1, "f2(f1(p0))", "f2(f1(f0(B)))"},
    {1, 3, 2, 3, "f2(f0(p1))", "f0(f1(f2(B)))"},
    {1, 4, 0, 0, "(p1 + p2) + (p0 + p3)", "(p1 + p2) + (p3 + (p0 + B))"},
    {1, 4, 0, 3, "(p0 + p1) + (p2 + p3)", "B + ((p0 + p1) + (p2 + p3))"},
    {1, 4, 1, 0, "f2(p1) + f3(p0)", "f2(p1) + f3(f0(B))"},
    {1, 4, 2, 0, "f2(p1) + f3(p0)", "f2(p1) + f3(f0(B))"},
    {1, 4, 1, 1, "f2(f1(f3(p0)))", "f2(p1) + f3(f0(B))"},
    {1, 4, 2, 1, "f2(f1(f3(p0)))", "f2(p1) + f3(f0(B))"},
    {1, 4, 1, 3, "f0(p3) + f1(p2)", "f0(p3) + f1(f2(B))"},
    {1, 4, 2, 3, "f0(p3) + f1(p2)", "f0(p3) + f1(f2(B))"},
    {1, 5, 0, 0, "(p1 + p2) + (p3 + (p0 + p4))", "(p1 + p2) + (p3 + (p0 + (p4 + B)))"},
    {1, 5, 0, 2, "(p2 + p3) + (p1 + (p0 + p4))", "(p2 + p3) + ((p0 + p4) + (p1 + B))"},
    {1, 5, 0, 3, "((p0 + p1) + (p2 + p3)) + p4", "B + (((p0 + p1) + (p2 + p3)) + p4)"},
    {1, 5, 1, 0, "f2(f1(f3(f0(p4))))", "f2(f1(f3(f0(f4(B)))))"},
    {1, 5, 2, 0, "f2(f1(f3(f0(p4))))", "f2(f1(f3(f0(f4(B)))))"},
    {1, 5, 1, 2, "f1(f4(p0)) + f2(p3)", "f1(f3(B)) + f4(f2(p0))"},
    {1, 5, 2, 2, "f1(f4(p0)) + f2(p3)", "f1(f3(B)) + f4(f2(p0))"},
    {1, 5, 1, 3, "f4(f3(f2(f0(p1))))", "f1(f0(f2(f3(f4(B)))))"},
    {1, 5, 2, 3, "f4(f3(f2(f0(p1))))", "f1(f0(f2(f3(f4(B)))))"},
    {1, 6, 0, 0, "(((p0 + p3) + (p1 + p2)) + p4) + p5", "((((p0 + p3) + (p1 + p2)) + B) + p4) + p5"},
    {1, 6, 0, 2, "(((p0 + p1) + (p2 + p3)) + p5) + p4", "((((p0 + p1) + (p2 + p3)) + B) + p5) + p4"},
    {1, 6, 0, 3, "(((p0 + p1) + (p2 + p3)) + p4) + p5", "B + ((((p0 + p1) + (p2 + p3)) + p4) + p5)"},
    {1, 6, 1, 0, "f5(f2(f1(f3(f0(p4)))))", "f1(f0(f5(B))) + f2(f3(p4))"},
    {1, 6, 2, 0, "f5(f2(f1(f3(f0(p4)))))", "f1(f0(f5(B))) + f2(f3(p4))"},
    {1, 6, 1, 2, "f4(f5(f1(f2(f3(p0)))))", "f1(f2(f5(p0)) + f3(f4(B)))"},
    {1, 6, 2, 2, "f4(f5(f1(f2(f3(p0)))))", "f1(f2(f5(p0)) + f3(f4(B)))"},
    {1, 6, 1, 3, "f0(f3(p5)) + f1(f2(p4))", "f4(f2(f1(B))) + f5(f3(p0))"},
    {1, 6, 2, 3, "f0(f3(p5)) + f1(f2(p4))", "f4(f2(f1(B))) + f5(f3(p0))"},
    {1, 7, 0, 0, "(((p0 + p3) + (p1 + p2)) + p4) + (p5 + p6)", "((((p0 + p3) + (p1 + p2)) + B) + p4) + (p5 + p6)"},
    {1, 7, 0, 2, "(((p0 + p1) + (p2 + p3)) + p5) + (p4 + p6)", "((((p0 + p1) + (p2 + p3)) + B) + p5) + (p4 + p6)"},
    {1, 7, 0, 3, "((((p0 + p1) + (p2 + p3)) + p4) + p5) + p6", "B + (((((p0 + p1) + (p2 + p3)) + p4) + p5) + p6)"},
    {1, 7, 1, 0, "(f3(p5) + f4(p6)) + f2(f1(p0))", "(f3(f5(B)) + f4(p6)) + f2(f1(p0))"},
    {1, 7, 2, 0, "(f3(p5) + f4(p6)) + f2(f1(p0))", "(f3(f5(B)) + f4(p6)) + f2(f1(p0))"},
    {1, 7, 1, 2, "f1(f3(p4)) + f2(f5(f6(p0)))", "(f2(f4(p0)) + f5(f6(B))) + f1(p3)"},
    {1, 7, 2, 2, "f1(f3(p4)) + f2(f5(f6(p0)))", "(f2(f4(p0)) + f5(f6(B))) + f1(p3)"},
    {1, 7, 1, 3, "(f5(p3) + f6(p4)) + f2(f0(p1))", "(f5(p3) + f6(f4(B))) + f2(f0(p1))"},
    {1, 7, 2, 3, "(f5(p3) + f6(p4)) + f2(f0(p1))", "(f5(p3) + f6(f4(B))) + f2(f0(p1))"},
    {3, 1, 0, 0, "p0", "B + p0"},
    {3, 1, 0, 1, "p0", "B + p0"},
    {3, 1, 0, 2, "p0", "B + p0"},
    {3, 1, 0, 3, "p0", "B + p0"},
    {3, 1, 0, 4, "p0", "B + p0"},
    {3, 1, 0, 5, "p0", "B + p0"},
    {3, 1, 0, 6, "p0", "B + p0"},
    {3, 1, 0, 7, "p0", "B + p0"},
    {3, 2, 0, 0, "p0 + p1", "(B + p0) + p1"},
    {3, 2, 0, 4, "p0 + p1", "(B + p0) + p1"},
    {3, 2, 0, 5, "p0 + p1", "(p0 + p1) + B"},
    {3, 2, 0, 6, "p0 + p1", "(B + p0) + p1"},
    {3, 2, 0, 7, "p0 + p1", "(p0 + p1) + B"},
    {3, 3, 0, 0, "(p1 + p2) + p0", "(B + p0) + (p1 + p2)"},
    {3, 3, 0, 4, "(p1 + p2) + p0", "(B + p0) + (p1 + p2)"},
    {3, 3, 0, 5, "(p1 + p2) + p0", "((p1 + p2) + p0) + B"},
    {3, 3, 0, 6, "(p1 + p2) + p0", "(B + p0) + (p1 + p2)"},
    {3, 3, 0, 7, "(p0 + p1) + p2", "((p0 + p1) + p2) + B"},
    {3, 4, 0, 0, "(p0 + p3) + (p1 + p2)", "((B + p0) + p3) + (p1 + p2)"},
    {3, 4, 0, 4, "(p0 + p3) + (p1 + p2)", "((B + p0) + p3) + (p1 + p2)"},
    {3, 4, 0, 5, "(p0 + p3) + (p1 + p2)", "((p0 + p3) + (p1 + p2)) + B"},
    {3, 4, 0, 6, "(p0 + p3) + (p1 + p2)", "((B + p0) + p3) + (p1 + p2)"},
    {3, 4, 0, 7, "(p0 + p1) + (p2 + p3)", "((p0 + p1) + (p2 + p3)) + B"},
    {3, 5, 0, 0, "((p0 + p3) + (p1 + p2)) + p4", "(((p0 + p3) + (p1 + p2)) + B) + p4"},
    {3, 5, 0, 4, "((p0 + p3) + (p1 + p2)) + p4", "(((p0 + p3) + (p1 + p2)) + B) + p4"},
    {3, 5, 0, 5, "((p0 + p3) + (p1 + p2)) + p4", "(((p0 + p3) + (p1 + p2)) + p4) + B"},
    {3, 5, 0, 6, "((p0 + p3) + (p1 + p2)) + p4", "(((p0 + p3) + (p1 + p2)) + B) + p4"},
    {3, 5, 0, 7, "((p0 + p1) + (p2 + p3)) + p4", "(((p0 + p1) + (p2 + p3)) + p4) + B"},
    {3, 6, 0, 0, "(((p0 + p3) + (p1 + p2)) + p4) + p5", "((((p0 + p3) + (p1 + p2)) + B) + p4) + p5"},
    {3, 6, 0, 4, "(((p0 + p3) + (p1 + p2)) + p4) + p5", "((((p0 + p3) + (p1 + p2)) + B) + p4) + p5"},
    {3, 6, 0, 5, "(((p0 + p3) + (p1 + p2)) + p4) + p5", "((((p0 + p3) + (p1 + p2)) + p4) + p5) + B"},
    {3, 6, 0, 6, "(((p0 + p3) + (p1 + p2)) + p4) + p5", "((((p0 + p3) + (p1 + p2)) + B) + p4) + p5"},
    {3, 6, 0, 7, "(((p0 + p1) + (p2 + p3)) + p4) + p5", "((((p0 + p1) + (p2 + p3)) + p4) + p5) + B"},
    {3, 7, 0, 0, "((((p0 + p3) + (p1 + p2)) + p4) + p5) + p6", "(((((p0 + p3) + (p1 + p2)) + B) + p4) + p5) + p6"},
    {3, 7, 0, 4, "((((p0 + p3) + (p1 + p2)) + p4) + p5) + p6", "(((((p0 + p3) + (p1 + p2)) + B) + p4) + p5) + p6"},
    {3, 7, 0, 5, "((((p0 + p3) + (p1 + p2)) + p4) + p5) + p6", "(((((p0 + p3) + (p1 + p2)) + p4) + p5) + p6) + B"},
    {3, 7, 0, 6, "((((p0 + p3) + (p1 + p2)) + p4) + p5) + p6", "(((((p0 + p3) + (p1 + p2)) + B) + p4) + p5) + p6"},
    {3, 7, 0, 7, "((((p0 + p1) + (p2 + p3)) + p4) + p5) + p6", "(((((p0 + p1) + (p2 + p3)) + p4) + p5) + p6) + B"},
    {3, 8, 0, 0, "((((p0 + p3) + (p1 + p2)) + p4) + p5) + (p6 + p7)",
     "(((((p0 + p3) + (p1 + p2)) + B) + p4) + p5) + (p6 + p7)"},
    {3, 8, 0, 1, "((((p0 + p3) + (p1 + p2)) + p4) + p5) + (p6 + p7)",
     "(((((p0 + p3) + (p1 + p2)) + B) + p4) + p5) + (p6 + p7)"},
    {3, 8, 0, 2, "((((p0 + p3) + (p1 + p2)) + p4) + p5) + (p6 + p7)",
     "(((((p0 + p3) + (p1 + p2)) + B) + p4) + p5) + (p6 + p7)"},
    {3, 8, 0, 3, "((((p0 + p3) + (p1 + p2)) + p4) + p5) + (p6 + p7)",
     "(((((p0 + p3) + (p1 + p2)) + B) + p4) + p5) + (p6 + p7)"},
    {3, 8, 0, 4, "((((p0 + p3) + (p1 + p2)) + p4) + p5) + (p6 + p7)",
     "(((((p0 + p3) + (p1 + p2)) + B) + p4) + p5) + (p6 + p7)"},
    {3, 8, 0, 5, "((((p0 + p3) + (p1 + p2)) + p4) + p5) + (p6 + p7)",
     "B + (((((p0 + p3) + (p1 + p2)) + p4) + p5) + (p6 + p7))"},
    {3, 8, 0, 6, "((((p0 + p3) + (p1 + p2)) + p4) + p5) + (p6 + p7)",
     "(((((p0 + p3) + (p1 + p2)) + B) + p4) + p5) + (p6 + p7)"},
    {3, 8, 0, 7, "(((((p0 + p1) + (p2 + p3)) + p4) + p5) + p6) + p7",
     "B + ((((((p0 + p1) + (p2 + p3)) + p4) + p5) + p6) + p7)"},
    {3, 1, 1, 0, "p0", "f0(B)"},
    {3, 1, 1, 1, "p0", "f0(B)"},
    {3, 1, 1, 2, "p0", "f0(B)"},
    {3, 1, 1, 3, "p0", "f0(B)"},
    {3, 1, 1, 4, "p0", "f0(B)"},
    {3, 1, 1, 5, "p0", "f0(B)"},
    {3, 1, 1, 6, "p0", "f0(B)"},
    {3, 1, 1, 7, "p0", "f0(B)"},
    {3, 2, 1, 0, "f0(p1)", "f1(f0(B))"},
    {3, 2, 1, 2, "f1(p0)", "f1(B + p0)"},
    {3, 2, 1, 4, "f0(p1)", "f1(f0(B))"},
    {3, 2, 1, 5, "f0(p1)", "f0(p1) + B"},
    {3, 2, 1, 6, "f0(p1)", "f1(f0(B))"},
    {3, 2, 1, 7, "f0(p1)", "f1(f0(B))"},
    {3, 3, 1, 0, "f0(f1(p2))", "f0(f1(f2(B)))"},
    {3, 3, 1, 2, "f1(f2(p0))", "f2(B) + f1(p0)"},
    {3, 3, 1, 4, "f0(f1(p2))", "f0(f1(f2(B)))"},
    {3, 3, 1, 5, "f0(f1(p2))", "f0(f1(p2)) + B"},
    {3, 3, 1, 6, "f0(f1(p2))", "f0(f1(f2(B)))"},
    {3, 3, 1, 7, "f2(f0(p1))", "f1(f0(f2(B)))"},
    {3, 4, 1, 0, "f0(p3) + f1(p2)", "f3(f0(B)) + f1(p2)"},
    {3, 4, 1, 4, "f0(p3) + f1(p2)", "f3(f0(B)) + f1(p2)"},
    {3, 4, 1, 5, "f0(p3) + f1(p2)", "(f0(p3) + f1(p2)) + B"},
    {3, 4, 1, 6, "f3(f1(f2(p0)))", "f3(f2(p0)) + f1(B)"},
    {3, 4, 1, 7, "f0(p3) + f1(p2)", "f1(f2(B)) + f0(p3)"},
    {3, 5, 1, 0, "f0(f3(f1(f2(p4))))", "f0(f3(f1(f2(f4(B)))))"},
    {3, 5, 1, 1, "f0(f1(p4)) + f3(p2)", "f0(f1(B)) + f3(f2(p4))"},
    {3, 5, 1, 2, "f4(f0(f3(f1(p2))))", "f4(f0(f3(f1(p2))) + B)"},
    {3, 5, 1, 3, "f4(f3(f1(f2(p0))))", "f4(f3(f1(f2(p0))) + B)"},
    {3, 5, 1, 4, "f0(f3(f1(f2(p4))))", "f0(f3(f1(f2(f4(B)))))"},
    {3, 5, 1, 5, "f0(f3(f1(f2(p4))))", "f0(f3(f1(f2(p4)))) + B"},
    {3, 5, 1, 6, "f4(f3(p0) + f2(p1))", "f4(B + (f3(p0) + f2(p1)))"},
    {3, 5, 1, 7, "f4(f3(f2(f0(p1))))", "f1(f0(f2(f3(f4(B)))))"},
    {3, 6, 1, 0, "f5(f0(f3(f1(f2(p4)))))", "f5(f0(f3(f1(f2(f4(B))))))"},
    {3, 6, 1, 1, "f0(f1(p4)) + f3(f2(p5))", "f5(f0(f3(f1(f2(f4(B))))))"},
    {3, 6, 1, 2, "f5(f4(f0(f3(f1(p2)))))", "f5(f0(f3(f1(f2(f4(B))))))"},
    {3, 6, 1, 3, "f5(f4(f3(f1(f2(p0)))))", "f3(f2(f5(B)) + f1(f4(p0)))"},
    {3, 6, 1, 4, "f5(f0(f3(f1(f2(p4)))))", "f3(f2(f5(B))) + f0(f1(p4))"},
    {3, 6, 1, 5, "f5(f0(f3(f1(f2(p4)))))", "f5(f0(f3(f1(f2(p4))))) + B"},
    {3, 6, 1, 6, "f5(f4(f3(p0) + f2(p1)))", "(f5(B) + f4(p0)) + f3(f2(p1))"},
    {3, 6, 1, 7, "f0(f3(p5)) + f1(f2(p4))", "f4(f2(f1(B))) + f5(f3(p0))"},
    {3, 7, 1, 0, "f6(f5(f0(f3(f1(f2(p4))))))", "f2(f4(f6(B)) + f1(f5(f0(p3))))"},
    {3, 7, 1, 4, "(f1(p5) + f4(p6)) + f0(f3(p2))", "(f1(f5(B)) + f4(p6)) + f0(f3(p2))"},
    {3, 7, 1, 5, "(f1(p5) + f4(p6)) + f0(f3(p2))", "((f1(p5) + f4(p6)) + f0(f3(p2))) + B"},
    {3, 7, 1, 6, "f6(f5(f4(f1(p2) + f3(p0))))", "(f6(B) + f5(p0)) + f3(f4(f1(p2)))"},
    {3, 7, 1, 7, "(f5(p3) + f6(p4)) + f2(f0(p1))", "(f6(f4(B)) + f5(p3)) + f2(f0(p1))"},
    {3, 8, 1, 0, "f1(f4(p6)) + f2(f5(f7(f0(p3))))", "(f4(f6(f0(p3))) + f5(f7(B))) + f1(p2)"},
    {3, 8, 1, 1, "f1(f4(p6)) + f2(f5(f7(f0(p3))))", "(f4(f6(f0(p3))) + f5(f7(B))) + f1(p2)"},
    {3, 8, 1, 2, "f1(f4(p6)) + f2(f5(f7(f0(p3))))", "(f4(f6(f0(p3))) + f5(f7(B))) + f1(p2)"},
    {3, 8, 1, 3, "f1(f4(p6)) + f2(f5(f7(f0(p3))))", "(f4(f6(f0(p3))) + f5(f7(B))) + f1(p2)"},
    {3, 8, 1, 4, "(f0(p1) + f3(p2)) + (f4(p6) + f5(p7))", "(f0(p1) + f3(p2)) + (f4(f6(B)) + f5(p7))"},
    {3, 8, 1, 5, "(f0(p1) + f3(p2)) + (f4(p6) + f5(p7))", "B + ((f0(p1) + f3(p2)) + (f4(p6) + f5(p7)))"},
    {3, 8, 1, 6, "(f6(f0(p3)) + f7(p2)) + f1(f5(p4))", "(f1(p4) + f5(p2)) + (f6(B) + f7(f0(p3)))"},
    {3, 8, 1, 7, "(f2(p1) + f3(p0)) + (f6(p4) + f7(p5))", "(f2(p1) + f3(p0)) + (f6(p4) + f7(f5(B)))"},
    {3, 1, 2, 0, "p0", "f0(B)"},
    {3, 1, 2, 1, "p0", "f0(B)"},
    {3, 1, 2, 2, "p0", "f0(B)"},
    {3, 1, 2, 3, "p0", "f0(B)"},
    {3, 1, 2, 4, "p0", "f0(B)"},
    {3, 1, 2, 5, "p0", "f0(B)"},
    {3, 1, 2, 6, "p0", "f0(B)"},
    {3, 1, 2, 7, "p0", "f0(B)"},
    {3, 2, 2, 0, "f0(p1)", "f1(f0(B))"},
    {3, 2, 2, 2, "f1(p0)", "f1(f0(B))"},
    {3, 2, 2, 4, "f0(p1)", "f1(f0(B))"},
    {3, 2, 2, 5, "f0(p1)", "f0(p1) + B"},
    {3, 2, 2, 6, "f0(p1)", "f1(f0(B))"},
    {3, 2, 2, 7, "f0(p1)", "f0(f1(B))"},
    {3, 3, 2, 0, "f0(f1(p2))", "f0(f1(f2(B)))"},
    {3, 3, 2, 2, "f1(f2(p0))", "f2(B) + f1(p0)"},
    {3, 3, 2, 4, "f0(f1(p2))", "f0(f1(f2(B)))"},
    {3, 3, 2, 5, "f0(f1(p2))", "f0(f1(p2)) + B"},
    {3, 3, 2, 6, "f0(f1(p2))", "f0(f1(f2(B)))"},
    {3, 3, 2, 7, "f2(f0(p1))", "f0(f1(f2(B)))"},
    {3, 4, 2, 0, "f0(p3) + f1(p2)", "f3(f0(B)) + f1(p2)"},
    {3, 4, 2, 4, "f0(p3) + f1(p2)", "f3(f0(B)) + f1(p2)"},
    {3, 4, 2, 5, "f0(p3) + f1(p2)", "(f0(p3) + f1(p2)) + B"},
    {3, 4, 2, 6, "f3(f1(f2(p0)))", "f3(f2(p0)) + f1(B)"},
    {3, 4, 2, 7, "f0(p3) + f1(p2)", "f1(f2(B)) + f0(p3)"},
    {3, 5, 2, 0, "f0(f3(f1(f2(p4))))", "f0(f3(f1(f2(f4(B)))))"},
    {3, 5, 2, 1, "f0(f1(p4)) + f3(p2)", "f0(f1(B)) + f3(f2(p4))"},
    {3, 5, 2, 2, "f4(f0(f3(f1(p2))))", "f4(f0(f3(f1(p2))) + B)"},
    {3, 5, 2, 3, "f4(f3(f1(f2(p0))))", "f4(f3(f1(f2(p0))) + B)"},
    {3, 5, 2, 4, "f0(f3(f1(f2(p4))))", "f0(f3(f1(f2(f4(B)))))"},
    {3, 5, 2, 5, "f0(f3(f1(f2(p4))))", "f0(f3(f1(f2(p4)))) + B"},
    {3, 5, 2, 6, "f4(f3(p0) + f2(p1))", "f4(B + (f3(p0) + f2(p1)))"},
    {3, 5, 2, 7, "f4(f3(f2(f0(p1))))", "f1(f0(f2(f3(f4(B)))))"},
    {3, 6, 2, 0, "f5(f0(f3(f1(f2(p4)))))", "f5(f0(f3(f1(f2(f4(B))))))"},
    {3, 6, 2, 1, "f0(f1(p4)) + f3(f2(p5))", "f5(f0(f3(f1(f2(f4(B))))))"},
    {3, 6, 2, 2, "f5(f4(f0(f3(f1(p2)))))", "f5(f0(f3(f1(f2(f4(B))))))"},
    {3, 6, 2, 3, "f5(f4(f3(f1(f2(p0)))))", "f3(f2(f5(B)) + f1(f4(p0)))"},
    {3, 6, 2, 4, "f5(f0(f3(f1(f2(p4)))))", "f3(f2(f5(B))) + f0(f1(p4))"},
    {3, 6, 2, 5, "f5(f0(f3(f1(f2(p4)))))", "f5(f0(f3(f1(f2(p4))))) + B"},
    {3, 6, 2, 6, "f5(f4(f3(p0) + f2(p1)))", "(f5(B) + f4(p0)) + f3(f2(p1))"},
    {3, 6, 2, 7, "f0(f3(p5)) + f1(f2(p4))", "f4(f2(f1(B))) + f5(f3(p0))"},
    {3, 7, 2, 0, "f6(f5(f0(f3(f1(f2(p4))))))", "f2(f4(f6(B)) + f1(f5(f0(p3))))"},
    {3, 7, 2, 4, "(f1(p5) + f4(p6)) + f0(f3(p2))", "(f1(f5(B)) + f4(p6)) + f0(f3(p2))"},
    {3, 7, 2, 5, "(f1(p5) + f4(p6)) + f0(f3(p2))", "((f1(p5) + f4(p6)) + f0(f3(p2))) + B"},
    {3, 7, 2, 6, "f6(f5(f4(f1(p2) + f3(p0))))", "(f6(B) + f5(p0)) + f3(f4(f1(p2)))"},
    {3, 7, 2, 7, "(f5(p3) + f6(p4)) + f2(f0(p1))", "(f6(f4(B)) + f5(p3)) + f2(f0(p1))"},
    {3, 8, 2, 0, "f1(f4(p6)) + f2(f5(f7(f0(p3))))", "(f4(f6(f0(p3))) + f5(f7(B))) + f1(p2)"},
    {3, 8, 2, 1, "f1(f4(p6)) + f2(f5(f7(f0(p3))))", "(f4(f6(f0(p3))) + f5(f7(B))) + f1(p2)"},
    {3, 8, 2, 2, "f1(f4(p6)) + f2(f5(f7(f0(p3))))", "(f4(f6(f0(p3))) + f5(f7(B))) + f1(p2)"},
    {3, 8, 2, 3, "f1(f4(p6)) + f2(f5(f7(f0(p3))))", "(f4(f6(f0(p3))) + f5(f7(B))) + f1(p2)"},
    {3, 8, 2, 4, "(f0(p1) + f3(p2)) + (f4(p6) + f5(p7))", "(f0(p1) + f3(p2)) + (f4(f6(B)) + f5(p7))"},
    {3, 8, 2, 5, "(f0(p1) + f3(p2)) + (f4(p6) + f5(p7))", "B + ((f0(p1) + f3(p2)) + (f4(p6) + f5(p7)))"},
    {3, 8, 2, 6, "(f6(f0(p3)) + f7(p2)) + f1(f5(p4))", "(f1(p4) + f5(p2)) + (f6(B) + f7(f0(p3)))"},
    {3, 8, 2, 7, "(f2(p1) + f3(p0)) + (f6(p4) + f7(p5))", "(f2(p1) + f3(p0)) + (f6(p4) + f7(f5(B)))"},
    {4, 1, 0, 0, "p0", "B + p0"},
    {4, 1, 0, 1, "p0", "B + p0"},
    {4, 1, 0, 2, "p0", "B + p0"},
    {4, 1, 0, 3, "p0", "B + p0"},
    {4, 1, 0, 4, "p0", "B + p0"},
    {4, 1, 0, 5, "p0", "B + p0"},
    {4, 1, 0, 6, "p0", "B + p0"},
    {4, 1, 0, 7, "p0", "B + p0"},
    {4, 2, 0, 0, "p0 + p1", "(B + p0) + p1"},
    {4, 2, 0, 1, "p0 + p1", "(B + p0) + p1"},
    {4, 2, 0, 2, "p0 + p1", "(B + p0) + p1"},
    {4, 2, 0, 3, "p0 + p1", "(B + p0) + p1"},
    {4, 2, 0, 4, "p0 + p1", "(B + p0) + p1"},
    {4, 2, 0, 5, "p0 + p1", "(B + p0) + p1"},
    {4, 2, 0, 6, "p0 + p1", "(B + p0) + p1"},
    {4, 2, 0, 7, "p0 + p1", "(B + p0) + p1"},
    {4, 3, 0, 0, "(p0 + p1) + p2", "((B + p0) + p1) + p2"},
    {4, 3, 0, 1, "(p0 + p1) + p2", "((B + p0) + p1) + p2"},
    {4, 3, 0, 2, "(p0 + p1) + p2", "((B + p0) + p1) + p2"},
    {4, 3, 0, 3, "(p0 + p1) + p2", "((B + p0) + p1) + p2"},
    {4, 3, 0, 4, "(p0 + p1) + p2", "((B + p0) + p1) + p2"},
    {4, 3, 0, 5, "(p0 + p1) + p2", "((B + p0) + p1) + p2"},
    {4, 3, 0, 6, "(p0 + p1) + p2", "((B + p0) + p1) + p2"},
    {4, 3, 0, 7, "(p0 + p1) + p2", "((B + p0) + p1) + p2"},
    {4, 4, 0, 0, "(p0 + p1) + (p2 + p3)", "((B + p0) + p1) + (p2 + p3)"},
    {4, 4, 0, 1, "(p0 + p1) + (p2 + p3)", "((B + p0) + p1) + (p2 + p3)"},
    {4, 4, 0, 2, "(p0 + p1) + (p2 + p3)", "((B + p0) + p1) + (p2 + p3)"},
    {4, 4, 0, 3, "(p0 + p1) + (p2 + p3)", "((B + p0) + p1) + (p2 + p3)"},
    {4, 4, 0, 4, "(p0 + p1) + (p2 + p3)", "((B + p0) + p1) + (p2 + p3)"},
    {4, 4, 0, 5, "(p0 + p1) + (p2 + p3)", "((B + p0) + p1) + (p2 + p3)"},
    {4, 4, 0, 6, "(p0 + p1) + (p2 + p3)", "((B + p0) + p1) + (p2 + p3)"},
    {4, 4, 0, 7, "(p0 + p1) + (p2 + p3)", "((B + p0) + p1) + (p2 + p3)"},
    {4, 5, 0, 0, "((p0 + p1) + (p2 + p3)) + p4", "(B + ((p0 + p1) + (p2 + p3))) + p4"},
    {4, 5, 0, 1, "((p0 + p1) + (p2 + p3)) + p4", "(B + ((p0 + p1) + (p2 + p3))) + p4"},
    {4, 5, 0, 2, "((p0 + p1) + (p2 + p3)) + p4", "(B + ((p0 + p1) + (p2 + p3))) + p4"},
    {4, 5, 0, 3, "((p0 + p1) + (p2 + p3)) + p4", "(B + ((p0 + p1) + (p2 + p3))) + p4"},
    {4, 5, 0, 4, "((p0 + p1) + (p2 + p3)) + p4", "(B + ((p0 + p1) + (p2 + p3))) + p4"},
    {4, 5, 0, 5, "((p0 + p1) + (p2 + p3)) + p4", "(B + ((p0 + p1) + (p2 + p3))) + p4"},
    {4, 5, 0, 6, "((p0 + p1) + (p2 + p3)) + p4", "(B + ((p0 + p1) + (p2 + p3))) + p4"},
    {4, 5, 0, 7, "((p0 + p1) + (p2 + p3)) + p4", "(B + ((p0 + p1) + (p2 + p3))) + p4"},
    {4, 6, 0, 0, "((p0 + p1) + (p2 + p3)) + (p4 + p5)", "(B + ((p0 + p1) + (p2 + p3))) + (p4 + p5)"},
    {4, 6, 0, 1, "((p0 + p1) + (p2 + p3)) + (p4 + p5)", "(B + ((p0 + p1) + (p2 + p3))) + (p4 + p5)"},
    {4, 6, 0, 2, "((p0 + p1) + (p2 + p3)) + (p4 + p5)", "(B + ((p0 + p1) + (p2 + p3))) + (p4 + p5)"},
    {4, 6, 0, 3, "((p0 + p1) + (p2 + p3)) + (p4 + p5)", "(B + ((p0 + p1) + (p2 + p3))) + (p4 + p5)"},
    {4, 6, 0, 4, "((p0 + p1) + (p2 + p3)) + (p4 + p5)", "(B + ((p0 + p1) + (p2 + p3))) + (p4 + p5)"},
    {4, 6, 0, 5, "((p0 + p1) + (p2 + p3)) + (p4 + p5)", "(B + ((p0 + p1) + (p2 + p3))) + (p4 + p5)"},
    {4, 6, 0, 6, "((p0 + p1) + (p2 + p3)) + (p4 + p5)", "(B + ((p0 + p1) + (p2 + p3))) + (p4 + p5)"},
    {4, 6, 0, 7, "((p0 + p1) + (p2 + p3)) + (p4 + p5)", "(B + ((p0 + p1) + (p2 + p3))) + (p4 + p5)"},
    {4, 7, 0, 0, "(((p0 + p1) + (p2 + p3)) + p6) + (p4 + p5)", "((B + ((p0 + p1) + (p2 + p3))) + p6) + (p4 + p5)"},
    {4, 7, 0, 1, "(((p0 + p1) + (p2 + p3)) + p6) + (p4 + p5)", "((B + ((p0 + p1) + (p2 + p3))) + p6) + (p4 + p5)"},
    {4, 7, 0, 2, "(((p0 + p1) + (p2 + p3)) + p6) + (p4 + p5)", "((B + ((p0 + p1) + (p2 + p3))) + p6) + (p4 + p5)"},
    {4, 7, 0, 3, "(((p0 + p1) + (p2 + p3)) + p6) + (p4 + p5)", "((B + ((p0 + p1) + (p2 + p3))) + p6) + (p4 + p5)"},
    {4, 7, 0, 4, "(((p0 + p1) + (p2 + p3)) + p6) + (p4 + p5)", "((B + ((p0 + p1) + (p2 + p3))) + p6) + (p4 + p5)"},
    {4, 7, 0, 5, "(((p0 + p1) + (p2 + p3)) + p6) + (p4 + p5)", "((B + ((p0 + p1) + (p2 + p3))) + p6) + (p4 + p5)"},
    {4, 7, 0, 6, "(((p0 + p1) + (p2 + p3)) + p6) + (p4 + p5)", "((B + ((p0 + p1) + (p2 + p3))) + p6) + (p4 + p5)"},
    {4, 7, 0, 7, "(((p0 + p1) + (p2 + p3)) + p6) + (p4 + p5)", "((B + ((p0 + p1) + (p2 + p3))) + p6) + (p4 + p5)"},
    {4, 8, 0, 0, "((((p0 + p1) + (p2 + p3)) + p7) + p6) + (p4 + p5)",
     "(((((p0 + p1) + (p2 + p3)) + B) + p7) + p6) + (p4 + p5)"},
    {4, 8, 0, 1, "((((p0 + p1) + (p2 + p3)) + p7) + p6) + (p4 + p5)",
     "(((((p0 + p1) + (p2 + p3)) + B) + p7) + p6) + (p4 + p5)"},
    {4, 8, 0, 2, "((((p0 + p1) + (p2 + p3)) + p7) + p6) + (p4 + p5)",
     "(((((p0 + p1) + (p2 + p3)) + B) + p7) + p6) + (p4 + p5)"},
    {4, 8, 0, 3, "((((p0 + p1) + (p2 + p3)) + p7) + p6) + (p4 + p5)",
     "(((((p0 + p1) + (p2 + p3)) + B) + p7) + p6) + (p4 + p5)"},
    {4, 8, 0, 4, "((((p0 + p1) + (p2 + p3)) + p7) + p6) + (p4 + p5)",
     "(((((p0 + p1) + (p2 + p3)) + B) + p7) + p6) + (p4 + p5)"},
    {4, 8, 0, 5, "((((p0 + p1) + (p2 + p3)) + p7) + p6) + (p4 + p5)",
     "(((((p0 + p1) + (p2 + p3)) + B) + p7) + p6) + (p4 + p5)"},
    {4, 8, 0, 6, "((((p0 + p1) + (p2 + p3)) + p7) + p6) + (p4 + p5)",
     "(((((p0 + p1) + (p2 + p3)) + B) + p7) + p6) + (p4 + p5)"},
    {4, 8, 0, 7, "((((p0 + p1) + (p2 + p3)) + p7) + p6) + (p4 + p5)",
     "(((((p0 + p1) + (p2 + p3)) + B) + p7) + p6) + (p4 + p5)"},
    {4, 1, 1, 0, "p0", "f0(B)"},
    {4, 1, 1, 1, "p0", "f0(B)"},
    {4, 1, 1, 2, "p0", "f0(B)"},
    {4, 1, 1, 3, "p0", "f0(B)"},
    {4, 1, 1, 4, "p0", "f0(B)"},
    {4, 1, 1, 5, "p0", "f0(B)"},
    {4, 1, 1, 6, "p0", "f0(B)"},
    {4, 1, 1, 7, "p0", "f0(B)"},
    {4, 2, 1, 0, "f0(p1)", "f1(f0(B))"},
    {4, 2, 1, 1, "f0(p1)", "f1(f0(B))"},
    {4, 2, 1, 2, "f0(p1)", "f1(f0(B))"},
    {4, 2, 1, 3, "f0(p1)", "f1(f0(B))"},
    {4, 2, 1, 4, "f0(p1)", "f1(f0(B))"},
    {4, 2, 1, 5, "f0(p1)", "f1(f0(B))"},
    {4, 2, 1, 6, "f0(p1)", "f1(f0(B))"},
    {4, 2, 1, 7, "f1(p0)", "f1(B + p0)"},
    {4, 3, 1, 0, "f2(f0(p1))", "f2(f1(f0(B)))"},
    {4, 3, 1, 1, "f2(f0(p1))", "f2(f1(f0(B)))"},
    {4, 3, 1, 2, "f2(f0(p1))", "f2(f1(f0(B)))"},
    {4, 3, 1, 3, "f2(f0(p1))", "f2(f1(f0(B)))"},
    {4, 3, 1, 4, "f2(f0(p1))", "f2(f1(f0(B)))"},
    {4, 3, 1, 5, "f2(f0(p1))", "f2(f1(f0(B)))"},
    {4, 3, 1, 6, "f2(f0(p1))", "f2(f1(f0(B)))"},
    {4, 3, 1, 7, "f2(f0(p1))", "f2((B + p0) + p1)"},
    {4, 4, 1, 0, "f0(p1) + f2(p3)", "f1(f0(B)) + f2(p3)"},
    {4, 4, 1, 1, "f0(p1) + f2(p3)", "f1(f0(B)) + f2(p3)"},
    {4, 4, 1, 2, "f0(p1) + f2(p3)", "f1(f0(B)) + f2(p3)"},
    {4, 4, 1, 3, "f0(p1) + f2(p3)", "f1(f0(B)) + f2(p3)"},
    {4, 4, 1, 4, "f0(p1) + f2(p3)", "f1(f0(B)) + f2(p3)"},
    {4, 4, 1, 5, "f0(p1) + f2(p3)", "f1(f0(B)) + f2(p3)"},
    {4, 4, 1, 6, "f0(f2(f3(p1)))", "f0(f3(p1)) + f2(B)"},
    {4, 4, 1, 7, "f0(p1) + f3(p2)", "((B + p0) + p1) + f3(p2)"},
    {4, 5, 1, 0, "f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(B)))))"},
    {4, 5, 1, 1, "f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(B)))))"},
    {4, 5, 1, 2, "f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(B)))))"},
    {4, 5, 1, 3, "f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(B)))))"},
    {4, 5, 1, 4, "f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(B)))))"},
    {4, 5, 1, 5, "f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(B)))))"},
    {4, 5, 1, 6, "f4(f0(f2(f3(p1))))", "f4(B + f0(f2(f3(p1))))"},
    {4, 5, 1, 7, "f4(f0(p1) + f2(p3))", "f4(B + (f0(p1) + f2(p3)))"},
    {4, 6, 1, 0, "f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(B))) + f0(f2(p4))"},
    {4, 6, 1, 1, "f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(B))) + f0(f2(p4))"},
    {4, 6, 1, 2, "f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(B))) + f0(f2(p4))"},
    {4, 6, 1, 3, "f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(B))) + f0(f2(p4))"},
    {4, 6, 1, 4, "f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(B))) + f0(f2(p4))"},
    {4, 6, 1, 5, "f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(B))) + f0(f2(p4))"},
    {4, 6, 1, 6, "f0(f4(p1)) + f2(f5(p3))", "f0(f2(B)) + (f4(p1) + f5(p3))"},
    {4, 6, 1, 7, "(f0(p1) + f2(p3)) + f5(p4)", "(B + (f0(p1) + f2(p3))) + f5(p4)"},
    {4, 7, 1, 0, "f0(f1(f2(f3(p6)))) + f4(p5)", "f3(f6(f5(B)) + f2(f4(f0(p1))))"},
    {4, 7, 1, 1, "f0(f1(f2(f3(p6)))) + f4(p5)", "f3(f6(f5(B)) + f2(f4(f0(p1))))"},
    {4, 7, 1, 2, "f0(f1(f2(f3(p6)))) + f4(p5)", "f3(f6(f5(B)) + f2(f4(f0(p1))))"},
    {4, 7, 1, 3, "f0(f1(p3)) + (f2(p4) + f6(p5))", "(f2(f4(B)) + f6(p5)) + f0(f1(p3))"},
    {4, 7, 1, 4, "f0(f1(p3)) + (f2(p4) + f6(p5))", "(f2(f4(B)) + f6(p5)) + f0(f1(p3))"},
    {4, 7, 1, 5, "f0(f1(p3)) + (f2(p4) + f6(p5))", "(f2(f4(B)) + f6(p5)) + f0(f1(p3))"},
    {4, 7, 1, 6, "f0(f2(f4(p1)) + f6(f5(p3)))", "f2(f6(B)) + (f0(f5(p3)) + f4(p1))"},
    {4, 7, 1, 7, "f6(f0(p1) + f2(p3)) + f4(p5)", "f6(B + (f0(p1) + f2(p3))) + f4(p5)"},
    {4, 8, 1, 0, "f2(f7(p4)) + f3(f6(f5(f0(p1))))", "(f6(f5(B)) + f7(f4(f0(p1)))) + f2(p3)"},
    {4, 8, 1, 1, "f2(f7(p6)) + f3(f5(f4(f0(p1))))", "(f5(f4(B)) + f7(f6(f0(p1)))) + f2(p3)"},
    {4, 8, 1, 2, "f2(f7(p4)) + f3(f6(f5(f0(p1))))", "(f6(f5(B)) + f7(f4(f0(p1)))) + f2(p3)"},
    {4, 8, 1, 3, "(f0(p2) + f1(p3)) + (f6(p5) + f7(p4))", "(f0(p2) + f1(p3)) + (f6(p5) + f7(f4(B)))"},
    {4, 8, 1, 4, "(f0(p2) + f1(p3)) + (f6(p5) + f7(p4))", "(f0(p2) + f1(p3)) + (f6(p5) + f7(f4(B)))"},
    {4, 8, 1, 5, "(f0(p2) + f1(p3)) + (f5(p4) + f7(p6))", "(f0(p2) + f1(p3)) + (f5(p4) + f7(f6(B)))"},
    {4, 8, 1, 6, "(f0(f4(p3)) + f6(p1)) + f2(f7(p5))", "f0((f2(p5) + f7(B)) + (f4(p1) + f6(p3)))"},
    {4, 8, 1, 7, "(f7(f0(p1) + f2(p3)) + p6) + f4(p5)", "(f7(B + (f0(p1) + f2(p3))) + p6) + f4(p5)"},
    {4, 1, 2, 0, "p0", "f0(B)"},
    {4, 1, 2, 1, "p0", "f0(B)"},
    {4, 1, 2, 2, "p0", "f0(B)"},
    {4, 1, 2, 3, "p0", "f0(B)"},
    {4, 1, 2, 4, "p0", "f0(B)"},
    {4, 1, 2, 5, "p0", "f0(B)"},
    {4, 1, 2, 6, "p0", "f0(B)"},
    {4, 1, 2, 7, "p0", "f0(B)"},
    {4, 2, 2, 0, "f0(p1)", "f1(f0(B))"},
    {4, 2, 2, 1, "f0(p1)", "f1(f0(B))"},
    {4, 2, 2, 2, "f0(p1)", "f1(f0(B))"},
    {4, 2, 2, 3, "f0(p1)", "f1(f0(B))"},
    {4, 2, 2, 4, "f0(p1)", "f1(f0(B))"},
    {4, 2, 2, 5, "f0(p1)", "f1(f0(B))"},
    {4, 2, 2, 6, "f0(p1)", "f1(f0(B))"},
    {4, 2, 2, 7, "f1(p0)", "f1(f0(B))"},
    {4, 3, 2, 0, "f2(f0(p1))", "f2(f1(f0(B)))"},
    {4, 3, 2, 1, "f2(f0(p1))", "f2(f1(f0(B)))"},
    {4, 3, 2, 2, "f2(f0(p1))", "f2(f1(f0(B)))"},
    {4, 3, 2, 3, "f2(f0(p1))", "f2(f1(f0(B)))"},
    {4, 3, 2, 4, "f2(f0(p1))", "f2(f1(f0(B)))"},
    {4, 3, 2, 5, "f2(f0(p1))", "f2(f1(f0(B)))"},
    {4, 3, 2, 6, "f2(f0(p1))", "f2(f1(f0(B)))"},
    {4, 3, 2, 7, "f2(f0(p1))", "f2(f1(f0(B)))"},
    {4, 4, 2, 0, "f0(p1) + f2(p3)", "f1(f0(B)) + f2(p3)"},
    {4, 4, 2, 1, "f0(p1) + f2(p3)", "f1(f0(B)) + f2(p3)"},
    {4, 4, 2, 2, "f0(p1) + f2(p3)", "f1(f0(B)) + f2(p3)"},
    {4, 4, 2, 3, "f0(p1) + f2(p3)", "f1(f0(B)) + f2(p3)"},
    {4, 4, 2, 4, "f0(p1) + f2(p3)", "f1(f0(B)) + f2(p3)"},
    {4, 4, 2, 5, "f0(p1) + f2(p3)", "f1(f0(B)) + f2(p3)"},
    {4, 4, 2, 6, "f0(f2(f3(p1)))", "f0(f3(p1)) + f2(B)"},
    {4, 4, 2, 7, "f0(p1) + f3(p2)", "f1(f0(B)) + f3(p2)"},
    {4, 5, 2, 0, "f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(B)))))"},
    {4, 5, 2, 1, "f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(B)))))"},
    {4, 5, 2, 2, "f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(B)))))"},
    {4, 5, 2, 3, "f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(B)))))"},
    {4, 5, 2, 4, "f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(B)))))"},
    {4, 5, 2, 5, "f0(f1(f2(f3(p4))))", "f0(f1(f2(f3(f4(B)))))"},
    {4, 5, 2, 6, "f4(f0(f2(f3(p1))))", "f4(B + f0(f2(f3(p1))))"},
    {4, 5, 2, 7, "f4(f0(p1) + f2(p3))", "f4(B + (f0(p1) + f2(p3)))"},
    {4, 6, 2, 0, "f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(B))) + f0(f2(p4))"},
    {4, 6, 2, 1, "f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(B))) + f0(f2(p4))"},
    {4, 6, 2, 2, "f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(B))) + f0(f2(p4))"},
    {4, 6, 2, 3, "f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(B))) + f0(f2(p4))"},
    {4, 6, 2, 4, "f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(B))) + f0(f2(p4))"},
    {4, 6, 2, 5, "f0(f2(p4)) + f1(f3(p5))", "f1(f3(f5(B))) + f0(f2(p4))"},
    {4, 6, 2, 6, "f0(f4(p1)) + f2(f5(p3))", "f0(f2(B)) + (f4(p1) + f5(p3))"},
    {4, 6, 2, 7, "(f0(p1) + f2(p3)) + f5(p4)", "(B + (f0(p1) + f2(p3))) + f5(p4)"},
    {4, 7, 2, 0, "f0(f1(f2(f3(p6)))) + f4(p5)", "f3(f6(f5(B)) + f2(f4(f0(p1))))"},
    {4, 7, 2, 1, "f0(f1(f2(f3(p6)))) + f4(p5)", "f3(f6(f5(B)) + f2(f4(f0(p1))))"},
    {4, 7, 2, 2, "f0(f1(f2(f3(p6)))) + f4(p5)", "f3(f6(f5(B)) + f2(f4(f0(p1))))"},
    {4, 7, 2, 3, "f0(f1(p3)) + (f2(p4) + f6(p5))", "(f2(f4(B)) + f6(p5)) + f0(f1(p3))"},
    {4, 7, 2, 4, "f0(f1(p3)) + (f2(p4) + f6(p5))", "(f2(f4(B)) + f6(p5)) + f0(f1(p3))"},
    {4, 7, 2, 5, "f0(f1(p3)) + (f2(p4) + f6(p5))", "(f2(f4(B)) + f6(p5)) + f0(f1(p3))"},
    {4, 7, 2, 6, "f0(f2(f4(p1)) + f6(f5(p3)))", "f2(f6(B)) + (f0(f5(p3)) + f4(p1))"},
    {4, 7, 2, 7, "f6(f0(p1) + f2(p3)) + f4(p5)", "f6(B + (f0(p1) + f2(p3))) + f4(p5)"},
    {4, 8, 2, 0, "f2(f7(p4)) + f3(f6(f5(f0(p1))))", "(f6(f5(B)) + f7(f4(f0(p1)))) + f2(p3)"},
    {4, 8, 2, 1, "f2(f7(p6)) + f3(f5(f4(f0(p1))))", "(f5(f4(B)) + f7(f6(f0(p1)))) + f2(p3)"},
    {4, 8, 2, 2, "f2(f7(p4)) + f3(f6(f5(f0(p1))))", "(f6(f5(B)) + f7(f4(f0(p1)))) + f2(p3)"},
    {4, 8, 2, 3, "(f0(p2) + f1(p3)) + (f6(p5) + f7(p4))", "(f0(p2) + f1(p3)) + (f6(p5) + f7(f4(B)))"},
    {4, 8, 2, 4, "(f0(p2) + f1(p3)) + (f6(p5) + f7(p4))", "(f0(p2) + f1(p3)) + (f6(p5) + f7(f4(B)))"},
    {4, 8, 2, 5, "(f0(p2) + f1(p3)) + (f5(p4) + f7(p6))", "(f0(p2) + f1(p3)) + (f5(p4) + f7(f6(B)))"},
    {4, 8, 2, 6, "(f0(f4(p3)) + f6(p1)) + f2(f7(p5))", "f0((f2(p5) + f7(B)) + (f4(p1) + f6(p3)))"},
    {4, 8, 2, 7, "f4(p5) + f6(f7(f0(p1) + f2(p3)))", "f4(p5) + f6(f7(B + (f0(p1) + f2(p3))))"},
    {1, 8, 0, 0, "((((p0 + p3) + (p1 + p2)) + p4) + p7) + (p5 + p6)",
     "(((((p0 + p3) + (p1 + p2)) + B) + p4) + p7) + (p5 + p6)"},
    {1, 8, 0, 2, "(((p0 + p1) + (p2 + p3)) + p5) + ((p4 + p7) + p6)",
     "((((p0 + p1) + (p2 + p3)) + B) + p5) + ((p4 + p7) + p6)"},
    {1, 8, 0, 3, "(((((p0 + p1) + (p2 + p3)) + p4) + p5) + p6) + p7",
     "B + ((((((p0 + p1) + (p2 + p3)) + p4) + p5) + p6) + p7)"},
    {1, 8, 1, 0, "(f1(p0) + f2(p3)) + (f4(p5) + f7(p6))", "(f1(p0) + f2(p3)) + (f4(f5(B)) + f7(p6))"},
    {1, 8, 1, 2, "(f4(p6) + f5(f7(p0))) + f1(f2(p3))", "(f4(f6(B)) + f5(f7(p0))) + f1(f2(p3))"},
    {1, 8, 1, 3, "(f2(p1) + f3(p0)) + (f6(p4) + f7(p5))", "(f2(p1) + f3(p0)) + (f6(p4) + f7(f5(B)))"},
    {1, 8, 2, 0, "(f1(p0) + f2(p3)) + (f4(p5) + f7(p6))", "(f1(p0) + f2(p3)) + (f4(f5(B)) + f7(p6))"},
    {1, 8, 2, 2, "(f4(p6) + f5(f7(p0))) + f1(f2(p3))", "(f4(f6(B)) + f5(f7(p0))) + f1(f2(p3))"},
    {1, 8, 2, 3, "(f2(p1) + f3(p0)) + (f6(p4) + f7(p5))", "(f2(p1) + f3(p0)) + (f6(p4) + f7(f5(B)))"},
};

// fj(X) as f(j, X), B as D: the scalar tree model's notation.
std::string modelNotation(const char* tree) {
    // Rewrites a table string for the expression parser, for instance "f1(f0(B))" to "f(1, f(0,
    // D))". Closing brackets, products and spaces pass through unchanged, so the nesting stays as
    // it was. One digit is enough for the tap, as a pass has at most eight taps.
    std::string out;
    for (const char* c = tree; *c; ++c) {
        // The tests run left to right and stop at the first mismatch, so an 'f' at the end of the
        // string does not lead to a read past the terminator.
        if (*c == 'f' && c[1] >= '0' && c[1] <= '9' && c[2] == '(') {
            out += "f(";
            out += c[1];
            out += ", ";
            // Together with the loop's own increment this skips the three characters "f1(" that
            // were just written out in the other notation.
            c += 2;
        } else {
            out += *c == 'B' ? 'D' : *c;
        }
    }
    return out;
}

// The class of element e of a one-channel row of n elements under the
// member of width N (8: the wide kernel) in build b.
int class16uC1(int N, int b, size_t e, size_t n) {
    // Whether the member sums its last whole block in an order of its own: width 2 in AVX2, widths
    // 3 and 4 in AVX2 and AVX-512. Other members give that block the body's class, and the table
    // has no distinct tree to look for.
    const bool hasLast = (N == 2 && b == 1) || ((N == 3 || N == 4) && b >= 1);
    const bool hasFour = (N == 2 && b == 1) || (N == 3 && b == 1) || N >= 5;
    // Elements covered by whole blocks of eight. For width 3 in AVX2 and n = 23 this is 16:
    // elements 0-7 are class 0, 8-15 class 1, 16-19 class 2 because seven elements remain, and
    // 20-22 class 3. A row of exactly eight elements has one block, which then counts as the last.
    const size_t w8 = n & ~size_t(7);
    if (e < w8) return hasLast && e + 8 >= w8 ? 1 : 0;
    return hasFour && n % 8 >= 4 && e < w8 + 4 ? 2 : 3;
}

// Three and four channels: the blocks of eight pixels (three channels: 0,
// and 1-3 for the thirds of the last block; four: 0-3 for the quarters of
// every block), then the four-pixel block (4, 5), the two-pixel block (6)
// and the last pixel of an odd width (7).
int class16u(int C, int N, int b, size_t e, size_t n) {
    // The blocks below are counted in pixels, so n must be a multiple of C. Four channels and 15
    // pixels give 60 elements: 0-31 take classes 0 to 3, 32-39 class 4, 40-47 class 5, 48-55 class
    // 6 and 56-59 class 7.
    if (C == 1) return class16uC1(N, b, e, n);
    const size_t px = n / size_t(C), blocks = 8 * size_t(C) * (px / 8);
    if (e < blocks) {
        // A block of eight four-channel pixels is 32 elements, and its class depends only on the
        // quarter of eight elements that e falls into, in each block alike.
        if (C == 4) return int(e % 32 / 8);
        // A three-channel block has 24 elements. With 19 pixels the blocks end at element 48:
        // elements 0-23 are class 0, then 24-31, 32-39 and 40-47 are classes 1, 2 and 3.
        return e + 24 >= blocks ? 1 + int((e + 24 - blocks) / 8) : 0;
    }
    size_t r = e - blocks;
    const size_t four = size_t(4 * C), two = size_t(2 * C);
    if (px % 8 >= 4) {
        // The first eight elements of the four-pixel block are class 4 and the rest class 5: 4
        // elements with three channels, 8 with four.
        if (r < four) return r < 8 ? 4 : 5;
        // Makes r relative to the end of the four-pixel block, so that the test for the two-pixel
        // block works the same whether or not a four-pixel block came before it.
        r -= four;
    }
    if (px % 4 >= 2) {
        if (r < two) return 6;
    }
    return 7;
}

// Finds the tree for one element and returns its parsed form. The reference stays valid for the
// rest of the run, because the cache owns each expression through a pointer and does not drop
// entries. A key with no row throws, so a gap in the table shows as an error and not as a wrong
// expectation.
const convtest::OrderExpr& tree16u(int C, int N, int b, int cls, bool store) {
    // run() asks for a tree for every element and pass, so each text is parsed once. The key is
    // the text and not the class, so classes that sum in the same order share one expression.
    static std::map<std::string, std::unique_ptr<convtest::OrderExpr>> parsed;
    // Three channels: the thirds of the last block take the blocks' trees
    // where a width gives them none of their own.
    if (C == 3 && cls >= 1 && cls <= 3) {
        // Width 2 of build 1 shows the fallback: the table has class 2 but neither 1 nor 3, so
        // elements of classes 1 and 3 take the tree of class 0 while class 2 keeps its own.
        bool own = false;
        for (const TreeRow& r : kTrees16u) own = own || (r.C == C && r.N == N && r.build == b && r.cls == cls);
        if (!own) cls = 0;
    }
    for (const TreeRow& r : kTrees16u)
        if (r.C == C && r.N == N && r.build == b && r.cls == cls) {
            const std::string text = modelNotation(store ? r.store : r.acc);
            auto& slot = parsed[text];
            if (!slot) slot = std::make_unique<convtest::OrderExpr>(text);
            return *slot;
        }
    throw std::runtime_error("no tree for width " + std::to_string(N) + " class " + std::to_string(cls));
}

// One call's shape. Sizes of zero or less are allowed on purpose, since the routines have a
// defined result for them; run() clamps them where it needs real buffers.
struct Case {
    Route route;
    // Kernel width and height, then output width and height in pixels. The source window is
    // larger, by kw - 1 pixels and kh - 1 rows.
    int kw, kh, w, h;
    // The misalignment counts elements and takes effect only at the start of a page, as a row
    // flush with the guard has its offset fixed by its length. Bit 2 also chooses the non-zero
    // value of the mode flag in run().
    int variant;  // bit 0 upwards, bit 1 start of page, bits 2-3 misalignment
};

class Conv2DTest : public PrimBuildTest {
protected:
    // The skip returns from SetUp, so the test body does not run and b() is not used with a
    // negative value. The rounding control object is a member, so it lasts as long as the test;
    // routines and model compute on the same thread and must round alike for a bit comparison to
    // hold.
    void SetUp() override {
        PrimBuildTest::SetUp();
        if (build() < kPrimTargetAvx) GTEST_SKIP() << "the 2-D float routines are AVX members";
        mxcsr_ = std::make_unique<septest::Mxcsr>(septest::kNearest);
    }
    // The index 0, 1 or 2 for AVX, AVX2 and AVX-512 used by the Family arrays, kTrees16u and the
    // stated values. It relies on the three target constants being consecutive.
    int b() const { return build() - kPrimTargetAvx; }
    std::unique_ptr<septest::Mxcsr> mxcsr_;

    // Calls one routine of family f (through `entry` for the entry route) on
    // the window filled by `fill` and checks destination, canaries and the
    // row buffer against the model. `taps` is the caller's kernel, row by
    // row, kw x kh; `trs` the tap row step (at least kw).
    void run(const Family& f, const Case& c, bool entry, int trs, const std::vector<float>& taps, Rng& rng,
             const std::function<void(uint8_t*, size_t)>& fill, const std::vector<float>* accIn = nullptr) {
        // Static, so the pages are mapped once and reused by each call. The largest case needs 9
        // output rows under a 16-row kernel, 9 + 15 = 24 source rows, which is exactly what src
        // holds; a taller case makes place() throw.
        static PageRows src(24), dst(10), accRows(1);
        const Type t = f.type;
        const size_t es = typeBytes(t);
        // Buffers need real sizes even when the case asks for none, so a kernel height of 0 still
        // gets one source row and one row of taps. The original values in c are what the routine
        // receives.
        const int C = f.C, kwPos = c.kw > 0 ? c.kw : 0, khPos = c.kh > 0 ? c.kh : 1;
        // A height of 0 still gets one destination row, so that the check at the end can show that
        // a call which must write nothing left it alone.
        const int outRows = c.h > 0 ? c.h : 1;
        const int srcRows = outRows + khPos - 1;
        // Exactly the elements that the window needs: w + kw - 1 pixels. With the row flush
        // against the guard, reading one element more faults.
        const size_t rowElems = size_t(C) * size_t(c.w + (kwPos > 0 ? kwPos - 1 : 0));
        const size_t n = size_t(C) * size_t(c.w);
        const bool upwards = c.variant & 1, atEnd = (c.variant & 2) == 0;
        // Zero to three elements, so 16-bit rows stay aligned to two bytes while the vector
        // alignment varies. Variant 14 means downwards, at the start of the page, three elements
        // in.
        const size_t mis = size_t((c.variant >> 2) & 3) * es;
        src.place(srcRows, rowElems * es, atEnd, mis, upwards);
        for (int r = 0; r < srcRows; ++r) fill(src.row(r), rowElems);
        // The lead of 64 bytes leaves canaries in front of the row when it sits at the start of
        // its page; a source row needs none, as it is only read.
        dst.place(outRows, n * es, atEnd, 64 + mis, upwards);
        // The whole page is filled, not just the row, so that the checks below catch writes on
        // either side of it.
        for (int r = 0; r < outRows; ++r) std::memset(dst.page(r), 0xC3, dst.pageBytes());
        // The row buffer holds one float per output element and ends at the guard, so a vector
        // store that runs past the last element faults.
        accRows.place(1, n * 4, true, 0, false);
        float* acc = reinterpret_cast<float*>(accRows.row(0));
        // Kernel width 0 is grouped with single-row mode whatever the route says: both start from
        // the row buffer's content and write one row.
        const bool single = c.route == kSingle || c.kw == 0;
        // In single-row mode the buffer starts with quarters between -250 and 250, which the
        // result must include. In the storing modes it starts as NaN, so a routine that adds the
        // old content where it should store turns the whole sum into NaN.
        for (size_t i = 0; i < n; ++i)
            acc[i] = accIn    ? (*accIn)[i]
                     : single ? float(int(rng.next() % 2001) - 1000) / 4.f
                              : std::numeric_limits<float>::quiet_NaN();
        // The routine overwrites the buffer while it runs, so the model needs a copy of the
        // starting values, and the final check needs it when nothing is written.
        const std::vector<float> accBefore(acc, acc + n);
        // The gaps between kernel rows keep the value 1e30, which swamps a sum if a routine reads
        // a gap as a tap. The size is at least 1 so that kLast points at a float even when the row
        // step is 0.
        std::vector<float> kernel(std::max<size_t>(size_t(trs) * size_t(khPos), 1),
                                  1e30f);  // stored reversed, rows trs apart
        // The routines receive the address of the last float and walk down from it. With trs 5, kw
        // 3 and kh 2 the ten floats hold row 0 at indexes 9, 8, 7 and row 1 at 4, 3, 2; indexes 6,
        // 5, 1 and 0 are gaps.
        const float* kLast = kernel.data() + kernel.size() - 1;
        for (int r = 0; r < khPos; ++r)
            for (int j = 0; j < c.kw; ++j) kernel[kernel.size() - 1 - size_t(r * trs + j)] = taps[size_t(r * c.kw + j)];
        // Between -20 and 20, so both ends of the output range are pushed at; 16s gets 0 because
        // its routines have no offset.
        const int32_t offset = t == k16s ? 0 : int32_t(rng.next() % 41) - 20;
        const PrimSize roi{c.w, c.h}, ks{c.kw, c.kh};
        // The entry picks the fixed or the wide routine itself and gets byte steps. The routines
        // called directly get element steps, hence the division by es, and must already match the
        // route of the case.
        if (entry) {
            f.entry[b()](src.row(0), src.step(), roi, kLast, trs, ks, dst.row(0), dst.step(), offset, acc);
        } else if (c.route == kWide) {
            f.wide[b()](src.row(0), src.step() / int32_t(es), dst.row(0), dst.step() / int32_t(es), roi, kLast, trs, ks,
                        offset, acc);
        } else {
            // The flag is 1 or 5 for the whole ROI, so the test does not depend on one particular
            // non-zero value, and 0 for a single row. The kernel width is the table index and has
            // to lie between 0 and 7.
            f.fixed[b()][c.kw](src.row(0), src.step() / int32_t(es), dst.row(0), dst.step() / int32_t(es), roi, kLast,
                               trs, ks, c.route == kWhole ? 1 + (c.variant & 4) : 0, offset, acc);
        }
        const std::string where = std::string(f.name) + (entry ? " entry" : " routine") + " route " +
                                  std::to_string(c.route) + " kw " + std::to_string(c.kw) + " kh " +
                                  std::to_string(c.kh) + " w " + std::to_string(c.w) + " h " + std::to_string(c.h) +
                                  " variant " + std::to_string(c.variant);
        // Rows written: none for a negative width or a whole-ROI height of 0;
        // one in single-row mode and for kernel width 0.
        const bool none = c.kw < 0 || (!single && c.h <= 0);
        const int written = none ? 0 : single ? 1 : c.h;
        // Builds from AVX2 upwards fuse product and sum; the AVX build rounds the product first.
        const bool fused = build() >= kPrimTargetAvx2;
        // With no passes the model's sum is the row buffer itself, so kernel width 0 checks the
        // output stage alone.
        const std::vector<Pass> passes = single && c.kw == 0 ? std::vector<Pass>{} : passesOf(c.route, c.kw, c.kh);
        std::vector<float> sums(n);
        std::vector<uint8_t> want(n * es + 1);
        // The loop covers rows that must stay unwritten as well; for those only the canary checks
        // apply.
        for (int y = 0; y < outRows; ++y) {
            // The check needs the whole page, not just the row, so the logical row is turned into
            // its position in memory here in the same way as PageRows::row() does it.
            uint8_t* page = dst.page(upwards ? outRows - 1 - y : y);
            const uint8_t* got = page + dst.offset();
            if (y < written) {
                for (size_t e = 0; e < n; ++e) {
                    // Each element starts from the old buffer value. A storing pass replaces it,
                    // so the NaN put there for the storing modes does not reach the expected sum.
                    float v = accBefore[e];
                    for (const Pass& p : passes) {
                        // For 16u the grouping of taps depends on where the element lies in the
                        // row, so the pass is evaluated as one tree. The other types use the same
                        // chain at each position. Passes have at most eight taps, which the two
                        // arrays hold.
                        if (t == k16u) {
                            float k[8], x[8];
                            for (int j = 0; j < p.n; ++j) {
                                k[j] = taps[size_t(p.r * c.kw + p.c0 + j)];
                                // Tap c0 + j reads the same channel that many pixels to the right,
                                // hence the factor C; kernel row r reads source row y + r.
                                x[j] = sampleAt(t, src.row(y + p.r), e + size_t(C) * size_t(p.c0 + j));
                            }
                            // The class is worked out with the width of the pass, not of the
                            // kernel: a kernel of width 11 uses the width 8 layout for its blocks
                            // and the width 3 layout for its remainder.
                            v = tree16u(C, p.n, b(), class16u(C, p.n, b(), e, n), p.store).eval(k, x, v);
                            continue;
                        }
                        for (int j = 0; j < p.n; ++j) {
                            const float w = taps[size_t(p.r * c.kw + p.c0 + j)];
                            const float x = sampleAt(t, src.row(y + p.r), e + size_t(C) * size_t(p.c0 + j));
                            if (p.store && j == 0) {
                                // The first product of a storing chain is rounded on its own in
                                // the fused builds too, as there is nothing yet to fuse it with.
                                volatile float prod = w * x;
                                v = prod;
                            } else {
                                v = step(v, w, x, fused);
                            }
                        }
                    }
                    // Each written row overwrites the sums, so after the loop they belong to the
                    // last written row; the row buffer check relies on that.
                    sums[e] = v;
                }
                // The output stage taken from the test support turns the model's sums into the
                // expected samples, so a mismatch below can come from the sums or from the
                // conversion. The message prints the sum to help tell them apart.
                stageOf(t, b())(sums.data(), want.data(), int32_t(n), offset);
                for (size_t e = 0; e < n; ++e)
                    ASSERT_EQ(std::memcmp(got + e * es, want.data() + e * es, es), 0)
                        << where << " row " << y << " element " << e << " sum " << sums[e];
            }
            // For a written row the check resumes right after its last element; flush with the
            // guard that leaves nothing to check, as a write there would have faulted. For an
            // unwritten row it starts at 0 and covers the whole page.
            const size_t from = y < written ? dst.offset() + n * es : 0;
            for (size_t i = 0; i < dst.offset(); ++i) ASSERT_EQ(page[i], 0xC3) << where << " canary before row " << y;
            for (size_t i = from; i < dst.pageBytes(); ++i) ASSERT_EQ(page[i], 0xC3) << where << " row " << y;
        }
        // The row buffer is part of the contract: it must end with the unrounded sums of the last
        // written row, or be untouched if nothing was written. The bytes are compared, because NaN
        // does not equal itself and a zero of the wrong sign would compare equal.
        const std::vector<float>& accWant = written ? sums : accBefore;
        for (size_t e = 0; e < n; ++e)
            ASSERT_EQ(std::memcmp(&acc[e], &accWant[e], 4), 0) << where << " row buffer " << e;
    }
};

// Covers the full range of each type. One random number is drawn per element, and a 16-bit sample
// takes its two low bytes, as the targets are little-endian. The copy also works on rows seen only
// as bytes.
void fillRandom(Type t, Rng& rng, uint8_t* row, size_t elems) {
    for (size_t e = 0; e < elems; ++e) {
        const uint32_t v = rng.next();
        if (t == k8u)
            row[e] = uint8_t(v);
        else
            std::memcpy(row + 2 * e, &v, 2);
    }
}

// Taps of mixed magnitudes, so that any other grouping shows.
std::vector<float> randomTaps(int count, Rng& rng) {
    // A kernel width of 0 or -1 makes the count zero or negative; both give an empty list instead
    // of a huge size after conversion.
    std::vector<float> k(size_t(count > 0 ? count : 0));
    // Each value is scaled by a power of two between 1/256 and 1. Sums of such products are seldom
    // exact, so a different order or an extra rounding changes the last bits.
    for (float& v : k) v = std::ldexp(rng.uniform(-1.f, 1.f), int(rng.next() % 9) - 8);
    return k;
}

// These widths reach each way a row can be cut: 7 has no block of eight, 8, 16, 24 and 40 have
// nothing left over, and 23 has two blocks, a group of four and three single elements in the
// one-channel layout.
const int kWidths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 23, 24, 31, 40};

// The entries with every kernel the front end sends, plus the widths it
// never sends (0: the buffer converted once; negative: nothing).
TEST_P(Conv2DTest, EntriesMatchTheModel) {
    // A fixed seed makes a failure repeatable. The variant counter advances with each case that is
    // run, so the sixteen placements are spread over the sizes instead of multiplying the number
    // of cases.
    Rng rng(3901);
    int variant = 0;
    for (const Family& f : kFamilies)
        for (int kw : {-1, 0, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 24, 25})
            for (int kh : {2, 3, 5, 9})
                for (int w : kWidths)
                    for (int h : {0, 1, 4, 9}) {
                        // Degenerate kernel widths and the 9-row kernel run on a reduced set:
                        // output widths 1, 5, 9, 13 and 17, and no height of 1.
                        if ((kw <= 0 || kh > 5) && (w % 4 != 1 || h == 1)) continue;
                        // The route only tells the model which pass order to expect; the entry
                        // makes its own choice from kw. Widths 0 and -1 are labelled as whole-ROI
                        // and then handled by run().
                        const Case c{kw >= 8 ? kWide : kWhole, kw, kh, w, h, variant++ % 16};
                        run(f, c, true, kw > 0 ? kw : 1, randomTaps(kw * kh, rng), rng,
                            [&](uint8_t* row, size_t elems) { fillRandom(f.type, rng, row, elems); });
                        // The assertions in run() leave only run(), so the loops have to look for
                        // the failure themselves; otherwise the remaining cases would bury the
                        // first message.
                        if (HasFatalFailure()) return;
                    }
}

// Rows of several hundred pixels and enough output rows that the routines
// sum several rows at a time and cut the row into column strips: every
// element still equal to the model of its own row.
TEST_P(Conv2DTest, LongRowsMatchTheModel) {
    Rng rng(3904);
    int variant = 0;
    for (const Family& f : kFamilies) {
        // The widths are bounded by the row buffer, which must fit in one page: 253 pixels of four
        // channels are 1012 floats or 4048 bytes, just under a 4096-byte page. A larger value
        // makes place() throw.
        const int w = f.C == 1 ? 701 : f.C == 3 ? 301 : 253;
        for (int kw = 2; kw <= 7; ++kw)
            for (int kh : {2, 5, kw == 3 ? 16 : 3}) {
                // Kernel width 3 also runs with 16 kernel rows; with the 9 output rows used here
                // that fills all 24 source rows of run(). Raising either number needs a larger
                // page set there.
                const Case c{kWhole, kw, kh, w, 9, variant++ % 16};
                run(f, c, true, kw, randomTaps(kw * kh, rng), rng,
                    [&](uint8_t* row, size_t elems) { fillRandom(f.type, rng, row, elems); });
                if (HasFatalFailure()) return;
            }
    }
}

// Each routine called by its own name: fixed widths 0-7 in both modes (any
// non-zero flag owns the ROI) and kh 0-3, the wide routine with kh 1 and 2,
// tap row steps wider than the kernel.
TEST_P(Conv2DTest, RoutinesMatchTheModel) {
    Rng rng(3902);
    int variant = 0;
    for (const Family& f : kFamilies) {
        for (int kw = 0; kw <= 7; ++kw)
            for (int kh : {0, 1, 2, 3})
                for (Route route : {kWhole, kSingle})
                    for (int w : kWidths)
                        for (int h : {0, 1, 4, 9}) {
                            // A single-row call writes one row whatever height it is given, and
                            // heights 0, 1 and 4 already show that.
                            if (h == 9 && route == kSingle) continue;
                            const Case c{route, kw, kh, w, h, variant++ % 16};
                            // The tap row step exceeds the kernel width by 0 to 3 floats depending
                            // on w, which brings the 1e30 gaps into play. For kh 0 one row of taps
                            // is still made, since run() copies at least one kernel row.
                            run(f, c, false, kw + (w & 3), randomTaps(kw * (kh > 0 ? kh : 1), rng), rng,
                                [&](uint8_t* row, size_t elems) { fillRandom(f.type, rng, row, elems); });
                            if (HasFatalFailure()) return;
                        }
        for (int kw : {8, 9, 15, 16, 17, 24, 25})
            for (int kh : {1, 2})
                for (int w : kWidths)
                    for (int h : {0, 1, 4}) {
                        // Called directly, the wide routine also gets kh 1, a height that the
                        // entry test does not use; there the storing block is followed by further
                        // blocks or the remainder of the same kernel row.
                        const Case c{kWide, kw, kh, w, h, variant++ % 16};
                        // Odd output widths use a row step three floats wider than the kernel,
                        // even ones a step equal to it.
                        run(f, c, false, kw + (w & 1) * 3, randomTaps(kw * kh, rng), rng,
                            [&](uint8_t* row, size_t elems) { fillRandom(f.type, rng, row, elems); });
                        if (HasFatalFailure()) return;
                    }
    }
}

// Blocks row-major, then the remainder of every kernel row: samples 1, the
// row-1 block tap 2^24, a row-0 tap 1 in the block and in the remainder, the
// row-1 remainder tap -2^24. That order gives 0 everywhere; summing whole
// kernel rows would give 2.
TEST_P(Conv2DTest, BlocksThenRemainder) {
    // The three widths leave a remainder of 1, 3 and 3 columns after one block, one block and two
    // blocks.
    for (const Family& f : kFamilies)
        for (int kw : {9, 11, 19}) {
            const int kh = 2, full = kw & ~7, w = 13, C = f.C, n = C * w;
            std::vector<float> taps(size_t(kw * kh), 0.f);
            // Traced in the expected order, the sum goes 1, then 1 + 2^24, which rounds to 2^24,
            // then plus 1, which rounds to 2^24 again, then minus 2^24, which leaves 0. Row by row
            // it would go 1, 2, 2^24 + 2, and end at 2.
            taps[0] = 1.f;
            taps[size_t(full)] = 1.f;
            taps[size_t(kw + 3)] = 16777216.f;
            taps[size_t(2 * kw - 1)] = -16777216.f;
            // Stored reversed with no gaps, which is why the entry gets the address of the last
            // float and a row step of kw.
            std::vector<float> kernel(taps.rbegin(), taps.rend());
            std::vector<int16_t> src16(size_t(C * (w + kw - 1)), 1);
            std::vector<uint8_t> src8(src16.size(), 1);
            // Filled with 7 so that an element the entry fails to write does not pass for the
            // expected 0. The same buffer serves 16s and 16u, as ones and zeros have the same bits
            // in both.
            std::vector<int16_t> dst16(size_t(n), 7);
            std::vector<uint8_t> dst8(size_t(n), 7);
            std::vector<float> acc(static_cast<size_t>(n));
            const bool is8u = f.type == k8u;
            // Source step 0: both window rows are the same row of ones.
            f.entry[b()](is8u ? static_cast<const void*>(src8.data()) : src16.data(), 0, PrimSize{w, 1},
                         kernel.data() + kernel.size() - 1, kw, PrimSize{kw, kh},
                         is8u ? static_cast<void*>(dst8.data()) : dst16.data(), 0, 0, acc.data());
            for (int e = 0; e < n; ++e)
                EXPECT_EQ(is8u ? int(dst8[size_t(e)]) : int(dst16[size_t(e)]), 0)
                    << f.name << " kw " << kw << " element " << e;
        }
}

// The output stage seen through a one-tap routine: tap times sample gives
// the sum; rounding as the thread's MXCSR says.
struct StageRow {
    // Rows are matched to families by this type, so each row runs for every channel count of its
    // type.
    Type type;
    // With one tap and one kernel row the sum is a single product, so the value that reaches the
    // output stage is known without any order of summation.
    float tap;
    int sample;
    int offset;
    // The rounding control that is active during the call; run() compares under nearest only, so
    // other modes are covered here alone.
    uint32_t mxcsr;
    int want;
};
// Used for the rows that expect rounding towards plus infinity: 2.5 becomes 3 and -2.5 becomes -2,
// where nearest gives 2 and -2.
constexpr uint32_t kUpward = 0x5F80;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
// Some rows settle the order of steps. For 16u, 0.5 with offset 1 gives 2, since 1.5 is rounded
// after the addition; rounding first would give 1. For 8u, -255 with offset 300 gives 45, so the
// sum is not clamped to 0 before the offset. Ties go to even, as 254.5 and 253.5 both give 254,
// and NaN becomes 32767 for 16s.
const StageRow kStageRows[] = {
    {k16s, 2.f, 16384, 0, septest::kNearest, 32767},
    {k16s, 2.f, -16384, 0, septest::kNearest, -32768},
    {k16s, kNaN, 1, 0, septest::kNearest, 32767},
    {k16s, 0.5f, 5, 0, septest::kNearest, 2},
    {k16s, 0.5f, -5, 0, septest::kNearest, -2},
    {k16s, 0.5f, 5, 0, kUpward, 3},
    {k16s, 0.5f, -5, 0, kUpward, -2},
    {k16s, 1.f, -32768, 0, septest::kNearest, -32768},
    {k16s, -1.f, -32768, 0, septest::kNearest, 32767},
    {k16s, 1.f, 32767, 0, septest::kNearest, 32767},
    {k8u, 254.6f, 1, 0, septest::kNearest, 255},
    {k8u, 300.f, 1, 0, septest::kNearest, 255},
    {k8u, -3.f, 1, 0, septest::kNearest, 0},
    {k8u, 250.2f, 1, 10, septest::kNearest, 255},
    {k8u, 254.5f, 1, 0, septest::kNearest, 254},
    {k8u, 253.5f, 1, 0, septest::kNearest, 254},
    {k16u, 0.5f, 1, 0, septest::kNearest, 0},
    {k16u, 1.5f, 1, 0, septest::kNearest, 2},
    {k16u, 65534.5f, 1, 0, septest::kNearest, 65534},
    {k16u, 65535.4f, 1, 0, septest::kNearest, 65535},
    {k16u, 0.5f, 1, 1, septest::kNearest, 2},
    {k16u, 1.f, 65535, -65535, septest::kNearest, 0},
    {k16u, 70000.f, 1, 0, septest::kNearest, 65535},
    {k8u, 1.f, 255, 0, septest::kNearest, 255},
    {k8u, -1.f, 255, 300, septest::kNearest, 45},
};

TEST_P(Conv2DTest, OutputStageThroughTheRoutines) {
    for (const Family& f : kFamilies)
        for (const StageRow& s : kStageRows) {
            if (s.type != f.type) continue;
            // Replaces the fixture's setting for this row only; the object ends with the loop
            // body, before the next row sets its own mode.
            septest::Mxcsr mode(s.mxcsr);
            const int w = 9, n = f.C * w;
            // A 16u sample of 65535 is narrowed to -1 here, which has the same bits, so the
            // routine reads 65535 again. The comparison below converts back to unsigned for the
            // same reason.
            std::vector<int16_t> src16(size_t(n), int16_t(s.sample));
            std::vector<uint8_t> src8(size_t(n), uint8_t(s.sample));
            std::vector<int16_t> dst16(size_t(n), 7);
            std::vector<uint8_t> dst8(size_t(n), 7);
            // Starts as NaN because the call uses store mode: a routine that added to the buffer
            // would spoil each result.
            std::vector<float> acc(size_t(n), kNaN);
            const bool is8u = f.type == k8u;
            // Store mode, kh 1, through the width-1 routine.
            f.fixed[b()][1](is8u ? static_cast<const void*>(src8.data()) : src16.data(), 0,
                            is8u ? static_cast<void*>(dst8.data()) : dst16.data(), 0, PrimSize{w, 1}, &s.tap, 1,
                            PrimSize{1, 1}, 1, s.offset, acc.data());
            for (int e = 0; e < n; ++e)
                EXPECT_EQ(is8u             ? int(dst8[size_t(e)])
                          : f.type == k16u ? int(uint16_t(dst16[size_t(e)]))
                                           : int(dst16[size_t(e)]),
                          s.want)
                    << f.name << " tap " << s.tap << " sample " << s.sample << " element " << e;
        }
}

// Small integers: every sum exact, so every build gives the same bytes.
TEST_P(Conv2DTest, ExactSumsAgreeAcrossBuilds) {
    // The builds are compared with each other here, not with the model, so the kernel need not be
    // reversed: whichever way round it is read, it is the same for all of them.
    for (const Family& f : kFamilies)
        for (int kw : {3, 12}) {
            const int kh = 3, w = 19, h = 2, C = f.C, n = C * w;
            const int rowElems = C * (w + kw - 1), rows = h + kh - 1;
            std::vector<int16_t> src16(size_t(rowElems * rows));
            std::vector<uint8_t> src8(src16.size());
            for (size_t i = 0; i < src16.size(); ++i) {
                // For 16u the negative samples read as values up to 65535. With at most 36 taps of
                // size 2 the sums stay below 36 * 2 * 65535 = 4718520, under 2^24, so each partial
                // sum is an exact float in any order, fused or not.
                src16[i] = int16_t(int(i * 7 % 31) - 15);
                src8[i] = uint8_t(i * 7 % 31);
            }
            std::vector<float> taps(size_t(kw * kh));
            for (size_t i = 0; i < taps.size(); ++i) taps[i] = float(int(i % 5) - 2);
            std::vector<float> acc(static_cast<size_t>(n));
            const bool is8u = f.type == k8u;
            const int es = is8u ? 1 : 2;
            std::vector<uint8_t> first;
            // Goes over all three builds whatever build() is, skipping those this machine cannot
            // run. The first available one becomes the reference for the rest.
            for (int bb = 0; bb < 3; ++bb) {
                if (!primTestBuildAvailable(kPrimTargetAvx + bb)) continue;
                std::vector<uint8_t> dst(size_t(n * h * es), 0xC3);
                f.entry[bb](is8u ? static_cast<const void*>(src8.data()) : src16.data(), rowElems * es, PrimSize{w, h},
                            taps.data() + taps.size() - 1, kw, PrimSize{kw, kh}, dst.data(), n * es, 0, acc.data());
                if (first.empty())
                    first = dst;
                else
                    EXPECT_EQ(dst, first) << f.name << " kw " << kw << " build " << bb;
            }
        }
}

// The 16-bit entries halve their byte steps with an arithmetic shift: a step
// of 2k + 1 bytes gives the bytes of the same call with 2k, for the source,
// the destination or both, walking down or up, through fixed and wide widths.
TEST_P(Conv2DTest, OddByteStepsActAsTheEvenStepBelow) {
    // The 8u family is passed over below because its byte step already is its element step, so
    // there is nothing to halve.
    Rng rng(3911);
    for (const Family& f : kFamilies) {
        if (f.type == k8u) continue;
        for (int kw : {3, 8, 11}) {
            const int kh = 3, w = 13, h = 4, C = f.C, n = C * w;
            // Rows are longer than the window by 5 source elements and 3 destination elements, so
            // a step that comes out wrong by one element reads or writes different data instead of
            // going unnoticed.
            const int srcRow = C * (w + kw - 1) + 5, dstRow = n + 3, srcRows = h + kh - 1;
            std::vector<uint16_t> src(size_t(srcRow * srcRows));
            fillRandom(f.type, rng, reinterpret_cast<uint8_t*>(src.data()), src.size());
            const std::vector<float> taps = randomTaps(kw * kh, rng);
            const float* kLast = taps.data() + taps.size() - 1;
            const int32_t offset = f.type == k16u ? 7 : 0;
            for (int dir : {1, -1}) {
                // Upwards, row 0 is the last row in memory.
                const uint16_t* s0 = src.data() + (dir > 0 ? 0 : srcRow * (srcRows - 1));
                // Negative steps are where shift and division differ. A step of -10 bytes is -5
                // elements; -9 shifted right by one is still -5, while -9 / 2 would give -4 and
                // move each row by one element.
                const int32_t ss = 2 * srcRow * dir, ds = 2 * dstRow * dir;
                // Each call gets a new destination filled with 0xA5A5 and returns all of it, so
                // the comparison also covers the gaps between rows.
                auto call = [&](int32_t srcStep, int32_t dstStep) {
                    std::vector<uint16_t> dst(size_t(dstRow * h), 0xA5A5);
                    std::vector<float> acc(static_cast<size_t>(n));
                    // As for the source, an upwards walk starts at the row that lies last in
                    // memory.
                    uint16_t* d0 = dst.data() + (dir > 0 ? 0 : dstRow * (h - 1));
                    f.entry[b()](s0, srcStep, PrimSize{w, h}, kLast, kw, PrimSize{kw, kh}, d0, dstStep, offset,
                                 acc.data());
                    return dst;
                };
                const std::vector<uint16_t> even = call(ss, ds);
                EXPECT_EQ(call(ss + 1, ds), even) << f.name << " kw " << kw << " dir " << dir << " odd source";
                EXPECT_EQ(call(ss, ds + 1), even) << f.name << " kw " << kw << " dir " << dir << " odd destination";
                EXPECT_EQ(call(ss + 1, ds + 1), even) << f.name << " kw " << kw << " dir " << dir << " both odd";
            }
        }
    }
}

// The 16u trees on inputs where the classes show: row-buffer values after
// one kernel row (kh 1), per build and class, on a row where every class of
// the layout is present (one channel: 23 pixels, classes body, last block,
// four-block, tail; four channels: 15 pixels, classes as class16u); NaN
// where nothing is stated.
struct TreeValueRow {
    // The width selects the routine and, with the class, the tree. There is one kernel row, so N
    // is also the number of taps.
    int C, N;  // N 8: the wide kernel, kw 8
    bool store;
    // The source has this one value throughout, so differences between elements come only from the
    // class they fall in.
    float sample, buffer;
    // Listed from tap 0 upwards, as the pj and fj of the trees are numbered; the test reverses
    // them for the call.
    std::vector<float> taps;
    // One channel uses only the first four classes of each build; the initialiser leaves the
    // others at 0 and class16u() does not return them for it.
    float want[3][8];  // AVX, AVX2, AVX-512 x class
};
// At 2^24 neighbouring floats are 2 apart, so adding 1 is lost while adding 2 is kept. Taps of
// this size show whether small terms were added together first or one by one.
constexpr float kT = 16777216.f;
// Makes 4097 * (1 + kE) equal to 4098 + kE exactly, which rounds to 4098 as a separate product. A
// result that still contains kE therefore shows that this tap was fused.
constexpr float kE = 1.f / 4096.f;
constexpr float kE2 = 1.f + 1.f / 2048.f;
// NaN marks a class with no stated value; the test skips it.
const float kU = std::numeric_limits<float>::quiet_NaN();
#define C2D_ALL(v) \
    { v, v, v, v, v, v, v, v }
// Four channels: blocks and four-pixel block, two-pixel block, last pixel.
#define C2D_BTL(bl, two, last) \
    { bl, bl, bl, bl, bl, bl, two, last }
// The first row traced: all products but the last are small, with B = 1, p0 = 1 and p1 = 2^24. The
// AVX body computes (B + p0) + p1 = 2 + 2^24 and keeps the 2; the AVX tail computes (p0 + p1) + B,
// loses 1 twice and ends at 2^24.
const TreeValueRow kTreeValues16u[] = {
    {1,
     2,
     false,
     1.f,
     1.f,
     {1.f, kT},
     {{kT + 2, kT + 2, kT, kT}, {kT + 2, kT + 2, kT, kT + 2}, {kT + 2, kT + 2, kT, kT}}},
    {1, 2, false, 4097.f, -4098.f, {1.f + kE, 0.f}, {{0, 0, 0, 0}, {kE, 0, kE, kE}, {kE, kE, kE, kE}}},
    {1, 3, true, 1.f, 0.f, {kT, 1.f, 1.f}, {{kT + 2, kT + 2, kT, kT}, {kT + 2, kT, kT, kT}, {kT + 2, kT, kT, kT}}},
    {1, 3, false, 1.f, 1.f, {kT, 1.f, 0.f}, {{kT, kT, kT, kT}, {kT, kT, kT + 2, kT}, {kT, kT, kT + 2, kT + 2}}},
    {1, 4, true, 1.f, 0.f, {kT, 1.f, 1.f, -kT}, {{2, 2, 1, 1}, {2, 2, 2, 2}, {2, 2, 2, 2}}},
    {1, 4, true, 1.f, 0.f, {kT, 1.f, -kT, 1.f}, {{1, 1, 1, 1}, {1, 0, 1, 1}, {1, 0, 1, 1}}},
    {1, 5, false, 4097.f, -4098.f, {1.f + kE, 0, 0, 0, 0}, {{0, 0, 0, 0}, {kE, kE, 0, kE}, {kE, kE, 0, kE}}},
    {1, 8, true, 1.f, 0.f, {kT, 1, 1, 1, 1, 1, 1, 1}, {{kT + 6, kT + 6, kT + 8, kT + 4}, C2D_ALL(kU), C2D_ALL(kU)}},
    {4, 2, true, 4097.f, 0.f, {1.f + kE, -1.f}, {C2D_ALL(1), C2D_BTL(1 + kE, 1 + kE, 1), C2D_BTL(1 + kE, 1 + kE, 1)}},
    {4, 2, false, 4097.f, -4098.f, {1.f + kE, 0.f}, {C2D_ALL(0), C2D_BTL(kE, kE, 0), C2D_ALL(kE)}},
    {4, 3, true, 4097.f, 0.f, {0.f, -1.f, 1.f + kE}, {C2D_ALL(1), C2D_ALL(1 + kE), C2D_ALL(1 + kE)}},
    {4, 3, false, 4097.f, -4098.f, {0.f, 1.f + kE, 0.f}, {C2D_ALL(0), C2D_BTL(kE, kE, 0), C2D_ALL(kE)}},
    {4, 4, true, 1.f, 0.f, {0, 1, kT, 1}, {C2D_ALL(kT), C2D_BTL(kT, kT + 2, kT), C2D_BTL(kT, kT + 2, kT)}},
    {4,
     4,
     true,
     4097.f,
     0.f,
     {0, 0, 1.f + kE, -1},
     {C2D_ALL(1), C2D_BTL(1 + kE, 1 + kE, 1), C2D_BTL(1 + kE, 1 + kE, 1)}},
    {4,
     4,
     false,
     4097.f,
     -4098.f,
     {0, 1.f + kE, 1.f + kE, -1},
     {C2D_ALL(1), C2D_BTL(kE2, 1 + kE, 1), C2D_BTL(kE2, 1 + kE, 1 + kE)}},
    {4, 5, true, 1.f, 0.f, {0, -kT, 1, kT, 1}, {C2D_ALL(1), C2D_BTL(0, 2, 1), C2D_BTL(0, 2, 1)}},
    {4,
     5,
     false,
     4097.f,
     -4098.f,
     {0, 0, -1, 1.f + kE, 1.f + kE},
     {C2D_ALL(1), C2D_BTL(kE2, 1 + kE, 1 + kE), C2D_BTL(kE2, 1 + kE, 1 + kE)}},
    {4, 6, true, 1.f, 0.f, {0, 0, 1, 1, -kT, kT}, {C2D_ALL(2), C2D_BTL(1, 0, 2), C2D_BTL(1, 0, 2)}},
    {4, 6, false, 1.f, 1.f, {0, 0, 0, 1, -kT, kT}, {C2D_ALL(2), C2D_BTL(0, 1, 2), C2D_BTL(0, 1, 2)}},
    {4,
     7,
     true,
     1.f,
     0.f,
     {0, 1, 0, 1, 1, 0, kT},
     {C2D_ALL(kT + 4),
      {kT, kT, kT, kT + 2, kT + 2, kT + 2, kT + 2, kT + 4},
      {kT, kT, kT, kT + 2, kT + 2, kT + 2, kT + 2, kT + 4}}},
    {4, 7, false, 1.f, 1.f, {0, 0, 1, 1, -kT, 0, kT}, {C2D_ALL(4), {2, 2, 2, 3, 3, 3, 1, 4}, {2, 2, 2, 3, 3, 3, 1, 4}}},
};
#undef C2D_ALL
#undef C2D_BTL

TEST_P(Conv2DTest, Trees16uGiveTheStatedValues) {
    for (const TreeValueRow& row : kTreeValues16u) {
        // Positions in kFamilies: 16u with one channel and with four. The table has no
        // three-channel rows, so any row that is not one-channel takes the last family.
        const Family& f = kFamilies[row.C == 1 ? 6 : 8];
        // The smallest change here can remove a class from the row: 23 = 16 + 4 + 3 elements and
        // 15 = 8 + 4 + 2 + 1 pixels are what make all classes of the layout appear.
        const int w = row.C == 1 ? 23 : 15, n = row.C * w;
        std::vector<uint16_t> src(size_t(row.C * (w + row.N - 1)), uint16_t(row.sample));
        std::vector<uint16_t> dst(static_cast<size_t>(n));
        std::vector<float> acc(size_t(n), row.buffer);
        std::vector<float> kernel(row.taps.rbegin(), row.taps.rend());
        const float* kLast = kernel.data() + kernel.size() - 1;
        // Width 8 has no fixed routine, so it runs as one block of the wide one. That routine has
        // no flag and stores from the start, so a row with N 8 must have `store` set.
        if (row.N == 8)
            f.wide[b()](src.data(), 0, dst.data(), 0, PrimSize{w, 1}, kLast, 8, PrimSize{8, 1}, 0, acc.data());
        else
            f.fixed[b()][row.N](src.data(), 0, dst.data(), 0, PrimSize{w, 1}, kLast, row.N, PrimSize{row.N, 1},
                                row.store ? 1 : 0, 0, acc.data());
        // The row buffer is checked, not the destination: differences of 1/4096 would vanish when
        // the sums are rounded to integers, and 2^24 would be clamped.
        for (int e = 0; e < n; ++e) {
            const float want = row.want[b()][class16u(row.C, row.N, b(), size_t(e), size_t(n))];
            if (std::isnan(want)) continue;
            EXPECT_EQ(acc[size_t(e)], want) << "C" << row.C << " width " << row.N << " element " << e;
        }
    }
}

// Four channels, width 2, kh 2, every tap the float nearest 0.1, second
// source row zero: a window of 4 then 21 sums to one unit above 2.5 (written
// 3) except as the last pixel of the AVX2 and AVX-512 builds, where it sums
// to 2.5 exactly (written 2).
TEST_P(Conv2DTest, SameWindowTwoClasses16u) {
    const Family& f = kFamilies[8];
    // Three pixels are a two-pixel block, class 6, followed by an odd last pixel, class 7. Pixels
    // 0 and 2 both see the window 4, 21 but belong to different classes; pixel 1 sees 21, 4 and is
    // not checked.
    const int w = 3, C = 4, n = C * w;
    const uint16_t row0[] = {4, 21, 4, 21};
    std::vector<uint16_t> src(size_t(2 * C * (w + 1)), 0);
    for (int x = 0; x < w + 1; ++x)
        for (int c = 0; c < C; ++c) src[size_t(C * x + c)] = row0[x];
    const float taps[4] = {0.1f, 0.1f, 0.1f, 0.1f};
    std::vector<uint16_t> dst(static_cast<size_t>(n), 7);
    std::vector<float> acc(static_cast<size_t>(n));
    f.entry[b()](src.data(), 2 * C * (w + 1), PrimSize{w, 1}, taps + 3, 2, PrimSize{2, 2}, dst.data(), 2 * n, 0,
                 acc.data());
    // In the AVX build the two classes have the same tree, p0 + p1, so both pixels give 3. In the
    // other builds class 6 fuses tap 0 onto the product of tap 1 and class 7 does the reverse, so
    // a different product is rounded first.
    const int lastPixel = build() == kPrimTargetAvx ? 3 : 2;
    for (int c = 0; c < C; ++c) {
        EXPECT_EQ(dst[size_t(c)], 3) << "pixel 0 channel " << c;
        EXPECT_EQ(dst[size_t(2 * C + c)], lastPixel) << "last pixel channel " << c;
    }
}

PRIM_INSTANTIATE_BUILDS(Conv2DTest);

}  // namespace
