// The image of the DNG output tests: a 600 × 400 region of the EOS 30D's
// real sensor data, written as a CR2 of the EOS 6D at ISO 100, loaded and
// demosaiced as a conversion would, and brought to an output depth as the
// bit-depth stage does.
#pragma once

#include <cstdint>
#include <string>

#include "core/raw_image_context.h"
#include "core/status_codes.h"

inline constexpr uint32_t kFixtureWidth = 600;
inline constexpr uint32_t kFixtureHeight = 400;

// False without the 30D file.
bool HaveFixtureImage();

// The CR2 the fixture loads from (written once per process).
const std::string& FixtureCr2Path();

// Loads and demosaics the fixture into a fresh context; the makernote is
// kept. With bits below 16 the bit-depth stage then converts it (which at
// 11 bits or fewer records its logarithmic curve). 0 on success.
StatusCode LoadFixtureImage(RawImageContext& context, uint32_t bits = 16);
