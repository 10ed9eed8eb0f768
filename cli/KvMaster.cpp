// kvmaster: the KV-Master processor and meters on the command line.
#include "CliSupport.h"
#include "Commands.h"

#include "io/PendingFiles.h"
#include "kvm/Version.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{

const char* const kUsage =
    "usage:\n"
    "  kvmaster analyze FILE... [--json] [--style NAME] [--quiet]\n"
    "  kvmaster master IN OUT [options]               master one file\n"
    "  kvmaster master --out-dir DIR IN... [options]  master each file on its own into DIR\n"
    "  kvmaster master --album DIR IN... [options]    master the files as one release into DIR\n"
    "    options: [--preset NAME|NUMBER] [--preset-file FILE.kvmaster] [--set ID=VALUE]... [--order 0123456]\n"
    "             [--target-lufs X] [--style NAME] [--reference FILE] [--assist] [--to-target] [--no-correction]\n"
    "             [--jobs N] [--bits 16|24|32f] [--format wav|flac|aiff] [--json] [--quiet]\n"
    "    --assist      the Master Assistant proposes the chain from the loudest 30 s (of the set, for an album),\n"
    "                  then the maximizer gain is corrected on the whole file so that it meets the target\n"
    "    --to-target   only the correction, on the chain as set up\n"
    "    --no-correction  keep the Assistant's proposal as it is\n"
    "    --album       one chain for every track; the set as one programme meets the target and every\n"
    "                  track keeps its loudness relative to the others (always corrected unless --no-correction)\n"
    "    --jobs N      files rendered at once (default: every core)\n"
    "    --format      the output format; by default OUT's extension (.wav .flac .aif/.aiff .mp3 .opus .m4a),\n"
    "                  which it must not contradict; with --out-dir/--album it sets the extension (default wav)\n"
    "    --bits        word length of WAV/AIFF (16, 24, 32f) and FLAC (16, 24); default 24\n"
    "    --rate HZ     deliver at this sample rate: the chain runs at IN's rate, the maximizer, output gain\n"
    "                  and dither at HZ (Opus is always delivered at 48000 Hz unless --rate says otherwise)\n"
    "    --dither      default: TPDF at the file's word length for 16/24-bit (or the preset's dither);\n"
    "                  off rounds to the nearest step; shaped for 16-bit only; lossy files get none\n"
    "    --bitrate     kbit/s for mp3 (default 320 CBR), opus (160) and aac (256); --quality N: mp3 VBR -V N\n"
    "    --loudness-tags  write ReplayGain 2 tags for the new file (Opus: R128 gains); else IN's loudness\n"
    "                  tags are dropped; all other tags, chapters and cover pictures of IN are kept\n"
    "                  lossy files keep the true-peak ceiling after encoding (decoded, measured, re-encoded)\n"
    "  kvmaster assist IN --save-preset NAME|FILE [--target-lufs X] [--style NAME]\n"
    "  kvmaster presets\n"
    "exit codes: 0 ok, 2 usage, 3 input missing, 4 input not usable, 5 output format, 6 output not writable,\n"
    "            7 OUT is IN, 8 bad --set, 9 bad --order, 10 bad preset, 11 bad reference, 12 assistant, 13 I/O error;\n"
    "            with several files, the code of the first that failed (the others are still written)\n";

} // namespace

int main(int argc, char* argv[])
{
    using namespace kvm::cli;
    // A signal leaves no half-written file behind.
    kvm::io::installSignalCleanup();
    if (argc < 2)
    {
        std::fputs(kUsage, stderr);
        return exitUsage;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help")
    {
        std::fputs(kUsage, stdout);
        return exitOk;
    }
    if (command == "--version")
    {
        std::fputs("kvmaster " KVM_VERSION_STRING "\n", stdout);
        return exitOk;
    }
    if (command == "analyze")
        return analyzeCommand(args);
    if (command == "master")
        return masterCommand(args);
    if (command == "assist")
        return assistCommand(args);
    if (command == "presets")
        return presetsCommand(args);
    std::fprintf(stderr, "kvmaster: unknown command: %s\n%s", command.c_str(), kUsage);
    return exitUsage;
}
