// The op-type table's rows, as each family registers its classes at their definition: a family
// file defines `<family>_rows()` beside its classes, and the factory gathers the families named
// in VELKOR_V100_OP_FAMILIES.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "velkor/v100/ops/ops_base.h"
#include "velkor/v100/typeindex.h"

namespace velkor::v100::ops {

// A class's type and the device type id its ops carry, as its row states them. The id is checked
// against the id table of v100/typeindex while the row is compiled: a type the table lacks, or
// an id that is not the type's, does not build.
struct TypeId {
    consteval TypeId(std::string_view type, int64_t id) : type(type), id(id) {
        if (typeindex::find_type_id(type) != id) throw "the type-id table gives this type another id, or none";
    }
    std::string_view type;
    int64_t id;
};

// A row and its place in the table, counted from 1. The table's order is fixed and interleaves
// the families, so each row says where it stands.
struct PlacedRow {
    size_t place;
    TypeId class_type;
    OpsMapRow row;
};
// A family's rows, made as the program is compiled.
using FamilyRows = std::span<const PlacedRow>;

// The row of class `T`, which brings its traits (a class without them has no row), under its
// own type; `is_tf_op` is false for a type the compiler itself creates.
template <class T>
constexpr PlacedRow row(size_t place, TypeId type, bool is_tf_op) {
    return {place, type, opkit::make_row<OpsMapRow, T>(type.type, is_tf_op)};
}
// The row of a deliberate alias: node type `alias` builds class `T` ("AddV2" builds OpsAdd).
template <class T>
constexpr PlacedRow row(size_t place, std::string_view alias, TypeId type, bool is_tf_op) {
    return {place, type, opkit::make_row<OpsMapRow, T>(alias, is_tf_op)};
}

// The rows in the order of their places. Places must run from 1 without a gap or a repeat, each
// type must have one row, and the type a row states must be its class's: anything else is a
// "[BUG] " naming the place or the type.
std::vector<OpsMapRow> in_place(std::vector<PlacedRow> rows);

// Every family that registers rows: a new family is one more entry.
#define VELKOR_V100_OP_FAMILIES(X)                                                                 \
    X(activation) X(arith) X(concat) X(control_flow) X(conv2d) X(data_move) X(deconv) X(division) \
    X(gather) X(inputs) X(layout) X(log_softmax) X(matmul) X(mcu_binary) X(pool) X(power)          \
    X(reduce) X(slice) X(tensor_array) X(unary)

#define VELKOR_V100_DECLARE_ROWS(family) FamilyRows family##_rows();
VELKOR_V100_OP_FAMILIES(VELKOR_V100_DECLARE_ROWS)
#undef VELKOR_V100_DECLARE_ROWS

}  // namespace velkor::v100::ops
