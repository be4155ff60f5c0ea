#include "velkor/v150/layerset/factory.h"
#include "velkor/v150/layerset/family_rows.h"

namespace velkor::v150::layerset {

namespace {

const char* const OPS_FIELD = "ORTA_OPS (TENSORFLOW)";
const char* const LAYERSET_REPORT = "orta_op_info.yaml";

}  // namespace

// The families' rows in the order of the list of families.
const std::vector<OpsMapRow>& OpsFactory::OPS_MAP() {
    static const std::vector<OpsMapRow> rows = opkit::joined_rows<OpsMapRow>({
#define VELKOR_V150_FAMILY_ROWS(family) &family##_rows,
        VELKOR_V150_OP_FAMILIES(VELKOR_V150_FAMILY_ROWS)
#undef VELKOR_V150_FAMILY_ROWS
    });
    return rows;
}

OpCreator OpsFactory::get_op_by_type(const std::string& op_type) { return opkit::find_creator(OPS_MAP(), op_type); }

TextTable OpsFactory::get_ops_note() { return opkit::ops_note_table(OPS_FIELD, opkit::tf_op_notes(OPS_MAP())); }

std::string OpsFactory::layerset_yaml() { return opkit::ops_note_yaml(opkit::tf_op_notes(OPS_MAP())); }

void OpsFactory::dump_layerset() { opkit::write_ops_note_yaml(LAYERSET_REPORT, opkit::tf_op_notes(OPS_MAP())); }

}  // namespace velkor::v150::layerset
