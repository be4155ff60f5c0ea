#include "velkor/tf/graph.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/common/heap.h"

namespace velkor::tf {

namespace {

// The library's own log lines would come before our message, on standard error.
void silence_protobuf_log() {
    static const bool silenced = (google::protobuf::SetLogHandler(nullptr), true);
    (void)silenced;
}

// Parses by `parse` into a message of its own, undone whole if the parse throws: the library
// promises nothing of a message once an allocation in it has failed, and its map's destructor was
// seen to crash then. Its blocks are freed as they lie, no destructor run; the memory is back for
// what follows, as it is after a parse that fails on its bytes.
template <class Parse>
GraphDef parse_undone_on_throw(const std::string& origin, const Parse& parse) {
    silence_protobuf_log();
    GraphDef* graph = nullptr;
    bool parsed = false;
    {
        BlockLedger ledger;
        try {
            graph = new GraphDef;
            parsed = parse(*graph);
        } catch (...) {
            ledger.release(graph);
            throw;
        }
    }
    const std::unique_ptr<GraphDef> owned(graph);
    if (!parsed) error("{} is not a valid GraphDef", shown_path(origin));
    return std::move(*owned);
}

// The source's reads, which fill the stream's buffer, are no part of the graph.
class ReadAside : public google::protobuf::io::CopyingInputStream {
public:
    explicit ReadAside(google::protobuf::io::CopyingInputStream& source) : source_(source) {}
    int Read(void* buffer, int size) override {
        const BlockLedger::Aside aside;
        return source_.Read(buffer, size);
    }

private:
    google::protobuf::io::CopyingInputStream& source_;
};

}  // namespace

GraphDef parse_graph_def(std::string_view bytes, const std::string& origin) {
    if (bytes.size() > static_cast<size_t>(INT_MAX)) error("{} is not a valid GraphDef", shown_path(origin));
    return parse_undone_on_throw(origin, [&](GraphDef& graph) {
        return graph.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    });
}

GraphDef parse_graph_def(google::protobuf::io::CopyingInputStream& source, const std::string& origin) {
    ReadAside aside(source);
    google::protobuf::io::CopyingInputStreamAdaptor stream(&aside, 1 << 16);
    // The stream's buffer is made at its first read: made here, it is no block of the parse.
    const void* data = nullptr;
    int size = 0;
    if (stream.Next(&data, &size)) stream.BackUp(size);
    return parse_undone_on_throw(origin, [&](GraphDef& graph) { return graph.ParseFromZeroCopyStream(&stream); });
}

GraphDef read_graph_def(const std::string& path) { return parse_graph_def(read_file_bytes(path), path); }

std::string serialize_graph_def(const GraphDef& graph) {
    std::string bytes;
    {
        google::protobuf::io::StringOutputStream stream(&bytes);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(true);
        if (!graph.SerializeToCodedStream(&coded)) error("the graph cannot be serialized");
    }
    return bytes;
}

void write_graph_def(const GraphDef& graph, const std::string& path) { write_file_atomic(path, serialize_graph_def(graph)); }

bool is_control_input(std::string_view input) { return !input.empty() && input.front() == '^'; }

TensorRefView parse_tensor_ref_view(std::string_view input) {
    if (is_control_input(input)) return {input.substr(1), -1};
    // A port is the number after the last colon: only the digits at the end (and a sign before
    // them) can be one, and most names end in a letter.
    const size_t end = input.size();
    size_t first = end;
    while (first > 0 && input[first - 1] >= '0' && input[first - 1] <= '9') --first;
    if (first == end) return {input, 0};
    if (first > 0 && input[first - 1] == '-') --first;
    if (first == 0 || input[first - 1] != ':') return {input, 0};
    int port = 0;
    const auto [last, ec] = std::from_chars(input.data() + first, input.data() + end, port);
    if (ec == std::errc() && last == input.data() + end) return {input.substr(0, first - 1), port};
    return {input, 0};
}

TensorRef parse_tensor_ref(std::string_view input) {
    const TensorRefView ref = parse_tensor_ref_view(input);
    return {std::string(ref.node), ref.port};
}

std::string node_name_from_input(std::string_view input) { return parse_tensor_ref(input).node; }

std::string tensor_ref_text(const TensorRef& ref) {
    if (ref.port < 0) return "^" + ref.node;
    return ref.port == 0 ? ref.node : fmt::format("{}:{}", ref.node, ref.port);
}

namespace {

[[noreturn]] void two_nodes_named(const std::string& name) {
    error("the graph has two nodes named {}", name);
}

// The hash of a node name for the index's table: eight letters a step, each step a multiply,
// where the library's hash of any text mixes each step about three times as much. The table
// needs its low bits spread, which the last steps do.
size_t name_hash(std::string_view name) {
    constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
    const char* p = name.data();
    size_t n = name.size();
    uint64_t h = n * kMul;
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * kMul;
    }
    uint64_t tail = 0;
    for (size_t i = 0; i < n; ++i) tail |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    h = (h ^ tail) * kMul;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    return static_cast<size_t>(h ^ (h >> 32));
}

}  // namespace

std::unordered_map<std::string_view, const NodeDef*> map_nodes(const GraphDef& graph) {
    std::unordered_map<std::string_view, const NodeDef*> nodes;
    nodes.reserve(graph.node_size());
    for (const NodeDef& node : graph.node()) {
        if (!nodes.emplace(node.name(), &node).second) two_nodes_named(node.name());
    }
    return nodes;
}

template <typename Node>
BasicGraphIndex<Node>::BasicGraphIndex(Graph& graph) {
    auto& field = [&]() -> auto& {
        if constexpr (std::is_const_v<Node>) return graph.node();
        else return *graph.mutable_node();
    }();
    nodes_.reserve(static_cast<size_t>(field.size()));
    size_t slots = 16;
    while (slots < 2 * static_cast<size_t>(field.size())) slots *= 2;
    slots_.assign(slots, Slot{0, -1});
    for (Node& node : field) {
        const size_t hash = name_hash(node.name());
        Slot& at = slots_[slot(node.name(), hash)];
        if (at.node >= 0) two_nodes_named(node.name());
        at = {static_cast<uint32_t>(hash), size()};
        nodes_.push_back(&node);
    }
    first_.reserve(nodes_.size() + 1);
    const auto name_at = [&](int i) -> const std::string& { return nodes_[static_cast<size_t>(i)]->name(); };
    for (int reader = 0; reader < size(); ++reader) {
        first_.push_back(inputs_.size());
        for (const auto& input : nodes_[static_cast<size_t>(reader)]->input()) {
            const TensorRefView ref = parse_tensor_ref_view(input);
            const int near = find_behind(reader, ref.node, name_at);
            inputs_.push_back({near >= 0 ? near : find(ref.node), ref.port});
        }
    }
    first_.push_back(inputs_.size());
}

template <typename Node>
size_t BasicGraphIndex<Node>::slot(std::string_view name, size_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& at = slots_[i];
        if (at.node < 0 || (at.hash == static_cast<uint32_t>(hash) && nodes_[static_cast<size_t>(at.node)]->name() == name))
            return i;
    }
}

template <typename Node>
int BasicGraphIndex<Node>::find(std::string_view name) const {
    return slots_[slot(name, name_hash(name))].node;
}

template class BasicGraphIndex<NodeDef>;
template class BasicGraphIndex<const NodeDef>;

std::vector<std::string> find_cycle(const GraphDef& graph) {
    const ConstGraphIndex index(graph);
    enum class State : char { Unseen, OnPath, Done };
    std::vector<State> state(static_cast<size_t>(index.size()), State::Unseen);
    struct Frame {
        int node;
        size_t next_input;
    };
    std::vector<Frame> path;
    for (int root = 0; root < index.size(); ++root) {
        if (state[root] != State::Unseen) continue;
        // Depth first with an explicit stack: a long chain of nodes must not exhaust the real one.
        path.assign(1, {root, 0});
        state[root] = State::OnPath;
        while (!path.empty()) {
            Frame& frame = path.back();
            const auto inputs = index.inputs(frame.node);
            if (frame.next_input >= inputs.size()) {
                state[frame.node] = State::Done;
                path.pop_back();
                continue;
            }
            const int producer = inputs[frame.next_input++].node;
            if (producer < 0 || index.node(producer).op() == "NextIteration") continue;
            if (state[producer] == State::OnPath) {
                std::vector<std::string> cycle;
                size_t start = 0;
                while (path[start].node != producer) ++start;
                for (size_t i = start; i < path.size(); ++i) cycle.push_back(index.node(path[i].node).name());
                cycle.push_back(index.node(producer).name());
                return cycle;
            }
            if (state[producer] == State::Unseen) {
                state[producer] = State::OnPath;
                path.push_back({producer, 0});
            }
        }
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Attributes

namespace {

[[noreturn]] void missing_attr(const NodeDef& node, const std::string& key) {
    error("node {} ({}) has no attribute {}", node.name(), node.op(), key);
}

[[noreturn]] void wrong_attr(const NodeDef& node, const std::string& key, const char* kind) {
    error("attribute {} of node {} ({}) is not {}", key, node.name(), node.op(), kind);
}

const AttrValue& require_attr(const NodeDef& node, const std::string& key) {
    const AttrValue* value = find_attr(node, key);
    if (!value) missing_attr(node, key);
    return *value;
}

}  // namespace

const AttrValue* find_attr(const NodeDef& node, std::string_view key) {
    const auto it = node.attr().find(key);
    return it == node.attr().end() ? nullptr : &it->second;
}

// The attributes of a node are looked up once: a getter with a fallback reads the value it found.
namespace {

int64_t int_of(const NodeDef& node, const std::string& key, const AttrValue& value) {
    if (value.value_case() != AttrValue::kI) wrong_attr(node, key, "an integer");
    return value.i();
}

float float_of(const NodeDef& node, const std::string& key, const AttrValue& value) {
    if (value.value_case() != AttrValue::kF) wrong_attr(node, key, "a float");
    return value.f();
}

bool bool_of(const NodeDef& node, const std::string& key, const AttrValue& value) {
    if (value.value_case() != AttrValue::kB) wrong_attr(node, key, "a boolean");
    return value.b();
}

const std::string& string_of(const NodeDef& node, const std::string& key, const AttrValue& value) {
    if (value.value_case() != AttrValue::kS) wrong_attr(node, key, "a string");
    return value.s();
}

DataType type_of(const NodeDef& node, const std::string& key, const AttrValue& value) {
    if (value.value_case() != AttrValue::kType) wrong_attr(node, key, "a data type");
    return value.type();
}

std::vector<int64_t> ints_of(const NodeDef& node, const std::string& key, const AttrValue& value) {
    // An empty list is written as an empty ListValue, or as no value at all.
    if (value.value_case() == AttrValue::VALUE_NOT_SET) return {};
    if (value.value_case() != AttrValue::kList) wrong_attr(node, key, "a list of integers");
    const auto& list = value.list();
    if (list.i_size() == 0 && (list.s_size() || list.f_size() || list.b_size() || list.type_size() || list.shape_size() ||
                               list.tensor_size() || list.func_size())) {
        wrong_attr(node, key, "a list of integers");
    }
    return {list.i().begin(), list.i().end()};
}

// The attribute read by `of`, or `fallback` where the node has none.
template <typename T, typename Of>
T attr_or(const NodeDef& node, const std::string& key, Of of, const T& fallback) {
    const AttrValue* value = find_attr(node, key);
    return value ? T(of(node, key, *value)) : fallback;
}

}  // namespace

int64_t get_attr_int(const NodeDef& node, const std::string& key) { return int_of(node, key, require_attr(node, key)); }
int64_t get_attr_int(const NodeDef& node, const std::string& key, int64_t fallback) { return attr_or(node, key, int_of, fallback); }

float get_attr_float(const NodeDef& node, const std::string& key) { return float_of(node, key, require_attr(node, key)); }
float get_attr_float(const NodeDef& node, const std::string& key, float fallback) { return attr_or(node, key, float_of, fallback); }

bool get_attr_bool(const NodeDef& node, const std::string& key) { return bool_of(node, key, require_attr(node, key)); }
bool get_attr_bool(const NodeDef& node, const std::string& key, bool fallback) { return attr_or(node, key, bool_of, fallback); }

std::string get_attr_string(const NodeDef& node, const std::string& key) { return string_of(node, key, require_attr(node, key)); }
std::string get_attr_string(const NodeDef& node, const std::string& key, const std::string& fallback) {
    return attr_or(node, key, string_of, fallback);
}

DataType get_attr_type(const NodeDef& node, const std::string& key) { return type_of(node, key, require_attr(node, key)); }
DataType get_attr_type(const NodeDef& node, const std::string& key, DataType fallback) {
    return attr_or(node, key, type_of, fallback);
}

std::vector<int64_t> get_attr_ints(const NodeDef& node, const std::string& key) {
    return ints_of(node, key, require_attr(node, key));
}
std::vector<int64_t> get_attr_ints(const NodeDef& node, const std::string& key, const std::vector<int64_t>& fallback) {
    return attr_or(node, key, ints_of, fallback);
}

Shape get_attr_shape(const NodeDef& node, const std::string& key, bool* unknown_rank) {
    const AttrValue& value = require_attr(node, key);
    if (value.value_case() != AttrValue::kShape) wrong_attr(node, key, "a shape");
    if (unknown_rank) *unknown_rank = value.shape().unknown_rank();
    return shape_from_proto(value.shape());
}

Tensor get_attr_tensor(const NodeDef& node, const std::string& key) {
    const AttrValue& value = require_attr(node, key);
    if (value.value_case() != AttrValue::kTensor) wrong_attr(node, key, "a tensor");
    return MakeNdarray(value.tensor(), node.name());
}

Tensor take_attr_tensor(NodeDef& node, const std::string& key) {
    const auto it = node.mutable_attr()->find(key);
    if (it == node.mutable_attr()->end()) missing_attr(node, key);
    AttrValue& value = it->second;
    if (value.value_case() != AttrValue::kTensor) wrong_attr(node, key, "a tensor");
    return take_ndarray(*value.mutable_tensor(), node.name());
}

AttrValue attr_int(int64_t value) {
    AttrValue attr;
    attr.set_i(value);
    return attr;
}

AttrValue attr_float(float value) {
    AttrValue attr;
    attr.set_f(value);
    return attr;
}

AttrValue attr_bool(bool value) {
    AttrValue attr;
    attr.set_b(value);
    return attr;
}

AttrValue attr_string(const std::string& value) {
    AttrValue attr;
    attr.set_s(value);
    return attr;
}

AttrValue attr_type(DataType value) {
    AttrValue attr;
    attr.set_type(value);
    return attr;
}

AttrValue attr_ints(const std::vector<int64_t>& values) {
    AttrValue attr;
    auto* list = attr.mutable_list();
    for (const int64_t v : values) list->add_i(v);
    return attr;
}

AttrValue attr_shape(const Shape& shape) {
    AttrValue attr;
    *attr.mutable_shape() = shape_to_proto(shape);
    return attr;
}

AttrValue attr_tensor(const Tensor& tensor) {
    AttrValue attr;
    *attr.mutable_tensor() = make_tensor_proto(tensor);
    return attr;
}

}  // namespace velkor::tf
