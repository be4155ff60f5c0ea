// The front end after model reading: checks, preparation, fusion, marking and pruning.
#include <algorithm>
#include <iostream>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/kit/drivebase.h"
#include "velkor/kit/layerroad.h"

namespace velkor::kit::layerroad {

using v180::aliasbook::RefMode;
using v150::layerset::OpsFactory;

namespace {


// One pass, whatever the lengths: a chain of thousands of ops must not cost their square.
void remove_from(OpList& ops, const OpList& doomed) {
    const v150::layerset::OpSet gone(doomed.begin(), doomed.end());
    std::erase_if(ops, [&](const OpsBase* op) { return gone.contains(op); });
}

// One pattern against one op: types joined by "|" for an op with exactly the listed inputs.
bool recurse(const OpsBase* op, const v180::foldrules::Pattern& p) {
    if (p.is_leaf) return p.types == "*" || op->type() == p.types;
    // Views of the alternatives: every op meets every pattern, so no text is made per test.
    const std::string_view types = p.types;
    bool type_ok = false;
    size_t start = 0;
    while (start <= types.size()) {
        const size_t bar = types.find('|', start);
        if (types.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start) == op->type())
            type_ok = true;
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    if (!type_ok || op->input_ops().size() != p.inputs.size()) return false;
    for (size_t i = 0; i < p.inputs.size(); ++i)
        if (!recurse(op->input_ops()[i], p.inputs[i])) return false;
    return true;
}

OpList _match_pattern(const OpList& ops, const v180::foldrules::Pattern& pattern) {
    OpList matches;
    for (OpsBase* op : ops)
        if (recurse(op, pattern)) matches.push_back(op);
    return matches;
}

}  // namespace

bool contains(const OpList& ops, const OpsBase* op) { return std::find(ops.begin(), ops.end(), op) != ops.end(); }

void DriverBase::check_model() {
    const auto& nodes = graph_def_.node();
    if (!check_ops_type(nodes)) throw TypeError("Some op types are not supported!");
    if (!check_input_ops(nodes, config().get_shape_map("INPUT_OPS"))) throw TypeError("Some input_ops are mismatch!");
    v122::graphpolish::check_graph_types(graph_def_, config().get_shape_map("INPUT_OPS"));
}

bool DriverBase::check_ops_type(const google::protobuf::RepeatedPtrField<tf::NodeDef>& nodes) const {
    return drivebase::check_ops_type(nodes, [](const std::string& type) { return OpsFactory::get_op_by_type(type) != nullptr; });
}

bool DriverBase::check_input_ops(const google::protobuf::RepeatedPtrField<tf::NodeDef>& nodes,
                                 const ShapeMap& input_ops) const {
    return drivebase::check_input_ops(nodes, input_ops);
}

OpList& DriverBase::preprocess(OpList& graph_ops, const ShapeMap& input_ops, const ArrayMap&,
                               const std::vector<std::string>&) {
    // The ops whose shape is still open; a set, so that a long chain walked in order costs one
    // pass and not the square of its length.
    v150::layerset::OpSet shape_list(graph_ops.begin(), graph_ops.end());
    // Of a name configured twice, the last entry.
    std::unordered_map<std::string_view, const Shape*> configured_shapes;
    for (const auto& [name, configured] : input_ops) configured_shapes.insert_or_assign(name, &configured);
    do {
        bool removed = false;
        for (OpsBase* op : graph_ops) {
            if (!shape_list.contains(op)) continue;
            bool shape_state;
            if (op->type() == "Placeholder") {
                std::optional<Shape> shape;
                if (const auto it = configured_shapes.find(op->name()); it != configured_shapes.end()) shape = *it->second;
                auto* placeholder = dynamic_cast<v150::layerset::OpsPlaceholder*>(op);
                if (!placeholder) bug("{} has type Placeholder but is no input op", op->name());
                shape_state = placeholder->gen_shape(shape);
            } else {
                try {
                    shape_state = op->gen_shape();
                } catch (const Error& refusal) {
                    drivebase::name_control_input(graph_def_, op->name(), refusal);
                    throw;
                }
            }
            if (shape_state) {
                // At least one byte an element, whatever format the op takes later.
                if (op->shape())
                    drivebase::check_output_fits(op->name(), op->type(), *op->shape(), 1,
                                                 v150::memplan::REGION_OFFSET_LIMIT);
                op->prepare_content();
                shape_list.erase(op);
                removed = true;
            }
        }
        if (!removed) bug("generate op shape and exe info error");
    } while (!shape_list.empty());
    _fuse_ops(graph_ops);
    return graph_ops;
}

void DriverBase::settle_views() {
    // In list order, so that a chain of them settles from its start.
    for (OpsBase* op : ops_) {
        const OpsBase* target = op->ref_mode != RefMode::NoRef ? ops_ctx_.aliasbook.get_target_op(op)
                                : op->is_content_prepared()      ? nullptr
                                                                 : op->moves_codes_of();
        if (!target || target == op || (op->format == target->format && op->scale == target->scale)) continue;
        const auto scale_text = [](const std::optional<double>& scale) { return scale ? float_text(*scale) : "none"; };
        std::cout << fmt::format("[WARN] {} ({}) reads the data of {}: it takes {}'s format {} and scale {} in place of "
                                 "its own {} and {}",
                                 model_name(op->name()), model_name(op->type()), model_name(target->name()),
                                 model_name(target->name()), target->format,
                                 scale_text(target->scale), op->format, scale_text(op->scale))
                  << "\n";
        op->format = target->format;
        op->scale = target->scale;
    }
}

void DriverBase::copy_plainly_read_weights() {
    for (size_t i = 0; i < ops_.size(); ++i) {
        OpsBase* constant = ops_[i];
        if (!constant->is_content_prepared() || constant->ref_mode != RefMode::NoRef) continue;
        OpList layers, plain;
        for (OpsBase* reader : constant->output_ops()) {
            if (contains(layers, reader) || contains(plain, reader)) continue;
            if (reader->lays_out(constant))
                layers.push_back(reader);
            else if (!reader->is_content_prepared() && reader->reads_at_run_time(constant))
                plain.push_back(reader);
        }
        if (layers.empty() || plain.empty()) continue;
        std::string name = constant->name() + "/plain";
        for (int k = 1; std::any_of(ops_.begin(), ops_.end(), [&](const OpsBase* op) { return op->name() == name; }); ++k)
            name = fmt::format("{}/plain_{}", constant->name(), k);
        OpsBase* copy = v150::layerset::copy_constant(*constant, name, ops_ctx_.arena, ops_ctx_);
        std::cout << fmt::format("[INFO] {} lay{} {} out as weights; {} read{} it as it is, from a copy named {}",
                                 name_list(layers), layers.size() == 1 ? "s" : "", model_name(constant->name()), name_list(plain),
                                 plain.size() == 1 ? "s" : "", model_name(name))
                  << "\n";
        for (OpsBase* reader : plain) {
            std::replace(reader->input_ops().begin(), reader->input_ops().end(), constant, copy);
            auto& outputs = constant->output_ops();
            outputs.erase(std::remove(outputs.begin(), outputs.end(), reader), outputs.end());
        }
        copy->set_output_ops(plain);
        ops_.insert(ops_.begin() + static_cast<std::ptrdiff_t>(i) + 1, copy);
    }
}

void DriverBase::check_memory_fit() const {
    for (const OpsBase* op : ops_) {
        if (op->ref_mode != RefMode::NoRef || op->size() <= v150::memplan::REGION_OFFSET_LIMIT) continue;
        error("{} ({}) of shape {} needs {} bytes; one NPU memory region holds {}", op->name(),
              op->type(), op->shape() ? shape_text(*op->shape()) : "[]", op->size(),
              v150::memplan::REGION_OFFSET_LIMIT);
    }
}

void DriverBase::_fuse_ops(OpList& graph_ops) {
    for (const v180::foldrules::FoldBase* rule : fold_rules) {
        const OpList match_ops = _match_pattern(graph_ops, rule->pattern());
        // The rule's edits may leave holes in the list, closed once its matches are all done.
        v180::foldrules::OpPlaces places(graph_ops);
        const v180::foldrules::FoldContext context{graph_ops, ops_ctx_, ops_ctx_.arena, &places};
        for (OpsBase* match_op : match_ops) {
            OpsBase* fused_op = rule->replace_func(context, match_op);
            if (fused_op) ops_ctx_.aliasbook.replace_op(fused_op, match_op);
        }
    }
}

void DriverBase::set_io_type(const OpList& ops_list, const ShapeMap& input_op_names,
                             const std::vector<std::string>& output_op_names) const {
    const auto input_names = configured_inputs(input_op_names);
    OpList inputs;
    for (OpsBase* op : ops_list)
        if (input_names.contains(op->name())) inputs.push_back(op);
    const v150::layerset::OpSet input_set(inputs.begin(), inputs.end());
    OpList outputs = output_carriers(ops_list, output_op_names);
    std::erase_if(outputs, [&](const OpsBase* op) { return input_set.contains(op); });
    for (OpsBase* op : inputs) op->set_io_type(IoType::In);
    for (OpsBase* op : outputs) op->set_io_type(IoType::Out);
}

OpList DriverBase::_get_const_ops(const OpList& ops) const {
    OpList const_ops;
    for (OpsBase* op : ops)
        if (op->is_content_prepared() && op->ref_mode == RefMode::NoRef) const_ops.push_back(op);
    return const_ops;
}

namespace {

// The first op of `ops` of each name among those `wanted` takes.
template <typename Wanted>
std::unordered_map<std::string_view, OpsBase*> first_by_name(const OpList& ops, Wanted wanted) {
    std::unordered_map<std::string_view, OpsBase*> by_name;
    for (OpsBase* op : ops)
        if (wanted(*op)) by_name.emplace(op->name(), op);
    return by_name;
}

}  // namespace

OpList DriverBase::_get_input_ops(const OpList&) const {
    const auto by_name = first_by_name(
        ops_, [](const OpsBase& op) { return op.io_type() == IoType::In && op.ref_mode == RefMode::NoRef; });
    OpList result;
    for (const auto& name : sorted_input_ops_) {
        const auto found = by_name.find(name);
        if (found == by_name.end()) error("input {} has no op of its own left in the compiled graph", name);
        result.push_back(found->second);
    }
    return result;
}

OpList DriverBase::_get_output_ops(const OpList&) const {
    const auto by_name = first_by_name(ops_, [](const OpsBase& op) { return op.io_type() == IoType::SeparateOut; });
    OpList result;
    for (const auto& name : config().get_strings("OUTPUT_OPS")) {
        const auto found = by_name.find(name);
        if (found == by_name.end()) error("output {} is carried by no op of the compiled graph", name);
        result.push_back(found->second);
    }
    return result;
}

namespace {

std::vector<drivecontract::IoEntry> io_entries(const OpList& ops, const std::vector<bool>& fp32) {
    std::vector<drivecontract::IoEntry> entries;
    for (size_t i = 0; i < ops.size(); ++i) {
        const OpsBase& op = *ops[i];
        if (!op.shape()) bug("op {} has no shape to pack", op.name());
        entries.push_back({op.name(), op.uid(), *op.shape(), fp32[i] ? drivecontract::Format::Fp32 : drivecontract::Format::Fp16,
                           std::string(v150::memplan::addr_region_name(v150::memplan::get_addr_type(op.io_type()))),
                           op.data_addr});
    }
    return entries;
}

}  // namespace

OpList output_carriers(const OpList& ops, const std::vector<std::string>& names) {
    // A multi-output op and the sub-op of its port 0 share a name; the sub-op, behind it, holds
    // the port's tensor.
    const NameSet wanted(names.begin(), names.end());
    std::unordered_map<std::string_view, const OpsBase*> last_named;
    for (const OpsBase* op : ops)
        if (wanted.contains(op->name())) last_named[op->name()] = op;
    OpList carriers;
    for (OpsBase* op : ops)
        if (wanted.contains(op->name()) && last_named.at(op->name()) == op) carriers.push_back(op);
    return carriers;
}

std::unique_ptr<Parcel> make_parcel(v150::pack::InfoRecord info, const OpList& inputs, const OpList& outputs) {
    std::vector<std::string> input_names;
    for (const OpsBase* op : inputs) input_names.push_back(op->name());
    const std::vector<bool> fp32_inputs = v150::pack::fp32_inputs(input_names);
    std::vector<std::string> output_names;
    for (const OpsBase* op : outputs) output_names.push_back(op->name());
    std::vector<bool> fp32_outputs;
    for (const bool fp16 : v150::pack::fp16_outputs(output_names)) fp32_outputs.push_back(!fp16);
    auto parcel = std::make_unique<Parcel>();
    parcel->head = std::move(info);
    parcel->inputs = io_entries(inputs, fp32_inputs);
    parcel->outputs = io_entries(outputs, fp32_outputs);
    return parcel;
}

std::unique_ptr<Parcel> DriverBase::make_parcel(v150::pack::InfoRecord info) const {
    return layerroad::make_parcel(std::move(info), _get_input_ops(ops_), _get_output_ops(ops_));
}

void DriverBase::prune_ops() {
    _remove_unused_const_ops();
    _gen_tensor_dependency();
    _remove_no_dep_ops();
}

void DriverBase::_remove_unused_const_ops() {
    OpList unused;
    for (OpsBase* op : _get_const_ops(ops_)) {
        bool is_unused = true;
        for (const OpsBase* consumer : op->output_ops()) {
            const bool own_value = consumer->is_content_prepared() &&
                                   (consumer->ref_mode == RefMode::NoRef || consumer->ref_mode == RefMode::OptiValueRef);
            if (!own_value && consumer->reads_at_run_time(op)) {
                is_unused = false;
                break;
            }
        }
        if (is_unused) unused.push_back(op);
    }
    remove_from(ops_, unused);
}

void DriverBase::_gen_tensor_dependency() {
    // Inputs dropped from the list (constants read only at compile time) hold no buffer to keep.
    const v150::layerset::OpSet listed(ops_.begin(), ops_.end());
    for (OpsBase* op : ops_)
        for (OpsBase* input : op->input_ops())
            if (listed.contains(input)) waitcount_.add_op(op, input);
    // Merge references producers first, so a reference read by another reference is folded
    // into the target before its reader is.
    OpList ref_ops;
    for (OpsBase* op : ops_)
        if (op->ref_mode != RefMode::NoRef) ref_ops.push_back(op);
    const auto depth = [&](const OpsBase* op) {
        const auto* chain = ops_ctx_.aliasbook.chain(op);
        if (!chain) bug("{} shares memory but has no reference chain", op->name());
        return chain->size();
    };
    std::stable_sort(ref_ops.begin(), ref_ops.end(), [&](const OpsBase* a, const OpsBase* b) { return depth(a) < depth(b); });
    for (OpsBase* ref_op : ref_ops) {
        OpsBase* target_op = ops_ctx_.aliasbook.get_target_op(ref_op);
        if (!target_op) bug("{} shares memory but has no target", ref_op->name());
        // A view of an op without a buffer is refused, naming both, when memory is placed.
        if (!listed.contains(target_op)) continue;
        waitcount_.merge_op(target_op, ref_op);
    }
}

void DriverBase::_remove_no_dep_ops() {
    OpList doomed;
    for (OpsBase* op : ops_) {
        const IoType io = op->io_type();
        if (waitcount_.get_inv_dep_ops(op).empty() && io != IoType::SeparateIn && io != IoType::SeparateOut &&
            io != IoType::Out && op->ref_mode == RefMode::NoRef)
            doomed.push_back(op);
    }
    remove_from(ops_, doomed);
}

}  // namespace velkor::kit::layerroad
