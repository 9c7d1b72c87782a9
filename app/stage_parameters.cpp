#include "app/stage_parameters.h"

#include <algorithm>

namespace {
struct IsoStep {
    uint32_t upTo;  // inclusive
    float value;
};

// Each table ends with the value for every ISO above its last bound.
constexpr IsoStep kIsoGain[] = {
    {200, 1.0f},   {280, 1.19f}, {400, 1.41f}, {560, 1.68f},   {800, 2.0f},   {1100, 2.38f},      {1600, 2.83f},
    {2200, 3.36f}, {3200, 4.0f}, {6400, 4.8f}, {12800, 5.76f}, {25600, 7.0f}, {UINT32_MAX, 8.0f},
};
constexpr IsoStep kColorRadius[] = {
    {100, 1.0f},  {200, 2.0f},  {400, 3.0f},   {800, 4.0f},    {1600, 5.0f},
    {3200, 6.0f}, {6400, 7.0f}, {12800, 9.0f}, {25600, 11.0f}, {UINT32_MAX, 13.0f},
};
constexpr IsoStep kStage2Scale[] = {
    {200, 0.2f}, {400, 0.4f}, {800, 0.6f}, {1600, 0.72f}, {3200, 0.864f}, {UINT32_MAX, 1.0f},
};

template <size_t N>
float Lookup(const IsoStep (&table)[N], uint32_t iso) {
    for (const IsoStep& step : table)
        if (iso <= step.upTo) return step.value;
    return table[N - 1].value;
}

// A product formed in double precision and rounded to single.
float DoubleProduct(float a, double b) { return static_cast<float>(static_cast<double>(a) * b); }
}  // namespace

StageParameters ComputeStageParameters(uint32_t iso, int32_t luminanceLevel, int32_t colorLevel) {
    StageParameters p{};
    const float g = Lookup(kIsoGain, iso);

    float base;
    if (iso <= 100)
        base = 0.5f;
    else if (iso <= 12799)
        base = 0.5f * g + 0.5f;
    else
        base = g;

    switch (luminanceLevel) {
        case 0:
        case 3: p.mLumaStrength = DoubleProduct(base, 0.1); break;
        case 2: p.mLumaStrength = DoubleProduct(base, 0.05); break;
        case 4: p.mLumaStrength = base * 0.25f; break;
        default: p.mLumaStrength = 0.0f; break;
    }

    const float c = std::max(g, 4.0f) * 1.33f;
    switch (colorLevel) {
        case 0:
        case 3: p.mColorStrength = DoubleProduct(c, 1.0 / 6.0); break;
        case 2: p.mColorStrength = DoubleProduct(c, 1.0 / 15.0); break;
        case 4: p.mColorStrength = DoubleProduct(c, 1.0 / 3.0); break;
        default: p.mColorStrength = 0.0f; break;
    }

    float radius = Lookup(kColorRadius, iso);
    if (colorLevel == 4)
        radius += 2.0f;
    else if (colorLevel == 2)
        radius = radius > 3.0f ? radius - 2.0f : 1.0f;
    p.mColorRadius = radius;

    const float q = Lookup(kStage2Scale, iso);
    switch (luminanceLevel) {
        case 0:
            p.mLumaStage2Weight = q * 0.66f;
            p.mLumaStage2NoiseFactor = 0.2f;
            break;
        case 2:
            p.mLumaStage2Weight = q * 0.5f;
            p.mLumaStage2NoiseFactor = 0.125f;
            break;
        case 3:
            p.mLumaStage2Weight = q * 0.75f;
            p.mLumaStage2NoiseFactor = 0.25f;
            break;
        case 4:
            p.mLumaStage2Weight = q;
            p.mLumaStage2NoiseFactor = 0.5f;
            break;
        default:
            p.mLumaStage2Weight = q;
            p.mLumaStage2NoiseFactor = 0.2f;
            break;
    }
    return p;
}
