/*
 * Checks ComputeStageParameters, which turns an ISO value and the luma and colour levels into five
 * numbers for noise reduction. Most tests fill Row tables and pass them to ExpectRow, which
 * compares the results as text of six significant digits. The last test compares the floats bit
 * for bit instead, because a difference in rounding is too small to show in that text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "app/stage_parameters.h"

namespace {

// %g drops trailing zeros, so expected strings are written "1" or "0.2", and 0.88666666 prints as
// "0.886667".
std::string Printed(float v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
}

struct Row {
    uint32_t iso;
    int32_t luma, color;
    const char *strength, *colorStrength, *radius, *weight, *factor;
};

void ExpectRow(const Row& r) {
    const StageParameters p = ComputeStageParameters(r.iso, r.luma, r.color);
    const std::string where =
        "ISO " + std::to_string(r.iso) + " levels " + std::to_string(r.luma) + "," + std::to_string(r.color);
    EXPECT_EQ(Printed(p.mLumaStrength), r.strength) << where;
    EXPECT_EQ(Printed(p.mColorStrength), r.colorStrength) << where;
    EXPECT_EQ(Printed(p.mColorRadius), r.radius) << where;
    EXPECT_EQ(Printed(p.mLumaStage2Weight), r.weight) << where;
    EXPECT_EQ(Printed(p.mLumaStage2NoiseFactor), r.factor) << where;
}

// Rows at ISO 800 show what the level alone does: going from 4 to 2 divides both strengths by
// five, 0.375 to 0.075 and 1.77333 to 0.354667, and takes the radius from 6 to 2.
TEST(StageParametersTest, TheTableToItsPrintedDigits) {
    const Row rows[] = {
        {100, 0, 0, "0.05", "0.886667", "1", "0.132", "0.2"},
        {200, 0, 0, "0.1", "0.886667", "2", "0.132", "0.2"},
        {300, 2, 2, "0.06025", "0.354667", "1", "0.2", "0.125"},
        {800, 4, 4, "0.375", "1.77333", "6", "0.6", "0.5"},
        {800, 2, 2, "0.075", "0.354667", "2", "0.3", "0.125"},
        {3200, 0, 0, "0.25", "0.886667", "6", "0.57024", "0.2"},
        {12799, 0, 0, "0.338", "1.2768", "9", "0.66", "0.2"},
        {12800, 0, 0, "0.576", "1.2768", "9", "0.66", "0.2"},
        {51200, 0, 0, "0.8", "1.77333", "13", "0.66", "0.2"},
    };
    for (const Row& r : rows) ExpectRow(r);
}

// ISO 100 still gets the lower step and 101 the next, and likewise 25600 and 25601. At 12800 the
// new luma strength already holds at the number itself: 0.338 at 12799 becomes 0.576.
TEST(StageParametersTest, IsoBoundariesAreInclusiveUpperBounds) {
    const Row rows[] = {
        {100, 0, 0, "0.05", "0.886667", "1", "0.132", "0.2"},
        {101, 0, 0, "0.1", "0.886667", "2", "0.132", "0.2"},  // base 0.5 g + 0.5
        {12799, 3, 3, "0.338", "1.2768", "9", "0.75", "0.25"},
        {12800, 3, 3, "0.576", "1.2768", "9", "0.75", "0.25"},  // base jumps to g
        {25600, 0, 0, "0.7", "1.55167", "11", "0.66", "0.2"},
        {25601, 0, 0, "0.8", "1.77333", "13", "0.66", "0.2"},
        {3200, 4, 2, "0.625", "0.354667", "4", "0.864", "0.5"},  // radius 6 - 2
        {3201, 4, 4, "0.725", "2.128", "9", "1", "0.5"},         // colour follows g above 3200
    };
    for (const Row& r : rows) ExpectRow(r);
}

// Only the strengths drop to 0 here; radius and stage 2 weight still follow the ISO.
TEST(StageParametersTest, OffAndUnknownLevelsGiveNoStrength) {
    for (int32_t level : {1, 5, -1}) {
        const Row rows[] = {
            {100, level, level, "0", "0", "1", "0.2", "0.2"},
            {800, level, level, "0", "0", "4", "0.6", "0.2"},
            {51200, level, level, "0", "0", "13", "1", "0.2"},
        };
        for (const Row& r : rows) ExpectRow(r);
    }
}

TEST(StageParametersTest, ProductsWithNonPowerOfTwoFactorsAreRoundedFromDouble) {
    // Each expected bit pattern is the double product rounded once; the
    // single-precision product lands one unit higher.
    struct Case {
        uint32_t iso;
        int32_t level;
        bool luma;  // else colour
        float expected;
    };
    const Case cases[] = {
        {1100, 0, true, 0x1.5a1cacp-3f},   {1100, 2, true, 0x1.5a1cacp-4f}, {12799, 0, true, 0x1.5a1cacp-2f},
        {12799, 0, false, 0x1.46dc5ep+0f}, {100, 2, false, 0x1.6b2dbep-2f}, {6400, 4, false, 0x1.10624ep+1f},
    };
    for (const Case& c : cases) {
        const StageParameters p = ComputeStageParameters(c.iso, c.level, c.level);
        // EXPECT_EQ compares floats exactly. EXPECT_FLOAT_EQ accepts a few units in the last place
        // and would pass the single-precision product too.
        EXPECT_EQ(c.luma ? p.mLumaStrength : p.mColorStrength, c.expected) << "ISO " << c.iso << " level " << c.level;
    }
}

}  // namespace
