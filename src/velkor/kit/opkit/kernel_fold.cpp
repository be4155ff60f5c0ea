#include "velkor/common/error.h"
#include "velkor/tf/evaluator.h"
#include "velkor/kit/opkit.h"

namespace velkor::kit::opkit {

tf::DataType fold_element_type(const AttrSource& node, std::optional<tf::DataType> requested) {
    if (requested) return *requested;
    const auto it = node.attrs.find("T");
    if (it == node.attrs.end()) return tf::DT_FLOAT;
    if (it->second.value_case() != tf::AttrValue::kType)
        error("attribute T of node {} ({}) is not a data type", node.name, node.type);
    return it->second.type() == tf::DT_INVALID ? tf::DT_FLOAT : it->second.type();
}

KernelFold::KernelFold(std::string name, std::string type, const ProtoAttrMap& attrs,
                       std::optional<tf::DataType> element_type) {
    element_type_ = fold_element_type(AttrSource(name, type, attrs), element_type);
    node_.set_name(std::move(name));
    node_.set_op(std::move(type));
    *node_.mutable_attr() = attrs;
    (*node_.mutable_attr())["T"].set_type(element_type_);
}

tf::Tensor KernelFold::tensor(const Shape& shape, const std::vector<double>& values) const {
    return tf::Tensor::from_doubles(element_type_, shape, values);
}

std::vector<tf::Tensor> KernelFold::run(const std::vector<tf::Tensor>& inputs) const {
    return tf::run_node(node_, inputs);
}

std::vector<double> KernelFold::values(const std::vector<tf::Tensor>& inputs) const {
    return run(inputs).front().to_doubles();
}

}  // namespace velkor::kit::opkit
