// FLOPs of the two-input element-wise ops: one operation per element of the broadcast of the two
// input shapes, whatever the op; the squared difference is charged two.
#include "velkor/v180/costcount/flops_util.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::costcount {

int64_t flops_arithmetic(const std::vector<Shape>& input_shapes, const Shape&, const FlopsAttrs&) {
    const Shape& input0_shape = detail::shape_at(input_shapes, 0);
    const Shape& input1_shape = detail::shape_at(input_shapes, 1);
    return numkit::get_shape_num(numkit::get_broadcast_shape(input0_shape, input1_shape));
}

int64_t flops_squared_difference(const std::vector<Shape>& input_shapes, const Shape& out_shape,
                                 const FlopsAttrs& attrs) {
    return 2 * flops_arithmetic(input_shapes, out_shape, attrs);
}

}  // namespace velkor::v180::costcount
