// Concatenation, slicing, splitting, layout and view ops through `velkor run`: each graph
// compiles, and every tensor of its op dump has the shape the reference evaluator gives it.
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/scale_rows.h"
#include "support/small_models.h"
#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph_builder.h"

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

// A graph of data moves: the inputs it is compiled from, its outputs, the Split outputs it reads
// beyond port 0 (as "node:port"), and an op type the op dump must show.
struct DataMoveCase {
    const char* what;
    ModelBuilder build;
    std::vector<std::pair<std::string, Shape>> inputs;
    std::vector<std::string> outputs;
    std::vector<std::string> ports = {};
    const char* dumped_type = nullptr;
};

// Compiles `c`'s graph with every tensor in int16 and checks each node's (and port's) shape in
// the op dump against the evaluator's. Returns what the compile printed.
std::string compile_and_compare(const DataMoveCase& c) {
    TempDir dir;
    GraphBuilder graph;
    c.build(graph);
    graph.write((dir / "model.pb").string());
    std::vector<ScaleRow> scales;
    for (const auto& node : graph.graph().node()) scales.push_back({node.name(), 1.0 / 256, 128.0, v180::numkit::Format::Int16});
    for (const auto& port : c.ports) scales.push_back({port, 1.0 / 256, 128.0, v180::numkit::Format::Int16});
    write_scale_rows(dir, scales);
    std::string inputs = "INPUT_OPS:\n", outputs = "OUTPUT_OPS: [";
    for (const auto& [name, shape] : c.inputs) inputs += "  " + name + ": " + shape_text(shape) + "\n";
    for (const auto& name : c.outputs) outputs += (outputs.back() == '[' ? "" : ", ") + name;
    dir.write("cfg.yaml", "MODEL_FILE: model.pb\nSCALE_FILE: scales.json\nOUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n"
                          "VERBOSE: true\n" + inputs + outputs + "]\n");
    const auto result = run_velkor("run -c cfg.yaml", dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("Compile OK."), std::string::npos);

    FeedList feeds;
    for (const auto& [name, shape] : c.inputs)
        feeds.emplace_back(name, Tensor::from_doubles(DT_FLOAT, shape, std::vector<double>(static_cast<size_t>(num_elements(shape)), 0.5)));
    std::vector<std::string> fetches;
    for (const auto& node : graph.graph().node())
        if (node.op() != "Const") fetches.push_back(node.name());
    fetches.insert(fetches.end(), c.ports.begin(), c.ports.end());
    Evaluator evaluator(graph.graph());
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

TEST(DataMove, EveryTensorHasTheEvaluatorsShape) {
    const DataMoveCase cases[] = {
        {"concat of two inputs",
         [](GraphBuilder& b) {
             auto x = b.placeholder("x", DT_FLOAT, Shape{1, 4, 4, 3});
             auto y = b.placeholder("y", DT_FLOAT, Shape{1, 4, 4, 5});
             auto axis = b.constant("axis", DT_INT32, {}, {3});
             float_op(b, "ConcatV2", "cat", {x, y, axis}).attr("N", 2).attr("Tidx", DT_INT32);
         },
         {{"x", {1, 4, 4, 3}}, {"y", {1, 4, 4, 5}}}, {"cat"}, {}, "type:  ConcatV2"},
        {"strided slices with masks",
         [](GraphBuilder& b) {
             auto x = b.placeholder("x", DT_FLOAT, Shape{1, 8, 8, 4});
             // Rows 2 to 5, every other dimension whole through its masks: a view.
             float_op(b, "StridedSlice", "rows", {x, ints(b, "b1", {0, 2, 0, 0}), ints(b, "e1", {0, 6, 0, 0}), ints(b, "s1", {1, 1, 1, 1})})
                 .attr("Index", DT_INT32).attr("begin_mask", 13).attr("end_mask", 13)
                 .attr("ellipsis_mask", 0).attr("new_axis_mask", 0).attr("shrink_axis_mask", 0);
             // Channel 1 of every position, its axis shrunk away: a copy.
             float_op(b, "StridedSlice", "channel", {x, ints(b, "b2", {0, 1}), ints(b, "e2", {0, 2}), ints(b, "s2", {1, 1})})
                 .attr("Index", DT_INT32).attr("begin_mask", 0).attr("end_mask", 0)
                 .attr("ellipsis_mask", 1).attr("new_axis_mask", 0).attr("shrink_axis_mask", 2);
         },
         {{"x", {1, 8, 8, 4}}}, {"rows", "channel"}},
        {"split into three",
         [](GraphBuilder& b) {
             auto x = b.placeholder("x", DT_FLOAT, Shape{1, 4, 6, 3});
             auto axis = b.constant("axis", DT_INT32, {}, {2});
             auto s = float_op(b, "Split", "s", {axis, x}).attr("num_split", 3);
             for (int port = 0; port < 3; ++port) float_op(b, "Identity", "o" + std::to_string(port), {s.output(port)});
         },
         {{"x", {1, 4, 6, 3}}}, {"o0", "o1", "o2"}, {"s:1", "s:2"}},
        {"transpose NHWC to NCHW",
         [](GraphBuilder& b) {
             auto x = b.placeholder("x", DT_FLOAT, Shape{1, 4, 5, 3});
             float_op(b, "Transpose", "nchw", {x, ints(b, "perm", {0, 3, 1, 2})}).attr("Tperm", DT_INT32);
         },
         {{"x", {1, 4, 5, 3}}}, {"nchw"}, {}, "type:  Transpose"},
        {"pad",
         [](GraphBuilder& b) {
             auto x = b.placeholder("x", DT_FLOAT, Shape{1, 4, 4, 3});
             auto pads = b.constant("pads", DT_INT32, {4, 2}, {0, 0, 1, 1, 2, 2, 0, 0});
             float_op(b, "Pad", "padded", {x, pads}).attr("Tpaddings", DT_INT32);
         },
         {{"x", {1, 4, 4, 3}}}, {"padded"}},
        {"reshape and squeeze",
         [](GraphBuilder& b) {
             auto x = b.placeholder("x", DT_FLOAT, Shape{1, 4, 4, 2});
             auto r = float_op(b, "Reshape", "flat", {x, ints(b, "target", {1, -1, 1})}).attr("Tshape", DT_INT32);
             float_op(b, "Squeeze", "squeezed", {r}).attr("squeeze_dims", {2});
         },
         {{"x", {1, 4, 4, 2}}}, {"squeezed"}},
    };
    for (const DataMoveCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = compile_and_compare(c);
        if (c.dumped_type) {
            EXPECT_NE(out.find(c.dumped_type), std::string::npos);
        }
    }
}

// The real CNN_S: its Reshape between the convolutions and the fully-connected layers compiles
// as a view, with the evaluator's shape. The whole model stops at the first op of a family not
// built yet, past the Reshape.
TEST(DataMove, RealModelReshape) {
    const auto models = models_dir();
    if (models.empty()) GTEST_SKIP() << "no models folder";
    const std::string model = model_path("CNN_S.pb").string();
    Evaluator evaluator(read_graph_def(model));
    const FeedList feed{{"Reshape_1", Tensor::from_doubles(DT_FLOAT, {1, 49, 10, 1}, std::vector<double>(490, 0.25))}};
    const auto values = evaluator.run(feed, std::vector<std::string>{"Relu_1", "Reshape_2"});
    const Shape relu = values[0].shape();

    TempDir dir;
    dir.write("cfg.yaml", "MODEL_FILE: " + model + "\nINPUT_OPS: {Relu_1: " + shape_text(relu) +
                              "}\nOUTPUT_OPS: [Reshape_2]\nOUTPUT_FILE: out.bin\nOUTPUT_TYPE: raw\nVERBOSE: true\n");
    write_scale_rows(dir, {{"Relu_1", 1.0 / 256, 128.0, v180::numkit::Format::Int16},
                           {"Reshape_2", 1.0 / 256, 128.0, v180::numkit::Format::Int16}});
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
