// Opcodes and opcode lists as the DNG opcode-list tags store them, with the
// two lens opcodes the program writes.
#pragma once

#include <memory>
#include <vector>

#include "platform/dngsdk/dng_pixel_buffer.h"
#include "platform/dngsdk/dng_stream.h"
#include "platform/dngsdk/dng_warp_params.h"

class dng_host;
class dng_negative;

enum : uint32 {
    dngOpcode_WarpRectilinear = 1,
    dngOpcode_FixVignetteRadial = 3,
};

class dng_opcode {
public:
    enum : uint32 {
        kFlag_None = 0,
        kFlag_Optional = 1,       // a reader may skip it
        kFlag_SkipIfPreview = 2,  // a preview may skip it
    };

    virtual ~dng_opcode() = default;

    uint32 OpcodeID() const { return fOpcodeID; }
    uint32 MinVersion() const { return fMinVersion; }
    uint32 Flags() const { return fFlags; }
    bool Optional() const { return (fFlags & kFlag_Optional) != 0; }
    bool SkipIfPreview() const { return (fFlags & kFlag_SkipIfPreview) != 0; }

    // id, version, flags, parameter byte count, parameters; big-endian as
    // the opcode-list tags require, whatever the stream's own order.
    void Spool(dng_stream& stream) const;

protected:
    dng_opcode(uint32 id, uint32 minVersion, uint32 flags) : fOpcodeID(id), fMinVersion(minVersion), fFlags(flags) {}
    virtual uint32 ParameterBytes() const = 0;
    virtual void PutParameters(dng_stream& stream) const = 0;

private:
    uint32 fOpcodeID;
    uint32 fMinVersion;
    uint32 fFlags;
};

class dng_opcode_list {
public:
    dng_opcode_list() = default;
    dng_opcode_list(const dng_opcode_list&) = delete;
    dng_opcode_list& operator=(const dng_opcode_list&) = delete;
    ~dng_opcode_list() = default;

    // The list owns what it is given.
    void Append(std::unique_ptr<dng_opcode> opcode);
    void Clear() { fList.clear(); }
    bool IsEmpty() const { return fList.empty(); }
    uint32 Count() const { return uint32(fList.size()); }
    const dng_opcode& Entry(uint32 i) const { return *fList[i]; }

    // The largest minimum version of the opcodes, or of the non-optional ones
    // only; 0 when there is none.
    uint32 MinVersion(bool requireNonOptional) const;

    // The list in the opcode-list tag format (count, then each opcode);
    // null for an empty list.
    std::unique_ptr<dng_memory_block> Spool(dng_host& host) const;

private:
    std::vector<std::unique_ptr<dng_opcode>> fList;
};

// Vignetting: gain 1 + k0 r² + k1 r⁴ + k2 r⁶ + k3 r⁸ + k4 r¹⁰ about the
// optical centre, fractions (vertical, horizontal) of the image.
class dng_vignette_radial_params {
public:
    static constexpr uint32 kNumTerms = 5;

    dng_vignette_radial_params() : fParams(kNumTerms, 0.0), fCenter(0.5, 0.5) {}
    dng_vignette_radial_params(const std::vector<real64>& params, const dng_point_real64& center)
        : fParams(params), fCenter(center) {}

    // Five finite terms and a centre within [0, 1] on both axes.
    bool IsValid() const;

    std::vector<real64> fParams;
    dng_point_real64 fCenter;
};

// Applies the vignette gain in place on float tiles. The image's pixels are
// at integer positions; the centre lies at left + cx·(right − 1 − left) and
// top + cy·(bottom − 1 − top), and r is the distance from it divided by the
// distance to the farthest corner pixel. Results are clamped to [0, 1].
class dng_opcode_FixVignetteRadial : public dng_opcode {
public:
    dng_opcode_FixVignetteRadial(const dng_vignette_radial_params& params, uint32 flags);

    const dng_vignette_radial_params& Params() const { return fParams; }
    bool IsNOP() const;

    // The in-place interface: buffers of BufferPixelType, Prepare once,
    // ProcessArea per tile on any thread.
    uint32 BufferPixelType(uint32 imagePixelType) const {
        (void)imagePixelType;
        return ttFloat;
    }
    void Prepare(dng_negative& negative, uint32 threadCount, const dng_point& tileSize, const dng_rect& imageBounds,
                 uint32 imagePlanes, uint32 bufferPixelType, dng_memory_allocator& allocator);
    void ProcessArea(dng_negative& negative, uint32 threadIndex, dng_pixel_buffer& buffer, const dng_rect& dstArea,
                     const dng_rect& imageBounds);

protected:
    uint32 ParameterBytes() const override { return 7 * 8; }
    void PutParameters(dng_stream& stream) const override;

private:
    dng_vignette_radial_params fParams;
    dng_rect fPreparedBounds;
    std::vector<real32> fColumnTerm;  // (x − cx)² / m² for every column of the image
    real64 fCenterV = 0.0;
    real64 fInvMaxDist2 = 0.0;
};

// The WarpRectilinear opcode; written into files, never applied here.
class dng_opcode_WarpRectilinear : public dng_opcode {
public:
    dng_opcode_WarpRectilinear(const dng_warp_params_rectilinear& params, uint32 flags);
    const dng_warp_params_rectilinear& Params() const { return fParams; }

protected:
    uint32 ParameterBytes() const override { return 4 + fParams.fPlanes * 6 * 8 + 2 * 8; }
    void PutParameters(dng_stream& stream) const override;

private:
    dng_warp_params_rectilinear fParams;
};
