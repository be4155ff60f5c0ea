#include "velkor/common/error.h"
#include "velkor/v100/ops/factory.h"
#include "velkor/v100/ops/family_rows.h"
#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace velkor::v100::ops {

namespace {

const char* const OPS_FIELD = "ZOL_OPS (TENSORFLOW)";
const char* const LAYERSET_REPORT = "zol_op_info.yaml";

}  // namespace

std::vector<OpsMapRow> in_place(std::vector<PlacedRow> rows) {
    // The places are meant to run from 1 without a gap or a repeat: each row then goes straight to
    // its own. Only a table that fails that is sorted, to name the first place that is wrong.
    std::vector<const PlacedRow*> at(rows.size(), nullptr);
    bool each_once = true;
    for (const PlacedRow& placed : rows) {
        if (placed.place == 0 || placed.place > rows.size() || at[placed.place - 1]) {
            each_once = false;
            break;
        }
        at[placed.place - 1] = &placed;
    }
    if (!each_once) {
        std::stable_sort(rows.begin(), rows.end(), [](const PlacedRow& a, const PlacedRow& b) { return a.place < b.place; });
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].place != i + 1)
                bug("op-type table: place {} holds {}, where place {} was due", rows[i].place, rows[i].row.type, i + 1);
    }
    std::unordered_set<std::string_view> seen;
    seen.reserve(at.size());
    std::vector<OpsMapRow> table;
    table.reserve(at.size());
    for (const PlacedRow* placed : at) {
        if (!seen.insert(placed->row.type).second) bug("op-type table: {} has two rows", placed->row.type);
        if (placed->class_type.type != placed->row.traits->type)
            bug("op-type table: place {} states type {}, where its class is {}", placed->place, placed->class_type.type,
                placed->row.traits->type);
        table.push_back(placed->row);
    }
    return table;
}

// The families' rows, each put at its place (the families' order does not matter).
const std::vector<OpsMapRow>& OpsFactory::OPS_MAP() {
    static const std::vector<OpsMapRow> rows = in_place(opkit::joined_rows<PlacedRow>({
#define VELKOR_V100_FAMILY_ROWS(family) &family##_rows,
        VELKOR_V100_OP_FAMILIES(VELKOR_V100_FAMILY_ROWS)
#undef VELKOR_V100_FAMILY_ROWS
    }));
    return rows;
}

OpCreator OpsFactory::get_op_by_type(const std::string& op_type) { return opkit::find_creator(OPS_MAP(), op_type); }

TextTable OpsFactory::get_ops_note() { return opkit::ops_note_table(OPS_FIELD, opkit::tf_op_notes(OPS_MAP())); }

std::string OpsFactory::layerset_yaml() { return opkit::ops_note_yaml(opkit::tf_op_notes(OPS_MAP())); }

void OpsFactory::dump_layerset() { opkit::write_ops_note_yaml(LAYERSET_REPORT, opkit::tf_op_notes(OPS_MAP())); }

}  // namespace velkor::v100::ops
