/*
 * Builds output file names from four typed parts in two stages. getOutputName puts in the original
 * name and the sequence number and leaves the date placeholders standing; FillDatePlaceholders
 * later replaces those from the image's own dates. The sequence counter is kept in the settings
 * and mirrored in mSequenceStart. A name without a number only adds to mDeferredTakes, and the
 * functions that read, take, set or raise the counter first settle that debt through
 * takeDeferredSequenceNumbers. The setting handlers store a choice and then rebuild the example
 * text, which also refreshes the date format of the conversion options.
 */
#include "app/output_naming.h"

#include <wx/datetime.h>

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "app/app_delegate.h"
#include "core/raw_image_context.h"

namespace {
constexpr char kOriginalName[] = "Original Name";
constexpr char kSequenceNumber[] = "Sequence Number";
constexpr char kTimeFormat[] = "%H.%M.%S";

// Dates stand at even indexes and times at odd ones; updateFileNameExampleText picks the
// replacement by that parity, so a new pair must keep the order.
const char* const kDatePlaceholders[] = {"Shot Date",         "Shot Time",     "Modification Date",
                                         "Modification Time", "Creation Date", "Creation Time"};

// Rows: the date-format index; columns: the separator (none, "_", ".", "-").
const char* const kDateFormats[12][4] = {
    {"%m%d%Y", "%m_%d_%Y", "%m.%d.%Y", "%m-%d-%Y"},
    {"%m%d%y", "%m_%d_%y", "%m.%d.%y", "%m-%d-%y"},
    {"%Y%m%d", "%Y_%m_%d", "%Y.%m.%d", "%Y-%m-%d"},
    {"%y%m%d", "%y_%m_%d", "%y.%m.%d", "%y-%m-%d"},
    {"%d%m%Y", "%d_%m_%Y", "%d.%m.%Y", "%d-%m-%Y"},
    {"%d%m%y", "%d_%m_%y", "%d.%m.%y", "%d-%m-%y"},
    {"%m%Y", "%m_%Y", "%m.%Y", "%m-%Y"},
    {"%m%y", "%m_%y", "%m.%y", "%m-%y"},
    {"%Y", "%Y", "%Y", "%Y"},
    {"%y", "%y", "%y", "%y"},
    {"%m", "%m", "%m", "%m"},
    {"%d", "%d", "%d", "%d"},
};

// The parts are joined with nothing between them, so a separator has to be typed as part of a name
// part.
wxString Join(const wxString (&parts)[4]) { return parts[0] + parts[1] + parts[2] + parts[3]; }

// Added after ApplyNameCase has run, so the extension's case follows extFormat alone: 1 gives
// ".DNG", any other value ".dng".
wxString WithExtension(const wxString& name, int32_t extFormat) { return name + (extFormat == 1 ? ".DNG" : ".dng"); }

// An EXIF date text of the image record: ASCII up to its terminator, never
// past the field.
bool ParseImageDate(const char* field, size_t size, wxDateTime* moment) {
    // The field may fill its array without a terminator, so the length is bounded by the array's
    // size.
    const size_t length = strnlen(field, size);
    if (length == 0) return false;
    // FromAscii takes 7-bit text only, so a field with any higher byte counts as no date.
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(field[i]) >= 0x80) return false;
    const wxString text = wxString::FromAscii(field, length);
    wxString::const_iterator end;
    // The whole text must be used up: "2024:03:09 14:05:06" parses, while the same text with a
    // trailing "Z" is refused.
    return moment->ParseFormat(text, "%Y:%m:%d %H:%M:%S", &end) && end == text.end();
}
}  // namespace

// The precision is a minimum, not a limit: index 3 writes 42 as "0042", but 12345 stays "12345".
wxString FormatSequenceNumber(int64_t number, int32_t digitsIndex) {
    char text[64];
    if (digitsIndex >= 1 && digitsIndex <= 7)
        std::snprintf(text, sizeof text, "%.*" PRId64, digitsIndex + 1, number);
    else
        std::snprintf(text, sizeof text, "%" PRId64, number);
    return wxString::FromAscii(text);
}

// The last two decimal digits choose the row and the hundreds the column: 203 is row 3, column 2,
// "%y.%m.%d". Key 312 would be row 12, past the table's end, and gets the fallback. The sign is
// tested first because % of a negative key is not positive.
wxString DateFormatForKey(int64_t key) {
    if (key >= 0 && key < 400 && key % 100 < 12) return wxString::FromAscii(kDateFormats[key % 100][key / 100]);
    return wxString::FromAscii("%Y%m%d");
}

// Maps one character to one character, so the length stays the same and a letter whose capital
// form needs two characters is not expanded.
wxString LocaleFreeCase(const wxString& text, bool upper) {
    // glibc's C.UTF-8 maps every letter by Unicode's defaults and is
    // tailored for no language; towupper alone follows LC_CTYPE, and under
    // the Turkish locale turns i into U+0130.
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    wxString result;
    result.reserve(text.length());
    for (const wxUniChar c : text) {
        const wxUint32 v = c.GetValue();
        if (v < 0x80) {
            const bool lower = v >= 'a' && v <= 'z', capital = v >= 'A' && v <= 'Z';
            // The two ASCII cases lie 32 apart: 'a' is 97 and 'A' is 65. Digits and punctuation
            // pass through unchanged.
            result += wxUniChar(upper && lower ? v - 32 : !upper && capital ? v + 32 : v);
        } else if (unicode) {
            result += wxUniChar(wxUint32(upper ? towupper_l(wint_t(v), unicode) : towlower_l(wint_t(v), unicode)));
        } else {
            result += c;
        }
    }
    return result;
}

// Walks the name once, collecting ordinary characters in `run` and changing their case together
// whenever a placeholder or the end is reached. With format 1, "img Shot Date x" becomes "IMG Shot
// Date X". The placeholders must keep their exact spelling because FillDatePlaceholders searches
// for them case-sensitively afterwards.
wxString ApplyNameCase(const wxString& name, int32_t caseFormat) {
    if (caseFormat != 1 && caseFormat != 2) return name;
    wxString result, run;
    auto flush = [&] {
        result += LocaleFreeCase(run, caseFormat == 1);
        run.clear();
    };
    size_t at = 0;
    while (at < name.length()) {
        const char* kept = nullptr;
        for (const char* placeholder : kDatePlaceholders) {
            const size_t length = std::strlen(placeholder);
            // Near the end of the name fewer characters than `length` remain; the comparison is
            // then with a shorter piece and simply does not match.
            if (name.compare(at, length, placeholder) == 0) {
                kept = placeholder;
                break;
            }
        }
        if (kept) {
            // The text before the placeholder goes out first, or the two would change places in
            // the result.
            flush();
            result += kept;
            at += std::strlen(kept);
        } else {
            run += name[at];
            ++at;
        }
    }
    // Writes what follows the last placeholder, or the whole name when it holds none.
    flush();
    return result;
}

wxString FillDatePlaceholders(const wxString& outputPath, const RawImageContext& context, const wxString& dateFormat) {
    // A folder named like a placeholder is a real folder: only the file name
    // is filled.
    const size_t slash = outputPath.rfind('/');
    // The slash stays with the folder, so that folder and name can be joined again as they are; a
    // path without a slash is all name.
    const wxString folder = slash == wxString::npos ? wxString() : outputPath.substr(0, slash + 1);
    wxString name = slash == wxString::npos ? outputPath : outputPath.substr(slash + 1);

    struct Pair {
        const char* date;
        const char* time;
        const char* field;
        size_t size;
    };
    // The sizes are those of the arrays in the context, which ParseImageDate needs as its reading
    // limit.
    const Pair pairs[] = {
        {"Shot Date", "Shot Time", context.mDateTimeDigitized, sizeof context.mDateTimeDigitized},
        {"Modification Date", "Modification Time", context.mDateTimeModified, sizeof context.mDateTimeModified},
        {"Creation Date", "Creation Time", context.mDateTimeOriginal, sizeof context.mDateTimeOriginal},
    };
    for (const Pair& p : pairs) {
        // A pair that the name does not use is passed over before its date is parsed.
        if (name.find(p.date) == wxString::npos && name.find(p.time) == wxString::npos) continue;
        wxDateTime moment;
        // Date and time come from one field, so a field that does not parse leaves both
        // placeholders in the name; the other pairs are still tried.
        if (!ParseImageDate(p.field, p.size, &moment)) continue;
        // Replaces every occurrence. With "2024:03:09 14:05:06" and "%Y-%m-%d", "Shot Date_Shot
        // Time" becomes "2024-03-09_14.05.06".
        name.Replace(p.date, moment.Format(dateFormat));
        name.Replace(p.time, moment.Format(kTimeFormat));
    }
    return folder + name;
}

namespace {
// The number after `number`: after the largest one the series starts again
// at 1.
int64_t NextSequenceNumber(int64_t number, int64_t increment) {
    // Compares before adding, as a signed overflow would be undefined. With an increment of 5, the
    // largest value less 5 still moves on to the largest value; one higher starts again at 1.
    const bool past = increment > 0 && number > std::numeric_limits<int64_t>::max() - increment;
    // The sum is made in unsigned arithmetic, which is defined to wrap, because the test above
    // covers positive increments only.
    return past ? 1 : static_cast<int64_t>(static_cast<uint64_t>(number) + static_cast<uint64_t>(increment));
}
}  // namespace

// Takes one number for a name and moves the counter on; an empty result means that no number was
// given out. With the counter at 7 and an increment of 2, the caller gets 7 and 9 is stored.
std::optional<int64_t> AppDelegate::getSequenceStartAndIncrement() {
    // Settled before `take` is handed to the queue: names that came earlier must advance the
    // counter first, and that store is to stay outside the job-data lock.
    takeDeferredSequenceNumbers();
    auto take = [this]() -> std::optional<int64_t> {
        int64_t number = 0;
        // The step below changes mSequenceStart before it is known whether the save succeeds; this
        // copy puts it back when it did not.
        const int64_t kept = mSequenceStart;
        // Read, advanced and written as one step under the settings file's
        // lock: two runs sharing the file never take the same number, and a
        // number whose successor did not reach the file is not given out.
        const bool taken = mDefaults->updateUnderLock([&] {
            number = mDefaults->integerForKey(settings::kSequenceStart);
            // A negative stored number is not used as a counter value; the one in memory stands in
            // for it.
            if (number < 0) number = mSequenceStart;
            mSequenceStart = NextSequenceNumber(number, mSequenceIncrement);
            mDefaults->setInteger(settings::kSequenceStart, mSequenceStart);
        });
        if (taken) return number;
        mSequenceStart = kept;
        return std::nullopt;
    };
    return mJobDataLockQueue ? mJobDataLockQueue->Sync(take) : take();
}

// Their numbers are given to no name, so no job waits on their store (a
// synced write of the settings file): it is done on the main thread once
// their jobs are under way, all in one step, and outside the job-data lock,
// which the workers take as they start.
void AppDelegate::takeDeferredSequenceNumbers() {
    if (mDeferredTakes == 0) return;
    // Cleared before the store, so the same takes are not counted a second time by a later call,
    // even when this store fails.
    const int64_t count = std::exchange(mDeferredTakes, 0);
    int64_t next = mSequenceStart;  // only the main thread writes it
    const bool taken = mDefaults->updateUnderLock([&] {
        int64_t number = mDefaults->integerForKey(settings::kSequenceStart);
        if (number < 0) number = mSequenceStart;
        // Advanced one take at a time, since each step can be the one that starts again at 1.
        // Three takes from 10 with an increment of 1 store 13.
        for (int64_t i = 0; i < count; ++i) number = NextSequenceNumber(number, mSequenceIncrement);
        next = number;
        mDefaults->setInteger(settings::kSequenceStart, next);
    });
    // A failed store leaves mSequenceStart as it was.
    if (!taken) return;
    auto keep = [this, next] { mSequenceStart = next; };
    if (mJobDataLockQueue)
        mJobDataLockQueue->Sync(keep);
    else
        keep();
}

// Not a plain read: settling the deferred takes can write the settings file. The result is the
// number the next numbered name would ask for if nobody else advances the counter.
int64_t AppDelegate::sequenceStart() {
    takeDeferredSequenceNumbers();
    auto read = [this] { return mSequenceStart; };
    return mJobDataLockQueue ? mJobDataLockQueue->Sync(read) : read();
}

void AppDelegate::setSequenceStart(int64_t n) {
    // Names asked for before this change are counted against the old start; settled later, they
    // would push the new one forward.
    takeDeferredSequenceNumbers();
    auto write = [this, n] {
        mSequenceStart = n;
        mDefaults->setInteger(settings::kSequenceStart, n);
    };
    if (mJobDataLockQueue)
        mJobDataLockQueue->Sync(write);
    else
        write();
}

// Moves the counter up to `start` but never down. With 12 stored, a start of 20 is written and the
// result is empty; a start of 5 writes nothing and returns 12, the higher number that stays in
// force. The result is also empty when the save failed, and then the number in memory and the
// example text are left alone.
std::optional<int64_t> AppDelegate::raiseSequenceStart(int64_t start) {
    takeDeferredSequenceNumbers();
    int64_t held = 0;
    // Done again as a whole when the save is: the start is this call's, not
    // a value the first try stored.
    const bool saved = mDefaults->updateUnderLock([&] {
        // A negative stored number counts as 0 here.
        held = std::max<int64_t>(mDefaults->integerForKey(settings::kSequenceStart), 0);
        // Only a higher start is written: an equal one would change nothing.
        if (start > held) mDefaults->setInteger(settings::kSequenceStart, start);
    });
    if (!saved) return std::nullopt;
    // The larger of the two is what the settings now hold, whether or not this call wrote it.
    auto keep = [&] { mSequenceStart = std::max(held, start); };
    if (mJobDataLockQueue)
        mJobDataLockQueue->Sync(keep);
    else
        keep();
    updateFileNameExampleText();
    return held > start ? std::optional<int64_t>(held) : std::nullopt;
}

// Besides returning the format it stores it in mConversionOptions, so it has to run again after
// either index changes. Separator 3 with date format 2 gives key 302, "%Y-%m-%d".
wxString AppDelegate::getFileNameDateFormatString() {
    const wxString format = DateFormatForKey(int64_t{mSeparatorFormat} * 100 + int64_t{mDateFormat});
    mConversionOptions.mDateFormatString = format;
    return format;
}

// Returns the name with its extension but with the date placeholders still in it, or an empty
// string when a number was needed and none could be had. In that case `noNumber`, which may be
// null, receives the status, the file concerned and the reason.
wxString AppDelegate::getOutputName(const wxString& inputName, NumberFailure* noNumber) {
    wxString parts[4] = {mFileNamePart1, mFileNamePart2, mFileNamePart3, mFileNamePart4};
    // Four empty parts would leave nothing but an extension, so the original name is used.
    if (parts[0].empty() && parts[1].empty() && parts[2].empty() && parts[3].empty()) parts[0] = kOriginalName;
    for (wxString& part : parts) part.Replace(kOriginalName, inputName);
    const bool numbered = std::any_of(std::begin(parts), std::end(parts),
                                      [](const wxString& part) { return part.Contains(kSequenceNumber); });
    // The posted tasks may run after the delegate is gone. They hold only a weak reference, and
    // check both that it is alive and that the pointer in it is not null.
    std::weak_ptr<AppDelegate*> self = mSelf;
    // Only the first deferred take posts a task; later ones join the same count. The task's
    // example update calls sequenceStart, which stores them all in one write.
    if (!numbered) {
        // A name that needs none takes one all the same, stored once its
        // job is under way.
        if (mDeferredTakes++ == 0)
            mainQueue().Post([self] {
                if (auto alive = self.lock())
                    if (*alive) (*alive)->updateFileNameExampleText();
            });
        return WithExtension(ApplyNameCase(Join(parts), mCaseFormat), mExtFormat);
    }
    const std::optional<int64_t> taken = getSequenceStartAndIncrement();
    if (!taken) {
        // A lock that could not be had is reported with the lock file, any other failure with the
        // settings file.
        if (noNumber && mDefaults->lockFailed())
            *noNumber = {kStatusNoSequenceNumber, {mDefaults->lockPath(), mDefaults->lockFailure()}};
        else if (noNumber)
            *noNumber = {kStatusSequenceNumberNotSaved, {mDefaults->givenPath(), mDefaults->unsavedReason()}};
        return wxString();
    }
    const wxString number = FormatSequenceNumber(*taken, mSequenceDigits);
    // Every part that holds the placeholder gets the same number; one name takes one number
    // however often it shows it.
    for (wxString& part : parts) part.Replace(kSequenceNumber, number);
    const wxString name = WithExtension(ApplyNameCase(Join(parts), mCaseFormat), mExtFormat);

    updateFileNameExampleText();
    mainQueue().Post([self] {
        if (auto alive = self.lock())
            if (*alive) (*alive)->updateFileNameExampleText();
    });
    return name;
}

wxString AppDelegate::updateFileNameExampleText() {
    wxString parts[4] = {mFileNamePart1, mFileNamePart2, mFileNamePart3, mFileNamePart4};
    // Settles the deferred takes as well, which is why posting this function is enough to have
    // them stored.
    const int64_t next = sequenceStart();
    const wxString number = FormatSequenceNumber(next, mSequenceDigits);
    for (wxString& part : parts) {
        part.Replace(kOriginalName, "MyImageName");
        part.Replace(kSequenceNumber, number);
    }
    // Called on every rebuild for its side effect too: the conversion options get the format that
    // the example shows.
    const wxString format = getFileNameDateFormatString();
    const wxDateTime now = wxDateTime::Now();
    const wxString date = now.Format(format);
    const wxString time = now.Format(kTimeFormat);
    for (wxString& part : parts) {
        // The example has no image to read, so all three pairs show the present moment.
        for (size_t i = 0; i < 6; ++i) part.Replace(kDatePlaceholders[i], i % 2 == 0 ? date : time);
    }
    mFileNameExampleText = WithExtension(ApplyNameCase(Join(parts), mCaseFormat), mExtFormat);
    mSequenceStartText = next;
    return mFileNameExampleText;
}

// The rebuild reads the members and not the settings, so in this and the following handlers the
// member is set before updateFileNameExampleText runs.
void AppDelegate::OnFileNamePart1Selection(const wxString& text) {
    mFileNamePart1 = text;
    mDefaults->setString(settings::kFileNamePart1, text.utf8_string());
    updateFileNameExampleText();
}

void AppDelegate::OnFileNamePart2Selection(const wxString& text) {
    mFileNamePart2 = text;
    mDefaults->setString(settings::kFileNamePart2, text.utf8_string());
    updateFileNameExampleText();
}

void AppDelegate::OnFileNamePart3Selection(const wxString& text) {
    mFileNamePart3 = text;
    mDefaults->setString(settings::kFileNamePart3, text.utf8_string());
    updateFileNameExampleText();
}

void AppDelegate::OnFileNamePart4Selection(const wxString& text) {
    mFileNamePart4 = text;
    mDefaults->setString(settings::kFileNamePart4, text.utf8_string());
    updateFileNameExampleText();
}

// The index is used directly as ApplyNameCase's caseFormat: 1 for upper case, 2 for lower case,
// anything else as typed.
void AppDelegate::OnFileNameCaseChange(int32_t index) {
    mCaseFormat = index;
    mDefaults->setInteger(settings::kCaseFormat, index);
    updateFileNameExampleText();
}

void AppDelegate::OnFileNameExtChange(int32_t index) {
    mExtFormat = index;
    mDefaults->setInteger(settings::kExtFormat, index);
    updateFileNameExampleText();
}

void AppDelegate::OnFileNameDateFormatChange(int32_t index) {
    mDateFormat = index;
    mDefaults->setInteger(settings::kDateFormat, index);
    updateFileNameExampleText();  // also sets the record's date format
}

void AppDelegate::OnFileNameDateSeparatorChange(int32_t index) {
    mSeparatorFormat = index;
    mDefaults->setInteger(settings::kSeparatorFormat, index);
    updateFileNameExampleText();  // also sets the record's date format
}

// Goes through setSequenceStart instead of setting the member, so that deferred takes are settled
// first and the write is made on the job-data queue when there is one.
void AppDelegate::OnFileNameSequenceStartChange(int64_t value) {
    setSequenceStart(value);
    updateFileNameExampleText();
}

void AppDelegate::OnFileNameSequenceIncrementChange(int32_t value) {
    mSequenceIncrement = value;
    mDefaults->setInteger(settings::kSequenceIncrement, value);
    updateFileNameExampleText();
}

// An index, not a count of digits: 1 stands for at least two digits, 7 for at least eight, and 0
// for no padding.
void AppDelegate::OnFileNameSequenceDigitsChange(int32_t index) {
    mSequenceDigits = index;
    mDefaults->setInteger(settings::kSequenceDigits, index);
    updateFileNameExampleText();
}
