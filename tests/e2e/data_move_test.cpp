// Concatenation, slicing, splitting, layout and view ops through `velkor run`: each graph
// compiles, and every tensor of its op dump has the shape the reference evaluator gives it.
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/v180/ops.h"

namespace velkor::testing {
namespace {

using namespace velkor::tf;

// Op name -> the shapes the op dump shows for it (a Split and its port 0 share one name, and
// so do an output and its conversion).
std::multimap<std::string, std::string> dump_shapes(const std::string& output) {
    std::multimap<std::string, std::string> shapes;
    static const std::regex block(R"(name: \d+ +(\S+)  ref_mode: \d\n[^\n]*\nshape: (\[[^\]]*\]|None) )");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), block); it != std::sregex_iterator(); ++it)
        shapes.emplace((*it)[1].str(), (*it)[2].str());
    return shapes;
}

struct Model {
    GraphBuilder graph;
    std::vector<std::pair<std::string, Shape>> inputs;
    std::vector<std::string> outputs;
    // Split outputs read beyond port 0, as "node:port".
    std::vector<std::string> ports;
};

// Compiles `model` with every tensor in int16 and checks each node's (and port's) shape in the
// op dump against the evaluator's. Returns what the compile printed.
std::string compile_and_compare(Model& model) {
    TempDir dir;
    model.graph.write((dir / "model.pb").string());
    std::vector<v180::numkit::ScaleRecord> records;
    int64_t id = 0;
    for (const auto& node : model.graph.graph().node()) records.push_back({node.name(), id++, 1.0 / 256, 128.0, v180::numkit::Format::Int16});
    for (const auto& port : model.ports) records.push_back({port, id++, 1.0 / 256, 128.0, v180::numkit::Format::Int16});
    v180::ops::write_scale_file((dir / "scales.json").string(), records);
    std::string inputs = "INPUT_OPS:\n", outputs = "OUTPUT_OPS: [";
    for (const auto& [name, shape] : model.inputs) inputs += "  " + name + ": " + shape_text(shape) + "\n";
    for (const auto& name : model.outputs) outputs += (outputs.back() == '[' ? "" : ", ") + name;
    dir.write("cfg.yaml", "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nOUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n"
                          "VERBOSE: true\n" + inputs + outputs + "]\n");
    const auto result = run_velkor("run -c cfg.yaml", dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("Compile OK."), std::string::npos);

    FeedList feeds;
    for (const auto& [name, shape] : model.inputs)
        feeds.emplace_back(name, Tensor::from_doubles(DT_FLOAT, shape, std::vector<double>(static_cast<size_t>(num_elements(shape)), 0.5)));
    std::vector<std::string> fetches;
    for (const auto& node : model.graph.graph().node())
        if (node.op() != "Const") fetches.push_back(node.name());
    fetches.insert(fetches.end(), model.ports.begin(), model.ports.end());
    Evaluator evaluator(model.graph.graph());
    const std::vector<Tensor> values = evaluator.run(feeds, fetches);
    const auto shapes = dump_shapes(result.output);
    for (size_t i = 0; i < fetches.size(); ++i) {
        const std::string expected = shape_text(values[i].shape());
        const auto [first, last] = shapes.equal_range(fetches[i]);
        std::set<std::string> seen;
        for (auto it = first; it != last; ++it) seen.insert(it->second);
        EXPECT_TRUE(seen.count(expected)) << fetches[i] << ": the evaluator gives " << expected << ", the dump "
                                          << (seen.empty() ? "has no such op" : *seen.begin());
    }
    return result.output;
}

NodeBuilder ints(GraphBuilder& b, const std::string& name, const std::vector<double>& values) {
    return b.constant(name, DT_INT32, {static_cast<int64_t>(values.size())}, values);
}

TEST(DataMove, ConcatOfTwoInputs) {
    Model m;
    auto x = m.graph.placeholder("x", DT_FLOAT, Shape{1, 4, 4, 3});
    auto y = m.graph.placeholder("y", DT_FLOAT, Shape{1, 4, 4, 5});
    auto axis = m.graph.constant("axis", DT_INT32, {}, {3});
    m.graph.op("ConcatV2", "cat", {x, y, axis}).attr("T", DT_FLOAT).attr("N", 2).attr("Tidx", DT_INT32);
    m.inputs = {{"x", {1, 4, 4, 3}}, {"y", {1, 4, 4, 5}}};
    m.outputs = {"cat"};
    const std::string out = compile_and_compare(m);
    EXPECT_NE(out.find("type:  ConcatV2"), std::string::npos);
}

TEST(DataMove, StridedSlicesWithMasks) {
    Model m;
    auto x = m.graph.placeholder("x", DT_FLOAT, Shape{1, 8, 8, 4});
    // Rows 2 to 5, every other dimension whole through its masks: a view.
    m.graph.op("StridedSlice", "rows", {x, ints(m.graph, "b1", {0, 2, 0, 0}), ints(m.graph, "e1", {0, 6, 0, 0}), ints(m.graph, "s1", {1, 1, 1, 1})})
        .attr("T", DT_FLOAT).attr("Index", DT_INT32).attr("begin_mask", 13).attr("end_mask", 13)
        .attr("ellipsis_mask", 0).attr("new_axis_mask", 0).attr("shrink_axis_mask", 0);
    // Channel 1 of every position, its axis shrunk away: a copy.
    m.graph.op("StridedSlice", "channel", {x, ints(m.graph, "b2", {0, 1}), ints(m.graph, "e2", {0, 2}), ints(m.graph, "s2", {1, 1})})
        .attr("T", DT_FLOAT).attr("Index", DT_INT32).attr("begin_mask", 0).attr("end_mask", 0)
        .attr("ellipsis_mask", 1).attr("new_axis_mask", 0).attr("shrink_axis_mask", 2);
    m.inputs = {{"x", {1, 8, 8, 4}}};
    m.outputs = {"rows", "channel"};
    compile_and_compare(m);
}

TEST(DataMove, SplitIntoThree) {
    Model m;
    auto x = m.graph.placeholder("x", DT_FLOAT, Shape{1, 4, 6, 3});
    auto axis = m.graph.constant("axis", DT_INT32, {}, {2});
    auto s = m.graph.op("Split", "s", {axis, x}).attr("T", DT_FLOAT).attr("num_split", 3);
    m.graph.op("Identity", "o0", {s.output(0)}).attr("T", DT_FLOAT);
    m.graph.op("Identity", "o1", {s.output(1)}).attr("T", DT_FLOAT);
    m.graph.op("Identity", "o2", {s.output(2)}).attr("T", DT_FLOAT);
    m.inputs = {{"x", {1, 4, 6, 3}}};
    m.outputs = {"o0", "o1", "o2"};
    m.ports = {"s:1", "s:2"};
    compile_and_compare(m);
}

TEST(DataMove, TransposeNhwcToNchw) {
    Model m;
    auto x = m.graph.placeholder("x", DT_FLOAT, Shape{1, 4, 5, 3});
    m.graph.op("Transpose", "nchw", {x, ints(m.graph, "perm", {0, 3, 1, 2})}).attr("T", DT_FLOAT).attr("Tperm", DT_INT32);
    m.inputs = {{"x", {1, 4, 5, 3}}};
    m.outputs = {"nchw"};
    const std::string out = compile_and_compare(m);
    EXPECT_NE(out.find("type:  Transpose"), std::string::npos);
}

TEST(DataMove, Pad) {
    Model m;
    auto x = m.graph.placeholder("x", DT_FLOAT, Shape{1, 4, 4, 3});
    auto pads = m.graph.constant("pads", DT_INT32, {4, 2}, {0, 0, 1, 1, 2, 2, 0, 0});
    m.graph.op("Pad", "padded", {x, pads}).attr("T", DT_FLOAT).attr("Tpaddings", DT_INT32);
    m.inputs = {{"x", {1, 4, 4, 3}}};
    m.outputs = {"padded"};
    compile_and_compare(m);
}

TEST(DataMove, ReshapeAndSqueeze) {
    Model m;
    auto x = m.graph.placeholder("x", DT_FLOAT, Shape{1, 4, 4, 2});
    auto r = m.graph.op("Reshape", "flat", {x, ints(m.graph, "target", {1, -1, 1})}).attr("T", DT_FLOAT).attr("Tshape", DT_INT32);
    m.graph.op("Squeeze", "squeezed", {r}).attr("T", DT_FLOAT).attr("squeeze_dims", {2});
    m.inputs = {{"x", {1, 4, 4, 2}}};
    m.outputs = {"squeezed"};
    compile_and_compare(m);
}

// The real CNN_S: its Reshape between the convolutions and the fully-connected layers compiles
// as a view, with the evaluator's shape. The whole model stops at the first op of a family not
// built yet, past the Reshape.
TEST(DataMove, RealModelReshape) {
    const auto models = models_dir();
    if (models.empty()) GTEST_SKIP() << "no models folder";
    const std::string model = (models / "CNN_S.pb").string();
    Evaluator evaluator(read_graph_def(model));
    const FeedList feed{{"Reshape_1", Tensor::from_doubles(DT_FLOAT, {1, 49, 10, 1}, std::vector<double>(490, 0.25))}};
    const auto values = evaluator.run(feed, std::vector<std::string>{"Relu_1", "Reshape_2"});
    const Shape relu = values[0].shape();

    TempDir dir;
    dir.write("cfg.yaml", "MODEL_FILE: " + model + "\nINPUT_OPS: {Relu_1: " + shape_text(relu) +
                              "}\nOUTPUT_OPS: [Reshape_2]\nOUTPUT_FILE: out.bin\nOUTPUT_TYPE: raw\nVERBOSE: true\n");
    std::vector<v180::numkit::ScaleRecord> records{{"Relu_1", 0, 1.0 / 256, 128.0, v180::numkit::Format::Int16},
                                                   {"Reshape_2", 1, 1.0 / 256, 128.0, v180::numkit::Format::Int16}};
    v180::ops::write_scale_file((dir / "scales.json").string(), records);
    const auto result = run_velkor("run -c cfg.yaml", dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const auto shapes = dump_shapes(result.output);
    const auto reshape = shapes.find("Reshape_2");
    ASSERT_NE(reshape, shapes.end());
    EXPECT_EQ(reshape->second, shape_text(values[1].shape()));

    dir.write("whole.yaml", "MODEL_FILE: " + model + "\nINPUT_OPS: {Reshape_1: [1, 49, 10, 1]}\n"
                                "OUTPUT_OPS: [add_4]\nOUTPUT_FILE: out.bin\n");
    const auto whole = run_velkor("run -c whole.yaml", dir.path());
    EXPECT_EQ(whole.exit_code, 1);
    EXPECT_EQ(whole.output.find("Reshape_2"), std::string::npos) << whole.output;
    EXPECT_NE(whole.output.find("[ERROR] Conv2D (Conv2D) needs the scale of its data Reshape_1: "), std::string::npos)
        << whole.output;
}

}  // namespace
}  // namespace velkor::testing
