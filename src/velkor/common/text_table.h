// A plain-text table as the reports print them: a ruled header row and ruled columns, cells of
// several lines, per-column alignment, rows sorted by one column when rendered.
//
//   +-------+------+
//   | NAME  | NOTE |
//   +-------+------+
//   | Abs   |      |
//   +-------+------+
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velkor {

// Columns a text takes on a terminal: East Asian wide and full-width characters take two.
int display_width(std::string_view utf8);

class TextTable {
public:
    explicit TextTable(std::vector<std::string> field_names);

    // One cell per field; a cell may hold line feeds.
    void add_row(std::vector<std::string> row);
    // 'l', 'c' (the default) or 'r'; Error for a field the table does not have.
    void set_align(const std::string& field, char align);
    // Rows are rendered in ascending order of this field's text.
    void set_sortby(const std::string& field);

    const std::vector<std::string>& field_names() const { return field_names_; }
    const std::vector<std::vector<std::string>>& rows() const { return rows_; }
    char align(const std::string& field) const { return aligns_[field_index(field)]; }
    const std::string& sortby() const { return sortby_; }

    // The whole table, lines joined by line feeds, no line feed at the end.
    std::string render() const;

private:
    size_t field_index(const std::string& field) const;

    std::vector<std::string> field_names_;
    std::vector<char> aligns_;
    std::vector<std::vector<std::string>> rows_;
    std::string sortby_;
};

}  // namespace velkor
