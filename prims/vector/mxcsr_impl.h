// Reading and loading MXCSR inside the per-build units. Both are compiler
// barriers for memory, so loads after an entry switch and stores before a
// restore stay on their side of it.
#pragma once

#include <cstdint>

#include "prims/core/prim_build.h"

namespace PRIM_NS {
namespace {

inline uint32_t CsrRead() {
    uint32_t v;
    __asm__ volatile("stmxcsr %0" : "=m"(v) : : "memory");
    return v;
}
inline void CsrLoad(uint32_t v) { __asm__ volatile("ldmxcsr %0" : : "m"(v) : "memory"); }

constexpr uint32_t kCsrMasks = 0x1F80;
constexpr uint32_t kCsrPrecisionFlag = 0x0020;

// Every exception masked for the work when the caller left one unmasked, the
// flags other than precision cleared; returns the caller's word.
inline uint32_t CsrMaskAll() {
    const uint32_t saved = CsrRead();
    if ((saved & kCsrMasks) != kCsrMasks) CsrLoad((saved | kCsrMasks) & ~0x1Fu);
    return saved;
}
// The caller's control bits with its invalid and divide-by-zero flags; the
// denormal, overflow, underflow and precision flags as the work left them.
inline void CsrRestoreMasked(uint32_t saved) {
    const uint32_t now = CsrRead();
    if ((now ^ saved) & ~kCsrPrecisionFlag) CsrLoad((saved & 0xFFC5u) | (now & 0x003Au));
}

}  // namespace
}  // namespace PRIM_NS

namespace PRIM_NS {
namespace {

// A control word of the kernel's own for work whose results must not depend
// on the caller's: every exception masked, the given rounding control (to
// nearest by default), no DAZ or FTZ, the caller's flags kept. Returns the
// caller's word.
inline uint32_t CsrEnterOwn(uint32_t rounding = 0) {
    const uint32_t saved = CsrRead();
    const uint32_t work = kCsrMasks | rounding | (saved & 0x3Fu);
    if (work != saved) CsrLoad(work);
    return saved;
}
// The caller's word back whenever anything but the precision, underflow and
// denormal flags differs: every control bit and the invalid flag as at entry.
inline void CsrLeaveOwn(uint32_t saved) {
    if ((CsrRead() ^ saved) & ~0x32u) CsrLoad(saved);
}

}  // namespace
}  // namespace PRIM_NS
