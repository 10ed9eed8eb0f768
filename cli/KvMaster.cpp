// kvmaster: the KV-Master processor and meters on the command line.
#include "CliSupport.h"
#include "Commands.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{

const char* const kUsage =
    "usage:\n"
    "  kvmaster analyze FILE... [--json] [--style NAME] [--quiet]\n"
    "  kvmaster master IN OUT [--preset NAME|NUMBER] [--preset-file FILE.kvmaster] [--set ID=VALUE]...\n"
    "                  [--order 0123456] [--target-lufs X] [--style NAME] [--reference FILE]\n"
    "                  [--to-target] [--assist] [--bits 16|24|32f] [--format wav|flac|aiff] [--json] [--quiet]\n"
    "  kvmaster assist IN --save-preset NAME|FILE [--target-lufs X] [--style NAME]\n"
    "  kvmaster presets\n"
    "exit codes: 0 ok, 2 usage, 3 input missing, 4 input not usable, 5 output format, 6 output not writable,\n"
    "            7 OUT is IN, 8 bad --set, 9 bad --order, 10 bad preset, 11 bad reference, 12 assistant, 13 I/O error\n";

} // namespace

int main(int argc, char* argv[])
{
    using namespace kvm::cli;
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
