#include "velkor/tf/static_shape.h"

#include "velkor/tf/tensor.h"

namespace velkor::tf {

bool StaticShape::fully_defined() const {
    if (!known_rank) return false;
    for (const int64_t d : dims) {
        if (d < 0) return false;
    }
    return true;
}

int64_t StaticShape::num_elements() const { return fully_defined() ? tf::num_elements(dims) : -1; }

bool StaticShape::compatible_with(const Shape& shape) const {
    if (!known_rank) return true;
    if (shape.size() != dims.size()) return false;
    for (size_t k = 0; k < dims.size(); ++k) {
        if (dims[k] >= 0 && dims[k] != shape[k]) return false;
    }
    return true;
}

std::string StaticShape::text() const {
    if (!known_rank) return "<unknown>";
    std::string text = "[";
    for (size_t k = 0; k < dims.size(); ++k) {
        if (k) text += ", ";
        text += dims[k] < 0 ? std::string("?") : std::to_string(dims[k]);
    }
    return text + "]";
}

}  // namespace velkor::tf
