#include "velkor/tf/shape_inference.h"


#include <fmt/format.h>

#include "velkor/tf/graph.h"
#include "velkor/tf/kernels/kernel.h"

namespace velkor::tf {

bool StaticShape::fully_defined() const {
    if (!known_rank) return false;
    for (const int64_t d : dims) {
        if (d < 0) return false;
    }
    return true;
}

int64_t StaticShape::num_elements() const { return fully_defined() ? tf::num_elements(dims) : -1; }

bool StaticShape::compatible_with(const Shape& shape) const {
    if (!known_rank) return true;
    if (shape.size() != dims.size()) return false;
    for (size_t k = 0; k < dims.size(); ++k) {
        if (dims[k] >= 0 && dims[k] != shape[k]) return false;
    }
    return true;
}

std::string StaticShape::text() const {
    if (!known_rank) return "<unknown>";
    std::string text = "[";
    for (size_t k = 0; k < dims.size(); ++k) {
        if (k) text += ", ";
        text += dims[k] < 0 ? std::string("?") : std::to_string(dims[k]);
    }
    return text + "]";
}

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

}  // namespace

ShapeInfoMap infer_shapes(const GraphDef& graph, const ShapeMap& input_shapes) {
    const ConstGraphIndex index(graph);
    const auto count = static_cast<size_t>(index.size());
    // How many outputs a node without a shape function shows (one more than the highest port
    // read), and how many data inputs read each node.
    std::vector<int> ports(count, 0);
    std::vector<int64_t> readers(count, 0);
    std::vector<char> read_for_shape_only(count, 1);
    for (int i = 0; i < index.size(); ++i) {
        const kernels::OpEntry* entry = kernels::find_op(index.node(i).op());
        const bool no_values = entry && !entry->shape_reads_values;
        for (const auto& input : index.inputs(i)) {
            if (input.port < 0 || input.node < 0) continue;
            ports[input.node] = std::max(ports[input.node], input.port + 1);
            ++readers[input.node];
            if (!no_values) read_for_shape_only[input.node] = 0;
        }
    }
    std::unordered_map<std::string, Shape> overrides(input_shapes.begin(), input_shapes.end());
    std::vector<std::vector<TensorInfo>> infos(count);
    // A node's values are kept only until its last reader has had them: kept for the whole
    // pass, every constant of a model would stand decoded beside the graph.
    std::vector<std::vector<std::optional<Tensor>>> values(count);
    // Constants whose value is decoded only once a reader runs on known values.
    std::vector<char> deferred(count, 0);
    const kernels::OpEntry& constant = *kernels::find_op("Const");

    for (const int n : inference_order(index)) {
        const NodeDef* node = &index.node(n);
        // Whatever fails on the way names the node it failed at.
        try {
            std::vector<TensorInfo> inputs;
            std::vector<const Tensor*> input_values;
            bool all_values = true;
            int64_t input_elements = 0;
            // A deferred constant is decoded for a reader whose other inputs all have values:
            // only then can the reader's own values be known.
            bool others_valued = true;
            for (const auto& input : index.inputs(n)) {
                if (input.port < 0 || (input.node >= 0 && deferred[input.node])) continue;
                const auto* v = input.node >= 0 ? &values[input.node] : nullptr;
                others_valued &= v && input.port < static_cast<int>(infos[input.node].size()) &&
                                 input.port < static_cast<int>(v->size()) && (*v)[input.port].has_value();
            }
            for (const auto& input : index.inputs(n)) {
                if (input.port < 0) continue;
                if (input.node >= 0 && deferred[input.node] && others_valued) {
                    values[input.node] = kept_values(constant, index.node(input.node), {});
                    deferred[input.node] = 0;
                }
                const bool known = input.node >= 0 && input.port < static_cast<int>(infos[input.node].size());
                inputs.push_back(known ? infos[input.node][input.port] : TensorInfo{});
                const Tensor* value = nullptr;
                if (known) {
                    const auto& v = values[input.node];
                    if (input.port < static_cast<int>(v.size()) && v[input.port]) value = &*v[input.port];
                }
                input_values.push_back(value);
                all_values &= value != nullptr;
                if (value) input_elements += value->num_elements();
            }

            const kernels::OpEntry* entry = kernels::find_op(node->op());
            std::vector<TensorInfo> outputs;
            std::vector<std::optional<Tensor>> output_values;
            const auto fed = overrides.find(node->name());
            if (!entry) {
                outputs.resize(ports[n] ? static_cast<size_t>(ports[n]) : 1);
            } else {
                kernels::ShapeContext ctx{*node, inputs, input_values, {}};
                kernels::check_signature(ctx);
                // A fed node's own inputs do not matter; its shape function may still need them.
                if (fed == overrides.end() || node->op() == "Placeholder") outputs = entry->shape(ctx);
                output_values = std::move(ctx.output_values);
                if (fed == overrides.end() && output_values.empty() && all_values && node->op() != "Placeholder" &&
                    input_elements <= kMaxValueElements) {
                    // Only where the shape function fixed every output's size, and it is small.
                    int64_t expected = 0;
                    for (const auto& out : outputs) {
                        const auto elements = out.shape.fully_defined() ? checked_product(out.shape.dims) : std::nullopt;
                        expected = elements && *elements <= kMaxValueElements ? expected + *elements : kMaxValueElements + 1;
                    }
                    if (expected > kMaxValueElements) {
                    } else if (node->op() == "Const" && input_values.empty() && readers[n] > 0 && read_for_shape_only[n]) {
                        // Its value matches the shape function's facts: decoding can wait.
                        deferred[n] = 1;
                    } else {
                        output_values = kept_values(*entry, *node, input_values);
                    }
                }
                for (size_t i = 0; i < output_values.size() && i < outputs.size(); ++i) {
                    if (output_values[i]) outputs[i] = {output_values[i]->dtype(), StaticShape::of(output_values[i]->shape())};
                }
            }
            if (fed != overrides.end()) {
                if (outputs.empty()) outputs.resize(1);
                if (outputs[0].dtype == DT_INVALID) outputs[0].dtype = kernels::attr_dtype(*node, "dtype", kernels::attr_dtype(*node, "T", DT_FLOAT));
                outputs[0].shape = StaticShape::of(fed->second);
                output_values.clear();
            }
            infos[n] = std::move(outputs);
            if (readers[n] > 0) values[n] = std::move(output_values);
            for (const auto& input : index.inputs(n))
                if (input.port >= 0 && input.node >= 0 && --readers[input.node] == 0) {
                    values[input.node] = {};
                    deferred[input.node] = 0;
                }
        } catch (const Error& e) {
            kernels::rethrow_naming(*node, e);
        }
    }
    ShapeInfoMap result;
    result.reserve(count);
    for (int i = 0; i < index.size(); ++i) result.emplace(index.node(i).name(), std::move(infos[i]));
    return result;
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
