// The image threshold kernels: every member of every build against a scalar
// model of its element rule, over widths, offsets, steps, in place and with
// two images, with canaries around every row and argument arrays ending at a
// guard page; then rows of worked cases.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/prims/threshold/threshold_test_util.h"
#include "tests/support/fenced_block.h"
#include "tests/support/prim_build_test.h"

namespace {

// One calling form for every kernel: arguments as pointers to their entries
// (a by-value argument is read from its first entry).
using Kernel = void (*)(const void* src, int32_t srcStep, void* dst, int32_t dstStep, int32_t width, int32_t height,
                        const void* const* args, int32_t greater);

// Wraps kernel F in the common calling form. The branch is chosen at compile time by the parameter
// list F accepts, which works because a value of T does not convert to a pointer, nor an int32_t
// variable to one. The last argument form needs no test of its own: it is what remains, four
// pointers.
template <auto F, class T>
void Call(const void* s, int32_t ss, void* d, int32_t ds, int32_t w, int32_t h, const void* const* a, int32_t g) {
    const T* S = static_cast<const T*>(s);
    T* D = static_cast<T*>(d);
    auto p = [&](int i) { return static_cast<const T*>(a[i]); };
    // The copy through memcpy asks for no alignment of the argument array, and it touches one
    // entry, so it works on a block that holds just that one.
    auto v = [&](int i) {
        T x;
        std::memcpy(&x, a[i], sizeof(T));
        return x;
    };
    using FT = decltype(F);
    using CT = const T*;
    using I = int32_t;
    // Order of the tests: one argument by value or by pointer, then two, then two pointers without
    // the side flag, then four values. In the forms without the flag `greater` is simply dropped,
    // as those kernels have a fixed side or both.
    if constexpr (std::is_invocable_v<FT, CT, I, T*, I, I, I, T, I>)
        F(S, ss, D, ds, w, h, v(0), g);
    else if constexpr (std::is_invocable_v<FT, CT, I, T*, I, I, I, CT, I>)
        F(S, ss, D, ds, w, h, p(0), g);
    else if constexpr (std::is_invocable_v<FT, CT, I, T*, I, I, I, T, T, I>)
        F(S, ss, D, ds, w, h, v(0), v(1), g);
    else if constexpr (std::is_invocable_v<FT, CT, I, T*, I, I, I, CT, CT, I>)
        F(S, ss, D, ds, w, h, p(0), p(1), g);
    else if constexpr (std::is_invocable_v<FT, CT, I, T*, I, I, I, CT, CT>)
        F(S, ss, D, ds, w, h, p(0), p(1));
    else if constexpr (std::is_invocable_v<FT, CT, I, T*, I, I, I, T, T, T, T>)
        F(S, ss, D, ds, w, h, v(0), v(1), v(2), v(3));
    else
        F(S, ss, D, ds, w, h, p(0), p(1), p(2), p(3));
}

// Declared without a body because it is named only inside decltype. It deduces the element type
// from the first parameter of a kernel, so the tables need not spell it out.
template <class T, class... A>
T ElemOf(void (*)(const T*, A...));
#define TH_CALL(f) &Call<f, decltype(ElemOf(f))>
// Builds one row of the member table, in the order of the build index: ssse3, sse4, avx, avx2,
// avx512. The sse4 and avx entries are taken from the name passed as `older`, which may differ
// from the kernel's own.
#define TH_ALL(kernel, older, params)                                                               \
    {#kernel,                                                                                       \
     {TH_CALL(kernel##_ssse3), TH_CALL(older##_sse4), TH_CALL(older##_avx), TH_CALL(kernel##_avx2), \
      TH_CALL(kernel##_avx512)}},
// A kernel without avx2 and avx512 members gets null there, and callers must test the entry before
// calling it.
#define TH_NARROW(kernel, older, params) \
    {#kernel, {TH_CALL(kernel##_ssse3), TH_CALL(older##_sse4), TH_CALL(older##_avx), nullptr, nullptr}},

// One kernel with its function for each build. The name is more than a label: InfoOf derives the
// element type, layout and rule from it, so it has to stay the kernel's real name.
struct Member {
    const char* name;
    std::array<Kernel, 5> fn;
};
// The list macro expands to the rows of the table. The two-sided 32f C1 kernel is added by hand
// after it, with its own function in all five builds.
const Member kMembers[] = {PRIM_THRESHOLD_KERNELS(TH_ALL, TH_NARROW){
    "primThresholdTwoSidedKernel32fC1",
    {TH_CALL(primThresholdTwoSidedKernel32fC1_ssse3), TH_CALL(primThresholdTwoSidedKernel32fC1_sse4),
     TH_CALL(primThresholdTwoSidedKernel32fC1_avx), TH_CALL(primThresholdTwoSidedKernel32fC1_avx2),
     TH_CALL(primThresholdTwoSidedKernel32fC1_avx512)}}};

enum class Kind { kToLevel, kToValue, kToValueGT, kToValueLT, kTwoSided };
enum class Type { k8u, k16s, k32f };

// What a kernel is, read from its name.
struct Info {
    Kind kind;
    Type type;
    int elems;     // elements a pixel
    // For AC4 this is 3 although a pixel has 4 elements, since the alpha has no entry.
    int channels;  // entries an argument
    bool alpha;    // AC4
    int args;
    int size;  // bytes an element
    bool sided() const { return kind == Kind::kToLevel || kind == Kind::kToValue; }
};

// Example: primThresholdToValueKernel8uAC4 gives kToValue, 1 byte an element, 4 elements a pixel,
// 3 channels and 2 arguments. With C4 in place of AC4 the channels become 4.
Info InfoOf(const std::string& n) {
    Info i{};
    auto has = [&](const char* s) { return n.find(s) != std::string::npos; };
    // ValueGT and ValueLT must be looked for before ToValue, because a name such as
    // primThresholdToValueGTKernel8uC4 contains ToValue as well. A name that matches none of them
    // counts as two-sided, so a new kind needs its own test here.
    i.kind = has("ToLevel")   ? Kind::kToLevel
             : has("ValueGT") ? Kind::kToValueGT
             : has("ValueLT") ? Kind::kToValueLT
             : has("ToValue") ? Kind::kToValue
                              : Kind::kTwoSided;
    i.type = has("8u") ? Type::k8u : has("16s") ? Type::k16s : Type::k32f;
    i.size = i.type == Type::k8u ? 1 : i.type == Type::k16s ? 2 : 4;
    i.alpha = has("AC4");
    i.elems = has("C1") ? 1 : has("C3") ? 3 : 4;
    // AC4 contains C4, hence the check of alpha first. It then falls through to 3 entries.
    i.channels = has("C4") && !i.alpha ? 4 : i.elems == 1 ? 1 : 3;
    i.args = i.kind == Kind::kToLevel ? 1 : i.kind == Kind::kTwoSided ? 4 : 2;
    return i;
}

// The element rules, floats in the operand order of the lane operations.
// Returns -1 for the element itself, else the index of the entry written.
template <class N>
int Choose(Kind k, bool upper, N x, const N* e) {
    switch (k) {
        // The element survives only if it lies strictly on the kept side. An equal element is
        // replaced by the level, which shows for zeros: -0 against a level of 0 becomes +0. A NaN
        // fails either comparison and so becomes the level.
        case Kind::kToLevel: return upper ? (x < e[0] ? -1 : 0) : (x > e[0] ? -1 : 0);
        // Here an equal element is kept on both sides. A NaN element differs by side: with level 1
        // and value 9 it stays NaN for the upper side, as 1 < NaN is false, and becomes 9 for the
        // lower side, as 1 <= NaN is false too.
        case Kind::kToValue: return upper ? (e[0] < x ? 1 : -1) : (e[0] <= x ? -1 : 1);
        case Kind::kToValueGT: return e[0] < x ? 1 : -1;
        case Kind::kToValueLT: return e[0] <= x ? -1 : 1;
        // The entries are upper level, upper value, lower level, lower value. The upper test comes
        // first and wins when the levels are in the wrong order: with levels 100 and 200, the
        // element 150 gets the upper value. A NaN fails both tests and gets the lower value.
        case Kind::kTwoSided: return e[0] < x ? 1 : e[2] <= x ? -1 : 3;
    }
    return -1;
}

// Writes the rule's result for the element at x into out; e[a] points to the
// element's channel entry of argument a.
void Model(const Info& info, bool upper, const uint8_t* x, const uint8_t* const* e, uint8_t* out) {
    int c = -1;
    // The empty argument serves only to carry the element type into the lambda, so that one body
    // covers the three types.
    auto pick = [&](auto tag) {
        using N = decltype(tag);
        N ev[4];
        // Only the first info.args pointers are set by the callers, so the loop must not go
        // further.
        for (int a = 0; a < info.args; ++a) ev[a] = Get<N>(e[a]);
        c = Choose<N>(info.kind, upper, Get<N>(x), ev);
    };
    if (info.type == Type::k8u)
        pick(uint8_t{});
    else if (info.type == Type::k16s)
        pick(int16_t{});
    else
        pick(float{});
    // The result is copied as bytes from the element or the chosen entry, never computed, so NaN
    // payloads and the sign of zero come through exactly.
    std::memcpy(out, c < 0 ? x : e[c], size_t(info.size));
}

// Rows at any byte offset with any step, the first row at `first`, random
// canary bytes everywhere else.
struct Image {
    std::vector<uint8_t> mem;
    // An offset into mem and not a pointer, so a copied Image addresses its own bytes. The sweep
    // relies on this when it copies images to build the expected ones.
    size_t first;
    int32_t step;
    int rowBytes, height;

    Image(int rowBytes_, int height_, int32_t step_, int offset, std::mt19937& rng)
        : step(step_), rowBytes(rowBytes_), height(height_) {
        // Of the 160 extra bytes, up to 63 go to the alignment and up to 31 to the sweep's
        // offsets, which leaves at least 66 canary bytes behind the last row.
        const size_t span = size_t(std::abs(step)) * size_t(height - 1) + size_t(rowBytes);
        mem.resize(span + 160);
        for (auto& b : mem) b = uint8_t(rng());
        const uintptr_t base = reinterpret_cast<uintptr_t>(mem.data());
        const size_t start = size_t(((base + 63) & ~uintptr_t(63)) - base) + size_t(offset);
        // With a negative step the first row is the highest in memory. For height 3 and step -20
        // it starts 40 bytes in, and the rows below it at 20 and 0.
        first = start + (step < 0 ? size_t(-step) * size_t(height - 1) : 0);
    }
    uint8_t* row(int r) { return mem.data() + first + ptrdiff_t(r) * step; }
};

// The second and third patterns have the quiet bit 0x00400000 clear. Arithmetic on such a NaN sets
// the bit, so a comparison of bytes tells a moved element from a computed one.
const uint32_t kNaNPayload = 0x7FC01234u, kNaNNeg = 0xFFA00001u, kSNaN = 0x7F800001u;

// Random element bits of the type, salted with the arguments' entries, the
// entries plus and minus one step, the extremes and the float specials.
void FillElement(const Info& info, uint8_t* p, const uint8_t* const* e, std::mt19937& rng) {
    // Of eight draws, three give random bytes, three an argument's entry or its neighbour, and two
    // an extreme or special value. Plain random bytes would seldom hit a level exactly, where <
    // and <= part.
    const int pickKind = int(rng() % 8);
    if (pickKind < 3) {
        for (int b = 0; b < info.size; ++b) p[b] = uint8_t(rng());
        return;
    }
    if (pickKind < 6) {
        const uint8_t* entry = e[rng() % unsigned(info.args)];
        std::memcpy(p, entry, size_t(info.size));
        const int nudge = int(rng() % 3) - 1;
        if (info.type == Type::k8u) {
            // The step wraps, so an entry of 255 moved up becomes 0, which is still a useful
            // element.
            p[0] = uint8_t(p[0] + nudge);
        } else if (info.type == Type::k16s) {
            const int16_t v = int16_t(Get<int16_t>(p) + nudge);
            std::memcpy(p, &v, 2);
        } else {
            float f = Get<float>(p);
            // One representable step, the closest a float can be to the level without being equal
            // to it. An infinity moved outward stays as it is.
            if (nudge) f = std::nextafter(f, nudge > 0 ? INFINITY : -INFINITY);
            std::memcpy(p, &f, 4);
        }
        return;
    }
    static const uint32_t f32[] = {0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u, kNaNPayload, kNaNNeg,
                                   kSNaN,       0x7F7FFFFFu, 0x00000001u, 0x3F800000u, 0xBF800000u};
    static const uint16_t s16[] = {0x8000u, 0x7FFFu, 0, 1, 0xFFFFu};
    static const uint8_t u8[] = {0, 255, 1, 254, 128, 127};
    if (info.type == Type::k8u)
        p[0] = u8[rng() % 6];
    else if (info.type == Type::k16s)
        std::memcpy(p, &s16[rng() % 5], 2);
    else
        std::memcpy(p, &f32[rng() % 11], 4);
}

void FillEntry(const Info& info, uint8_t* p, std::mt19937& rng) {
    // Integer entries always take this branch; float entries take it three times in four and
    // otherwise get a special value.
    if (info.type != Type::k32f || rng() % 4) {
        for (int b = 0; b < info.size; ++b) p[b] = uint8_t(rng());
        if (info.type == Type::k32f) {  // a level or value of ordinary size mostly
            // Multiples of 1/16 from -62.5 to 62.5, which a float holds exactly. They replace the
            // random bytes written just above.
            const float f = float(int(rng() % 2001) - 1000) / 16.f;
            std::memcpy(p, &f, 4);
        }
        return;
    }
    static const uint32_t specials[] = {0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u,
                                        kNaNPayload, kNaNNeg,     kSNaN};
    std::memcpy(p, &specials[rng() % 7], 4);
}

// Sweep picks the members by kind, and SweepMember compares one of them with Model over many
// layouts. A fatal assertion leaves only the function it is in, so Sweep has to ask for failures
// itself after each member.
class ImageThresholdTest : public PrimBuildTest {
protected:
    // Every member of the kinds chosen, against the model.
    void Sweep(bool (*chosen)(Kind)) {
        // Counts the members that really ran, so that a filter matching nothing, or a build with
        // none of the kind, fails instead of passing silently.
        int ran = 0;
        for (const Member& m : kMembers) {
            const Info info = InfoOf(m.name);
            if (!chosen(info.kind) || !m.fn[build()]) continue;
            SCOPED_TRACE(m.name);
            ++ran;
            SweepMember(info, m.fn[build()]);
            if (HasFatalFailure()) return;
        }
        EXPECT_GT(ran, 0);
    }

    void SweepMember(const Info& info, Kernel fn) {
        // Each member starts from the same seed, so its data does not depend on which members ran
        // before it.
        std::mt19937 rng(7);
        // Argument arrays end at a guard page.
        std::vector<std::unique_ptr<FencedBlock>> blocks;
        const void* args[4];
        const uint8_t* entry[4];
        for (int a = 0; a < info.args; ++a) {
            // The size is exact. For 8u AC4 it is 3 bytes, so a kernel that loads a fourth entry
            // for the alpha reads past the block.
            blocks.push_back(std::make_unique<FencedBlock>(size_t(info.channels * info.size)));
            args[a] = blocks.back()->data();
            entry[a] = blocks.back()->as<uint8_t>();
        }
        // Any nonzero flag means the upper side. 256 has a zero low byte, and INT_MIN has just its
        // top bit set, so a kernel that tests part of the flag, or its sign, gives itself away
        // against 1 and -1.
        static const int32_t kGreater[] = {1, -1, 256, INT_MIN, 0};
        int config = 0;
        for (int width = 1; width <= 70; ++width) {
            for (int srcOff = 0; srcOff < 32; ++srcOff, ++config) {
                for (int a = 0; a < info.args; ++a)
                    for (int c = 0; c < info.channels; ++c)
                        FillEntry(info, blocks[size_t(a)]->as<uint8_t>() + c * info.size, rng);
                const int32_t greater = kGreater[config % 5];
                const bool upper = greater != 0;
                // Since 5 and 32 have no common factor, the 32 source offsets of a width meet each
                // destination offset once.
                const int dstOff = (srcOff * 5 + width) % 32;
                const int height = 1 + config % 3;
                const int rowBytes = width * info.elems * info.size;
                // Packed rows, rows with 7 to 15 bytes of padding, and rows stored upward in
                // memory. The height follows the same remainder: one packed source row, two padded
                // ones, or three with a negative step, while the destination takes the next kind
                // of step. The padding need not be a multiple of the element size, so rows may
                // start unaligned.
                const int32_t steps[3] = {rowBytes, rowBytes + 7 + config % 9, -(rowBytes + config % 5)};
                const int32_t srcStep = steps[config % 3], dstStep = steps[(config + 1) % 3];
                Image src(rowBytes, height, srcStep, srcOff, rng), dst(rowBytes, height, dstStep, dstOff, rng);
                const int units = width * info.elems;
                for (int r = 0; r < height; ++r)
                    for (int k = 0; k < units; ++k) {
                        // Alpha elements have no entry of their own. In AC4 the index 3 maps to 3
                        // % 3 = 0, so they are filled around the first channel's entries, which
                        // makes them likely to change if a kernel wrongly thresholds them.
                        const int ch = k % info.elems % info.channels;
                        const uint8_t* e[4];
                        for (int a = 0; a < info.args; ++a) e[a] = entry[a] + ch * info.size;
                        FillElement(info, src.row(r) + k * info.size, e, rng);
                        // A signalling NaN in the destination alpha must come back bit for bit, so
                        // a kernel may not pass the alpha through arithmetic.
                        if (info.alpha && k % 4 == 3 && info.type == Type::k32f && config % 2)
                            std::memcpy(dst.row(r) + k * 4, &kSNaN, 4);
                    }
                // The expected images: two images, and the source in place.
                Image wantDst = dst, wantSelf = src;
                for (int r = 0; r < height; ++r)
                    for (int k = 0; k < units; ++k) {
                        // A skipped alpha keeps what the copied image held: the destination's own
                        // byte pattern with two images, the source's in place.
                        if (info.alpha && k % 4 == 3) continue;
                        const int ch = k % info.elems % info.channels;
                        const uint8_t* e[4];
                        for (int a = 0; a < info.args; ++a) e[a] = entry[a] + ch * info.size;
                        // The model reads from src while it writes to the copies, so no result can
                        // feed into a later element.
                        const uint8_t* x = src.row(r) + k * info.size;
                        Model(info, upper, x, e, wantDst.row(r) + k * info.size);
                        Model(info, upper, x, e, wantSelf.row(r) + k * info.size);
                    }
                const std::vector<uint8_t> srcBefore = src.mem;
                // The call with two images has to come first, because the call in place below
                // overwrites the source. The check between them proves that the source still holds
                // the data both expectations were made from.
                fn(src.row(0), srcStep, dst.row(0), dstStep, width, height, args, greater);
                // The whole buffers are compared, so a stray write between rows or around the
                // image fails as surely as a wrong element.
                ASSERT_EQ(dst.mem, wantDst.mem)
                    << "two images: width " << width << ", offsets " << srcOff << " and " << dstOff << ", steps "
                    << srcStep << " and " << dstStep << ", greater " << greater;
                ASSERT_EQ(src.mem, srcBefore);
                fn(src.row(0), srcStep, src.row(0), srcStep, width, height, args, greater);
                ASSERT_EQ(src.mem, wantSelf.mem)
                    << "in place: width " << width << ", offset " << srcOff << ", step " << srcStep;
            }
        }
    }
};

TEST_P(ImageThresholdTest, ToLevelMatchesTheModel) {
    Sweep([](Kind k) { return k == Kind::kToLevel; });
}
TEST_P(ImageThresholdTest, ToValueMatchesTheModel) {
    Sweep([](Kind k) { return k == Kind::kToValue || k == Kind::kToValueGT || k == Kind::kToValueLT; });
}
TEST_P(ImageThresholdTest, TwoSidedMatchesTheModel) {
    Sweep([](Kind k) { return k == Kind::kTwoSided; });
}

// A width or height below 1 touches nothing.
TEST_P(ImageThresholdTest, CountsBelowOneTouchNothing) {
    for (const Member& m : kMembers) {
        if (!m.fn[build()]) continue;
        const Info info = InfoOf(m.name);
        std::vector<uint8_t> mem(256, 0xA5);
        const std::vector<uint8_t> before = mem;
        // Sixteen bytes are four entries of the widest element type, enough for any member here.
        const uint8_t entries[16] = {};
        const void* args[4] = {entries, entries, entries, entries};
        // In each pair one count is zero or negative and the other positive, so each count has to
        // stop the kernel on its own.
        for (auto wh : {std::pair{0, 2}, std::pair{-1, 2}, std::pair{3, 0}, std::pair{3, -5}})
            m.fn[build()](mem.data() + 3, 64, mem.data() + 131, 64, wh.first, wh.second, args, 1);
        EXPECT_EQ(mem, before) << m.name << " (" << info.elems << " elements a pixel)";
    }
}

// Runs one member on one row: args[a] holds argument a's entries (a single
// entry stands for every channel); dst starts as `dst` when given.
template <class N>
std::vector<N> RunRow(int build, const std::string& name, const std::vector<std::vector<N>>& args, int32_t greater,
                      const std::vector<N>& in, std::vector<N> dst = {}) {
    Kernel fn = nullptr;
    for (const Member& m : kMembers)
        if (name == m.name) fn = m.fn[build];
    // A member that is null for this build is reported as a failure, and the early return avoids
    // calling it. Worked rows must therefore name kernels that exist in each build tested.
    EXPECT_NE(fn, nullptr) << name;
    if (!fn) return {};
    const Info info = InfoOf(name);
    std::vector<std::vector<N>> entries;
    const void* argp[4];
    // A single entry is repeated four times, enough for up to four channels. Longer lists are
    // passed as they are and must hold one entry for each channel.
    for (const auto& a : args) entries.push_back(a.size() == 1 ? std::vector<N>(4, a[0]) : a);
    for (size_t a = 0; a < entries.size(); ++a) argp[a] = entries[a].data();
    if (dst.empty()) dst.assign(in.size(), N{});
    // With one row the steps can be 0. The length of the input must be a multiple of the elements
    // a pixel, since the division drops a remainder.
    fn(in.data(), 0, dst.data(), 0, int32_t(in.size()) / info.elems, 1, argp, greater);
    return dst;
}

float F(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

const float kInf = INFINITY;
using V8 = std::vector<uint8_t>;
using V16 = std::vector<int16_t>;
using VF = std::vector<float>;

TEST_P(ImageThresholdTest, WorkedRows) {
    const int b = build();
    const float nan = F(kNaNPayload);
    // To the level.
    EXPECT_EQ(RunRow<uint8_t>(b, "primThresholdToLevelKernel8uC3", {{128}}, 0, {127, 200, 127}), (V8{128, 200, 128}));
    EXPECT_EQ(RunRow<uint8_t>(b, "primThresholdToLevelKernel8uC3", {{100}}, 1, {200, 0, 200}), (V8{100, 0, 100}));
    // The comparison has to be signed: read as unsigned, -1 would be 65535 and 300 would be kept.
    EXPECT_EQ(RunRow<int16_t>(b, "primThresholdToLevelKernel16sC3", {{-1}}, 1, {300, -300, 300}), (V16{-1, -300, -1}));
    EXPECT_EQ(RunRow<int16_t>(b, "primThresholdToLevelKernel16sC3", {{0}}, 0, {-5, -5, 7}), (V16{0, 0, 7}));
    // Float rows are compared through Bits, because == finds a NaN unequal to itself and -0 equal
    // to 0. The last element shows a NaN turning into the level.
    EXPECT_EQ(Bits(RunRow<float>(b, "primThresholdToLevelKernel32fC3", {{1.f}}, 1, {2, 1, 0.5f, kInf, -kInf, nan})),
              Bits(VF{1, 1, 0.5f, 1, -kInf, 1}));
    EXPECT_EQ(Bits(RunRow<float>(b, "primThresholdToLevelKernel32fC3", {{1.f}}, 0, {0.5f, 2, -kInf, kInf, nan, 1})),
              Bits(VF{1, 2, 1, kInf, 1, 1}));
    for (int32_t side : {0, 1}) {
        // Equal zeros take the level's sign on either side, as an equal element is replaced and
        // not kept.
        EXPECT_EQ(Bits(RunRow<float>(b, "primThresholdToLevelKernel32fC3", {{0.f}}, side, {-0.f, -0.f, -0.f})),
                  Bits(VF{0.f, 0.f, 0.f}));
        EXPECT_EQ(Bits(RunRow<float>(b, "primThresholdToLevelKernel32fC3", {{-0.f}}, side, {0.f, 0.f, 0.f})),
                  Bits(VF{-0.f, -0.f, -0.f}));
        // No comparison with a NaN level is true, so nothing is kept and the level's own bits fill
        // the row.
        EXPECT_EQ(Bits(RunRow<float>(b, "primThresholdToLevelKernel32fC3", {{nan}}, side, {1.f, -kInf, 0.f})),
                  Bits(VF{nan, nan, nan}));
    }
    // To a value.
    EXPECT_EQ(Bits(RunRow<float>(b, "primThresholdToValueKernel32fC3", {{1.f}, {9.f}}, 1, {2, 1, kInf, -kInf, nan, 1})),
              Bits(VF{9, 1, 9, -kInf, nan, 1}));
    EXPECT_EQ(
        Bits(RunRow<float>(b, "primThresholdToValueKernel32fC3", {{1.f}, {9.f}}, 0, {0.5f, 2, kInf, -kInf, nan, 1})),
        Bits(VF{9, 2, kInf, 9, 9, 1}));
    // A NaN level replaces nothing on the upper side, and on the lower side, in the next check, it
    // replaces everything.
    EXPECT_EQ(Bits(RunRow<float>(b, "primThresholdToValueKernel32fC3", {{nan}, {9.f}}, 1, {2, -kInf, -0.f})),
              Bits(VF{2, -kInf, -0.f}));
    EXPECT_EQ(Bits(RunRow<float>(b, "primThresholdToValueKernel32fC3", {{nan}, {9.f}}, 0, {2, -kInf, -0.f})),
              Bits(VF{9, 9, 9}));
    EXPECT_EQ(RunRow<int16_t>(b, "primThresholdToValueKernel16sC3", {{-1}, {0}}, 1, {-32768, -1, 0, 32767, 5, 5}),
              (V16{-32768, -1, 0, 0, 0, 0}));
    EXPECT_EQ(RunRow<int16_t>(b, "primThresholdToValueKernel16sC3", {{0}, {5}}, 0, {-32768, 32767, 0}),
              (V16{5, 32767, 0}));
    EXPECT_EQ(RunRow<int16_t>(b, "primThresholdToValueKernel16sC3", {{100}, {200}}, 1, {150, 100, 99}),
              (V16{200, 100, 99}));
    // Each channel uses its own level and value: 10 equals its level and stays, 21 exceeds 20 and
    // becomes 2, 29 is below 30 and stays, 255 exceeds 40 and becomes 4.
    EXPECT_EQ(
        RunRow<uint8_t>(b, "primThresholdToValueGTKernel8uC4", {{10, 20, 30, 40}, {1, 2, 3, 4}}, 1, {10, 21, 29, 255}),
        (V8{10, 2, 29, 4}));
    EXPECT_EQ(
        RunRow<uint8_t>(b, "primThresholdToValueLTKernel8uC4", {{10, 20, 30, 40}, {1, 2, 3, 4}}, 1, {9, 20, 31, 0}),
        (V8{1, 20, 31, 4}));
    // The alpha ends as 99, the destination's old value, not the source's 7. The value list has
    // three entries, none for the alpha.
    EXPECT_EQ(RunRow<uint8_t>(b, "primThresholdToValueKernel8uAC4", {{100}, {255, 0, 9}}, 1, {200, 50, 120, 7},
                              {1, 2, 3, 99}),
              (V8{255, 50, 9, 99}));
    EXPECT_EQ(RunRow<uint8_t>(b, "primThresholdToValueKernel8uAC4", {{100}, {255, 0, 9}}, 0, {200, 50, 120, 7},
                              {1, 2, 3, 99}),
              (V8{200, 0, 120, 99}));
    // Two-sided: levelGT, valueGT, levelLT, valueLT.
    EXPECT_EQ(RunRow<int16_t>(b, "primThresholdTwoSidedKernel16sC3", {{100}, {1000}, {-100}, {-1000}}, 1,
                              {-101, -100, 100, 101, -32768, 32767}),
              (V16{-1000, -100, 100, 1000, -1000, 1000}));
    // Elements equal to a level, 50 and 200, stay. One step outside, 49 and 201 take the lower and
    // the upper value.
    EXPECT_EQ(
        RunRow<uint8_t>(b, "primThresholdTwoSidedKernel8uC3", {{200}, {250}, {50}, {7}}, 1, {49, 50, 200, 201, 0, 255}),
        (V8{7, 50, 200, 250, 7, 250}));
    // 32f C3 and AC4 (whose destination alpha stays 7).
    for (const char* k : {"primThresholdTwoSidedKernel32fC3", "primThresholdTwoSidedKernel32fAC4"}) {
        const bool ac4 = std::string(k).find("AC4") != std::string::npos;
        // The added alpha of 7 lies above the upper level of 1, so a kernel that thresholded it
        // would write 1 in the first check and 5 in the second.
        auto row = [&](VF v) {
            if (ac4) v.push_back(7.f);
            return v;
        };
        // A NaN fails both tests and takes the lower value, while -0 counts as equal to the lower
        // level of 0 and keeps its sign.
        EXPECT_EQ(Bits(RunRow<float>(b, k, {{1.f}, {1.f}, {0.f}, {0.f}}, 1, row({nan, -0.f, nan}), row({3, 3, 3}))),
                  Bits(row({0.f, -0.f, 0.f})))
            << k;
        // A NaN levelLT: above levelGT the upper value, anything else the lower.
        EXPECT_EQ(Bits(RunRow<float>(b, k, {{1.f}, {5.f}, {nan}, {-5.f}}, 1, row({2.f, 0.5f, nan}), row({3, 3, 3}))),
                  Bits(row({5.f, -5.f, -5.f})))
            << k;
    }
    // Levels in the wrong order never mix the two values.
    EXPECT_EQ(RunRow<uint8_t>(b, "primThresholdTwoSidedKernel8uC3", {{100}, {0xF0}, {200}, {0x0F}}, 1, {150, 50, 250}),
              (V8{0xF0, 0x0F, 0xF0}));
    // 150 is above 100 and also below 200, and the upper value wins. The two values share no bits,
    // so a kernel that merged both masks would show 0x7F7F.
    EXPECT_EQ(
        RunRow<int16_t>(b, "primThresholdTwoSidedKernel16sC3", {{100}, {0x0F0F}, {200}, {0x7070}}, 1, {150, 50, 250}),
        (V16{0x0F0F, 0x7070, 0x0F0F}));
}

PRIM_INSTANTIATE_BUILDS(ImageThresholdTest);

}  // namespace
