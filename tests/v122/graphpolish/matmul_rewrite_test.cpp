// Matrix products rewritten as 1x1 convolutions: the node builders, the nodes of each form, the
// refusals, and that the rewritten graph computes what the original did.
#include <gtest/gtest.h>

#include "graph_checks.h"
#include "velkor/common/error.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v122::graphpolish {
namespace {

using testing::find_node;
using testing::summary;

std::vector<int64_t> const_values(const tf::NodeDef& node) { return values_from_const(node).to_int64s(); }

TEST(NodeBuilders, NodesAsTheRewriteWiresThem) {
    const tf::NodeDef conv = create_conv2d_node("fc", "fc_reshape", "fc/weights");
    EXPECT_EQ(conv.name(), "fc_conv2d");
    EXPECT_EQ((std::vector<std::string>(conv.input().begin(), conv.input().end())),
              (std::vector<std::string>{"fc_reshape", "fc/weights"}));
    EXPECT_EQ(tf::get_attr_string(conv, "data_format"), "NHWC");
    EXPECT_EQ(tf::get_attr_string(conv, "padding"), "VALID");
    EXPECT_EQ(tf::get_attr_ints(conv, "strides"), (std::vector<int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(tf::get_attr_ints(conv, "dilations"), (std::vector<int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(tf::get_attr_type(conv, "T"), tf::DT_FLOAT);
    EXPECT_EQ(conv.attr_size(), 5);

    // The reference keeps its port: output 1 of a node is not output 0.
    for (const char* ref : {"dense/MatMul", "x:1"}) {
        const ReshapeNodes reshape = create_reshape_node(ref, "dense_shape", "dense_reshape", {1, 1, 1, 64});
        EXPECT_EQ(reshape.shape.name(), "dense_shape");
        EXPECT_EQ(values_from_const(reshape.shape).shape(), (Shape{4}));
        EXPECT_EQ(const_values(reshape.shape), (std::vector<int64_t>{1, 1, 1, 64}));
        EXPECT_EQ(values_from_const(reshape.shape).dtype(), tf::DT_INT32);
        EXPECT_EQ(reshape.reshape.input(0), ref);
        EXPECT_EQ(reshape.reshape.input(1), "dense_shape");
    }

    const auto slice = create_strided_slice_node("s", "x", {0, 0}, {1, 8}, {1, 1});
    ASSERT_EQ(slice.size(), 4u);
    EXPECT_EQ(slice[0].name(), "s_begin");
    EXPECT_EQ(const_values(slice[1]), (std::vector<int64_t>{1, 8}));
    EXPECT_EQ(slice[2].name(), "s_strides");
    EXPECT_EQ(slice[3].name(), "s");
    EXPECT_EQ((std::vector<std::string>(slice[3].input().begin(), slice[3].input().end())),
              (std::vector<std::string>{"x", "s_begin", "s_end", "s_strides"}));
    for (const char* mask : {"begin_mask", "end_mask", "ellipsis_mask", "new_axis_mask", "shrink_axis_mask"})
        EXPECT_EQ(tf::get_attr_int(slice[3], mask), 0) << mask;
    EXPECT_EQ(tf::get_attr_type(slice[3], "Index"), tf::DT_INT32);

    const std::vector<std::string> inputs = {"a", "b", "c"};
    const ConcatNodes concat = create_concat_node("out", inputs, 0);
    EXPECT_EQ((std::vector<std::string>(concat.concat.input().begin(), concat.concat.input().end())),
              (std::vector<std::string>{"a", "b", "c", "out_axis"}));
    EXPECT_EQ(tf::get_attr_int(concat.concat, "N"), 3);
    EXPECT_EQ(concat.axis.name(), "out_axis");
    EXPECT_EQ(values_from_const(concat.axis).shape(), Shape{});
    EXPECT_EQ(const_values(concat.axis), std::vector<int64_t>{0});
    EXPECT_EQ(tf::get_attr_int(create_concat_node("e", {}, 1).concat, "N"), 0);
}

// x -> fc = MatMul(x, w) -> relu, with the product at position 3.
tf::GraphDef dense_graph(const Shape& x_shape, const Shape& w_shape) {
    tf::GraphBuilder b;
    const auto x = b.placeholder("x", tf::DT_FLOAT, x_shape);
    b.op("NoOp", "pad1");
    const auto w = tf::golden::weights(b, "w", w_shape, 3);
    const auto fc = b.op(x_shape.size() == 2 ? "MatMul" : "BatchMatMulV2", "fc", {x, w}).attr("T", tf::DT_FLOAT);
    b.op("Relu", "relu", {fc}).attr("T", tf::DT_FLOAT);
    return b.graph();
}

TEST(MatMulToConv2D, PlainProduct) {
    const tf::GraphDef input = dense_graph({8, 64}, {64, 10});
    const MatMulToConv2D out = matmul_to_conv2d(input, {});
    EXPECT_EQ(summary(out.graph), (std::vector<std::string>{
                                      "x<-", "pad1<-", "w<-", "x_shape3<-", "x_reshape3<-x,x_shape3", "w_shape3<-",
                                      "w_reshape3<-w,w_shape3", "fc_conv2d<-x_reshape3,w_reshape3", "fc_conv2d_shape<-",
                                      "fc<-fc_conv2d,fc_conv2d_shape", "relu<-fc"}));
    EXPECT_EQ(out.matmul_op_names, std::vector<std::string>{"fc_conv2d"});
    EXPECT_EQ(const_values(find_node(out.graph, "x_shape3")), (std::vector<int64_t>{1, 1, 8, 64}));
    EXPECT_EQ(const_values(find_node(out.graph, "w_shape3")), (std::vector<int64_t>{1, 1, 64, 10}));
    EXPECT_EQ(const_values(find_node(out.graph, "fc_conv2d_shape")), (std::vector<int64_t>{8, 10}));
    testing::expect_same_outputs(input, out.graph, {{"x", {8, 64}}}, {"relu"});

    // A three-dimensional data operand against a matrix: rows are merged into the width.
    const tf::GraphDef batched_rows = dense_graph({2, 5, 64}, {64, 10});
    const MatMulToConv2D rows = matmul_to_conv2d(batched_rows, {});
    EXPECT_EQ(const_values(find_node(rows.graph, "x_shape3")), (std::vector<int64_t>{1, 1, 10, 64}));
    EXPECT_EQ(const_values(find_node(rows.graph, "fc_conv2d_shape")), (std::vector<int64_t>{2, 5, 10}));
    testing::expect_same_outputs(batched_rows, rows.graph, {{"x", {2, 5, 64}}}, {"relu"});
}

TEST(MatMulToConv2D, BatchedProductKeepsItsShapeForConsumers) {
    tf::GraphBuilder b;
    const auto x = b.placeholder("x", tf::DT_FLOAT, Shape{2, 5, 8});
    const auto y = b.placeholder("y", tf::DT_FLOAT, Shape{2, 8, 3});
    for (int i = 0; i < 5; ++i) b.op("NoOp", "pad" + std::to_string(i));
    const auto bm = b.op("BatchMatMulV2", "bm", {x, y}).attr("T", tf::DT_FLOAT);
    b.op("Transpose", "t", {bm, tf::golden::ints(b, "perm", {0, 2, 1})}).attr("T", tf::DT_FLOAT);
    const tf::GraphDef input = b.graph();
    ASSERT_EQ(input.node(7).name(), "bm");

    const MatMulToConv2D out = matmul_to_conv2d(input, {});
    EXPECT_EQ(out.matmul_op_names, (std::vector<std::string>{"bm_0_conv2d", "bm_1_conv2d"}));
    EXPECT_EQ(summary(out.graph), (std::vector<std::string>{
        "x<-", "y<-", "pad0<-", "pad1<-", "pad2<-", "pad3<-", "pad4<-", "x_shape7<-", "x_reshape7<-x,x_shape7", "y_shape7<-", "y_reshape7<-y,y_shape7",
        "x_reshape7_slice_0_begin<-", "x_reshape7_slice_0_end<-", "x_reshape7_slice_0_strides<-",
        "x_reshape7_slice_0<-x_reshape7,x_reshape7_slice_0_begin,x_reshape7_slice_0_end,x_reshape7_slice_0_strides",
        "y_reshape7_slice_0_begin<-", "y_reshape7_slice_0_end<-", "y_reshape7_slice_0_strides<-",
        "y_reshape7_slice_0<-y_reshape7,y_reshape7_slice_0_begin,y_reshape7_slice_0_end,y_reshape7_slice_0_strides",
        "bm_0_conv2d<-x_reshape7_slice_0,y_reshape7_slice_0",
        "x_reshape7_slice_1_begin<-", "x_reshape7_slice_1_end<-", "x_reshape7_slice_1_strides<-",
        "x_reshape7_slice_1<-x_reshape7,x_reshape7_slice_1_begin,x_reshape7_slice_1_end,x_reshape7_slice_1_strides",
        "y_reshape7_slice_1_begin<-", "y_reshape7_slice_1_end<-", "y_reshape7_slice_1_strides<-",
        "y_reshape7_slice_1<-y_reshape7,y_reshape7_slice_1_begin,y_reshape7_slice_1_end,y_reshape7_slice_1_strides",
        "bm_1_conv2d<-x_reshape7_slice_1,y_reshape7_slice_1",
        "bm_concat<-bm_0_conv2d,bm_1_conv2d,bm_concat_axis", "bm_concat_axis<-", "bm_concat_shape<-",
        "bm<-bm_concat,bm_concat_shape", "perm<-", "t<-bm,perm"}));
    EXPECT_EQ(const_values(find_node(out.graph, "x_shape7")), (std::vector<int64_t>{2, 1, 5, 8}));
    EXPECT_EQ(const_values(find_node(out.graph, "y_shape7")), (std::vector<int64_t>{2, 1, 8, 3}));
    EXPECT_EQ(const_values(find_node(out.graph, "x_reshape7_slice_0_begin")), (std::vector<int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(const_values(find_node(out.graph, "x_reshape7_slice_1_end")), (std::vector<int64_t>{2, 1, 5, 8}));
    EXPECT_EQ(const_values(find_node(out.graph, "bm_concat_shape")), (std::vector<int64_t>{2, 5, 3}));
    // The transpose reads a rank-3 tensor, as before.
    testing::expect_same_outputs(input, out.graph, {{"x", {2, 5, 8}}, {"y", {2, 8, 3}}}, {"t", "bm"});

    tf::GraphBuilder four;
    const auto a = four.placeholder("a", tf::DT_FLOAT, Shape{2, 3, 5, 8});
    const auto w = tf::golden::weights(four, "w", {2, 3, 8, 4}, 5);
    four.op("BatchMatMulV2", "p", {a, w}).attr("T", tf::DT_FLOAT);
    const MatMulToConv2D out4 = matmul_to_conv2d(four.graph(), {});
    EXPECT_EQ(out4.matmul_op_names.size(), 6u);
    EXPECT_EQ(const_values(find_node(out4.graph, "a_shape2")), (std::vector<int64_t>{6, 1, 5, 8}));
    testing::expect_same_outputs(four.graph(), out4.graph, {{"a", {2, 3, 5, 8}}}, {"p"});
}

TEST(MatMulToConv2D, OperandPortsAndMeasuredShapes) {
    // The data is output 1 of a Split, of unknown shape until input_ops gives the input's.
    tf::GraphBuilder b;
    const auto x = b.placeholder("x", tf::DT_FLOAT);
    const auto split = b.op("Split", "split", {tf::golden::ints(b, "dim", {1}), x}).attr("num_split", 2).attr("T", tf::DT_FLOAT);
    const auto w = tf::golden::weights(b, "w", {16, 6}, 9);
    b.op("MatMul", "fc", {split.output(1), w}).attr("T", tf::DT_FLOAT);
    b.op("MatMul", "fc0", {split.output(0), w}).attr("T", tf::DT_FLOAT);
    const tf::GraphDef input = b.graph();
    const MatMulToConv2D out = matmul_to_conv2d(input, {{"x", {4, 32}}});
    EXPECT_EQ(find_node(out.graph, "split_1_reshape4").input(0), "split:1");
    EXPECT_EQ(find_node(out.graph, "split_reshape5").input(0), "split");
    testing::expect_same_outputs(input, out.graph, {{"x", {4, 32}}}, {"fc", "fc0"});
}

TEST(MatMulToConv2D, GraphRecordsSurviveAndOtherNodesAreCopied) {
    tf::GraphBuilder b;
    const auto x = b.placeholder("x", tf::DT_FLOAT, Shape{2, 2});
    b.op("Relu", "r", {x}).attr("T", tf::DT_FLOAT);
    b.op("BatchMatMul", "old", {x, x}).attr("T", tf::DT_FLOAT);
    const tf::GraphDef input = testing::with_records(b.graph());
    const MatMulToConv2D out = matmul_to_conv2d(input, {});
    EXPECT_EQ(summary(out.graph), summary(input));
    EXPECT_TRUE(out.matmul_op_names.empty());
    testing::expect_records(out.graph);
    testing::expect_records(matmul_to_conv2d(testing::with_records(dense_graph({8, 64}, {64, 10})), {}).graph);
}

TEST(MatMulToConv2D, Refusals) {
    struct Case {
        const char* what;
        Shape x, w;
        const char* op;
        const char* flag;
        const char* message;
    };
    const Case cases[] = {
        // Batches that broadcast are valid products, but one convolution per batch needs equal ones.
        {"batches differ", {2, 5, 8}, {1, 8, 4}, "BatchMatMulV2", nullptr,
         "[ERROR] The first dimension must be equal, but input shapes are [2, 5, 8] and [1, 8, 4] (BatchMatMulV2 fc)"},
        {"outer batches differ", {2, 3, 5, 8}, {2, 1, 8, 4}, "BatchMatMulV2", nullptr,
         "[ERROR] The first dimension and the second dimension must be equal, but input shapes are [2, 3, 5, 8] and "
         "[2, 1, 8, 4] (BatchMatMulV2 fc)"},
        {"rank-4 data, matrix weight", {2, 3, 5, 8}, {8, 4}, "BatchMatMulV2", nullptr,
         "[ERROR] Dimensions are not supported, shapes are [2, 3, 5, 8] and [8, 4] (BatchMatMulV2 fc)"},
        {"matrix data, rank-3 weight", {5, 8}, {2, 8, 4}, "BatchMatMulV2", nullptr,
         "[ERROR] Dimensions must not exceed 4, but input shapes are [5, 8] and [2, 8, 4] (BatchMatMulV2 fc)"},
        {"rank-3 data, rank-4 weight", {2, 5, 8}, {1, 2, 8, 4}, "BatchMatMulV2", nullptr,
         "[ERROR] Dimensions must not exceed 4, but input shapes are [2, 5, 8] and [1, 2, 8, 4] (BatchMatMulV2 fc)"},
        {"transposed weight", {5, 8}, {4, 8}, "MatMul", "transpose_b",
         "[ERROR] MatMul fc has transpose_b set: a transposed operand cannot become a 1x1 convolution"},
        {"adjoint data", {2, 8, 5}, {2, 8, 4}, "BatchMatMulV2", "adj_x",
         "[ERROR] BatchMatMulV2 fc has adj_x set: a transposed operand cannot become a 1x1 convolution"},
    };
    for (const Case& c : cases) {
        tf::GraphBuilder b;
        const auto x = b.placeholder("x", tf::DT_FLOAT, c.x);
        const auto w = tf::golden::weights(b, "w", c.w, 1);
        auto fc = b.op(c.op, "fc", {x, w}).attr("T", tf::DT_FLOAT);
        if (c.flag) fc.attr(c.flag, true);
        try {
            matmul_to_conv2d(b.graph(), {});
            ADD_FAILURE() << c.what;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
    }
}

}  // namespace
}  // namespace velkor::v122::graphpolish
