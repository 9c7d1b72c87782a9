// Every constant-border family behind one calling form, by build, so that
// tables of cases can run over all of them.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "prims/prims.h"
#include "tests/support/prim_build_test.h"

// Wraps the twelve constant-border functions in one std::function signature with untyped pixel
// pointers and byte-wise values. ConstFamilies fills the table for one build: each entry casts the
// image pointers to the family's element type and passes the value on either as a pointer or as a
// scalar assembled from the bytes.
struct ConstFamily {
    std::string name;
    int32_t pixelBytes;
    // Where this is false a null value cannot reach the function, because it is turned into 0
    // first, so tests of null values must skip the entry.
    bool valueByPointer;
    // value: pixelBytes bytes, or null (only meaningful by pointer).
    std::function<PrimStatus(const void* src, int32_t srcStep, PrimSize srcSize, void* dst, int32_t dstStep,
                             PrimSize dstSize, int32_t top, int32_t left, const uint8_t* value)>
        call;
};

inline std::vector<ConstFamily> ConstFamilies(int build) {
    std::vector<ConstFamily> f;
    // Starting from 0 leaves the bytes above n clear: on a little-endian machine the bytes 0x34,
    // 0x12 with n = 2 give 0x1234.
    auto scalar = [](const uint8_t* v, int n) {
        int32_t x = 0;
        std::memcpy(&x, v, size_t(n));
        return x;
    };
// The text of conv is pasted into the lambda body, so its v is the lambda's own parameter and it
// is evaluated at each call, not when the table is built.
#define BYVALUE_(fam, T, P, conv)                                                                                      \
    f.push_back({#fam, P, false,                                                                                       \
                 [fn = PRIM_VARIANTS(fam)[build], scalar](const void* s, int32_t ss, PrimSize sz, void* d, int32_t ds, \
                                                          PrimSize dz, int32_t t, int32_t l, const uint8_t* v) {       \
                     return fn(static_cast<const T*>(s), ss, sz, static_cast<T*>(d), ds, dz, t, l, conv);              \
                 }})
#define BYPOINTER_(fam, T, P)                                                                                  \
    f.push_back({#fam, P, true,                                                                                \
                 [fn = PRIM_VARIANTS(fam)[build]](const void* s, int32_t ss, PrimSize sz, void* d, int32_t ds, \
                                                  PrimSize dz, int32_t t, int32_t l, const uint8_t* v) {       \
                     return fn(static_cast<const T*>(s), ss, sz, static_cast<T*>(d), ds, dz, t, l,             \
                               reinterpret_cast<const T*>(v));                                                 \
                 }})
    BYVALUE_(primBorderConst8uC1, uint8_t, 1, v ? v[0] : uint8_t(0));
    BYPOINTER_(primBorderConst8uC3, uint8_t, 3);
    BYPOINTER_(primBorderConst8uC4, uint8_t, 4);
    BYVALUE_(primBorderConst16uC1, uint16_t, 2, v ? scalar(v, 2) : 0);
    BYPOINTER_(primBorderConst16uC3, uint16_t, 6);
    BYPOINTER_(primBorderConst16uC4, uint16_t, 8);
    BYVALUE_(primBorderConst32sC1, int32_t, 4, v ? scalar(v, 4) : 0);
    BYPOINTER_(primBorderConst32sC3, int32_t, 12);
    BYPOINTER_(primBorderConst32sC4, int32_t, 16);
    // The float is filled by memcpy, so the four bytes arrive as a bit pattern and not as a
    // converted integer.
    BYVALUE_(primBorderConst32fC1, float, 4, [&] {
        float x = 0;
        if (v) std::memcpy(&x, v, 4);
        return x;
    }());
    BYPOINTER_(primBorderConst32fC3, float, 12);
    BYPOINTER_(primBorderConst32fC4, float, 16);
#undef BYVALUE_
#undef BYPOINTER_
    return f;
}
