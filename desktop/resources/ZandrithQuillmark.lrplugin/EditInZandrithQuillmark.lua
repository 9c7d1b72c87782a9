-- Runs zandrith-quillmark on the selected photos' files. The command goes
-- through a shell, so every path is single-quoted with each ' as '\''.
local LrApplication = import 'LrApplication'
local LrTasks = import 'LrTasks'

local function quoted(path)
    return "'" .. (string.gsub(path, "'", "'\\''")) .. "'"
end

LrTasks.startAsyncTask(function()
    local photos = LrApplication.activeCatalog():getTargetPhotos()
    if #photos == 0 then
        return
    end
    local command = "zandrith-quillmark --"
    for _, photo in ipairs(photos) do
        command = command .. " " .. quoted(photo:getRawMetadata("path"))
    end
    LrTasks.execute(command)
end)
