// The op-type table's rows, as each family registers its classes in its own file: a family
// file defines `<family>_rows()` beside its classes, and the factory joins the families named
// in VELKOR_V150_OP_FAMILIES.
#pragma once

#include <span>
#include <string_view>

#include "velkor/v150/layerset/factory.h"

namespace velkor::v150::layerset {

// The row of node type `type` for class `T`, which brings its traits: a class without them
// has no row. A type differs from its class's only for a deliberate alias ("RealDiv").
template <class T>
constexpr OpsMapRow row(std::string_view type, bool is_tf_op) {
    return opkit::make_row<OpsMapRow, T>(type, is_tf_op);
}

// A family's rows, made as the program is compiled.
using FamilyRows = std::span<const OpsMapRow>;

// Every family that registers rows, in the order the table lists them: each family's rows
// follow each other, so this list is the table's order. A new family is one more entry.
#define VELKOR_V150_OP_FAMILIES(X)                                                               \
    X(inputs) X(passthrough) X(view) X(matmul) X(transpose) X(arith) X(active) X(concat) X(slice) \
    X(reduce) X(pool) X(split) X(space_batch) X(pad) X(output_copy) X(conv2d)

#define VELKOR_V150_DECLARE_ROWS(family) FamilyRows family##_rows();
VELKOR_V150_OP_FAMILIES(VELKOR_V150_DECLARE_ROWS)
#undef VELKOR_V150_DECLARE_ROWS

}  // namespace velkor::v150::layerset
