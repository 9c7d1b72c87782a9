/*
 * Picks the parser for a Canon lens-correction record from its byte count and body id, and lets
 * the fitted models reach the caller only after a check. HandleLensCorrectionTag filters the tag
 * and copies its bytes into a fixed block; ParseLensRecord then runs FitLensRecord on scratch
 * copies of the current models. The layout parsers see only those copies, through a changed
 * LensRecordTarget. Afterwards each model is compared with its original, judged, and moved into
 * the caller's slot or released. FitLensRecord called directly skips the copies and the check.
 */
#include "raw/lens_records.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "raw/lens_record_layouts.h"

namespace {

// Row order matters where sizes repeat: 632 bytes on body 0x412 must meet its own row before the
// general 632 row, and 1334 bytes the rows with body lists before the one without.
struct LensRecordDispatchRow {
    // A full list has no ending 0, so the matching walks the whole array. A longer list needs a
    // larger array here.
    std::uint32_t mByteCounts[6];  // 0 ends the list
    std::uint32_t mModelIds[5];    // 0 ends the list; an empty list takes any body
    LensRecordLayout mLayout;
};

// The first row that matches applies.
constexpr LensRecordDispatchRow kLensRecordDispatch[] = {
    {{472}, {}, LensRecordLayout::kTables472},
    {{66}, {}, LensRecordLayout::kDistortion66},
    {{1334}, {0x804, 0x805, 0x808}, LensRecordLayout::kVariableTablesFirst},
    {{1100, 1334, 1500},
     {0x80000421, 0x80000424, 0x80000428, 0x80000433, 0x80000453},
     LensRecordLayout::kVariableTablesSecond},
    {{1334}, {}, LensRecordLayout::kSixEntryTables},
    {{632}, {0x412}, LensRecordLayout::kSixEntryTables},
    {{968, 1004, 1012}, {}, LensRecordLayout::kWords32},
    {{116, 452, 456, 458, 460, 612}, {}, LensRecordLayout::kSmallTables},
    {{632}, {}, LensRecordLayout::kSmallTables},
};

// 1334 bytes on body 0x805 match the first 1334 row, while 1100 bytes on a body outside the second
// layout's list match no row at all.
bool RowMatches(const LensRecordDispatchRow& row, std::uint32_t byteCount, std::uint32_t canonModelId) {
    bool sizeListed = false;
    // Unused entries are 0 and are skipped, so a byte count of 0 matches nothing.
    for (std::uint32_t size : row.mByteCounts) sizeListed = sizeListed || (size && size == byteCount);
    if (!sizeListed) return false;
    if (row.mModelIds[0] == 0) return true;
    for (std::uint32_t id : row.mModelIds)
        if (id && id == canonModelId) return true;
    return false;
}

// Exact comparison, field by field, so padding bytes play no part. A NaN differs even from itself,
// so a model holding one counts as changed and goes on to the check.
bool SameModel(const LensWarpModel& a, const LensWarpModel& b) {
    bool same =
        a.mPlaneCount == b.mPlaneCount && a.mKind == b.mKind && a.mCenterX == b.mCenterX && a.mCenterY == b.mCenterY;
    for (int p = 0; p < 3; ++p) {
        for (int j = 0; j < 4; ++j) same = same && a.mRadial[p][j] == b.mRadial[p][j];
        for (int j = 0; j < 2; ++j) same = same && a.mTangential[p][j] == b.mTangential[p][j];
    }
    return same;
}

bool SameModel(const LensVignetteModel& a, const LensVignetteModel& b) {
    bool same = a.mCenterX == b.mCenterX && a.mCenterY == b.mCenterY;
    for (int j = 0; j < 5; ++j) same = same && a.mParams[j] == b.mParams[j];
    return same;
}

// A copy of a model in place (the layouts release what they replace with
// free()), released unless it is moved into the target.
template <typename Model>
struct ScratchModel {
    // With no current model both pointers stay null, and the layout starts from an empty slot. The
    // block comes from calloc because the layouts and the destructor release it with free().
    explicit ScratchModel(Model* current) : original(current) {
        if (!current) return;
        model = copy = static_cast<Model*>(std::calloc(1, sizeof(Model)));
        if (model) std::memcpy(model, current, sizeof(Model));
    }
    ~ScratchModel() { std::free(model); }
    ScratchModel(const ScratchModel&) = delete;
    ScratchModel& operator=(const ScratchModel&) = delete;

    // False only when there was a model to copy and the allocation failed.
    bool Ready() const { return !original || model; }
    // If either side is null, the pointers decide: a model added or removed is a change, none
    // before and after is not. Otherwise the contents decide, so a refit with equal values changes
    // nothing.
    bool Changed() const {
        if (!model || !original) return model != original;
        return !SameModel(*model, *original);
    }
    // A model the layout changed in place stays in its block, as it would
    // have without the copy; a new one replaces the block.
    void MoveTo(Model** field) {
        // The contents go back into the caller's block, and the scratch block stays here for the
        // destructor to free.
        if (model && model == copy) {
            std::memcpy(original, model, sizeof(Model));
            return;
        }
        // Also covers a model the layout removed: the old block is freed and the field becomes
        // null.
        std::free(*field);
        *field = model;
        // The field owns the block now; without this the destructor would free it too.
        model = nullptr;
    }

    // Not owned: the caller's block, written only by MoveTo.
    Model* original;
    Model* copy = nullptr;  // the layout's starting copy of original
    Model* model = nullptr;
};

// A warp model fitted from a record: refused when its distortion fails; a
// colour plane that fails leaves every plane at the distortion.
bool AcceptWarpModel(LensWarpModel& model, const LensModelImage& image) {
    // Must precede the choice of the green plane, which knows only these two forms.
    if (model.mPlaneCount != 1 && model.mPlaneCount != 3) return false;
    // A one-plane model keeps its distortion in plane 0, a three-plane model in plane 1.
    const int green = model.mPlaneCount == 1 ? 0 : 1;
    LensWarpModel distortionOnly = model;
    for (int p = 0; p < 3; ++p) std::memcpy(distortionOnly.mRadial[p], model.mRadial[green], sizeof model.mRadial[p]);
    // Checking the distortion alone first means that a failure of the full model below can be put
    // down to red or blue.
    if (CheckLensWarpModel(distortionOnly, image) != LensModelFault::kNone) return false;
    if (CheckLensWarpModel(model, image) != LensModelFault::kNone) model = distortionOnly;
    return true;
}

}  // namespace

LensRecordLayout SelectLensRecordLayout(std::uint32_t byteCount, std::uint32_t canonModelId) {
    for (const LensRecordDispatchRow& row : kLensRecordDispatch)
        if (RowMatches(row, byteCount, canonModelId)) return row.mLayout;
    return LensRecordLayout::kIgnored;
}

// The switch has no default, so a compiler can warn when a new layout lacks its case. The two
// variable-table layouts share one parser and differ only in the flag.
void FitLensRecord(const std::uint8_t* record, std::uint32_t byteCount, std::uint16_t byteOrder,
                   const LensRecordTarget& target) {
    const LensRecordWords words(ByteView(record, byteCount, byteOrder));
    switch (SelectLensRecordLayout(byteCount, target.mCanonModelId)) {
        case LensRecordLayout::kIgnored: break;
        case LensRecordLayout::kTables472: ParseLensRecord472(words, target); break;
        case LensRecordLayout::kDistortion66: ParseLensRecord66(words, target); break;
        case LensRecordLayout::kVariableTablesFirst: ParseVariableTablesRecord(words, target, false); break;
        case LensRecordLayout::kVariableTablesSecond: ParseVariableTablesRecord(words, target, true); break;
        case LensRecordLayout::kSixEntryTables: ParseSixEntryTablesRecord(words, target); break;
        case LensRecordLayout::kWords32: ParseWords32Record(words, target); break;
        case LensRecordLayout::kSmallTables: ParseSmallTablesRecord(words, target); break;
    }
}

// Right must exceed left and bottom top, which rules out an unknown crop (0) and keeps the
// unsigned differences from wrapping. Left 100 and right 5100 give a width of 5000.
LensModelImage LensRecordImage(const LensRecordTarget& target) {
    LensModelImage image;
    if (target.mCropRight > target.mCropLeft && target.mCropBottom > target.mCropTop) {
        image.mWidth = target.mCropRight - target.mCropLeft;
        image.mHeight = target.mCropBottom - target.mCropTop;
    } else if (target.mSensorWidth != 0 && target.mSensorHeight != 0) {
        image.mWidth = target.mSensorWidth;
        image.mHeight = target.mSensorHeight;
    }
    return image;
}

void ParseLensRecord(const std::uint8_t* record, std::uint32_t byteCount, std::uint16_t byteOrder,
                     const LensRecordTarget& target) {
    // The layouts read and change the models in place (a colour plane is
    // fitted on the current green), so they work on copies.
    ScratchModel<LensWarpModel> warp(*target.mLensWarpModel);
    ScratchModel<LensVignetteModel> vignette(*target.mLensVignetteModel);
    // Without a copy to work on the record is dropped and both of the caller's models stay as they
    // were.
    if (!warp.Ready() || !vignette.Ready()) return;
    // Only the two model slots are redirected; mLensScale still points at the caller's value.
    LensRecordTarget scratch = target;
    scratch.mLensWarpModel = &warp.model;
    scratch.mLensVignetteModel = &vignette.model;
    FitLensRecord(record, byteCount, byteOrder, scratch);

    const LensModelImage image = LensRecordImage(target);
    // The two models are judged separately, so a refused warp model does not hold back the
    // vignetting. A removed model has nothing to check and is moved as null. AcceptWarpModel may
    // cut the model down to its distortion before the move.
    if (warp.Changed() && (!warp.model || AcceptWarpModel(*warp.model, image))) warp.MoveTo(target.mLensWarpModel);
    if (vignette.Changed() && (!vignette.model || CheckLensVignetteModel(*vignette.model) == LensModelFault::kNone))
        vignette.MoveTo(target.mLensVignetteModel);
}

void HandleLensCorrectionTag(const ByteView& tiff, std::uint16_t type, std::uint32_t count, std::uint32_t valueOffset,
                             std::uint16_t byteOrder, const LensRecordTarget& target) {
    // Type 7 is TIFF's UNDEFINED, one byte per count. Values of up to 4 bytes sit in the directory
    // entry itself, so only from 5 on is valueOffset an offset.
    if (type != 7 || count < 5) return;
    if (SelectLensRecordLayout(count, target.mCanonModelId) == LensRecordLayout::kIgnored) return;
    if (count > kMaxLensRecordBytes) return;  // no listed size is; kept for the block's sake

    // A record cut by the end of the structure: the missing words read as 0.
    std::uint8_t block[kMaxLensRecordBytes] = {};
    // With 1000 bytes left of a 1334-byte record, 1000 are copied and 334 stay 0. The full count
    // is still passed on below, since the layout is chosen by it.
    const ByteView record = tiff.Clamped(valueOffset, count);
    record.Read(0, block, size_t(record.Size()));

    ParseLensRecord(block, count, byteOrder, target);
}

// The centre as a fraction of the sensor: crop left 140, width 5000 and sensor width 5200 give
// (140 + 2500) / 5200 ≈ 0.508.
void LensVignetteCenter(const LensRecordTarget& target, std::uint32_t width, std::uint32_t height, double* centerX,
                        double* centerY) {
    // A single 0 among the four puts both axes at the middle; the sensor sizes are also the
    // divisors below.
    if (target.mCropLeft == 0 || target.mCropTop == 0 || target.mSensorWidth == 0 || target.mSensorHeight == 0) {
        *centerX = 0.5;
        *centerY = 0.5;
        return;
    }
    *centerX = (static_cast<double>(target.mCropLeft) + width * 0.5) / target.mSensorWidth;
    *centerY = (static_cast<double>(target.mCropTop) + height * 0.5) / target.mSensorHeight;
}
