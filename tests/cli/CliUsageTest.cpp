// kvmaster explains itself: every usage error names the option as written,
// points to the command's help and exits 2; every command has --help; the
// version is the project's; --opt=value and choice names work; user presets
// are found by name; outputs go into folders made for them and replace
// nothing unless forced; the man pages and the bash completion cover every
// option the help lists.
#include "CliFixture.h"

#include "core/ParameterIds.h"

#include <set>
#include <sstream>

namespace
{

using kvmtest::CliTest;
using kvmtest::RunResult;

// A file that can't be loaded counts as different. Without the two load checks, two missing files
// would leave two empty blocks that compare equal, and a run that wrote nothing would pass.
bool sameBytes(const std::string& a, const std::string& b)
{
    juce::MemoryBlock x, y;
    return juce::File(a).loadFileAsData(x) && juce::File(b).loadFileAsData(y) && x == y;
}

// Splits at newlines without a trailing empty entry: "a\n\nb\n" gives "a", "" and "b", so back()
// is the last line printed. Empty text gives an empty vector, on which back() must not be called.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Drives both the help test and the man page and completion test. A command added here must have
// its own help, an entry in the main help and main man page, and a page named
// kvmaster-<command>.1.
const std::vector<std::string> kCommands { "master", "analyze", "assist", "presets", "profiles", "params" };

TEST_F(CliTest, UsageErrorsNameTheOptionAndPointToTheHelp)
{
    // The input is real, so a case fails for its options and not for an unreadable file. The
    // output path is shared by the cases and must stay unwritten throughout.
    const auto in = writeTestWav("in.wav", 2, 44100.0, 1.0);
    const auto out = path("out.wav");
    struct Case
    {
        std::vector<std::string> args;
        const char* message; // what the first line must contain
        const char* help;    // the command the hint names ("" for kvmaster itself)
    };
    // The --target-lufs rows go through the ways a value can fail: absent, followed by another
    // option, not a number, and out of range in both spellings. A leading dash alone doesn't make
    // an option: "-100" is read as a value and rejected for its range, while "--json" means the
    // value is missing.
    const std::vector<Case> cases {
        { {}, "no command given", "" },
        { { "mastr", in, out }, "unknown command: mastr", "" },
        { { "help", "mastr" }, "no help on mastr", "" },
        { { "master", in, out, "--louder" }, "unknown option for master: --louder", "master" },
        { { "master", in, out, "--loudnes-tags" }, "(did you mean --loudness-tags?)", "master" },
        { { "master", in, out, "--target-lufs" }, "--target-lufs needs a value (LUFS)", "master" },
        { { "master", in, out, "--target-lufs", "--json" }, "--target-lufs needs a value (LUFS)", "master" },
        { { "master", in, out, "--target-lufs", "loud" }, "--target-lufs needs a loudness in LUFS from -24 to -5, got: loud", "master" },
        { { "master", in, out, "--target-lufs", "-100" }, "--target-lufs needs a loudness from -24 to -5 LUFS, got: -100", "master" },
        { { "master", in, out, "--target-lufs=-3" }, "--target-lufs needs a loudness from -24 to -5 LUFS, got: -3", "master" },
        { { "master", in, out, "--ceiling", "-6" }, "--ceiling needs a true-peak ceiling from -3.0 to 0.0 dBTP, got: -6", "master" },
        { { "master", in, out, "--json=yes" }, "--json takes no value", "master" },
        { { "master", in, out, "--profile", "spotify" }, "unknown --profile spotify (kvmaster profiles lists them)", "master" },
        { { "master", in, out, "--jobs", "0" }, "--jobs needs a whole number from 1 to 256, got: 0", "master" },
        { { "master", in, out, "--style", "jazz" }, "unknown --style jazz", "master" },
        { { "master", in, out, "--no-correction" }, "--no-correction needs a target", "master" },
        { { "master", in, out, "--to-target", "--no-correction" }, "--to-target and --no-correction contradict", "master" },
        { { "master", in, out, "--target-lufs", "-14", "--set", "maxGain=6" }, "--set maxGain=6 contradicts the loudness target", "master" },
        { { "master", "--album", dir.getFullPathName().toStdString(), in, "--profile", "audiobook" }, "use --out-dir, not --album", "master" },
        { { "master", in }, "master needs IN and OUT", "master" },
        { { "master", in, out, path("third.wav") }, "master takes one IN and one OUT", "master" },
        { { "analyze" }, "analyze needs at least one FILE", "analyze" },
        { { "analyze", in, "--set", "x=1" }, "unknown option for analyze: --set", "analyze" },
        { { "assist", in }, "assist needs --save-preset", "assist" },
        { { "presets", "extra" }, "presets takes no arguments", "presets" },
        { { "params", "--jsn" }, "unknown option for params: --jsn (did you mean --json?)", "params" },
    };
    for (const auto& c : cases)
    {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        const auto r = run(c.args);
        EXPECT_EQ(r.code, 2);
        const auto err = lines(r.err);
        // Guards err.back() below against an empty vector. Being an ASSERT, it ends the whole
        // test, so the cases after a failing one don't run.
        ASSERT_GE(err.size(), 2u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // "master" gives "see kvmaster master --help" and "" gives "see kvmaster --help"; the
        // conditional space keeps the second form from having two blanks.
        const std::string hint = std::string("see kvmaster ") + c.help + (*c.help != '\0' ? " " : "") + "--help";
        EXPECT_EQ(err.back(), hint) << r.err;
        EXPECT_FALSE(juce::File(out).exists());
    }

    // Errors of a value, not of the command line, name the option as written.
    const auto set = run({ "master", in, out, "--set", "dither=17-bit" });
    // The command line itself is well formed here, so the exit code is 8 and not the 2 of the
    // usage errors above.
    EXPECT_EQ(set.code, 8);
    EXPECT_NE(set.err.find("--set dither=17-bit: not one of dither's choices (Off, 24-bit, 16-bit, 16-bit Shaped, or 0..3)"),
              std::string::npos)
        << set.err;
    const auto id = run({ "master", in, out, "--set", "maxCeil=-2" });
    EXPECT_EQ(id.code, 8);
    EXPECT_NE(id.err.find("unknown parameter ID maxCeil (did you mean maxCeiling?)"), std::string::npos) << id.err;
    const auto range = run({ "master", in, out, "--set", "maxCeiling=-5" });
    EXPECT_EQ(range.code, 8);
    EXPECT_NE(range.err.find("--set maxCeiling=-5: out of range (-3 .. 0 dB)"), std::string::npos) << range.err;
}

TEST_F(CliTest, EveryCommandHasHelpAndTheVersionIsTheProjects)
{
    for (const auto& command : kCommands)
    {
        SCOPED_TRACE(command);
        // The last form holds an unknown option and a file that was never written: -h still wins,
        // with exit 0 and nothing on stderr.
        for (const auto& args : std::vector<std::vector<std::string>> {
                 { command, "--help" }, { command, "-h" }, { "help", command }, { command, "in.wav", "--bogus", "-h" } })
        {
            const auto r = run(args);
            EXPECT_EQ(r.code, 0) << r.err;
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // blank after the command keeps a longer name from passing.
            EXPECT_EQ(r.out.rfind("usage: kvmaster " + command + " ", 0), 0u) << r.out;
            EXPECT_TRUE(r.err.empty()) << r.err;
        }
    }
    for (const auto& args : std::vector<std::vector<std::string>> { { "--help" }, { "-h" }, { "help" } })
    {
        const auto r = run(args);
        EXPECT_EQ(r.code, 0);
        for (const auto& command : kCommands)
            EXPECT_NE(r.out.find("  " + command + " "), std::string::npos) << command;
        EXPECT_NE(r.out.find("Exit codes:"), std::string::npos);
    }
    const auto version = run({ "--version" });
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, std::string("kvmaster ") + KVM_PROJECT_VERSION + "\n");
}

// --opt=value is --opt value; --set takes a choice by name as well as by its
// number, in any case and spelling of its separators; params lists every ID.
TEST_F(CliTest, OptionsTakeEqualsAndSetTakesChoiceNames)
{
    const auto in = writeTestWav("in.wav", 2, 44100.0, 2.0);
    const auto a = path("a.wav"), b = path("b.wav");
    // The reference render: choices by number, each option apart from its value. The run below
    // must spell out exactly these settings.
    ASSERT_EQ(run({ "master", in, a, "--set", "dither=2", "--set", "maxMode=2", "--set", "glueRatio=3", "--set", "glueOn=on",
                    "--bits", "16", "--quiet" })
                  .code,
              0);
    // Only the first "=" parts the option from its value: "--set=dither=16-bit" is --set with
    // "dither=16-bit". The names stand for the numbers above: 16-bit for 2, loud for 2, 10:1 for
    // 3, yes for on.
    const auto r = run({ "master", in, b, "--set=dither=16-bit", "--set", "maxMode=loud", "--set=glueRatio=10:1",
                         "--set", "glueOn=yes", "--bits=16", "--quiet" });
    ASSERT_EQ(r.code, 0) << r.err;
    // Equal bytes show that both spellings reached the same settings. This relies on renders being
    // repeatable, dither included.
    EXPECT_TRUE(sameBytes(a, b));

    const auto params = run({ "params" });
    ASSERT_EQ(params.code, 0);
    std::set<std::string> listed;
    // Keeps the first word of each line; without a blank, find gives npos and substr takes the
    // whole line. Headings may land in the set too, which does no harm, as only the presence of
    // the IDs is checked.
    for (const auto& line : lines(params.out))
        listed.insert(line.substr(0, line.find(' ')));
    for (const auto* id : kvm::kParamIds)
        EXPECT_EQ(listed.count(id), 1u) << id;
    EXPECT_NE(params.out.find("dither: 0 Off, 1 24-bit, 2 16-bit, 3 16-bit Shaped"), std::string::npos) << params.out;
}

// A preset saved under a name is found by that name; a name that is also a
// factory preset's is refused with both named; a broken preset file says why.
TEST_F(CliTest, UserPresetsAreFoundByNameAndBrokenOnesSayWhy)
{
    // Points HOME at the test's own folder, so that presets saved here stay out of the real user's
    // folder and none of the user's presets turn up in the list. It must be set before the first
    // run.
    environment = "HOME=" + quote(dir.getFullPathName().toStdString()) + " ";
    const auto in = writeTestWav("in.wav", 2, 44100.0, 3.0);
    ASSERT_EQ(run({ "assist", in, "--save-preset", "My Song", "--quiet" }).code, 0);
    const auto presets = run({ "presets" });
    EXPECT_NE(presets.out.find("      My Song\n"), std::string::npos) << presets.out;
    const auto file = run({ "presets", "--json" });
    // Index 0 is the preset just saved, as it is the only one so far. The path has to be read
    // before "Loud Pop" is saved further down.
    const auto saved = juce::JSON::parse(juce::String(file.out))["user"]["presets"][0]["file"].toString().toStdString();
    ASSERT_TRUE(juce::File(saved).existsAsFile()) << file.out;

    // "my song" must find "My Song", so the lookup ignores case. The render from the preset file
    // is the reference it is compared with.
    ASSERT_EQ(run({ "master", in, path("by-name.wav"), "--preset", "my song", "--quiet" }).code, 0);
    ASSERT_EQ(run({ "master", in, path("by-file.wav"), "--preset-file", saved, "--quiet" }).code, 0);
    EXPECT_TRUE(sameBytes(path("by-name.wav"), path("by-file.wav")));

    // A user preset named like a factory preset: neither is guessed.
    ASSERT_EQ(run({ "assist", in, "--save-preset", "Loud Pop", "--quiet" }).code, 0);
    // Saving under a factory name is allowed; the clash is reported only when the name is used.
    // The message must show both candidates, the factory preset by number and the user's by file.
    const auto clash = run({ "master", in, path("clash.wav"), "--preset", "loud pop" });
    EXPECT_EQ(clash.code, 10);
    EXPECT_NE(clash.err.find("is both the factory preset 3 (Loud Pop)"), std::string::npos) << clash.err;
    EXPECT_NE(clash.err.find("Loud Pop.kvmaster"), std::string::npos) << clash.err;
    const auto unknown = run({ "master", in, path("unknown.wav"), "--preset", "Nothing Like It" });
    EXPECT_EQ(unknown.code, 10);
    EXPECT_NE(unknown.err.find("unknown preset: Nothing Like It"), std::string::npos) << unknown.err;

    struct Broken { const char* name; const char* text; const char* reason; };
    // Three different failures: text that doesn't parse, XML that parses but has the wrong root,
    // and a file of zero bytes, which gets its own reason and not the "not XML" one.
    for (const auto& b : { Broken { "text.kvmaster", "not a preset", "not a preset: the file is not XML" },
                           Broken { "other.kvmaster", "<?xml version=\"1.0\"?><Other/>", "its root element is <Other>" },
                           Broken { "empty.kvmaster", "", "the file is empty" } })
    {
        SCOPED_TRACE(b.name);
        const auto broken = path(b.name);
        juce::File(broken).replaceWithText(b.text);
        const auto r = run({ "master", in, path("broken.wav"), "--preset-file", broken });
        EXPECT_EQ(r.code, 10);
        EXPECT_NE(r.err.find(b.reason), std::string::npos) << r.err;
    }
    const auto missing = run({ "master", in, path("broken.wav"), "--preset-file", path("gone.kvmaster") });
    EXPECT_NE(missing.err.find("no such file"), std::string::npos) << missing.err;
    // The three broken files and the missing one were all given this output path, so one check at
    // the end covers the four runs.
    EXPECT_FALSE(juce::File(path("broken.wav")).exists());
}

// Folders are made for outputs (and go again when nothing was written into
// them); an existing output is kept, with the reason, unless --force.
TEST_F(CliTest, OutputsGoIntoNewFoldersAndReplaceOnlyWhenForced)
{
    const auto in = writeTestWav("in.wav", 2, 44100.0, 1.5);
    const auto nested = path("new/deeper/out.wav");
    ASSERT_EQ(run({ "master", in, nested, "--quiet" }).code, 0);
    EXPECT_TRUE(juce::File(nested).existsAsFile());
    ASSERT_EQ(run({ "master", "--out-dir", path("list/of/files"), in, "--quiet" }).code, 0);
    EXPECT_TRUE(juce::File(path("list/of/files/in.wav")).existsAsFile());

    // Must be read before the refused run, because an unchanged modification time is the evidence
    // that the file wasn't rewritten.
    const auto before = juce::File(nested).getLastModificationTime();
    const auto kept = run({ "master", in, nested, "--set", "maxGain=3" });
    EXPECT_EQ(kept.code, 14);
    EXPECT_NE(kept.err.find(nested + " exists; --force replaces it"), std::string::npos) << kept.err;
    EXPECT_EQ(juce::File(nested).getLastModificationTime(), before);
    // Each pass finds the file left by the one before, so both spellings really have something to
    // replace.
    for (const char* force : { "--force", "-f" })
        EXPECT_EQ(run({ "master", in, nested, "--set", "maxGain=3", force, "--quiet" }).code, 0) << force;

    // A run that writes nothing leaves no folder behind.
    const auto failed = run({ "master", path("missing.wav"), path("empty/out.wav") });
    EXPECT_EQ(failed.code, 3);
    EXPECT_FALSE(juce::File(path("empty")).exists());
    const auto list = run({ "master", "--out-dir", path("nothing/here"), path("missing.wav") });
    EXPECT_EQ(list.code, 3);
    // Looks at the outermost new folder: removing only "here" and leaving "nothing" behind would
    // fail.
    EXPECT_FALSE(juce::File(path("nothing")).exists());
}

// The man pages and the bash completion are written from, or checked
// against, the options the help lists.
TEST_F(CliTest, ManPagesAndCompletionCoverEveryOption)
{
    const auto manFolder = juce::File(KVM_MAN_DIR);
    const auto mainPage = manFolder.getChildFile("kvmaster.1").loadFileAsString().toStdString();
    // A missing file loads as an empty string, so this also catches a wrong folder.
    ASSERT_FALSE(mainPage.empty()) << KVM_MAN_DIR;
    EXPECT_EQ(mainPage.rfind(".TH KVMASTER 1", 0), 0u);
    EXPECT_NE(mainPage.find(".SH EXIT STATUS"), std::string::npos);

    const auto completion = std::string(KVM_SOURCE_DIR) + "/packaging/bash-completion/kvmaster";
    // Runs the completion function outside an interactive shell: sets the variables bash would
    // set, calls it and prints the candidates one per line. The line is pasted in as shell source,
    // so callers must quote paths. No candidates gives a set holding one empty string, not an
    // empty set, since printf still prints a newline.
    const auto complete = [&](const std::string& line) {
        // The words of the line, the last one being completed.
        const auto script = path("complete.sh");
        // For a line of two words, COMP_CWORD becomes 1, the index of the last. The closing
        // arguments write no byte order mark and plain "\n" line ends, either of which would
        // otherwise upset bash.
        juce::File(script).replaceWithText("source " + quote(completion) + "\nCOMP_WORDS=(" + line
                                           + ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_kvmaster\n"
                                             "printf '%s\\n' \"${COMPREPLY[@]}\"\n",
                                           false, false, "\n");
        const auto outFile = path("completions.txt");
        // EXPECT and not ASSERT, because a lambda that returns a value can't contain ASSERT's bare
        // return. The cd makes file names complete from the test folder.
        EXPECT_EQ(std::system(("cd " + quote(dir.getFullPathName().toStdString()) + " && bash " + quote(script) + " >"
                               + quote(outFile))
                                  .c_str()),
                  0);
        const auto words = lines(juce::File(outFile).loadFileAsString().toStdString());
        return std::set<std::string>(words.begin(), words.end());
    };
    const auto kvmaster = quote(KVM_CLI_PATH);
    for (const auto& command : kCommands)
    {
        SCOPED_TRACE(command);
        const auto help = run({ command, "--help" }).out;
        const auto page = manFolder.getChildFile("kvmaster-" + command + ".1").loadFileAsString().toStdString();
        ASSERT_FALSE(page.empty()) << command;
        const auto offered = complete(kvmaster + " " + command + " --");
        // Every option the help names.
        std::set<std::string> options;
        // An option counts only where it opens a line after two blanks, so mentions inside
        // descriptions are skipped. In a line starting "  --force, -f", the word "--force," is cut
        // at the comma to "--force".
        for (const auto& line : lines(help))
        {
            std::istringstream words(line);
            for (std::string word; words >> word;)
                if (word.rfind("--", 0) == 0 && line.rfind("  " + word.substr(0, word.find(',')), 0) == 0)
                    options.insert(word.substr(0, word.find(',')));
        }
        // If the layout of the help changed and nothing matched, the loop below would pass without
        // checking anything.
        ASSERT_FALSE(options.empty()) << help;
        for (const auto& option : options)
        {
            EXPECT_EQ(offered.count(option), 1u) << option;
            std::string escaped;
            // Man pages write a literal minus as "\-", so "--out-dir" is looked up as
            // "\-\-out\-dir". The bold marks around it keep a longer option with the same
            // beginning from matching.
            for (const char c : option)
                escaped += c == '-' ? std::string("\\-") : std::string(1, c);
            EXPECT_NE(page.find("\\fB" + escaped + "\\fR"), std::string::npos) << option;
        }
        EXPECT_NE(mainPage.find(".B " + command), std::string::npos);
    }
    // These compare whole sets, so a surplus candidate fails as well as a missing one. A new
    // profile starting with "a" or "p" has to be added to the expected sets below.
    EXPECT_EQ(complete(kvmaster + " pro"), (std::set<std::string> { "profiles" }));
    EXPECT_EQ(complete(kvmaster + " master in.wav out.wav --profile a"), (std::set<std::string> { "apple", "atsc", "audiobook" }));
    // Bash splits "--profile=p" at the "=".
    EXPECT_EQ(complete(kvmaster + " master in.wav out.wav --profile = p"), (std::set<std::string> { "podcast" }));
    // The candidate ends in "=", ready for the value to be typed after it.
    EXPECT_EQ(complete(kvmaster + " master in.wav out.wav --set maxCei"), (std::set<std::string> { "maxCeiling=" }));
    EXPECT_EQ(complete(kvmaster + " master in.wav out.wav --dither s"), (std::set<std::string> { "shaped" }));
}

} // namespace
