#pragma once

// What `master` prints: the text report or the JSON, for one file, a list
// or an album.
#include "MasterRun.h"

namespace kvm::cli
{

// Sums the tracks up as one programme and, when it missed, says why.
void summariseAlbum(Run& run);

// The report on stdout, as the options ask for (nothing with --quiet).
void printReport(const Run& run);

} // namespace kvm::cli
