/*
 * Opens an audio file through the reader, copies its length, channel count and rate into an
 * InputFile, and turns reader errors into the render's own failures. readInput and readFailure
 * both dereference the reader, so they may be called only after openInput has made one.
 */
#include "render/InputFile.h"

namespace kvm::render
{

namespace
{

// The reader's failure as the render reports it: the file named, then what
// is wrong, under the code of its kind.
Failure failureOf(const io::ReadError& error, const std::string& path)
{
    const auto detail = error.message.empty() ? std::string() : " (" + error.message + ")";
    switch (error.kind)
    {
        case io::ReadErrorKind::none: return {};
        case io::ReadErrorKind::notFound: return { inputMissing, "input file not found: " + path };
        case io::ReadErrorKind::cannotOpen: return { inputMissing, "cannot open input file: " + path + detail };
        case io::ReadErrorKind::unsupported: return { inputInvalid, "not a readable audio file: " + path + detail };
        case io::ReadErrorKind::damaged: return { inputInvalid, "input file is damaged: " + path + detail };
        case io::ReadErrorKind::truncated: return { inputInvalid, "input file is truncated: " + path + detail };
        case io::ReadErrorKind::tooManyChannels:
            return { inputInvalid, "input must be mono or stereo: " + path + detail };
        case io::ReadErrorKind::tooLong:
        case io::ReadErrorKind::cancelled:
        case io::ReadErrorKind::timedOut:
        // These kinds leave the switch for the general read error below, reported as
        // processingFailed instead of a fault of the input.
        case io::ReadErrorKind::io: break;
    }
    return { processingFailed, "read error in " + path + detail };
}

} // namespace

InputFile openInput(const juce::File& file, Failure& failure, bool exact)
{
    InputFile in;
    in.file = file;
    const auto path = file.getFullPathName().toStdString();
    io::ReadLimits limits;
    limits.maxChannels = 2;
    limits.exactLength = exact;
    io::ReadError error;
    in.reader = io::AudioFileReader::open(path, limits, error);
    if (in.reader == nullptr)
    {
        // The returned InputFile then has its file but no reader, and its length and rate stay 0;
        // prepareRun relies on that to get a duration of 0.
        failure = failureOf(error, path);
        return in;
    }
    const auto& info = in.reader->info();
    in.length = info.frames;
    in.channels = info.channels;
    in.rate = info.sampleRate;
    if (in.length <= 0)
    {
        failure = { inputInvalid, "input has no audio: " + path };
        return in;
    }
    failure = {};
    return in;
}

bool readInput(const InputFile& in, juce::AudioBuffer<float>& buffer, int n, int64_t pos)
{
    return in.reader->read(pos, buffer.getArrayOfWritePointers(), in.channels, n);
}

Failure readFailure(const InputFile& in)
{
    auto error = in.reader->error();
    // A read can fail with no error recorded in the reader. Kind none would map to an empty
    // Failure, which callers take as success, so a general read error stands in.
    if (! error)
        error = { io::ReadErrorKind::io, "" };
    return failureOf(error, in.file.getFullPathName().toStdString());
}

} // namespace kvm::render
