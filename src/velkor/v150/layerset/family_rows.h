// The op-type table's rows, as each family registers its classes in its own file: a family
// file defines `<family>_rows()` beside its classes, and the factory joins the families.
#pragma once

#include <string>
#include <vector>

#include "velkor/v150/layerset/factory.h"

namespace velkor::v150::layerset {

// The row of node type `type` for class `T`, which brings its traits: a class without them
// has no row. A type differs from its class's only for a deliberate alias ("RealDiv").
template <class T>
OpsMapRow row(std::string type, bool is_tf_op) {
    return opkit::make_row<OpsMapRow, T>(std::move(type), is_tf_op);
}

using FamilyRows = std::vector<OpsMapRow>;

// One function per family, in the order the table lists them.
FamilyRows inputs_rows();
FamilyRows passthrough_rows();
FamilyRows view_rows();
FamilyRows matmul_rows();
FamilyRows transpose_rows();
FamilyRows arith_rows();
FamilyRows active_rows();
FamilyRows concat_rows();
FamilyRows slice_rows();
FamilyRows reduce_rows();
FamilyRows pool_rows();
FamilyRows split_rows();
FamilyRows space_batch_rows();
FamilyRows pad_rows();
FamilyRows output_copy_rows();
FamilyRows conv2d_rows();

}  // namespace velkor::v150::layerset
