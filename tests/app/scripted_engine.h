// Scripted stages for the worker, the queue and the front end: every call is
// recorded with its arguments; results, exceptions and hooks come from a
// script. Shared by the pipeline, app and cli tests.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <wx/filename.h>

#include "app/engine_seam.h"
#include "app/worker_platform.h"

struct StageScript {
    // What loading leaves in the context.
    uint32_t iso = 800;
    uint16_t rawBits = 14;
    float whiteBalance[3] = {2.0f, 1.0f, 1.5f};
    uint32_t outputWidth = 64, outputHeight = 48;
    int32_t planeStep = 256;
    // The lines loading leaves for the job's log, and whether they say what
    // stopped it, from which of them on.
    std::vector<std::string> loadNotes;
    bool loadCauseNoted = false;
    size_t loadCauseNotesFrom = 0;
    // Stage name -> its result (0 when absent) or an exception; for the job
    // whose input file name, or the end of whose path, is onlyInput, or for
    // every job when it is empty.
    std::map<std::string, StatusCode> results;
    std::set<std::string> throwing;
    std::string onlyInput;
    // Runs at the start of every call with the stage's name and the job's
    // input file name (name and extension); may block, cancel or throw.
    std::function<void(const std::string& stage, const std::string& input)> hook;
    // The header's kind and sensor size of the job's file (by its file
    // name); none: the engine reads no header.
    std::function<RawFileProbe(const std::string& input)> probe;
};

class ScriptedEngine {
public:
    explicit ScriptedEngine(StageScript script = StageScript()) : mScript(std::move(script)) {}

    StageScript& script() { return mScript; }

    // Each call as "Name(arguments)"; floats with %.9g.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mCalls;
    }
    std::vector<std::string> callNames() const {
        std::vector<std::string> names;
        for (const std::string& c : calls()) names.push_back(c.substr(0, c.find('(')));
        return names;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mLock);
        mCalls.clear();
    }
    // The make override as BuildAndWriteDng saw it.
    std::string lastMakeOverride() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mMakeOverride;
    }

    EngineSeam seam() {
        EngineSeam s;
        if (mScript.probe)
            s.ProbeRawFile = [this](const wxString& path) {
                return mScript.probe(wxFileName(path).GetFullName().utf8_string());
            };
        s.LoadRawImage = [this](const wxString& path, RawImageContext& c, bool needMetadata, bool keepMakernote,
                                bool preserveExif, const wxString& make, const wxString& model, bool preserveIptcXmp,
                                bool keepCrs, bool appendKeywords, const wxString& keywords, bool normalise, bool shift,
                                bool noSharp, bool noLumaNr, bool noColorNr, bool ca, bool vignetting, bool filmSim) {
            mCurrentInput = wxFileName(path).GetFullName().utf8_string();
            mCurrentPath = path.utf8_string();
            c.mIso = mScript.iso;
            c.mOutputWidth = mScript.outputWidth;
            c.mOutputHeight = mScript.outputHeight;
            c.mPlaneStep = mScript.planeStep;
            c.mRawBitsPerSample = mScript.rawBits;
            for (int i = 0; i < 3; ++i) c.mAsShotWhiteBalance[i] = mScript.whiteBalance[i];
            c.mLogNotes = mScript.loadNotes;
            c.mCauseNoted = mScript.loadCauseNoted;
            c.mCauseNotesFrom = mScript.loadCauseNotesFrom;
            return Call("LoadRawImage",
                        Format("%d%d%d,%s,%s,%d%d%d,%s,%d%d,%d%d%d,%d%d,%d", needMetadata, keepMakernote, preserveExif,
                               make.utf8_string().c_str(), model.utf8_string().c_str(), preserveIptcXmp, keepCrs,
                               appendKeywords, keywords.utf8_string().c_str(), normalise, shift, noSharp, noLumaNr,
                               noColorNr, ca, vignetting, filmSim));
        };
        s.DemosaicRawImage = [this](RawImageContext&, int32_t method) {
            return Call("DemosaicRawImage", Format("%d", method));
        };
        s.ApplyLensCorrections = [this](RawImageContext&, int32_t d, int32_t ca, int32_t v) {
            return Call("ApplyLensCorrections", Format("%d,%d,%d", d, ca, v));
        };
        s.ConvertRgbToFloatPlanes = [this](RawImageContext&, bool subtract, float scale) {
            return Call("ConvertRgbToFloatPlanes", Format("%d,%.9g", subtract, scale));
        };
        s.EncodeGammaColorDifference = [this](RawImageContext&, float e, float r, float g, float b) {
            return Call("EncodeGammaColorDifference", Format("%.9g,%.9g,%.9g,%.9g", e, r, g, b));
        };
        s.LuminanceNoiseReductionStage1 = [this](RawImageContext&, uint32_t iso, float strength) {
            return Call("LuminanceNoiseReductionStage1", Format("%u,%.9g", iso, strength));
        };
        s.ColorNoiseReduction = [this](RawImageContext&, float strength, float radius) {
            return Call("ColorNoiseReduction", Format("%.9g,%.9g", strength, radius));
        };
        s.SharpenImage = [this](RawImageContext&, int32_t level, uint32_t iso) {
            return Call("SharpenImage", Format("%d,%u", level, iso));
        };
        s.ApplyCaptureSharpening = [this](RawImageContext&, uint32_t iso) {
            return Call("ApplyCaptureSharpening", Format("%u", iso));
        };
        s.WienerDenoiseBlend = [this](const PlaneView& a, const PlaneView& b, const PlaneView& c, float noise,
                                      float weight, float factor) {
            return Call("WienerDenoiseBlend",
                        Format("%llu,%llu,%d,%d%d%d,%.9g,%.9g,%.9g", static_cast<unsigned long long>(a.mWidth),
                               static_cast<unsigned long long>(a.mHeight), a.mStep, a.mOwnsBuffer, b.mOwnsBuffer,
                               c.mOwnsBuffer, noise, weight, factor));
        };
        s.DecodeGammaColorDifference = [this](RawImageContext&, float e, float r, float g, float b) {
            return Call("DecodeGammaColorDifference", Format("%.9g,%.9g,%.9g,%.9g", e, r, g, b));
        };
        s.ConvertToOutputBitDepth = [this](RawImageContext&, int32_t bits) {
            return Call("ConvertToOutputBitDepth", Format("%d", bits));
        };
        s.BuildAndWriteDng = [this](const wxString&, wxString& output, RawImageContext& c, int32_t profile,
                                    int32_t bits, int32_t compression, bool d, bool ca, bool v, int32_t sharpness,
                                    int32_t noise, int32_t nrApplied, bool exif, bool makernote, bool xmp,
                                    int32_t previewSize, int32_t previewQuality, bool overwrite) {
            {
                std::lock_guard<std::mutex> lock(mLock);
                mMakeOverride = c.mMakeOverride;
            }
            return Call("BuildAndWriteDng", Format("%d,%d,%d,%d%d%d,%d,%d,%d,%d%d%d,%d,%d,%d", profile, bits,
                                                   compression, d, ca, v, sharpness, noise, nrApplied, exif, makernote,
                                                   xmp, previewSize, previewQuality, overwrite));
        };
        s.FillDatePlaceholders = [](const wxString& path, const RawImageContext&, const wxString&) { return path; };
        return s;
    }

private:
    template <class... A>
    static std::string Format(const char* format, A... args) {
        char buffer[512];
        std::snprintf(buffer, sizeof buffer, format, args...);
        return buffer;
    }

    StatusCode Call(const std::string& name, const std::string& arguments) {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mCalls.push_back(name + "(" + arguments + ")");
        }
        if (mScript.hook) mScript.hook(name, mCurrentInput);
        const std::string& only = mScript.onlyInput;
        const bool pathEnds =
            mCurrentPath.size() > only.size() &&
            mCurrentPath.compare(mCurrentPath.size() - only.size() - 1, std::string::npos, "/" + only) == 0;
        if (!only.empty() && mCurrentInput != only && !pathEnds) return 0;
        if (mScript.throwing.count(name)) throw std::runtime_error(name + " failed");
        auto it = mScript.results.find(name);
        return it == mScript.results.end() ? 0 : it->second;
    }

    StageScript mScript;
    mutable std::mutex mLock;
    std::vector<std::string> mCalls;
    std::string mMakeOverride;
    // The job this worker thread is converting: its file name and path.
    static inline thread_local std::string mCurrentInput;
    static inline thread_local std::string mCurrentPath;
};

// Platform services that do nothing and count the power assertions.
struct QuietWorkerPlatform {
    std::mutex lock;
    int created = 0;
    int released = 0;
    // Runs as a job's power assertion is created; may block, cancel or throw.
    std::function<void()> onCreate;

    WorkerPlatform platform() {
        WorkerPlatform p;
        p.createPowerAssertion = [this](const char*, int, const char*, uint32_t* id) {
            if (onCreate) onCreate();
            std::lock_guard<std::mutex> l(lock);
            *id = static_cast<uint32_t>(++created);
            return true;
        };
        p.releasePowerAssertion = [this](uint32_t) {
            std::lock_guard<std::mutex> l(lock);
            ++released;
        };
        p.setFileTags = [](const std::string&, const std::vector<std::string>&) { return true; };
        p.copyModificationTime = [](const std::string&, const std::string&) { return true; };
        p.setImmutableFlag = [](const std::string&, bool) { return true; };
        p.openFileWithApplication = [](const std::string&, const std::string&) { return true; };
        return p;
    }
};
