// kvmaster on a terminal: text is measured in columns, not bytes, so names in
// any script keep the tables' columns in line and are cut between
// characters; in a real terminal (tmux) of 40 and of 120 columns the tables
// fit and the progress bar stays one line.
#include "CliFixture.h"
#include "Terminal.h"

#include <clocale>
#include <cwchar>
#include <locale.h>
#include <sstream>

namespace
{

using kvmtest::CliTest;

// Columns as the C library counts them in a UTF-8 locale: a second opinion
// beside the tool's own.
int libcWidth(const std::string& text)
{
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr))
        return -1;
    const locale_t previous = uselocale(utf8);
    std::wstring wide(text.size() + 1, L'\0');
    const auto n = std::mbstowcs(wide.data(), text.c_str(), wide.size());
    const int width = n == static_cast<size_t>(-1) ? -1 : wcswidth(wide.c_str(), n);
    uselocale(previous);
    freelocale(utf8);
    return width;
}

TEST(Terminal, TextIsMeasuredAndCutByColumns)
{
    struct Case
    {
        std::string text;
        int width;
    };
    const std::vector<Case> cases {
        { "plain.wav", 9 },
        { "Ünïcödé – Straße.wav", 20 },
        { "e\xCC\x81t\xC3\xA9.wav", 7 },           // a combining accent takes no column
        { "日本語の曲.wav", 14 },                   // wide characters take two
        { "Ω🎵 song.wav", 12 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kvm::cli::displayWidth(c.text), c.width);
        EXPECT_EQ(libcWidth(c.text), c.width);
        for (int width = 4; width <= c.width + 2; ++width)
        {
            const auto cut = kvm::cli::fitWidth(c.text, width);
            // Whole characters only, never wider than asked, the end kept.
            EXPECT_NE(libcWidth(cut), -1) << width;
            EXPECT_LE(kvm::cli::displayWidth(cut), width);
            if (width >= c.width)
            {
                EXPECT_EQ(cut, c.text);
            }
            else
            {
                // At most one column short, where a wide character did not fit.
                EXPECT_GE(kvm::cli::displayWidth(cut), width - 1);
                EXPECT_EQ(c.text.compare(c.text.size() - (cut.size() - 3), std::string::npos, cut, 3), 0) << cut;
            }
            EXPECT_EQ(kvm::cli::displayWidth(kvm::cli::padTo(cut, width + 3)), width + 3);
        }
    }
    // A byte that is not UTF-8 is shown as one column, not passed on.
    EXPECT_EQ(kvm::cli::fitWidth("bad\xFF.wav", 20), "bad?.wav");
}

// Runs kvmaster in a tmux terminal of the given width and returns the
// screen's lines once it has finished.
class CliTerminalTest : public CliTest
{
protected:
    std::vector<std::string> screen(int columns, const std::string& command)
    {
        const auto socket = "kvm-" + juce::String::toHexString(juce::Random::getSystemRandom().nextInt64()).toStdString();
        const auto tmux = "tmux -L " + socket + " -f /dev/null ";
        const auto done = path("done");
        juce::File(done).deleteFile();
        const auto inner = "cd " + quote(dir.getFullPathName().toStdString()) + " && " + command + "; touch " + quote(done)
                           + "; sleep 600";
        EXPECT_EQ(std::system((tmux + "new-session -d -x " + std::to_string(columns) + " -y 120 -s cli "
                               + quote("env -u COLUMNS TERM=xterm " + std::string("sh -c ") + quote(inner)))
                                  .c_str()),
                  0);
        for (int wait = 0; wait < 2400 && ! juce::File(done).exists(); ++wait)
            juce::Thread::sleep(100);
        EXPECT_TRUE(juce::File(done).exists()) << "kvmaster did not finish";
        const auto capture = path("screen.txt");
        // All of it, what scrolled away too.
        std::system((tmux + "capture-pane -p -S -32768 -t cli >" + quote(capture)).c_str());
        std::system((tmux + "kill-server").c_str());
        std::vector<std::string> out;
        std::istringstream in(juce::File(capture).loadFileAsString().toStdString());
        for (std::string line; std::getline(in, line);)
        {
            while (! line.empty() && line.back() == ' ')
                line.pop_back();
            out.push_back(line);
        }
        return out;
    }
};

TEST_F(CliTerminalTest, TablesAndTheProgressLineFitTheTerminal)
{
    const std::vector<std::string> names { "Ünïcödé – Straße.wav", "日本語の曲.wav", "plain.wav" };
    juce::AudioBuffer<float> audio(2, 44100 * 8);
    for (size_t k = 0; k < names.size(); ++k)
    {
        std::mt19937 rng(static_cast<unsigned>(k + 1));
        std::normal_distribution<float> noise(0.0f, 0.03f * static_cast<float>(k + 1));
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < audio.getNumSamples(); ++i)
                audio.setSample(ch, i, noise(rng));
        writeWav(names[k].c_str(), audio, 44100.0);
    }
    for (const int columns : { 40, 120 })
    {
        SCOPED_TRACE(columns);
        const auto out = "out" + std::to_string(columns);
        std::string command = quote(KVM_CLI_PATH) + " master --out-dir " + out + " --assist --jobs 1";
        for (const auto& name : names)
            command += " " + quote(name);
        const auto lines = screen(columns, command + " && " + quote(KVM_CLI_PATH) + " analyze " + out + "/*.wav");
        std::string shown;
        for (const auto& line : lines)
            shown += line + "\n";
        SCOPED_TRACE(shown);

        // The bar: one line, ended at 100 %, no piece of it wrapped onto another.
        int bars = 0;
        for (const auto& line : lines)
        {
            if (line.find("%") != std::string::npos && line.rfind("master ", 0) == 0)
            {
                ++bars;
                EXPECT_NE(line.find("100%"), std::string::npos) << line;
                EXPECT_LT(libcWidth(line), columns) << line;
            }
            else
                EXPECT_EQ(line.find("--]"), std::string::npos) << line;
        }
        EXPECT_EQ(bars, 1);

        // The tables: every line of values ends in the same column, and every
        // name is there, whole or cut between characters.
        for (const auto& header : { std::string("LUFS in"), std::string("LUFS-I") })
        {
            auto start = std::find_if(lines.begin(), lines.end(),
                                      [&](const std::string& l) { return l.find(header) != std::string::npos; });
            ASSERT_NE(start, lines.end()) << header;
            // Too narrow for rows, a file's values follow its name.
            if (start->rfind("  " + header, 0) == 0 && start != lines.begin())
                --start;
            std::vector<int> ends;
            int named = 0;
            for (auto line = start; line != lines.end() && ! line->empty(); ++line)
            {
                const bool values = line->find(".") != std::string::npos && line->find(".wav") == std::string::npos;
                if (columns >= 120 || values)
                    ends.push_back(libcWidth(*line));
                EXPECT_LT(libcWidth(*line), columns) << *line;
                named += line->find(".wav") != std::string::npos ? 1 : 0;
            }
            EXPECT_EQ(named, 3) << header;
            ASSERT_FALSE(ends.empty());
            for (const int end : ends)
                EXPECT_EQ(end, ends.front()) << header;
        }
    }
}

} // namespace
