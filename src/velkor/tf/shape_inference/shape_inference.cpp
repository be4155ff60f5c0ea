#include "velkor/tf/shape_inference.h"


#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/tf/graph.h"
#include "velkor/tf/kernels.h"

namespace velkor::tf {

namespace {

// Values are followed while they stay small: they matter for shapes, not for weights.
constexpr int64_t kMaxValueElements = 1 << 16;

// The values a node computes, kept where small enough to follow.
std::vector<std::optional<Tensor>> kept_values(const kernels::OpEntry& entry, const NodeDef& node,
                                               const std::vector<const Tensor*>& input_values) {
    std::vector<std::optional<Tensor>> values;
    try {
        for (Tensor& t : entry.kernel(kernels::KernelContext{node, input_values})) {
            if (t.num_elements() <= kMaxValueElements) values.emplace_back(std::move(t));
            else values.emplace_back(std::nullopt);
        }
    } catch (const Error&) {
        values.clear();  // a failure at run time, not a shape fact
    }
    return values;
}

// Every node after its data inputs; an edge that closes a cycle (a loop's back edge) is dropped.
std::vector<int> inference_order(const ConstGraphIndex& index) {
    enum class Mark : char { None, Open, Done };
    std::vector<Mark> mark(static_cast<size_t>(index.size()), Mark::None);
    std::vector<int> order;
    order.reserve(mark.size());
    std::vector<std::pair<int, size_t>> stack;
    for (int root = 0; root < index.size(); ++root) {
        if (mark[root] != Mark::None) continue;
        stack.assign(1, {root, 0});
        mark[root] = Mark::Open;
        while (!stack.empty()) {
            auto& [n, next] = stack.back();
            const auto inputs = index.inputs(n);
            if (next < inputs.size()) {
                const auto input = inputs[next++];
                if (input.port < 0 || input.node < 0 || mark[input.node] != Mark::None) continue;
                mark[input.node] = Mark::Open;
                stack.emplace_back(input.node, 0);
                continue;
            }
            mark[n] = Mark::Done;
            order.push_back(n);
            stack.pop_back();
        }
    }
    return order;
}

// One pass of shape inference over the nodes in order: each node's inputs gathered, its
// outputs from its shape function (and its values where they are small), a fed shape put in
// place, and the values its inputs no reader needs any more let go.
class ShapeInference {
public:
    ShapeInference(const ConstGraphIndex& index, const ShapeMap& input_shapes)
        : index_(index),
          count_(static_cast<size_t>(index.size())),
          overrides_(input_shapes.begin(), input_shapes.end()),
          infos_(count_),
          values_(count_),
          deferred_(count_, 0),
          constant_(*kernels::find_op("Const")) {
        entries_.reserve(count_);
        for (int i = 0; i < index_.size(); ++i) entries_.push_back(kernels::find_op(index_.node(i).op()));
        count_readers();
    }

    void infer_node(int n) {
        const NodeDef& node = index_.node(n);
        NodeInputs in = gather_inputs(n);
        std::vector<TensorInfo> outputs;
        std::vector<std::optional<Tensor>> output_values;
        const auto fed = overrides_.find(node.name());
        const bool is_fed = fed != overrides_.end();
        if (const kernels::OpEntry* entry = entries_[static_cast<size_t>(n)]) {
            shape_outputs(n, *entry, in, is_fed, outputs, output_values);
        } else {
            outputs.resize(ports_[n] ? static_cast<size_t>(ports_[n]) : 1);
        }
        if (is_fed) {
            if (outputs.empty()) outputs.resize(1);
            if (outputs[0].dtype == DT_INVALID) outputs[0].dtype = kernels::attr_dtype(node, "dtype", kernels::attr_dtype(node, "T", DT_FLOAT));
            outputs[0].shape = StaticShape::of(fed->second);
            output_values.clear();
        }
        infos_[n] = std::move(outputs);
        if (readers_[n] > 0) values_[n] = std::move(output_values);
        release_inputs(n);
    }

    ShapeInfoMap result() {
        ShapeInfoMap result;
        result.reserve(count_);
        for (int i = 0; i < index_.size(); ++i) result.emplace(index_.node(i).name(), std::move(infos_[i]));
        return result;
    }

private:
    // What a node's shape function is given.
    struct NodeInputs {
        std::vector<TensorInfo> infos;
        std::vector<const Tensor*> values;
        bool all_values = true;
        int64_t elements = 0;
    };

    // How many outputs a node without a shape function shows (one more than the highest port
    // read), and how many data inputs read each node.
    void count_readers() {
        ports_.assign(count_, 0);
        readers_.assign(count_, 0);
        read_for_shape_only_.assign(count_, 1);
        for (int i = 0; i < index_.size(); ++i) {
            const kernels::OpEntry* entry = entries_[static_cast<size_t>(i)];
            const bool no_values = entry && !entry->shape_reads_values;
            for (const auto& input : index_.inputs(i)) {
                if (input.port < 0 || input.node < 0) continue;
                ports_[input.node] = std::max(ports_[input.node], input.port + 1);
                ++readers_[input.node];
                if (!no_values) read_for_shape_only_[input.node] = 0;
            }
        }
    }

    // The facts and values of node n's data inputs. A deferred constant is decoded for a
    // reader whose other inputs all have values: only then can the reader's own values be known.
    NodeInputs gather_inputs(int n) {
        bool others_valued = true;
        for (const auto& input : index_.inputs(n)) {
            if (input.port < 0 || (input.node >= 0 && deferred_[input.node])) continue;
            const auto* v = input.node >= 0 ? &values_[input.node] : nullptr;
            others_valued &= v && input.port < static_cast<int>(infos_[input.node].size()) &&
                             input.port < static_cast<int>(v->size()) && (*v)[input.port].has_value();
        }
        NodeInputs in;
        for (const auto& input : index_.inputs(n)) {
            if (input.port < 0) continue;
            if (input.node >= 0 && deferred_[input.node] && others_valued) {
                values_[input.node] = kept_values(constant_, index_.node(input.node), {});
                deferred_[input.node] = 0;
            }
            const bool known = input.node >= 0 && input.port < static_cast<int>(infos_[input.node].size());
            in.infos.push_back(known ? infos_[input.node][input.port] : TensorInfo{});
            const Tensor* value = nullptr;
            if (known) {
                const auto& v = values_[input.node];
                if (input.port < static_cast<int>(v.size()) && v[input.port]) value = &*v[input.port];
            }
            in.values.push_back(value);
            in.all_values &= value != nullptr;
            if (value) in.elements += value->num_elements();
        }
        return in;
    }

    // Node n's outputs from its shape function, and its values where its inputs all have values
    // and the shape function fixed every output's size, and that is small.
    void shape_outputs(int n, const kernels::OpEntry& entry, const NodeInputs& in, bool is_fed,
                       std::vector<TensorInfo>& outputs, std::vector<std::optional<Tensor>>& output_values) {
        const NodeDef& node = index_.node(n);
        kernels::ShapeContext ctx{node, in.infos, in.values, {}};
        kernels::check_signature(ctx);
        // A fed node's own inputs do not matter; its shape function may still need them.
        if (!is_fed || node.op() == "Placeholder") outputs = entry.shape(ctx);
        output_values = std::move(ctx.output_values);
        if (!is_fed && output_values.empty() && in.all_values && node.op() != "Placeholder" &&
            in.elements <= kMaxValueElements && small_outputs(outputs)) {
            if (node.op() == "Const" && in.values.empty() && readers_[n] > 0 && read_for_shape_only_[n]) {
                // Its value matches the shape function's facts: decoding can wait.
                deferred_[n] = 1;
            } else {
                output_values = kept_values(entry, node, in.values);
            }
        }
        for (size_t i = 0; i < output_values.size() && i < outputs.size(); ++i) {
            if (output_values[i]) outputs[i] = {output_values[i]->dtype(), StaticShape::of(output_values[i]->shape())};
        }
    }

    static bool small_outputs(const std::vector<TensorInfo>& outputs) {
        int64_t expected = 0;
        for (const auto& out : outputs) {
            const auto elements = out.shape.fully_defined() ? checked_product(out.shape.dims) : std::nullopt;
            expected = elements && *elements <= kMaxValueElements ? expected + *elements : kMaxValueElements + 1;
        }
        return expected <= kMaxValueElements;
    }

    // A node's values are kept only until its last reader has had them: kept for the whole
    // pass, every constant of a model would stand decoded beside the graph.
    void release_inputs(int n) {
        for (const auto& input : index_.inputs(n))
            if (input.port >= 0 && input.node >= 0 && --readers_[input.node] == 0) {
                values_[input.node] = {};
                deferred_[input.node] = 0;
            }
    }

    const ConstGraphIndex& index_;
    const size_t count_;
    std::vector<const kernels::OpEntry*> entries_;  // each node's, looked up once
    std::vector<int> ports_;
    std::vector<int64_t> readers_;
    std::vector<char> read_for_shape_only_;
    const std::unordered_map<std::string, Shape> overrides_;
    std::vector<std::vector<TensorInfo>> infos_;
    std::vector<std::vector<std::optional<Tensor>>> values_;
    // Constants whose value is decoded only once a reader runs on known values.
    std::vector<char> deferred_;
    const kernels::OpEntry& constant_;
};

}  // namespace

void check_input_types(const NodeDef& node, const std::vector<TensorInfo>& inputs, bool indices) {
    const std::vector<const Tensor*> values(inputs.size(), nullptr);
    kernels::check_signature(kernels::ShapeContext{node, inputs, values, {}}, indices);
}

namespace {

void infer_each_node(const ConstGraphIndex& index, ShapeInference& pass) {
    for (const int n : inference_order(index)) {
        // Whatever fails on the way names the node it failed at.
        try {
            pass.infer_node(n);
        } catch (const Error& e) {
            kernels::rethrow_naming(index.node(n), e);
        }
    }
}

}  // namespace

ShapeInfoMap infer_shapes(const GraphDef& graph, const ShapeMap& input_shapes) {
    const ConstGraphIndex index(graph);
    ShapeInference pass(index, input_shapes);
    infer_each_node(index, pass);
    return pass.result();
}

void check_shapes(const GraphDef& graph, const ShapeMap& input_shapes) {
    const ConstGraphIndex index(graph);
    ShapeInference pass(index, input_shapes);
    infer_each_node(index, pass);
}

const TensorInfo& find_tensor_info(const ShapeInfoMap& infos, const std::string& tensor_name) {
    const TensorRef ref = parse_tensor_ref(tensor_name);
    const auto it = infos.find(ref.node);
    if (it == infos.end()) error("no shape is known for node {}", ref.node);
    if (ref.port < 0 || ref.port >= static_cast<int>(it->second.size())) {
        error("node {} has no output {}", ref.node, ref.port);
    }
    return it->second[ref.port];
}

}  // namespace velkor::tf
