// FLOPs of the one-input math ops, the batch norm (charged for its data input alone) and softmax.
#include "velkor/common/error.h"
#include "velkor/v180/costcount/flops_util.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::costcount {

namespace {

int64_t first_input_elements(const std::vector<Shape>& input_shapes) {
    return numkit::get_shape_num(detail::shape_at(input_shapes, 0));
}

int64_t last_dim(const Shape& shape, const char* what) {
    return detail::dim_at(shape, shape.empty() ? 0 : shape.size() - 1, what);
}

// The shape with its last dimension replaced by 1.
Shape last_dim_one(const Shape& shape, const char* what) {
    last_dim(shape, what);
    Shape result = shape;
    result.back() = 1;
    return result;
}

}  // namespace

int64_t flops_batch_normal(const std::vector<Shape>& input_shapes, const Shape&, const FlopsAttrs&) {
    return 2 * first_input_elements(input_shapes);
}

int64_t flops_rsqrt(const std::vector<Shape>& input_shapes, const Shape&, const FlopsAttrs&) {
    return 2 * first_input_elements(input_shapes);
}

int64_t flops_unary(const std::vector<Shape>& input_shapes, const Shape&, const FlopsAttrs&) {
    return first_input_elements(input_shapes);
}

// The two expansions of a row figure across its row are charged as products of a
// (rows x 1) by a (1 x columns) matrix.
int64_t flops_softmax(const std::vector<Shape>& input_shapes, const Shape& out_shape, const FlopsAttrs& attrs) {
    const Shape& input_shape = detail::shape_at(input_shapes, 0);
    const int64_t* axis = std::get_if<int64_t>(&detail::attr_at(attrs, "axis"));
    if (!axis || *axis != static_cast<int64_t>(out_shape.size()) - 1) error("axis must be last dimension.");

    const int64_t max_flops = flops_reduce(input_shape, last_dim_one(input_shape, "input shape"), attrs);
    const int64_t matmul_out = last_dim(out_shape, "output shape");
    const int64_t matmul_batch = numkit::get_shape_num(Shape(out_shape.begin(), out_shape.end() - 1));
    const std::vector<Shape> expansion = {{matmul_batch, 1}, {1, matmul_out}};
    const int64_t matmul1_flops = flops_matmul(expansion, out_shape, attrs);
    const int64_t sub_flops = flops_arithmetic({input_shape, out_shape}, out_shape, attrs);
    const int64_t exp_flops = 0;
    const int64_t sum_flops = flops_reduce(out_shape, last_dim_one(out_shape, "output shape"), attrs);
    const int64_t matmul2_flops = flops_matmul(expansion, out_shape, attrs);
    const int64_t div_flops = flops_arithmetic({out_shape, out_shape}, out_shape, attrs);
    return max_flops + matmul1_flops + sub_flops + exp_flops + sum_flops + matmul2_flops + div_flops;
}

}  // namespace velkor::v180::costcount
