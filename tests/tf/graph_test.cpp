#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "velkor/common/fileio.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/graph_builder.h"

namespace velkor::tf {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A length-delimited field of number `field` holding `payload`.
std::string delimited(int field, const std::string& payload) {
    std::string out(1, static_cast<char>((field << 3) | 2));
    out += static_cast<char>(payload.size());  // payloads here stay below 128 bytes
    return out + payload;
}

TEST(GraphFile, KeepsUnknownFieldsThroughReadAndWrite) {
    GraphBuilder b;
    b.placeholder("x", DT_FLOAT, Shape{1, 4});
    b.op("Relu", "y", {"x"}).attr("T", DT_FLOAT);
    GraphDef graph = b.graph();
    // A node with experimental_debug_info (6) and a graph with a function library (2).
    NodeDef extra;
    extra.set_name("z");
    extra.set_op("NoOp");
    const std::string node_bytes = extra.SerializeAsString() + delimited(6, delimited(1, "origin"));
    const std::string bytes = serialize_graph_def(graph) + delimited(1, node_bytes) + delimited(2, "library-bytes");

    testing::TempDir dir;
    const auto in_path = dir.write("in.pb", bytes);
    const GraphDef read = read_graph_def(in_path.string());
    ASSERT_EQ(read.node_size(), 3);
    EXPECT_EQ(read.node(2).name(), "z");
    const auto out_path = (dir / "out.pb").string();
    write_graph_def(read, out_path);
    const std::string written = read_file_bytes(out_path);
    EXPECT_THAT(written, HasSubstr("library-bytes"));
    EXPECT_THAT(written, HasSubstr("origin"));
    EXPECT_EQ(serialize_graph_def(read_graph_def(out_path)), written);
}

TEST(GraphFile, ErrorsNameTheFile) {
    testing::TempDir dir;
    const auto missing = (dir / "missing.pb").string();
    try {
        read_graph_def(missing);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("[ERROR] "));
        EXPECT_THAT(e.what(), HasSubstr(missing));
    }
    const auto garbage = dir.write("garbage.pb", "\xff\xff\xff\xff").string();
    try {
        read_graph_def(garbage);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "[ERROR] " + garbage + " is not a valid GraphDef");
    }
}

TEST(GraphFile, NodeTextListsFieldsAndAttributesInKeyOrder) {
    GraphBuilder b;
    b.op("Conv2D", "conv", {"x", "w"}).attr("padding", "SAME").attr("T", DT_FLOAT).attr("strides", {1, 2, 2, 1});
    EXPECT_EQ(node_text(b.graph().node(0)),
              "name: \"conv\"\n"
              "op: \"Conv2D\"\n"
              "input: \"x\"\n"
              "input: \"w\"\n"
              "attr {\n"
              "  key: \"T\"\n"
              "  value {\n"
              "    type: DT_FLOAT\n"
              "  }\n"
              "}\n"
              "attr {\n"
              "  key: \"padding\"\n"
              "  value {\n"
              "    s: \"SAME\"\n"
              "  }\n"
              "}\n"
              "attr {\n"
              "  key: \"strides\"\n"
              "  value {\n"
              "    list {\n"
              "      i: 1\n"
              "      i: 2\n"
              "      i: 2\n"
              "      i: 1\n"
              "    }\n"
              "  }\n"
              "}\n");
}

TEST(GraphFile, ParsesInputReferences) {
    struct Case {
        const char* input;
        TensorRef ref;
    };
    const Case cases[] = {
        {"conv", {"conv", 0}},       {"split:2", {"split", 2}}, {"^init", {"init", -1}},
        {"a/b:10", {"a/b", 10}},     {"odd:x", {"odd:x", 0}},   {"trailing:", {"trailing:", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(parse_tensor_ref(c.input), c.ref);
    }
    EXPECT_EQ(node_name_from_input("^a:1"), "a:1");
    EXPECT_EQ(node_name_from_input("a:1"), "a");
    EXPECT_EQ(tensor_ref_text({"a", 0}), "a");
    EXPECT_EQ(tensor_ref_text({"a", 3}), "a:3");
    EXPECT_TRUE(is_control_input("^a"));
}

TEST(GraphFile, AttributeGettersNameTheNode) {
    GraphBuilder b;
    auto n = b.op("MaxPool", "pool", {"x"}).attr("ksize", {1, 2, 2, 1}).attr("padding", "VALID").attr("alpha", 0.5);
    n.shape_attr("shape", {1, -1, 3});
    const NodeDef& node = b.graph().node(0);
    EXPECT_THAT(get_attr_ints(node, "ksize"), ElementsAre(1, 2, 2, 1));
    EXPECT_EQ(get_attr_string(node, "padding"), "VALID");
    EXPECT_EQ(get_attr_string(node, "data_format", "NHWC"), "NHWC");
    EXPECT_FLOAT_EQ(get_attr_float(node, "alpha"), 0.5f);
    EXPECT_THAT(get_attr_shape(node, "shape"), ElementsAre(1, -1, 3));
    try {
        get_attr_ints(node, "strides");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] node pool (MaxPool) has no attribute strides");
    }
    try {
        get_attr_int(node, "padding");
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "[ERROR] attribute padding of node pool (MaxPool) is not an integer");
    }
}

TEST(GraphFile, FindsACycleOfInputs) {
    const struct {
        std::vector<std::vector<std::string>> nodes;  // name, op, inputs...
        std::vector<std::string> cycle;
    } cases[] = {
        {{{"x", "Placeholder"}, {"a", "Relu", "x"}, {"b", "Relu", "a:0"}}, {}},
        {{{"a", "Add", "b", "x"}, {"b", "Relu", "a"}, {"x", "Placeholder"}}, {"a", "b", "a"}},
        {{{"x", "Placeholder"}, {"s", "Relu", "^s"}}, {"s", "s"}},
        // A loop closed through NextIteration is a loop, not a fault.
        {{{"m", "Merge", "x", "n"}, {"n", "NextIteration", "m"}, {"x", "Placeholder"}}, {}},
    };
    for (const auto& c : cases) {
        GraphDef graph;
        for (const auto& n : c.nodes) {
            NodeDef* node = graph.add_node();
            node->set_name(n[0]);
            node->set_op(n[1]);
            for (size_t i = 2; i < n.size(); ++i) node->add_input(n[i]);
        }
        EXPECT_EQ(find_cycle(graph), c.cycle);
    }
}

// Inputs resolve to their nodes wherever those stand: just before the reader, far before it,
// after it, at the reader itself, or nowhere.
TEST(GraphFile, IndexResolvesEveryInputToItsNode) {
    GraphDef graph;
    const std::vector<std::vector<std::string>> nodes = {
        {"x"}, {"p1", "x"}, {"p2", "p1"}, {"p3", "p2"}, {"p4", "p3"}, {"p5", "p4"},
        {"r", "p5", "x:1", "later", "^r", "missing", "p4"}, {"later"}};
    for (const auto& n : nodes) {
        NodeDef* node = graph.add_node();
        node->set_name(n[0]);
        for (size_t i = 1; i < n.size(); ++i) node->add_input(n[i]);
    }
    const ConstGraphIndex index(graph);
    std::vector<std::pair<int, int>> inputs;
    for (const auto& input : index.inputs(6)) inputs.emplace_back(input.node, input.port);
    EXPECT_THAT(inputs, ElementsAre(std::pair{5, 0}, std::pair{0, 1}, std::pair{7, 0}, std::pair{6, -1},
                                    std::pair{-1, 0}, std::pair{4, 0}));
    EXPECT_EQ(index.find("later"), 7);
    EXPECT_EQ(index.find("missing"), -1);
}

TEST(GraphBuilder, WritesNodesTheReaderUnderstands) {
    GraphBuilder b;
    auto x = b.placeholder("x", DT_FLOAT, Shape{2, 2});
    auto c = b.constant("c", DT_INT32, {2}, {3, -4});
    b.op("Split", "s", {c, x}).attr("num_split", 2).control_input("x");
    EXPECT_THROW(b.placeholder("x"), Error);

    testing::TempDir dir;
    const auto path = (dir / "g.pb").string();
    b.write(path);
    const GraphDef graph = read_graph_def(path);
    const auto nodes = map_nodes(graph);
    EXPECT_EQ(get_attr_type(*nodes.at("x"), "dtype"), DT_FLOAT);
    EXPECT_THAT(get_attr_shape(*nodes.at("x"), "shape"), ElementsAre(2, 2));
    EXPECT_THAT(get_attr_tensor(*nodes.at("c"), "value").to_int64s(), ElementsAre(3, -4));
    EXPECT_THAT(nodes.at("s")->input(), ElementsAre("c", "x", "^x"));
    EXPECT_EQ(b.op("Identity", "i", {b.op("Unpack", "u").output(1)}).node().input(0), "u:1");

    GraphDef twice = graph;
    *twice.add_node() = graph.node(0);
    EXPECT_THROW(map_nodes(twice), Error);
}

// The bytes of `graph` a piece of 64 KiB at a time, with std::bad_alloc at the `fail_at`-th
// piece, as an allocation in the middle of a parse throws it.
class ThrowingSource : public google::protobuf::io::CopyingInputStream {
public:
    ThrowingSource(const std::string& bytes, int fail_at) : bytes_(bytes), fail_at_(fail_at) {}
    int Read(void* buffer, int size) override {
        if (++reads_ == fail_at_) throw std::bad_alloc();
        const size_t n = std::min(static_cast<size_t>(size), bytes_.size() - at_);
        std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        return static_cast<int>(n);
    }

private:
    const std::string& bytes_;
    int fail_at_, reads_ = 0;
    size_t at_ = 0;
};

// A parse that throws, wherever it stands, gives back every block it took without a destructor
// on the graph half made (the sanitizer builds keep them, as no loss), and the next parse reads
// the same bytes whole.
TEST(GraphFile, AParseThatThrowsGivesBackWhatItTook) {
    GraphBuilder b;
    // Constants of 8 KB, blocks of the C library's heap, whose use it counts.
    for (int i = 0; i < 64; ++i) b.constant("c" + std::to_string(i), DT_FLOAT, {2048}, std::vector<double>(2048, i));
    const std::string bytes = serialize_graph_def(b.graph());
    for (const int fail_at : {1, 2, 4, 8}) {
        SCOPED_TRACE(fail_at);
        ThrowingSource source(bytes, fail_at);
        [[maybe_unused]] const size_t held = mallinfo2().uordblks;
        EXPECT_THROW(parse_graph_def(source, "graph"), std::bad_alloc);
#ifndef VELKOR_SANITIZED
        EXPECT_LT(mallinfo2().uordblks, held + 4096);
#endif
    }
    ThrowingSource whole(bytes, 0);
    EXPECT_EQ(parse_graph_def(whole, "graph").node_size(), 64);
}

}  // namespace
}  // namespace velkor::tf
