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

// Every node after its data inputs; an edge that closes a cycle (a loop's back edge) is dropped.
std::vector<const NodeDef*> inference_order(const GraphDef& graph, const std::unordered_map<std::string, const NodeDef*>& nodes) {
    enum class Mark { None, Open, Done };
    std::unordered_map<const NodeDef*, Mark> mark;
    std::vector<const NodeDef*> order;
    order.reserve(graph.node_size());
    for (const NodeDef& root : graph.node()) {
        if (mark[&root] != Mark::None) continue;
        std::vector<std::pair<const NodeDef*, int>> stack = {{&root, 0}};
        mark[&root] = Mark::Open;
        while (!stack.empty()) {
            auto& [n, next] = stack.back();
            if (next < n->input_size()) {
                const auto& input = n->input(next++);
                if (is_control_input(input)) continue;
                const auto it = nodes.find(node_name_from_input(input));
                if (it == nodes.end() || mark[it->second] != Mark::None) continue;
                mark[it->second] = Mark::Open;
                stack.emplace_back(it->second, 0);
                continue;
            }
            mark[n] = Mark::Done;
            order.push_back(n);
            stack.pop_back();
        }
    }
    return order;
}

struct Uses {
    // How many outputs a node without a shape function shows: one more than the highest port used.
    std::unordered_map<std::string, int> ports;
    // How many data inputs read the node.
    std::unordered_map<std::string, int64_t> readers;
};

Uses uses_of(const GraphDef& graph) {
    Uses uses;
    for (const NodeDef& node : graph.node()) {
        for (const auto& input : node.input()) {
            const TensorRef ref = parse_tensor_ref(input);
            if (ref.port < 0) continue;
            int& ports = uses.ports[ref.node];
            ports = std::max(ports, ref.port + 1);
            ++uses.readers[ref.node];
        }
    }
    return uses;
}

}  // namespace

ShapeInfoMap infer_shapes(const GraphDef& graph, const ShapeMap& input_shapes) {
    const auto nodes = map_nodes(graph);
    // A node's values are kept only until its last reader has had them: kept for the whole
    // pass, every constant of a model would stand decoded beside the graph.
    auto [ports, readers] = uses_of(graph);
    std::unordered_map<std::string, Shape> overrides(input_shapes.begin(), input_shapes.end());
    ShapeInfoMap infos;
    std::unordered_map<std::string, std::vector<std::optional<Tensor>>> values;

    for (const NodeDef* node : inference_order(graph, nodes)) {
        // Whatever fails on the way names the node it failed at.
        try {
            std::vector<TensorInfo> inputs;
            std::vector<const Tensor*> input_values;
            bool all_values = true;
            int64_t input_elements = 0;
            std::vector<std::string> read;
            for (const auto& input : node->input()) {
                TensorRef ref = parse_tensor_ref(input);
                if (ref.port < 0) continue;
                const auto it = infos.find(ref.node);
                const bool known = it != infos.end() && ref.port < static_cast<int>(it->second.size());
                inputs.push_back(known ? it->second[ref.port] : TensorInfo{});
                const Tensor* value = nullptr;
                if (known) {
                    const auto& v = values[ref.node];
                    if (ref.port < static_cast<int>(v.size()) && v[ref.port]) value = &*v[ref.port];
                }
                input_values.push_back(value);
                all_values &= value != nullptr;
                if (value) input_elements += value->num_elements();
                read.push_back(std::move(ref.node));
            }

            const kernels::OpEntry* entry = kernels::find_op(node->op());
            std::vector<TensorInfo> outputs;
            std::vector<std::optional<Tensor>> output_values;
            const auto fed = overrides.find(node->name());
            if (!entry) {
                const auto p = ports.find(node->name());
                outputs.resize(p == ports.end() ? 1 : static_cast<size_t>(p->second));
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
                        const auto count = out.shape.fully_defined() ? checked_product(out.shape.dims) : std::nullopt;
                        expected = count && *count <= kMaxValueElements ? expected + *count : kMaxValueElements + 1;
                    }
                    if (expected <= kMaxValueElements) {
                        try {
                            for (Tensor& t : entry->kernel(kernels::KernelContext{*node, input_values})) {
                                if (t.num_elements() <= kMaxValueElements) output_values.emplace_back(std::move(t));
                                else output_values.emplace_back(std::nullopt);
                            }
                        } catch (const Error&) {
                            output_values.clear();  // a failure at run time, not a shape fact
                        }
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
            infos[node->name()] = std::move(outputs);
            if (const auto r = readers.find(node->name()); r != readers.end() && r->second > 0)
                values[node->name()] = std::move(output_values);
            for (const std::string& name : read)
                if (--readers[name] == 0) values.erase(name);
        } catch (const Error& e) {
            const std::string_view text = e.what();
            if (text.find(fmt::format("node {} (", node->name())) != std::string_view::npos) throw;
            error("node {} ({}): {}", node->name(), node->op(), text.starts_with("[ERROR] ") ? text.substr(8) : text);
        }
    }
    return infos;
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
