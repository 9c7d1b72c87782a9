// The Lightroom plug-in installer: the plug-in folder copied from the
// resources into a folder the user chose, swapped in whole or not at all.
#pragma once

#include <functional>
#include <string>

#include "app/status_display.h"

inline constexpr char kPluginFolderName[] = "ZandrithQuillmark.lrplugin";

enum class InstallResult { kInstalled, kCopyFailure, kResourceFailure };

// Called before each file is copied, with its path in the resource; false
// fails the copy there (tests).
using InstallCopyHook = std::function<bool(const std::string& source)>;

// Copies the folder `resource` (empty: not found) into `chosenFolder` under
// the plug-in's name. The copy goes into a hidden temporary folder beside it
// first, then replaces an installed copy by an exchange of names; anything
// at that name but a folder is left alone and fails the install.
InstallResult InstallPlugin(const std::string& resource, const std::string& chosenFolder,
                            const InstallCopyHook& hook = InstallCopyHook());

AlertSheet InstallResultAlert(InstallResult result);

// The folder the chooser starts in: $XDG_DATA_HOME/Adobe/Lightroom/Modules
// (~/.local/share when XDG_DATA_HOME is unset, empty or not absolute). When
// it does not exist but the folder above it does, it is made (outcome
// ignored); when it still does not exist, the home folder.
std::string InstallerStartFolder(const char* xdgDataHome, const std::string& home);
