// The icon as the build renders it for a panel or a file manager's list: a
// mark that stands out from its tile by the contrast text needs (4.5:1, as
// WCAG measures it), and at 16 and 24 pixels a tile to the edges, so that
// it reads beside the other programs' icons.
#include <gtest/gtest.h>
#include <wx/image.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "desktop/desktop_identity.h"
#include "desktop/resources.h"

namespace {
double Linear(unsigned char c) {
    const double v = c / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

struct Measure {
    double opaque = 0;    // the share of the pixels
    double contrast = 0;  // between the 10th and the 90th percentile of their luminance
};

Measure Of(const wxImage& image) {
    std::vector<double> luminance;
    for (int y = 0; y < image.GetHeight(); ++y)
        for (int x = 0; x < image.GetWidth(); ++x)
            if (!image.HasAlpha() || image.GetAlpha(x, y) >= 230)
                luminance.push_back(0.2126 * Linear(image.GetRed(x, y)) + 0.7152 * Linear(image.GetGreen(x, y)) +
                                    0.0722 * Linear(image.GetBlue(x, y)));
    Measure m;
    if (luminance.empty()) return m;
    std::sort(luminance.begin(), luminance.end());
    m.opaque = double(luminance.size()) / (image.GetWidth() * image.GetHeight());
    const double low = luminance[luminance.size() / 10], high = luminance[luminance.size() * 9 / 10];
    m.contrast = (high + 0.05) / (low + 0.05);
    return m;
}
}  // namespace

TEST(Icon, ItsMarkStandsOutAtEverySize) {
    wxImage::AddHandler(new wxPNGHandler);
    for (int size : kIconSizes) {
        SCOPED_TRACE(size);
        const wxString path = IconPath(kDesktopId, size);
        ASSERT_FALSE(path.empty());
        wxImage image;
        ASSERT_TRUE(image.LoadFile(path, wxBITMAP_TYPE_PNG));
        EXPECT_EQ(image.GetWidth(), size);
        EXPECT_EQ(image.GetHeight(), size);
        const Measure m = Of(image);
        std::printf("%3d px: opaque %.2f, contrast %.1f:1\n", size, m.opaque, m.contrast);
        EXPECT_GE(m.contrast, 4.5);
        EXPECT_GE(m.opaque, size <= 24 ? 0.9 : 0.75);
    }
}
