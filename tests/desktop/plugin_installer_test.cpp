/*
 * Runs InstallPlugin on real folders inside a temporary folder and judges it by what is on disk
 * afterwards as well as by the result it returns. InstallFixture builds a small plug-in source and
 * a separate target folder, and Contents and Names read the target back. Each refusal gets a fresh
 * fixture, so what one leaves behind cannot reach the next. The last test covers alert texts and
 * the start folder, where folders made for one check are still there for the next.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/plugin_installer.h"
#include "tests/app/shell_fixture.h"

namespace {
// A file that cannot be opened reads as no text, so comparing with the expected text also catches
// a missing file.
std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sorted because directory iteration has no fixed order. Hidden entries are listed too, so a
// temporary folder left beside the plug-in would show up.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// dir comes first because the paths after it are built from it. installed is only a path here:
// nothing exists there until a test puts something in its place.
struct InstallFixture {
    TempFolder dir;
    std::string resource = dir.folder("res/ZandrithQuillmark.lrplugin");
    std::string chosen = dir.folder("Modules");
    std::string installed = chosen + "/ZandrithQuillmark.lrplugin";
    InstallFixture() {
        std::ofstream(resource + "/Info.lua") << "return {}";
        dir.file("res/ZandrithQuillmark.lrplugin/lib/EditInZandrithQuillmark.lua");
    }
};
}  // namespace

TEST(PluginInstaller, FreshInstallAndReplacement) {
    InstallFixture f;
    EXPECT_EQ(InstallPlugin(f.resource, f.chosen), InstallResult::kInstalled);
    EXPECT_EQ(Contents(f.installed + "/Info.lua"), "return {}");
    EXPECT_EQ(Contents(f.installed + "/lib/EditInZandrithQuillmark.lua"), "raw");

    std::ofstream(f.resource + "/Info.lua") << "return { v = 2 }";
    // The source has no such file, so it goes only if the old folder is replaced; copying over it
    // would leave stale.lua behind.
    std::ofstream(f.installed + "/stale.lua") << "old";
    EXPECT_EQ(InstallPlugin(f.resource, f.chosen), InstallResult::kInstalled);
    EXPECT_EQ(Contents(f.installed + "/Info.lua"), "return { v = 2 }");
    EXPECT_FALSE(std::filesystem::exists(f.installed + "/stale.lua"));
    EXPECT_EQ(Names(f.chosen), std::vector<std::string>{"ZandrithQuillmark.lrplugin"});
}

TEST(PluginInstaller, RefusalsLeaveEverythingAsItWas) {
    {
        // Resource missing: an installed copy stays.
        InstallFixture f;
        ASSERT_EQ(InstallPlugin(f.resource, f.chosen), InstallResult::kInstalled);
        EXPECT_EQ(InstallPlugin("", f.chosen), InstallResult::kResourceFailure);
        EXPECT_EQ(InstallPlugin(f.dir / "res/none", f.chosen), InstallResult::kResourceFailure);
        EXPECT_EQ(Contents(f.installed + "/Info.lua"), "return {}");
    }
    {
        // A plain file of the plug-in's name.
        InstallFixture f;
        std::ofstream(f.installed) << "mine";
        EXPECT_EQ(InstallPlugin(f.resource, f.chosen), InstallResult::kCopyFailure);
        EXPECT_EQ(Contents(f.installed), "mine");
        EXPECT_EQ(Names(f.chosen), std::vector<std::string>{"ZandrithQuillmark.lrplugin"});
    }
    {
        // A link of that name to a folder elsewhere.
        InstallFixture f;
        const std::string target = f.dir.folder("elsewhere");
        std::ofstream(target + "/keep.txt") << "keep";
        ASSERT_EQ(symlink(target.c_str(), f.installed.c_str()), 0);
        EXPECT_EQ(InstallPlugin(f.resource, f.chosen), InstallResult::kCopyFailure);
        // is_symlink looks at the link itself, so this fails if the link was swapped for a real
        // folder; the listing below fails if files were written through it.
        EXPECT_TRUE(std::filesystem::is_symlink(f.installed));
        EXPECT_EQ(Names(target), std::vector<std::string>{"keep.txt"});
    }
    {
        // A copy failing half-way: the installed copy stays, no temporary folder.
        InstallFixture f;
        ASSERT_EQ(InstallPlugin(f.resource, f.chosen), InstallResult::kInstalled);
        std::ofstream(f.resource + "/Info.lua") << "new";
        // False makes the copy of that file fail. Only the script under lib has EditIn in its
        // path; Info.lua gives npos and so true.
        auto failOnScript = [](const std::string& source) { return source.find("EditIn") == std::string::npos; };
        EXPECT_EQ(InstallPlugin(f.resource, f.chosen, failOnScript), InstallResult::kCopyFailure);
        EXPECT_EQ(Contents(f.installed + "/Info.lua"), "return {}");
        EXPECT_EQ(Names(f.chosen), std::vector<std::string>{"ZandrithQuillmark.lrplugin"});
    }
}

TEST(PluginInstaller, ResultAlertsAndStartFolder) {
    EXPECT_EQ(InstallResultAlert(InstallResult::kInstalled).title, "Lightroom Plug-in Installed.");
    EXPECT_EQ(InstallResultAlert(InstallResult::kInstalled).style, 1);
    EXPECT_EQ(InstallResultAlert(InstallResult::kCopyFailure).title, "Install Lightroom Plug-in Error.");
    EXPECT_EQ(InstallResultAlert(InstallResult::kResourceFailure).message,
              "Unable to load the Lightroom plug-in data from resources.");

    TempFolder home;
    // Nothing of Lightroom: the home folder, nothing made.
    EXPECT_EQ(InstallerStartFolder(nullptr, home.path()), home.path());
    EXPECT_FALSE(std::filesystem::exists(home / ".local/share/Adobe/Lightroom/Modules"));
    // The folder above exists: Modules is made and used.
    home.folder(".local/share/Adobe/Lightroom");
    EXPECT_EQ(InstallerStartFolder("", home.path()), home / ".local/share/Adobe/Lightroom/Modules");
    const std::string data = home.folder("data");
    home.folder("data/Adobe/Lightroom/Modules");
    // The home folder's Modules is there by now, so this shows that the data folder given comes
    // before it.
    EXPECT_EQ(InstallerStartFolder(data.c_str(), home.path()), data + "/Adobe/Lightroom/Modules");
    EXPECT_EQ(InstallerStartFolder("relative", home.path()), home / ".local/share/Adobe/Lightroom/Modules");
}
