#include <algorithm>

#include <yaml-cpp/yaml.h>

#include "velkor/common/fileio.h"
#include "velkor/v150/layerset.h"
#include "velkor/v150/layerset/family_rows.h"

namespace velkor::v150::layerset {

namespace {

// Every family's rows, family by family.
std::vector<OpsMapRow> joined(std::initializer_list<FamilyRows> families) {
    std::vector<OpsMapRow> rows;
    for (const FamilyRows& family : families) rows.insert(rows.end(), family.begin(), family.end());
    return rows;
}

const char* const OPS_FIELD = "ORTA_OPS (TENSORFLOW)";
const char* const NOTE_FIELD = "NOTE";
const char* const LAYERSET_REPORT = "orta_op_info.yaml";

// The TensorFlow types, in table order.
std::vector<const OpsMapRow*> listed_types() {
    std::vector<const OpsMapRow*> rows;
    for (const auto& row : OpsFactory::OPS_MAP)
        if (row.is_tf_op) rows.push_back(&row);
    return rows;
}

}  // namespace

const std::vector<OpsMapRow> OpsFactory::OPS_MAP = joined({
    inputs_rows(),
    passthrough_rows(),
    view_rows(),
    matmul_rows(),
    transpose_rows(),
    arith_rows(),
    active_rows(),
    concat_rows(),
    slice_rows(),
    reduce_rows(),
    pool_rows(),
    split_rows(),
    space_batch_rows(),
    pad_rows(),
    output_copy_rows(),
    conv2d_rows(),
});

OpCreator OpsFactory::get_op_by_type(const std::string& op_type) {
    for (const auto& row : OPS_MAP)
        if (row.type == op_type) return row.obj;
    return nullptr;
}

TextTable OpsFactory::get_ops_note() {
    TextTable table({OPS_FIELD, NOTE_FIELD});
    for (const OpsMapRow* row : listed_types()) table.add_row({row->type, std::string(row->note())});
    table.set_align(OPS_FIELD, 'l');
    table.set_align(NOTE_FIELD, 'l');
    table.set_sortby(OPS_FIELD);
    return table;
}

std::string OpsFactory::layerset_yaml() {
    std::vector<const OpsMapRow*> rows = listed_types();
    std::sort(rows.begin(), rows.end(), [](const OpsMapRow* a, const OpsMapRow* b) { return a->type < b->type; });
    // Plain ASCII: other characters and line feeds are escaped inside double quotes.
    YAML::Emitter out;
    out.SetOutputCharset(YAML::EscapeNonAscii);
    out << YAML::BeginMap;
    for (const OpsMapRow* row : rows)
        out << YAML::Key << row->type << YAML::Value << YAML::DoubleQuoted << std::string(row->note());
    out << YAML::EndMap;
    return std::string(out.c_str()) + "\n";
}

void OpsFactory::dump_layerset() { write_file_atomic(LAYERSET_REPORT, layerset_yaml()); }

}  // namespace velkor::v150::layerset
