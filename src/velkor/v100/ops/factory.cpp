#include "velkor/common/error.h"
#include "velkor/v100/ops/factory.h"
#include "velkor/v100/ops/family_rows.h"
#include <algorithm>
#include <unordered_set>

namespace velkor::v100::ops {

namespace {

const char* const OPS_FIELD = "ZOL_OPS (TENSORFLOW)";
const char* const LAYERSET_REPORT = "zol_op_info.yaml";

}  // namespace

std::vector<OpsMapRow> in_place(FamilyRows rows) {
    std::sort(rows.begin(), rows.end(), [](const PlacedRow& a, const PlacedRow& b) { return a.place < b.place; });
    std::vector<OpsMapRow> table;
    std::unordered_set<std::string> types;
    for (PlacedRow& placed : rows) {
        if (placed.place != table.size() + 1)
            bug("op-type table: place {} holds {}, where place {} was due", placed.place, placed.row.type,
                table.size() + 1);
        if (!types.insert(placed.row.type).second) bug("op-type table: {} has two rows", placed.row.type);
        if (placed.class_type.type != placed.row.traits->type)
            bug("op-type table: place {} states type {}, where its class is {}", placed.place, placed.class_type.type,
                placed.row.traits->type);
        table.push_back(std::move(placed.row));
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
