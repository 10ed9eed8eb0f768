/*
 * Measures text in terminal columns and lays out tables from those measurements. Text is first
 * split into UTF-8 characters, each with its column count, and measuring, cutting and padding work
 * from that split. Printing a table sizes the name column, then chooses between one line per row
 * and labelled lines per value. The terminal width comes in as an argument, so the layout itself
 * never queries the terminal.
 */
#include "Terminal.h"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kvm::cli
{

namespace
{

// One character of UTF-8 text: its code point and byte length; a byte that
// does not start a valid sequence is one character of its own (cp < 0).
struct Character
{
    long cp;
    size_t bytes;
};

Character nextCharacter(const std::string& s, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(at);
    if (c < 0x80)
        return { c, 1 };
    // The lead byte's high bits give the length; 0 marks a stray continuation byte or an invalid
    // lead.
    const size_t length = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    // A sequence cut off by the end of the text consumes one byte only, so the caller's loop still
    // advances and can resynchronise.
    if (length == 0 || at + length > s.size())
        return { -1, 1 };
    // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. For C3
    // A9, 3 shifted left by 6 plus 0x29 gives 0xE9.
    long cp = c & (0x7f >> length);
    for (size_t i = 1; i < length; ++i)
    {
        if ((byte(at + i) & 0xc0) != 0x80)
            return { -1, 1 };
        cp = (cp << 6) | (byte(at + i) & 0x3f);
    }
    return { cp, length };
}

int columnsOf(long cp)
{
    // Matches the single '?' that charactersOf puts in place of such a byte.
    if (cp < 0)
        return 1;
    if (cp == 0 || (cp >= 0x0300 && cp <= 0x036f) || (cp >= 0x1ab0 && cp <= 0x1aff) || (cp >= 0x1dc0 && cp <= 0x1dff)
        || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x20d0 && cp <= 0x20ff) || (cp >= 0xfe00 && cp <= 0xfe0f)
        || (cp >= 0xfe20 && cp <= 0xfe2f))
        return 0;
    const bool wide = (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0x303e) || (cp >= 0x3041 && cp <= 0x33ff)
                      || (cp >= 0x3400 && cp <= 0x4dbf) || (cp >= 0x4e00 && cp <= 0x9fff) || (cp >= 0xa000 && cp <= 0xa4cf)
                      || (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xfe30 && cp <= 0xfe4f)
                      || (cp >= 0xff00 && cp <= 0xff60) || (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x1f300 && cp <= 0x1f64f)
                      || (cp >= 0x1f900 && cp <= 0x1f9ff) || (cp >= 0x20000 && cp <= 0x3fffd);
    return wide ? 2 : 1;
}

// The text's characters with a byte that is not UTF-8 shown as '?', so that
// the terminal sees only whole characters.
std::vector<std::pair<std::string, int>> charactersOf(const std::string& s)
{
    std::vector<std::pair<std::string, int>> out;
    for (size_t at = 0; at < s.size();)
    {
        const auto c = nextCharacter(s, at);
        out.emplace_back(c.cp < 0 ? std::string("?") : s.substr(at, c.bytes), columnsOf(c.cp));
        at += c.bytes;
    }
    return out;
}

} // namespace

int displayWidth(const std::string& utf8)
{
    int width = 0;
    for (const auto& [text, columns] : charactersOf(utf8))
        width += columns;
    return width;
}

// Works on the cleaned characters, so even uncut text comes back with '?' for invalid bytes.
// Cutting "recording.wav" to 8 columns leaves 5 after the dots: "...g.wav".
std::string fitWidth(const std::string& utf8, int width)
{
    const auto characters = charactersOf(utf8);
    int total = 0;
    std::string whole;
    for (const auto& [text, columns] : characters)
        total += columns, whole += text;
    if (total <= width)
        return whole;
    // No room for text beside the dots: width 2 gives "..", zero or less an empty string.
    if (width <= 3)
        return std::string(static_cast<size_t>(std::max(width, 0)), '.');
    // The end of the text, as much of it as fits after "...".
    auto first = characters.end();
    int used = 3;
    // Stops at the first character that does not fit, so a two-column character can leave the
    // result one column short of the width.
    while (first != characters.begin() && used + std::prev(first)->second <= width)
        used += (--first)->second;
    // A combining mark goes with its letter, which did not fit.
    while (first != characters.end() && first->second == 0)
        ++first;
    std::string tail;
    for (auto c = first; c != characters.end(); ++c)
        tail += c->first;
    return "..." + tail;
}

// Never cuts: text wider than `width` comes back unpadded, so callers that need a limit apply
// fitWidth first.
std::string padTo(const std::string& utf8, int width, bool right)
{
    const auto gap = std::string(static_cast<size_t>(std::max(0, width - displayWidth(utf8))), ' ');
    return right ? gap + utf8 : utf8 + gap;
}

int terminalColumns(int fd)
{
    // Checked before COLUMNS, so that an exported COLUMNS does not make a pipe or file count as a
    // terminal.
    if (isatty(fd) == 0)
        return 0;
    if (const char* columns = std::getenv("COLUMNS"); columns != nullptr && std::atoi(columns) > 0)
        return std::atoi(columns);
    winsize size {};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

Table::Table(std::string nameHeaderIn, std::vector<Column> columnsIn)
    : nameHeader(std::move(nameHeaderIn)), columns(std::move(columnsIn))
{
}

void Table::addRow(std::string name, std::vector<std::string> values)
{
    rows.emplace_back(std::move(name), std::move(values));
}

void Table::print(int terminal, int plainNameWidth) const
{
    int valuesWidth = 0;
    // The extra 1 is the space printed before each value.
    for (const auto& c : columns)
        valuesWidth += 1 + c.width;
    const int narrowest = std::min(12, plainNameWidth);
    int nameWidth = plainNameWidth;
    if (terminal > 0)
    {
        // The name column takes what the terminal leaves, within reason; the
        // last column stays clear of the right edge so that no line wraps.
        int longest = displayWidth(nameHeader);
        for (const auto& row : rows)
            longest = std::max(longest, displayWidth(row.first));
        // With 80 columns and values taking 27, 52 remain; a longest name of 20 gives 20, one of
        // 60 stops at 48. The inner max keeps the upper bound from falling below `narrowest`,
        // which std::clamp requires.
        nameWidth = std::clamp(terminal - 1 - valuesWidth, narrowest, std::max(narrowest, std::min(longest, 48)));
    }
    // Fails when the name column was raised to its minimum: at 35 columns, 12 + 27 does not fit.
    // Without a terminal the wide form is always used.
    if (terminal == 0 || nameWidth + valuesWidth < terminal)
    {
        std::string line = padTo(nameHeader, nameWidth);
        for (const auto& c : columns)
            line += " " + padTo(c.header, c.width, true);
        std::printf("%s\n", line.c_str());
        for (const auto& [name, values] : rows)
        {
            line = padTo(fitWidth(name, nameWidth), nameWidth);
            // A lone value in a table of several columns is a message, so it runs across the value
            // columns. On a terminal it is cut so that the line ends one column before the edge;
            // elsewhere it stays whole.
            if (values.size() == 1 && columns.size() > 1)
                line += " " + (terminal > 0 ? fitWidth(values.front(), terminal - 2 - nameWidth) : values.front());
            else
                for (size_t k = 0; k < columns.size() && k < values.size(); ++k)
                    line += " " + padTo(values[k], columns[k].width, true);
            std::printf("%s\n", line.c_str());
        }
        return;
    }

    // Too narrow: a row is its name, then one labelled value per line, the
    // values ending in one column.
    int labelWidth = 0, valueWidth = 0;
    for (const auto& c : columns)
        labelWidth = std::max(labelWidth, displayWidth(c.header)), valueWidth = std::max(valueWidth, c.width);
    for (const auto& [name, values] : rows)
    {
        std::printf("%s\n", fitWidth(name, terminal - 1).c_str());
        if (values.size() == 1 && columns.size() > 1)
        {
            // Two columns of indent plus this width again leave the last column free.
            std::printf("  %s\n", fitWidth(values.front(), terminal - 3).c_str());
            continue;
        }
        for (size_t k = 0; k < columns.size() && k < values.size(); ++k)
            std::printf("  %s %s\n", padTo(columns[k].header, labelWidth).c_str(),
                        padTo(values[k], valueWidth, true).c_str());
    }
}

} // namespace kvm::cli
