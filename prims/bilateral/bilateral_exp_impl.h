// The exponential of the wide kernels: a degree-5 polynomial on the reduced
// argument scaled by 2^n for every lane, and a scalar routine with its own
// polynomial for the lanes beyond +-87.3365402 (infinities and NaN too).
// The fused builds fuse the shifted product, both reduction steps and the
// polynomial; the lane routine fuses only its polynomial there.
#pragma once

#include "prims/bilateral/bilateral_vec_impl.h"

namespace PRIM_NS {
namespace bilateral {

static PrimStatus ExpLane(const float* px, float* out) {
    const float x = *px;
    const uint32_t b = Bits32(x);
    if ((b & 0x7f800000u) == 0x7f800000u) {
        *out = b == 0xff800000u ? 0.0f : x * x;
        return kPrimOk;
    }
    if (x > Float32(kLaneOverflowBits)) {
        *out = Opaque(Float32(0x7f7fffffu)) * Opaque(Float32(0x7f7fffffu));
        return 3;
    }
    if (x < Float32(kLaneUnderflowBits)) {
        *out = Opaque(Float32(1u)) * Opaque(Float32(1u));
        return 4;
    }
    const float t = x * Float32(kLog2eBits);
    const float s = t + Float32(kShifterBits);
    const int32_t n = int16_t(Bits32(s) & 0xffffu);
    const float k = s - Float32(kShifterBits);
    const float f = (x - k * Float32(kLn2HiBits)) - k * Float32(kLn2LoBits);
    float p = Build::MulAdd(f, Float32(kLaneC5), Float32(kLaneC4));
    p = Build::MulAdd(f, p, Float32(kLaneC3));
    p = Build::MulAdd(f, p, Float32(kLaneC2));
    p = Build::MulAdd(f, p, Float32(kLaneC10));
    p = Build::MulAdd(f, p, Float32(kLaneC10));
    if (x >= Float32(kLaneSubnormalBits)) {
        if (n + 127 >= 0 && n + 127 <= 254)
            *out = p * Float32(uint32_t(n + 127) << 23);
        else
            *out = (p * Float32(uint32_t(127 + 127) << 23)) * 2.0f;
        return kPrimOk;
    }
    // Scaled up first so that the subnormal result is rounded once.
    *out = (p * Float32(uint32_t(n + 60 + 127) << 23)) * Float32(uint32_t(-60 + 127) << 23);
    return 4;
}

static inline V::T ExpVec(V::T x) {
    const V::T s = V::MulAdd(x, V::Set(Float32(kLog2eBits)), V::Set(Float32(kShifterBits)));
    const V::T k = V::Sub(s, V::Set(Float32(kShifterBits)));
    V::T f = V::NegMulAdd(k, V::Set(Float32(kLn2HiBits)), x);
    f = V::NegMulAdd(k, V::Set(Float32(kLn2LoBits)), f);
    V::T p = V::MulAdd(f, V::Set(Float32(kVecC5)), V::Set(Float32(kVecC4)));
    p = V::MulAdd(f, p, V::Set(Float32(kVecC3)));
    p = V::MulAdd(f, p, V::Set(Float32(kVecC2)));
    p = V::MulAdd(f, p, V::Set(Float32(kVecC1)));
    p = V::MulAdd(f, p, V::Set(Float32(kVecC0)));
    V::T r = V::ScaleByPow2(p, s);
    const int above = V::AboveMask(x, Float32(kVecLimitBits));
    if (__builtin_expect(above != 0, 0)) {
        alignas(32) float xs[V::kLanes], rs[V::kLanes];
        V::Store(xs, x);
        V::Store(rs, r);
        for (int i = 0; i < V::kLanes; ++i)
            if (above & (1 << i)) ExpLane(xs + i, rs + i);
        r = V::Load(rs);
    }
    return r;
}

// The value weight of every lane: exp((d x d) x kv) above the cut-off,
// exactly 0 at or below it and for NaN exponents.
static inline V::T ValueWeight(V::T d, V::T kv) {
    const V::T e = V::Mul(V::Mul(d, d), kv);
    const V::T keep = V::Greater(e, V::Set(kCutOff));
    return V::And(ExpVec(V::And(e, keep)), keep);
}

}  // namespace bilateral
}  // namespace PRIM_NS

extern "C" PrimStatus PRIM_FN(primBilateralExpLane32f)(const float* x, float* result) {
    return PRIM_NS::bilateral::ExpLane(x, result);
}

extern "C" PRIM_NS::bilateral::V::T PRIM_FN(primBilateralExpVec32f)(PRIM_NS::bilateral::V::T x) {
    return PRIM_NS::bilateral::ExpVec(x);
}

extern "C" void PRIM_FN(primBilateralExpVecLanes32f)(const float* x, float* result) {
    using namespace PRIM_NS::bilateral;
    V::Store(result, ExpVec(V::Load(x)));
}
