#pragma once

// The offline render: whole files mastered through MasterProcessor, the loudness
// correction to a target, albums, parallel workers and the data of a report.
// kvmaster and the app's export call it; it prints nothing, parses no command
// line and includes nothing of the editor (src/ui) or of any front end.
#include "render/Run.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kvm::render
{

// Fills in how the run goes from its options: single file, list or album;
// whether the files are corrected to the target; the threads. A failure here
// means the options contradict each other.
Failure planRun(Run& run);

// The files of a list or album run: every IN into the run's folder under its
// own name with the plan's extension. Fails when the folder cannot take them
// or two inputs would get the same name.
Failure outputsInFolder(const Run& run, const std::vector<std::string>& inputs,
                        std::vector<std::pair<juce::File, juce::File>>& files);

// Opens every IN, checks its OUT and sets up one processor per file, then
// plans the work. A failure of one file of a list goes to that track (and is
// handed to `early` as it is found); one that ends the whole run is returned.
// When no file is left, the code of the first failure is returned with an
// empty message (each was handed to `early` already).
Failure prepareRun(Run& run, const std::vector<std::pair<juce::File, juce::File>>& files,
                   const std::function<void(const Failure&)>& early);

// Renders and writes every file. The written files take their places only at
// the end, and only when the run was not cancelled; failures of single files
// go to their tracks, one that ends the whole run (an album's) is returned.
Failure executeRun(Run& run);

// The code of the first file that failed, or noFailure.
int firstFailureCode(const Run& run);

} // namespace kvm::render
