#include "HelpText.h"

#include "render/Profiles.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#ifndef KVM_VERSION
#error "KVM_VERSION comes from the CMake project"
#endif

namespace kvm::cli
{

namespace
{

const OptionHelp kHelp { "--help", "-h", nullptr, "show this help and exit" };
const OptionHelp kJson { "--json", nullptr, nullptr,
                         "print the report as JSON on stdout (kvmaster.schema.json describes it); failures too" };
const OptionHelp kQuiet { "--quiet", nullptr, nullptr, "print nothing but failures" };
const OptionHelp kDualMono { "--dual-mono", nullptr, nullptr,
                             "measure a mono file as played on two loudspeakers, 3.01 LU louder than as the one "
                             "channel it is (BS.1770, libebur128 and ffmpeg measure one channel)" };

std::vector<CommandHelp> makeCommands()
{
    std::vector<CommandHelp> list;

    list.push_back({ "master",
                     "master audio files with the plug-in's chain",
                     { "IN OUT [options]", "--out-dir DIR IN... [options]", "--album DIR IN... [options]" },
                     "Renders IN through KV-Master's chain, exactly as the plug-in renders it, and writes OUT "
                     "with IN's length, tags, chapters and cover. With --out-dir every IN is mastered on its own "
                     "into DIR; with --album the INs are mastered as one release: one chain, and every track moves "
                     "by the same amount, so that the set meets the target and each track keeps its place.\n\n"
                     "Whenever a target is in force (--target-lufs, a --profile with a target, --assist, "
                     "--to-target or --album) the written file meets it: the maximizer gain is found on the whole "
                     "file, measured and not assumed, within 0.2 LU and under the ceiling. Without a target the "
                     "chain's gains are kept and the report claims no target. Where the maximizer's 24 dB cannot "
                     "get there, the file is written as close as it gets and the report says by how much and why.\n\n"
                     "OUT's extension chooses the format (.wav .flac .aif .aiff .mp3 .opus .m4a). An existing OUT "
                     "is kept unless --force; missing folders are made. A failed or interrupted run leaves no "
                     "partial file and the old OUT as it was.",
                     {
                         { "Chain",
                           {
                               { "--preset", nullptr, "NAME|NUMBER",
                                 "a factory preset by number or name, or a user preset by name (kvmaster presets "
                                 "lists both)" },
                               { "--preset-file", nullptr, "FILE", "a preset file (.kvmaster)" },
                               { "--set", nullptr, "ID=VALUE",
                                 "set one parameter: a number in its unit, a choice by name or number, on or off "
                                 "(kvmaster params lists them); may be repeated; the Assistant keeps what is set" },
                               { "--order", nullptr, "DIGITS",
                                 "the module order as seven distinct digits: 0 EQ, 1 Stabilizer, 2 Dynamic EQ, "
                                 "3 Glue, 4 Dynamics, 5 Exciter, 6 Imager (default 0123456)" },
                               { "--style", nullptr, "NAME",
                                 "target style: Balanced, Pop, EDM, Hip-Hop, Rock, Acoustic, Orchestral, Lo-Fi or "
                                 "Reference" },
                               { "--reference", nullptr, "FILE",
                                 "a reference track: its loudness and tonal balance become the target" },
                               { "--assist", nullptr, nullptr,
                                 "the Master Assistant proposes the chain from the loudest 30 s (of the whole set "
                                 "with --album), as in the plug-in; it switches the subsonic filter on where it "
                                 "finds DC or infrasonic energy" },
                           } },
                         { "Loudness",
                           {
                               { "--profile", nullptr, "NAME",
                                 "a delivery profile: its target, ceiling and, where it has them, format, rate, "
                                 "word length and bit rate; any option given wins (kvmaster profiles)" },
                               { "--target-lufs", nullptr, "LUFS", "integrated loudness to meet, -24 to -5" },
                               { "--ceiling", nullptr, "DBTP", "the maximizer's true-peak ceiling, -3.0 to 0.0" },
                               { "--to-target", nullptr, nullptr,
                                 "meet the target in force: the preset's target loudness when none is given "
                                 "(-14 LUFS by default)" },
                               { "--no-correction", nullptr, nullptr,
                                 "keep the gains as set (or as the Assistant proposed them); the report says how "
                                 "far the file is from the target" },
                               kDualMono,
                           } },
                         { "Files",
                           {
                               { "--out-dir", nullptr, "DIR", "master each IN on its own into DIR" },
                               { "--album", nullptr, "DIR", "master the INs as one release into DIR" },
                               { "--format", nullptr, "NAME",
                                 "wav, flac, aiff, mp3, opus or aac: must agree with OUT's extension; with "
                                 "--out-dir or --album it names the extension (default wav)" },
                               { "--bits", nullptr, "16|24|32f",
                                 "word length of WAV and AIFF (16, 24, 32f) and FLAC (16, 24); default 24" },
                               { "--rate", nullptr, "HZ",
                                 "deliver at this sample rate (the chain runs at IN's; Opus is 48000 unless "
                                 "given)" },
                               { "--dither", nullptr, "off|tpdf|shaped",
                                 "default: TPDF at the file's word length, or the preset's dither; shaped for "
                                 "16-bit only; lossy files get none" },
                               { "--bitrate", nullptr, "KBPS",
                                 "kbit/s for mp3 (default 320 CBR), opus (160) and aac (256)" },
                               { "--quality", nullptr, "0..9", "MP3 VBR quality instead of a bit rate (0 best)" },
                               { "--loudness-tags", nullptr, nullptr,
                                 "write ReplayGain 2 tags for the new file (Opus: R128 gains); otherwise IN's "
                                 "loudness tags are dropped" },
                               { "--force", "-f", nullptr, "replace an OUT that exists" },
                               { "--jobs", nullptr, "N", "files rendered at once (default: every core)" },
                           } },
                         { "Report", { kJson, kQuiet, kHelp } },
                     },
                     { "kvmaster master mix.wav master.wav --profile streaming --assist",
                       "kvmaster master show.wav show.mp3 --profile podcast",
                       "kvmaster master --album out/ 01.flac 02.flac 03.flac --assist --target-lufs -12",
                       "kvmaster master mix.wav cd.wav --profile cd --set maxGain=6 --set maxMode=Loud" } });

    list.push_back({ "analyze",
                     "measure loudness, peaks and tonal balance",
                     { "FILE... [options]" },
                     "Measures every FILE after ITU-R BS.1770 and EBU R128: integrated loudness, the largest "
                     "short-term (complete 3 s windows only) and momentary loudness, loudness range, true peak "
                     "and sample peak, the RMS level, and the tonal balance against a target style. A mono file "
                     "is measured as one channel unless --dual-mono. A file that cannot be read is named with "
                     "its reason; the others are still measured.",
                     { { "Options",
                         { { "--style", nullptr, "NAME",
                             "the style the tonal balance is compared with (default Balanced)" },
                           kDualMono,
                           kJson,
                           kQuiet,
                           kHelp } } },
                     { "kvmaster analyze *.flac", "kvmaster analyze podcast.mp3 --json" } });

    list.push_back({ "assist",
                     "let the Master Assistant propose a chain and save it as a preset",
                     { "IN --save-preset NAME|FILE [options]" },
                     "Runs the Master Assistant on the loudest 30 s of IN, as the plug-in runs it on what it "
                     "heard, and saves its proposal as a user preset (a NAME) or a preset file (a FILE with a "
                     "folder or the .kvmaster extension). Parameters given with --set, --ceiling or a profile "
                     "stay as given. An existing preset is kept unless --force.",
                     { { "Options",
                         { { "--save-preset", nullptr, "NAME|FILE", "where the proposal goes" },
                           { "--target-lufs", nullptr, "LUFS", "the loudness it aims at, -24 to -5" },
                           { "--profile", nullptr, "NAME", "aim at a delivery profile's target and ceiling" },
                           { "--ceiling", nullptr, "DBTP", "the true-peak ceiling to keep, -3.0 to 0.0" },
                           { "--style", nullptr, "NAME", "target style (see master)" },
                           { "--preset", nullptr, "NAME|NUMBER", "start from a preset" },
                           { "--preset-file", nullptr, "FILE", "start from a preset file" },
                           { "--set", nullptr, "ID=VALUE", "fix one parameter (kvmaster params)" },
                           { "--order", nullptr, "DIGITS", "the module order" },
                           { "--reference", nullptr, "FILE", "a reference track as the target" },
                           kDualMono,
                           { "--force", "-f", nullptr, "replace a preset that exists" },
                           kJson,
                           kQuiet,
                           kHelp } } },
                     { "kvmaster assist mix.wav --save-preset \"My Song\" --profile apple" } });

    list.push_back({ "presets",
                     "list the factory and user presets",
                     { "[options]" },
                     "Lists the factory presets with their numbers and the user presets in the user's preset "
                     "folder; --preset takes a number or either name.",
                     { { "Options", { kJson, kHelp } } },
                     {} });

    list.push_back({ "profiles",
                     "list the delivery profiles",
                     { "[options]" },
                     "Lists the delivery profiles --profile takes, with their values and where the values come "
                     "from.",
                     { { "Options", { kJson, kHelp } } },
                     {} });

    list.push_back({ "params",
                     "list the parameters --set takes",
                     { "[options]" },
                     "Lists every parameter ID with its range, unit, default and, for a choice, its choices; "
                     "--set takes a choice by name or number and a switch as on or off.",
                     { { "Options", { kJson, kHelp } } },
                     {} });
    return list;
}

std::string paragraphs(const char* text, int width, int indent)
{
    std::string out;
    std::string rest = text;
    for (size_t at = 0; at <= rest.size();)
    {
        const auto end = rest.find("\n\n", at);
        const auto piece = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
        out += (out.empty() ? "" : "\n") + wrap(piece, width, indent, indent) + "\n";
        if (end == std::string::npos)
            break;
        at = end + 2;
    }
    return out;
}

std::string optionSpelling(const OptionHelp& o)
{
    std::string text = o.shortName != nullptr ? std::string(o.shortName) + ", " + o.name : std::string(o.name);
    if (o.value != nullptr)
        text += std::string(" ") + o.value;
    return text;
}

} // namespace

const std::vector<CommandHelp>& commands()
{
    static const auto list = makeCommands();
    return list;
}

const CommandHelp* findCommand(const std::string& name)
{
    for (const auto& c : commands())
        if (name == c.name)
            return &c;
    return nullptr;
}

const std::vector<ExitCodeHelp>& exitCodes()
{
    static const std::vector<ExitCodeHelp> codes {
        { 0, "done (a missed target is reported, not a failure)" },
        { 2, "usage: unknown command or option, a missing or malformed value, options that contradict each other" },
        { 3, "an input does not exist or cannot be opened" },
        { 4, "an input is not audio kvmaster can read, is damaged or truncated, or has more than two channels" },
        { 5, "the output format, word length or rate is not possible" },
        { 6, "an output or its folder cannot be written or made" },
        { 7, "OUT is the input file" },
        { 8, "a --set with an unknown ID or a value it does not take" },
        { 9, "an --order that is not seven distinct digits 0 to 6" },
        { 10, "an unknown preset, or a preset file that cannot be read" },
        { 11, "the reference track cannot be used" },
        { 12, "the Master Assistant heard too little audio to propose anything" },
        { 13, "reading or writing failed part way" },
        { 14, "an output exists and --force was not given" },
    };
    return codes;
}

const char* version()
{
    return KVM_VERSION;
}

const char* overview()
{
    return "kvmaster masters and measures audio files with KV-Master's own engine, presets and Master "
           "Assistant: what it writes is, to the bit, what the plug-in renders with the same settings.";
}

std::vector<std::string> profileLines()
{
    std::vector<std::string> lines;
    for (const auto& p : render::deliveryProfiles())
    {
        std::string values;
        char number[32];
        if (p.target.has_value() && p.measure == render::LevelMeasure::rms)
        {
            std::snprintf(number, sizeof(number), "RMS %.0f to %.0f dB", static_cast<double>(p.windowLow),
                          static_cast<double>(p.windowHigh));
            values += number;
        }
        else if (p.target.has_value())
        {
            std::snprintf(number, sizeof(number), "%.0f LUFS", static_cast<double>(*p.target));
            values += number;
        }
        if (p.ceiling.has_value())
        {
            std::snprintf(number, sizeof(number), "%s%.0f dBTP", values.empty() ? "" : ", ", static_cast<double>(*p.ceiling));
            values += number;
        }
        if (p.format.has_value())
            values += std::string(values.empty() ? "" : ", ") + io::formatName(*p.format);
        if (p.bitrate.has_value())
            values += " " + std::to_string(*p.bitrate) + " kbit/s CBR";
        if (p.rate.has_value())
            values += std::string(values.empty() ? "" : ", ") + std::to_string(static_cast<int>(*p.rate)) + " Hz";
        if (p.bits.has_value())
            values += ", " + std::to_string(*p.bits) + " bit";
        lines.push_back(std::string(p.name) + ": " + p.title + "; " + values + ". Source: " + p.source + "."
                        + (*p.note != '\0' ? std::string(" Note: ") + p.note + "." : std::string()));
    }
    return lines;
}

const OptionHelp* findOption(const CommandHelp& command, const std::string& name)
{
    for (const auto& g : command.groups)
        for (const auto& o : g.options)
            if (name == o.name || (o.shortName != nullptr && name == o.shortName))
                return &o;
    return nullptr;
}

std::string nearestOption(const CommandHelp& command, const std::string& typed)
{
    // Edit distance; a prefix of an option is as good as a typo of one.
    const auto distance = [](const std::string& a, const std::string& b) {
        std::vector<size_t> row(b.size() + 1);
        for (size_t j = 0; j <= b.size(); ++j)
            row[j] = j;
        for (size_t i = 1; i <= a.size(); ++i)
        {
            size_t diagonal = row[0];
            row[0] = i;
            for (size_t j = 1; j <= b.size(); ++j)
            {
                const size_t above = row[j];
                row[j] = std::min({ row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1) });
                diagonal = above;
            }
        }
        return row[b.size()];
    };
    std::string best;
    size_t bestDistance = 4;
    for (const auto& g : command.groups)
        for (const auto& o : g.options)
        {
            const std::string name = o.name;
            const size_t d = typed.size() > 3 && name.rfind(typed, 0) == 0 ? 1 : distance(typed, name);
            if (d < bestDistance)
                bestDistance = d, best = name;
        }
    return best;
}

std::string wrap(const std::string& text, int width, int indent, int firstIndent)
{
    std::istringstream words(text);
    std::string out(static_cast<size_t>(firstIndent), ' ');
    int column = firstIndent;
    bool lineEmpty = true;
    for (std::string word; words >> word;)
    {
        const int length = static_cast<int>(word.size());
        if (! lineEmpty && column + 1 + length > width)
        {
            out += "\n" + std::string(static_cast<size_t>(indent), ' ');
            column = indent;
            lineEmpty = true;
        }
        if (! lineEmpty)
            out += ' ', ++column;
        out += word;
        column += length;
        lineEmpty = false;
    }
    return out;
}

std::string mainHelp(int width)
{
    std::string out = "usage: kvmaster COMMAND [options]\n"
                      "       kvmaster COMMAND --help\n"
                      "       kvmaster --version\n\n";
    out += wrap(overview(), width, 0, 0) + "\n\nCommands:\n";
    for (const auto& c : commands())
    {
        char name[24];
        std::snprintf(name, sizeof(name), "  %-10s", c.name);
        out += name + wrap(c.summary, width, 12, 12).substr(12) + "\n";
    }
    out += "\nDelivery profiles (--profile NAME):\n";
    for (const auto& line : profileLines())
        out += wrap(line, width, 4, 2) + "\n";
    out += "\nExit codes:\n";
    for (const auto& e : exitCodes())
    {
        char code[16];
        std::snprintf(code, sizeof(code), "  %3d  ", e.code);
        out += code + wrap(e.meaning, width, 7, 7).substr(7) + "\n";
    }
    out += wrap("With several files, the code of the first that failed; the others are still written.", width, 2, 2) + "\n";
    return out;
}

std::string commandHelpText(const CommandHelp& command, int width)
{
    std::string out;
    for (size_t i = 0; i < command.usage.size(); ++i)
        out += std::string(i == 0 ? "usage: kvmaster " : "       kvmaster ") + command.name + " " + command.usage[i] + "\n";
    out += "\n" + paragraphs(command.description, width, 0);
    constexpr int kTextColumn = 26;
    for (const auto& g : command.groups)
    {
        out += "\n" + std::string(g.title) + ":\n";
        for (const auto& o : g.options)
        {
            auto spelling = "  " + optionSpelling(o);
            if (static_cast<int>(spelling.size()) + 2 > kTextColumn)
                out += spelling + "\n" + wrap(o.text, width, kTextColumn, kTextColumn) + "\n";
            else
            {
                spelling.resize(static_cast<size_t>(kTextColumn), ' ');
                out += spelling + wrap(o.text, width, kTextColumn, kTextColumn).substr(kTextColumn) + "\n";
            }
        }
    }
    if (std::string(command.name) == "master")
    {
        out += "\nDelivery profiles (kvmaster profiles):\n";
        for (const auto& p : render::deliveryProfiles())
            out += "  " + std::string(p.name) + (std::string(p.name).size() < 10 ? std::string(10 - std::string(p.name).size(), ' ') : " ")
                   + p.title + "\n";
    }
    if (! command.examples.empty())
    {
        out += "\nExamples:\n";
        for (const auto* e : command.examples)
            out += "  " + std::string(e) + "\n";
    }
    out += "\nExit codes: kvmaster --help\n";
    return out;
}

} // namespace kvm::cli
