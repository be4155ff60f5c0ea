// Graph files of the graph stand-in: reading and writing a GraphDef (unknown fields survive),
// tensor references between nodes, typed attribute access and the text form of a node.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "velkor/common/types.h"
#include "velkor/tf/graph.pb.h"
#include "velkor/tf/tensor.h"

namespace velkor::tf {

// Parses a serialized GraphDef; Error naming `origin` when the bytes are not one. A parse that
// runs out of memory throws std::bad_alloc with every block it took given back.
GraphDef parse_graph_def(std::string_view bytes, const std::string& origin = "graph");
// The same, from a source that yields the bytes piece by piece; a read that fails is a parse that
// fails (the source keeps why).
GraphDef parse_graph_def(google::protobuf::io::CopyingInputStream& source, const std::string& origin);
// Reads and parses a graph file; Error naming the path when it cannot be read or parsed.
GraphDef read_graph_def(const std::string& path);
// Deterministic serialization (attribute maps in key order).
std::string serialize_graph_def(const GraphDef& graph);
// Writes the graph through a temporary file, so a failure leaves no half-written file.
void write_graph_def(const GraphDef& graph, const std::string& path);

// The text form of a node, as messages show it: one field per line, nested messages indented
// by two spaces, attributes in key order:
//   name: "conv"
//   op: "Conv2D"
//   input: "x"
//   attr {
//     key: "padding"
//     value {
//       s: "SAME"
//     }
//   }
std::string node_text(const NodeDef& node);

// A node output: "name" is port 0, "name:1" port 1.
struct TensorRef {
    std::string node;
    int port = 0;
    bool operator==(const TensorRef&) const = default;
};

bool is_control_input(std::string_view input);  // "^name"
// The node an input string refers to: "^a" -> "a", "a:1" -> "a", "a" -> "a".
std::string node_name_from_input(std::string_view input);
// Parses "name", "name:port" or "^name" (port -1 for a control input).
TensorRef parse_tensor_ref(std::string_view input);
// The same without a copy: the name is a view into `input`.
struct TensorRefView {
    std::string_view node;
    int port = 0;
};
TensorRefView parse_tensor_ref_view(std::string_view input);
// "name" for port 0, else "name:port".
std::string tensor_ref_text(const TensorRef& ref);

// Name -> node, the names viewed in the graph's nodes; Error on two nodes of one name.
std::unordered_map<std::string_view, const NodeDef*> map_nodes(const GraphDef& graph);

// The position of the node `name` among the few just before `reader`, or -1; `name_at(i)` is
// the name of the node at i. A node's inputs mostly stand a few nodes before it, and on a large
// graph a lookup by hash misses the caches where these comparisons do not. The names must be
// unique for what this finds to be the node a lookup by name would.
template <typename NameAt>
int find_behind(int reader, std::string_view name, NameAt&& name_at) {
    constexpr int kBehind = 4;
    for (int i = reader - 1; i >= 0 && i >= reader - kBehind; --i)
        if (name_at(i) == name) return i;
    return -1;
}

// The nodes of a graph by position, each input read once into the position of the node it
// names: what a pass over a whole graph walks instead of looking names up again and again.
// It refers to the nodes' names, so the nodes must stay where they are, under their names,
// while it is used. Error on two nodes of one name. `Node` is const for a pass that only reads.
template <typename Node>
class BasicGraphIndex {
public:
    struct Input {
        int node;  // -1 when it names no node of the graph
        int port;  // -1 for a control input
    };
    using Graph = std::conditional_t<std::is_const_v<Node>, const GraphDef, GraphDef>;

    explicit BasicGraphIndex(Graph& graph);

    int size() const { return static_cast<int>(nodes_.size()); }
    Node& node(int i) const { return *nodes_[static_cast<size_t>(i)]; }
    std::span<const Input> inputs(int i) const {
        return {inputs_.data() + first_[static_cast<size_t>(i)], inputs_.data() + first_[static_cast<size_t>(i) + 1]};
    }
    // The node named, or -1.
    int find(std::string_view name) const;
    // The node a tensor ("x", "x:1", "^x") is of, or -1.
    int find_tensor(std::string_view tensor) const { return find(parse_tensor_ref_view(tensor).node); }

private:
    // The slot of `name` in the open table of names: where it is, or the empty slot it would
    // take. Every pass over a graph builds one index, so its names go into one flat table (a
    // power of two of slots, at least twice the nodes) instead of a block per name.
    size_t slot(std::string_view name, size_t hash) const;

    std::vector<Node*> nodes_;
    struct Slot {
        uint32_t hash;
        int node;  // -1: empty
    };
    std::vector<Slot> slots_;
    std::vector<Input> inputs_;
    std::vector<size_t> first_;
};
using GraphIndex = BasicGraphIndex<NodeDef>;
using ConstGraphIndex = BasicGraphIndex<const NodeDef>;

// Keeps the nodes `keep` accepts (it may change them), in their order; the graph keeps all else
// it holds (versions, the fields we do not model). Nodes move; none is copied.
template <typename Keep>
void keep_nodes(GraphDef& graph, Keep&& keep) {
    auto& nodes = *graph.mutable_node();
    int kept = 0;
    for (int i = 0; i < nodes.size(); ++i) {
        if (!keep(*nodes.Mutable(i))) continue;
        if (i != kept) nodes.SwapElements(i, kept);
        ++kept;
    }
    nodes.DeleteSubrange(kept, nodes.size() - kept);
}

// The nodes of one cycle of inputs (data and control), in the order they read each other,
// the first repeated at the end ("a", "b", "a"); empty when the graph has none. Edges out of
// a "NextIteration" node close loops on purpose and are not followed. Error on two nodes of one
// name.
std::vector<std::string> find_cycle(const GraphDef& graph);

// Attributes. The getters without a fallback throw Error naming the node when the attribute is
// missing; all of them throw Error when it holds another kind of value.
const AttrValue* find_attr(const NodeDef& node, std::string_view key);
int64_t get_attr_int(const NodeDef& node, const std::string& key);
int64_t get_attr_int(const NodeDef& node, const std::string& key, int64_t fallback);
float get_attr_float(const NodeDef& node, const std::string& key);
float get_attr_float(const NodeDef& node, const std::string& key, float fallback);
bool get_attr_bool(const NodeDef& node, const std::string& key);
bool get_attr_bool(const NodeDef& node, const std::string& key, bool fallback);
std::string get_attr_string(const NodeDef& node, const std::string& key);
std::string get_attr_string(const NodeDef& node, const std::string& key, const std::string& fallback);
DataType get_attr_type(const NodeDef& node, const std::string& key);
DataType get_attr_type(const NodeDef& node, const std::string& key, DataType fallback);
std::vector<int64_t> get_attr_ints(const NodeDef& node, const std::string& key);
std::vector<int64_t> get_attr_ints(const NodeDef& node, const std::string& key, const std::vector<int64_t>& fallback);
// A shape attribute; `unknown_rank` is set when the shape has no known rank.
Shape get_attr_shape(const NodeDef& node, const std::string& key, bool* unknown_rank = nullptr);
Tensor get_attr_tensor(const NodeDef& node, const std::string& key);
// As get_attr_tensor, taking the raw bytes out of the node instead of copying them where they
// need no conversion (take_ndarray); for a node whose value is read once and then dropped or
// given back.
Tensor take_attr_tensor(NodeDef& node, const std::string& key);

// Attribute values, for writing nodes.
AttrValue attr_int(int64_t value);
AttrValue attr_float(float value);
AttrValue attr_bool(bool value);
AttrValue attr_string(const std::string& value);
AttrValue attr_type(DataType value);
AttrValue attr_ints(const std::vector<int64_t>& values);
AttrValue attr_shape(const Shape& shape);
AttrValue attr_tensor(const Tensor& tensor);

}  // namespace velkor::tf
