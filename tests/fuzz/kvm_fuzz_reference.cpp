// libFuzzer target for the reference track's loader: whatever a file holds,
// measuring it as a reference ends in bounded time and memory with a notice
// (a measurement, or why not), never a crash. The bytes go through a real
// file, since the loader takes a path as the editor's file chooser gives it.
#include "analysis/ReferenceTrack.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

std::string scratchPath()
{
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/kvm-fuzz-reference-"
           + std::to_string(static_cast<long>(getpid())) + ".bin";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = scratchPath();
    if (auto* file = std::fopen(path.c_str(), "wb"))
    {
        const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
        std::fclose(file);
        if (! written)
            return 0;
    }
    else
        return 0;

    kvm::ReferenceReadOptions options;
    options.timeLimitSeconds = 2.0;
    const auto m = kvm::measureReference(juce::String(path), options);
    if (m.status == kvm::ReferenceStatus::ok)
    {
        // A measurement the target and the stored state can take.
        const auto& a = m.analysis;
        if (! std::isfinite(a.integrated) || ! std::isfinite(a.truePeak) || ! std::isfinite(a.range) || a.integrated <= -70.0f)
            std::abort();
        for (const float band : a.curve)
            if (! std::isfinite(band))
                std::abort();
    }
    if (kvm::referenceNotice(m).isEmpty())
        std::abort();
    return 0;
}
