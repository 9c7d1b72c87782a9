// Draws the two banner images at build time: a quill's stroke over a soft
// band, in a light and a dark version. Usage: make_banners OUTPUT_FOLDER
#include <wx/image.h>
#include <wx/init.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {
struct Palette {
    double top[3], bottom[3], ink[3], accent[3];
};

unsigned char Mix(double a, double b, double t) { return static_cast<unsigned char>(std::lround(a + (b - a) * t)); }

bool Draw(const Palette& p, const wxString& path) {
    const int w = 560, h = 96;
    wxImage image(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double t = static_cast<double>(y) / (h - 1);
            double c[3];
            for (int k = 0; k < 3; ++k) c[k] = p.top[k] + (p.bottom[k] - p.top[k]) * t;
            // The quill: a curved feather from lower left to upper right.
            const double u = (x - 40.0) / 90.0;
            if (u >= 0 && u <= 1) {
                const double spine = 80.0 - 64.0 * u - 10.0 * std::sin(u * 3.14159);
                const double halfWidth = 14.0 * std::sin(u * 3.14159) + 1.0;
                const double d = std::fabs(y - spine);
                if (d < halfWidth) {
                    const double s = d < 1.2 ? 1.0 : 0.55;
                    for (int k = 0; k < 3; ++k) c[k] = c[k] + (p.ink[k] - c[k]) * s;
                }
            }
            // A line of ink the quill has drawn.
            if (y >= 70 && y <= 73 && x >= 150 && x <= 520) {
                const double fade = 1.0 - (x - 150.0) / 420.0;
                for (int k = 0; k < 3; ++k) c[k] = c[k] + (p.accent[k] - c[k]) * fade;
            }
            image.SetRGB(x, y, Mix(c[0], c[0], 0), Mix(c[1], c[1], 0), Mix(c[2], c[2], 0));
        }
    }
    return image.SaveFile(path, wxBITMAP_TYPE_PNG);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_banners OUTPUT_FOLDER\n", stderr);
        return 2;
    }
    wxInitializer init;
    wxImage::AddHandler(new wxPNGHandler);
    const wxString folder = wxString::FromUTF8(argv[1]);
    const Palette light{{236, 242, 248}, {206, 220, 236}, {40, 56, 88}, {0, 122, 204}};
    const Palette dark{{38, 42, 50}, {22, 24, 30}, {214, 222, 236}, {90, 170, 240}};
    if (!Draw(light, folder + "/ZandrithQuillmarkBanner.png") ||
        !Draw(dark, folder + "/ZandrithQuillmarkBannerDark.png")) {
        std::fputs("make_banners: the images could not be written\n", stderr);
        return 1;
    }
    return 0;
}
