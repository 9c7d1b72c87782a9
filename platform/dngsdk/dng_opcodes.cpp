#include "platform/dngsdk/dng_opcodes.h"

#include <algorithm>
#include <cmath>

#include "platform/dngsdk/dng_host.h"
#include "prims/warp/prim_warp.h"

void dng_opcode::Spool(dng_stream& stream) const {
    const bool wasBig = stream.BigEndian();
    stream.SetBigEndian(true);
    stream.Put_uint32(fOpcodeID);
    stream.Put_uint32(fMinVersion);
    stream.Put_uint32(fFlags);
    stream.Put_uint32(ParameterBytes());
    const uint64 start = stream.Position();
    PutParameters(stream);
    stream.SetBigEndian(wasBig);
    if (stream.Position() - start != ParameterBytes()) ThrowDngError(kDngErrorGeneral, "Opcode wrote a wrong size");
}

void dng_opcode_list::Append(std::unique_ptr<dng_opcode> opcode) {
    if (opcode) fList.push_back(std::move(opcode));
}

uint32 dng_opcode_list::MinVersion(bool requireNonOptional) const {
    uint32 v = 0;
    for (const auto& op : fList)
        if (!requireNonOptional || !op->Optional()) v = std::max(v, op->MinVersion());
    return v;
}

std::unique_ptr<dng_memory_block> dng_opcode_list::Spool(dng_host& host) const {
    if (fList.empty()) return nullptr;
    dng_memory_stream stream(host.Allocator());
    stream.SetBigEndian(true);
    stream.Put_uint32(uint32(fList.size()));
    for (const auto& op : fList) op->Spool(stream);
    stream.Flush();
    return stream.AsMemoryBlock(host.Allocator());
}

bool dng_vignette_radial_params::IsValid() const {
    if (fParams.size() != kNumTerms) return false;
    for (real64 k : fParams)
        if (!std::isfinite(k)) return false;
    return fCenter.v >= 0.0 && fCenter.v <= 1.0 && fCenter.h >= 0.0 && fCenter.h <= 1.0;
}

dng_opcode_FixVignetteRadial::dng_opcode_FixVignetteRadial(const dng_vignette_radial_params& params, uint32 flags)
    : dng_opcode(dngOpcode_FixVignetteRadial, dngVersion_1_3_0_0, flags), fParams(params) {
    if (!fParams.IsValid()) ThrowDngError(kDngErrorBadFormat);
}

bool dng_opcode_FixVignetteRadial::IsNOP() const {
    for (real64 k : fParams.fParams)
        if (k != 0.0) return false;
    return true;
}

void dng_opcode_FixVignetteRadial::PutParameters(dng_stream& stream) const {
    for (real64 k : fParams.fParams) stream.Put_real64(k);
    stream.Put_real64(fParams.fCenter.h);
    stream.Put_real64(fParams.fCenter.v);
}

void dng_opcode_FixVignetteRadial::Prepare(dng_negative&, uint32, const dng_point&, const dng_rect& imageBounds, uint32,
                                           uint32 bufferPixelType, dng_memory_allocator&) {
    if (bufferPixelType != ttFloat) ThrowDngError(kDngErrorGeneral, "FixVignetteRadial works on floats");
    const uint32 w = imageBounds.W();
    const uint32 h = imageBounds.H();
    const real64 x0 = imageBounds.l, x1 = real64(imageBounds.l) + (w ? w - 1 : 0);
    const real64 y0 = imageBounds.t, y1 = real64(imageBounds.t) + (h ? h - 1 : 0);
    const real64 cx = x0 + fParams.fCenter.h * (x1 - x0);
    const real64 cy = y0 + fParams.fCenter.v * (y1 - y0);
    const real64 mx = std::max(std::fabs(x0 - cx), std::fabs(x1 - cx));
    const real64 my = std::max(std::fabs(y0 - cy), std::fabs(y1 - cy));
    const real64 m2 = mx * mx + my * my;
    fInvMaxDist2 = m2 > 0.0 ? 1.0 / m2 : 0.0;  // a single pixel sits at r = 0
    fCenterV = cy;
    fColumnTerm.resize(w);
    for (uint32 i = 0; i < w; ++i) {
        const real64 dx = real64(imageBounds.l) + i - cx;
        fColumnTerm[i] = real32(dx * dx * fInvMaxDist2);
    }
    fPreparedBounds = imageBounds;
}

void dng_opcode_FixVignetteRadial::ProcessArea(dng_negative&, uint32, dng_pixel_buffer& buffer, const dng_rect& dstArea,
                                               const dng_rect& imageBounds) {
    if (imageBounds != fPreparedBounds) ThrowDngError(kDngErrorGeneral, "FixVignetteRadial not prepared");
    if (buffer.fPixelType != ttFloat) ThrowDngError(kDngErrorGeneral, "FixVignetteRadial works on floats");
    const dng_rect area = dstArea & imageBounds & buffer.fArea;
    if (area.IsEmpty()) return;
    const real32 k0 = real32(fParams.fParams[0]), k1 = real32(fParams.fParams[1]), k2 = real32(fParams.fParams[2]),
                 k3 = real32(fParams.fParams[3]), k4 = real32(fParams.fParams[4]);
    const uint32 w = area.W();
    const real32* columns = fColumnTerm.data() + (area.l - imageBounds.l);
    if (buffer.fColStep == 1) {
        // Rows of planes: the gain runs vectorised, with the same arithmetic.
        const real32 k[5] = {k0, k1, k2, k3, k4};
        for (int32 row = area.t; row < area.b; ++row) {
            const real64 dy = row - fCenterV;
            const real32 rowTerm = real32(dy * dy * fInvMaxDist2);
            primVignetteGainRow32f(buffer.DirtyPixel_real32(row, area.l, buffer.fPlane), buffer.fPlaneStep,
                                   int32(buffer.fPlanes), int32(w), columns, rowTerm, k);
        }
        return;
    }
    std::vector<real32> gain(w);
    for (int32 row = area.t; row < area.b; ++row) {
        const real64 dy = row - fCenterV;
        const real32 rowTerm = real32(dy * dy * fInvMaxDist2);
        for (uint32 i = 0; i < w; ++i) {
            const real32 r2 = columns[i] + rowTerm;
            gain[i] = 1.0f + r2 * (k0 + r2 * (k1 + r2 * (k2 + r2 * (k3 + r2 * k4))));
        }
        for (uint32 p = buffer.fPlane; p < buffer.fPlane + buffer.fPlanes; ++p) {
            real32* d = buffer.DirtyPixel_real32(row, area.l, p);
            const int32 step = buffer.fColStep;
            for (uint32 i = 0; i < w; ++i) {
                const real32 v = d[int64(i) * step] * gain[i];
                d[int64(i) * step] = v > 1.0f ? 1.0f : (v > 0.0f ? v : 0.0f);
            }
        }
    }
}

dng_opcode_WarpRectilinear::dng_opcode_WarpRectilinear(const dng_warp_params_rectilinear& params, uint32 flags)
    : dng_opcode(dngOpcode_WarpRectilinear, dngVersion_1_3_0_0, flags), fParams(params) {
    if (!fParams.IsValid()) ThrowDngError(kDngErrorBadFormat);
}

void dng_opcode_WarpRectilinear::PutParameters(dng_stream& stream) const {
    stream.Put_uint32(fParams.fPlanes);
    for (uint32 p = 0; p < fParams.fPlanes; ++p) {
        for (uint32 i = 0; i < 4; ++i) stream.Put_real64(fParams.fRadParams[p][i]);
        for (uint32 i = 0; i < 2; ++i) stream.Put_real64(fParams.fTanParams[p][i]);
    }
    stream.Put_real64(fParams.fCenter.h);
    stream.Put_real64(fParams.fCenter.v);
}
