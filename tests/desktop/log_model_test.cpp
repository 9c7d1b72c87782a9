/*
 * Checks what the log does with a line by its type: whether it is kept, which colour it gets and
 * whether the window is to open or come forward. append takes the only-errors mode and whether the
 * window is shown, and answers with an Outcome. The colours by type are then measured for contrast
 * against light, grey and dark backgrounds.
 */
#include <gtest/gtest.h>

#include "desktop/log_model.h"

TEST(LogModel, TypesKeepDropColourAndOpen) {
    const std::optional<LogColour> none;
    const LogColour green{64, 160, 28}, blue{0, 122, 204}, red{230, 0, 18};
    struct Case {
        int32_t type;
        bool onlyErrors;
        bool kept;
        std::optional<LogColour> colour;
        bool opens;
    };
    // The first six rows have the only-errors mode off, the last six on. With it on, types 3 and 4
    // alone are kept, and of these only 3 asks for the window. The unlisted type 7 is treated as
    // 0: kept without a colour, dropped in the mode.
    const Case cases[] = {
        {0, false, true, none, false}, {1, false, true, green, false}, {2, false, true, blue, false},
        {3, false, true, red, true},   {4, false, true, red, false},   {7, false, true, none, false},
        {0, true, false, none, false}, {1, true, false, none, false},  {2, true, false, none, false},
        {3, true, true, red, true},    {4, true, true, red, false},    {7, true, false, none, false},
    };
    for (const Case& c : cases) {
        LogModel log;
        const LogModel::Outcome out = log.append("line\n", c.type, c.onlyErrors, false);
        EXPECT_EQ(out.appended, c.kept) << c.type << " " << c.onlyErrors;
        EXPECT_EQ(out.openWindow, c.opens) << c.type << " " << c.onlyErrors;
        ASSERT_EQ(log.entries().size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(log.entries()[0].text, "line\n");
            EXPECT_EQ(log.entries()[0].colour, c.colour) << c.type;
        }
    }
}

TEST(LogModel, ErrorWhileShownBringsTheWindowForwardAndDroppedLinesStayDropped) {
    LogModel log;
    const LogModel::Outcome first = log.append("e1\n", 3, false, false);
    EXPECT_TRUE(first.openWindow);
    EXPECT_FALSE(first.raiseWindow);
    // The same type 3 line asks to raise a window already shown, and to open one that is not,
    // never both.
    const LogModel::Outcome second = log.append("e2\n", 3, false, true);
    EXPECT_FALSE(second.openWindow);
    EXPECT_TRUE(second.raiseWindow);
    EXPECT_FALSE(log.append("c\n", 4, false, true).raiseWindow);  // a cancellation does not
    EXPECT_FALSE(log.append("s\n", 1, false, true).raiseWindow);
    log.append("ok\n", 1, true, true);  // only errors: dropped
    log.append("p\n", 0, false, true);  // mode off again: nothing comes back
    // e1, e2, c, s and p: six lines were appended and one was dropped.
    ASSERT_EQ(log.entries().size(), 5u);
    EXPECT_EQ(log.entries()[4].text, "p\n");
    log.clear();
    log.append("last\n", 1, false, true);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].text, "last\n");
}

TEST(LogModel, EveryColouredLineReadsAtLeast4p5To1OnLightAndDarkBackgrounds) {
    const LogColour backgrounds[] = {{255, 255, 255}, {246, 245, 244}, {53, 53, 53},   {45, 45, 45},
                                     {30, 30, 30},    {0, 0, 0},       {128, 128, 128}};
    for (int32_t type : {1, 2, 3, 4}) {
        const LogColour own = *LogColourForType(type);
        for (const LogColour& background : backgrounds) {
            // On the grey of 128 white reaches only about 3.9:1 by the WCAG formula and black
            // about 5.3:1, so lightening alone cannot pass there.
            const LogColour shown = ReadableOn(own, background);
            EXPECT_GE(ContrastRatio(shown, background), 4.5) << "type " << type << " on " << int(background.red) << ","
                                                             << int(background.green) << "," << int(background.blue);
            // Still the type's colour: red stays red.
            if (type >= 3) {
                EXPECT_GT(shown.red, shown.green);
            }
        }
    }
    // Where the colour reads well it is kept.
    const LogColour red = *LogColourForType(3), white{255, 255, 255};
    EXPECT_GE(ContrastRatio(red, white), 4.5);
    EXPECT_EQ(ReadableOn(red, white), red);
    // The fixed red on a dark theme's background, as it was drawn before.
    EXPECT_LT(ContrastRatio(red, {45, 45, 45}), 4.5);
}
