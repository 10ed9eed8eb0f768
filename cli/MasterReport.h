#pragma once

// What `master` prints: the text report or the JSON, for one file, a list
// or an album.
#include "render/Run.h"

namespace kvm::cli
{

// The report on stdout, as the options ask for (nothing with --quiet).
void printReport(const render::Run& run, bool json, bool quiet);

} // namespace kvm::cli
