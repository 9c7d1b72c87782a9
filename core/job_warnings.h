// Warnings a step of a conversion gives besides its status (a sidecar that
// was skipped, say): the worker says them in the job's log after the step.
// Per thread, since a job's steps are called on its worker's thread.
#pragma once

#include <string>
#include <vector>

// One warning, a sentence without the line prefix or line end.
void AddJobWarning(std::string text);
// The warnings given on this thread since the last call, in order.
std::vector<std::string> TakeJobWarnings();
