#include "core/wx_helpers.h"

#include <sys/stat.h>

#include <memory>
#include <optional>

#include "app/app_delegate.h"
#include "app/external_edit.h"
#include "app/input_names.h"
#include "app/output_naming.h"
#include "platform/os/shown_name.h"

namespace {
wxString WithoutTrailingSlashes(wxString folder) {
    while (folder.length() > 1 && folder.Last() == '/') folder.RemoveLast();
    return folder;
}

wxString JoinPath(const wxString& folder, const wxString& name) {
    if (folder.empty()) return name;
    const wxString base = WithoutTrailingSlashes(folder);
    return base == "/" ? base + name : base + "/" + name;
}

// A FIFO, socket or device named like a raw file is never opened: reading
// one could block for ever.
bool IsFileOrFolder(const wxString& path) {
    struct stat info;
    const wxScopedCharBuffer bytes = path.utf8_str();
    return stat(bytes.data(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
}

bool IsRawFile(const wxFileName& file) {
    const wxString ext = LocaleFreeCase(file.GetExt(), false);
    return ext == "cr2" || ext == "cr3";
}
}  // namespace

void AppDelegate::applicationOpenFiles(const std::vector<wxString>& paths) {
    std::weak_ptr<AppDelegate*> self = mSelf;
    mainQueue().Post([self, paths] {
        if (auto alive = self.lock())
            if (*alive) (*alive)->applicationOpenOnMain(paths);
    });
}

void AppDelegate::applicationOpenOnMain(const std::vector<wxString>& paths) { openFiles(paths, true, -1); }

void AppDelegate::openFiles(const std::vector<wxString>& paths, bool /*filterByExt*/, int32_t /*trimDirs*/) {
    // Raw files of one name in different folders are told apart in the log.
    std::vector<std::string> rawPaths;
    for (const wxString& path : paths)
        if (IsRawFile(wxFileName(path))) rawPaths.push_back(path.utf8_string());
    const std::vector<std::string> shownNames = DistinctInputNames(rawPaths);
    size_t rawIndex = 0;

    bool noSaveFolderShown = false;
    for (const wxString& path : paths) {
        const wxFileName file(path);
        const bool raw = IsRawFile(file);
        const std::string shownName = raw ? shownNames[rawIndex++] : std::string();
        if (!FileNameExists(file) || !IsFileOrFolder(path)) continue;
        // Not CmpNoCase: it follows the locale, under which "TIF" may not
        // be "tif".
        const wxString ext = LocaleFreeCase(file.GetExt(), false);

        if (raw) {
            // Location 2 without a folder would write into whatever the
            // current folder is: no job, no number.
            if (mSaveToLocation == 2 && mSaveToFolderPath.empty()) {
                if (!noSaveFolderShown)
                    showAlertSheet("No Save Folder", "Choose a folder to save to, or save beside the original.", {"OK"},
                                   0);
                noSaveFolderShown = true;
                ++mFilesRefused;
                continue;
            }
            NumberFailure noNumber;
            const wxString outputName = getOutputName(file.GetName(), &noNumber);
            wxString folder;
            // The subfolder is made (one level) only when its first DNG is
            // written: a failed conversion leaves no empty folder behind.
            if (mSaveToLocation == 0) {
                folder = file.GetPath();
            } else if (mSaveToLocation == 1) {
                folder = JoinPath(file.GetPath(), mSaveToSubfolderName);
            } else {
                folder = mSaveToFolderPath;
            }
            auto job = std::make_unique<ZandrithProcessingJob>();
            job->mOptions = mConversionOptions;
            job->mInputFileName = file;
            if (shownName != file.GetFullName().utf8_string()) job->mShownInput = shownName;
            // One path string: a name holding a slash keeps it, where
            // wxFileName(folder, name) would drop what stands before it.
            job->mOutputFileName = wxFileName(JoinPath(folder, outputName));
            job->mNumberFailure = noNumber;
            job->mIsExternalEdit = false;
            job->mCreateOutputFolder = mSaveToLocation == 1;
            addJobToProcessingQueue(job.release());
        } else if (ext == "dng" || ext == "tif" || ext == "tiff") {
            openExternalEditFile(path, file);
        } else if (LocaleFreeCase(file.GetFullName(), false) == "launchhelper.txt") {
            continue;
        } else if (ext == "xmp" || ext == "xml" || ext == "exif" || ext == "mie" || ext == "exv" || ext == "txt") {
            continue;
        } else {
            // CR3 files are taken too; the file's name follows the message.
            ++mFilesRefused;
            showAlertSheet("Unsupported Image File Type",
                           "Images must either be CR2 or CR3 file format.\n\nFile: " + ShownName(path.utf8_string()),
                           {"OK"}, 0);
        }
    }
}

void AppDelegate::openExternalEditFile(const wxString& path, const wxFileName& file) {
    const std::optional<wxString> raw = FindExternalEditRawFile(path);
    if (!raw) {
        const AlertSheet alert = ExternalEditNotFoundAlert(path);
        ++mFilesRefused;
        showAlertSheet(alert.title, alert.message, alert.buttons, alert.style);
        return;
    }
    // No output name and no sequence number: the edit file is the output.
    auto job = std::make_unique<ZandrithProcessingJob>();
    job->mOptions = mConversionOptions;
    job->mInputFileName = wxFileName(*raw);
    job->mOutputFileName = file;
    job->mIsExternalEdit = true;
    if (ExternalEditQueuesAtOnce(path, *raw)) {
        addJobToProcessingQueue(job.release());
        return;
    }
    // The question holds the job; any answer but Yes, or none, deletes it.
    auto held = std::make_shared<std::unique_ptr<ZandrithProcessingJob>>(std::move(job));
    std::weak_ptr<AppDelegate*> self = mSelf;
    askAlertSheet(ExternalEditQuestion(*raw, path), [self, held, path](int32_t code) {
        auto alive = self.lock();
        if (!alive || !*alive) return;
        AppDelegate& app = **alive;
        if (code == 1000) {
            app.addJobToProcessingQueue(held->release());
            return;
        }
        ++app.mFilesRefused;
        if (app.mServices.display) {
            // The edit file's own result line: nothing was done to it.
            app.mServices.display->showNotice(ExternalEditDeclinedNotice(path));
        }
    });
}

void AppDelegate::askAlertSheet(const AlertSheet& alert, std::function<void(int32_t)> end) {
    if (mServices.display)
        mServices.display->askAlert(alert, std::move(end));
    else
        end(1001);
}
