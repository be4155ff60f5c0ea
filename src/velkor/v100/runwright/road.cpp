// The road of the v100 driver up to the settled, marked op list: model, op list, shapes and
// folding, merges, helper ops, the model's boundary.
#include <algorithm>
#include <iostream>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/kit/drivebase.h"
#include "velkor/v100/blendkit.h"
#include "velkor/v100/chainlink.h"
#include "velkor/v100/nativebridge.h"
#include "velkor/v100/netweave.h"
#include "velkor/v100/runwright.h"
#include "velkor/v100/swapbook.h"
#include "velkor/v122/graphpolish.h"

namespace velkor::v100::runwright {

namespace drivebase = kit::drivebase;
using ops::ExeInfo;
using ops::IoType;
using ops::OpsPlaceholder;

namespace {

// The first entry of each name of a configured map, by name.
template <typename Map>
auto first_entries(const Map& entries) {
    std::unordered_map<std::string_view, const typename Map::value_type::second_type*> by_name;
    for (const auto& [name, value] : entries) by_name.emplace(name, &value);
    return by_name;
}

template <typename Index>
auto entry_of(const Index& index, const std::string& name) -> typename Index::mapped_type {
    const auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace

void OpsManager::process_ops(const ArrayMap& input_data) {
    const Config& cfg = config();
    process_ops(cfg.get_shape_map("INPUT_OPS"), kit::drivebase::configured_outputs(cfg), input_data);
}

void OpsManager::process_ops(const ShapeMap& input_ops, const std::vector<std::string>& output_ops,
                             const ArrayMap& input_data) {
    const auto shapes = first_entries(input_ops);
    for (const auto& [name, values] : input_data)
        if (!shapes.contains(name)) {
            const Told input = told_name(&config(), "INPUT_DATA", name);
            error("INPUT_DATA error, {} is not one of INPUT_OPS{}", input.name, input.place);
        }
    start_compile();
    load_model(input_ops, output_ops);
    check_model(input_ops);
    validate_graph(input_data);
    build_op_list(output_ops);
    settle(input_ops, input_data);
    merge_ops();
    apply_rules();
    settle(input_ops, input_data);
    subtract_softmax_row_max();
    settle(input_ops, input_data);
    expand_ops(input_ops, input_data);
    mark_io(input_ops, output_ops);
    confirm_cpu_addr_type();
    remove_unused_ops();
    order_branches();
    mark_in_loop();
    analyze_cmd_level();
    write_ops();
    link_commands();
    fill_vacancy();
    group_ops();
    report();
}

std::vector<v180::numkit::ScaleRecord> OpsManager::quant_ops(const ArrayMap&) {
    error("generation v100 has no calibration road{}", config().given_at("GENERATION"));
}

void OpsManager::start_compile() {
    const Config& cfg = config();
    // No v100 command converts between float32 and float16: the boundary is in the hardware
    // float format both ways.
    if (!cfg.get_strings("FP32_IN_OPS").empty())
        error("FP32_IN_OPS is not supported by generation v100: every input arrives in the hardware float format "
              "(FLOAT_SIZE {}){}",
              cfg.get_int("FLOAT_SIZE"), cfg.given_at("FP32_IN_OPS"));
    if (!cfg.get_names_or_indices("FP16_OUT_OPS").empty())
        error("FP16_OUT_OPS is not supported by generation v100: every output is delivered in the hardware float "
              "format (FLOAT_SIZE {}){}",
              cfg.get_int("FLOAT_SIZE"), cfg.given_at("FP16_OUT_OPS"));
    ctx_ = std::make_unique<CompileContext>(ops::Settings::from_config(cfg));
    settled_.clear();
    stand_ins_.clear();
    groups_.reset();
}

void OpsManager::load_model(const ShapeMap& input_ops, const std::vector<std::string>& output_ops) {
    v122::graphpolish::ModelReading reading;
    reading.input_ops = input_ops;
    reading.output_ops = output_ops;
    reading.named_settings = drivebase::named_settings(config(), drivebase::NamingRoad::V100Compile);
    reading.config = &config();
    v122::graphpolish::LoadedModel model = v122::graphpolish::load_model(config().get_path("MODEL_FILE"), reading);
    graph_def_ = drivebase::fold_configured_batch_norms(std::move(model.graph_def));
    pb_md5_ = std::move(model.md5);
    sorted_input_ops_ = std::move(model.sorted_input_ops);
    output_names_ = output_ops;
}

void OpsManager::check_model(const ShapeMap& input_ops) const {
    const auto& nodes = graph_def_.node();
    const auto has_class = [](const std::string& type) { return ops::OpsFactory::get_op_by_type(type) != nullptr; };
    if (!drivebase::check_ops_type(nodes, has_class)) throw TypeError("Some op types are not supported!");
    if (!drivebase::check_input_ops(nodes, input_ops)) throw TypeError("Some input_ops are mismatch!");
}

void OpsManager::build_op_list(const std::vector<std::string>& output_ops) {
    // Released one by one as their ops are made; a constant takes its value's bytes over first.
    const auto release = [this](int index) { drivebase::release_constant_value(*graph_def_.mutable_node(index)); };
    const drivebase::ScopedFlag take_bytes(ctx_->constants_take_bytes);
    netweave::GGOpsGraph graph(graph_def_.node(), output_ops, *ctx_, release);
    for (OpsBase* op : graph.ops()) op->gen_op_id();
}

void OpsManager::settle(const ShapeMap& input_ops, const ArrayMap& input_data) {
    const auto shapes = first_entries(input_ops);
    const auto data_of = first_entries(input_data);
    for (;;) {
        bool pending = false, progress = false;
        for (OpsBase* op : std::vector<OpsBase*>(ops())) {
            Settled& state = settled_[op];
            if (state.exe && state.shape && state.prepared) continue;
            if (!state.exe && op->set_exe_info()) state.exe = progress = true;
            if (!state.shape) {
                bool shaped = false;
                // The class is final: its type settles what a cast would search the hierarchy for.
                if (auto* input = typeid(*op) == typeid(OpsPlaceholder) ? static_cast<OpsPlaceholder*>(op) : nullptr) {
                    const Shape* shape = entry_of(shapes, op->name());
                    if (!shape) error("{} is a Placeholder but not one of INPUT_OPS", op->name());
                    const std::vector<double>* data = entry_of(data_of, op->name());
                    shaped = input->gen_shape(*shape, data);
                } else {
                    try {
                        shaped = op->gen_shape();
                    } catch (const Error& refusal) {
                        drivebase::name_control_input(graph_def_, op->name(), refusal);
                        throw;
                    }
                }
                if (shaped && op->shape())
                    drivebase::check_output_fits(op->name(), op->type(), *op->shape(), ctx_->settings.FLOAT_SIZE,
                                                 nativebridge::AREA_LIMIT);
                if (shaped) state.shape = progress = true;
            }
            if (state.shape && !state.prepared) {
                op->prepare_content();
                state.prepared = progress = true;
            }
            pending |= !(state.exe && state.shape && state.prepared);
        }
        if (!pending) return;
        if (progress) continue;
        // An input that settled without a shape keeps its readers waiting for good: it says why.
        for (OpsBase* op : ops()) {
            if (settled_[op].shape) continue;
            for (const OpsBase* input : op->input_ops()) {
                const Settled& fed = settled_[input];
                if (fed.exe && fed.shape && fed.prepared && !input->shape() && input->exe_info() != ExeInfo::NoExe)
                    input->refuse_unshaped();
            }
        }
        for (OpsBase* op : ops()) {
            const Settled& state = settled_[op];
            if (state.exe && state.shape && state.prepared) continue;
            std::cout << fmt::format("[WARN] {} ({}) is still waiting for its {}", model_name(op->name()), model_name(op->type()),
                                     !state.exe ? "execution state" : "shape")
                      << "\n";
        }
        bug("generate op shape and exe info error");
    }
}

std::vector<OpsBase*> OpsManager::mark_outputs_for_rewrite() {
    // A merge or a rule asks whether an op is a model output, which it must keep. The mark lasts
    // for the rewrite only: mark_io places the outputs once helper ops have taken their names.
    std::vector<OpsBase*> outputs;
    const NamedOps named = named_ops();
    for (const std::string& name : output_names_)
        if (OpsBase* op = named.find_op(name); op && op->io_type() == IoType::None) outputs.push_back(op);
    for (OpsBase* op : outputs) op->set_io_type(IoType::Out);
    return outputs;
}

void OpsManager::merge_ops() {
    const std::vector<OpsBase*> outputs = mark_outputs_for_rewrite();
    for (OpsBase* op : std::vector<OpsBase*>(ops())) {
        if (!ctx_->OPS_SEQUENCE.position(op)) continue;
        for (const blendkit::MergedClass& merged_class : blendkit::merged_classes()) {
            const std::string merge_name = merged_class.match_begin_op(*op);
            if (merge_name.empty()) continue;
            const std::vector<OpsBase*> material = merged_class.get_material_ops(merge_name, ops());
            if (material.empty()) continue;
            drop_material(merged_class.create(merge_name, material, *ctx_), material);
            break;
        }
    }
    for (OpsBase* op : std::vector<OpsBase*>(ops())) {
        if (!ctx_->OPS_SEQUENCE.position(op) || !op->can_be_merged()) continue;
        const ops::MergeResult merged = op->merge();
        drop_material(merged.merged, merged.material);
    }
    for (OpsBase* op : outputs) op->set_io_type(IoType::None);
}

void OpsManager::drop_material(OpsBase* merged, const std::vector<OpsBase*>& material) {
    // A member the merged op reads (a moments sub-graph's axes) stays as its input.
    std::unordered_set<const OpsBase*> absorbed(material.begin(), material.end());
    for (const OpsBase* input : merged->input_ops()) absorbed.erase(input);
    const auto is_absorbed = [&absorbed](const OpsBase* op) { return absorbed.contains(op); };
    // A producer that fed the material feeds the merged op instead, once per slot the merged op
    // reads it in, where the material stood.
    for (OpsBase* producer : merged->input_ops()) {
        std::vector<OpsBase*>& readers = producer->output_ops();
        if (std::find(readers.begin(), readers.end(), merged) != readers.end()) continue;
        const auto first = std::find_if(readers.begin(), readers.end(), is_absorbed);
        const auto slots = std::count(merged->input_ops().begin(), merged->input_ops().end(), producer);
        readers.insert(first, slots, merged);
    }
    // Whatever still names the material forgets it: links go both ways, so only the material's
    // neighbours and the merged op's can. The material leaves the order and stays alive in the
    // compile.
    std::unordered_set<OpsBase*> neighbours(merged->input_ops().begin(), merged->input_ops().end());
    neighbours.insert(merged->output_ops().begin(), merged->output_ops().end());
    neighbours.insert(merged);
    for (OpsBase* op : material) {
        neighbours.insert(op->input_ops().begin(), op->input_ops().end());
        neighbours.insert(op->output_ops().begin(), op->output_ops().end());
    }
    for (OpsBase* other : neighbours) {
        if (is_absorbed(other)) continue;
        std::erase_if(other->input_ops(), is_absorbed);
        std::erase_if(other->output_ops(), is_absorbed);
    }
    for (OpsBase* op : material) {
        if (!absorbed.contains(op)) continue;
        op->set_input_ops({});
        op->set_output_ops({});
    }
    ctx_->OPS_SEQUENCE.remove(absorbed);
}

void OpsManager::apply_rules() {
    const std::vector<OpsBase*> outputs = mark_outputs_for_rewrite();
    const std::vector<OpsBase*> before = ops();
    std::vector<OpsBase*> list = before;
    const std::vector<OpsBase*>& kept = swapbook::GraphReplaceManagement(list, *ctx_).run();
    for (OpsBase* op : outputs) op->set_io_type(IoType::None);
    // The rules placed the new ops in the order next to the ops they replace; those leave it,
    // all in one pass over the order.
    const std::unordered_set<const OpsBase*> stays(kept.begin(), kept.end());
    std::unordered_set<const OpsBase*> replaced;
    const std::unordered_set<std::string_view> output_names(output_names_.begin(), output_names_.end());
    const NamedOps named = named_ops();
    for (OpsBase* op : before) {
        if (stays.contains(op)) continue;
        replaced.insert(op);
        if (!output_names.contains(op->name())) continue;
        OpsBase* taker = named.find_op(swapbook::replacement_name(op->name()));
        if (!taker) bug("output {} was replaced by no op", op->name());
        stand_ins_[op->name()] = taker;
    }
    ctx_->OPS_SEQUENCE.remove(replaced);
}

void OpsManager::subtract_softmax_row_max() {
    for (OpsBase* op : std::vector<OpsBase*>(ops())) {
        // The MCU form computes the whole softmax itself; a folded one has its value. The class
        // is asked after two plain fields, which most ops fail.
        if (op->device() != ops::Device::Npu || !op->need_expand() || !dynamic_cast<ops::OpsSoftmax*>(op) ||
            op->content_prepared() || op->exe_info() == ExeInfo::NoExe || op->input_ops().size() != 1)
            continue;
        // An input without rows is left to the chain, which names the fault.
        OpsBase* producer = op->input_ops()[0];
        const std::optional<Shape>& shape = producer->shape();
        if (!shape || shape->empty() || tf::num_elements(*shape) == 0) continue;
        // The helpers carry the softmax's name, as the chain's steps do: they belong to its frame.
        ops::ProtoAttrMap axis_attrs;
        axis_attrs["dtype"] = tf::attr_type(tf::DT_INT32);
        axis_attrs["value"] = tf::attr_tensor(tf::Tensor::from_doubles(tf::DT_INT32, Shape{1}, {-1.0}));
        OpsBase* axis = ctx_->make<ops::OpsConst>(op->name(), axis_attrs);
        axis->init({}, {}, op, ops::Position::Before);
        ops::ProtoAttrMap max_attrs;
        max_attrs["T"] = tf::attr_type(tf::DT_FLOAT);
        max_attrs["Tidx"] = tf::attr_type(tf::DT_INT32);
        max_attrs["keep_dims"] = tf::attr_bool(true);
        OpsBase* row_max = ctx_->make<ops::OpsMax>(op->name(), max_attrs);
        row_max->init({producer, axis}, {}, op, ops::Position::Before);
        ops::ProtoAttrMap sub_attrs;
        sub_attrs["T"] = tf::attr_type(tf::DT_FLOAT);
        OpsBase* shifted = ctx_->make<ops::OpsSub>(op->name(), sub_attrs);
        shifted->init({producer, row_max}, {op}, op, ops::Position::Before);
        // init splices the Sub in through its first input alone: the row max's reader is ours to add.
        row_max->output_ops().push_back(shifted);
    }
}

void OpsManager::expand_ops(const ShapeMap& input_ops, const ArrayMap& input_data) {
    // An expansion may ask whether an op is a model output (a tensor-array read copies an element
    // the model delivers).
    const std::vector<OpsBase*> outputs = mark_outputs_for_rewrite();
    std::unordered_set<const OpsBase*> asked;
    const auto will_expand = [&asked](const OpsBase* op) {
        return op->need_expand() && !op->content_prepared() && !asked.contains(op);
    };
    // An expansion reads its operands' shapes, and an operand still to expand hands its readers
    // to a step of another shape: an op waits until no operand of its will expand. Only a pass
    // that asks nobody else (a loop's back edge) asks the waiting ops as they are.
    bool wait = true;
    for (;;) {
        bool made = false, asked_any = false, waiting = false;
        for (OpsBase* op : std::vector<OpsBase*>(ops())) {
            if (!will_expand(op)) continue;
            if (wait && std::any_of(op->input_ops().begin(), op->input_ops().end(), will_expand)) {
                waiting = true;
                continue;
            }
            asked.insert(op);
            asked_any = true;
            made |= !op->zu_expand_ops().empty();
        }
        if (made) settle(input_ops, input_data);
        if (!waiting && !made) break;
        wait = asked_any;
    }
    for (OpsBase* op : outputs) op->set_io_type(IoType::None);
}

void OpsManager::mark_io(const ShapeMap& input_ops, const std::vector<std::string>& output_ops) {
    const NamedOps named = named_ops();
    for (const auto& [name, shape] : input_ops) {
        OpsBase* op = named.find_op(name);
        // Data given at compile time makes an input a constant: nothing arrives at run time.
        if (op && op->is_in_type()) op->set_io_type(IoType::In);
    }
    for (const std::string& name : output_ops) {
        OpsBase* op = named.output_op(name);
        if (!op) {
            const Told output = told_name(&config(), "OUTPUT_OPS", name);
            error("no output op called {} is left in the op list{}", output.name, output.place);
        }
        // The op that owns the data an output passes on is where the runtime reads it.
        OpsBase* owner = op;
        std::unordered_set<const OpsBase*> seen{owner};
        while (owner->ref_op() && seen.insert(owner->ref_op()).second) owner = owner->ref_op();
        if (owner->type() == "Placeholder") drivebase::refuse_output_of_input(name, owner->name());
        op->set_io_type(IoType::Out);
        owner->set_io_type(IoType::Out);
    }
}

void OpsManager::mark_in_loop() {
    struct Frame {
        size_t first_enter = SIZE_MAX;
        size_t last_exit = 0;
    };
    std::unordered_map<std::string, Frame> frames;
    const std::vector<OpsBase*>& list = ops();
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i]->type() == "Enter") {
            Frame& frame = frames[ops::frame_name(list[i]->name())];
            frame.first_enter = std::min(frame.first_enter, i);
        } else if (list[i]->type() == "Exit") {
            Frame& frame = frames[ops::frame_name(list[i]->name())];
            frame.last_exit = std::max(frame.last_exit, i);
        }
    }
    for (const auto& [name, frame] : frames)
        for (size_t i = frame.first_enter + 1; i < frame.last_exit && i < list.size(); ++i) ctx_->mark_in_loop(list[i]);
}

void OpsManager::confirm_cpu_addr_type() {
    for (OpsBase* op : ops()) op->confirm_cpu_addr_type();
}

void OpsManager::remove_unused_ops() {
    for (OpsBase* op : std::vector<OpsBase*>(ops())) {
        if (!ctx_->OPS_SEQUENCE.position(op)) continue;
        for (OpsBase* helper : op->remove_unused_ops()) {
            restore_links(helper);
            ctx_->OPS_SEQUENCE.remove(helper);
        }
    }
}

void OpsManager::restore_links(OpsBase* op) {
    const std::vector<OpsBase*> inputs = op->input_ops();
    const std::vector<OpsBase*> readers = op->output_ops();
    // Each reader's slots that hold the op take its inputs back in order (all of them its only
    // input; none when it had none).
    for (OpsBase* reader : readers) {
        std::vector<OpsBase*> slots;
        size_t next = 0;
        for (OpsBase* input : reader->input_ops()) {
            if (input != op) {
                slots.push_back(input);
                continue;
            }
            if (inputs.size() == 1)
                slots.push_back(inputs[0]);
            else if (next < inputs.size())
                slots.push_back(inputs[next++]);
        }
        reader->set_input_ops(std::move(slots));
    }
    // Each producer's entry of the op becomes the readers it had before.
    for (OpsBase* input : inputs) {
        std::vector<OpsBase*> consumers;
        for (OpsBase* consumer : input->output_ops()) {
            if (consumer != op) {
                consumers.push_back(consumer);
                continue;
            }
            for (OpsBase* reader : readers)
                if (std::find(consumers.begin(), consumers.end(), reader) == consumers.end()) consumers.push_back(reader);
        }
        input->set_output_ops(std::move(consumers));
    }
    // Its aliases pass on its first input's data again.
    if (op->ref_op()) op->reference_deregister(op->ref_op());
    std::vector<OpsBase*> aliases = op->ops_ref_self();
    op->set_ops_ref_self({});
    if (!inputs.empty())
        for (OpsBase* alias : aliases) alias->reference_register(inputs[0]);
    op->set_input_ops({});
    op->set_output_ops({});
}

void OpsManager::order_branches() {
    const std::vector<OpsBase*> order = chainlink::order_branches(ops());
    if (order == ops()) return;
    ctx_->OPS_SEQUENCE.remove(std::unordered_set<const OpsBase*>(order.begin(), order.end()));
    for (OpsBase* op : order) ctx_->OPS_SEQUENCE.append(op);
}

OpsManager::NamedOps::NamedOps(const std::vector<OpsBase*>& order,
                               const std::unordered_map<std::string, OpsBase*>& stand_ins)
    : stand_ins_(stand_ins) {
    // Helper ops carry their node's name; the last of them hands the node's result on.
    last_.reserve(order.size());
    for (OpsBase* op : order) last_.insert_or_assign(op->name(), op);
}

OpsBase* OpsManager::NamedOps::find_op(const std::string& name) const {
    if (const auto it = last_.find(name); it != last_.end()) return it->second;
    const auto stand_in = stand_ins_.find(name);
    return stand_in == stand_ins_.end() ? nullptr : stand_in->second;
}

OpsBase* OpsManager::NamedOps::output_op(const std::string& name) const {
    OpsBase* op = find_op(name);
    // A tensor-array read holds no element of its own: a delivered one is copied out behind it.
    if (op && op->type() == ops::OpsTensorArrayReadV3::TRAITS.type && op->output_ops().size() == 1 &&
        op->output_ops()[0]->type() == ops::OpsValueCopy::TRAITS.type)
        return op->output_ops()[0];
    return op;
}

void register_driver() {
    kit::drivecontract::register_driver(
        "v100", [] { return std::make_unique<OpsManager>(); }, /*calibrates=*/false);
}

}  // namespace velkor::v100::runwright
