// The op object: its names for the small enumerations, construction, data, execution state and
// extras.
#include <algorithm>
#include <iostream>
#include <iterator>
#include <new>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/ops_base.h"

#include <new>

namespace velkor::v100::ops {

namespace {

// One text per enumerator, in the enumeration's order; checked at compile time.
template <class Enum>
struct NameRow {
    Enum value;
    std::string_view name;
};
template <class Enum, size_t N>
constexpr bool rows_in_order(const NameRow<Enum>(&rows)[N], Enum last) {
    for (size_t i = 0; i < N; ++i)
        if (static_cast<size_t>(rows[i].value) != i) return false;
    return N == static_cast<size_t>(last) + 1;
}

constexpr NameRow<Device> kDevices[] = {
    {Device::None, ""},           {Device::Npu, "npu"},         {Device::Cpu, "cpu"},
    {Device::Mcu, "mcu"},         {Device::Ignore, "ignore"},   {Device::Skip, "skip"},
    {Device::CpuNpu, "cpu_npu"},  {Device::CpuNpuCpu, "cpu_npu_cpu"}, {Device::NpuCpu, "npu_cpu"},
};
static_assert(rows_in_order(kDevices, Device::NpuCpu), "one row per Device, in order");

constexpr NameRow<IoType> kIoTypes[] = {
    {IoType::None, ""}, {IoType::In, "in"}, {IoType::FakeIn, "fake_in"}, {IoType::Out, "out"}, {IoType::FakeOut, "fake_out"},
};
static_assert(rows_in_order(kIoTypes, IoType::FakeOut), "one row per IoType, in order");

constexpr NameRow<ExeInfo> kExeInfos[] = {
    {ExeInfo::Unknown, "unknown"}, {ExeInfo::Exe, "exe"}, {ExeInfo::NoExe, "no_exe"}, {ExeInfo::WaitExe, "wait_exe"},
};
static_assert(rows_in_order(kExeInfos, ExeInfo::WaitExe), "one row per ExeInfo, in order");

constexpr NameRow<CmdLevel> kCmdLevels[] = {
    {CmdLevel::None, ""},
    {CmdLevel::WriteOpDataAndCmd, "WRITE_OP_DATA_AND_CMD"},
    {CmdLevel::WriteOpData, "WRITE_OP_DATA"},
    {CmdLevel::WriteOpInfo, "WRITE_OP_INFO"},
    {CmdLevel::WriteOpCmd, "WRITE_OP_CMD"},
};
static_assert(rows_in_order(kCmdLevels, CmdLevel::WriteOpCmd), "one row per CmdLevel, in order");

constexpr NameRow<Position> kPositions[] = {{Position::After, "AFTER"}, {Position::Before, "BEFORE"}};
static_assert(rows_in_order(kPositions, Position::Before), "one row per Position, in order");

template <class Enum, size_t N>
std::string_view name_of(const NameRow<Enum>(&rows)[N], Enum value) {
    const auto i = static_cast<size_t>(value);
    if (i >= N) bug("no name for value {} of an enumeration of {}", i, N);
    return rows[i].name;
}

}  // namespace

std::string_view device_name(Device device) { return name_of(kDevices, device); }
std::string_view io_type_name(IoType io_type) { return name_of(kIoTypes, io_type); }
std::string_view exe_info_name(ExeInfo exe_info) { return name_of(kExeInfos, exe_info); }
std::string_view cmd_level_name(CmdLevel level) { return name_of(kCmdLevels, level); }
std::string_view position_name(Position position) { return name_of(kPositions, position); }

OpsBase::OpsBase(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
    : uid_(ctx.UID++),
      name_(std::move(name)),
      attrs_(std::move(attrs)),
      type_(traits.type),
      type_id_(OpsDict::get_op_type_id(traits.type)),
      device_(traits.device),
      input_num_(traits.input_num),
      ctx_(&ctx) {
    hard_value_.elem_size = ctx.settings.FLOAT_SIZE;
}

void OpsBase::retype(std::string_view type) {
    if (type == type_) return;
    if (retyped_ || vacancy_info_.op_offset != -1)
        bug("{} ({}) cannot become a {} op {}", name_, type_, type, retyped_ ? "a second time" : "once its record is written");
    type_ = std::string(type);
    type_id_ = OpsDict::get_op_type_id(type_);
    retyped_ = true;
}

int64_t OpsBase::op_id() const {
    const auto at = ctx_->OPS_SEQUENCE.position(this);
    if (!at) bug("{} is not in the op order", name_);
    return static_cast<int64_t>(*at);
}

const nativebridge::NativeImage& OpsBase::image() const { return ctx_->image; }
nativebridge::NativeImage& OpsBase::image() { return ctx_->image; }

int64_t OpsBase::required_type_id(std::string_view step) const {
    if (!type_id_) bug("{}: {} needs the op-type id of {}, which the table lacks", name_, step, type_);
    return *type_id_;
}


void OpsBase::set_value(std::optional<tf::Tensor> value) {
    value_ = std::move(value);
    hard_value_.bytes.clear();
}

const HardValues& OpsBase::hard_value() const {
    if (hard_value_.empty()) {
        if (!value_) bug("{}: hard_value of an op without a value", name_);
        const std::vector<double> values = value_->to_doubles();
        hard_value_ = nativebridge::float32_to_floattype(values, ctx_->settings.float_format());
    }
    return hard_value_;
}

void OpsBase::set_hard_value(HardValues values) { hard_value_ = std::move(values); }

HostValues OpsBase::host_values() const {
    // Both are the op's own, and the ops outlive the parcel's packaging.
    if (hard_value_.empty() && value_ && value_->dtype() == tf::DT_FLOAT)
        return HostValues::float32(value_->view<float>()).lasting();
    return HostValues(&hard_value()).lasting();
}

void print_parse_error(const std::exception& e) {
    // Memory that ran out is no fault of the attribute: the run stops, as it does anywhere else.
    if (dynamic_cast<const std::bad_alloc*>(&e)) throw std::bad_alloc();
    const char* kind = dynamic_cast<const ValueError*>(&e)  ? "ValueError"
                       : dynamic_cast<const TypeError*>(&e) ? "TypeError"
                       : dynamic_cast<const Error*>(&e)     ? "Error"
                       : dynamic_cast<const Bug*>(&e)       ? "Bug"
                                                            : "Exception";
    // Its text whole, shown as a failure's line is.
    const auto* whole = dynamic_cast<const FailureText*>(&e);
    std::cout << fmt::format("parse error: {}('{}')", kind, model_name(whole ? std::string_view(whole->text()) : e.what())) << "\n";
}

int64_t helper_number(const std::string& name) {
    const auto colon = name.find(':');
    if (colon == std::string::npos) return 0;
    const std::string digits = name.substr(colon + 1);
    if (digits.empty() || digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        error<ValueError>("invalid literal for int() with base 10: '{}'", digits);
    return std::stoll(digits);
}

ExeInfo exe_info_of(const std::vector<OpsBase*>& input_ops) {
    const auto any = [&](ExeInfo state) {
        return std::any_of(input_ops.begin(), input_ops.end(), [&](const OpsBase* op) { return op->exe_info() == state; });
    };
    for (ExeInfo state : {ExeInfo::NoExe, ExeInfo::Unknown, ExeInfo::WaitExe})
        if (any(state)) return state;
    return ExeInfo::Exe;
}

bool OpsBase::set_exe_info() {
    exe_info_ = exe_info_of(input_ops_);
    return exe_info_ != ExeInfo::Unknown;
}

bool OpsBase::_input_op_no_exe() const {
    return std::any_of(input_ops_.begin(), input_ops_.end(), [](const OpsBase* op) { return op->exe_info() == ExeInfo::NoExe; });
}

bool OpsBase::_input_op_shape_prepared() const {
    return std::all_of(input_ops_.begin(), input_ops_.end(), [](const OpsBase* op) { return op->shape().has_value(); });
}

bool OpsBase::input_content_prepared(const std::vector<OpsBase*>& input_ops) const {
    return std::all_of(input_ops.begin(), input_ops.end(), [](const OpsBase* op) { return op->content_prepared(); });
}

const std::any* OpsBase::extra_attr(const std::string& name) const {
    const auto it = extra_attr_.find(name);
    return it == extra_attr_.end() || !it->second.has_value() ? nullptr : &it->second;
}

void OpsBase::do_extra_func(const std::string& func_name, const std::vector<std::any>& arg) {
    const auto it = extra_func_.find(func_name);
    if (it == extra_func_.end()) bug("do_extra_func: {} has no function {}", name_, func_name);
    it->second(arg);
}

}  // namespace velkor::v100::ops
