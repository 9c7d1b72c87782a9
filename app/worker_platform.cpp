/*
 * Fills one table of function objects with the operating system services and hands callers a
 * reference to that same table.
 */
#include "app/worker_platform.h"

#include "platform/os/file_attributes.h"
#include "platform/os/power_assertion.h"

const WorkerPlatform& SystemWorkerPlatform() {
    // Built once, on the first call, even if several threads arrive together; a member not
    // assigned here stays empty.
    static const WorkerPlatform platform = [] {
        WorkerPlatform p;
        p.createPowerAssertion = PowerAssertionCreateWithName;
        p.releasePowerAssertion = PowerAssertionRelease;
        p.setFileTags = SetFileTags;
        p.copyModificationTime = CopyModificationTime;
        p.setImmutableFlag = SetImmutableFlag;
        p.openFileWithApplication = OpenFileWithApplication;
        p.saveFolderProblem = SaveFolderProblem;
        p.saveFailureReason = SaveFailureReason;
        return p;
    }();
    return platform;
}
