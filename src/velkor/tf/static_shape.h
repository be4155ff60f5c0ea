// What is known statically of a tensor: its data type and a shape known in part. Shape
// inference gives it for every node output; the kernels' shape functions work on it.
#pragma once

#include <cstdint>
#include <string>

#include "velkor/common/types.h"
#include "velkor/tf/graph.pb.h"

namespace velkor::tf {

// A shape known in part: an unknown rank, or dimensions with -1 for an unknown size.
struct StaticShape {
    bool known_rank = false;
    Shape dims;

    static StaticShape unknown() { return {}; }
    static StaticShape of(Shape dims) { return {true, std::move(dims)}; }
    static StaticShape of_rank(int64_t rank) { return {true, Shape(static_cast<size_t>(rank), -1)}; }

    int64_t rank() const { return known_rank ? static_cast<int64_t>(dims.size()) : -1; }
    bool fully_defined() const;
    // The element count, or -1 unless fully defined.
    int64_t num_elements() const;
    // Whether a concrete shape fits this one.
    bool compatible_with(const Shape& shape) const;
    // "[1, ?, 3]", or "<unknown>" for an unknown rank.
    std::string text() const;
    bool operator==(const StaticShape&) const = default;
};

struct TensorInfo {
    DataType dtype = DT_INVALID;  // DT_INVALID where the type is unknown
    StaticShape shape;
    bool operator==(const TensorInfo&) const = default;
};

}  // namespace velkor::tf
