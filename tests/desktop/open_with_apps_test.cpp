// The desktop's applications for DNG files as the open-with step can start
// them: a command line of a program and one file alone, the program found
// as GIO finds it; and GIO's own list read through a private XDG_DATA_DIRS.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "desktop/open_with_apps.h"
#include "tests/app/shell_fixture.h"

TEST(OpenWithCommandLine, OnlyAProgramAndOneFileCanBeStarted) {
    const std::map<std::string, std::string> programs = {{"darktable", "/usr/bin/darktable"},
                                                         {"/opt/My Viewer/view", "/opt/My Viewer/view"}};
    const auto find = [&](const std::string& name) {
        const auto found = programs.find(name);
        return found == programs.end() ? std::string() : found->second;
    };
    struct Case {
        const char* line;
        std::string program;  // empty: cannot be started so
    };
    const Case cases[] = {
        {"darktable %U", "/usr/bin/darktable"},
        {"darktable %u", "/usr/bin/darktable"},
        {"darktable %F", "/usr/bin/darktable"},
        {"darktable  %f ", "/usr/bin/darktable"},
        {"\"/opt/My Viewer/view\" %f", "/opt/My Viewer/view"},
        {"'/opt/My Viewer/view' %F", "/opt/My Viewer/view"},
        // An argument the step would not pass, or none where the file goes.
        {"darktable --library :memory: %U", ""},
        {"darktable %i %U", ""},
        {"darktable %U %U", ""},
        {"darktable", ""},
        {"darktable %c", ""},
        {"darktable --file=%f", ""},
        {"flatpak run org.darktable.Darktable %U", ""},
        // A program not found, a line that does not parse, none at all.
        {"nowhere %f", ""},
        {"\"darktable %f", ""},
        {"%f", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(ProgramOfCommandLine(c.line, find), c.program) << c.line;
}

TEST(OpenWithProgram, IsFoundOnPathOrAsAPathThatRuns) {
    TempFolder dir;
    const std::string program = dir.file("bin/viewer"), plain = dir.file("bin/notes");
    chmod(program.c_str(), 0755);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir / "bin:" + path).c_str(), 1);
    EXPECT_EQ(FindProgram("viewer"), program);
    EXPECT_EQ(FindProgram(program), program);
    // A path from the current folder, made absolute.
    const std::string here = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(FindProgram("bin/viewer"), program);
    std::filesystem::current_path(here);
    EXPECT_EQ(FindProgram("notes"), "");  // not executable
    EXPECT_EQ(FindProgram("missing-viewer"), "");
    EXPECT_EQ(FindProgram(""), "");
    setenv("PATH", path.c_str(), 1);
}

// A suite of its own, so that it runs in a process of its own: GIO reads the
// folders once.
TEST(OpenWithApplications, AreGiosForTheTypeThatCanBeStartedSo) {
    TempFolder dir;
    const std::string viewer = dir.file("bin/viewer");
    chmod(viewer.c_str(), 0755);
    const std::string applications = dir.folder("data/applications");
    auto entry = [&](const std::string& id, const std::string& lines) {
        std::ofstream(applications + "/" + id + ".desktop") << "[Desktop Entry]\nType=Application\n" << lines;
    };
    entry("a-viewer", "Name=A Viewer\nExec=" + viewer + " %U\nIcon=a-viewer\nMimeType=image/x-adobe-dng;\n");
    // The same program under another entry is listed once.
    entry("b-viewer-again", "Name=A Viewer Again\nExec=" + viewer + " %f\nMimeType=image/x-adobe-dng;\n");
    // Each of these a program of its own, which nothing else lists.
    for (const char* name : {"tool", "terminal", "jpeg"}) chmod(dir.file(std::string("bin/") + name).c_str(), 0755);
    entry("c-tool", "Name=A Tool\nExec=" + dir / "bin/tool" + " --batch %F\nMimeType=image/x-adobe-dng;\n");
    entry("d-terminal",
          "Name=A Terminal\nExec=" + dir / "bin/terminal" + " %f\nTerminal=true\nMimeType=image/x-adobe-dng;\n");
    entry("e-jpeg", "Name=A JPEG Viewer\nExec=" + dir / "bin/jpeg" + " %f\nMimeType=image/jpeg;\n");
    ASSERT_EQ(std::system(("update-desktop-database '" + applications + "'").c_str()), 0);
    setenv("XDG_DATA_DIRS", (dir / "data").c_str(), 1);
    setenv("XDG_DATA_HOME", dir.folder("home").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", dir.folder("config-dirs").c_str(), 1);
    setenv("XDG_CONFIG_HOME", dir.folder("config").c_str(), 1);

    const std::vector<DesktopApplication> found = ApplicationsFor();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].program, viewer);
    EXPECT_TRUE(found[0].name == "A Viewer" || found[0].name == "A Viewer Again") << found[0].name;
    EXPECT_TRUE(ApplicationsFor("image/x-no-such-type").empty());
}
