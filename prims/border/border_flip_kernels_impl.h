// Row kernels of the SSSE3 build's flips: the byte-range exchange, reverse
// copies and two-ended exchanges of 4-, 8- and 16-byte elements, and the
// forward row copy. Each picks its path by the alignment of its pointers; a
// path that stores non-temporally ends with one store fence. SSE2 moves only.
#pragma once

#include "prims/core/prim_build.h"

#if PRIM_TARGET == PRIM_TARGET_SSSE3

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "prims/border/prim_border_flip.h"

namespace PRIM_NS {
namespace flip_kernels {

// Moves and exchanges the bytes of single rows for the flips, forward or in reverse element order.
// The reversing kernels take one pointer to the start of a range and one just past the end of
// another, and walk them in opposite directions. Each exported function tests alignment first,
// runs the widest loop that alignment allows and finishes the rest in smaller pieces. The small
// helpers do the loads, stores and reorderings, and leave alignment to their callers.
static inline uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The N bytes are read into a local array before any is written, and neither pointer needs
// alignment.
template <int N>
static inline void Move(uint8_t* d, const uint8_t* s) {
    uint8_t v[N];
    std::memcpy(v, s, N);
    std::memcpy(d, v, N);
}

// Exchanges N bytes: both sides loaded before either is stored.
template <int N>
static inline void Exchange(uint8_t* a, uint8_t* b) {
    uint8_t x[N], y[N];
    std::memcpy(x, a, N);
    std::memcpy(y, b, N);
    std::memcpy(a, y, N);
    std::memcpy(b, x, N);
}

static inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64((const __m128i*)p); }
// This load and the two stores below fault on an address that is not a multiple of 16, whereas
// Load8 takes any address.
static inline __m128i LoadA(const uint8_t* p) { return _mm_load_si128((const __m128i*)p); }
static inline void StoreA(uint8_t* p, __m128i v) { _mm_store_si128((__m128i*)p, v); }
static inline void Stream(uint8_t* p, __m128i v) { _mm_stream_si128((__m128i*)p, v); }
// Streams one 4-byte element, which serves the places where a 16-byte store would not be aligned.
// The source is read through memcpy and may lie anywhere.
static inline void Stream4(uint8_t* p, const uint8_t* s) {
    int v;
    std::memcpy(&v, s, 4);
    _mm_stream_si32((int*)p, v);
}
// The two 4-byte elements of each 8-byte half exchange places.
static inline __m128i SwapPairs32(__m128i v) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x4E), 0x4E); }
// Two 8-byte loads, the one at the higher address as the low half.
static inline __m128i Join(const uint8_t* low, const uint8_t* high) {
    return _mm_unpacklo_epi64(Load8(high), Load8(low));
}
// Exchanges the two 4-byte elements held in a word: 0x1111111122222222 becomes 0x2222222211111111.
static inline uint64_t Rotate32(uint64_t v) { return (v >> 32) | (v << 32); }

// Sixteen 4-byte elements from s, reversed, ending at e.
template <bool NT>
static inline void Reverse32Block(const uint8_t* s, uint8_t* e) {
    for (int j = 0; j < 4; ++j) {
        // For elements 0 1 2 3, Join gives 2 3 0 1 in memory order and SwapPairs32 turns that into
        // 3 2 1 0.
        const __m128i v = SwapPairs32(Join(s + 16 * j, s + 16 * j + 8));
        if (NT)
            Stream(e - 16 * (j + 1), v);
        else
            StoreA(e - 16 * (j + 1), v);
    }
}

// Eight 8-byte elements from s, reversed, ending at e.
template <bool NT>
static inline void Reverse64Block(const uint8_t* s, uint8_t* e) {
    for (int j = 0; j < 4; ++j) {
        // With two 8-byte elements to a vector, Join alone reverses them.
        const __m128i v = Join(s + 16 * j, s + 16 * j + 8);
        if (NT)
            Stream(e - 16 * (j + 1), v);
        else
            StoreA(e - 16 * (j + 1), v);
    }
}

}  // namespace flip_kernels
}  // namespace PRIM_NS

extern "C" {

void primSwapBytes_ssse3(void* first, void* second, uint32_t count) {
    using namespace PRIM_NS::flip_kernels;
    uint8_t* a = static_cast<uint8_t*>(first);
    uint8_t* b = static_cast<uint8_t*>(second);
    uint64_t n = count;
    // An empty range must leave here, because the loop below lowers n before testing it and a zero
    // would wrap.
    if (n == 0) return;
    // Single bytes are exchanged until b reaches a 16-byte boundary.
    for (; Addr(b) & 15; ++a, ++b) {
        Exchange<1>(a, b);
        if (--n == 0) return;
    }
    const uintptr_t at = Addr(a);
    // With b aligned, the low bits of a decide the widest exchange to start with. If a ends in 4
    // or 12 modulo 16, the stage is 8, made of two 4-byte exchanges. Only the 32-byte stage uses
    // aligned vectors, so it needs a on a 16-byte boundary too.
    int stage = (at & 15) == 0 ? 32 : (at & 15) == 8 ? 16 : (at & 7) == 4 ? 8 : (at & 3) == 2 ? 4 : 2;
    // Each stage leaves less than its own size to the next. 45 bytes from stage 32 go as 32, 8 and
    // 4, and the last byte is exchanged after the loop.
    for (; stage >= 2; stage /= 2) {
        for (; n >= uint64_t(stage); a += stage, b += stage, n -= uint64_t(stage)) {
            switch (stage) {
                case 32:
                    for (int h = 0; h < 32; h += 16) {
                        const __m128i x = LoadA(a + h), y = LoadA(b + h);
                        StoreA(a + h, y);
                        StoreA(b + h, x);
                    }
                    break;
                case 16: Exchange<8>(a, b), Exchange<8>(a + 8, b + 8); break;
                case 8: Exchange<4>(a, b), Exchange<4>(a + 4, b + 4); break;
                case 4: Exchange<2>(a, b), Exchange<2>(a + 2, b + 2); break;
                default: Exchange<1>(a, b), Exchange<1>(a + 1, b + 1); break;
            }
        }
    }
    if (n) Exchange<1>(a, b);
}

void primReverseCopy32_ssse3(const void* src, void* dstEnd, uint32_t count, uint32_t nonTemporal) {
    using namespace PRIM_NS::flip_kernels;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint8_t* e = static_cast<uint8_t*>(dstEnd);
    uint64_t n = count;
    // Neither kind of streaming store is used when e is off a 4-byte boundary. Nothing is streamed
    // on this path even if asked for, so it needs no fence.
    if (Addr(e) & 3) {
        for (; n; --n, s += 4, e -= 4) Move<4>(e - 4, s);
        return;
    }
    if (nonTemporal) {
        if ((Addr(e) & 15) == 0)
            for (; n >= 16; n -= 16, s += 64, e -= 64) Reverse32Block<true>(s, e);
        for (; n; --n, s += 4, e -= 4) Stream4(e - 4, s);
        _mm_sfence();
        return;
    }
    // The plain blocks ask for an 8-byte boundary at s as well as an aligned e; otherwise the
    // elements go one by one. A count of 35 makes two blocks and three single elements.
    if ((Addr(e) & 15) == 0 && (Addr(s) & 7) == 0)
        for (; n >= 16; n -= 16, s += 64, e -= 64) Reverse32Block<false>(s, e);
    for (; n; --n, s += 4, e -= 4) Move<4>(e - 4, s);
}

void primReverseCopy64_ssse3(const void* src, void* dstEnd, uint32_t count, uint32_t nonTemporal) {
    using namespace PRIM_NS::flip_kernels;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint8_t* e = static_cast<uint8_t*>(dstEnd);
    uint64_t n = count;
    // The lead element below is moved without looking at n, so a zero count must not get that far.
    if (n == 0) return;
    if (Addr(e) & 7) {
        for (; n; --n, s += 8, e -= 8) Move<8>(e - 8, s);
        return;
    }
    // An element is streamed as two 4-byte halves in their own order, since e may be only 8-byte
    // aligned here.
    auto one = [&] {
        if (nonTemporal)
            Stream4(e - 8, s), Stream4(e - 4, s + 4);
        else
            Move<8>(e - 8, s);
        s += 8, e -= 8, --n;
    };
    // As e is a multiple of 8, one element is enough to bring it to a 16-byte boundary for the
    // blocks.
    if (Addr(e) & 15) one();
    for (; n >= 8; n -= 8, s += 64, e -= 64) {
        if (nonTemporal)
            Reverse64Block<true>(s, e);
        else
            Reverse64Block<false>(s, e);
    }
    while (n) one();
    if (nonTemporal) _mm_sfence();
}

void primReverseCopy128_ssse3(const void* src, void* dstEnd, uint32_t count, uint32_t nonTemporal) {
    using namespace PRIM_NS::flip_kernels;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint8_t* e = static_cast<uint8_t*>(dstEnd);
    uint64_t n = count;
    // Both pointers must be aligned for the vector loops. Otherwise each element moves in four
    // plain 4-byte pieces, with nothing streamed and no fence.
    if ((Addr(s) | Addr(e)) & 15) {
        for (; n; --n, s += 16, e -= 16)
            for (int q = 0; q < 16; q += 4) Move<4>(e - 16 + q, s + q);
        return;
    }
    for (; n >= 8; n -= 8, s += 128, e -= 128)
        for (int j = 0; j < 8; ++j) {
            const __m128i v = LoadA(s + 16 * j);
            if (nonTemporal)
                Stream(e - 16 * (j + 1), v);
            else
                StoreA(e - 16 * (j + 1), v);
        }
    for (; n; --n, s += 16, e -= 16) {
        if (nonTemporal)
            Stream(e - 16, LoadA(s));
        else
            for (int q = 0; q < 16; q += 4) Move<4>(e - 16 + q, s + q);
    }
    if (nonTemporal) _mm_sfence();
}

void primReverseInPlace32_ssse3(void* front, void* end, uint32_t pairs) {
    using namespace PRIM_NS::flip_kernels;
    uint8_t* f = static_cast<uint8_t*>(front);
    uint8_t* e = static_cast<uint8_t*>(end);
    uint64_t n = pairs;
    if (n == 0) return;
    if (((Addr(f) | Addr(e)) & 7) == 0) {
        // Both pointers are multiples of 8 but not both of 16, so the exchange uses 8-byte words.
        // Each word holds two elements, and Rotate32 reverses them inside it while the words
        // change ends.
        if ((Addr(f) & 15) || (Addr(e) & 15)) {
            for (; n >= 8; n -= 8, f += 32, e -= 32) {
                uint64_t F[4], B[4];
                for (int m = 0; m < 4; ++m) {
                    std::memcpy(&F[m], f + 8 * m, 8);
                    std::memcpy(&B[m], e - 8 * (m + 1), 8);
                }
                for (int m = 0; m < 4; ++m) {
                    const uint64_t x = Rotate32(F[m]), y = Rotate32(B[m]);
                    std::memcpy(e - 8 * (m + 1), &x, 8);
                    std::memcpy(f + 8 * m, &y, 8);
                }
            }
        } else {
            // All four vectors are built before the first store, since each end is overwritten
            // with the other's elements.
            for (; n >= 8; n -= 8, f += 32, e -= 32) {
                const __m128i f0 = SwapPairs32(Join(f, f + 8)), f1 = SwapPairs32(Join(f + 16, f + 24));
                const __m128i b0 = SwapPairs32(Join(e - 16, e - 8)), b1 = SwapPairs32(Join(e - 32, e - 24));
                StoreA(e - 16, f0);
                StoreA(e - 32, f1);
                StoreA(f, b0);
                StoreA(f + 16, b1);
            }
        }
    }
    for (; n; --n, f += 4, e -= 4) Exchange<4>(f, e - 4);
}

void primReverseInPlace64_ssse3(void* front, void* end, uint32_t pairs) {
    using namespace PRIM_NS::flip_kernels;
    uint8_t* f = static_cast<uint8_t*>(front);
    uint8_t* e = static_cast<uint8_t*>(end);
    uint64_t n = pairs;
    if (n == 0) return;
    // Front and end not congruent mod 8 (an odd row step) take the pair-by-pair
    // path, which needs no alignment of either.
    if ((Addr(e) & 7) == 0 && ((Addr(f) - Addr(e)) & 7) == 0) {
        if ((Addr(f) & 15) || (Addr(e) & 15)) {
            // The front words are saved first, then each back word is read just before its place
            // is overwritten. The front is filled last, from B.
            for (; n >= 4; n -= 4, f += 32, e -= 32) {
                uint64_t F[4];
                for (int m = 0; m < 4; ++m) std::memcpy(&F[m], f + 8 * m, 8);
                uint64_t B[4];
                for (int m = 0; m < 4; ++m) {
                    std::memcpy(&B[m], e - 8 * (m + 1), 8);
                    std::memcpy(e - 8 * (m + 1), &F[m], 8);
                }
                for (int m = 0; m < 4; ++m) std::memcpy(f + 8 * m, &B[m], 8);
            }
        } else {
            for (; n >= 4; n -= 4, f += 32, e -= 32) {
                const __m128i f0 = Join(f, f + 8), f1 = Join(f + 16, f + 24);
                const __m128i b0 = Join(e - 16, e - 8), b1 = Join(e - 32, e - 24);
                StoreA(e - 16, f0);
                StoreA(e - 32, f1);
                StoreA(f, b0);
                StoreA(f + 16, b1);
            }
        }
    }
    for (; n; --n, f += 8, e -= 8)
        for (int q = 0; q < 8; q += 2) Exchange<2>(f + q, e - 8 + q);
}

void primReverseInPlace128_ssse3(void* front, void* end, uint32_t pairs) {
    using namespace PRIM_NS::flip_kernels;
    uint8_t* f = static_cast<uint8_t*>(front);
    uint8_t* e = static_cast<uint8_t*>(end);
    uint64_t n = pairs;
    // If e is aligned and the distance between the pointers is a multiple of 16, f is aligned too,
    // as LoadA and StoreA require.
    if ((Addr(e) & 15) == 0 && ((Addr(f) - Addr(e)) & 15) == 0) {
        for (; n >= 8; n -= 8, f += 128, e -= 128)
            for (int m = 0; m < 8; ++m) {
                const __m128i x = LoadA(f + 16 * m), y = LoadA(e - 16 * (m + 1));
                StoreA(e - 16 * (m + 1), x);
                StoreA(f + 16 * m, y);
            }
    }
    for (; n; --n, f += 16, e -= 16)
        for (int q = 0; q < 16; q += 4) Exchange<4>(f + q, e - 16 + q);
}

void primRowCopyStream_ssse3(const void* src, void* dst, uint32_t count, uint32_t nonTemporal) {
    using namespace PRIM_NS::flip_kernels;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    uint8_t* d = static_cast<uint8_t*>(dst);
    uint64_t n = count;
    // Copies the last n modulo 16 bytes by the bits of n, so larger multiples of 16 must already
    // be done. 13 bytes go as 8, 4 and 1.
    auto tail = [&] {
        if (n & 8) Move<8>(d, s), s += 8, d += 8;
        if (n & 4) Move<4>(d, s), s += 4, d += 4;
        for (uint64_t i = n & 3; i-- > 0;) d[i] = s[i];
    };
    auto halves = [](const uint8_t* p) { return _mm_unpacklo_epi64(Load8(p), Load8(p + 8)); };
    // Short rows leave here because the alignment steps below can take up to 1 + 2 + 4 + 8 = 15
    // bytes without checking n.
    if (n < 16) {
        tail();
        return;
    }
    // Each test sees the d that the step before it moved. An address ending in 3 modulo 16 takes
    // 1, 4 and 8 bytes and arrives at the boundary after 13.
    if (Addr(d) & 1) Move<1>(d, s), s += 1, d += 1, n -= 1;
    if (Addr(d) & 2) Move<2>(d, s), s += 2, d += 2, n -= 2;
    if (Addr(d) & 4) Move<4>(d, s), s += 4, d += 4, n -= 4;
    if (Addr(d) & 8) Move<8>(d, s), s += 8, d += 8, n -= 8;
    if (n >= 128) {
        if (nonTemporal) {
            // Plain stores bring d to a 64-byte boundary, so streaming starts on a full cache
            // line. That takes at most 48 bytes, and n is at least 128, so it cannot run out.
            for (; Addr(d) & 63; s += 16, d += 16, n -= 16) StoreA(d, halves(s));
            for (; n >= 16; s += 16, d += 16, n -= 16) Stream(d, halves(s));
            _mm_sfence();
            tail();
            return;
        }
        if ((Addr(s) & 15) == 0) {
            for (; n >= 128; s += 128, d += 128, n -= 128) {
                __m128i v[8];
                for (int j = 0; j < 8; ++j) v[j] = LoadA(s + 16 * j);
                for (int j = 0; j < 8; ++j) StoreA(d + 16 * j, v[j]);
            }
        } else {
            for (; n >= 128; s += 128, d += 128, n -= 128) {
                __m128i v[8];
                for (int j = 0; j < 8; ++j) v[j] = halves(s + 16 * j);
                for (int j = 0; j < 8; ++j) StoreA(d + 16 * j, v[j]);
            }
        }
    }
    // Fewer than 128 bytes remain, so each piece occurs at most once. 100 bytes go as 64 and 32,
    // and tail copies the last 4.
    for (int piece = 64; piece >= 16; piece /= 2) {
        if (n & uint64_t(piece)) {
            for (int j = 0; j < piece; j += 16) StoreA(d + j, halves(s + j));
            s += piece, d += piece, n -= uint64_t(piece);
        }
        if (n == 0) return;
    }
    tail();
}

}  // extern "C"

#endif
