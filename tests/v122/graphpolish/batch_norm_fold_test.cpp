#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "graph_checks.h"
#include "velkor/common/error.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/tf/logging.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v122::graphpolish {
namespace {

// One convolution, optionally its bias add, and a batch norm read by a Relu; node names carry
// `prefix`: x, w, c, [b, ba], the four parameters, bn, r.
struct Chain {
    std::string prefix;
    std::string bn_type = "FusedBatchNorm";
    std::string conv_type = "Conv2D";
    bool bias_add = false;
    Shape filter = {1, 1, 1, 2};
    std::vector<double> w = {1.5, -2.0};
    std::vector<double> gamma = {2, 0.5}, beta = {1, -0.25}, mean = {5, 0.3}, var = {3, 1.5}, bias = {7, 0.1};
    std::optional<double> epsilon = 1.0;
    bool scale_after_normalization = true;
};

void add_chain(tf::GraphBuilder& b, const Chain& c) {
    const std::string& p = c.prefix;
    b.placeholder(p + "x", tf::DT_FLOAT, Shape{1, 2, 2, c.filter[2]});
    b.constant(p + "w", tf::DT_FLOAT, c.filter, c.w);
    b.op(c.conv_type, p + "c", {p + "x", p + "w"})
        .attr("T", tf::DT_FLOAT)
        .attr("strides", {1, 1, 1, 1})
        .attr("padding", "VALID")
        .attr("data_format", "NHWC");
    std::string data = p + "c";
    if (c.bias_add) {
        b.constant(p + "b", tf::DT_FLOAT, {static_cast<int64_t>(c.bias.size())}, c.bias);
        b.op("BiasAdd", p + "ba", {p + "c", p + "b"}).attr("T", tf::DT_FLOAT).attr("data_format", "NHWC");
        data = p + "ba";
    }
    const auto param = [&](const char* name, const std::vector<double>& v) {
        b.constant(p + name, tf::DT_FLOAT, {static_cast<int64_t>(v.size())}, v);
        return p + name;
    };
    const bool global = c.bn_type == "BatchNormWithGlobalNormalization";
    std::vector<std::string> inputs{data};
    if (global) {
        for (const auto& name : {param("mean", c.mean), param("var", c.var), param("beta", c.beta), param("gamma", c.gamma)})
            inputs.push_back(name);
    } else {
        for (const auto& name : {param("gamma", c.gamma), param("beta", c.beta), param("mean", c.mean), param("var", c.var)})
            inputs.push_back(name);
    }
    auto bn = b.op(c.bn_type, p + "bn", inputs).attr("T", tf::DT_FLOAT);
    if (global) bn.attr("scale_after_normalization", c.scale_after_normalization);
    else bn.attr("is_training", false).attr("data_format", "NHWC");
    if (c.epsilon) bn.attr(global ? "variance_epsilon" : "epsilon", *c.epsilon);
    b.op("Relu", p + "r", {p + "bn"}).attr("T", tf::DT_FLOAT);
}

tf::GraphDef chain_graph(const Chain& c) {
    tf::GraphBuilder b;
    add_chain(b, c);
    return b.graph();
}

tf::NodeDef& node(tf::GraphDef& g, const std::string& name) {
    for (auto& n : *g.mutable_node())
        if (n.name() == name) return n;
    throw std::runtime_error("no node " + name);
}

const tf::NodeDef& node(const tf::GraphDef& g, const std::string& name) { return testing::find_node(g, name); }

// "name:op<-in1,in2" per node, in order: a folded batch norm keeps its name, not its type.
std::vector<std::string> typed_summary(const tf::GraphDef& g) {
    std::vector<std::string> out;
    for (const auto& n : g.node()) {
        std::string line = n.name() + ":" + n.op() + "<-";
        for (int i = 0; i < n.input_size(); ++i) line += (i ? "," : "") + n.input(i);
        out.push_back(line);
    }
    return out;
}

std::vector<float> floats(const tf::GraphDef& g, const std::string& name) {
    const tf::Tensor value = values_from_const(node(g, name));
    return {value.view<float>().begin(), value.view<float>().end()};
}

// Collects the info log for the lifetime of the object.
struct InfoLog {
    std::vector<std::string> lines;
    tf::logging::ScopedSink sink{[this](const std::string& m) { lines.push_back(m); }};
};

// Runs `fold` with standard output captured.
template <typename F>
std::string printed(F&& fold) {
    ::testing::internal::CaptureStdout();
    try {
        fold();
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        throw;
    }
    return ::testing::internal::GetCapturedStdout();
}

// Both graphs compute the same fetched tensors from the same values fed to every placeholder.
void expect_same_outputs(const tf::GraphDef& before, const tf::GraphDef& after, const std::vector<std::string>& fetches) {
    ShapeMap inputs;
    for (const auto& n : before.node())
        if (n.op() == "Placeholder") inputs.emplace_back(n.name(), tf::get_attr_shape(n, "shape"));
    testing::expect_same_outputs(before, after, inputs, fetches);
}

const std::string kHyphens(40, '-');

TEST(BatchNormFold, FoldsIntoScaledWeightsAndANewBias) {
    Chain depthwise;
    depthwise.conv_type = "DepthwiseConv2dNative";
    depthwise.filter = {1, 1, 2, 2};  // 4 output channels: input channel times 2 plus multiplier index
    depthwise.w = {1, 2, 3, 4};
    depthwise.gamma = {1, 2, 3, 4};
    depthwise.beta = depthwise.mean = depthwise.var = {0, 0, 0, 0};
    Chain global;
    global.bn_type = "BatchNormWithGlobalNormalization";
    global.scale_after_normalization = false;
    Chain v3_bias;
    v3_bias.bn_type = "FusedBatchNormV3";
    v3_bias.bias_add = true;
    Chain no_epsilon;
    no_epsilon.epsilon.reset();  // the op's default, 0.0001, as the evaluator runs it
    no_epsilon.gamma = {1, 1};
    no_epsilon.beta = {0, 0};
    no_epsilon.mean = {1, 1};
    no_epsilon.var = {0.0099, 0.0099};

    const std::vector<std::string> direct_nodes = {"x:Placeholder<-", "r:Relu<-bn", "w:Const<-", "c:Conv2D<-x,w",
                                                   "c_bn_offset:Const<-", "bn:BiasAdd<-c,c_bn_offset"};
    struct Case {
        const char* what;
        Chain chain;
        std::vector<float> weights, offset;
        std::vector<std::string> nodes;
    };
    // Channel 0: gamma 2, variance 3, epsilon 1, mean 5, beta 1 gives the scale 1; behind a bias
    // of 7 the new bias is (7 - 5) * 1 + 1 = 3.
    const Case cases[] = {
        {"conv, batch norm", Chain{}, {1.5f, -0.6324555277824402f}, {-4.0f, -0.34486833214759827f}, direct_nodes},
        {"conv, bias add, batch norm v3", v3_bias, {1.5f, -0.6324555277824402f}, {3.0f, -0.313245564699173f},
         {"x:Placeholder<-", "b:Const<-", "r:Relu<-bn", "w:Const<-", "c:Conv2D<-x,w", "c_bn_offset:Const<-",
          "bn:BiasAdd<-c,c_bn_offset"}},
        {"depthwise: element (0, 0, 1, 1) takes scale 3", depthwise, {1, 4, 9, 16}, {0, 0, 0, 0},
         {"x:Placeholder<-", "r:Relu<-bn", "w:Const<-", "c:DepthwiseConv2dNative<-x,w", "c_bn_offset:Const<-",
          "bn:BiasAdd<-c,c_bn_offset"}},
        {"global normalization without gamma", global, {0.75f, -1.2649110555648804f}, {-1.5f, -0.43973666429519653f},
         direct_nodes},
        {"no epsilon attribute", no_epsilon, {15.0f, -20.0f}, {-10.0f, -10.0f}, direct_nodes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const tf::GraphDef input = chain_graph(c.chain);
        const tf::GraphDef before = input;
        tf::GraphDef folded;
        EXPECT_EQ(printed([&] { folded = fold_batch_norms(input, {}); }), "FUSED_BN_OPS:\nbn\n" + kHyphens + "\n");
        EXPECT_EQ(typed_summary(folded), c.nodes);
        EXPECT_EQ(floats(folded, "w"), c.weights);
        EXPECT_EQ(floats(folded, "c_bn_offset"), c.offset);
        EXPECT_EQ(tf::node_text(node(folded, "c")), tf::node_text(node(input, "c")));
        const tf::NodeDef& bias_add = node(folded, "bn");
        EXPECT_EQ(tf::get_attr_type(bias_add, "T"), tf::DT_FLOAT);
        EXPECT_EQ(tf::get_attr_string(bias_add, "data_format"), "NHWC");
        EXPECT_EQ(bias_add.attr_size(), 2);
        EXPECT_EQ(tf::serialize_graph_def(before), tf::serialize_graph_def(input));
        if (tf::has_kernel(c.chain.bn_type)) expect_same_outputs(input, folded, {"r"});
    }
}

// The offsets a fold makes are told from the graph's own nodes by their names, as a scale file
// written with FUSE_BN is told by its records.
TEST(BatchNormFold, TheOffsetsItMakesAreKnownByTheirNames) {
    const tf::GraphDef input = chain_graph(Chain{});
    tf::GraphDef folded;
    printed([&] { folded = fold_batch_norms(input, {}); });
    std::vector<std::string> offsets;
    for (const tf::NodeDef& n : folded.node())
        if (is_folded_bn_offset(n.name())) offsets.push_back(n.name());
    EXPECT_EQ(offsets, std::vector<std::string>{"c_bn_offset"});
    for (const char* name : {"conv_bn_offset_2", "a/b_bn_offset"}) EXPECT_TRUE(is_folded_bn_offset(name)) << name;
    for (const char* name : {"_bn_offset", "c_bn_offset_", "c_bn_offsets", "c_bn_offset_x", "bn"})
        EXPECT_FALSE(is_folded_bn_offset(name)) << name;
}

TEST(BatchNormFold, BatchNormsThatDoNotFitStayWithTheirReason) {
    const auto with = [](Chain c, const std::function<void(tf::GraphDef&)>& edit) {
        tf::GraphDef g = chain_graph(c);
        edit(g);
        return g;
    };
    Chain bias;
    bias.bias_add = true;
    Chain wide_bias = bias;
    wide_bias.bias = {1, 2, 3};
    Chain depthwise;
    depthwise.conv_type = "DepthwiseConv2dNative";
    depthwise.filter = {3, 3, 4, 2};
    depthwise.w = {1};
    depthwise.gamma = depthwise.beta = depthwise.var = {1, 1, 1, 1, 1, 1, 1, 1};
    depthwise.mean = {1, 1, 1, 1};
    // Input 1 of `consumer` comes through a new Identity "<source>_id".
    const auto through_identity = [](const std::string& consumer, const std::string& source) {
        return [=](tf::GraphDef& g) {
            tf::NodeDef* id = g.add_node();
            id->set_name(source + "_id");
            id->set_op("Identity");
            id->add_input(source);
            node(g, consumer).set_input(1, id->name());
        };
    };
    const auto mean_of = [](const Shape& shape) {
        return [shape](tf::GraphDef& g) {
            (*node(g, "mean").mutable_attr())["value"] =
                tf::attr_tensor(tf::Tensor::from_doubles(tf::DT_FLOAT, shape, {5}));
        };
    };
    const auto gamma_fed = [](tf::GraphDef& g) { node(g, "gamma").set_op("Placeholder"); };
    const auto as_matmul = [](tf::GraphDef& g) { node(g, "c").set_op("MatMul"); };

    struct Case {
        const char* what;
        tf::GraphDef graph;
        bool through_bias_add;  // which pass
        std::vector<std::string> exclude;
        std::string reason;  // the info log, empty for none
    };
    tf::GraphDef identity_graph = with(Chain{}, through_identity("c", "w"));
    tf::GraphDef identity_bias_graph = with(bias, through_identity("ba", "b"));
    tf::GraphDef gamma_graph = with(Chain{}, gamma_fed);
    const std::string not_frozen = " instead. Maybe because freeze_graph wasn't run first?";
    const Case cases[] = {
        {"excluded", chain_graph(Chain{}), false, {"bn"}, ""},
        {"fed by a MatMul", with(Chain{}, as_matmul), false, {},
         "Didn't find expected Conv2D or DepthwiseConv2dNative input to 'bn'"},
        {"filter through an Identity", identity_graph, false, {},
         "Didn't find expected conv Constant input to 'c', found " + tf::node_text(node(identity_graph, "w_id")) +
             not_frozen},
        {"mean of 3 for 2 channels", with(Chain{}, mean_of({3})), false, {},
         "Incorrect shape for mean, found (3,), expected (2,), for node bn"},
        {"mean of shape 1x2", with(Chain{}, mean_of({1, 2})), false, {},
         "Incorrect shape for mean, found (1, 2), expected (2,), for node bn"},
        {"scalar mean", with(Chain{}, mean_of({})), false, {}, "Incorrect shape for mean, found (), expected (2,), for node bn"},
        {"depthwise 3x3x4x2 has 8 channels", chain_graph(depthwise), false, {},
         "Incorrect shape for mean, found (4,), expected (8,), for node bn"},
        {"gamma fed at run time", gamma_graph, false, {},
         "Didn't find expected gamma Constant input to 'bn', found " + tf::node_text(node(gamma_graph, "gamma")) +
             not_frozen},
        {"no bias add before the batch norm", chain_graph(Chain{}), true, {}, "Didn't find expected BiasAdd input to 'bn'"},
        {"bias add of a MatMul", with(bias, as_matmul), true, {},
         "Didn't find expected Conv2D or DepthwiseConv2dNative input to 'bn'"},
        {"bias through an Identity", identity_bias_graph, true, {},
         "Didn't find expected conv biasadd Constant input to 'ba', found " +
             tf::node_text(node(identity_bias_graph, "b_id")) + not_frozen},
        {"bias of 3 for 2 channels", chain_graph(wide_bias), true, {},
         "Incorrect shape for conv biasadd, found (3,), expected (2,), for node bn"},
        {"excluded behind a bias add", chain_graph(bias), true, {"bn"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InfoLog log;
        FoldedGraph folded;
        const std::string out = printed([&] {
            folded = c.through_bias_add ? _fold_conv2d_biasadd_batch_norms(c.graph, c.exclude)
                                        : _fold_conv2d_batch_norms(c.graph, c.exclude);
        });
        EXPECT_EQ(out, "");
        EXPECT_EQ(typed_summary(folded.graph_def), typed_summary(c.graph));
        EXPECT_TRUE(folded.fused_bn_ops.empty());
        EXPECT_EQ(log.lines, c.reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reason});
    }
}

// A fold never changes what another node or a configured output reads: it refuses, or scales a
// copy, and says so.
TEST(BatchNormFold, NodesOthersAlsoReadAreLeftAsTheyAre) {
    const auto with = [](Chain c, const std::function<void(tf::GraphBuilder&)>& extra) {
        tf::GraphBuilder b;
        add_chain(b, c);
        extra(b);
        return b.graph();
    };
    Chain bias;
    bias.bias_add = true;
    struct Case {
        const char* what;
        tf::GraphDef graph;
        std::string printed;
        std::vector<std::string> fetches;
        std::vector<std::string> outputs = {};
    };
    const Case cases[] = {
        {"convolution a configured output", chain_graph(Chain{}),
         "[INFO] bn is not folded: its convolution c is also read by OUTPUT_OPS\n", {"r", "c"}, {"r", "c"}},
        {"filter a configured output", chain_graph(Chain{}),
         "[INFO] bn is folded into a copy of the filter w named c_bn_weights: OUTPUT_OPS also reads it\nFUSED_BN_OPS:\nbn\n" +
             kHyphens + "\n",
         {"r", "w"}, {"w"}},
        {"convolution also read", with(Chain{}, [](auto& b) { b.op("Relu", "other", {"c"}); }),
         "[INFO] bn is not folded: its convolution c is also read by other\n", {"r", "other"}},
        {"convolution behind a bias add also read", with(bias, [](auto& b) { b.op("Relu", "other", {"c"}); }),
         "[INFO] bn is not folded: its convolution c is also read by other\n", {"r", "other"}},
        {"bias add also read", with(bias, [](auto& b) { b.op("Relu", "other", {"ba"}); }),
         "[INFO] bn is not folded: its bias add ba is also read by other\n", {"r", "other"}},
        {"another output of the batch norm read", with(Chain{}, [](auto& b) { b.op("Identity", "stats", {"bn:1"}); }),
         "[INFO] bn is not folded: stats reads its output bn:1, which the folded form does not have\n", {"r", "stats"}},
        {"filter shared with another convolution",
         with(Chain{},
              [](auto& b) {
                  b.op("Conv2D", "c2", {"x", "w"}).attr("T", tf::DT_FLOAT).attr("strides", {1, 1, 1, 1}).attr("padding", "VALID");
              }),
         "[INFO] bn is folded into a copy of the filter w named c_bn_weights: c2 also reads it\nFUSED_BN_OPS:\nbn\n" +
             kHyphens + "\n",
         {"r", "c2"}},
        {"mean constant also read", with(Chain{}, [](auto& b) { b.op("Relu", "other", {"mean"}); }),
         "FUSED_BN_OPS:\nbn\n" + kHyphens + "\n", {"r", "other"}},
    };
    InfoLog log;  // the other pass's reasons, not checked here
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tf::GraphDef folded;
        EXPECT_EQ(printed([&] { folded = fold_batch_norms(c.graph, {}, c.outputs); }), c.printed);
        expect_same_outputs(c.graph, folded, c.fetches);
    }

    // Two convolutions share a filter and each feeds a batch norm: both fold into copies, and
    // the original filter, which nothing reads any more, goes.
    tf::GraphBuilder b;
    Chain second;
    second.prefix = "q/";
    add_chain(b, Chain{});
    add_chain(b, second);
    node(b.mutable_graph(), "q/c").set_input(1, "w");
    const tf::GraphDef shared = b.graph();
    tf::GraphDef folded;
    const std::string out = printed([&] { folded = fold_batch_norms(shared, {}); });
    EXPECT_NE(out.find("FUSED_BN_OPS:\nbn\nq/bn\n"), std::string::npos) << out;
    std::vector<std::string> names;
    for (const auto& n : folded.node()) names.push_back(n.name());
    EXPECT_EQ(std::count(names.begin(), names.end(), "w"), 0);
    EXPECT_EQ(node(folded, "q/c").input(1), "q/c_bn_weights");
    expect_same_outputs(shared, folded, {"r", "q/r"});
}

TEST(BatchNormFold, PrintsTheFoldedNamesOfTheFirstPassFirst) {
    Chain behind_bias;
    behind_bias.prefix = "p/";
    behind_bias.bias_add = true;
    Chain q, s;
    q.prefix = "q/";
    s.prefix = "s/";
    Chain stays;  // behind a MatMul, for both passes
    stays.prefix = "m/";
    tf::GraphBuilder b;
    for (const Chain& c : {behind_bias, q, s, stays}) add_chain(b, c);
    node(b.mutable_graph(), "m/c").set_op("MatMul");
    const tf::GraphDef graph = b.graph();
    // The first pass's reason for p/bn is not logged: the second pass folds it.
    const std::vector<std::string> reasons = {"Didn't find expected Conv2D or DepthwiseConv2dNative input to 'm/bn'",
                                              "Didn't find expected BiasAdd input to 'm/bn'"};

    struct Case {
        std::vector<std::string> exclude;
        std::string printed;
    };
    const Case cases[] = {
        {{}, "FUSED_BN_OPS:\nq/bn\ns/bn\np/bn\n" + kHyphens + "\n"},
        {{"q/bn", "p/bn", "s/b"}, "FUSED_BN_OPS:\ns/bn\n" + kHyphens + "\n"},
        {{"q/bn", "s/bn"}, "FUSED_BN_OPS:\np/bn\n" + kHyphens + "\n"},
        {{"q/bn", "s/bn", "p/bn"}, ""},
    };
    for (const auto& c : cases) {
        tf::GraphDef folded;
        InfoLog log;
        EXPECT_EQ(printed([&] { folded = fold_batch_norms(graph, c.exclude); }), c.printed);
        EXPECT_EQ(log.lines, reasons);
        for (const auto& n : folded.node())
            if (n.op() == "FusedBatchNorm" && n.name() != "m/bn") {
                EXPECT_NE(std::find(c.exclude.begin(), c.exclude.end(), n.name()), c.exclude.end());
            }
        expect_same_outputs(graph, folded, {"p/r", "q/r", "s/r"});
    }

    // Without batch norms: a copy of the nodes, nothing else, nothing printed.
    tf::GraphBuilder plain_builder;
    plain_builder.placeholder("x", tf::DT_FLOAT, Shape{1, 2, 2, 1});
    plain_builder.constant("w", tf::DT_FLOAT, {1, 1, 1, 2}, {1, 2});
    plain_builder.op("Conv2D", "c", {"x", "w"}).attr("strides", {1, 1, 1, 1}).attr("padding", "VALID");
    tf::GraphDef plain = plain_builder.graph();
    plain.mutable_versions()->set_producer(27);
    tf::GraphDef folded;
    EXPECT_EQ(printed([&] { folded = fold_batch_norms(plain, {}); }), "");
    EXPECT_FALSE(folded.has_versions());
    EXPECT_EQ(typed_summary(folded), typed_summary(plain));
}

TEST(BatchNormFold, MalformedGraphsAreErrors) {
    tf::GraphDef duplicate = chain_graph(Chain{});
    *duplicate.add_node() = node(duplicate, "w");
    tf::GraphDef missing = chain_graph(Chain{});
    node(missing, "bn").set_input(3, "nope:0");
    Chain negative;
    negative.var = {-2, 1};

    const std::pair<tf::GraphDef, std::string> cases[] = {
        {duplicate, "[ERROR] Duplicate node names detected for w"},
        {missing, "[ERROR] No node named 'nope:0' found in map."},
        {chain_graph(negative), "[ERROR] bn: variance plus epsilon is negative in channel 0"},
    };
    for (const auto& c : cases) {
        const auto& [graph, message] = c;
        try {
            printed([&] { fold_batch_norms(c.first, {}); });
            ADD_FAILURE() << message;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }

    tf::NodeDef in;
    in.set_name("in");
    for (const char* op : {"Placeholder", "const"}) {
        in.set_op(op);
        try {
            values_from_const(in);
            ADD_FAILURE() << op;
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "[ERROR] Node named 'in' should be a Const op for values_from_const.");
        }
    }
}

}  // namespace
}  // namespace velkor::v122::graphpolish
