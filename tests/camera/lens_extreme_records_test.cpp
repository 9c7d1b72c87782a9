// The records lens_record_search found (kept in lens_extreme_records/): their
// fits are as extreme as the search left them, the converter keeps none of
// those models, and a CR2 carrying one converts without that correction.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "camera/lens_correction_stage.h"
#include "dng/lens_opcodes.h"
#include "platform/dngsdk/dng_host.h"
#include "raw/lens_model_check.h"
#include "raw/lens_records.h"
#include "raw/raw_loader.h"
#include "stages/demosaic.h"
#include "tests/camera/lens_test_context.h"
#include "tests/fixtures/fixture_support.h"

namespace {

struct KeptRecord {
    std::string file, layout, kind;
    std::uint32_t modelId = 0;
    std::uint16_t byteOrder = 0x4949;
    std::vector<std::uint8_t> bytes;
};

std::vector<KeptRecord> ReadKeptRecords() {
    const std::string dir = ZANDRITH_LENS_EXTREME_RECORDS;
    std::ifstream index(dir + "/index.txt");
    std::vector<KeptRecord> records;
    std::string line;
    while (std::getline(index, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        KeptRecord r;
        std::size_t size = 0;
        std::string id, order;
        in >> r.file >> r.layout >> r.kind >> size >> id >> order;
        r.modelId = std::uint32_t(std::stoul(id, nullptr, 16));
        r.byteOrder = std::uint16_t(std::stoul(order, nullptr, 16));
        std::ifstream data(dir + "/" + r.file, std::ios::binary);
        r.bytes.assign(std::istreambuf_iterator<char>(data), std::istreambuf_iterator<char>());
        EXPECT_EQ(r.bytes.size(), size) << r.file;
        records.push_back(r);
    }
    return records;
}

const KeptRecord* Find(const std::vector<KeptRecord>& records, const std::string& file) {
    for (const KeptRecord& r : records)
        if (r.file == file) return &r;
    return nullptr;
}

// The models a record's fits gave against those the converter kept: a model
// that fails the check is gone (a warp whose distortion passes keeps it in
// every plane), one that passes is kept as fitted.
void ExpectOnlySoundModelsKept(const LensWarpModel* fittedWarp, const LensVignetteModel* fittedVignette,
                               const LensWarpModel* keptWarp, const LensVignetteModel* keptVignette,
                               const LensModelImage& image) {
    if (fittedWarp && CheckLensWarpModel(*fittedWarp, image) == LensModelFault::kNone) {
        ASSERT_NE(keptWarp, nullptr);
        EXPECT_EQ(std::memcmp(keptWarp, fittedWarp, sizeof(LensWarpModel)), 0);
    } else if (keptWarp) {
        ASSERT_NE(fittedWarp, nullptr);
        EXPECT_EQ(CheckLensWarpModel(*keptWarp, image), LensModelFault::kNone);
        const int green = fittedWarp->mPlaneCount == 1 ? 0 : 1;
        for (int p = 0; p < 3; ++p)
            EXPECT_EQ(std::memcmp(keptWarp->mRadial[p], fittedWarp->mRadial[green], sizeof keptWarp->mRadial[p]), 0);
    }
    if (fittedVignette && CheckLensVignetteModel(*fittedVignette) == LensModelFault::kNone) {
        ASSERT_NE(keptVignette, nullptr);
        EXPECT_EQ(std::memcmp(keptVignette, fittedVignette, sizeof(LensVignetteModel)), 0);
    } else {
        EXPECT_EQ(keptVignette, nullptr);
    }
}

// The geometry the search scored its records on: a 640 × 480 image.
void SearchGeometry(LensTestContext* ctx, std::uint32_t modelId) {
    ctx->mCanonModelId = modelId;
    ctx->mSensorWidth = 644;
    ctx->mSensorHeight = 484;
    ctx->mCropLeft = ctx->mCropTop = 2;
    ctx->mCropRight = 642;
    ctx->mCropBottom = 482;
}

TEST(ExtremeLensRecords, FitsStayExtremeAndOnlySoundModelsAreKept) {
    const std::vector<KeptRecord> records = ReadKeptRecords();
    ASSERT_GT(records.size(), 40u);
    for (const KeptRecord& r : records) {
        SCOPED_TRACE(r.file);
        LensTestContext fitted, kept;
        SearchGeometry(&fitted, r.modelId);
        SearchGeometry(&kept, r.modelId);
        FitLensRecord(r.bytes.data(), std::uint32_t(r.bytes.size()), r.byteOrder, fitted.Target());
        ParseLensRecord(r.bytes.data(), std::uint32_t(r.bytes.size()), r.byteOrder, kept.Target());
        const LensModelImage image = LensRecordImage(kept.Target());
        ExpectOnlySoundModelsKept(fitted.mLensWarpModel, fitted.mLensVignetteModel, kept.mLensWarpModel,
                                  kept.mLensVignetteModel, image);

        // Each kind still shows in the fits (a change to a layout or a fit
        // that tames a record makes it worth searching again).
        const LensWarpModel* w = fitted.mLensWarpModel;
        const LensVignetteModel* v = fitted.mLensVignetteModel;
        if (r.kind == "sound") {
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(CheckLensWarpModel(*w, image), LensModelFault::kNone);
            if (v) {
                EXPECT_EQ(CheckLensVignetteModel(*v), LensModelFault::kNone);
            }
        } else if (r.kind == "vignetting-gain") {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(CheckLensVignetteModel(*v), LensModelFault::kGainOutOfRange);
        } else if (r.kind == "accepted-area") {
            EXPECT_NE(kept.mLensWarpModel, nullptr);
        } else {
            ASSERT_NE(w, nullptr);
            const LensModelFault fault = CheckLensWarpModel(*w, image);
            EXPECT_NE(fault, LensModelFault::kNone);
            if (r.kind == "not-increasing") {
                EXPECT_EQ(fault, LensModelFault::kNotIncreasing);
            }
            if (r.kind == "aberration") {
                EXPECT_NE(kept.mLensWarpModel, nullptr);
            }
        }
    }
}

// A few of them in a small CR2 of each body the record is dispatched for:
// loading keeps only the models that pass, the lens stage corrects with
// them, and only they become opcodes.
TEST(ExtremeLensRecords, ConvertWithoutTheRefusedCorrection) {
    if (!HaveSampleCr2()) GTEST_SKIP() << "the EOS 30D sample file is missing";
    const std::vector<KeptRecord> records = ReadKeptRecords();
    const Cr2Body* eos6D = FindCr2Body("EOS 6D");
    ASSERT_NE(eos6D, nullptr);
    // The 6D's file with the id of a body whose records take the first
    // layout of counted tables.
    Cr2Body firstLayoutBody = *eos6D;
    firstLayoutBody.modelId = 0x805;
    struct Row {
        const char* file;
        const Cr2Body* body;
    };
    const Row rows[] = {
        {"words32-968-source-area.bin", eos6D},
        {"small-short-source-area.bin", eos6D},
        {"six-entry-vignetting-gain.bin", eos6D},
        {"rec472-aberration.bin", eos6D},
        {"small-long-accepted-area.bin", eos6D},
        {"variable-first-source-area.bin", &firstLayoutBody},
        {"variable-first-aberration.bin", &firstLayoutBody},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const KeptRecord* r = Find(records, row.file);
        ASSERT_NE(r, nullptr);
        Cr2Spec spec = SpecForBody(*row.body, TestMosaic(640, 480));
        spec.makernoteExtra.push_back({0x4015, 7, std::uint32_t(r->bytes.size()), r->bytes});
        TempFile file("IMG_0001.CR2");
        ASSERT_TRUE(file.Write(WriteCr2(spec).bytes));

        RawImageContext c;
        ASSERT_EQ(LoadRawImage(file.Path(), c, false, false, false, "", "", false, false, false, "", true, true, false,
                               false, false, true, true, false),
                  0);
        const LensModelImage image{c.mOutputWidth, c.mOutputHeight};
        LensTestContext fitted;
        fitted.mCanonModelId = c.mCanonModelId;
        fitted.mSensorWidth = c.mSensorWidth;
        fitted.mSensorHeight = c.mSensorHeight;
        fitted.mCropLeft = c.mCropLeft;
        fitted.mCropTop = c.mCropTop;
        fitted.mCropRight = c.mCropRight;
        fitted.mCropBottom = c.mCropBottom;
        FitLensRecord(r->bytes.data(), std::uint32_t(r->bytes.size()), r->byteOrder, fitted.Target());
        ExpectOnlySoundModelsKept(fitted.mLensWarpModel, fitted.mLensVignetteModel, c.mLensWarpModel,
                                  c.mLensVignetteModel, image);

        ASSERT_EQ(DemosaicRawImage(c, 0), 0);
        EXPECT_EQ(ApplyLensCorrections(c, 1, 1, 1), 0);

        dng_host host;
        auto negative = host.Make_dng_negative();
        AddLensOpcodes(*negative, c.mLensWarpModel, c.mLensVignetteModel, true, true, true, image);
        EXPECT_EQ(negative->OpcodeList2().IsEmpty(), c.mLensVignetteModel == nullptr);
        EXPECT_EQ(negative->OpcodeList3().IsEmpty(), c.mLensWarpModel == nullptr);
    }
}

}  // namespace
