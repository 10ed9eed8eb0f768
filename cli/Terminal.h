#pragma once

// Text on a terminal: widths in columns (not bytes), names fitted to a
// width, and tables that fit the terminal they are printed on.
#include <string>
#include <vector>

namespace kvm::cli
{

// Columns a UTF-8 text takes on a terminal: wide East Asian characters take
// two, combining marks none, a byte that is not UTF-8 one.
int displayWidth(const std::string& utf8);

// The text cut to at most `width` columns at a character boundary, keeping
// its end (a file name's extension) behind "..." when it is cut.
std::string fitWidth(const std::string& utf8, int width);

// The text padded with spaces to `width` columns (left-aligned) or, with
// `right`, preceded by them.
std::string padTo(const std::string& utf8, int width, bool right = false);

// The width of the terminal on this descriptor (COLUMNS when set), or 0 when
// it is not a terminal.
int terminalColumns(int fd);

// A table of a name column and value columns. Printed wide (one line per
// row, the name column as wide as the terminal allows) when it fits, else
// each row as its name and one labelled value per line.
class Table
{
public:
    struct Column
    {
        std::string header;
        int width; // columns, right-aligned
    };

    Table(std::string nameHeader, std::vector<Column> columns);

    // A row of values, one per column; a row with a single value after the
    // name (a failure, a note) is printed as it is.
    void addRow(std::string name, std::vector<std::string> values);

    // Prints to stdout for a terminal of `columns` columns (0: not a
    // terminal, the name column `plainNameWidth` wide).
    void print(int columns, int plainNameWidth = 32) const;

private:
    std::string nameHeader;
    std::vector<Column> columns;
    std::vector<std::pair<std::string, std::vector<std::string>>> rows;
};

} // namespace kvm::cli
