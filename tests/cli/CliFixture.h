#pragma once

// Runs the built kvmaster program on files in a temporary folder of its own;
// what the command-line tests share.
#include "support/TempFolder.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace kvmtest
{

struct RunResult
{
    int code = -1;
    std::string out, err;
};

class CliTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir = kvmtest::makeUniqueTempFolder("kvm_cli");
    }
    void TearDown() override { dir.deleteRecursively(); }

    static std::string quote(const std::string& s)
    {
        std::string q = "'";
        for (const char c : s)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }

    RunResult run(const std::vector<std::string>& args) const
    {
        std::string command = environment + quote(KVM_CLI_PATH);
        for (const auto& a : args)
            command += " " + quote(a);
        const auto outFile = dir.getChildFile("stdout.txt"), errFile = dir.getChildFile("stderr.txt");
        command += " >" + quote(outFile.getFullPathName().toStdString()) + " 2>"
                   + quote(errFile.getFullPathName().toStdString());
        const int status = std::system(command.c_str());
        RunResult r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = outFile.loadFileAsString().toStdString();
        r.err = errFile.loadFileAsString().toStdString();
        outFile.deleteFile();
        errFile.deleteFile();
        return r;
    }

    std::string path(const char* name) const { return dir.getChildFile(name).getFullPathName().toStdString(); }

    // A few seconds of tones and noise as 32-bit float WAV.
    std::string writeTestWav(const char* name, int channels, double rate, double seconds) const
    {
        const int n = static_cast<int>(seconds * rate);
        juce::AudioBuffer<float> buffer(channels, n);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < n; ++i)
                buffer.setSample(ch, i, 0.3f * static_cast<float>(std::sin(2.0 * M_PI * (110.0 + 330.0 * ch) * i / rate))
                                            + noise(rng));
        return writeWav(name, buffer, rate);
    }

    // 32-bit float WAV, so the tool reads exactly these samples.
    std::string writeWav(const char* name, const juce::AudioBuffer<float>& buffer, double rate) const
    {
        const auto file = dir.getChildFile(name);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(
            new juce::FileOutputStream(file), rate, static_cast<unsigned>(buffer.getNumChannels()), 32, {}, 0));
        EXPECT_NE(writer, nullptr);
        if (writer != nullptr)
            writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
        return file.getFullPathName().toStdString();
    }

    // Stereo 16-bit noise, written a second at a time so that this process
    // stays small however long the file is.
    std::string writeNoiseWav16(const char* name, double rate, int seconds) const
    {
        const auto file = dir.getChildFile(name);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(new juce::FileOutputStream(file), rate, 2, 16, {}, 0));
        EXPECT_NE(writer, nullptr);
        const int n = static_cast<int>(rate);
        juce::AudioBuffer<float> chunk(2, n);
        std::minstd_rand rng(11);
        std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
        for (int s = 0; writer != nullptr && s < seconds; ++s)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    chunk.setSample(ch, i, noise(rng));
            writer->writeFromAudioSampleBuffer(chunk, 0, n);
        }
        return file.getFullPathName().toStdString();
    }

    static juce::AudioBuffer<float> readAll(const std::string& file, double* rate = nullptr)
    {
        juce::AudioFormatManager manager;
        manager.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader(manager.createReaderFor(juce::File(file)));
        if (reader == nullptr)
            return {};
        juce::AudioBuffer<float> buffer(static_cast<int>(reader->numChannels), static_cast<int>(reader->lengthInSamples));
        reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true);
        if (rate != nullptr)
            *rate = reader->sampleRate;
        return buffer;
    }

    // Part of a song as the framework's reader decodes it.
    static juce::AudioBuffer<float> readExcerpt(const std::string& file, double startSeconds, double seconds, double& rate)
    {
        juce::AudioFormatManager manager;
        manager.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader(manager.createReaderFor(juce::File(file)));
        if (reader == nullptr)
            return {};
        rate = reader->sampleRate;
        const int n = static_cast<int>(seconds * rate);
        juce::AudioBuffer<float> buffer(static_cast<int>(reader->numChannels), n);
        reader->read(&buffer, 0, n, static_cast<juce::int64>(startSeconds * rate), true, true);
        return buffer;
    }

    // Runs the tool with its output discarded and returns its peak resident
    // size in kB, -1 when it could not run. The figure wait4 gives would
    // include this process's own peak, which Linux carries into a spawned
    // child, so the child's own high-water mark is read from /proc while it
    // runs instead; it only rises, and the last reading is a few ms old.
    long peakResidentKb(const std::vector<std::string>& args, int& code) const
    {
        code = -1;
        std::vector<std::string> argv { KVM_CLI_PATH };
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (auto& a : argv)
            pointers.push_back(a.data());
        pointers.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, KVM_CLI_PATH, &actions, nullptr, pointers.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return -1;

        const auto statusPath = "/proc/" + std::to_string(pid) + "/status";
        long peak = -1;
        int status = 0;
        for (;;)
        {
            std::ifstream in(statusPath);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("VmHWM:", 0) == 0)
                    peak = std::max(peak, std::strtol(line.c_str() + 6, nullptr, 10));
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid)
                break;
            if (done < 0)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return peak;
    }

    juce::File dir;
    // Put before the command, for variables of the tool's own ("HOME='...' ").
    std::string environment;
};

} // namespace kvmtest
