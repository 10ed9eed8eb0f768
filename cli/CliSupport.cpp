#include "CliSupport.h"

#include "Terminal.h"

#include "render/Setup.h"

#include "analysis/TargetStyles.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace kvm::cli
{

int fail(const Failure& failure)
{
    std::fprintf(stderr, "kvmaster: %s\n", failure.message.c_str());
    return failure.code;
}

std::string failureJson(const std::string& file, const Failure& failure)
{
    return "{ \"file\": " + (file.empty() ? std::string("null") : jsonString(file)) + ", \"code\": "
           + std::to_string(failure.code) + ", \"reason\": " + jsonString(failure.message) + " }";
}

int failCommand(const Failure& failure, const char* command, bool json, const std::string& file)
{
    fail(failure);
    if (failure.code == exitUsage)
        std::fprintf(stderr, "see kvmaster %s%s--help\n", command, *command != '\0' ? " " : "");
    if (json)
        std::printf("{\n  \"schemaVersion\": %d,\n  \"command\": %s,\n  \"failures\": [ %s ]\n}\n", kJsonSchemaVersion,
                    jsonString(command).c_str(), failureJson(file, failure).c_str());
    return failure.code;
}

namespace
{

std::string clockText(double seconds)
{
    const auto s = static_cast<long>(std::max(0.0, std::round(seconds)));
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof(text), "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof(text), "%ld:%02ld", s / 60, s % 60);
    return text;
}

} // namespace

ProgressBar::ProgressBar(bool enabledIn, const char* labelIn, const render::Progress& workIn)
    : enabled(enabledIn && isatty(fileno(stderr)) != 0),
      label(labelIn),
      work(workIn),
      startMs(juce::Time::currentTimeMillis())
{
    if (enabled)
        drawer = std::thread([this] { run(); });
}

ProgressBar::~ProgressBar()
{
    abandon();
}

void ProgressBar::run()
{
    std::unique_lock<std::mutex> guard(lock);
    while (! stopping)
    {
        wake.wait_for(guard, std::chrono::milliseconds(200));
        if (! stopping)
            draw(false);
    }
}

void ProgressBar::finish()
{
    stop(true);
}

void ProgressBar::abandon()
{
    stop(false);
}

void ProgressBar::stop(bool completed)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping)
            return;
        stopping = true;
        if (drawn && completed)
            draw(true);
        else if (drawn)
            std::fprintf(stderr, "\r\033[K");
    }
    wake.notify_all();
    if (drawer.joinable())
        drawer.join();
}

void ProgressBar::draw(bool final)
{
    const double elapsed = static_cast<double>(juce::Time::currentTimeMillis() - startMs) / 1000.0;
    if (! final && elapsed < 1.0)
        return;
    // Only the end of the run shows 100 %.
    const double fraction = final ? 1.0 : std::min(work.fraction(), 0.99);
    shownFraction = std::max(shownFraction, fraction);
    const int percent = static_cast<int>(shownFraction * 100.0);

    std::string tail;
    char speed[48] = "";
    if (elapsed > 0.0 && shownFraction > 0.0)
        std::snprintf(speed, sizeof(speed), "%.1fx real time", shownFraction * work.audioSeconds() / elapsed);
    if (final)
        tail = std::string(speed) + (speed[0] != '\0' ? ", " : "") + clockText(elapsed) + " in all";
    else if (shownFraction >= 0.02)
        tail = std::string(speed) + ", " + clockText(elapsed * (1.0 - shownFraction) / shownFraction) + " left";

    // One line that never reaches the terminal's last column, so that it
    // never wraps: the bar narrows first, then the speed and time go.
    const int columns = terminalColumns(fileno(stderr));
    const int room = (columns > 0 ? columns : 80) - 1;
    char head[16];
    std::snprintf(head, sizeof(head), "%-8s", label.c_str());
    const int fixed = static_cast<int>(std::strlen(head)) + 2 + 2 + 4; // " [", "] ", "100%"
    int width = std::min(30, room - fixed - 2 - static_cast<int>(tail.size()));
    if (width < 10)
    {
        tail.clear();
        width = std::min(30, room - fixed);
    }
    std::string line = head;
    if (width >= 5)
    {
        const int filled = static_cast<int>(shownFraction * width);
        line += " [" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '-') + "]";
    }
    char pct[8];
    std::snprintf(pct, sizeof(pct), " %3d%%", percent);
    line += pct;
    if (! tail.empty())
        line += "  " + tail;
    if (static_cast<int>(line.size()) > room)
        line.resize(static_cast<size_t>(std::max(room, 0)));
    std::fprintf(stderr, "\r%s\033[K%s", line.c_str(), final ? "\n" : "");
    std::fflush(stderr);
    drawn = true;
}

namespace
{

std::string squeeze(const std::string& text)
{
    std::string out;
    for (const char c : text)
        if (std::isalnum(static_cast<unsigned char>(c)))
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

int parseStyle(const std::string& text)
{
    double number = 0.0;
    if (render::parseNumber(text, number))
        return (number >= 0.0 && number < kNumTargetStyles && number == std::floor(number)) ? static_cast<int>(number) : -1;
    for (int i = 0; i < kNumTargetStyles; ++i)
        if (squeeze(styleName(i)) == squeeze(text))
            return i;
    return -1;
}

std::string jsonNumber(double value, int decimals)
{
    if (! std::isfinite(value) || value <= -99.0)
        return "null";
    char text[48];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        if (c == '"' || c == '\\')
            out += '\\', out += c;
        else if (static_cast<unsigned char>(c) < 0x20)
        {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        }
        else
            out += c;
    }
    return out + "\"";
}

} // namespace kvm::cli
