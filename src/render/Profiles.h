#pragma once

// Delivery profiles: the loudness, ceiling and file that a platform or a
// standard asks for. A profile fills in what the user did not give; any
// explicit option wins.
#include "io/AudioFileWriter.h"

#include <optional>
#include <string>
#include <vector>

namespace kvm::render
{

// How a file's level is judged against its target.
enum class LevelMeasure
{
    integrated, // integrated loudness (EBU R128 / BS.1770), LUFS
    rms         // unweighted RMS over the whole file, dBFS (audiobook platforms)
};

struct DeliveryProfile
{
    const char* name = "";   // as --profile takes it
    const char* title = "";  // what it is for
    const char* source = ""; // where its values come from
    std::optional<float> target;  // integrated loudness, LUFS, or the RMS aimed at (dBFS)
    LevelMeasure measure = LevelMeasure::integrated;
    float windowLow = 0.0f, windowHigh = 0.0f; // RMS: the accepted window, dBFS
    std::optional<float> ceiling; // dBTP
    std::optional<io::FileFormat> format;
    std::optional<double> rate;   // Hz
    std::optional<int> bits;      // word length of lossless files
    std::optional<int> bitrate;   // kbit/s, CBR, for lossy files
    const char* note = "";        // one more line for the user, or ""
};

const std::vector<DeliveryProfile>& deliveryProfiles();

// The profile of that name (ignoring case), or null.
const DeliveryProfile* findProfile(const std::string& name);

} // namespace kvm::render
