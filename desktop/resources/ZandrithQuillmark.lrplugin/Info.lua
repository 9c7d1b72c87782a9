-- The Zandrith Quillmark plug-in: one command that hands the selected
-- photos to the converter.
local editCommand = {
    title = "Edit in Zandrith Quillmark",
    file = "EditInZandrithQuillmark.lua",
    enabledWhen = "photosSelected",
}

return {
    LrSdkVersion = 4.0,
    LrSdkMinimumVersion = 4.0,
    LrToolkitIdentifier = "org.zandrith.quillmark",
    LrPluginName = "Zandrith Quillmark",
    LrExportMenuItems = { editCommand },
    LrLibraryMenuItems = { editCommand },
}
