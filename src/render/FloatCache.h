#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvm::render
{

// A scratch file of stereo float frames that only this process can see: made
// in the temporary folder ($TMPDIR, else /tmp) and unlinked at once, so it
// goes away with the process however that ends. Written once from the start,
// then read from any number of threads.
class FloatCache
{
public:
    FloatCache() = default;
    ~FloatCache();
    FloatCache(const FloatCache&) = delete;
    FloatCache& operator=(const FloatCache&) = delete;

    // False when no scratch file can be made; error() says why.
    bool open();
    bool append(const float* left, const float* right, int numFrames);
    // Writes out what is still buffered; reading may start after this.
    bool finishWriting();
    // numFrames frames from `first`; frames past the end read as zeros.
    bool read(int64_t first, float* left, float* right, int numFrames) const;

    int64_t frames() const noexcept { return appended; }
    const std::string& error() const noexcept { return message; }

private:
    bool writePending();

    int fd = -1;                // the unlinked file
    std::vector<float> pending; // interleaved frames not yet written
    int64_t appended = 0;       // frames appended so far
    int64_t onDisk = 0;         // frames written to the file
    std::string message;        // why the last operation failed
};

} // namespace kvm::render
