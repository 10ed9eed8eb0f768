#include "Arguments.h"

#include <algorithm>
#include <cmath>

namespace kvm::cli
{

namespace
{

bool hasOption(const std::vector<std::string>& args, const char* name, const char* shortName)
{
    for (const auto& a : args)
    {
        if (a == "--")
            return false;
        if (a == name || (shortName != nullptr && a == shortName) || a.rfind(std::string(name) + "=", 0) == 0)
            return true;
    }
    return false;
}

// Stores one option's value; a failure says what the option takes.
Failure take(const std::string& name, const std::string& v, CommandLine& c)
{
    auto& o = c.render;
    double number = 0.0;
    if (name == "--preset") o.preset = v;
    else if (name == "--preset-file") o.presetFile = v;
    else if (name == "--set") o.sets.push_back(v);
    else if (name == "--order") o.order = v;
    else if (name == "--reference") o.reference = v;
    else if (name == "--format") o.format = v;
    else if (name == "--bits") o.bits = v;
    else if (name == "--rate") o.rate = v;
    else if (name == "--bitrate") o.bitrate = v;
    else if (name == "--quality") o.quality = v;
    else if (name == "--dither") o.dither = v;
    else if (name == "--profile") o.profile = v;
    else if (name == "--save-preset") c.savePreset = v;
    else if (name == "--out-dir") o.outDir = v;
    else if (name == "--album") o.albumDir = v;
    else if (name == "--jobs")
    {
        if (! render::parseNumber(v, number) || number < 1.0 || number > 256.0 || number != std::floor(number))
            return { exitUsage, "--jobs needs a whole number from 1 to 256, got: " + v };
        o.jobs = static_cast<int>(number);
    }
    else if (name == "--target-lufs")
    {
        if (! render::parseNumber(v, o.targetLufs))
            return { exitUsage, "--target-lufs needs a loudness in LUFS from -24 to -5, got: " + v };
        o.hasTargetLufs = true;
    }
    else if (name == "--ceiling")
    {
        if (! render::parseNumber(v, o.ceiling))
            return { exitUsage, "--ceiling needs a true-peak ceiling in dBTP from -3.0 to 0.0, got: " + v };
        o.hasCeiling = true;
    }
    else if (name == "--style")
    {
        o.style = parseStyle(v);
        c.style = o.style;
        if (o.style < 0)
            return { exitUsage, "unknown --style " + v + " (Balanced, Pop, EDM, Hip-Hop, Rock, Acoustic, Orchestral, Lo-Fi, Reference)" };
    }
    return {};
}

void setSwitch(const std::string& name, CommandLine& c)
{
    auto& o = c.render;
    if (name == "--to-target") o.toTarget = true;
    else if (name == "--assist") o.assist = true;
    else if (name == "--no-correction") o.noCorrection = true;
    else if (name == "--loudness-tags") o.loudnessTags = true;
    else if (name == "--dual-mono") o.dualMono = true;
    else if (name == "--force") o.force = true;
    else if (name == "--json") c.json = true;
    else if (name == "--quiet") c.quiet = true;
}

} // namespace

bool asksForHelp(const std::vector<std::string>& args)
{
    return hasOption(args, "--help", "-h");
}

bool asksForJson(const std::vector<std::string>& args)
{
    return hasOption(args, "--json", nullptr);
}

Failure parseOptions(const CommandHelp& command, const std::vector<std::string>& args, CommandLine& c)
{
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        if (optionsEnded || a.size() < 2 || a[0] != '-')
        {
            c.positional.push_back(a);
            continue;
        }
        if (a == "--")
        {
            optionsEnded = true;
            continue;
        }
        const auto eq = a.rfind("--", 0) == 0 ? a.find('=') : std::string::npos;
        const auto written = a.substr(0, eq);
        const auto* option = findOption(command, written);
        if (option == nullptr)
        {
            const auto near = nearestOption(command, written);
            return { exitUsage, "unknown option for " + std::string(command.name) + ": " + written
                                    + (near.empty() ? std::string() : " (did you mean " + near + "?)") };
        }
        const std::string name = option->name;
        if (option->value == nullptr)
        {
            if (eq != std::string::npos)
                return { exitUsage, written + " takes no value, got: " + a };
            setSwitch(name, c);
            continue;
        }
        std::string value;
        if (eq != std::string::npos)
            value = a.substr(eq + 1);
        else
        {
            // The next word is the value, unless it is another option.
            if (i + 1 >= args.size() || (args[i + 1].rfind("--", 0) == 0 && args[i + 1].size() > 2
                                         && findOption(command, args[i + 1].substr(0, args[i + 1].find('='))) != nullptr))
                return { exitUsage, written + " needs a value (" + option->value + ")" };
            value = args[++i];
        }
        if (value.empty())
            return { exitUsage, written + " needs a value (" + option->value + ")" };
        if (auto f = take(name, value, c); f.code != exitOk)
            return f;
    }
    return {};
}

} // namespace kvm::cli
