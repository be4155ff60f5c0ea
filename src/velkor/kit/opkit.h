// The op-framework kit: what every op layer is built from, whatever its generation. Here
// belong the pieces an op class needs before it knows its layer: the traits constant of a
// class and the registry rows made from it with the operator reports over them, the node
// attribute map and its readers with TensorFlow's defaults, the stub of a class whose family is
// not built yet, the arena that owns the ops of one compile, the maps and sets keyed by its ops,
// and compile-time folding through the reference evaluator.
// Nothing here knows an op base, a device set, a memory region or a command: each op layer
// instantiates the templates with its own, and no op layer is included.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velkor/common/text_table.h"
#include "velkor/common/types.h"
#include "velkor/tf/graph.pb.h"
#include "velkor/tf/shape_rules.h"
#include "velkor/tf/tensor.h"

namespace velkor::kit::opkit {

// ---- Node attributes ------------------------------------------------------------------------

// A node's attribute map, as the graph file holds it.
using ProtoAttrMap = google::protobuf::Map<std::string, tf::AttrValue>;
// A node's attributes as an op holds them: its own map (a copy of the one it is given, or the
// one it fills), or the map of the graph node it is made from, shared and never copied, for
// as long as that graph outlives the op.
class AttrMap {
public:
    AttrMap() = default;
    AttrMap(const ProtoAttrMap& map) : own_(std::make_unique<ProtoAttrMap>(map)) {}
    AttrMap(const AttrMap& other)
        : own_(other.own_ ? std::make_unique<ProtoAttrMap>(*other.own_) : nullptr), shared_(other.shared_) {}
    AttrMap(AttrMap&&) noexcept = default;
    AttrMap& operator=(const AttrMap& other) {
        if (this != &other) *this = AttrMap(other);
        return *this;
    }
    AttrMap& operator=(AttrMap&&) noexcept = default;
    static AttrMap shared(const ProtoAttrMap& node_map) {
        AttrMap attrs;
        attrs.shared_ = &node_map;
        return attrs;
    }

    const ProtoAttrMap& map() const { return shared_ ? *shared_ : own_ ? *own_ : empty(); }
    // Whether the map is a node's, shared rather than the op's own.
    bool is_shared() const { return shared_ != nullptr; }
    operator const ProtoAttrMap&() const { return map(); }
    ProtoAttrMap::const_iterator find(const std::string& key) const { return map().find(key); }
    ProtoAttrMap::const_iterator begin() const { return map().begin(); }
    ProtoAttrMap::const_iterator end() const { return map().end(); }
    size_t size() const { return map().size(); }
    // An entry of the op's own map; a shared map becomes the op's own copy first.
    tf::AttrValue& operator[](const std::string& key) {
        if (shared_) {
            own_ = std::make_unique<ProtoAttrMap>(*shared_);
            shared_ = nullptr;
        } else if (!own_) {
            own_ = std::make_unique<ProtoAttrMap>();
        }
        return (*own_)[key];
    }

private:
    static const ProtoAttrMap& empty();
    // Made only when the op fills a map of its own: most ops share their node's.
    std::unique_ptr<ProtoAttrMap> own_;
    const ProtoAttrMap* shared_ = nullptr;
};

// The node an attribute is read from: its name and type name the node in messages. Any op
// with `name()`, `type()` and `attrs()` is one.
struct AttrSource {
    std::string_view name;
    std::string_view type;
    const ProtoAttrMap& attrs;

    AttrSource(std::string_view name, std::string_view type, const ProtoAttrMap& attrs)
        : name(name), type(type), attrs(attrs) {}
    template <class Op>
        requires requires(const Op& op) {
            op.name();
            op.type();
            op.attrs();
        }
    AttrSource(const Op& op) : AttrSource(op.name(), op.type(), attr_map(op.attrs())) {}

private:
    static const ProtoAttrMap& attr_map(const AttrMap& attrs) { return attrs.map(); }
    static const ProtoAttrMap& attr_map(const ProtoAttrMap& attrs) { return attrs; }
};

// Attribute `key` of the node. A node without it takes `fallback` (TensorFlow's default) when
// there is one; otherwise, and for a value of another kind, an "[ERROR] " naming the node and
// the attribute stops the compile.
int64_t attr_int(const AttrSource& node, const char* key, std::optional<int64_t> fallback = std::nullopt);
std::vector<int64_t> attr_ints(const AttrSource& node, const char* key, std::optional<std::vector<int64_t>> fallback);
bool attr_bool(const AttrSource& node, const char* key, std::optional<bool> fallback = std::nullopt);
std::string attr_text(const AttrSource& node, const char* key, std::optional<std::string> fallback = std::nullopt);
tf::DataType attr_type(const AttrSource& node, const char* key, std::optional<tf::DataType> fallback = std::nullopt);

// ---- Traits and registry rows ---------------------------------------------------------------

// What an op class is, for all its ops: the type text, the number of inputs, the device it
// starts on, and the note on its constraints that the operator reports show users. A layer
// whose ops change device or input count later keeps its own copies, made from these.
template <class Device>
struct OpTraits {
    constexpr OpTraits(std::string_view type, int64_t input_num, Device device, std::string_view note)
        : type(type), input_num(input_num), device(device), note(note) {}
    std::string_view type;
    int64_t input_num;
    Device device;
    std::string_view note;
};

// One row of an op-type table: node type `type` makes a `Base` through `obj` from a name, the
// attributes and what else the layer hands every op (`Extra`).
template <class Base, class Traits, class... Extra>
struct OpRow {
    using Creator = std::unique_ptr<Base> (*)(std::string name, AttrMap attrs, Extra... extra);
    template <class T>
    static std::unique_ptr<Base> create(std::string name, AttrMap attrs, Extra... extra) {
        return std::make_unique<T>(std::move(name), std::move(attrs), extra...);
    }
    std::string_view type;  // the node type, matched exactly; a literal of the family's file
    Creator obj;
    bool is_tf_op;         // false: a type the compiler itself creates
    const Traits* traits;  // of the class `obj` creates
    // The constraints a user must know, "" for none: the class's note.
    std::string_view note() const { return traits->note; }
};

// The row of node type `type` for class `T`, which brings its traits: a class without them
// has no row.
template <class Row, class T>
constexpr Row make_row(std::string_view type, bool is_tf_op) {
    return Row{type, &Row::template create<T>, is_tf_op, &T::TRAITS};
}

// Every family's rows, family by family in the order of `families`. A table is gathered by
// calling the families' functions, never by objects that register themselves, so neither the
// order in which static objects start nor the link order has a say.
template <class Row, class Rows>
std::vector<Row> joined_rows(std::initializer_list<Rows (*)()> families) {
    size_t count = 0;
    for (auto family : families) count += family().size();
    std::vector<Row> rows;
    rows.reserve(count);
    for (auto family : families) {
        const Rows some = family();
        rows.insert(rows.end(), some.begin(), some.end());
    }
    return rows;
}

// ---- Operator reports -----------------------------------------------------------------------

// One line of the operator reports: a TensorFlow type and the constraints its class notes.
struct OpNote {
    std::string_view type;
    std::string_view note;
};

// The rows of an op-type table that users may write in a graph (`is_tf_op`), in table order.
template <class Row>
std::vector<OpNote> tf_op_notes(const std::vector<Row>& ops_map) {
    std::vector<OpNote> notes;
    for (const Row& row : ops_map)
        if (row.is_tf_op) notes.push_back({row.type, row.note()});
    return notes;
}

// The creator of the row of node type `type` (matched exactly), or null.
template <class Row>
typename Row::Creator find_creator(const std::vector<Row>& ops_map, const std::string& type) {
    for (const Row& row : ops_map)
        if (row.type == type) return row.obj;
    return nullptr;
}

// The operator-note table, unrendered: the types under `type_heading`, their notes under
// "NOTE", both left-aligned, rendered in code-point order of the type.
TextTable ops_note_table(const std::string& type_heading, const std::vector<OpNote>& notes);
// The operator-information report: one YAML mapping from type to note, keys in code-point
// order, plain ASCII (other characters and line feeds escaped in double quotes).
std::string ops_note_yaml(std::vector<OpNote> notes);
// That report written to `path`, which must not be a file the run reads or a special file.
void write_ops_note_yaml(const std::string& path, std::vector<OpNote> notes);

// ---- Classes not built yet ------------------------------------------------------------------

// What every lifecycle step of a registered class whose family this build does not compile
// yet says: "[ERROR] <name>: <type> is not supported by this build yet". Such a class can be
// created, linked, listed and ordered; a compile never passes it by silently.
[[noreturn]] void fail_not_built(std::string_view name, std::string_view type);

// ---- The ops of one compile -----------------------------------------------------------------

// Owns every op of one compile; lists elsewhere hold raw pointers into it, stable for as long
// as the arena lives. An op dropped from the op list stays alive until the arena goes.
template <class Base>
class OpArena {
public:
    template <class T, class... Args>
    T* make(Args&&... args) {
        auto op = std::make_unique<T>(std::forward<Args>(args)...);
        T* raw = op.get();
        ops_.push_back(std::move(op));
        return raw;
    }
    Base* adopt(std::unique_ptr<Base> op) {
        ops_.push_back(std::move(op));
        return ops_.back().get();
    }
    size_t size() const { return ops_.size(); }
    // Every op made, in the order made, whether a list still holds it or not.
    template <class F>
    void for_each(F&& f) const {
        for (const auto& op : ops_) f(*op);
    }

private:
    std::vector<std::unique_ptr<Base>> ops_;
};

// ---- Folding through the reference evaluator ------------------------------------------------

// The element type a fold of `node` computes in: `requested` when given, else the node's "T",
// float32 when it has none (an unset type reads as none). A "T" that is no data type is an
// "[ERROR] " naming the node.
tf::DataType fold_element_type(const AttrSource& node, std::optional<tf::DataType> requested = std::nullopt);

// One compile-time computation of a node, by the reference evaluator's kernel of `type`, so
// that an op folds exactly as TensorFlow computes it. It computes in the node's element type
// "T" (float32 when the node has none) unless the caller names another (double for float
// inputs, int64 for integer arithmetic), and values handed in as numbers become tensors of it.
class KernelFold {
public:
    KernelFold(std::string name, std::string type, const ProtoAttrMap& attrs,
               std::optional<tf::DataType> element_type = std::nullopt);
    KernelFold(const AttrSource& node, std::optional<tf::DataType> element_type = std::nullopt)
        : KernelFold(std::string(node.name), std::string(node.type), node.attrs, element_type) {}

    tf::DataType element_type() const { return element_type_; }
    // Compile-time values as an input in the element type, row-major; they fill `shape`.
    tf::Tensor tensor(const Shape& shape, const std::vector<double>& values) const;
    // Every output of the kernel.
    std::vector<tf::Tensor> run(const std::vector<tf::Tensor>& inputs) const;
    // The first output's values, row-major.
    std::vector<double> values(const std::vector<tf::Tensor>& inputs) const;

private:
    tf::NodeDef node_;
    tf::DataType element_type_;
};

// ---- Shape rules both op layers share -------------------------------------------------------

// A strided slice's masks and its expanded form are TensorFlow's own.
using tf::DenseSlice;
using tf::SliceMasks;

// The entries `begin`, `end`, `stride` of data of shape `data_shape` under `masks`, as
// TensorFlow reads them: bounds in range (forward within [0, extent], backward within
// [-1, extent - 1]), masked bounds at their ends, an ellipsis taken whole, a shrunk entry one
// element; a dimension that keeps at most one element with stride 1. Entries it cannot take are
// an "[ERROR] " naming op `op_name`.
DenseSlice dense_slice(std::string_view op_name, const SliceMasks& masks, const Shape& data_shape,
                       const std::vector<int64_t>& begin, const std::vector<int64_t>& end,
                       const std::vector<int64_t>& stride);
// Elements a slice selects along dimension x, from bounds already in range: none when the walk
// starts at or past its end.
int64_t strided_len(const std::vector<int64_t>& begin, const std::vector<int64_t>& end,
                    const std::vector<int64_t>& stride, size_t x);

// The shape a Reshape of `in_shape` to `target` gives: one -1 at most, inferred from the
// element count; counts that cannot match are "[ERROR] <op_name> Reshape shape size error, in
// shape: [..], reshape: [..]".
Shape reshape_shape(const Shape& in_shape, const std::vector<int64_t>& target, std::string_view op_name);

// What a space/batch reshuffle is shaped from: the data shape, whether the block shape and
// the pairs (paddings or crops) are known at compile time, their shapes and their values.
struct ReshuffleOperands {
    Shape data;
    bool known = false;
    Shape block_shape, pairs_shape;
    std::vector<double> block, pairs;
};

// The output shape of SpaceToBatchND (`space_to_batch`) or BatchToSpaceND, the third input
// named `pairs_name` ("paddings" or "crops") in the messages. Unknown operands, a block shape
// not [M] with pairs not [M, 2], values that do not fill those shapes, blocks below 1, negative
// amounts, data without the M spatial dimensions and crops beyond a dimension are "[ERROR] "s
// naming the node. With `exact`, a padded size its block does not divide, or a batch the block
// product does not divide, is one too (the reference kernels refuse both); without, both are
// floored.
Shape reshuffle_shape(const AttrSource& node, bool space_to_batch, const ReshuffleOperands& in,
                      std::string_view pairs_name, bool exact);

// ---- Reductions ------------------------------------------------------------------------------

// The axes a reduction of a `data_shape` input names: negative ones wrapped, sorted, each once;
// none reduce nothing. An entry that is no integer in [-rank, rank) is an "[ERROR] " naming the
// node `name`, the entry and the shape.
std::vector<int64_t> reduce_axes(std::string_view name, const std::vector<double>& entries, const Shape& data_shape);

// The reduction `type` ("Sum", "Mean", "Prod", "Max", "Min", "Any", "All") of `data` over
// `axes` (as reduce_axes gives them), the reduced dimensions dropped, by the reference kernels in
// the data's own element type. Any and All of data that is not boolean take the maximum and the
// minimum. Another type is a "[BUG] ".
tf::Tensor reduce_fold(std::string_view type, const tf::Tensor& data, const std::vector<int64_t>& axes);

// ---- Maps and sets keyed by ops -------------------------------------------------------------

// Values and sets keyed by the ops of one compile, kept by their uids: a long graph's passes ask
// about every op, and a hash table by address missed the cache on most of those questions and
// made a node per op. `Op` is an op layer's base, whose ops each draw a uid from their compile.

// A value per op. Each op has the slot of its uid, checked against the op on every question; an
// op whose uid another op holds (one of another compile's context) stands among `others_`, and
// stays there even when that slot comes free, so an op is only ever in one place.
template <class Op, typename V>
class OpMap {
public:
    // The value of `op`, or null.
    V* find(const Op* op) { return find_in(*this, op); }
    const V* find(const Op* op) const { return find_in(*this, op); }
    // `value` for `op` unless it has one; whether it was added.
    bool insert(const Op* op, V value) { return put(op, std::move(value), false); }
    // `value` for `op`, in place of any it had.
    void assign(const Op* op, V value) { put(op, std::move(value), true); }
    // The value of `op`, a fresh one first when it has none.
    V& operator[](const Op* op) {
        if (V* value = find(op)) return *value;
        put(op, V{}, false);
        return *find(op);
    }
    // Whether `op` had a value.
    bool erase(const Op* op) {
        if (Slot* slot = own_slot(*this, op)) {
            *slot = Slot{};
            --size_;
            return true;
        }
        const bool gone = others_.erase(op) != 0;
        size_ -= gone;
        return gone;
    }
    void clear() {
        if (size_ == 0) return;  // every slot is empty already
        std::fill(by_uid_.begin(), by_uid_.end(), Slot{});
        others_.clear();
        size_ = 0;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    // Uids past this go among the others, so that a stray uid never sizes the slots.
    static constexpr int64_t kSlotsUpTo = int64_t{1} << 24;
    struct Slot {
        const Op* op = nullptr;
        V value{};
    };
    // The slot of `op` when it holds `op`, for a map of either constness.
    template <typename Self>
    static auto own_slot(Self& self, const Op* op) -> decltype(self.by_uid_.data()) {
        const int64_t uid = op->uid();
        if (uid < 0 || uid >= static_cast<int64_t>(self.by_uid_.size())) return nullptr;
        auto* slot = self.by_uid_.data() + uid;
        return slot->op == op ? slot : nullptr;
    }
    template <typename Self>
    static auto find_in(Self& self, const Op* op) -> decltype(&self.by_uid_.data()->value) {
        if (auto* slot = own_slot(self, op)) return &slot->value;
        if (self.others_.empty()) return nullptr;
        const auto it = self.others_.find(op);
        return it == self.others_.end() ? nullptr : &it->second;
    }
    bool put(const Op* op, V value, bool replace) {
        if (Slot* slot = own_slot(*this, op)) {
            if (replace) slot->value = std::move(value);
            return false;
        }
        const int64_t uid = op->uid();
        if (uid >= 0 && uid < kSlotsUpTo && (others_.empty() || !others_.count(op))) {
            const auto at = static_cast<size_t>(uid);
            if (at >= by_uid_.size()) by_uid_.resize(std::max(at + 1, by_uid_.size() * 2));
            Slot& slot = by_uid_[at];
            if (!slot.op) {
                slot = {op, std::move(value)};
                ++size_;
                return true;
            }
        }
        const bool added = replace ? others_.insert_or_assign(op, std::move(value)).second
                                   : others_.emplace(op, std::move(value)).second;
        size_ += added;
        return added;
    }

    std::vector<Slot> by_uid_;
    std::unordered_map<const Op*, V> others_;
    size_t size_ = 0;
};

// A set of ops, on an OpMap.
template <class Op>
class OpSet {
public:
    OpSet() = default;
    template <typename It>
    OpSet(It first, It last) {
        for (; first != last; ++first) insert(*first);
    }

    // True when `op` was not in the set.
    bool insert(const Op* op) { return ops_.insert(op, true); }
    // True when `op` was in the set.
    bool erase(const Op* op) { return ops_.erase(op); }
    bool contains(const Op* op) const { return ops_.find(op) != nullptr; }
    size_t size() const { return ops_.size(); }
    bool empty() const { return ops_.empty(); }

private:
    OpMap<Op, bool> ops_;
};

}  // namespace velkor::kit::opkit
