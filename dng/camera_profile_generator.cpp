// Build-time generator of the embedded camera profiles: for every model of the
// profile table, its own profile (where it has one) and its Adobe-family
// profile as DCP files, made from LibRaw's colour matrix of the body, and one
// C++ source that holds them all as constant data.
//
//   camera_profile_generator <output.cpp> <folder for the .dcp files>
//
// Each profile: ColorMatrix1 = ColorMatrix2 = the body's XYZ-to-camera matrix
// (illuminants A and D65), ForwardMatrix1 = ForwardMatrix2 derived from it for
// D65, the name, the embed policy, and UniqueCameraModel (own family) or the
// calibration signature (Adobe family). The output depends on nothing but
// LibRaw's table, so two runs give the same bytes.
#include <libraw/libraw.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dng/camera_profile_models.h"
#include "platform/dngsdk/dng_camera_profile.h"
#include "platform/dngsdk/dng_color_math.h"
#include "platform/dngsdk/dng_stream.h"

namespace {

struct Generated {
    uint32_t modelId;
    bool own;
    std::vector<uint8_t> bytes;
};

// LibRaw's XYZ-to-camera matrix of a Canon body; empty when it has none.
// adobe_coeff matches by prefix and fills the matrix only for three colours.
bool BodyMatrix(const char* body, dng_matrix& out) {
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    raw->imgdata.idata.colors = 3;
    std::memset(raw->imgdata.color.cam_xyz, 0, sizeof raw->imgdata.color.cam_xyz);
    raw->adobe_coeff(LIBRAW_CAMERAMAKER_Canon, body);
    dng_matrix m(3, 3);
    bool any = false;
    for (uint32 r = 0; r < 3; ++r)
        for (uint32 c = 0; c < 3; ++c) {
            // The table holds integers over 10000; the float copy is rounded back.
            const double v = double(raw->imgdata.color.cam_xyz[r][c]);
            m[r][c] = double(int64(v * 10000.0 + (v < 0 ? -0.5 : 0.5))) / 10000.0;
            any = any || m[r][c] != 0.0;
        }
    if (!any) return false;
    out = m;
    return true;
}

std::vector<uint8_t> MakeProfile(const dng_matrix& colorMatrix, const char* name, const char* camera, bool own) {
    dng_camera_profile p;
    p.SetName(name);
    if (own) {
        p.SetUniqueCameraModelRestriction(camera);
        p.SetEmbedPolicy(kOwnProfileEmbedPolicy);
    } else {
        p.SetProfileCalibrationSignature(kAdobeCalibrationSignature);
        p.SetEmbedPolicy(kAdobeProfileEmbedPolicy);
    }
    p.SetCalibrationIlluminant1(17);
    p.SetCalibrationIlluminant2(21);
    p.SetColorMatrix1(colorMatrix);
    p.SetColorMatrix2(colorMatrix);
    const dng_matrix forward = ForwardMatrixFromColorMatrix(colorMatrix, D65_xy());
    p.SetForwardMatrix1(forward);
    p.SetForwardMatrix2(forward);
    dng_memory_stream stream(DefaultMemoryAllocator());
    stream.SetLittleEndian();
    tiff_dng_extended_color_profile(p).Put(stream);
    stream.Flush();
    auto block = stream.AsMemoryBlock(DefaultMemoryAllocator());
    return std::vector<uint8_t>(block->Buffer_uint8(), block->Buffer_uint8() + block->LogicalSize());
}

std::string Hex(uint32_t x) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", unsigned(x));
    return text;
}

bool WriteFile(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: camera_profile_generator <output.cpp> <profile folder>\n");
        return 2;
    }
    try {
        std::vector<Generated> profiles;
        std::map<std::vector<double>, std::string> firstBody;  // matrix -> the first body that has it
        std::vector<std::string> shared;
        auto matrixOf = [&](const char* body, dng_matrix& m) {
            if (!BodyMatrix(body, m)) {
                std::fprintf(stderr, "camera_profile_generator: LibRaw has no colour matrix for Canon %s\n", body);
                return false;
            }
            std::vector<double> key;
            for (uint32 i = 0; i < 9; ++i) key.push_back(m[i / 3][i % 3]);
            auto [it, inserted] = firstBody.emplace(key, body);
            const std::string line = std::string(body) + " = " + it->second;
            if (!inserted && it->second != body && std::find(shared.begin(), shared.end(), line) == shared.end())
                shared.push_back(line);
            return true;
        };
        for (size_t i = 0; i < kCameraModelRecordCount; ++i) {
            const CameraModelRecord& r = kCameraModelRecords[i];
            dng_matrix m;
            if (r.ownProfileName) {
                const char* camera = r.ownProfileCamera;
                const char* body = std::strncmp(camera, "Canon ", 6) == 0 ? camera + 6 : camera;
                if (!matrixOf(body, m)) return 1;
                profiles.push_back({r.modelId, true, MakeProfile(m, r.ownProfileName, camera, true)});
            }
            if (!matrixOf(r.adobeBody, m)) return 1;
            profiles.push_back({r.modelId, false, MakeProfile(m, r.adobeProfileName, nullptr, false)});
        }

        std::string out =
            "// Generated at build time by camera_profile_generator from LibRaw's colour matrices.\n"
            "#include \"dng/camera_profiles.h\"\n\nnamespace {\n\n";
        auto arrayName = [](const Generated& g) {
            return std::string(g.own ? "kOwn" : "kAdobe") + Hex(g.modelId).substr(2);
        };
        for (const Generated& g : profiles) {
            out += "const uint8_t " + arrayName(g) + "[] = {";
            for (size_t b = 0; b < g.bytes.size(); ++b) {
                if (b % 16 == 0) out += "\n   ";
                char byte[8];
                std::snprintf(byte, sizeof byte, " 0x%02X,", g.bytes[b]);
                out += byte;
            }
            out += "\n};\n";
            const std::string file = std::string(argv[2]) + "/" + Hex(g.modelId) + (g.own ? "-own" : "-adobe") + ".dcp";
            if (!WriteFile(file, std::string(g.bytes.begin(), g.bytes.end()))) {
                std::fprintf(stderr, "camera_profile_generator: cannot write %s\n", file.c_str());
                return 1;
            }
        }
        out += "\n}  // namespace\n\nconst CameraProfileFiles kCameraProfileFiles[] = {\n";
        for (size_t i = 0; i < profiles.size(); ++i) {
            const Generated& g = profiles[i];
            if (g.own) continue;  // each model's line is written at its Adobe profile
            const bool hasOwn = i > 0 && profiles[i - 1].own && profiles[i - 1].modelId == g.modelId;
            const std::string own =
                hasOwn ? "{" + arrayName(profiles[i - 1]) + ", " + std::to_string(profiles[i - 1].bytes.size()) + "}"
                       : "{nullptr, 0}";
            out += "    {" + Hex(g.modelId) + ", " + own + ", {" + arrayName(g) + ", " +
                   std::to_string(g.bytes.size()) + "}},\n";
        }
        out += "};\n\nconst size_t kCameraProfileFileCount = " + std::to_string(kCameraModelRecordCount) + ";\n";
        if (!WriteFile(argv[1], out)) {
            std::fprintf(stderr, "camera_profile_generator: cannot write %s\n", argv[1]);
            return 1;
        }
        for (const std::string& s : shared) std::printf("camera_profile_generator: same matrix: %s\n", s.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "camera_profile_generator: %s\n", e.what());
        return 1;
    }
}
