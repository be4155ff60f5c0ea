// Lookups shared by the FLOPs counts: a short shape or a missing attribute is the caller's bug.
#pragma once

#include <stdexcept>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v180/costcount.h"

namespace velkor::v180::costcount::detail {

inline int64_t dim_at(const Shape& shape, size_t index, const char* what) {
    if (index >= shape.size())
        throw std::out_of_range(fmt::format("[BUG] FLOPs: {} has {} entries, entry {} read", what, shape.size(), index));
    return shape[index];
}

inline const Shape& shape_at(const std::vector<Shape>& input_shapes, size_t index) {
    if (index >= input_shapes.size())
        throw std::out_of_range(fmt::format("[BUG] FLOPs: {} input shapes, shape {} read", input_shapes.size(), index));
    return input_shapes[index];
}

inline const FlopsAttrValue& attr_at(const FlopsAttrs& attrs, const char* key) {
    const auto found = attrs.find(key);
    if (found == attrs.end()) bug("FLOPs attribute {} missing", key);
    return found->second;
}

// Whether "data_format" names the channels-last layout; ValueError for a layout other than
// NHWC and NCHW.
inline bool channels_last(const FlopsAttrs& attrs) {
    const std::string* data_format = std::get_if<std::string>(&attr_at(attrs, "data_format"));
    if (data_format && *data_format == "NHWC") return true;
    if (data_format && *data_format == "NCHW") return false;
    error<ValueError>("Unsupported data format!");
}

}  // namespace velkor::v180::costcount::detail
