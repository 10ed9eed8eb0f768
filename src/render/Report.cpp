/*
 * Judges finished renders against their targets. verdictOf() takes one track and changes nothing;
 * summariseAlbum() pools the tracks that did not fail and writes the result into the run. Both
 * read the tracks' measurements, so they belong after rendering, and both treat a level of -99 or
 * lower as no measurable loudness.
 */
#include "render/Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kvm::render
{

Verdict verdictOf(const Run& run, const Track& t)
{
    Verdict v;
    if (! t.aimed)
        return v;
    // An album track whose input cannot be measured carries -100 as its target. There is no
    // distance to report, so off stays 0.
    if (t.target <= -99.0f)
    {
        v.aimed = true;
        v.met = false;
        v.miss = "Missed the target: " + (t.miss.empty() ? std::string("the input has no measurable loudness") : t.miss);
        return v;
    }
    v.aimed = true;
    const float measured = run.measure == LevelMeasure::rms ? t.after.rmsDb() : t.after.integrated();
    if (measured <= -99.0f)
    {
        v.met = false;
        v.miss = "Missed the target: the file has no measurable loudness";
        return v;
    }
    v.off = measured - t.target;
    // The window decides for RMS, not off: with a target of -20 and a window of -23 to -18, -22
    // gives off = -2 and is still met.
    if (run.measure == LevelMeasure::rms)
        v.met = measured >= run.windowLow && measured <= run.windowHigh;
    else
        v.met = std::abs(v.off) <= kMetTolerance;
    if (! v.met)
    {
        char text[96];
        // The distance is to the nearer edge of the window, not to the target: -24.2 against -23
        // to -18 reads -1.2 dB.
        if (run.measure == LevelMeasure::rms)
            std::snprintf(text, sizeof(text), "Missed the RMS window (%.0f to %.0f dB) by %+.1f dB: ",
                          static_cast<double>(run.windowLow), static_cast<double>(run.windowHigh),
                          static_cast<double>(measured < run.windowLow ? measured - run.windowLow : measured - run.windowHigh));
        else
            std::snprintf(text, sizeof(text), "Missed the target by %+.1f LU: ", static_cast<double>(v.off));
        // A reason noted during the render wins over one worked out from the gain limit. The
        // processor must still exist here, as the ceiling is read from it.
        v.miss = text + (t.miss.empty() ? missReason(t, realValue(*t.processor, "maxCeiling")) : t.miss);
    }
    return v;
}

void summariseAlbum(Run& run)
{
    // Starts from empty meters, so a second call does not count the tracks twice.
    run.albumBefore = LoudnessMeter {};
    run.albumAfter = LoudnessMeter {};
    run.albumTruePeak = -120.0f;
    int topped = 0, bottomed = 0;
    for (const auto& t : run.tracks)
    {
        if (t->failure.code != noFailure)
            continue;
        run.albumBefore.addLongTermOf(t->before.loudness());
        run.albumAfter.addLongTermOf(t->after.loudness());
        // Lossy: what a player decodes.
        run.albumTruePeak = std::max(run.albumTruePeak, t->encodedMeasured ? t->encoded.truePeakDb() : t->after.truePeakDb());
        topped += t->choice.limit == GainChoice::maximizerTop ? 1 : 0;
        bottomed += t->choice.limit == GainChoice::outputBottom ? 1 : 0;
    }
    const float album = run.albumAfter.integrated;
    // For a target of -14, an album at -14.1 returns here; one at -14.5 goes on and is reported as
    // -0.5 LU.
    if (! run.aimed || album <= -99.0f || std::abs(album - run.target) <= kMetTolerance)
        return;
    char text[240];
    std::string why;
    // The first cause that applies is given: tracks out of gain come before tracks still too loud.
    // In the last loop a later track's reason replaces an earlier one.
    if (! run.correct)
        why = notCorrectedReason(run);
    else if (topped > 0)
        why = std::to_string(topped) + " track(s) need more than the maximizer's full +24.0 dB under the ceiling";
    else if (bottomed > 0)
        why = std::to_string(bottomed) + " track(s) stay too loud with the output gain at -24 dB";
    else
        for (const auto& t : run.tracks)
            if (t->failure.code == noFailure && ! t->miss.empty())
                why = t->miss;
    if (why.empty())
        why = "the nearest the tracks' gains reach";
    std::snprintf(text, sizeof(text), "Missed the album target by %+.1f LU: %s", static_cast<double>(album - run.target),
                  why.c_str());
    run.albumMiss = text;
}

} // namespace kvm::render
