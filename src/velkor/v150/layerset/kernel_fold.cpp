#include "velkor/v150/layerset/kernel_fold.h"

#include <fmt/format.h>

#include "velkor/common/error.h"

namespace velkor::v150::layerset {

tf::Tensor input_value_tensor(const OpsBase& owner, const OpsBase& input) {
    const std::optional<Value>& value = input.value();
    const Shape& shape = input.shape().value_or(Shape{});
    if (!value || static_cast<int64_t>(value->size()) != tf::num_elements(shape))
        error("{} ({}): its input {} holds {} values for shape {}", owner.name(), owner.type(), input.name(),
              value ? value->size() : 0, shape_text(shape));
    return tf::Tensor::from_doubles(opkit::fold_element_type(owner), shape, *value);
}

Value fold_with_kernel(const OpsBase& op, const std::vector<tf::Tensor>& inputs) {
    return opkit::KernelFold(op).values(inputs);
}

}  // namespace velkor::v150::layerset
