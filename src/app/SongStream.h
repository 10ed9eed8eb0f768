#pragma once

// The song as the audio thread hears it. A reader thread decodes ahead (and
// converts to the device's rate when the song has another) into a ring of
// blocks; the audio thread takes them without a lock, an allocation or a
// system call. Seeks, loops and new songs are requests that the reader thread
// carries out: every block carries the generation it was read for, and the
// audio thread skips blocks of an older generation.
#include "io/AudioFileReader.h"
#include "io/Resampler.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kvm::app
{

class SongStream
{
public:
    static constexpr int kBlockFrames = 1024;
    static constexpr int kBlocks = 128; // about 2.7 s at 48 kHz read ahead

    SongStream();
    ~SongStream();

    // Message thread. Hands the reader thread a song to read from `startFrame`
    // (frames of the song); null forgets the song. The reader is used by the
    // reader thread only from now on.
    void setSource(std::unique_ptr<io::AudioFileReader> reader, int64_t startFrame);
    // The rate blocks are made at (the device's); the song is converted to it.
    void setOutputRate(double rate);
    // Moves to a frame of the song; the blocks read ahead are dropped.
    void seek(int64_t frame);
    // The region [start, end) in frames of the song is played over and over
    // while `on`; beyond its end playback runs on to the song's end.
    void setLoop(int64_t start, int64_t end, bool on);

    // Audio thread. Copies up to `n` frames of the current generation into
    // `left` and `right` and returns how many it had (fewer while the reader
    // catches up after a seek, or at the song's end). `position` receives the
    // frame of the song the first one came from, `ended` whether the song's
    // last frame has gone out.
    int pull(float* left, float* right, int n, double& position, bool& ended) noexcept;

    // Any thread: the last reader failure (a damaged stream found while
    // playing), counted so that a front end can tell a new one.
    int failureCount() const noexcept { return failures.load(); }
    std::string lastFailure() const;

    // For tests: the reader thread has filled the ring for the current request.
    bool isFilled() const noexcept;

private:
    struct Block
    {
        uint32_t generation = 0;
        int frames = 0;
        double firstFrame = 0.0;  // frame of the song the block starts at
        double step = 1.0;        // song frames per block frame
        bool last = false;        // the song's last frames
        std::array<float, kBlockFrames> left {}, right {};
    };

    // What the message thread asked for; the reader thread takes it.
    struct Request
    {
        std::unique_ptr<io::AudioFileReader> reader;
        bool newReader = false;
        int64_t seekFrame = 0;
        bool seek = false;
        double rate = 0.0;
        int64_t loopStart = 0, loopEnd = 0;
        bool loopOn = false;
        bool loopChanged = false;
    };

    void run();
    // Reader thread: starts a segment at `frame` (a new resampler when converting).
    void startSegment(int64_t frame);
    // Reader thread: fills one block; false when there is nothing to read.
    bool fillBlock(Block& block);
    int64_t segmentEnd() const noexcept;
    void fail(const std::string& message);
    // With requestLock held: the message thread has asked for something.
    bool hasRequest() const noexcept;

    std::vector<Block> blocks;                 // the ring, allocated once
    std::atomic<uint64_t> written { 0 };       // blocks the reader has filled
    std::atomic<uint64_t> taken { 0 };         // blocks the audio thread has used
    std::atomic<uint32_t> generation { 1 };    // what the audio thread plays
    std::atomic<double> playedFrame { 0.0 };   // where the audio thread is, for loop changes
    int takenOffset = 0;                       // audio thread: frames used of the oldest block

    std::mutex requestLock;                    // message thread and reader thread only
    std::condition_variable requested;
    Request request;
    bool quit = false;

    // Reader thread state.
    std::unique_ptr<io::AudioFileReader> reader;
    std::unique_ptr<io::Resampler> resampler;
    double outputRate = 0.0, songRate = 0.0;
    int64_t songFrames = 0;
    uint32_t readGeneration = 0;     // generation of the blocks being read
    int64_t readFrame = 0;           // next frame of the song to decode
    int64_t segmentStart = 0;        // where the current segment began
    int64_t segmentOutput = 0;       // block frames made in the current segment
    int64_t segmentOutputTotal = 0;  // block frames the segment makes in all
    bool segmentFlushed = false;     // the resampler got the segment's end
    bool atEnd = true;               // nothing more to read until a request
    int64_t loopStart = 0, loopEnd = 0;
    bool loopOn = false;
    bool wrapped = false;            // the read-ahead has jumped back to the loop's start
    std::vector<float> decodeLeft, decodeRight, convertLeft, convertRight;
    int convertedReady = 0, convertedUsed = 0;

    std::atomic<int> failures { 0 };
    mutable std::mutex failureLock;
    std::string failure;

    std::thread thread; // last: started once everything above exists
};

} // namespace kvm::app
