/*
 * A reader thread fills a ring of fixed blocks and the audio thread empties it through pull(). The
 * message thread writes its wishes into `request` under a lock; run() takes them between blocks,
 * starts a new segment where needed and calls fillBlock() until the ring is full or the song has
 * ended. `written` is advanced only by the reader and `taken` only by pull(), which is how the two
 * share the blocks without a lock. A segment is one unbroken stretch of the song, up to the loop's
 * end or the song's.
 */
#include "app/SongStream.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kvm::app
{

namespace
{
// How long the reader thread sleeps while the ring is full or there is
// nothing to read; requests wake it at once.
constexpr auto kIdleWait = std::chrono::milliseconds(8);
} // namespace

SongStream::SongStream() : blocks(static_cast<size_t>(kBlocks)), thread([this] { run(); })
{
}

SongStream::~SongStream()
{
    {
        // Taking the lock keeps `quit` from being set between run()'s last check and its wait,
        // where the notification would be lost. The join then lasts until the block in progress is
        // finished.
        const std::lock_guard<std::mutex> lock(requestLock);
        quit = true;
    }
    requested.notify_all();
    thread.join();
}

void SongStream::setSource(std::unique_ptr<io::AudioFileReader> newReader, int64_t startFrame)
{
    {
        const std::lock_guard<std::mutex> lock(requestLock);
        request.reader = std::move(newReader);
        request.newReader = true;
        request.seekFrame = std::max<int64_t>(0, startFrame);
        // A seek still waiting was meant for the former song; the new one starts at `startFrame`.
        request.seek = false;
    }
    requested.notify_all();
}

void SongStream::setOutputRate(double rate)
{
    {
        const std::lock_guard<std::mutex> lock(requestLock);
        // No flag is needed: the rate stays in the request, and run() acts when it is above zero
        // and differs from the one in use.
        request.rate = rate;
    }
    requested.notify_all();
}

void SongStream::seek(int64_t frame)
{
    {
        const std::lock_guard<std::mutex> lock(requestLock);
        if (request.newReader)
            request.seekFrame = std::max<int64_t>(0, frame); // the new song starts there
        else
        {
            request.seekFrame = std::max<int64_t>(0, frame);
            request.seek = true;
        }
    }
    requested.notify_all();
}

void SongStream::setLoop(int64_t start, int64_t end, bool on)
{
    {
        const std::lock_guard<std::mutex> lock(requestLock);
        request.loopStart = std::max<int64_t>(0, start);
        // An end before the start gives an empty region, which segmentEnd() treats as no loop.
        request.loopEnd = std::max(request.loopStart, end);
        request.loopOn = on;
        request.loopChanged = true;
    }
    requested.notify_all();
}

std::string SongStream::lastFailure() const
{
    const std::lock_guard<std::mutex> lock(failureLock);
    return failure;
}

bool SongStream::isFilled() const noexcept
{
    const auto used = written.load() - taken.load();
    return used >= static_cast<uint64_t>(kBlocks) || atEnd;
}

int SongStream::pull(float* left, float* right, int n, double& position, bool& ended) noexcept
{
    const uint32_t current = generation.load(std::memory_order_acquire);
    int done = 0;
    bool positioned = false;
    ended = false;
    while (done < n || n == 0)
    {
        const uint64_t t = taken.load(std::memory_order_relaxed);
        if (t == written.load(std::memory_order_acquire))
            break; // the reader has not caught up (or there is no song)
        // The counters only grow and the remainder picks the slot: block 130 lies in slot 2 of
        // 128.
        const Block& b = blocks[static_cast<size_t>(t % kBlocks)];
        if (b.generation != current)
        {
            // Read before a seek: skipped without a look inside.
            takenOffset = 0;
            // The release gives the slot back to the reader, which may overwrite it at once. The
            // offset belonged to the skipped block, so the next one starts at 0.
            taken.store(t + 1, std::memory_order_release);
            continue;
        }
        if (n == 0)
            break; // only the stale blocks were to go
        if (! positioned)
        {
            // `position` describes the first frame copied, even if the call runs on into a later
            // block. For a 96 kHz song on a 48 kHz device the step is 2, so 100 frames into a
            // block that starts at 5000 is frame 5200.
            position = b.firstFrame + takenOffset * b.step;
            positioned = true;
        }
        const int m = std::min(n - done, b.frames - takenOffset);
        std::copy_n(b.left.data() + takenOffset, m, left + done);
        std::copy_n(b.right.data() + takenOffset, m, right + done);
        takenOffset += m;
        done += m;
        playedFrame.store(b.firstFrame + takenOffset * b.step, std::memory_order_relaxed);
        if (takenOffset >= b.frames)
        {
            // Read before `taken` moves on, since the slot is the reader's from then on.
            const bool last = b.last;
            takenOffset = 0;
            taken.store(t + 1, std::memory_order_release);
            if (last)
            {
                ended = true;
                break;
            }
        }
    }
    if (! positioned)
        position = playedFrame.load(std::memory_order_relaxed);
    return done;
}

void SongStream::fail(const std::string& message)
{
    {
        const std::lock_guard<std::mutex> lock(failureLock);
        // The message is stored before the count rises, so whoever sees a new count finds its text
        // already there.
        failure = message;
    }
    failures.fetch_add(1);
}

int64_t SongStream::segmentEnd() const noexcept
{
    // A segment that starts at or past the loop's end ignores the loop: with a loop from 1000 to
    // 5000, one started at 6000 runs to the song's end.
    if (loopOn && loopEnd > loopStart && segmentStart < loopEnd)
        return std::min(loopEnd, songFrames);
    return songFrames;
}

void SongStream::startSegment(int64_t frame)
{
    segmentStart = std::clamp<int64_t>(frame, 0, songFrames);
    readFrame = segmentStart;
    segmentOutput = 0;
    segmentFlushed = false;
    convertedReady = convertedUsed = 0;
    // A converter keeps sound from the frames it was fed, so each segment gets a new one. It stays
    // null when the rates agree, and fillBlock() then decodes straight into the block.
    resampler.reset();
    atEnd = reader == nullptr;
    if (reader == nullptr || outputRate <= 0.0 || songRate <= 0.0)
    {
        atEnd = true;
        return;
    }
    segmentOutputTotal = segmentEnd() - segmentStart;
    if (std::abs(outputRate - songRate) > 1.0e-6)
    {
        std::string error;
        resampler = io::Resampler::create(songRate, outputRate, 2, error);
        if (resampler == nullptr)
        {
            fail(error);
            atEnd = true;
            return;
        }
        segmentOutputTotal = resampler->outputLength(segmentEnd() - segmentStart);
        // Room for what one decoded block can turn into, plus a margin: 44.1 kHz to 96 kHz rounds
        // the ratio up to 3, so 3 * 1024 + 1024 = 4096 frames.
        const auto capacity = static_cast<size_t>(kBlockFrames * std::ceil(outputRate / songRate) + 1024);
        convertLeft.assign(capacity, 0.0f);
        convertRight.assign(capacity, 0.0f);
    }
}

// Returns true for a failed read too: the block then goes out marked `last`, with whatever frames
// it already had, so that the player learns playback is over. A block never spans two segments,
// because its positions are computed from one start and one step; a loop of 1500 frames at the
// song's own rate gives blocks of 1024 and 476.
bool SongStream::fillBlock(Block& block)
{
    block.generation = readGeneration;
    block.frames = 0;
    block.last = false;
    if (atEnd || reader == nullptr)
        return false;

    const int64_t end = segmentEnd();
    float* into[2] = { block.left.data(), block.right.data() };
    if (resampler == nullptr)
    {
        const int n = static_cast<int>(std::min<int64_t>(kBlockFrames, end - readFrame));
        block.firstFrame = static_cast<double>(readFrame);
        block.step = 1.0;
        if (n > 0 && ! reader->read(readFrame, into, 2, n))
        {
            fail(reader->error().message);
            block.last = true;
            atEnd = true;
            return true;
        }
        block.frames = std::max(n, 0);
        readFrame += block.frames;
    }
    else
    {
        const double step = songRate / outputRate;
        // Counted from the frames made, not from `readFrame`, which runs ahead by what the
        // converter holds. With a step of 0.5 and a segment from 10000, the block after 2048
        // output frames starts at 11024.
        block.firstFrame = static_cast<double>(segmentStart) + static_cast<double>(segmentOutput) * step;
        block.step = step;
        decodeLeft.resize(kBlockFrames);
        decodeRight.resize(kBlockFrames);
        while (block.frames < kBlockFrames && segmentOutput < segmentOutputTotal)
        {
            // Converted frames that did not fit the previous block go out first; more is decoded
            // only when they are used up.
            if (convertedUsed < convertedReady)
            {
                const int m = std::min({ kBlockFrames - block.frames, convertedReady - convertedUsed,
                                         static_cast<int>(segmentOutputTotal - segmentOutput) });
                std::copy_n(convertLeft.data() + convertedUsed, m, block.left.data() + block.frames);
                std::copy_n(convertRight.data() + convertedUsed, m, block.right.data() + block.frames);
                convertedUsed += m;
                block.frames += m;
                segmentOutput += m;
                continue;
            }
            float* out[2] = { convertLeft.data(), convertRight.data() };
            const int capacity = static_cast<int>(convertLeft.size());
            convertedUsed = 0;
            if (readFrame < end)
            {
                const int n = static_cast<int>(std::min<int64_t>(kBlockFrames, end - readFrame));
                float* decoded[2] = { decodeLeft.data(), decodeRight.data() };
                if (! reader->read(readFrame, decoded, 2, n))
                {
                    fail(reader->error().message);
                    block.last = true;
                    atEnd = true;
                    return true;
                }
                readFrame += n;
                const float* in[2] = { decodeLeft.data(), decodeRight.data() };
                convertedReady = resampler->process(in, n, out, capacity);
            }
            else
            {
                // The segment's input is all in: what the converter still holds.
                convertedReady = resampler->process(nullptr, 0, out, capacity);
                // Without this exit, a converter that gives less than the expected length would
                // keep the loop turning forever.
                if (convertedReady == 0)
                {
                    segmentOutput = segmentOutputTotal; // nothing more will come
                    break;
                }
            }
        }
    }

    const bool segmentDone = resampler == nullptr ? readFrame >= end : segmentOutput >= segmentOutputTotal;
    if (segmentDone)
    {
        // Only a segment that stopped at the loop's end goes round. A loop that starts at or past
        // the song's end is excluded, as it would yield empty segments without end.
        if (loopOn && end == std::min(loopEnd, songFrames) && loopEnd > loopStart && segmentStart < loopEnd
            && loopStart < songFrames)
        {
            // Round again: the next block starts at the loop's beginning.
            wrapped = true;
            startSegment(loopStart);
        }
        else
        {
            block.last = true;
            atEnd = true;
        }
    }
    return true;
}

void SongStream::run()
{
    std::unique_lock<std::mutex> lock(requestLock);
    while (! quit)
    {
        // Take what the message thread asked for.
        bool resync = false;
        // Unless a new song or a seek names a place, a restart goes on from the frame last played,
        // so a change of rate or loop doesn't move the listener.
        int64_t resyncAt = static_cast<int64_t>(playedFrame.load());
        if (request.newReader)
        {
            reader = std::move(request.reader);
            request.newReader = false;
            songRate = reader != nullptr ? reader->info().sampleRate : 0.0;
            songFrames = reader != nullptr ? reader->info().frames : 0;
            resync = true;
            resyncAt = request.seekFrame;
        }
        if (request.rate > 0.0 && request.rate != outputRate)
        {
            outputRate = request.rate;
            resync = true;
        }
        if (request.seek)
        {
            request.seek = false;
            resync = true;
            resyncAt = request.seekFrame;
        }
        if (request.loopChanged)
        {
            request.loopChanged = false;
            // Taken before the loop fields change, since segmentEnd() reads them.
            const int64_t oldEnd = segmentEnd();
            loopStart = request.loopStart;
            loopEnd = request.loopEnd;
            loopOn = request.loopOn;
            // The blocks read ahead stay good unless they followed the old
            // loop or already went past the new loop's end.
            const int64_t newEnd = segmentEnd();
            // At the song's own rate, moving the end from 5000 to 9000 with `readFrame` at 3000
            // keeps the blocks; moving it to 2000 restarts. A converting segment fixed its output
            // length when it started, so any change of its end restarts it.
            if (wrapped || (newEnd != oldEnd && (resampler != nullptr || readFrame > newEnd)))
                resync = true;
        }
        lock.unlock();

        if (resync)
        {
            // Stale blocks keep their slots until pull() skips them, so after a seek with a full
            // ring nothing new is read until the audio thread calls. That is why SongPlayer pulls
            // zero frames while paused.
            readGeneration = generation.load() + 1;
            generation.store(readGeneration, std::memory_order_release);
            playedFrame.store(static_cast<double>(resyncAt), std::memory_order_relaxed);
            wrapped = false;
            startSegment(resyncAt);
        }

        // Read ahead while there is room and no new request.
        bool full = false;
        while (! atEnd)
        {
            const uint64_t w = written.load(std::memory_order_relaxed);
            // The acquire pairs with pull()'s release: a slot is refilled only after the audio
            // thread has finished copying from it.
            if (w - taken.load(std::memory_order_acquire) >= static_cast<uint64_t>(kBlocks))
            {
                full = true;
                break;
            }
            if (fillBlock(blocks[static_cast<size_t>(w % kBlocks)]))
                written.store(w + 1, std::memory_order_release);
            // Trying rather than waiting keeps the read-ahead going while the message thread holds
            // the lock; a request missed here is seen after the next block.
            if (lock.try_lock())
            {
                const bool pending = hasRequest();
                lock.unlock();
                if (pending)
                    break;
            }
        }

        lock.lock();
        // pull() never notifies, so a full ring is looked at again after the timeout. The lock is
        // held from the check to the wait, so a request can't slip in between unnoticed.
        if (! hasRequest() && (atEnd || full))
            requested.wait_for(lock, kIdleWait);
    }
}

bool SongStream::hasRequest() const noexcept
{
    // `quit` counts as a request, so that a long read-ahead stops early for the destructor.
    return request.newReader || request.seek || request.loopChanged || quit
           || (request.rate > 0.0 && request.rate != outputRate);
}

} // namespace kvm::app
