// Numeric ids of the XMP layer's errors (the toolkit's numbering; exempi
// reports the same numbers negated).
#pragma once

#include <cstdint>

inline constexpr int32_t kXmpErrUnknown = 0;
inline constexpr int32_t kXmpErrBadParam = 4;
inline constexpr int32_t kXmpErrBadValue = 5;
inline constexpr int32_t kXmpErrEnforceFailure = 7;
inline constexpr int32_t kXmpErrUnimplemented = 8;
inline constexpr int32_t kXmpErrInternalFailure = 9;
inline constexpr int32_t kXmpErrExternalFailure = 11;
inline constexpr int32_t kXmpErrNoMemory = 15;
inline constexpr int32_t kXmpErrBadOptions = 103;
inline constexpr int32_t kXmpErrBadXml = 201;
inline constexpr int32_t kXmpErrFilePermission = 112;
// Ours, not the toolkit's: a packet the layer's own check refused
// (xmp_packet_check.h), never handed to the toolkit.
inline constexpr int32_t kXmpErrPacketRefused = 1000;
