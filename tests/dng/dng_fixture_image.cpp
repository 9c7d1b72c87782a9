/*
 * Writes a synthetic CR2 on first use, then runs the loading stages on it for each caller's
 * context. The path and its file are shared by the whole process, while the image lives in the
 * context passed in.
 */
#include "tests/dng/dng_fixture_image.h"

#include <mutex>

#include "raw/raw_loader.h"
#include "stages/demosaic.h"
#include "stages/float_planes.h"
#include "stages/output_bit_depth.h"
#include "tests/fixtures/fixture_support.h"

bool HaveFixtureImage() { return HaveSampleCr2(); }

const std::string& FixtureCr2Path() {
    static TempFile file("IMG_0600.CR2");
    static std::once_flag written;
    std::call_once(written, [] {
        const Cr2Body* body = FindCr2Body("EOS 6D");
        // Returning here still spends the once flag, so later calls hand out the path without
        // another attempt to write.
        if (!body) return;
        // Borders that leave exactly the fixture's size inside them.
        Cr2Spec spec = SpecForBody(*body, TestMosaic(kFixtureWidth + 44, kFixtureHeight + 16));
        spec.borders[0] = 42;
        spec.borders[1] = 14;
        // The last column and row are inclusive: 42 + 600 - 1 = 641 and 14 + 400 - 1 = 413,
        // leaving two columns and two rows beyond them in the 644 × 416 mosaic.
        spec.borders[2] = uint16_t(42 + kFixtureWidth - 1);
        spec.borders[3] = uint16_t(14 + kFixtureHeight - 1);
        spec.iso = 100;
        file.Write(WriteCr2(spec).bytes);
    });
    return file.Path();
}

StatusCode LoadFixtureImage(RawImageContext& context, uint32_t bits) {
    const wxString path = wxString::FromUTF8(FixtureCr2Path().c_str());
    StatusCode status = LoadRawImage(path, context, false, true, false, wxString(), wxString(), false, false, false,
                                     wxString(), true, true, false, false, false, false, false, false);
    if (status != 0) return status;
    status = DemosaicRawImage(context, 0);
    // At 16 bits or more the demosaiced image stays as it is, with no pass through float planes.
    if (status != 0 || bits >= 16) return status;
    status = ConvertRgbToFloatPlanes(context, true, 1.0f);
    if (status != 0) return status;
    return ConvertToOutputBitDepth(context, int32_t(bits));
}
