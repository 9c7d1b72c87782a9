// The settings file's text through the store in a private configuration
// folder: the whole load (compression table, migration, corrections), then
// every key written back and read again by a second store over the same file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/conversion_options.h"
#include "app/settings_keys.h"
#include "app/settings_loading.h"
#include "platform/os/user_defaults.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A folder of this process's own, removed at exit; in shared memory when
// there is some, since every write rewrites the file.
const std::string& SettingsFolder() {
    static const std::string folder = [] {
        std::error_code none;
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", none)
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        std::string pattern = (base / "zandrith-fuzz-settings-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("fuzz_settings: mkdtemp");
            std::abort();
        }
        static const std::string removed = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removed, ignored);
        });
        return pattern;
    }();
    return folder;
}

bool OneOf(int32_t v, std::initializer_list<int32_t> allowed) {
    for (int32_t a : allowed)
        if (v == a) return true;
    return false;
}

// A store over the file with the application's registered defaults.
struct Store {
    explicit Store(const std::string& path) : defaults(path) { RegisterSettingDefaults(defaults); }
    UserDefaults defaults;
};

}  // namespace

int FuzzSettings(const uint8_t* data, size_t size) {
    const std::string path = SettingsFolder() + "/zandrith.conf";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
        FUZZ_CHECK(bool(out));
    }

    Store first(path);
    UserDefaults& d = first.defaults;
    LoadedSettings loaded;
    ZandrithConversionOptionsObject options;
    LoadSettings(d, loaded, options, [&](int64_t start) { d.setInteger(settings::kSequenceStart, start); });
    FUZZ_CHECK(loaded.saveToLocation >= 0 && loaded.saveToLocation <= 2);
    FUZZ_CHECK(loaded.sequenceStart >= 0);
    FUZZ_CHECK(loaded.sequenceIncrement >= 1);
    FUZZ_CHECK(OneOf(options.mBitsPerSample, {0, 8, 10, 16}));
    FUZZ_CHECK(OneOf(options.mCompressionType, {0, 1, 3, 4}));
    // The corrections are stored: the next load starts from them.
    FUZZ_CHECK(d.integerForKey(settings::kSequenceStart) == loaded.sequenceStart);
    FUZZ_CHECK(IntegerSetting(d, settings::kSequenceIncrement) == loaded.sequenceIncrement);
    FUZZ_CHECK(IntegerSetting(d, settings::kSaveToLocation) == loaded.saveToLocation);

    // A file the store cannot read back exactly is left alone; the store then
    // works in memory and there is nothing for a second store to read.
    if (!d.problem().empty()) return 0;

    // Every key written back as the load read it.
    for (const SettingKey& k : SettingKeys()) {
        bool written = false;
        switch (k.type) {
            case SettingType::kInteger: written = d.setInteger(k.key, d.integerForKey(k.key)); break;
            case SettingType::kBool: written = d.setBool(k.key, d.boolForKey(k.key)); break;
            case SettingType::kString: written = d.setString(k.key, d.stringForKey(k.key)); break;
        }
        FUZZ_CHECK(written);
    }
    FUZZ_CHECK(!d.saveFailed());

    Store second(path);
    UserDefaults& again = second.defaults;
    FUZZ_CHECK(again.problem().empty());
    for (const SettingKey& k : SettingKeys()) {
        FUZZ_CHECK(again.hasStoredValue(k.key));
        switch (k.type) {
            case SettingType::kInteger: FUZZ_CHECK(again.integerForKey(k.key) == d.integerForKey(k.key)); break;
            case SettingType::kBool: FUZZ_CHECK(again.boolForKey(k.key) == d.boolForKey(k.key)); break;
            case SettingType::kString: FUZZ_CHECK(again.stringForKey(k.key) == d.stringForKey(k.key)); break;
        }
    }
    // The second store loads what the first one did.
    LoadedSettings reloaded;
    ZandrithConversionOptionsObject reloadedOptions;
    LoadSettings(again, reloaded, reloadedOptions,
                 [&](int64_t start) { again.setInteger(settings::kSequenceStart, start); });
    FUZZ_CHECK(reloaded.sequenceStart == loaded.sequenceStart);
    FUZZ_CHECK(reloaded.saveToFolderPath == loaded.saveToFolderPath);
    FUZZ_CHECK(reloadedOptions.mKeywords == options.mKeywords);
    FUZZ_CHECK(reloadedOptions.mBitsPerSample == options.mBitsPerSample);
    FUZZ_CHECK(reloadedOptions.mCompressionType == options.mCompressionType);
    return 0;
}
