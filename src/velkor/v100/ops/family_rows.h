// The op-type table's rows, as each family registers its classes at their definition: a family
// file defines `<family>_rows()` beside its classes, and the factory gathers the families named
// in VELKOR_V100_OP_FAMILIES.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// A row and its place in the table, counted from 1. The table's order is fixed and interleaves
// the families, so each row says where it stands.
struct PlacedRow {
    size_t place;
    OpsMapRow row;
};
using FamilyRows = std::vector<PlacedRow>;

// The row of node type `type` for class `T`, which brings its traits: a class without them has
// no row. A type differs from its class's only for a deliberate alias ("AddV2" builds OpsAdd);
// `is_tf_op` is false for a type the compiler itself creates.
template <class T>
PlacedRow row(size_t place, std::string type, bool is_tf_op) {
    return {place, opkit::make_row<OpsMapRow, T>(std::move(type), is_tf_op)};
}

// The rows in the order of their places. Places must run from 1 without a gap or a repeat, and
// each type must have one row: anything else is a "[BUG] " naming the place or the type.
std::vector<OpsMapRow> in_place(FamilyRows rows);

// Every family that registers rows: a new family is one more entry.
#define VELKOR_V100_OP_FAMILIES(X)                                                                 \
    X(activation) X(arith) X(concat) X(control_flow) X(conv2d) X(data_move) X(deconv) X(division) \
    X(gather) X(inputs) X(layout) X(log_softmax) X(matmul) X(mcu_binary) X(pool) X(power)          \
    X(reduce) X(slice) X(tensor_array) X(unary)

#define VELKOR_V100_DECLARE_ROWS(family) FamilyRows family##_rows();
VELKOR_V100_OP_FAMILIES(VELKOR_V100_DECLARE_ROWS)
#undef VELKOR_V100_DECLARE_ROWS

}  // namespace velkor::v100::ops
