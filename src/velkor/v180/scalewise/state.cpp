#include <fmt/format.h>

#include "velkor/v180/numkit.h"
#include "velkor/v180/scalewise.h"

namespace velkor::v180::scalewise {

std::vector<tf::Tensor> init_state(const std::vector<Shape>& state_shapes) {
    std::vector<tf::Tensor> states;
    states.reserve(state_shapes.size());
    for (const Shape& shape : state_shapes) {
        // A run of get_shape_num zeros arranged into the shape: the two counts must agree.
        const int64_t count = numkit::get_shape_num(shape);
        if (count != tf::num_elements(shape))
            throw ValueError(fmt::format("cannot reshape array of size {} into shape {}", count, shape_text(shape)));
        states.emplace_back(tf::DT_DOUBLE, shape);
    }
    return states;
}

}  // namespace velkor::v180::scalewise
