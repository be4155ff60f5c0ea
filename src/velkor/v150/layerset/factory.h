// The op-type table and the op factory: the one place that knows the type strings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velkor/common/text_table.h"
#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

// A row of the op-type table: a registered class made from (name, attribute map, op
// context), with its traits.
using OpsMapRow = opkit::OpRow<OpsBase, OpTraits, OpContext&>;
using OpCreator = OpsMapRow::Creator;

class OpsFactory {
public:
    OpsFactory() = delete;

    // In table order; built on first use.
    static const std::vector<OpsMapRow>& OPS_MAP();

    // The creator registered for `op_type`, nullptr when it has none.
    static OpCreator get_op_by_type(const std::string& op_type);
    // The operator-note table of the TensorFlow types, unrendered.
    static TextTable get_ops_note();
    // Writes the operator-information report "orta_op_info.yaml" in the working directory.
    static void dump_layerset();
    // The report's text.
    static std::string layerset_yaml();
};

}  // namespace velkor::v150::layerset
