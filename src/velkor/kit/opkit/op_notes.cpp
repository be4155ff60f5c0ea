#include <algorithm>

#include <yaml-cpp/yaml.h>

#include "velkor/common/config.h"
#include "velkor/common/fileio.h"
#include "velkor/common/run_files.h"
#include "velkor/kit/opkit.h"

namespace velkor::kit::opkit {

TextTable ops_note_table(const std::string& type_heading, const std::vector<OpNote>& notes) {
    const std::string note_heading = "NOTE";
    TextTable table({type_heading, note_heading});
    for (const OpNote& row : notes) table.add_row({std::string(row.type), std::string(row.note)});
    table.set_align(type_heading, 'l');
    table.set_align(note_heading, 'l');
    table.set_sortby(type_heading);
    return table;
}

std::string ops_note_yaml(std::vector<OpNote> notes) {
    std::sort(notes.begin(), notes.end(), [](const OpNote& a, const OpNote& b) { return a.type < b.type; });
    YAML::Emitter out;
    out.SetOutputCharset(YAML::EscapeNonAscii);
    out << YAML::BeginMap;
    for (const OpNote& row : notes)
        out << YAML::Key << std::string(row.type) << YAML::Value << YAML::DoubleQuoted << std::string(row.note);
    out << YAML::EndMap;
    return std::string(out.c_str()) + "\n";
}

void write_ops_note_yaml(const std::string& path, std::vector<OpNote> notes) {
    write_file_atomic(check_output_path(config(), path, "the operator list"), ops_note_yaml(std::move(notes)));
}

}  // namespace velkor::kit::opkit
