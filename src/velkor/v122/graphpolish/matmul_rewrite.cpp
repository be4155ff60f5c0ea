// Matrix products as 1x1 convolutions: the data becomes an NHWC image of height 1, the weight a
// 1x1 filter, and the convolution's result is reshaped back to the product's shape.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/tf/graph.h"
#include "velkor/v122/graphpolish.h"
#include "velkor/v122/graphpolish/split_common.h"

namespace velkor::v122::graphpolish {

namespace {

struct ProductForm {
    int original_dim = 2;  // 2: one product; 3 or 4: one product per batch
    int64_t batch = 1, width = 0, ci = 0, co = 0;
};

ProductForm select_form(const tf::NodeDef& node, const Shape& d, const Shape& w) {
    const auto fail = [&](const char* text) {
        error("{}{} and {} ({} {})", text, shape_text(d), shape_text(w), node.op(), node.name());
    };
    if (w.size() == 2) {
        if (d.size() == 2) return {2, 1, d[0], w[0], w[1]};
        if (d.size() == 3) return {2, 1, d[0] * d[1], w[0], w[1]};
        fail("Dimensions are not supported, shapes are ");
    }
    if (w.size() == 3 && d.size() == 3) {
        if (d[0] != w[0]) fail("The first dimension must be equal, but input shapes are ");
        return {3, d[0], d[1], w[1], w[2]};
    }
    if (w.size() == 4 && d.size() == 4) {
        if (d[0] != w[0] || d[1] != w[1])
            fail("The first dimension and the second dimension must be equal, but input shapes are ");
        return {4, d[0] * d[1], d[2], w[2], w[3]};
    }
    fail("Dimensions must not exceed 4, but input shapes are ");
    return {};
}

// A reshape cannot transpose, and the new nodes are float32.
void check_rewritable(const tf::NodeDef& node) {
    for (const char* flag : {"transpose_a", "transpose_b", "adj_x", "adj_y"})
        if (tf::get_attr_bool(node, flag, false))
            error("{} {} has {} set: a transposed operand cannot become a 1x1 convolution",
                  node.op(), node.name(), flag);
    const tf::DataType dtype = tf::get_attr_type(node, "T", tf::DT_FLOAT);
    if (dtype != tf::DT_FLOAT)
        error("{} {} computes {}: only float32 products become 1x1 convolutions", node.op(),
              node.name(), tf::dtype_name(dtype));
}

// The base of the names made for an operand: the producer's name, with the port for ports
// other than 0, so that two outputs of one node get nodes of their own.
std::string operand_base(const tf::TensorRef& ref) {
    return ref.port > 0 ? fmt::format("{}_{}", ref.node, ref.port) : ref.node;
}

}  // namespace

MatMulToConv2D matmul_to_conv2d(const tf::GraphDef& input_graph_def, const ShapeMap& input_ops) {
    detail::ShapeProbe probe(input_graph_def, input_ops);
    MatMulToConv2D result{detail::empty_like(input_graph_def), {}};
    const auto append = [&](tf::NodeDef node) { *result.graph.add_node() = std::move(node); };
    const auto append_reshape = [&](ReshapeNodes nodes) {
        append(std::move(nodes.shape));
        append(std::move(nodes.reshape));
    };

    for (int position = 0; position < input_graph_def.node_size(); ++position) {
        const tf::NodeDef& node = input_graph_def.node(position);
        if (node.op() != "MatMul" && node.op() != "BatchMatMulV2") {
            append(node);
            continue;
        }
        check_rewritable(node);
        // Operands are read at the port the product reads.
        const tf::TensorRef input0 = tf::parse_tensor_ref(detail::input_at(node, 0));
        const tf::TensorRef input1 = tf::parse_tensor_ref(detail::input_at(node, 1));
        const std::vector<Shape> shapes = probe.shapes({tf::tensor_ref_text(input0), tf::tensor_ref_text(input1), node.name()});
        const Shape& output_shape = shapes[2];
        const ProductForm form = select_form(node, shapes[0], shapes[1]);

        const std::string base0 = operand_base(input0), base1 = operand_base(input1);
        const ReshapeNodes data = create_reshape_node(tf::tensor_ref_text(input0), fmt::format("{}_shape{}", base0, position),
                                                      fmt::format("{}_reshape{}", base0, position),
                                                      {form.batch, 1, form.width, form.ci});
        const ReshapeNodes filter = create_reshape_node(tf::tensor_ref_text(input1), fmt::format("{}_shape{}", base1, position),
                                                        fmt::format("{}_reshape{}", base1, position),
                                                        {form.batch, 1, form.ci, form.co});
        const std::string data_name = data.reshape.name(), filter_name = filter.reshape.name();
        append_reshape(data);
        append_reshape(filter);

        if (form.original_dim == 2) {
            tf::NodeDef conv = create_conv2d_node(node.name(), data_name, filter_name);
            const std::string conv_name = conv.name();
            result.matmul_op_names.push_back(conv_name);
            append(std::move(conv));
            append_reshape(create_reshape_node(conv_name, conv_name + "_shape", node.name(), output_shape));
            continue;
        }

        std::vector<std::string> conv_outputs;
        for (int64_t b = 0; b < form.batch; ++b) {
            const std::string input_slice_name = fmt::format("{}_slice_{}", data_name, b);
            const std::string weight_slice_name = fmt::format("{}_slice_{}", filter_name, b);
            for (tf::NodeDef& slice : create_strided_slice_node(input_slice_name, data_name, {b, 0, 0, 0},
                                                                {b + 1, 1, form.width, form.ci}, {1, 1, 1, 1}))
                append(std::move(slice));
            for (tf::NodeDef& slice : create_strided_slice_node(weight_slice_name, filter_name, {b, 0, 0, 0},
                                                                {b + 1, 1, form.ci, form.co}, {1, 1, 1, 1}))
                append(std::move(slice));
            tf::NodeDef conv = create_conv2d_node(fmt::format("{}_{}", node.name(), b), input_slice_name, weight_slice_name);
            conv_outputs.push_back(conv.name());
            result.matmul_op_names.push_back(conv.name());
            append(std::move(conv));
        }
        // The product's name goes to the reshape back to its shape, so its consumers read a
        // tensor of the shape they read before.
        ConcatNodes concat = create_concat_node(node.name() + "_concat", conv_outputs, 0);
        const std::string concat_name = concat.concat.name();
        append(std::move(concat.concat));
        append(std::move(concat.axis));
        append_reshape(create_reshape_node(concat_name, concat_name + "_shape", node.name(), output_shape));
    }
    detail::check_unique_names(result.graph, "the MatMul rewrite");
    return result;
}

}  // namespace velkor::v122::graphpolish
