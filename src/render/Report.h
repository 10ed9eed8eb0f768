#pragma once

// The data of a report on a render: whether each file met its target and,
// for an album, the set as one programme. Front ends word and print it.
#include "render/Run.h"

#include <string>

namespace kvm::render
{

constexpr float kMetTolerance = 0.2f; // LU: what a report counts as on target

struct Verdict
{
    bool aimed = false;  // a target was asked for this file
    float off = 0.0f;    // measured minus target, LU
    bool met = true;
    std::string miss;    // one line: by how much and why
};

Verdict verdictOf(const Run& run, const Track& t);

// Sums the tracks up as one programme and, when it missed, says why.
void summariseAlbum(Run& run);

} // namespace kvm::render
