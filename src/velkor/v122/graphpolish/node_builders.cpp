// Nodes of the MatMul rewrite: every data node is float32, every shape, index and axis Const
// is int32.
#include <fmt/format.h>

#include "velkor/tf/graph.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v122::graphpolish {

namespace {

tf::NodeDef int32_const(const std::string& name, const tf::Tensor& value) {
    tf::NodeDef node;
    node.set_op("Const");
    node.set_name(name);
    (*node.mutable_attr())["dtype"] = tf::attr_type(tf::DT_INT32);
    (*node.mutable_attr())["value"] = tf::attr_tensor(value);
    return node;
}

tf::NodeDef int32_list_const(const std::string& name, const std::vector<int64_t>& values) {
    return int32_const(name, tf::Tensor::from_int64s(tf::DT_INT32, {static_cast<int64_t>(values.size())}, values));
}

}  // namespace

ReshapeNodes create_reshape_node(const std::string& name, const std::string& shape_name, const std::string& reshape_name,
                                 const Shape& shape) {
    ReshapeNodes nodes{int32_list_const(shape_name, shape), {}};
    nodes.reshape.set_op("Reshape");
    nodes.reshape.set_name(reshape_name);
    nodes.reshape.add_input(name);
    nodes.reshape.add_input(shape_name);
    (*nodes.reshape.mutable_attr())["T"] = tf::attr_type(tf::DT_FLOAT);
    return nodes;
}

tf::NodeDef create_conv2d_node(const std::string& name, const std::string& input_name, const std::string& weight_name) {
    tf::NodeDef node;
    node.set_op("Conv2D");
    node.set_name(name + "_conv2d");
    node.add_input(input_name);
    node.add_input(weight_name);
    auto& attr = *node.mutable_attr();
    attr["data_format"] = tf::attr_string("NHWC");
    attr["dilations"] = tf::attr_ints({1, 1, 1, 1});
    attr["padding"] = tf::attr_string("VALID");
    attr["strides"] = tf::attr_ints({1, 1, 1, 1});
    attr["T"] = tf::attr_type(tf::DT_FLOAT);
    return node;
}

std::vector<tf::NodeDef> create_strided_slice_node(const std::string& name, const std::string& input_name,
                                                   const std::vector<int64_t>& begin, const std::vector<int64_t>& end,
                                                   const std::vector<int64_t>& strides) {
    std::vector<tf::NodeDef> nodes = {int32_list_const(name + "_begin", begin), int32_list_const(name + "_end", end),
                                      int32_list_const(name + "_strides", strides)};
    tf::NodeDef slice;
    slice.set_op("StridedSlice");
    slice.set_name(name);
    slice.add_input(input_name);
    for (const tf::NodeDef& index : nodes) slice.add_input(index.name());
    auto& attr = *slice.mutable_attr();
    attr["T"] = tf::attr_type(tf::DT_FLOAT);
    attr["Index"] = tf::attr_type(tf::DT_INT32);
    for (const char* mask : {"begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask"})
        attr[mask] = tf::attr_int(0);
    nodes.push_back(std::move(slice));
    return nodes;
}

ConcatNodes create_concat_node(const std::string& name, const std::vector<std::string>& inputs, int64_t axis) {
    ConcatNodes nodes{{}, int32_const(name + "_axis", tf::Tensor::scalar(tf::DT_INT32, axis))};
    nodes.concat.set_op("ConcatV2");
    nodes.concat.set_name(name);
    for (const std::string& input : inputs) nodes.concat.add_input(input);
    nodes.concat.add_input(nodes.axis.name());
    (*nodes.concat.mutable_attr())["T"] = tf::attr_type(tf::DT_FLOAT);
    (*nodes.concat.mutable_attr())["N"] = tf::attr_int(static_cast<int64_t>(inputs.size()));
    return nodes;
}

}  // namespace velkor::v122::graphpolish
