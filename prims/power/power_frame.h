// The frame every power kernel runs in: argument checks, the floating-point
// environment set on entry and put back on exit, the walk over the vector in
// head, main steps and masked groups, and the hand-over of special lanes to
// the kernel's scalar routine with the hook and the status.
#pragma once

#include <cstdint>

#include "prims/core/prim_build.h"
#include "prims/core/prim_types.h"
#include "prims/power/power_kernels.h"
#include "prims/power/power_simd.h"

namespace PRIM_NS {
namespace {

constexpr bool kLazyX87 = PRIM_TARGET == PRIM_TARGET_AVX512;

// Every access is a compiler barrier, so no float operation moves across
// the set-up or the restore.
inline uint32_t ReadMxcsr() {
    uint32_t v;
    __asm__ volatile("stmxcsr %0" : "=m"(v) : : "memory");
    return v;
}
inline void LoadMxcsr(uint32_t v) { __asm__ volatile("ldmxcsr %0" : : "m"(v) : "memory"); }
inline uint16_t ReadX87() {
    uint16_t v;
    __asm__ volatile("fnstcw %0" : "=m"(v) : : "memory");
    return v;
}
inline void LoadX87(uint16_t v) { __asm__ volatile("fldcw %0" : : "m"(v) : "memory"); }
inline uint16_t ReadX87Status() {
    uint16_t v;
    __asm__ volatile("fnstsw %0" : "=m"(v) : : "memory");
    return v;
}
// fnclex costs tens of cycles, several times the status read, and the flags
// are almost always clear already.
inline void ClearX87Exceptions() {
    if (ReadX87Status() & 0x80FFu) __asm__ volatile("fnclex" : : : "memory");
}

class FpEnv {
public:
    // All exceptions masked, round to nearest, no flush-to-zero, denormals kept;
    // each word is written only when it differs.
    void Enter() {
        if constexpr (!kLazyX87) {
            x87_ = ReadX87();
            x87Checked_ = true;
            if ((x87_ & 0x3F) != 0x3F) {
                ClearX87Exceptions();
                LoadX87(uint16_t(x87_ | 0x3F));
                x87Changed_ = true;
            }
        }
        mxcsr_ = ReadMxcsr();
        if ((mxcsr_ & 0xFFC0) != 0x1F80) {
            LoadMxcsr((mxcsr_ & 0xFFFF003Fu) | 0x1F80u);
            mxcsrChanged_ = true;
        }
    }
    // The AVX-512 kernels touch the x87 unit only before their first scalar element.
    void BeforeScalar() {
        if constexpr (kLazyX87) {
            if (!x87Checked_) {
                x87Checked_ = true;
                x87Changed_ = primFpuMaskAllExceptions_avx512(&x87_, &scratch_) != 0;
            }
        }
    }
    // A caller whose MXCSR needed no change loses its sticky flags 0-4 (the
    // precision flag stays); one whose MXCSR was changed gets it back whole.
    void Exit() {
        ClearX87Exceptions();
        if (x87Changed_) LoadX87(x87_);
        if (mxcsrChanged_) {
            LoadMxcsr(mxcsr_);
        } else {
            const uint32_t now = ReadMxcsr();
            if (now & 0x1Fu) LoadMxcsr(now & ~0x1Fu);
        }
    }

private:
    uint32_t mxcsr_ = 0;
    uint16_t x87_ = 0;
    uint16_t scratch_ = 0;
    bool mxcsrChanged_ = false;
    bool x87Changed_ = false;
    bool x87Checked_ = false;
};

// The walk of one kernel: a head of masked groups up to the source's
// headAlign boundary (0: none), main steps of mainU vectors of mainW lanes,
// then masked groups of tailW lanes.
struct Loop {
    int headAlign;
    int mainW;
    int mainU;
    int tailW;
};

inline uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

template <class Op>
class Walker {
public:
    Walker(const Op& op, const float* src, float* dst, FpEnv& env, PrimPowHookContext* context)
        : op_(op), src_(src), dst_(dst), env_(env), context_(context) {}

    template <Loop L>
    void Run(int64_t n) {
        int64_t i = 0;
        if constexpr (L.headAlign != 0) {
            int64_t head = int64_t(((L.headAlign - (Addr(src_) & (L.headAlign - 1))) & (L.headAlign - 1)) >> 2);
            if (head > n) head = n;
            while (i < head) {
                const int g = int(head - i < L.tailW ? head - i : L.tailW);
                Group<L.tailW>(i, g);
                i += g;
            }
        }
        constexpr int64_t kStep = int64_t(L.mainW) * L.mainU;
        for (; n - i >= kStep; i += kStep) Step<L.mainW, L.mainU>(i);
        while (i < n) {
            const int g = int(n - i < L.tailW ? n - i : L.tailW);
            Group<L.tailW>(i, g);
            i += g;
        }
    }

    PrimStatus status() const { return status_; }

private:
    template <int W, int U>
    [[gnu::always_inline]] void Step(int64_t base) {
        using S = Simd<W>;
        typename S::F y[U];
        uint32_t special = 0;
#pragma GCC unroll 4
        for (int u = 0; u < U; ++u) {
            typename S::M m;
            y[u] = op_.template Compute<W>(S::Load(src_ + base + u * W), m);
            special |= S::Bits(m) << (u * W);
        }
        if (__builtin_expect(special != 0, 0)) {
            alignas(64) float ys[W * U];
#pragma GCC unroll 4
            for (int u = 0; u < U; ++u) S::Store(ys + u * W, y[u]);
            Replay(ys, W * U, special, base);
#pragma GCC unroll 4
            for (int u = 0; u < U; ++u) y[u] = S::Load(ys + u * W);
        }
#pragma GCC unroll 4
        for (int u = 0; u < U; ++u) S::Store(dst_ + base + u * W, y[u]);
    }

    template <int W>
    void Group(int64_t base, int g) {
        using S = Simd<W>;
        typename S::M m;
        typename S::F y = op_.template Compute<W>(S::LoadPartial(src_ + base, g), m);
        // Absent lanes are never stored, so they are never replayed either.
        const uint32_t special = S::Bits(m) & ((1u << g) - 1);
        if (special) {
            alignas(64) float ys[W];
            S::Store(ys, y);
            Replay(ys, g, special, base);
            y = S::Load(ys);
        }
        S::StorePartial(dst_ + base, y, g);
    }

    // Each flagged lane in increasing order through the scalar routine; a
    // non-zero code is stored, reported and read back. The group's inputs are
    // read before anything is written, so src == dst works.
    [[gnu::noinline]] void Replay(float* ys, int lanes, uint32_t special, int64_t base) {
        float xs[32];
        for (int l = 0; l < lanes; ++l) xs[l] = src_[base + l];
        env_.BeforeScalar();
        for (uint32_t bits = special; bits; bits &= bits - 1) {
            const int lane = __builtin_ctz(bits);
            const int32_t code = op_.Scalar(&xs[lane], &ys[lane]);
            if (code != 0) {
                const int64_t index = base + lane;
                dst_[index] = ys[lane];
                primPowHookNop(code, int32_t(index), src_, src_, dst_, dst_, context_);
                ys[lane] = dst_[index];
                status_ = code;
            }
        }
    }

    const Op& op_;
    const float* src_;
    float* dst_;
    FpEnv& env_;
    PrimPowHookContext* context_;
    PrimStatus status_ = kPrimOk;
};

// The whole frame of a kernel: checks first (length, then the pointers), then
// the environment around the walk.
template <Loop L, class Op>
PrimStatus RunKernel(Op op, const float* src, float* dst, int32_t length, PrimPowHookContext* context) {
    if (length < 1) return kPrimErrSize;
    if (!src || !dst) return kPrimErrNullPointer;
    FpEnv env;
    env.Enter();
    op.Prepare();
    Walker<Op> walker(op, src, dst, env, context);
    walker.template Run<L>(length);
    env.Exit();
    return walker.status();
}

}  // namespace
}  // namespace PRIM_NS
