#include <limits>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velkor/tf/evaluator.h"
#include "velkor/tf/graph_builder.h"
#include "velkor/tf/transforms.h"

namespace velkor::tf {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

std::vector<std::string> names(const GraphDef& graph) {
    std::vector<std::string> out;
    for (const NodeDef& node : graph.node()) out.push_back(node.name());
    return out;
}

// A front end the evaluator cannot run feeds the model proper, which starts at "features".
GraphBuilder front_end_graph() {
    GraphBuilder b;
    b.placeholder("wav", DT_STRING);
    b.op("DecodeWav", "decoded", {"wav"});
    b.op("Mfcc", "mfcc", {"decoded"});
    b.constant("shape", DT_INT32, {4}, {1, 2, 2, 1});
    b.op("Reshape", "features", {"mfcc", "shape"}).attr("T", DT_FLOAT);
    b.constant("w", DT_FLOAT, {1, 1, 1, 2}, {2, -1});
    b.op("Identity", "w/read", {"w"}).attr("T", DT_FLOAT);
    b.op("Conv2D", "conv", {"features", "w/read"}).attr("T", DT_FLOAT).attr("strides", {1, 1, 1, 1}).attr("padding", "SAME");
    b.op("Relu", "out", {"conv"}).attr("T", DT_FLOAT);
    b.op("Sigmoid", "side_branch", {"conv"}).attr("T", DT_FLOAT);
    return b;
}

TEST(StripUnusedNodes, TurnsInputsIntoPlaceholdersAndDropsWhatFedThem) {
    GraphDef graph = front_end_graph().graph();
    graph.mutable_versions()->set_producer(27);
    const GraphDef stripped = strip_unused_nodes(graph, {"features"}, {"out"}, {{"features", {1, 2, 2, 1}}});
    EXPECT_THAT(names(stripped), ElementsAre("features", "w", "w/read", "conv", "out"));
    const NodeDef& input = stripped.node(0);
    EXPECT_EQ(input.op(), "Placeholder");
    EXPECT_EQ(input.input_size(), 0);
    EXPECT_EQ(get_attr_type(input, "dtype"), DT_FLOAT);
    EXPECT_THAT(get_attr_shape(input, "shape"), ElementsAre(1, 2, 2, 1));
    EXPECT_EQ(stripped.versions().producer(), 27);

    // The node's own output type wins over float; without a shape the placeholder has none.
    GraphBuilder ints;
    ints.constant("c", DT_INT32, {2}, {1, 2});
    ints.op("Identity", "i", {"c"}).attr("T", DT_INT32);
    ints.op("Neg", "n", {"i"}).attr("T", DT_INT32);
    const GraphDef int_input = strip_unused_nodes(ints.graph(), {"i:0"}, {"n"});
    EXPECT_EQ(get_attr_type(int_input.node(0), "dtype"), DT_INT32);
    EXPECT_EQ(find_attr(int_input.node(0), "shape"), nullptr);

    // An existing placeholder stays as it was.
    GraphBuilder placeholder;
    placeholder.placeholder("p", DT_HALF, Shape{3});
    placeholder.op("Relu", "r", {"p"});
    const GraphDef kept = strip_unused_nodes(placeholder.graph(), {"p"}, {"r"}, {{"p", {9}}});
    EXPECT_EQ(node_text(kept.node(0)), node_text(placeholder.graph().node(0)));

    EXPECT_THROW(strip_unused_nodes(graph, {"features"}, {"nothing"}), Error);
    EXPECT_THROW(strip_unused_nodes(graph, {"nothing"}, {"out"}), Error);
}

TEST(FoldConstants, ReplacesConstantSubgraphsKeepingNames) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{2});
    b.constant("a", DT_FLOAT, {2}, {1, 2});
    b.constant("c", DT_FLOAT, {2}, {10, 20});
    b.op("Identity", "a/read", {"a"}).control_input("c");
    b.op("AddV2", "sum", {"a/read", "c"});
    b.op("Mul", "scaled", {"sum", "x"});              // reads the placeholder: stays
    b.op("Shape", "x_shape", {"x"});                 // depends on the placeholder: stays
    b.op("Mystery", "unknown", {"c"});               // no kernel: stays, never guessed
    b.op("AddV2", "after_unknown", {"unknown", "c"});
    b.op("RandomUniform", "random", {"x_shape"}).attr("dtype", DT_FLOAT);
    b.constant("axis", DT_INT32, {}, {0});
    b.op("Split", "halves", {"axis", "sum"}).attr("num_split", 2);
    b.op("Mul", "second", {"halves:1", "x"});
    b.constant("dims", DT_INT32, {3}, {3, 1024, 1024});
    b.constant("zero", DT_FLOAT, {}, {0});
    b.op("Fill", "big", {"dims", "zero"});           // 12 MiB: too big to fold
    b.op("Identity", "out", {"sum"});                // an output that folds keeps its name
    const std::vector<std::string> outputs = {"scaled", "after_unknown", "random", "second", "big", "out"};
    const GraphDef folded = fold_constants(b.graph(), {"x"}, outputs);

    const auto nodes = map_nodes(folded);
    EXPECT_THAT(names(folded), UnorderedElementsAreArray({"x", "c", "sum", "scaled", "x_shape", "unknown", "after_unknown",
                                                          "random", "halves/_port_1", "second", "dims", "zero", "big", "out"}));
    for (const char* name : {"sum", "halves/_port_1", "out"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(nodes.at(name)->op(), "Const");
        EXPECT_EQ(nodes.at(name)->input_size(), 0);
    }
    EXPECT_THAT(get_attr_tensor(*nodes.at("sum"), "value").to_doubles(), ElementsAre(11, 22));
    EXPECT_THAT(get_attr_tensor(*nodes.at("halves/_port_1"), "value").to_doubles(), ElementsAre(22));
    EXPECT_THAT(nodes.at("second")->input(), ElementsAre("halves/_port_1", "x"));
    const auto original = map_nodes(b.graph());
    for (const char* name : {"scaled", "x_shape", "unknown", "after_unknown", "random", "big"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(nodes.at(name)->op(), original.at(name)->op());
    }

    // Same numbers before and after.
    const FeedList feed = {{"x", Tensor::from_doubles(DT_FLOAT, {2}, {3, 4})}};
    EXPECT_EQ(Evaluator(folded).run(feed, {"scaled", "second", "out"}), Evaluator(b.graph()).run(feed, {"scaled", "second", "out"}));
}

TEST(FoldConstants, ANodeReadAtAnotherPortStaysAndKeepsWhatItReads) {
    GraphBuilder b;
    b.constant("axis", DT_INT32, {}, {0});
    b.constant("w", DT_FLOAT, {2}, {1, 2});
    b.op("Identity", "w/read", {"w"}).attr("T", DT_FLOAT);
    b.op("Split", "halves", {"axis", "w/read"}).attr("num_split", 2).attr("T", DT_FLOAT);
    b.op("Neg", "first", {"halves"}).attr("T", DT_FLOAT);
    const std::vector<std::string> outputs = {"halves:1", "first"};
    const GraphDef folded = fold_constants(b.graph(), {}, outputs);
    // A Const has one output, so the Split stays, reading its folded input; its value still
    // folds into its other reader.
    const auto nodes = map_nodes(folded);
    EXPECT_THAT(names(folded), UnorderedElementsAreArray({"axis", "w/read", "halves", "first"}));
    EXPECT_EQ(nodes.at("halves")->op(), "Split");
    EXPECT_EQ(nodes.at("w/read")->op(), "Const");
    EXPECT_EQ(nodes.at("first")->op(), "Const");
    EXPECT_EQ(Evaluator(folded).run({}, outputs), Evaluator(b.graph()).run({}, outputs));
}

// A model input is fed, so what it names as its own inputs is never read, even a node the graph
// does not hold: the fold leaves those as written.
TEST(FoldConstants, AModelInputNamingNoNodeAtAnotherPortStaysAsWritten) {
    GraphBuilder b;
    b.constant("w", DT_FLOAT, {2}, {1, 2});
    b.op("Identity", "w/read", {"w"}).attr("T", DT_FLOAT);
    b.op("Placeholder", "features", {"ghost:1"}).attr("dtype", DT_FLOAT);
    b.op("Add", "sum", {"features", "w/read"}).attr("T", DT_FLOAT);
    const GraphDef folded = fold_constants(b.graph(), {"features"}, {"sum"});
    const auto nodes = map_nodes(folded);
    EXPECT_EQ(nodes.at("w/read")->op(), "Const");
    EXPECT_THAT(nodes.at("features")->input(), ElementsAre("ghost:1"));
}

TEST(FoldConstants, AWeightReadThroughAnIdentityIsTheConstOfItsReaderWhateverItsOwnNodeHeld) {
    // The Const of a folded read is the same node whether made anew or made of the weight's own
    // node (raw bytes, the weight going): the read's name at the read's place, no inputs, no
    // device, "dtype" and "value" alone.
    const Tensor w = Tensor::from_doubles(DT_FLOAT, {3}, {1, -2, 3});
    for (const bool raw : {true, false}) {
        SCOPED_TRACE(raw);
        GraphBuilder b;
        b.constant("w", w);
        b.constant("one", DT_FLOAT, {}, {1});
        NodeDef& weight = b.mutable_graph().mutable_node()->at(0);
        if (!raw) {  // the values in the typed field instead
            TensorProto& t = *(*weight.mutable_attr())["value"].mutable_tensor();
            t.clear_tensor_content();
            for (const float v : w.view<float>()) t.add_float_val(v);
        }
        weight.add_input("^one");
        weight.set_device("/cpu:0");
        (*weight.mutable_attr())["_class"] = attr_string("loc:@w");
        (*weight.mutable_attr())["dtype"] = attr_type(DT_INT32);  // wrong: the tensor says
        b.placeholder("x", DT_FLOAT, Shape{3});
        b.op("Identity", "w/read", {"w"}).attr("T", DT_FLOAT);
        b.op("Mul", "y", {"x", "w/read"}).attr("T", DT_FLOAT);
        const GraphDef folded = fold_constants(b.graph(), {"x"}, {"y"});
        EXPECT_THAT(names(folded), ElementsAre("x", "w/read", "y"));
        GraphDef made;
        NodeDef& expected = *made.add_node();
        expected.set_name("w/read");
        expected.set_op("Const");
        (*expected.mutable_attr())["dtype"] = attr_type(DT_FLOAT);
        (*expected.mutable_attr())["value"] = attr_tensor(w);
        GraphDef got;
        *got.add_node() = folded.node(1);
        EXPECT_EQ(serialize_graph_def(got), serialize_graph_def(made));
    }
}

TEST(FoldConstants, ConstantsThatStayKeepTheirBytes) {
    // Folding reads constants without copying them; whatever their readers do, a constant that
    // stays is the node it was.
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{3});
    b.constant("w", DT_FLOAT, {3}, {1, -2, 3});
    b.op("Identity", "w/read", {"w"}).attr("T", DT_FLOAT);  // folds
    b.op("Mul", "scaled", {"x", "w"});                       // stays, reading w
    b.op("AddV2", "sum", {"scaled", "w/read"});
    b.constant("dims", DT_INT32, {3}, {3, 1024, 1024});
    b.constant("zero", DT_FLOAT, {}, {0});
    b.op("Fill", "big", {"dims", "zero"});                   // evaluated from dims, too big to fold
    b.constant("square", DT_INT32, {2}, {2, 2});
    b.op("Reshape", "reshaped", {"w", "square"});             // the kernel refuses it
    b.constant("v", DT_FLOAT, {2}, {5, 6});
    b.op("Identity", "v/read", {"v"});                       // v is an output too
    b.constant("u", DT_FLOAT, {2}, {7, 8});
    b.op("Identity", "u/read", {"u"});
    b.op("Identity", "u/read/read", {"u/read"});             // u's value passes on twice
    const std::vector<std::string> outputs = {"sum", "big", "reshaped", "v", "v/read", "u/read/read"};
    const GraphDef folded = fold_constants(b.graph(), {"x"}, outputs);

    const auto before = map_nodes(b.graph()), after = map_nodes(folded);
    for (const char* name : {"w", "dims", "zero", "square", "v"})
        EXPECT_EQ(node_text(*after.at(name)), node_text(*before.at(name))) << name;
    for (const auto& [folded, source] : {std::pair{"w/read", "w"}, {"v/read", "v"}, {"u/read/read", "u"}})
        EXPECT_EQ(get_attr_tensor(*after.at(folded), "value"), get_attr_tensor(*before.at(source), "value")) << folded;
    EXPECT_FALSE(after.count("u") || after.count("u/read"));
    const FeedList feed = {{"x", Tensor::from_doubles(DT_FLOAT, {3}, {2, 2, 2})}};
    EXPECT_EQ(Evaluator(folded).run(feed, "sum"), Evaluator(b.graph()).run(feed, "sum"));
}

TEST(FoldConstants, LeavesLoopsAndFrameConstantsAlone) {
    // A while loop as frozen graphs hold it: constants inside the frame hang on the frame by a
    // control input and must not fold out of it.
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{});
    b.constant("limit", DT_FLOAT, {}, {3});
    b.op("Enter", "while/Enter", {"x"}).attr("T", DT_FLOAT).attr("frame_name", "while");
    b.op("Merge", "while/Merge", {"while/Enter", "while/NextIteration"}).attr("T", DT_FLOAT).attr("N", 2);
    b.op("Enter", "while/limit", {"limit"}).attr("T", DT_FLOAT).attr("is_constant", true);
    b.op("Less", "while/Less", {"while/Merge", "while/limit"}).attr("T", DT_FLOAT);
    b.op("LoopCond", "while/LoopCond", {"while/Less"});
    b.op("Switch", "while/Switch", {"while/Merge", "while/LoopCond"}).attr("T", DT_FLOAT);
    b.op("Identity", "while/Identity", {"while/Switch:1"}).attr("T", DT_FLOAT);
    b.constant("while/one", DT_FLOAT, {}, {1}).control_input("while/Identity");
    b.constant("while/two", DT_FLOAT, {}, {2}).control_input("while/Identity");
    b.op("Mul", "while/step", {"while/one", "while/two"});
    b.op("AddV2", "while/add", {"while/Identity", "while/step"});
    b.op("NextIteration", "while/NextIteration", {"while/add"}).attr("T", DT_FLOAT);
    b.op("Exit", "while/Exit", {"while/Switch"}).attr("T", DT_FLOAT);
    b.op("Relu", "out", {"while/Exit"});
    const GraphDef folded = fold_constants(b.graph(), {"x"}, {"out"});
    EXPECT_EQ(folded.node_size(), b.graph().node_size());
    EXPECT_EQ(map_nodes(folded).at("while/step")->op(), "Mul");
}

// Constants a node refuses stop the fold with the node's own fault: no run would get past it.
// A kernel that fails otherwise leaves its node to the run, and a float division by zero folds.
TEST(FoldConstants, StopsAtConstantsTheNodeRefuses) {
    for (const char* type : {"FloorMod", "FloorDiv", "Div"}) {
        GraphBuilder b;
        b.constant("a", DT_INT32, {2}, {7, 8});
        b.constant("z", DT_INT32, {2}, {2, 0});
        b.op(type, "q", {"a", "z"}).attr("T", DT_INT32);
        try {
            fold_constants(b.graph(), {}, {"q"});
            ADD_FAILURE() << type << " folded";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), fmt::format("[ERROR] node q ({}): integer division by zero", type));
        }
    }
    GraphBuilder b;
    b.constant("a", DT_FLOAT, {2}, {7, 8});
    b.constant("z", DT_FLOAT, {2}, {2, 0});
    b.op("FloorDiv", "q", {"a", "z"}).attr("T", DT_FLOAT);
    b.constant("shape", DT_INT32, {1}, {3});
    b.op("Reshape", "r", {"a", "shape"}).attr("T", DT_FLOAT);
    const GraphDef folded = fold_constants(b.graph(), {}, {"q", "r"});
    const auto nodes = map_nodes(folded);
    EXPECT_THAT(get_attr_tensor(*nodes.at("q"), "value").to_doubles(), ElementsAre(3, std::numeric_limits<double>::infinity()));
    EXPECT_EQ(nodes.at("r")->op(), "Reshape");
}

TEST(TransformGraph, RunsTheNamedTransformsInOrder) {
    GraphDef graph = front_end_graph().graph();
    graph.mutable_versions()->set_producer(27);
    const GraphDef out = TransformGraph(graph, {"features"}, {"out"}, {"strip_unused_nodes", "fold_constants"}, {{"features", {1, 2, 2, 1}}});
    EXPECT_THAT(names(out), ElementsAre("features", "w/read", "conv", "out"));
    EXPECT_EQ(map_nodes(out).at("w/read")->op(), "Const");
    EXPECT_EQ(out.versions().producer(), 27);
    const FeedList feed = {{"features", Tensor::from_doubles(DT_FLOAT, {1, 2, 2, 1}, {1, -2, 3, 0.5})}};
    EXPECT_THAT(Evaluator(out).run(feed, "out").to_doubles(), ElementsAreArray({2, 0, 0, 2, 6, 0, 1, 0}));
    EXPECT_THROW(TransformGraph(graph, {"features"}, {"out"}, {"quantize_weights"}), Error);
}

TEST(TransformGraph, NamesTheNodeThatBreaksTheGraph) {
    GraphBuilder twice;
    twice.placeholder("x", DT_FLOAT, Shape{1});
    twice.op("Relu", "out", {"x"});
    *twice.mutable_graph().add_node() = twice.graph().node(0);
    GraphBuilder dangling;
    dangling.placeholder("x", DT_FLOAT, Shape{1});
    dangling.op("AddV2", "out", {"x", "ghost:1"});
    const std::pair<GraphDef, std::string> cases[] = {
        {twice.graph(), "[ERROR] the graph has two nodes named x"},
        {dangling.graph(), "[ERROR] node out (AddV2): the graph has no node named \"ghost\", which its input 1 reads"},
    };
    for (const auto& [graph, message] : cases) {
        for (const char* transform : {"strip_unused_nodes", "fold_constants"}) {
            try {
                TransformGraph(graph, {"x"}, {"out"}, {transform});
                ADD_FAILURE() << transform << ": no error";
            } catch (const Error& e) {
                EXPECT_EQ(std::string(e.what()), message) << transform;
            }
        }
    }
}

}  // namespace
}  // namespace velkor::tf
