/*
 * Buffers stereo float frames as interleaved pairs and moves them to and from an unlinked scratch
 * file. Frames collect in pending, go out in blocks at the offset that onDisk gives, and come back
 * split into two channels. The calls must run in order: open, the appends, finishWriting, then the
 * reads, because read sees only frames that onDisk counts.
 */
#include "render/FloatCache.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

namespace kvm::render
{

namespace
{
constexpr size_t kPendingFrames = 1 << 15; // frames buffered before a write
}

FloatCache::~FloatCache()
{
    if (fd >= 0)
        ::close(fd);
}

bool FloatCache::open()
{
    std::error_code ec;
    auto folder = std::filesystem::temp_directory_path(ec);
    if (ec)
        folder = "/tmp";
    // mkstemp writes the real name over the X's, so the string must be writable and is what unlink
    // needs afterwards.
    std::string pattern = (folder / "kvmaster-XXXXXX").string();
    fd = ::mkstemp(pattern.data());
    if (fd < 0)
    {
        message = "cannot create a scratch file in " + folder.string() + ": " + std::strerror(errno);
        return false;
    }
    ::unlink(pattern.c_str());
    pending.reserve(2 * kPendingFrames);
    return true;
}

bool FloatCache::append(const float* left, const float* right, int numFrames)
{
    for (int i = 0; i < numFrames; ++i)
    {
        pending.push_back(left[i]);
        pending.push_back(right[i]);
        if (pending.size() >= 2 * kPendingFrames && ! writePending())
            return false;
    }
    appended += numFrames;
    return true;
}

bool FloatCache::writePending()
{
    const auto* bytes = reinterpret_cast<const char*>(pending.data());
    size_t left = pending.size() * sizeof(float);
    // A frame takes 8 bytes, so with 32768 frames on disk the next block starts at byte 262144.
    auto offset = static_cast<off_t>(onDisk * 2 * static_cast<int64_t>(sizeof(float)));
    while (left > 0)
    {
        const auto done = ::pwrite(fd, bytes, left, offset);
        if (done < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes also ends the loop as a failure; retrying it could spin forever.
        if (done <= 0)
        {
            message = std::string("cannot write the scratch file: ") + (done < 0 ? std::strerror(errno) : "disk full");
            return false;
        }
        bytes += done;
        left -= static_cast<size_t>(done);
        offset += done;
    }
    // Moved on only after the whole block is out, so a failed write leaves both onDisk and pending
    // as they were.
    onDisk += static_cast<int64_t>(pending.size() / 2);
    pending.clear();
    return true;
}

bool FloatCache::finishWriting()
{
    return pending.empty() || writePending();
}

bool FloatCache::read(int64_t first, float* left, float* right, int numFrames) const
{
    // One buffer per thread lets parallel readers share this const object without a lock.
    thread_local std::vector<float> frames;
    // With 1000 frames on disk, first 900 and numFrames 256, this gives 100 and the other 156
    // become zeros. A start past the end gives a negative difference, clamped to 0.
    const int available = static_cast<int>(std::clamp<int64_t>(onDisk - first, 0, numFrames));
    frames.resize(2 * static_cast<size_t>(available));
    auto* bytes = reinterpret_cast<char*>(frames.data());
    size_t wanted = frames.size() * sizeof(float);
    auto offset = static_cast<off_t>(first * 2 * static_cast<int64_t>(sizeof(float)));
    while (wanted > 0)
    {
        const auto got = ::pread(fd, bytes, wanted, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        wanted -= static_cast<size_t>(got);
        offset += got;
    }
    for (int i = 0; i < available; ++i)
    {
        left[i] = frames[2 * static_cast<size_t>(i)];
        right[i] = frames[2 * static_cast<size_t>(i) + 1];
    }
    std::fill(left + available, left + numFrames, 0.0f);
    std::fill(right + available, right + numFrames, 0.0f);
    return true;
}

} // namespace kvm::render
