#include "velkor/v150/layerset/factory.h"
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
const char* const LAYERSET_REPORT = "orta_op_info.yaml";

}  // namespace

const std::vector<OpsMapRow>& OpsFactory::OPS_MAP() {
    static const std::vector<OpsMapRow> rows = joined({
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
    return rows;
}

OpCreator OpsFactory::get_op_by_type(const std::string& op_type) { return opkit::find_creator(OPS_MAP(), op_type); }

TextTable OpsFactory::get_ops_note() { return opkit::ops_note_table(OPS_FIELD, opkit::tf_op_notes(OPS_MAP())); }

std::string OpsFactory::layerset_yaml() { return opkit::ops_note_yaml(opkit::tf_op_notes(OPS_MAP())); }

void OpsFactory::dump_layerset() { opkit::write_ops_note_yaml(LAYERSET_REPORT, opkit::tf_op_notes(OPS_MAP())); }

}  // namespace velkor::v150::layerset
