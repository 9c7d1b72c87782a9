-- The Lightroom plug-in under Lightroom's Lua: Info.lua's table, the command
-- in both menus, its script compiling, and the script's shell command handing
-- awkward file names to the program unchanged.
-- Usage: lua5.1 lrplugin_test.lua PLUGIN-FOLDER LUAC
local plugin, luac = arg[1], arg[2]
local failures = 0

local function check(ok, what)
    if not ok then
        io.stderr:write("FAILED: " .. what .. "\n")
        failures = failures + 1
    end
end

local function shellQuoted(text)
    return "'" .. (string.gsub(text, "'", "'\\''")) .. "'"
end

-- Info.lua
local info = dofile(plugin .. "/Info.lua")
check(type(info) == "table", "Info.lua returns a table")
check(info.LrSdkVersion == 4.0, "LrSdkVersion 4.0")
check(info.LrSdkMinimumVersion == 4.0, "LrSdkMinimumVersion 4.0")
check(type(info.LrToolkitIdentifier) == "string" and info.LrToolkitIdentifier:find("^[%w]+%.[%w.]+$") ~= nil,
    "a reverse-domain LrToolkitIdentifier")
check(info.LrPluginName == "Zandrith Quillmark", "LrPluginName")
for _, list in ipairs({ "LrExportMenuItems", "LrLibraryMenuItems" }) do
    local items = info[list]
    check(type(items) == "table" and #items == 1, list .. " holds one command")
    local item = type(items) == "table" and items[1] or {}
    check(item.title == "Edit in Zandrith Quillmark", list .. ": the title")
    check(item.file == "EditInZandrithQuillmark.lua", list .. ": the script")
    check(item.enabledWhen == "photosSelected", list .. ": enabled when photos are selected")
end

local script = plugin .. "/EditInZandrithQuillmark.lua"
check(os.execute(shellQuoted(luac) .. " -p " .. shellQuoted(script)) == 0, "the script compiles")

-- The script against stub modules, in a temporary folder.
local folder = io.popen("mktemp -d /tmp/zandrith-lrplugin-XXXXXX"):read("*l")
local names = { "a b.CR2", "it's.CR3", "$(touch x).tif", "-rf.dng" }
local paths = {}
for i, name in ipairs(names) do
    paths[i] = folder .. "/" .. name
    io.open(paths[i], "w"):close()
end
os.execute("mkdir " .. shellQuoted(folder .. "/bin"))
local standIn = folder .. "/bin/zandrith-quillmark"
local f = io.open(standIn, "w")
f:write('#!/bin/sh\nfor a in "$@"; do printf \'%s\\0\' "$a"; done > "$RECORD"\n')
f:close()
os.execute("chmod +x " .. shellQuoted(standIn))

local commands = {}
local stubs = {
    LrApplication = {
        activeCatalog = function()
            return {
                getTargetPhotos = function()
                    local photos = {}
                    for i, p in ipairs(paths) do
                        photos[i] = {
                            getRawMetadata = function(_, key)
                                return key == "path" and p or nil
                            end,
                        }
                    end
                    return photos
                end,
            }
        end,
    },
    LrTasks = {
        startAsyncTask = function(task)
            task()
        end,
        execute = function(command)
            commands[#commands + 1] = command
            return os.execute("cd " .. shellQuoted(folder) .. " && PATH=" .. shellQuoted(folder .. "/bin") ..
                ":\"$PATH\" RECORD=" .. shellQuoted(folder .. "/record") .. " sh -c " .. shellQuoted(command))
        end,
    },
}
import = function(name)
    return assert(stubs[name], "no stub for " .. name)
end
dofile(script)

check(#commands == 1, "one command is run")
local record = io.open(folder .. "/record", "rb")
local recorded = {}
if record then
    local text = record:read("*a")
    record:close()
    for argument in text:gmatch("([^%z]*)%z") do
        recorded[#recorded + 1] = argument
    end
end
local expected = { "--", paths[1], paths[2], paths[3], paths[4] }
check(#recorded == #expected, "the program gets " .. #expected .. " arguments, not " .. #recorded)
for i = 1, math.max(#recorded, #expected) do
    check(recorded[i] == expected[i],
        "argument " .. i .. ": " .. tostring(recorded[i]) .. " instead of " .. tostring(expected[i]))
end
check(io.open(folder .. "/x") == nil and io.open("x") == nil, "no file x was made")

os.execute("rm -rf " .. shellQuoted(folder))
if failures == 0 then
    print("plug-in test: passed")
end
os.exit(failures == 0 and 0 or 1)
