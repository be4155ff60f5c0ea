#include "velkor/common/text_table.h"

#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/error.h"

namespace velkor {

namespace {

// Decodes one UTF-8 character at `i` and moves `i` past it; a broken byte counts as one.
char32_t next_code_point(std::string_view s, size_t& i) {
    auto byte = static_cast<unsigned char>(s[i]);
    int extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
    char32_t cp = extra == 3 ? byte & 0x07 : extra == 2 ? byte & 0x0F : extra == 1 ? byte & 0x1F : byte;
    ++i;
    for (int k = 0; k < extra && i < s.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

int char_width(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return 0;
    if ((cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x200B && cp <= 0x200F)) return 0;  // combining, zero width
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) ||
                      (cp >= 0x3041 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
                      (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
                      (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6) ||
                      (cp >= 0x20000 && cp <= 0x3FFFD);
    return wide ? 2 : 1;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

std::string justify(const std::string& text, int width, char align) {
    int excess = width - display_width(text);
    if (align == 'l') return text + std::string(static_cast<size_t>(excess), ' ');
    if (align == 'r') return std::string(static_cast<size_t>(excess), ' ') + text;
    // Centred: an odd excess puts the extra blank right of odd-width text, left of even-width text.
    int left = excess / 2, right = excess / 2;
    if (excess % 2) (display_width(text) % 2 ? right : left) += 1;
    return std::string(static_cast<size_t>(left), ' ') + text + std::string(static_cast<size_t>(right), ' ');
}

}  // namespace

int display_width(std::string_view utf8) {
    int width = 0;
    for (size_t i = 0; i < utf8.size();) width += char_width(next_code_point(utf8, i));
    return width;
}

TextTable::TextTable(std::vector<std::string> field_names)
    : field_names_(std::move(field_names)), aligns_(field_names_.size(), 'c') {}

size_t TextTable::field_index(const std::string& field) const {
    auto it = std::find(field_names_.begin(), field_names_.end(), field);
    if (it == field_names_.end()) error("table has no field \"{}\"", field);
    return static_cast<size_t>(it - field_names_.begin());
}

void TextTable::add_row(std::vector<std::string> row) {
    if (row.size() != field_names_.size())
        bug("table row has {} cells, the table has {} fields", row.size(), field_names_.size());
    rows_.push_back(std::move(row));
}

void TextTable::set_align(const std::string& field, char align) {
    if (align != 'l' && align != 'c' && align != 'r') bug("table alignment '{}'", align);
    aligns_[field_index(field)] = align;
}

void TextTable::set_sortby(const std::string& field) {
    field_index(field);
    sortby_ = field;
}

std::string TextTable::render() const {
    std::vector<std::vector<std::string>> rows = rows_;
    if (!sortby_.empty()) {
        size_t key = field_index(sortby_);
        std::stable_sort(rows.begin(), rows.end(), [key](const auto& a, const auto& b) { return a[key] < b[key]; });
    }
    std::vector<int> widths;
    for (const auto& name : field_names_) widths.push_back(display_width(name));
    for (const auto& row : rows)
        for (size_t f = 0; f < row.size(); ++f)
            for (const auto& line : split_lines(row[f])) widths[f] = std::max(widths[f], display_width(line));

    std::string rule = "+";
    for (int w : widths) rule += std::string(static_cast<size_t>(w) + 2, '-') + "+";
    auto line_of = [&](const std::vector<std::string>& cells) {
        std::string text = "|";
        for (size_t f = 0; f < cells.size(); ++f) text += ' ', text += justify(cells[f], widths[f], aligns_[f]), text += " |";
        return text;
    };

    std::string out = rule + "\n" + line_of(field_names_) + "\n" + rule + "\n";
    for (const auto& row : rows) {
        std::vector<std::vector<std::string>> cell_lines;
        size_t height = 1;
        for (const auto& cell : row) {
            cell_lines.push_back(split_lines(cell));
            height = std::max(height, cell_lines.back().size());
        }
        for (size_t l = 0; l < height; ++l) {
            std::vector<std::string> cells;
            for (const auto& lines : cell_lines) cells.push_back(l < lines.size() ? lines[l] : "");
            out += line_of(cells) + "\n";
        }
    }
    return out + rule;
}

}  // namespace velkor
