// Values, folds and view records of the shape, slicing, concatenation and layout families.
#include "velkor/v100/ops/shape_values.h"

#include <charconv>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/tf/evaluator.h"
#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

const tf::Tensor& known_value(const OpsBase& op, const OpsBase& input) {
    if (!input.value()) bug("{}: input {} is prepared but holds no value", op.name(), input.name());
    return *input.value();
}

std::vector<int64_t> int_values(const OpsBase& op, const OpsBase& input) {
    const tf::Tensor& value = known_value(op, input);
    if (!tf::is_float_dtype(value.dtype())) return value.to_int64s();
    // A float that stands for a size, an index or an axis must be one: a NaN or 1e30 is none.
    std::vector<int64_t> ints;
    for (const double v : value.to_doubles()) {
        const std::optional<int64_t> i = integral_value(v);
        if (!i) error("{} ({}): input {} holds {}, which is no 64-bit integer", op.name(), op.type(), input.name(), v);
        ints.push_back(*i);
    }
    return ints;
}

tf::Tensor shaped_value(const OpsBase& op, const OpsBase& input) {
    const tf::Tensor& value = known_value(op, input);
    const Shape shape = input.shape().value_or(value.shape());
    if (value.num_elements() != tf::num_elements(shape))
        error("{} ({}): input {} holds {} values for its shape {}", op.name(), op.type(), input.name(),
              value.num_elements(), shape_text(shape));
    return value.reshaped(shape);
}

std::vector<tf::Tensor> shaped_values(const OpsBase& op, const std::vector<OpsBase*>& inputs) {
    std::vector<tf::Tensor> values;
    for (const OpsBase* input : inputs) {
        tf::Tensor value = shaped_value(op, *input);
        if (!values.empty() && value.dtype() != values.front().dtype())
            value = tf::Tensor::from_doubles(values.front().dtype(), value.shape(), value.to_doubles());
        values.push_back(std::move(value));
    }
    return values;
}

tf::Tensor index_tensor(const std::vector<int64_t>& values) {
    return tf::Tensor::from_int64s(tf::DT_INT64, {static_cast<int64_t>(values.size())}, values);
}

std::vector<tf::Tensor> fold_kernel(const OpsBase& op, const std::string& type, const std::vector<tf::Tensor>& inputs,
                                    tf::DataType element_type) {
    tf::NodeDef node;
    node.set_name(op.name());
    node.set_op(type);
    *node.mutable_attr() = op.attrs().map();
    (*node.mutable_attr())["T"].set_type(element_type);
    return tf::run_node(node, inputs);
}

int64_t shape_num_between(const Shape& shape, int64_t from, int64_t to) {
    return get_shape_num(Shape(shape.begin() + from, shape.begin() + to));
}

int64_t normalized_axis(const OpsBase& op, int64_t axis, int64_t rank) {
    const int64_t at = axis < 0 ? axis + rank : axis;
    if (at < 0 || at >= rank) error("{} {} axis {} is out of range for rank {}", op.name(), op.type(), axis, rank);
    return at;
}

int64_t output_port(const std::string& name) {
    const size_t colon = name.find(':');
    if (colon == std::string::npos) return 0;
    const std::string_view digits = std::string_view(name).substr(colon + 1);
    int64_t port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 0)
        error("{} names no output port after its \":\"", name);
    return port;
}

void record_view(OpsBase& op, const OpsBase& target, int64_t offset, int64_t size) {
    const AddrPara& shared = target.addr_para();
    if (shared.cpu_offs == -1) bug("{} views {}, which has no address record yet", op.name(), target.name());
    op.addr_para().record(shared.cpu_offs + offset, -1, -1, size, 0, 0);
    op.addr_para().set_cpu_type(shared.cpu_type);
}

void view_of(OpsBase& op, OpsBase* target) {
    if (op.ref_op() == target) return;
    if (op.ref_op()) op.reference_deregister(op.ref_op());
    op.reference_register(target);
}

}  // namespace velkor::v100::ops
