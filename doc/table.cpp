// Pipe tables: a grid when the table fits, a grid whose last column wraps when that column
// keeps enough room, and stacked records otherwise.
#include "doc/doc.h"
#include "doc/render.h"

namespace mivo::doc {

// Strips one outer pipe on each side before splitting, so the borders produce no empty cells. The
// last cell is added after the loop, so the result holds at least one cell even for an empty line.
std::vector<std::string> cells(std::string_view line) {
    line = trim(line);
    if (line.starts_with("|")) line.remove_prefix(1);
    if (line.ends_with("|")) line.remove_suffix(1);
    std::vector<std::string> out;
    std::string cell;
    for (size_t i = 0; i < line.size(); i++) {
        // Copies the backslash and the character after it as a pair, so an escaped pipe does not
        // end the cell. The backslash stays because the cell text is still Markdown, parsed later
        // by inlineSpans.
        if (line[i] == '\\' && i + 1 < line.size()) {
            cell += line[i];
            cell += line[++i];
        } else if (line[i] == '|') {
            out.emplace_back(trim(cell));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    out.emplace_back(trim(cell));
    return out;
}

namespace {

// A row of dashes, colons and blanks only: a delimiter row, or a row with nothing in it.
bool dropped(const std::vector<std::string>& row) {
    for (const auto& c : row) {
        for (char b : c) {
            if (b != '-' && b != ':' && b != ' ') return false;
        }
    }
    return true;
}

// The text may hold escapes and multi-byte characters, so its size says nothing about columns;
// padding must use width.
struct renderedCell {
    std::string text;
    int width = 0;
};

}  // namespace

// Renders each cell once to measure the columns, then picks a layout from the widths. Cells that
// have to wrap are rendered again from their Markdown in rows, since the measured text is a single
// line.
void renderer::table(const std::vector<std::string>& lines) {
    endList();
    std::vector<std::vector<std::string>> rows;
    for (const auto& l : lines) {
        std::vector<std::string> row = cells(l);
        if (!dropped(row)) rows.push_back(std::move(row));
    }
    // Past this point there is at least one row with at least one cell, which the later calls to
    // back() rely on. The first row kept serves as the header.
    if (rows.empty()) {
        out += '\n';
        return;
    }
    size_t ncols = 0;
    for (const auto& row : rows) ncols = std::max(ncols, row.size());
    std::vector<std::vector<renderedCell>> shown(rows.size());
    std::vector<int> widths(ncols, 0);
    for (size_t r = 0; r < rows.size(); r++) {
        for (size_t c = 0; c < rows[r].size(); c++) {
            renderedCell cell;
            bool firstWord = true;
            for (const word& w : words(inlineSpans(rows[r][c]))) {
                auto [t, cols] = renderWord(w);
                if (!firstWord) {
                    cell.text += ' ';
                    cell.width++;
                }
                cell.text += t;
                cell.width += cols;
                firstWord = false;
            }
            // Inner styles are stripped first, because the reset that ends one would also end the
            // bold. The width stays valid, since escapes take no columns.
            if (r == 0 && color) {
                cell.text = std::string(kBold) + stripANSI(cell.text) + std::string(kReset);
            }
            widths[c] = std::max(widths[c], cell.width);
            shown[r].push_back(std::move(cell));
        }
    }
    // Counts a margin of 2 and a gap of 2 after each column, the last included. Widths 6 and 10
    // give 2 + 8 + 12 = 22, with the last column starting at 10; the visible line is 2 shorter
    // than the total.
    int total = 2;
    for (int w : widths) total += w + 2;
    const int startLast = total - widths.back() - 2;

    bool grid = true;
    bool wrapLast = false;
    int tableWidth = total;
    if (total - 2 <= lineWidth) {
    } else if (lineWidth - startLast >= 24) {
        wrapLast = true;
        // The rule is drawn with tableWidth - 4 dashes after a margin of 2, so this value makes it
        // end exactly at lineWidth: 77 dashes for a width of 79.
        tableWidth = lineWidth + 2;
    } else {
        grid = false;
    }

    if (grid) {
        for (size_t r = 0; r < rows.size(); r++) {
            std::string line = "  ";
            for (size_t c = 0; c < rows[r].size(); c++) {
                // Only a cell in the table's last column wraps; a shorter row never reaches it,
                // and the header stays on one line. The first wrapped line loses its indent
                // because the padding before it is already in line.
                if (r > 0 && wrapLast && c == ncols - 1) {
                    const auto wrapped = wrap(rows[r][c], startLast, startLast);
                    line += trimLeft(wrapped[0]);
                    for (size_t k = 1; k < wrapped.size(); k++) {
                        line += '\n';
                        line += trimRight(wrapped[k]);
                    }
                    break;
                }
                line += shown[r][c].text;
                if (c + 1 != rows[r].size()) {
                    line.append(widths[c] - shown[r][c].width + 2, ' ');
                }
            }
            out += trimRight(line);
            out += '\n';
            if (r == 0) {
                std::string rule;
                for (int k = 0; k < tableWidth - 4; k++) rule += color ? "\u2500" : "-";
                out += "  ";
                out += style(rule, kDim);
                out += '\n';
            }
        }
        out += '\n';
        return;
    }

    const auto& header = rows[0];
    for (size_t r = 1; r < rows.size(); r++) {
        if (r > 1) out += '\n';
        for (size_t k = 0; k < rows[r].size(); k++) {
            // A row with more cells than the header repeats the last header label for the surplus.
            std::string label = plain(k < header.size() ? header[k] : header.back());
            if (label.empty()) label = "-";
            const int indent = k == 0 ? 2 : 4;
            // The first line leaves room for the label and ": ", and later lines hang 2 past the
            // indent. The label "Gives" at indent 4 puts the text at column 11 and its
            // continuation at 6.
            const auto wrapped = wrap(rows[r][k], indent + width(label) + 2, indent + 2);
            out.append(indent, ' ');
            out += style(label, kBold);
            out += ": ";
            out += trimLeft(wrapped[0]);
            out += '\n';
            for (size_t i = 1; i < wrapped.size(); i++) {
                out += trimRight(wrapped[i]);
                out += '\n';
            }
        }
    }
    out += '\n';
}

}  // namespace mivo::doc
