// Every --json report, of every command, on success and on failure,
// validates against the schema kept in the repository (Debian's
// python3-jsonschema does the validating).
#include "CliFixture.h"

namespace
{

using kvmtest::CliTest;

TEST_F(CliTest, EveryJsonReportValidatesAgainstTheSchema)
{
    // A home inside the test's folder keeps the presets saved below away from the user's own. The
    // trailing space separates the assignment from the command.
    environment = "HOME=" + quote(dir.getFullPathName().toStdString()) + " ";
    const auto a = writeTestWav("a.wav", 2, 44100.0, 4.0);
    const auto b = writeTestWav("b.wav", 1, 48000.0, 3.5);
    const auto tiny = writeTestWav("tiny.wav", 2, 44100.0, 1.0);
    const auto bad = path("bad.wav");
    // This file exists but cannot be decoded, which gives code 4; a path that does not exist gives
    // 3.
    juce::File(bad).replaceWithText("not audio");
    const auto existing = path("existing.wav");
    juce::File(existing).replaceWithText("an old master");

    struct Case
    {
        const char* what;
        std::vector<std::string> args;
        // The expected exit code, which the first entry in the report's failures must carry too.
        int code;
    };
    // The cases run in this order in one folder. Each successful master has an output name of its
    // own, since without -f an existing file is refused with code 14. x.wav can serve twice
    // because both of its cases fail.
    const std::vector<Case> cases {
        { "analyze, one file failing", { "analyze", a, b, bad }, 4 },
        { "analyze without files", { "analyze" }, 2 },
        { "master one file", { "master", a, path("one.wav") }, 0 },
        { "master mono to a profile, RMS", { "master", b, path("book.mp3"), "--profile", "audiobook" }, 0 },
        { "master with the Assistant", { "master", a, path("assisted.flac"), "--assist", "--ceiling", "-2" }, 0 },
        { "master without a target", { "master", a, path("plain.wav"), "--set", "maxGain=3" }, 0 },
        { "master a missing file", { "master", path("missing.wav"), path("x.wav") }, 3 },
        { "master onto an existing file", { "master", a, existing }, 14 },
        { "master with an unknown option", { "master", a, path("x.wav"), "--louder" }, 2 },
        { "master a list, one file failing", { "master", "--out-dir", path("list"), a, bad, b, "--profile", "podcast" }, 4 },
        { "master an album", { "master", "--album", path("album"), a, b, "--assist" }, 0 },
        { "master a list that fails whole", { "master", "--out-dir", path("none"), bad }, 4 },
        { "assist", { "assist", a, "--save-preset", "Chain", "--profile", "atsc" }, 0 },
        { "assist on too little audio", { "assist", tiny, "--save-preset", "Short" }, 12 },
        { "presets", { "presets" }, 0 },
        { "profiles", { "profiles" }, 0 },
        { "params", { "params" }, 0 },
    };
    std::vector<std::string> reports;
    for (size_t k = 0; k < cases.size(); ++k)
    {
        const auto& c = cases[k];
        SCOPED_TRACE(c.what);
        // The cases are const, so the option is added to a copy. It comes last, and even a command
        // line refused with code 2 must answer in JSON.
        auto args = c.args;
        args.push_back("--json");
        const auto r = run(args);
        EXPECT_EQ(r.code, c.code) << r.err;
        const auto parsed = juce::JSON::parse(juce::String(r.out));
        // Text that does not parse gives a void value, which stops the test here with the raw
        // output.
        ASSERT_TRUE(parsed.isObject()) << r.out;
        EXPECT_EQ(static_cast<int>(parsed["schemaVersion"]), 1);
        // A failure is in the report with its file, code and reason.
        const auto* failures = parsed["failures"].getArray();
        // The list must be there on success as well, only empty.
        ASSERT_NE(failures, nullptr) << r.out;
        EXPECT_EQ(failures->isEmpty(), c.code == 0) << r.out;
        if (c.code != 0)
        {
            EXPECT_EQ(static_cast<int>((*failures)[0]["code"]), c.code) << r.out;
        }
        // The case's index keeps the reports apart until all are validated together.
        const auto report = path(("report" + std::to_string(k) + ".json").c_str());
        juce::File(report).replaceWithText(juce::String(r.out));
        reports.push_back(report);
    }

    // The first argument is the schema, the rest are reports. The schema itself is checked first,
    // and an invalid one ends the script with an exception. Errors are all printed before the exit
    // code is set, so one run shows every mismatch.
    const auto script = path("validate.py");
    juce::File(script).replaceWithText(
        "import json, sys, jsonschema\n"
        "schema = json.load(open(sys.argv[1]))\n"
        "jsonschema.Draft202012Validator.check_schema(schema)\n"
        "validator = jsonschema.Draft202012Validator(schema)\n"
        "bad = 0\n"
        "for name in sys.argv[2:]:\n"
        "    for error in validator.iter_errors(json.load(open(name))):\n"
        "        bad += 1\n"
        "        print(name, '/'.join(str(p) for p in error.absolute_path), error.message)\n"
        "sys.exit(1 if bad else 0)\n");
    // The full path picks the system's Python, where the Debian package is installed, over another
    // one on the PATH.
    std::string command = "/usr/bin/python3 " + quote(script) + " " + quote(std::string(KVM_SOURCE_DIR) + "/cli/kvmaster.schema.json");
    for (const auto& report : reports)
        command += " " + quote(report);
    const auto result = path("validation.txt");
    // Standard error joins the same file, so a traceback also appears in the failure message.
    const int status = std::system((command + " >" + quote(result) + " 2>&1").c_str());
    EXPECT_EQ(status, 0) << juce::File(result).loadFileAsString();
}

} // namespace
