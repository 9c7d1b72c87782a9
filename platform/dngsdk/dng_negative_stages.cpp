// The negative's stage-2 and stage-3 images: what a reader computes from the
// stored image before colour rendering.
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/dngsdk/dng_area_task.h"
#include "platform/dngsdk/dng_host.h"
#include "platform/dngsdk/dng_negative.h"

namespace {

// Maps every stage-1 sample through its plane's table (linearisation, black
// and white level in one) into the stage-2 image, a band of rows per tile.
class dng_stage2_task : public dng_area_task {
public:
    dng_stage2_task(const dng_image& src, dng_image& dst, const std::vector<std::vector<uint16>>& tables)
        : dng_area_task("dng_stage2_task"), fSrc(src), fDst(dst), fTables(tables) {
        fMaxTileSize = dng_point(16, int32(std::max<uint32>(src.Width(), 1)));
    }

    dng_rect RepeatingTile1() const override { return fSrc.RepeatingTile(); }

    void Process(uint32, const dng_rect& tile, dng_abort_sniffer*) override {
        dng_const_tile_buffer in(fSrc, tile);
        dng_dirty_tile_buffer out(fDst, tile);
        const dng_rect& a = in.fArea;
        if (a != tile || out.fArea != tile) ThrowDngError(kDngErrorGeneral, "Stage-2 tile outside the image");
        const uint32 planes = fSrc.Planes();
        // Interleaved three-plane rows, the program's own layout, in one pass.
        if (planes == 3 && in.fColStep == 3 && in.fPlaneStep == 1 && out.fColStep == 3 && out.fPlaneStep == 1) {
            const uint16* t0 = fTables[0].data();
            const uint16* t1 = fTables[1].data();
            const uint16* t2 = fTables[2].data();
            const uint32 w = a.W();
            for (int32 row = a.t; row < a.b; ++row) {
                uint16* d = out.DirtyPixel_uint16(row, a.l, 0);
                if (in.fPixelType == ttByte) {
                    const uint8* s = in.ConstPixel_uint8(row, a.l, 0);
                    for (uint32 i = 0; i < w; ++i, s += 3, d += 3) {
                        d[0] = t0[s[0]];
                        d[1] = t1[s[1]];
                        d[2] = t2[s[2]];
                    }
                } else {
                    const uint16* s = in.ConstPixel_uint16(row, a.l, 0);
                    const uint32 last = uint32(fTables[0].size() - 1);
                    for (uint32 i = 0; i < w; ++i, s += 3, d += 3) {
                        d[0] = t0[std::min<uint32>(s[0], last)];
                        d[1] = t1[std::min<uint32>(s[1], last)];
                        d[2] = t2[std::min<uint32>(s[2], last)];
                    }
                }
            }
            return;
        }
        for (int32 row = a.t; row < a.b; ++row) {
            for (uint32 p = 0; p < planes; ++p) {
                const uint16* table = fTables[p].data();
                const uint32 last = uint32(fTables[p].size() - 1);
                uint16* d = out.DirtyPixel_uint16(row, a.l, p);
                const int32 dStep = out.fColStep;
                if (in.fPixelType == ttByte) {
                    const uint8* s = in.ConstPixel_uint8(row, a.l, p);
                    for (int32 c = a.l; c < a.r; ++c, s += in.fColStep, d += dStep) *d = table[*s];
                } else {
                    const uint16* s = in.ConstPixel_uint16(row, a.l, p);
                    for (int32 c = a.l; c < a.r; ++c, s += in.fColStep, d += dStep)
                        *d = table[std::min<uint32>(*s, last)];
                }
            }
        }
    }

private:
    const dng_image& fSrc;
    dng_image& fDst;
    const std::vector<std::vector<uint16>>& fTables;
};

}  // namespace

void dng_negative::BuildStage2Image(dng_host& host) {
    fStage3Image = nullptr;
    fStage2Image.reset();
    const dng_image& src = RawImage();
    const uint32 type = src.PixelType();
    if (type != ttByte && type != ttShort) ThrowDngError(kDngErrorGeneral, "Stage 2 needs 8 or 16-bit data");
    const dng_linearization_info* info = fLinearizationInfo.get();
    if (info && (info->fBlackLevelRepeatRows != 1 || info->fBlackLevelRepeatCols != 1 || !info->fBlackDeltaH.empty() ||
                 !info->fBlackDeltaV.empty()))
        ThrowDngError(kDngErrorGeneral, "Stage 2 needs one black level per plane");

    const uint32 entries = type == ttByte ? 256u : 65536u;
    const dng_memory_block* lin = info ? info->fLinearizationTable.get() : nullptr;
    const uint32 linCount = lin ? lin->LogicalSize() / 2 : 0;
    const uint32 planes = src.Planes();
    std::vector<std::vector<uint16>> tables(planes, std::vector<uint16>(entries));
    for (uint32 p = 0; p < planes; ++p) {
        const uint32 q = std::min(p, kMaxColorPlanes - 1);
        const real64 black = info ? info->fBlackLevel[0][0][q] : 0.0;
        const real64 white = info ? info->fWhiteLevel[q] : real64(entries - 1);
        // A white level at or below the black level leaves a range of one.
        const real64 range = white - black >= 1.0 ? white - black : 1.0;
        for (uint32 v = 0; v < entries; ++v) {
            real64 x = v;
            if (linCount) x = lin->Buffer_uint16()[std::min(v, linCount - 1)];
            const real64 y = (x - black) / range * 65535.0;
            tables[p][v] = uint16(y <= 0.0 ? 0.0 : (y >= 65535.0 ? 65535.0 : std::floor(y + 0.5)));
        }
    }

    auto stage2 = std::make_unique<dng_simple_image>(src.Bounds(), planes, ttShort, host.Allocator());
    dng_stage2_task task(src, *stage2, tables);
    host.PerformAreaTask(task, src.Bounds());
    fStage2Image = std::move(stage2);
}

void dng_negative::BuildStage3Image(dng_host&, int32 srcPlane) {
    if (!fStage2Image) ThrowDngError(kDngErrorGeneral, "Stage 3 needs the stage-2 image");
    if (fMosaicInfo) ThrowDngError(kDngErrorGeneral, "Mosaic data are not demosaiced here");
    if (srcPlane >= 0 && (uint32(srcPlane) != 0 || fStage2Image->Planes() != 1))
        ThrowDngError(kDngErrorGeneral, "Stage 3 is built from every plane");
    fStage3Image = fStage2Image.get();
}
