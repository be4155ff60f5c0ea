#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/config_fields.h"
#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/common/quant_command.h"
#include "velkor/common/shown.h"
#include "velkor/v150/layerset/factory.h"
#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

namespace {

struct DeviceRow {
    Device device;
    std::string_view name;
};
// The devices, in the order of Device.
constexpr DeviceRow kDevices[] = {
    {Device::None, ""},  {Device::Npu, "npu"},       {Device::Cpu, "cpu"},
    {Device::Mcu, "mcu"}, {Device::Ignore, "ignore"}, {Device::Skip, "skip"},
};
constexpr bool devices_in_order() {
    for (size_t i = 0; i < std::size(kDevices); ++i)
        if (static_cast<size_t>(kDevices[i].device) != i) return false;
    return std::size(kDevices) == size_t(Device::Skip) + 1;
}
static_assert(devices_in_order(), "one row per Device, in order");

using config_fields::KeyField;

// The settings read as configured; the rest of OpSettings is resolved or derived.
constexpr KeyField<OpSettings> kOpSettingKeys[] = {
#define VELKOR_V150_OP_SETTING_ROW(type, member, key) {#key, &OpSettings::member},
    VELKOR_V150_OP_SETTING_KEYS(VELKOR_V150_OP_SETTING_ROW)
#undef VELKOR_V150_OP_SETTING_ROW
};

// The type text of a class, kept once for every op of it: an op's own copy of a name such as
// "DepthwiseConv2dNative" would be a block of its own.
const std::string& type_text(std::string_view type) {
    static std::mutex lock;
    static auto* texts = new std::unordered_set<std::string>;  // never destroyed: ops may outlive main
    std::lock_guard hold(lock);
    return *texts->emplace(type).first;
}

}  // namespace

std::string_view device_name(Device device) { return kDevices[static_cast<size_t>(device)].name; }

OpSettings OpSettings::from_config(const Config& cfg) {
    OpSettings settings;
    config_fields::read_fields<OpSettings>(cfg, kOpSettingKeys, settings);
    settings.save_hist_dir = cfg.get_path("SAVE_HIST_DIR");
    settings.scale_file_path = cfg.get_path("SCALE_FILE");
    // A path the system cannot look up (too long a name) is a file that is not there.
    std::error_code unknown;
    settings.scale_file_exists = std::filesystem::exists(settings.scale_file_path, unknown);
    const NumberMap& ratios = cfg.get_number_map("PRUNE_OPS_RATIO");
    settings.prune_ops_ratio = std::make_shared<const std::unordered_map<std::string, double>>(ratios.begin(), ratios.end());
    const ArrayMap& ranges = cfg.get_array_map("WEIGHT_MIN_MAX");
    settings.weight_min_max = std::make_shared<const std::unordered_map<std::string, std::vector<double>>>(ranges.begin(), ranges.end());
    settings.encoder = EncoderContext::from_config(cfg);
    settings.config = &cfg;
    return settings;
}

OpContext::OpContext() {
    // Any framework the op classes might start must find no GPU: set once per process.
    static const bool no_gpu = [] { return ::setenv("CUDA_VISIBLE_DEVICES", "-1", 1) == 0; }();
    (void)no_gpu;
}

const OpSettings& OpContext::settings() const {
    if (!settings_) settings_ = OpSettings::from_config(config());
    return *settings_;
}

OpsBase::OpsBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx)
    : type_(type_text(traits.type)),
      context_(&ctx),
      name_(std::move(name)),
      uid_(ctx.next_uid()),
      device_(traits.device),
      attrs_(std::move(attrs)),
      input_num_(traits.input_num) {}

OpsBase* OpsBase::forward_target(OpsBase* (RefManager::*query)(const OpsBase*) const) const {
    OpsBase* target = (context_->aliasbook.*query)(this);
    if (!target)
        bug("{} has ref_mode {} but no reference chain", name_, static_cast<int>(ref_mode));
    return target;
}

void OpsBase::settle_deferred_value() const {
    if (!values_ || !values_->deferred) return;
    const auto make = std::move(values_->deferred);
    values_->deferred = nullptr;
    const_cast<OpsBase*>(this)->set_value(make());
}

namespace {
template <typename T>
const std::optional<T>& none() {
    static const std::optional<T> empty;
    return empty;
}
}  // namespace

std::optional<OpsBase::StoredHard> OpsBase::own_hard_value() const {
    if (!values_) return std::nullopt;
    const ValueState& v = *values_;
    // Every reader of the stored form comes here once the image took it over.
    if (v.handed_over) bug_handed_over();
    if (v.hard_store) return v.hard_store;
    if (!v.hard_from_value || !v.store) return std::nullopt;
    if (v.image_count) bug_values_dropped();  // the patterns of a head alone would be wrong
    HardValue patterns;
    v.store->visit([&](auto values) {
        using Element = typename decltype(values)::value_type;
        const std::vector<uint16_t> half = v180::numkit::float32_to_float16(std::span<const Element>(values));
        patterns.assign(half.begin(), half.end());
    });
    return StoredHard(std::move(patterns));
}

const std::optional<HardValue>& OpsBase::hard_value() const {
    if (forwards_value()) return forward_target(&RefManager::get_target_value_op)->hard_value();
    settle_deferred_value();
    if (!values_) return none<HardValue>();
    keep_hard_value();
    ValueState& v = *values_;
    if (!v.hard_wide && v.hard_store) v.hard_wide = v.hard_store->widen();
    return v.hard_wide;
}

void OpsBase::keep_hard_value() const {
    if (forwards_value()) return forward_target(&RefManager::get_target_value_op)->keep_hard_value();
    settle_deferred_value();
    if (values_ && !values_->hard_store) values_->hard_store = own_hard_value();
}

std::optional<HardValue> OpsBase::hard_value_copy() const {
    if (forwards_value()) return forward_target(&RefManager::get_target_value_op)->hard_value_copy();
    settle_deferred_value();
    if (!values_) return std::nullopt;
    if (values_->hard_wide) return values_->hard_wide;
    const std::optional<StoredHard> stored = own_hard_value();
    if (!stored) return std::nullopt;
    return stored->widen();
}

void OpsBase::set_hard_value(std::optional<HardValue> v) {
    if (!v) {
        if (forwards_value()) {
            forward_target(&RefManager::get_target_value_op)->set_hard_value(std::nullopt);
            return;
        }
        if (!values_) return;
        values_->deferred = nullptr;
        values_->hard_from_value = false;
        values_->handed_over = false;
        values_->hard_wide.reset();
        values_->hard_store.reset();
        return;
    }
    set_hard_value(StoredCodes(std::move(*v)));
}

void OpsBase::set_hard_value(StoredCodes codes) {
    if (forwards_value()) {
        forward_target(&RefManager::get_target_value_op)->set_hard_value(std::move(codes));
        return;
    }
    ValueState& v = own_values();
    v.deferred = nullptr;
    v.hard_from_value = false;
    v.handed_over = false;
    v.hard_wide.reset();
    // An empty list keeps the size as it was.
    if (codes.size() != 0) size_ = format_bytes(static_cast<int64_t>(codes.size()));
    v.hard_store.emplace(std::move(codes));
}

std::optional<v180::bitloom::LentValues> OpsBase::lend_values() const {
    std::optional<v180::bitloom::LentValues> lent;
    visit_values([&](auto values) { lent = v180::bitloom::LentValues{values}; });
    return lent;
}

void OpsBase::bug_values_dropped() const {
    if (values_ && values_->view_dropped) bug("{} read its values from the model graph, which is gone", name_);
    bug("{} is laid out in its weight image; its values are not kept", name_);
}

void OpsBase::bug_handed_over() const {
    bug("{} handed its stored codes over to the weight image; they are not kept", name_);
}

StoredCodes OpsBase::take_hard_value() {
    if (forwards_value()) bug("{} refers to another op's codes; only their owner hands them over", name_);
    settle_deferred_value();
    std::optional<StoredHard> codes = values_ && values_->hard_store ? std::move(values_->hard_store) : own_hard_value();
    if (!codes) bug("{} has no stored value", name_);
    hand_over_hard_value();
    return std::move(*codes);
}

void OpsBase::hand_over_hard_value() {
    if (forwards_value()) bug("{} refers to another op's codes; only their owner hands them over", name_);
    ValueState& v = own_values();
    v.hard_store.reset();
    v.hard_wide.reset();
    v.handed_over = true;
}

const std::optional<Value>& OpsBase::value() const {
    if (forwards_value()) return forward_target(&RefManager::get_target_value_op)->value();
    settle_deferred_value();
    if (!values_) return none<Value>();
    ValueState& v = *values_;
    if (v.image_count) bug_values_dropped();
    if (!v.wide && v.store) v.wide = v.store->widen();
    return v.wide;
}

std::optional<Value> OpsBase::value_copy() const {
    if (forwards_value()) return forward_target(&RefManager::get_target_value_op)->value_copy();
    if (!values_) return std::nullopt;
    const ValueState& v = *values_;
    if (v.deferred) return v.deferred();
    if (v.image_count) bug_values_dropped();
    if (v.wide) return v.wide;
    if (!v.store) return std::nullopt;
    return v.store->widen();
}

std::optional<size_t> OpsBase::value_count() const {
    if (forwards_value()) return forward_target(&RefManager::get_target_value_op)->value_count();
    settle_deferred_value();
    if (!values_ || !values_->store) return std::nullopt;
    return values_->count();
}

void OpsBase::set_value(Value v) { store_value(StoredValue(std::move(v))); }

void OpsBase::set_float32_value(std::vector<float> v) { store_value(StoredValue(std::move(v))); }

void OpsBase::set_float32_bytes(std::string bytes) { store_value(StoredValue::adopt_bytes<float>(std::move(bytes))); }

void OpsBase::set_float32_view(std::string_view bytes) { store_value(StoredValue::view_bytes<float>(bytes)); }

void OpsBase::drop_value_view() {
    if (!values_ || !values_->store || !values_->store->is_view()) return;
    ValueState& v = *values_;
    const size_t count = v.store->size();
    v.store.emplace(StoredValue(v.store->head(kDumpedValues)));
    v.wide.reset();
    v.image_count = count;
    v.view_dropped = true;
}

void OpsBase::store_value(StoredValue stored) {
    if (forwards_value()) {
        forward_target(&RefManager::get_target_value_op)->store_value(std::move(stored));
        return;
    }
    ValueState& v = own_values();
    v.deferred = nullptr;
    size_ = format_bytes(static_cast<int64_t>(stored.size()));
    v.hard_store.reset();
    v.hard_wide.reset();
    v.hard_from_value = true;
    v.handed_over = false;
    v.wide.reset();
    v.image_count.reset();
    v.view_dropped = false;
    v.store.emplace(std::move(stored));
}

void OpsBase::set_image(std::span<const double> head, size_t count, StoredCodes stored) {
    if (forwards_value()) {
        forward_target(&RefManager::get_target_value_op)->set_image(head, count, std::move(stored));
        return;
    }
    set_value(Value(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(std::min(head.size(), kDumpedValues))));
    size_ = format_bytes(static_cast<int64_t>(count));
    own_values().image_count = count;
    set_hard_value(std::move(stored));
}

int64_t OpsBase::size() const {
    if (forwards_value()) return forward_target(&RefManager::get_target_size_op)->size();
    return size_;
}

void OpsBase::set_size(int64_t v) {
    if (forwards_value()) {
        forward_target(&RefManager::get_target_size_op)->set_size(v);
        return;
    }
    size_ = v;
}

const std::optional<Shape>& OpsBase::shape() const {
    if (ref_mode == RefMode::ShapeValueRef) return forward_target(&RefManager::get_target_shape_op)->shape();
    return shape_;
}

IoType OpsBase::io_type() const {
    if (ref_mode != RefMode::NoRef) return forward_target(&RefManager::get_target_op)->io_type();
    return io_type_;
}

bool OpsBase::is_content_prepared() const {
    if (ref_mode != RefMode::NoRef) return forward_target(&RefManager::get_target_op)->is_content_prepared();
    return is_content_prepared_;
}

bool OpsBase::is_resident() const {
    if (ref_mode != RefMode::NoRef) return forward_target(&RefManager::get_target_op)->is_resident();
    return is_resident_;
}

const std::any* OpsBase::extra_attr(const std::string& name) const {
    if (!extras_) return nullptr;
    auto it = extras_->attrs.find(name);
    return it == extras_->attrs.end() ? nullptr : &it->second;
}

void OpsBase::do_extra_func(const std::string& func_name, const std::vector<std::any>& arg) {
    if (extras_)
        if (const auto it = extras_->funcs.find(func_name); it != extras_->funcs.end()) return it->second(arg);
    bug<TypeError>("{} has no extra function {}", name_, func_name);
}

void OpsBase::init() {
    gen_shape();
    prepare_content();
}

bool OpsBase::gen_shape() { return true; }
void OpsBase::prepare_content() {}
void OpsBase::write_op_cmd(const EncoderContext&) {}
void OpsBase::update_weights(const EncoderContext&) {}
void OpsBase::acquire_tmp_size(const EncoderContext&) {}
McuRecord OpsBase::acquire_mcu_struct_content() { return {}; }

int64_t OpsBase::get_weights_num() const {
    bug<NotImplementedError>("{} ({}) does not count its weights", name_, type_);
}

int64_t OpsBase::get_flops() const {
    bug<NotImplementedError>("{} ({}) does not count its FLOPs", name_, type_);
}

bool OpsBase::reads_at_run_time(const OpsBase*) const { return true; }

bool OpsBase::input_op_shape_prepared() const {
    for (const OpsBase* op : input_ops_)
        if (!op->shape()) return false;
    return true;
}

bool OpsBase::input_content_prepared(const std::vector<OpsBase*>& input_ops) const {
    for (const OpsBase* op : input_ops)
        if (!op->is_content_prepared()) return false;
    return true;
}

void OpsBase::update_prepared_info() {
    is_content_prepared_ = true;
    is_resident_ = true;
}

void OpsBase::refer_to(OpsBase* input, RefMode mode, int64_t byte_offset) {
    if (input->format != format)
        throw Error(fmt::format("[ERROR] {} ({}) is a view of {}, but holds {} elements where {} holds {}", name_, type_,
                                input->name(), format, input->name(), input->format));
    context_->aliasbook.add_op(this, input);
    ref_mode = mode;
    ref_addr_offset = byte_offset;
}

const OpsBase& named_tensor(const OpsBase& op) {
    // Ops the compiler makes itself have no row of a TensorFlow type.
    const auto row = std::find_if(OpsFactory::OPS_MAP().begin(), OpsFactory::OPS_MAP().end(),
                                  [&](const OpsMapRow& r) { return r.type == op.type(); });
    const bool made_by_compiler = row == OpsFactory::OPS_MAP().end() || !row->is_tf_op;
    if (made_by_compiler && op.input_ops().size() == 1 && op.input_ops()[0]->io_type() == IoType::In)
        return *op.input_ops()[0];
    return op;
}

std::string name_list(const std::vector<OpsBase*>& ops) {
    std::string text;
    for (const OpsBase* op : ops) {
        if (!text.empty()) text += ", ";
        append_model_name(text, op->name());
    }
    return text;
}

std::string input_shape_note(const Shape& got, const std::string& expected) {
    return fmt::format(": its data have shape {} where {} is expected; INPUT_OPS sets the shapes of the model's inputs",
                       shape_text(got), expected);
}

std::string missing_scale(const OpsBase& op) {
    const OpSettings& settings = op.context().settings();
    const std::string command = quant_command(settings.config ? *settings.config : Config());
    const std::string path = shown_path(settings.scale_file_path, settings.config && settings.config->hidden("SCALE_FILE"));
    if (!settings.scale_file_exists) return fmt::format("SCALE_FILE {} is missing; {} writes it", path, command);
    return fmt::format("SCALE_FILE {} has no record named {}; {} writes the records of this model and cut", path,
                       model_name(named_tensor(op).name()), command);
}

void refuse_missing_scale(const OpsBase& op, const OpsBase& operand, const char* role) {
    error("{} ({}) needs the scale of its {} {}: {}", op.name(), op.type(), role, named_tensor(operand).name(),
          missing_scale(operand));
}

void check_weight_values(const OpsBase& consumer, const OpsBase& weight, const char* role) {
    const v180::numkit::WeightUse use{consumer.name(), consumer.type(), role, weight.name()};
    const bool has_value =
        weight.visit_values([&](auto value) { v180::numkit::check_weight_values(use, value, weight.shape(), weight.format); });
    if (!has_value) error("{} ({}): its {} {} has no value", consumer.name(), consumer.type(), role, weight.name());
}

namespace {

// An encoder's "[ERROR] " restated with the op it was working for, which it never sees.
template <typename F>
auto for_op(const OpsBase& op, F&& call) {
    try {
        return call();
    } catch (const Error& e) {
        static constexpr std::string_view kPrefix = "[ERROR] ";
        std::string_view message = e.what();
        if (message.starts_with(kPrefix)) message.remove_prefix(kPrefix.size());
        error("{} ({}): {}", op.name(), op.type(), message);
    }
}

}  // namespace

v180::bitloom::CmdResult gen_op_cmd_for(const OpsBase& op, CmdKind kind, const CmdAttrs& attrs,
                                        const EncoderContext& ctx) {
    return for_op(op, [&] { return v180::bitloom::gen_op_cmd(kind, attrs, ctx); });
}

int64_t get_tmp_size_for(const OpsBase& op, CmdKind kind, const CmdAttrs& attrs, const EncoderContext& ctx) {
    return for_op(op, [&] { return v180::bitloom::get_tmp_size(kind, attrs, ctx); });
}

}  // namespace velkor::v150::layerset
