#include "Arguments.h"

#include <algorithm>
#include <cmath>

namespace kvm::cli
{

// Options that take a value, and the switches; which of them a command
// accepts is checked by the caller.
Failure parseOptions(const std::vector<std::string>& args, CommandLine& c, const std::vector<std::string>& allowed)
{
    auto& o = c.render;
    const auto isAllowed = [&](const std::string& a) { return std::find(allowed.begin(), allowed.end(), a) != allowed.end(); };
    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        if (a.size() < 2 || a[0] != '-')
        {
            c.positional.push_back(a);
            continue;
        }
        if (! isAllowed(a))
            return { exitUsage, "unknown option: " + a };
        if (a == "--to-target") { o.toTarget = true; continue; }
        if (a == "--assist") { o.assist = true; continue; }
        if (a == "--no-correction") { o.noCorrection = true; continue; }
        if (a == "--json") { c.json = true; continue; }
        if (a == "--quiet") { c.quiet = true; continue; }
        if (a == "--loudness-tags") { o.loudnessTags = true; continue; }
        if (i + 1 >= args.size())
            return { exitUsage, a + " needs a value" };
        const auto& v = args[++i];
        if (a == "--preset") o.preset = v;
        else if (a == "--preset-file") o.presetFile = v;
        else if (a == "--set") o.sets.push_back(v);
        else if (a == "--order") o.order = v;
        else if (a == "--reference") o.reference = v;
        else if (a == "--format") o.format = v;
        else if (a == "--bits") o.bits = v;
        else if (a == "--rate") o.rate = v;
        else if (a == "--bitrate") o.bitrate = v;
        else if (a == "--quality") o.quality = v;
        else if (a == "--dither") o.dither = v;
        else if (a == "--save-preset") c.savePreset = v;
        else if (a == "--out-dir") o.outDir = v;
        else if (a == "--album") o.albumDir = v;
        else if (a == "--jobs")
        {
            double jobs = 0.0;
            if (! render::parseNumber(v, jobs) || jobs < 1.0 || jobs > 256.0 || jobs != std::floor(jobs))
                return { exitUsage, "--jobs needs a whole number from 1 to 256, got: " + v };
            o.jobs = static_cast<int>(jobs);
        }
        else if (a == "--target-lufs")
        {
            if (! render::parseNumber(v, o.targetLufs))
                return { exitUsage, "--target-lufs needs a number, got: " + v };
            o.hasTargetLufs = true;
        }
        else if (a == "--style")
        {
            o.style = parseStyle(v);
            if (o.style < 0)
                return { exitUsage, "unknown style: " + v + " (Balanced, Pop, EDM, Hip-Hop, Rock, Acoustic, Orchestral, Lo-Fi, Reference)" };
        }
    }
    return {};
}

} // namespace kvm::cli
