// A small writer of graphs for tests: placeholders, constants with values and ops with
// attributes, written out as a GraphDef, its bytes or a file.
//
//   GraphBuilder b;
//   auto x = b.placeholder("x", DT_FLOAT, Shape{1, 8, 8, 3});
//   auto w = b.constant("w", DT_FLOAT, {3, 3, 3, 4}, weights);
//   b.op("Conv2D", "conv", {x, w}).attr("T", DT_FLOAT).attr("strides", {1, 1, 1, 1}).attr("padding", "SAME");
//   b.write(path);
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "velkor/common/types.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/tensor.h"

namespace velkor::tf {

// A handle on one node of a GraphBuilder; it converts to the node's name, so it can be passed
// where an input is expected.
class NodeBuilder {
public:
    explicit NodeBuilder(NodeDef* node) : node_(node) {}

    NodeBuilder& input(const std::string& input);
    NodeBuilder& control_input(const std::string& node_name);  // "^name"
    NodeBuilder& attr(const std::string& key, const AttrValue& value);
    NodeBuilder& attr(const std::string& key, int value) { return attr(key, attr_int(value)); }
    NodeBuilder& attr(const std::string& key, int64_t value) { return attr(key, attr_int(value)); }
    NodeBuilder& attr(const std::string& key, double value) { return attr(key, attr_float(static_cast<float>(value))); }
    NodeBuilder& attr(const std::string& key, bool value) { return attr(key, attr_bool(value)); }
    NodeBuilder& attr(const std::string& key, const char* value) { return attr(key, attr_string(value)); }
    NodeBuilder& attr(const std::string& key, const std::string& value) { return attr(key, attr_string(value)); }
    NodeBuilder& attr(const std::string& key, DataType value) { return attr(key, attr_type(value)); }
    NodeBuilder& attr(const std::string& key, const std::vector<int64_t>& values) { return attr(key, attr_ints(values)); }
    NodeBuilder& attr(const std::string& key, std::initializer_list<int64_t> values) {
        return attr(key, attr_ints(std::vector<int64_t>(values)));
    }
    NodeBuilder& shape_attr(const std::string& key, const Shape& shape) { return attr(key, attr_shape(shape)); }

    const std::string& name() const { return node_->name(); }
    operator std::string() const { return node_->name(); }  // NOLINT: used as an input name
    // "name:port", for the other outputs of a node.
    std::string output(int port) const { return tensor_ref_text({node_->name(), port}); }
    NodeDef& node() { return *node_; }

private:
    NodeDef* node_;
};

class GraphBuilder {
public:
    // A Placeholder with attribute "dtype" and, when given, "shape".
    NodeBuilder placeholder(const std::string& name, DataType dtype = DT_FLOAT, std::optional<Shape> shape = std::nullopt);
    // A Const with attributes "dtype" and "value".
    NodeBuilder constant(const std::string& name, const Tensor& value);
    // `values` as Tensor::from_doubles takes them (one per element, or one for all).
    NodeBuilder constant(const std::string& name, DataType dtype, const Shape& shape, const std::vector<double>& values);
    // Any node; attributes are added through the returned handle.
    NodeBuilder op(const std::string& type, const std::string& name, const std::vector<std::string>& inputs = {});

    const GraphDef& graph() const { return graph_; }
    GraphDef& mutable_graph() {
        names_stale_ = true;  // the caller may add or rename nodes
        return graph_;
    }
    std::string bytes() const { return serialize_graph_def(graph_); }
    void write(const std::string& path) const { write_graph_def(graph_, path); }

private:
    NodeDef* add_node(const std::string& type, const std::string& name);
    GraphDef graph_;
    std::unordered_set<std::string> names_;
    bool names_stale_ = false;
};

}  // namespace velkor::tf
