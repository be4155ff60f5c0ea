// Weight splitting by output channels: the part widths, the split plans as nodes, what is left
// whole and why, and that a split graph computes what the original did.
#include <functional>

#include <gtest/gtest.h>

#include "graph_checks.h"
#include "velkor/common/error.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/tf/logging.h"
#include "velkor/tf/shape_inference.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v122::graphpolish {
namespace {

using testing::expect_same_outputs;
using testing::find_node;
using testing::summary;
using Names = std::vector<std::string>;

// The log lines of one scope.
class LogCapture {
public:
    LogCapture() : sink_([this](const std::string& line) { lines.push_back(line); }) {}
    std::vector<std::string> lines;

private:
    tf::logging::ScopedSink sink_;
};

tf::NodeBuilder conv2d(tf::GraphBuilder& b, const std::string& name, const std::string& input, const std::string& filter,
                       const char* padding = "SAME") {
    return b.op("Conv2D", name, {input, filter})
        .attr("T", tf::DT_FLOAT)
        .attr("strides", {1, 1, 1, 1})
        .attr("padding", padding)
        .attr("data_format", "NHWC");
}

tf::NodeBuilder bias_add(tf::GraphBuilder& b, const std::string& name, const std::string& input, const std::string& bias) {
    return b.op("BiasAdd", name, {input, bias}).attr("T", tf::DT_FLOAT).attr("data_format", "NHWC");
}

Shape values_shape(const tf::GraphDef& g, const std::string& name) { return values_from_const(find_node(g, name)).shape(); }

Names inputs(const tf::GraphDef& g, const std::string& name) {
    const tf::NodeDef& node = find_node(g, name);
    return Names(node.input().begin(), node.input().end());
}

// ---------------------------------------------------------------------------------------------
// MatMul weights

TEST(SplitMatMul, PartWidth) {
    const std::pair<Shape, int64_t> cases[] = {
        {{64, 256}, 256},   // 16384 weights stay whole
        {{270, 64}, 32},    // 17280 is not below the threshold
        {{1024, 40}, 32}, {{512, 1000}, 32}, {{1024, 256}, 32},
        {{1000, 20}, 20},   // 32 channels or fewer stay whole
        {{540, 32}, 32},
    };
    for (const auto& [weights, unit] : cases) EXPECT_EQ(get_matmul_unit_out_channel(weights), unit) << shape_text(weights);
}

// x -> fc = MatMul(x, w) -> relu.
tf::GraphDef dense(const Shape& w_shape, const std::string& weight_ref = "w", bool transpose_b = false) {
    tf::GraphBuilder b;
    const auto x = b.placeholder("x", tf::DT_FLOAT, Shape{2, transpose_b ? w_shape[1] : w_shape[0]});
    b.op("MatMul", "fc", {x, weight_ref}).attr("T", tf::DT_FLOAT).attr("transpose_b", transpose_b);
    b.op("Relu", "relu", {"fc"}).attr("T", tf::DT_FLOAT);
    tf::golden::weights(b, "w", w_shape, 11);
    return b.graph();
}

TEST(SplitMatMul, CutsIntoPartsJoinedUnderTheLayersName) {
    SplitInfo split_info;
    split_info.groups = {{"earlier"}};
    const tf::GraphDef input = dense({1024, 70}, "w:0");
    const tf::GraphDef out = split_matmul(input, {}, {}, split_info);
    EXPECT_EQ(summary(out), (Names{"x<-", "relu<-fc", "w_0<-", "fc_split0<-x,w_0", "w_1<-", "fc_split1<-x,w_1", "w_2<-",
                                   "fc_split2<-x,w_2", "fc/concat/axis<-",
                                   "fc<-fc_split0,fc_split1,fc_split2,fc/concat/axis"}));
    EXPECT_EQ(values_shape(out, "w_0"), (Shape{1024, 32}));
    EXPECT_EQ(values_shape(out, "w_2"), (Shape{1024, 6}));
    EXPECT_EQ(values_from_const(find_node(out, "fc/concat/axis")).to_int64s(), std::vector<int64_t>{1});
    const tf::NodeDef& join = find_node(out, "fc");
    EXPECT_EQ(tf::get_attr_int(join, "N"), 3);
    EXPECT_EQ(tf::get_attr_type(join, "T"), tf::DT_FLOAT);
    EXPECT_EQ(tf::get_attr_type(join, "Tidx"), tf::DT_INT32);
    EXPECT_EQ(split_info.groups, (std::vector<Names>{{"earlier"}, {"fc_split0", "fc_split1", "fc_split2"}}));
    expect_same_outputs(input, out, {{"x", {2, 1024}}}, {"relu"});

    // A transposed weight holds its output channels first; the cut follows them.
    const tf::GraphDef transposed = dense({70, 1024}, "w", true);
    const tf::GraphDef cut = split_matmul(transposed);
    EXPECT_EQ(values_shape(cut, "w_2"), (Shape{6, 1024}));
    expect_same_outputs(transposed, cut, {{"x", {2, 1024}}}, {"relu"});
}

TEST(SplitMatMul, LayersInOrderAndLayersLeftWhole) {
    tf::GraphBuilder b;
    const auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 512});
    const auto w1 = tf::golden::weights(b, "w1", {512, 1000}, 1);
    const auto fc1 = b.op("MatMul", "fc1", {x, w1}).attr("T", tf::DT_FLOAT);
    const auto w2 = tf::golden::weights(b, "w2", {1000, 40}, 2);
    b.op("MatMul", "fc2", {fc1, w2}).attr("T", tf::DT_FLOAT);
    const auto w3 = tf::golden::weights(b, "w3", {40, 256}, 3);  // 10240 weights
    b.op("MatMul", "fc3", {"fc2", w3}).attr("T", tf::DT_FLOAT);
    const tf::GraphDef input = testing::with_records(b.graph());

    SplitInfo split_info;
    const tf::GraphDef out = split_matmul(input, {}, {}, split_info);
    ASSERT_EQ(split_info.groups.size(), 2u);
    EXPECT_EQ(split_info.groups[0].size(), 32u);
    EXPECT_EQ(values_shape(out, "w1_31"), (Shape{512, 8}));
    EXPECT_EQ(split_info.groups[1], (Names{"fc2_split0", "fc2_split1"}));
    EXPECT_EQ(inputs(out, "fc3"), (Names{"fc2", "w3"}));
    testing::expect_records(out);
    expect_same_outputs(input, out, {{"x", {1, 512}}}, {"fc3"});

    // A graph without a large enough MatMul comes back node for node.
    const tf::GraphDef small = dense({64, 256});
    EXPECT_EQ(summary(split_matmul(small)), summary(small));
}

TEST(SplitMatMul, WeightsItCannotCut) {
    tf::GraphBuilder b;
    const auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 1024});
    const auto w = tf::golden::weights(b, "w", {1024, 64}, 1);
    const auto read = b.op("Identity", "w/read", {w}).attr("T", tf::DT_FLOAT);
    b.op("MatMul", "through_identity", {x, read}).attr("T", tf::DT_FLOAT);
    const auto shared = tf::golden::weights(b, "shared", {1024, 64}, 2);
    b.op("MatMul", "shared_a", {x, shared}).attr("T", tf::DT_FLOAT);
    b.op("MatMul", "shared_b", {x, shared}).attr("T", tf::DT_FLOAT);
    const auto own = tf::golden::weights(b, "own", {1024, 64}, 3);
    b.op("MatMul", "cut", {x, own}).attr("T", tf::DT_FLOAT);

    LogCapture log;
    SplitInfo split_info;
    const tf::GraphDef out = split_matmul(b.graph(), {}, {}, split_info);
    EXPECT_EQ(log.lines, (Names{"Didn't find expected conv Constant input to 'through_identity', found 'w/read' (Identity) "
                                "instead. Maybe because freeze_graph wasn't run first?",
                                "Not splitting 'shared_a': 'shared' (Const) also feeds other nodes",
                                "Not splitting 'shared_b': 'shared' (Const) also feeds other nodes"}));
    EXPECT_EQ(split_info.groups, (std::vector<Names>{{"cut_split0", "cut_split1"}}));
    EXPECT_EQ(find_node(out, "shared_a").op(), "MatMul");

    // A weight named as a model output is read by the caller.
    SplitInfo outputs_info;
    const tf::GraphDef kept = split_matmul(dense({1024, 64}), {}, {"w"}, outputs_info);
    EXPECT_EQ(find_node(kept, "fc").op(), "MatMul");
    EXPECT_TRUE(outputs_info.groups.empty());

    tf::GraphDef twice = dense({8, 8});
    *twice.add_node() = twice.node(0);
    try {
        split_matmul(twice);
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "[ERROR] Duplicate node names detected for x");
    }
}

// ---------------------------------------------------------------------------------------------
// Convolution weights

// x [1, 8, 8, in] -> c = Conv2D(x, w) [-> b = BiasAdd(c, bw) [-> r = Relu(b)]].
tf::GraphDef conv_chain(const Shape& filter, int length, const char* data_format = "NHWC") {
    tf::GraphBuilder b;
    const auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, filter[2]});
    tf::golden::weights(b, "w", filter, 1);
    conv2d(b, "c", x, "w").attr("data_format", data_format);
    if (length > 1) {
        tf::golden::weights(b, "bw", {filter[3]}, 2);
        bias_add(b, "b", "c", "bw").attr("data_format", data_format);
    }
    if (length > 2) b.op("Relu", "r", {"b"}).attr("T", tf::DT_FLOAT);
    return b.graph();
}

TEST(SplitConv2D, PartWidth) {
    struct Case {
        const char* what;
        Shape filter;
        bool bias;
        int64_t cache;
        Shape out_shape;
        int64_t size;
        bool split_cmd;
        int64_t unit;
        const char* data_format = "NHWC";
    };
    const Case cases[] = {
        {"cache: 100000 / 1156 = 86, rounded to 84", {3, 3, 64, 128}, true, 100000, {1, 7, 7, 128}, 2, false, 84},
        {"not one channel fits: the cache does not limit", {3, 3, 64, 128}, true, 1000, {1, 7, 7, 128}, 2, false, 128},
        {"budget: 512 x 172800 / 25690112 = 3, not rounded", {1, 1, 256, 512}, false, 1 << 30, {1, 14, 14, 512}, 2, true, 3},
        {"budget read by layout", {1, 1, 256, 512}, false, 1 << 30, {1, 512, 14, 14}, 2, true, 3, "NCHW"},
        {"within the budget", {1, 1, 64, 16}, false, 16 * 128, {1, 7, 7, 16}, 2, true, 16},
        {"a unit equal to the channels stays, multiple of 4 or not", {1, 1, 4, 6}, false, 48, {1, 2, 2, 6}, 2, false, 6},
        {"a unit of 5 of 6 becomes 4", {1, 1, 4, 6}, false, 40, {1, 2, 2, 6}, 2, false, 4},
        {"8-bit weights take half the bytes", {1, 1, 8, 64}, false, 64, {1, 2, 2, 64}, 1, false, 8},
        {"without a bias add the footprint is the aligned filter row", {1, 1, 3, 64}, false, 32, {1, 2, 2, 64}, 2, false, 4},
    };
    for (const Case& c : cases) {
        const tf::GraphDef g = conv_chain(c.filter, c.bias ? 2 : 1, c.data_format);
        EXPECT_EQ(get_conv2d_unit_out_channel(g, find_node(g, "c"), c.filter, c.cache, c.out_shape, c.size, c.split_cmd),
                  c.unit)
            << c.what;
    }

    // Not one output channel fits the budget: 56 x 56 x 64 > 172800.
    const tf::GraphDef g = conv_chain({1, 1, 64, 8}, 1);
    try {
        get_conv2d_unit_out_channel(g, find_node(g, "c"), {1, 1, 64, 8}, 1 << 30, {1, 56, 56, 8}, 2, true);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] Conv2D c: one output channel takes 200704 FLOPs, more than one command may do "
                               "(172800); it cannot be split to fit");
    }
    EXPECT_THROW(get_conv2d_unit_out_channel(g, find_node(g, "c"), {1, 1, 0, 8}, 64, {1, 8, 8, 8}, 2, false), Error)
        << "a filter without elements divides nothing";
}

TEST(SplitConv2D, ProbesAndMatMulNames) {
    Names matmul_ops = {"A", "B", "C"};
    replace_matmul_ops(matmul_ops, "B", {"B0", "B1", "B2"});
    replace_matmul_ops(matmul_ops, "C", {"C0", "C1"});
    replace_matmul_ops(matmul_ops, "A", {});
    EXPECT_EQ(matmul_ops, (Names{"B0", "B1", "B2", "C0", "C1"}));
    EXPECT_THROW(replace_matmul_ops(matmul_ops, "A", {"X"}), ValueError);
    EXPECT_EQ(matmul_ops.size(), 5u);

    tf::GraphBuilder b;
    const auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 3});
    conv2d(b, "c1", x, tf::golden::weights(b, "w1", {3, 3, 3, 4}, 1));
    conv2d(b, "c2", x, tf::golden::weights(b, "w2", {3, 3, 3, 4}, 2));
    conv2d(b, "c3", x, tf::golden::weights(b, "w3", {3, 3, 3, 4}, 3));
    bias_add(b, "b1", "c1", tf::golden::weights(b, "bw", {4}, 4));
    bias_add(b, "b2", "c2:0", "bw");
    b.op("BiasAdd", "b3", {"bw", "c3"}).attr("T", tf::DT_FLOAT);
    const tf::GraphDef g = b.graph();
    EXPECT_TRUE(conv_has_biasadd(g, "c1"));
    EXPECT_TRUE(conv_has_biasadd(g, "c2"));
    EXPECT_FALSE(conv_has_biasadd(g, "c3")) << "the second input of a BiasAdd is its bias";
    EXPECT_FALSE(conv_has_biasadd(g, "nothing"));
    tf::GraphDef twice = g;
    *twice.add_node() = g.node(1);
    EXPECT_THROW(conv_has_biasadd(twice, "c1"), ValueError);

    tf::GraphBuilder probe;
    const auto image = probe.placeholder("image", tf::DT_FLOAT);
    probe.op("Conv2D", "conv", {image, tf::golden::weights(probe, "k", {3, 3, 3, 32}, 1)})
        .attr("T", tf::DT_FLOAT)
        .attr("strides", {1, 2, 2, 1})
        .attr("padding", "SAME");
    // A shape that comes from a constant too large to follow statically needs a run.
    std::vector<double> big(70000, 1);
    big[0] = 112 * 112;
    big[1] = 32;
    const auto table = probe.constant("table", tf::DT_INT32, {70000}, big);
    const auto target = probe.op("Slice", "target", {table, tf::golden::ints(probe, "at", {0}), tf::golden::ints(probe, "n", {2})})
                            .attr("T", tf::DT_INT32)
                            .attr("Index", tf::DT_INT32);
    probe.op("Reshape", "flat", {"conv", target}).attr("T", tf::DT_FLOAT);
    const ShapeMap input_ops = {{"image", {1, 224, 224, 3}}};
    EXPECT_EQ(get_output_shape(input_ops, probe.graph(), find_node(probe.graph(), "conv")), (Shape{1, 112, 112, 32}));
    ASSERT_FALSE(tf::infer_shapes(probe.graph(), input_ops).at("flat")[0].shape.fully_defined());
    EXPECT_EQ(get_output_shape(input_ops, probe.graph(), find_node(probe.graph(), "flat")), (Shape{112 * 112, 32}));
    EXPECT_THROW(get_output_shape({{"nobody", {1}}}, probe.graph(), find_node(probe.graph(), "conv")), Error);
}

struct PassCase {
    const char* pass;
    std::function<tf::GraphDef(const tf::GraphDef&, const ShapeMap&, const Names&, SplitInfo&)> split;
    int length;
    Names nodes;
};

// A filter of 10 output channels at 292 cache bytes each (3 x 3 x 16 x 2, aligned, and a bias
// value where a BiasAdd follows): a cache of 4 channels gives parts of 4, 4 and 2 channels.
TEST(SplitConv2D, ThePassesCutTheirChains) {
    const PassCase cases[] = {
        {"relu", split_conv2d_biasadd_relu, 3,
         {"x<-", "w_0<-", "c_split0<-x,w_0", "bw_0<-", "b_split0<-c_split0,bw_0", "r_split0<-b_split0", "w_1<-",
          "c_split1<-x,w_1", "bw_1<-", "b_split1<-c_split1,bw_1", "r_split1<-b_split1", "w_2<-", "c_split2<-x,w_2",
          "bw_2<-", "b_split2<-c_split2,bw_2", "r_split2<-b_split2", "r/concat/axis<-",
          "r<-r_split0,r_split1,r_split2,r/concat/axis"}},
        {"biasadd", split_conv2d_biasadd, 2,
         {"x<-", "w_0<-", "c_split0<-x,w_0", "bw_0<-", "b_split0<-c_split0,bw_0", "w_1<-", "c_split1<-x,w_1", "bw_1<-",
          "b_split1<-c_split1,bw_1", "w_2<-", "c_split2<-x,w_2", "bw_2<-", "b_split2<-c_split2,bw_2", "b/concat/axis<-",
          "b<-b_split0,b_split1,b_split2,b/concat/axis"}},
        {"conv", split_conv2d, 1,
         {"x<-", "w_0<-", "c_split0<-x,w_0", "w_1<-", "c_split1<-x,w_1", "w_2<-", "c_split2<-x,w_2", "c/concat/axis<-",
          "c<-c_split0,c_split1,c_split2,c/concat/axis"}},
    };
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.pass);
        const tf::GraphDef input = testing::with_records(conv_chain({3, 3, 16, 10}, c.length));
        SplitInfo split_info;
        split_info.conv_cache_size = c.length > 1 ? 4 * 292 : 4 * 288;
        split_info.matmul_ops = {"before", "c", "after"};
        const tf::GraphDef out = c.split(input, {{"x", {1, 8, 8, 16}}}, {}, split_info);
        EXPECT_EQ(summary(out), c.nodes);
        const std::string last = c.nodes.back().substr(0, 1);
        EXPECT_EQ(split_info.groups, (std::vector<Names>{{last + "_split0", last + "_split1", last + "_split2"}}));
        EXPECT_EQ(split_info.matmul_ops, (Names{"before", "c_split0", "c_split1", "c_split2", "after"}));
        EXPECT_EQ(values_shape(out, "w_2"), (Shape{3, 3, 16, 2}));
        EXPECT_EQ(values_from_const(find_node(out, last + "/concat/axis")).to_int64s(), std::vector<int64_t>{3});
        EXPECT_EQ(tf::get_attr_int(find_node(out, last), "N"), 3);
        testing::expect_records(out);
        expect_same_outputs(input, out, {{"x", {1, 8, 8, 16}}}, {last});
    }
}

TEST(SplitConv2D, ElementSizeAndJoinFollowTheConvolution) {
    // 144 bytes a channel with 8-bit weights, 288 with 16-bit ones: parts of 4 or of 2 channels.
    struct Case {
        const char* what;
        bool listed, matmul_compress, conv2d_compress;
        size_t parts;
    };
    const Case cases[] = {
        {"a fully-connected layer with 8-bit weights", true, true, false, 3},
        {"a fully-connected layer with 16-bit weights", true, false, true, 5},
        {"a convolution with 8-bit weights", false, false, true, 3},
        {"a convolution with 16-bit weights", false, true, false, 5},
    };
    for (const Case& c : cases) {
        SplitInfo split_info;
        split_info.conv_cache_size = 4 * 144;
        split_info.matmul_compress = c.matmul_compress;
        split_info.conv2d_compress = c.conv2d_compress;
        if (c.listed) split_info.matmul_ops = {"c"};
        split_conv2d(conv_chain({3, 3, 16, 10}, 1), {{"x", {1, 8, 8, 16}}}, {}, split_info);
        ASSERT_EQ(split_info.groups.size(), 1u) << c.what;
        EXPECT_EQ(split_info.groups[0].size(), c.parts) << c.what;
        EXPECT_EQ(split_info.matmul_ops.size(), c.listed ? c.parts : 0) << c.what;
    }

    // The join carries the chain's element type.
    tf::GraphDef half = conv_chain({3, 3, 16, 10}, 1);
    for (tf::NodeDef& node : *half.mutable_node()) {
        if (node.op() == "Const") {
            const tf::Tensor value = values_from_const(node);
            (*node.mutable_attr())["value"] = tf::attr_tensor(tf::Tensor::from_doubles(tf::DT_HALF, value.shape(), value.to_doubles()));
            (*node.mutable_attr())["dtype"] = tf::attr_type(tf::DT_HALF);
        } else {
            (*node.mutable_attr())[node.op() == "Placeholder" ? "dtype" : "T"] = tf::attr_type(tf::DT_HALF);
        }
    }
    SplitInfo split_info;
    split_info.conv_cache_size = 4 * 288;
    const tf::GraphDef out = split_conv2d(half, {{"x", {1, 8, 8, 16}}}, {}, split_info);
    EXPECT_EQ(tf::get_attr_type(find_node(out, "c"), "T"), tf::DT_HALF);
    EXPECT_EQ(values_from_const(find_node(out, "w_0")).dtype(), tf::DT_HALF);
    EXPECT_EQ(tf::get_attr_type(find_node(out, "w_0"), "dtype"), tf::DT_HALF);
}

TEST(SplitConv2D, ChainsLeftWholeAndFailures) {
    // b feeds two Relus; the filter of c2 is read through an Identity; c3's filter is shared.
    tf::GraphBuilder b;
    const auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 8, 8, 16});
    conv2d(b, "c", x, tf::golden::weights(b, "w", {3, 3, 16, 10}, 1));
    bias_add(b, "b", "c", tf::golden::weights(b, "bw", {10}, 2));
    b.op("Relu", "r", {"b"}).attr("T", tf::DT_FLOAT);
    b.op("Relu", "other", {"b"}).attr("T", tf::DT_FLOAT);
    const auto read = b.op("Identity", "w2/read", {tf::golden::weights(b, "w2", {3, 3, 16, 10}, 3)}).attr("T", tf::DT_FLOAT);
    conv2d(b, "c2", x, read);
    bias_add(b, "b2", "c2", tf::golden::weights(b, "bw2", {10}, 4));
    b.op("Relu", "r2", {"b2"}).attr("T", tf::DT_FLOAT);
    const auto shared = tf::golden::weights(b, "shared", {3, 3, 16, 10}, 5);
    conv2d(b, "c3", x, shared);
    conv2d(b, "c4", x, shared);
    const tf::GraphDef input = b.graph();

    SplitInfo split_info;
    split_info.conv_cache_size = 4 * 292;
    LogCapture log;
    EXPECT_EQ(summary(split_conv2d_biasadd_relu(input, {{"x", {1, 8, 8, 16}}}, {}, split_info)), summary(input));
    split_conv2d(input, {{"x", {1, 8, 8, 16}}}, {}, split_info);
    EXPECT_EQ(log.lines, (Names{"Not splitting 'r': 'b' (BiasAdd) also feeds other nodes",
                                "Not splitting 'other': 'b' (BiasAdd) also feeds other nodes",
                                "Didn't find expected conv Constant input to 'c2', or bias Constant input to 'b2', found "
                                "'w2/read' (Identity) and 'bw2' (Const) instead. Maybe because freeze_graph wasn't run first?",
                                "Didn't find expected conv Constant input to 'c2', found 'w2/read' (Identity) instead. "
                                "Maybe because freeze_graph wasn't run first?",
                                "Not splitting 'c3': 'shared' (Const) also feeds other nodes",
                                "Not splitting 'c4': 'shared' (Const) also feeds other nodes"}));
    // A lone convolution is no inner node: c is cut, whoever reads it.
    EXPECT_EQ(split_info.groups, (std::vector<Names>{{"c_split0", "c_split1", "c_split2"}}));

    // An inner node named as a model output is read by the caller.
    const tf::GraphDef chain = conv_chain({3, 3, 16, 10}, 3);
    EXPECT_EQ(summary(split_conv2d_biasadd_relu(chain, {{"x", {1, 8, 8, 16}}}, {"b"}, split_info)), summary(chain));

    // Not one output channel fits a command: an error, not a division by zero.
    SplitInfo budget;
    budget.conv_cache_size = 1 << 30;
    budget.split_cmd = true;
    tf::GraphBuilder wide;
    const auto image = wide.placeholder("x", tf::DT_FLOAT, Shape{1, 56, 56, 64});
    conv2d(wide, "c", image, tf::golden::weights(wide, "w", {1, 1, 64, 8}, 1));
    EXPECT_THROW(split_conv2d(wide.graph(), {{"x", {1, 56, 56, 64}}}, {}, budget), Error);

    tf::GraphDef twice = chain;
    *twice.add_node() = chain.node(0);
    EXPECT_THROW(split_conv2d(twice, {}, {}, split_info), ValueError);
    tf::GraphDef clash = chain;
    clash.add_node()->set_name("w_1");
    clash.mutable_node()->rbegin()->set_op("NoOp");
    try {
        split_conv2d_biasadd_relu(clash, {{"x", {1, 8, 8, 16}}}, {}, split_info);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] splitting Conv2D-BiasAdd-Relu chains would give two nodes the name w_1");
    }
}

}  // namespace
}  // namespace velkor::v122::graphpolish
