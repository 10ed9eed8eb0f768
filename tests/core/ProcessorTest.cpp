// The processor frame: block handling, display queues, capture protocol, and
// the audio thread's promise never to allocate.
#include "core/MasterProcessor.h"
#include "core/ParameterIds.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

using namespace kvm;

namespace
{
struct ProcessorFixture : ::testing::Test
{
    MasterProcessor processor;
    juce::MidiBuffer midi;

    void prepare(double rate = 48000.0, int block = 512) { processor.prepareToPlay(rate, block); }

    juce::AudioBuffer<float> noise(int numSamples, float level, unsigned seed = 7)
    {
        juce::AudioBuffer<float> buffer(2, numSamples);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(-level, level);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < numSamples; ++i)
                buffer.setSample(ch, i, dist(rng));
        return buffer;
    }

    void setParameter(const char* id, float realValue)
    {
        auto* p = processor.getParameters().getParameter(id);
        ASSERT_NE(p, nullptr) << id;
        p->setValueNotifyingHost(p->convertTo0to1(realValue));
    }
};
} // namespace

TEST_F(ProcessorFixture, PreparedBlockSizeNeverBelow32)
{
    prepare(48000.0, 16);
    EXPECT_EQ(processor.getPreparedBlockSize(), 32);
    prepare(48000.0, 1024);
    EXPECT_EQ(processor.getPreparedBlockSize(), 1024);
}

TEST_F(ProcessorFixture, LongHostBlockFillsTheDisplayQueuesCompletely)
{
    prepare(48000.0, 512);
    auto buffer = noise(3000, 0.2f);
    processor.processBlock(buffer, midi);
    for (auto* queue : { &processor.inputDisplay, &processor.outputDisplay, &processor.leftDisplay, &processor.rightDisplay })
        EXPECT_EQ(queue->getNumReady(), 3000);
}

TEST_F(ProcessorFixture, FullDisplayQueueDropsTheNewestSamples)
{
    prepare(48000.0, 512);
    // Constant input: the queue's content then tells which writes survived.
    juce::AudioBuffer<float> buffer(2, 8192);
    for (int block = 0; block < 5; ++block)
    {
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(ch), 0.1f * static_cast<float>(block + 1), 8192);
        processor.processBlock(buffer, midi);
    }
    ASSERT_EQ(processor.inputDisplay.getNumReady(), DisplayQueue::capacity());
    std::vector<float> samples(static_cast<size_t>(DisplayQueue::capacity()));
    processor.inputDisplay.read(samples.data(), DisplayQueue::capacity());
    EXPECT_FLOAT_EQ(samples.front(), 0.1f); // oldest kept
    EXPECT_FLOAT_EQ(samples.back(), 0.4f);  // the fifth block found no room
}

TEST_F(ProcessorFixture, PeaksAreHeldUntilReadAndZeroBlockRepublishes)
{
    prepare();
    // The peak sits in the first of the block's two sub-blocks.
    auto loud = noise(1024, 0.5f);
    loud.setSample(0, 100, 0.9f);
    processor.processBlock(loud, midi);
    auto quiet = noise(1024, 0.01f);
    processor.processBlock(quiet, midi);
    EXPECT_FLOAT_EQ(processor.published.takeInputPeak(), 0.9f);
    EXPECT_EQ(processor.published.takeInputPeak(), 0.0f);

    // A block of no samples publishes the last readouts again.
    juce::AudioBuffer<float> empty(2, 0);
    processor.processBlock(empty, midi);
    const float lastPeak = processor.getEngine().getReadouts().inputPeak;
    EXPECT_GT(lastPeak, 0.0f);
    EXPECT_FLOAT_EQ(processor.published.takeInputPeak(), lastPeak);
}

TEST_F(ProcessorFixture, CaptureRecordsTheRawInputInOrder)
{
    prepare(48000.0, 512);
    processor.startCapture();
    ASSERT_EQ(processor.getCaptureState(), CaptureState::capturing);

    // Blocks of changing sizes with a ramp, so order and gaps are visible.
    int written = 0;
    for (int size : { 1, 100, 512, 3000, 7 })
    {
        juce::AudioBuffer<float> buffer(2, size);
        for (int i = 0; i < size; ++i)
        {
            buffer.setSample(0, i, static_cast<float>(written + i) * 1e-5f);
            buffer.setSample(1, i, -static_cast<float>(written + i) * 1e-5f);
        }
        processor.processBlock(buffer, midi);
        written += size;
    }

    // The audio thread answers the stop request in its next block.
    std::thread host([this] {
        juce::AudioBuffer<float> buffer(2, 64);
        for (int i = 0; i < 100 && processor.getCaptureState() != CaptureState::idle; ++i)
        {
            buffer.clear();
            if (processor.getCaptureState() == CaptureState::stopRequested)
                processor.processBlock(buffer, midi);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    processor.finishCapture();
    host.join();

    EXPECT_EQ(processor.getCaptureState(), CaptureState::idle);
    ASSERT_GE(processor.getCapturedSampleCount(), written);
    for (int i = 0; i < written; ++i)
    {
        ASSERT_FLOAT_EQ(processor.getCaptureLeft()[i], static_cast<float>(i) * 1e-5f) << i;
        ASSERT_FLOAT_EQ(processor.getCaptureRight()[i], -static_cast<float>(i) * 1e-5f) << i;
    }
    EXPECT_NEAR(processor.getCapturedSeconds(), written / 48000.0, 0.01);
}

TEST_F(ProcessorFixture, FinishCaptureReturnsWhenTheHostHasStopped)
{
    prepare();
    processor.startCapture();
    auto buffer = noise(480, 0.1f);
    processor.processBlock(buffer, midi);

    const auto start = std::chrono::steady_clock::now();
    processor.finishCapture();
    const auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(processor.getCaptureState(), CaptureState::idle);
    EXPECT_EQ(processor.getCapturedSampleCount(), 480);
    // About 40 polls of 5 ms; generous bound so a loaded machine does not fail it.
    EXPECT_LT(waited, std::chrono::seconds(5));

    // A second start works from Idle; starting twice changes nothing.
    processor.startCapture();
    processor.processBlock(buffer, midi);
    processor.startCapture();
    EXPECT_EQ(processor.getCapturedSampleCount(), 480);
}

TEST_F(ProcessorFixture, OrderWordReachesTheStateAndTheEngine)
{
    const ChainOrder reversed { 6, 5, 4, 3, 2, 1, 0 };
    processor.setChainOrder(reversed);
    EXPECT_EQ(processor.getChainOrder(), reversed);
    EXPECT_EQ(processor.getParameters().state.getProperty("order").toString(), "6543210");

    prepare();
    auto buffer = noise(256, 0.1f);
    processor.processBlock(buffer, midi);
    EXPECT_EQ(processor.getEngine().getSettings().out.order, reversed);
}

// The audio thread must never touch the heap: any block size, any settings,
// any sample rate a host prepares for, from the first block on.
TEST_F(ProcessorFixture, ProcessBlockNeverAllocates)
{
    if (! kvmtest::countsMalloc())
        GTEST_LOG_(INFO) << "sanitizer build: counting operator new only";

    std::mt19937 rng(99);
    const double rates[] { 48000.0, 44100.0, 96000.0, 192000.0, 22050.0, 88200.0 };
    for (int round = 0; round < 6; ++round)
    {
        prepare(rates[round], 512);

        // Random settings for every parameter, switches and choices included.
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (auto* p : processor.getParameters().processor.getParameters())
            p->setValueNotifyingHost(unit(rng));
        processor.setChainOrder({ 6, 4, 2, 0, 1, 3, 5 });
        if (round == 3)
            processor.startCapture();
        processor.requestLoudnessReset();

        for (int size : { 0, 1, 17, 511, 512, 513, 3000, 8192 })
        {
            auto buffer = noise(size, 2.0f, static_cast<unsigned>(size + round));
            kvmtest::AllocationScope scope;
            processor.processBlock(buffer, midi);
            EXPECT_EQ(scope.count(), 0u) << "block of " << size << " in round " << round;
        }
        if (round == 3)
            processor.finishCapture();
    }
}

TEST_F(ProcessorFixture, NonFiniteInputNeverReachesTheHost)
{
    prepare();
    auto buffer = noise(2048, 0.5f);
    buffer.setSample(0, 10, std::numeric_limits<float>::quiet_NaN());
    buffer.setSample(1, 20, std::numeric_limits<float>::infinity());
    for (int block = 0; block < 4; ++block)
    {
        processor.processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                ASSERT_TRUE(std::isfinite(buffer.getSample(ch, i))) << "block " << block << " ch " << ch << " i " << i;
    }
}

// With no editor reading, the loudness steps queue up to 2047; later steps are
// dropped, so an editor opened afterwards gets the oldest 2047 in order.
TEST_F(ProcessorFixture, ClosedEditorKeepsTheFirst2047LoudnessSteps)
{
    prepare(48000.0, 8192);
    auto buffer = noise(8192, 0.25f);
    const int steps = 2100;
    for (int done = 0; done < steps * 4800; done += 8192)
        processor.processBlock(buffer, midi);

    EXPECT_EQ(processor.meterTicks.getNumReady(), MeterTickQueue::capacity());
    std::vector<MeterTick> ticks(static_cast<size_t>(MeterTickQueue::capacity()));
    ASSERT_EQ(processor.meterTicks.read(ticks.data(), MeterTickQueue::capacity()), 2047);
    // The first three steps come before 400 ms of audio: no momentary value yet.
    EXPECT_EQ(ticks[0].outMomentary, -100.0f);
    EXPECT_EQ(ticks[2].outMomentary, -100.0f);
    EXPECT_GT(ticks[3].outMomentary, -30.0f);
    EXPECT_EQ(processor.meterTicks.getNumReady(), 0);
}
