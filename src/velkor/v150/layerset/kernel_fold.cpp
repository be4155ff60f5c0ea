#include "velkor/v150/layerset/kernel_fold.h"

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/tf/evaluator.h"
#include "velkor/v150/layerset.h"

namespace velkor::v150::layerset {

tf::Tensor input_value_tensor(const OpsBase& owner, const OpsBase& input) {
    const std::optional<Value>& value = input.value();
    const Shape& shape = input.shape().value_or(Shape{});
    if (!value || static_cast<int64_t>(value->size()) != tf::num_elements(shape))
        error("{} ({}): its input {} holds {} values for shape {}", owner.name(), owner.type(), input.name(),
              value ? value->size() : 0, shape_text(shape));
    const auto type = owner.attrs().find("T");
    return tf::Tensor::from_doubles(type == owner.attrs().end() ? tf::DT_FLOAT : type->second.type(), shape, *value);
}

Value fold_with_kernel(const OpsBase& op, const std::vector<tf::Tensor>& inputs) {
    tf::NodeDef node;
    node.set_name(op.name());
    node.set_op(op.type());
    node.mutable_attr()->insert(op.attrs().begin(), op.attrs().end());
    return tf::run_node(node, inputs).front().to_doubles();
}

}  // namespace velkor::v150::layerset
