// The op-type table of generation v100 and the op factory. The table is made from the rows each
// family registers beside its classes (family_rows.h). Included through velkor/v100/ops.h.
#pragma once

#include <string>
#include <vector>

#include "velkor/common/text_table.h"
#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

class OpsFactory {
public:
    OpsFactory() = delete;

    // Node type -> class, in table order: 96 rows of 94 classes ("AddV2" builds OpsAdd,
    // "BatchMatMulV2" OpsBatchMatMul); only "ValueCopy" is no TensorFlow type. Built on first use
    // from the families' rows, each at its place.
    static const std::vector<OpsMapRow>& OPS_MAP();

    // The creator registered for `op_type` (exact, case included), nullptr when it has none.
    static OpCreator get_op_by_type(const std::string& op_type);
    // The operator-note table of the TensorFlow types, unrendered.
    static TextTable get_ops_note();
    // Writes the operator-information report "zol_op_info.yaml" in the working directory.
    static void dump_layerset();
    // The report's text.
    static std::string layerset_yaml();
};

}  // namespace velkor::v100::ops
