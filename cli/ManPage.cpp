// kvmaster_man FOLDER: writes kvmaster.1 and a page per command
// (kvmaster-master.1, ...) into FOLDER, from the words `--help` prints.
#include "HelpText.h"

#include "render/Profiles.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>

namespace
{

using namespace kvm::cli;

// Text for roff: backslashes and minus signs escaped, no line starting with
// a control character.
std::string roff(const std::string& text)
{
    // Builds the escaped copy character by character, so "a-b" becomes "a\-b" and a backslash
    // becomes "\e".
    std::string out;
    for (const char c : text)
    {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    // Runs after the loop because the loop would escape the backslash of the inserted "\&". That
    // mark has no width: ".5 dB" becomes "\&.5 dB" and prints as text instead of being read as a
    // request.
    if (! out.empty() && (out.front() == '.' || out.front() == '\''))
        out.insert(0, "\\&");
    return out;
}

// Turns a description into .PP blocks, splitting at blank lines. Each piece goes through roff()
// separately, so the guard against a leading control character applies to the start of each
// paragraph. The text must not be null; an empty one yields a single empty block.
std::string paragraphs(const char* text)
{
    std::string out;
    const std::string all = text;
    for (size_t at = 0; at <= all.size();)
    {
        // With "A\n\nB" the first search finds 1 and writes "A"; at becomes 3, the next search
        // finds nothing, and the remainder "B" is written before the loop ends.
        const auto end = all.find("\n\n", at);
        out += ".PP\n" + roff(all.substr(at, end == std::string::npos ? std::string::npos : end - at)) + "\n";
        if (end == std::string::npos)
            break;
        at = end + 2;
    }
    return out;
}

// The .TH title line and the NAME section, which open each page. The NAME line keeps the "name \-
// summary" form that man's index tools look for, so the separator is written as a literal and not
// passed through roff().
std::string header(const std::string& name, const std::string& summary)
{
    std::string upper;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (const char c : name)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return ".TH " + upper + " 1 \"\" \"kvmaster " + version() + "\" \"User Commands\"\n.SH NAME\n" + roff(name) + " \\- "
           + roff(summary) + "\n";
}

// Shared by the main page and the command pages, so the codes read the same in both.
std::string exitStatus()
{
    std::string out = ".SH EXIT STATUS\n";
    for (const auto& e : exitCodes())
        out += ".TP\n.B " + std::to_string(e.code) + "\n" + roff(e.meaning) + "\n";
    return out + ".PP\nWith several files, the code of the first that failed; the others are still written.\n";
}

// Lists the other pages of the set. The parameter is the page's own name in plain spelling, as it
// is compared before roff() escapes the minus signs.
std::string seeAlso(const std::string& except)
{
    std::string out = ".SH SEE ALSO\n";
    std::string list;
    if (except != "kvmaster")
        list += ".BR kvmaster (1)";
    for (const auto& c : commands())
    {
        const auto page = "kvmaster-" + std::string(c.name);
        if (page == except)
            continue;
        // The comma goes at the end of the previous .BR line, directly after "(1)", and the next
        // entry starts on a new line, where roff expects a request. The first entry gets no comma,
        // whether or not kvmaster itself opened the list.
        list += (list.empty() ? "" : ",\n") + std::string(".BR ") + roff(page) + " (1)";
    }
    return out + list + "\n";
}

std::string mainPage()
{
    std::string out = header("kvmaster", "master and measure audio files with KV-Master's engine");
    out += ".SH SYNOPSIS\n.B kvmaster\n.I COMMAND\n.RI [ options ]\n.br\n.B kvmaster\n.I COMMAND\n.B \\-\\-help\n"
           ".br\n.B kvmaster \\-\\-version\n";
    out += ".SH DESCRIPTION\n.PP\n" + roff(overview()) + "\n";
    out += ".SH COMMANDS\n";
    for (const auto& c : commands())
        out += ".TP\n.B " + std::string(c.name) + "\n" + roff(c.summary) + "; see\n.BR kvmaster\\-" + c.name + " (1).\n";
    out += ".SH DELIVERY PROFILES\n";
    for (const auto& p : kvm::render::deliveryProfiles())
    {
        const auto lines = profileLines();
        // Picks the help line belonging to this profile: rfind with position 0 is a starts-with
        // test for "name: ". The name plus those two characters is then cut off, since the name is
        // already the .TP tag. A profile whose line does not start that way gets no entry here.
        for (const auto& line : lines)
            if (line.rfind(std::string(p.name) + ": ", 0) == 0)
                out += ".TP\n.B " + roff(p.name) + "\n" + roff(line.substr(std::string(p.name).size() + 2)) + "\n";
    }
    out += exitStatus();
    out += ".SH ENVIRONMENT\n.TP\n.B TMPDIR\nwhere the scratch files of a loudness correction go (else /tmp); they are "
           "removed however the run ends.\n.TP\n.B COLUMNS\nthe terminal's width for tables and the progress line.\n";
    out += ".SH FILES\n.TP\n.I ~/.config/KV Audio/KV\\-Master/Presets/*.kvmaster\nthe user presets, shared with the "
           "plug-in.\n";
    return out + seeAlso("kvmaster");
}

std::string commandPage(const CommandHelp& c)
{
    const std::string page = "kvmaster-" + std::string(c.name);
    std::string out = header(page, c.summary);
    out += ".SH SYNOPSIS\n";
    // The .br stands before the second and later usages, keeping them on separate lines; without
    // it roff would fill them into one paragraph.
    for (size_t i = 0; i < c.usage.size(); ++i)
        out += (i ? ".br\n" : "") + std::string(".B kvmaster ") + c.name + "\n" + roff(c.usage[i]) + "\n";
    out += ".SH DESCRIPTION\n" + paragraphs(c.description);
    out += ".SH OPTIONS\n";
    for (const auto& g : c.groups)
    {
        out += ".SS " + roff(g.title) + "\n";
        for (const auto& o : g.options)
        {
            // The font switches are added around text that is already escaped, as roff() would
            // turn their backslashes into "\e". With no short name, "--target-lufs" and the value
            // "LUFS" give "\fB\-\-target\-lufs\fR \fILUFS\fR".
            std::string spelling = o.shortName != nullptr ? "\\fB" + roff(o.shortName) + "\\fR, " : std::string();
            spelling += "\\fB" + roff(o.name) + "\\fR";
            if (o.value != nullptr)
                spelling += " \\fI" + roff(o.value) + "\\fR";
            out += ".TP\n" + spelling + "\n" + roff(o.text) + "\n";
        }
    }
    // Made a std::string so that the characters are compared and not two pointers.
    if (std::string(c.name) == "master")
    {
        out += ".SH DELIVERY PROFILES\n";
        for (const auto& p : kvm::render::deliveryProfiles())
            out += ".TP\n.B " + roff(p.name) + "\n" + roff(p.title) + ". " + roff(p.source) + ".\n";
    }
    if (! c.examples.empty())
    {
        out += ".SH EXAMPLES\n";
        // .nf and .fi switch line filling off and on again, so an example keeps its own line
        // breaks.
        for (const auto* e : c.examples)
            out += ".PP\n.nf\n" + roff(e) + "\n.fi\n";
    }
    out += exitStatus();
    return out + seeAlso(page);
}

// Replaces the file at path. A failed open leaves the stream in its failed state, so the one test
// at the end covers that as well as a failed insertion.
bool write(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: kvmaster_man FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    bool ok = write(folder + "/kvmaster.1", mainPage());
    // The write stands left of && so that it still runs after an earlier page has failed; the
    // other way round, the first failure would skip the remaining pages.
    for (const auto& c : commands())
        ok = write(folder + "/kvmaster-" + std::string(c.name) + ".1", commandPage(c)) && ok;
    if (! ok)
        std::fprintf(stderr, "kvmaster_man: cannot write the pages into %s\n", folder.c_str());
    // 1 means a page could not be written; a wrong call has already returned 2.
    return ok ? 0 : 1;
}
