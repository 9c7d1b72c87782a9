/*
 * Runs jobs whose writer makes only a tiny output file, then checks what the system's post-save
 * services did to it: tags, modification time, the immutable flag and the program it is opened
 * with. PostSaveRun puts the writer and services into the harness before launch, and its convert()
 * queues one job and returns once the steps after that job are over, so a test can look at the
 * file at once. Splitting keywords into tags is checked by itself, without a job.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/job_processor.h"
#include "app/post_save.h"
#include "platform/os/file_attributes.h"
#include "tests/app/app_harness.h"

namespace {

TEST(SplitKeywordTagsTest, PiecesAreTrimmedAndEmptyOnesDropped) {
    struct Case {
        const char* keywords;
        std::vector<std::string> tags;
    };
    // The first row splits at its commas into "a", " ", "  b  " and ""; trimming leaves "a" and
    // "b" and two empty pieces, which are dropped. Blanks inside a piece stay, as in "y z".
    const Case cases[] = {
        {"a, ,  b  ,", {"a", "b"}},
        {"", {}},
        {" , ,", {}},
        {"one", {"one"}},
        {"\tx\n,\r\ny z\u00a0,", {"x", "y z"}},  // line breaks and no-break spaces trim too
        {"Größe,,Ähre", {"Größe", "Ähre"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const wxString& t : SplitKeywordTags(wxString::FromUTF8(c.keywords))) got.push_back(t.utf8_string());
        EXPECT_EQ(got, c.tags) << c.keywords;
    }
}

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/zandrith-postsave-XXXXXX";
        mPath = mkdtemp(pattern);
    }
    // An immutable file cannot be deleted, even by root, so the flag is cleared first. Where
    // chattr is not permitted or supported its message is dropped, and rm runs all the same.
    ~TempFolder() { std::system(("chattr -R -i '" + mPath + "' 2>/dev/null; rm -rf '" + mPath + "'").c_str()); }
    std::string path(const std::string& name) const { return mPath + "/" + name; }
    const std::string& root() const { return mPath; }

private:
    std::string mPath;
};

// Jobs whose writer creates the output file, with the real post-save
// services (the power assertion stays quiet).
struct PostSaveRun {
    Harness h;
    TempFolder dir;

    PostSaveRun() {
        h.seam.BuildAndWriteDng = [](const wxString&, wxString& output, RawImageContext&, int32_t, int32_t, int32_t,
                                     bool, bool, bool, int32_t, int32_t, int32_t, bool, bool, bool, int32_t, int32_t,
                                     bool) {
            std::ofstream(output.utf8_string()) << "DNG";
            return 0;
        };
        const WorkerPlatform& system = SystemWorkerPlatform();
        h.platform.setFileTags = system.setFileTags;
        h.platform.copyModificationTime = system.copyModificationTime;
        h.platform.setImmutableFlag = system.setImmutableFlag;
        h.platform.openFileWithApplication = system.openFileWithApplication;
        h.launch(1);
    }

    // Converts `name` (created with an old modification time) and returns the
    // output path.
    std::string convert(const std::string& name, const ZandrithConversionOptionsObject& o, bool externalEdit = false) {
        const std::string input = dir.path(name + ".CR2");
        std::ofstream(input) << "raw";
        // The first entry is the access time, left as it is; the second is the modification time,
        // 1000000000.25 seconds after the epoch. It lies far in the past, so a copied date cannot
        // be mistaken for the time of writing, and the fraction shows whether nanoseconds are
        // copied too.
        struct timespec times[2] = {{UTIME_OMIT, UTIME_OMIT}, {1000000000, 250000000}};
        times[0].tv_nsec = UTIME_OMIT;
        utimensat(AT_FDCWD, input.c_str(), times, 0);
        const std::string output = dir.path(name + ".dng");
        // An external edit starts with its output already there, and the writer then overwrites
        // it.
        if (externalEdit) std::ofstream(output) << "edit file";
        // The job is handed over to the queue and not used or deleted here afterwards.
        auto* job = new ZandrithProcessingJob;
        job->mOptions = o;
        job->mInputFileName = wxFileName(wxString::FromUTF8(input));
        job->mOutputFileName = wxFileName(wxString::FromUTF8(output));
        job->mIsExternalEdit = externalEdit;
        h.app->addJobToProcessingQueue(job);
        EXPECT_TRUE(h.runUntilIdle());
        // The post-save steps follow the job's completion; the assertion is
        // released after them.
        const int jobs = static_cast<int>(h.app->jobsQueuedInTotal());
        // Both numbers are totals over the whole run, so this also holds for the second and later
        // calls on one PostSaveRun.
        EXPECT_TRUE(h.drainUntil([&] {
            std::lock_guard<std::mutex> lock(h.quiet.lock);
            return h.quiet.released == jobs;
        }));
        return output;
    }
};

// The base for each test's options: keywords are not appended, so a test turns on just the steps
// it checks.
ZandrithConversionOptionsObject Plain() {
    ZandrithConversionOptionsObject o;
    o.mLensCorrectionsType = 1;
    o.mBitsPerSample = 16;
    o.mAppendXmpKeywords = false;
    return o;
}

// Here `job` is a count: the log must hold exactly that many success lines.
bool SucceededWithOneLine(const Harness& h, size_t job) {
    size_t successes = 0;
    for (const LogLine& l : h.display.lines) successes += l.type == kLogTypeSuccess;
    return successes == job;
}

TEST(PostSaveTest, StepsOnTheWrittenFile) {
    PostSaveRun run;

    // Tags from the keywords, only while keywords are appended.
    ZandrithConversionOptionsObject tagged = Plain();
    tagged.mAppendXmpKeywords = true;
    tagged.mKeywords = "a, ,  b  ,";
    const std::string t = run.convert("tags", tagged);
    // Tags can be checked only where the file system takes user attributes, so a probe attribute
    // is tried first and the tag checks are passed over if it fails.
    if (setxattr(t.c_str(), "user.zandrith.probe", "1", 1, 0) == 0) {
        std::string stored;
        ASSERT_TRUE(GetFileTags(t, &stored));
        EXPECT_EQ(stored, "a,b");
        ZandrithConversionOptionsObject notAppended = tagged;
        notAppended.mAppendXmpKeywords = false;
        const std::string n = run.convert("untagged", notAppended);
        EXPECT_FALSE(GetFileTags(n, &stored));
    }

    // Dates: the input's modification time; an external edit changes none.
    ZandrithConversionOptionsObject dated = Plain();
    dated.mPreserveOriginalFileDate = true;
    struct stat s;
    const std::string d = run.convert("dated", dated);
    ASSERT_EQ(stat(d.c_str(), &s), 0);
    EXPECT_EQ(s.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(s.st_mtim.tv_nsec, 250000000);
    // The options still ask for the original date, so only the external edit flag can keep it from
    // being copied.
    const std::string e = run.convert("edit", dated, /*externalEdit=*/true);
    ASSERT_EQ(stat(e.c_str(), &s), 0);
    EXPECT_GT(s.st_mtim.tv_sec, 1000000000);
    const std::string u = run.convert("undated", Plain());
    ASSERT_EQ(stat(u.c_str(), &s), 0);
    EXPECT_GT(s.st_mtim.tv_sec, 1000000000);

    // Lock: set where permitted; the job succeeds either way.
    ZandrithConversionOptionsObject locked = dated;
    // Copied from `dated`, so this job both sets the date and locks. The order matters, because an
    // immutable file refuses a new modification time.
    locked.mLockOutputFile = true;
    const std::string l = run.convert("locked", locked);
    bool on = false;
    // Setting the flag takes a privilege and a file system that supports it; without them there is
    // nothing to check here.
    if (GetImmutableFlag(l, &on) && on) {
        EXPECT_TRUE(SetImmutableFlag(l, false));
        ASSERT_EQ(stat(l.c_str(), &s), 0);
        EXPECT_EQ(s.st_mtim.tv_sec, 1000000000);  // dates came first
    }
    EXPECT_TRUE(SucceededWithOneLine(run.h, run.h.app->jobsQueuedInTotal()));
}

TEST(PostSaveTest, OpenWithStartsTheProgramWithTheAbsolutePathOnly) {
    PostSaveRun run;
    const std::string program = run.dir.path("recorder");
    // The script records its argument count and then each argument on a line. It writes to a
    // temporary name and renames it at the end, so the record is complete as soon as the loop
    // below can see it.
    std::ofstream(program) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
                              "done; } > \"$1.args.tmp\"\nmv \"$1.args.tmp\" \"$1.args\"\n";
    chmod(program.c_str(), 0755);
    ZandrithConversionOptionsObject o = Plain();
    o.mOpenWithApp = true;
    o.mOpenWithAppPath = wxString::FromUTF8(program);
    // A shell would split, unquote or run the first three names, and the last could pass for an
    // option if it were given without its folder.
    for (const std::string name : {"with blank", "quo\"te", "$(touch x)", "-lead"}) {
        const std::string output = run.convert(name, o);
        const std::string record = output + ".args";
        // Waits at most 500 times 10 ms, about five seconds, since the program runs on its own. If
        // no record appears, `lines` stays empty and the comparison fails.
        for (int i = 0; i < 500 && access(record.c_str(), R_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::string> lines;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        EXPECT_EQ(lines, (std::vector<std::string>{"1", output})) << name;
    }
    // Had a shell expanded "$(touch x)", a file "x" would now be in the run's folder or the
    // current one.
    EXPECT_NE(access(run.dir.path("x").c_str(), F_OK), 0);
    EXPECT_NE(access("x", F_OK), 0);
}

}  // namespace
