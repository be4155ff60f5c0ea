#include "velkor/tf/graph_builder.h"

#include <fmt/format.h>

namespace velkor::tf {

NodeBuilder& NodeBuilder::input(const std::string& input) {
    node_->add_input(input);
    return *this;
}

NodeBuilder& NodeBuilder::control_input(const std::string& node_name) {
    node_->add_input("^" + node_name);
    return *this;
}

NodeBuilder& NodeBuilder::attr(const std::string& key, const AttrValue& value) {
    (*node_->mutable_attr())[key] = value;
    return *this;
}

NodeDef* GraphBuilder::add_node(const std::string& type, const std::string& name) {
    if (names_stale_) {
        names_.clear();
        for (const NodeDef& node : graph_.node()) names_.insert(node.name());
        names_stale_ = false;
    }
    if (!names_.insert(name).second) error("the test graph already has a node named {}", name);
    NodeDef* node = graph_.add_node();
    node->set_name(name);
    node->set_op(type);
    return node;
}

NodeBuilder GraphBuilder::placeholder(const std::string& name, DataType dtype, std::optional<Shape> shape) {
    NodeBuilder node(add_node("Placeholder", name));
    node.attr("dtype", dtype);
    if (shape) node.shape_attr("shape", *shape);
    return node;
}

NodeBuilder GraphBuilder::constant(const std::string& name, const Tensor& value) {
    NodeBuilder node(add_node("Const", name));
    node.attr("dtype", value.dtype()).attr("value", attr_tensor(value));
    return node;
}

NodeBuilder GraphBuilder::constant(const std::string& name, DataType dtype, const Shape& shape,
                                   const std::vector<double>& values) {
    return constant(name, Tensor::from_doubles(dtype, shape, values));
}

NodeBuilder GraphBuilder::op(const std::string& type, const std::string& name, const std::vector<std::string>& inputs) {
    NodeBuilder node(add_node(type, name));
    for (const auto& input : inputs) node.input(input);
    return node;
}

}  // namespace velkor::tf
