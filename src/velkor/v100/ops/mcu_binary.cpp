// The two-input element-wise ops the MCU computes: comparisons, logic, extrema, floor division and
// modulo, the squared difference, and logical not. Each runs as one MCU command whose private
// words say which operand it broadcasts and where it reads both; known operands fold through the
// reference kernels with NumPy's type rules.
#include <algorithm>

#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/mcu_binary.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

namespace {

// The reference kernel a type folds by, and the element type it folds in: logic takes truth
// values, the divisions a float, the others the operands' own type when they agree.
enum class McuFoldKind { Same, Truth, Divide };
struct McuFoldRow {
    std::string_view type;
    std::string_view kernel;
    McuFoldKind kind;
};
constexpr McuFoldRow MCU_FOLD_TABLE[] = {
    {"Less", "Less", McuFoldKind::Same},
    {"Equal", "Equal", McuFoldKind::Same},
    {"Div", "RealDiv", McuFoldKind::Divide},
    {"RealDiv", "RealDiv", McuFoldKind::Divide},
    {"LogicalAnd", "LogicalAnd", McuFoldKind::Truth},
    {"LogicalOr", "LogicalOr", McuFoldKind::Truth},
    // No kernel of its own: the exclusive or of two truth values is their inequality.
    {"LogicalXor", "NotEqual", McuFoldKind::Truth},
    {"FloorDiv", "FloorDiv", McuFoldKind::Divide},
    {"FloorMod", "FloorMod", McuFoldKind::Divide},
    {"Maximum", "Maximum", McuFoldKind::Same},
    {"Minimum", "Minimum", McuFoldKind::Same},
    {"LessEqual", "LessEqual", McuFoldKind::Same},
    {"GreaterEqual", "GreaterEqual", McuFoldKind::Same},
};

// The element type both operands of `row` fold in: truth values for logic; for the divisions
// float32 when both are float32, else double (an integer quotient is a float); otherwise the
// operands' type, or double where they differ.
tf::DataType mcu_fold_type(McuFoldKind kind, tf::DataType a, tf::DataType b) {
    switch (kind) {
    case McuFoldKind::Truth: return tf::DT_BOOL;
    case McuFoldKind::Divide: return a == tf::DT_FLOAT && b == tf::DT_FLOAT ? tf::DT_FLOAT : tf::DT_DOUBLE;
    case McuFoldKind::Same: return a == b ? a : tf::DT_DOUBLE;
    }
    return tf::DT_DOUBLE;
}

}  // namespace

Shape mcu_broadcast_shape(const OpsBase& op, const Shape& shape0, const Shape& shape1) {
    // NumPy's rule: aligned from the right, two extents agree or one of them is 1 (so an
    // extent 0 meets only 0 or 1).
    const size_t rank = std::max(shape0.size(), shape1.size());
    Shape shape(rank);
    for (size_t i = 0; i < rank; ++i) {
        const int64_t a = i < rank - shape0.size() ? 1 : shape0[i - (rank - shape0.size())];
        const int64_t b = i < rank - shape1.size() ? 1 : shape1[i - (rank - shape1.size())];
        if (a != b && a != 1 && b != 1)
            error("{} {} operands of shapes {} and {} do not broadcast", op.name(), op.type(), shape_text(shape0),
                  shape_text(shape1));
        shape[i] = a == 1 ? b : a;
    }
    return shape;
}

tf::Tensor fold_operand(const OpsBase& op, const OpsBase& input, tf::DataType dtype) {
    if (!input.value() || !input.shape()) bug("{}: input {} is prepared but holds no value", op.name(), input.name());
    return tf::Tensor::from_doubles(dtype, *input.shape(), input.value()->to_doubles());
}

// ---- The shared steps ---------------------------------------------------------------------

bool OpsMcuTwoInputs::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) bug("McuTwoInputs input_ops error! {}", name_);
    const Shape& shape0 = *input_ops_[0]->shape();
    const Shape& shape1 = *input_ops_[1]->shape();
    shape_ = mcu_broadcast_shape(*this, shape0, shape1);
    if (need_broadcast(shape0, *shape_) || need_broadcast(shape1, *shape_)) device_ = Device::CpuNpu;
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsMcuTwoInputs::prepare_content() {
    if (_input_op_no_exe()) return;
    if (!input_content_prepared(input_ops_)) return;
    const McuFoldRow* row = nullptr;
    for (const McuFoldRow& r : MCU_FOLD_TABLE)
        if (r.type == type_) row = &r;
    if (!row) error("{} {} not supported", name_, type_);
    const OpsBase& x = *input_ops_[0];
    const OpsBase& y = *input_ops_[1];
    if (!x.value() || !y.value()) bug("{}: an input is prepared but holds no value", name_);
    // TensorFlow stops on an integer floor division by zero, where the fold in floats would
    // give an infinity.
    if ((type_ == "FloorDiv" || type_ == "FloorMod") && tf::is_integer_dtype(x.value()->dtype()) &&
        tf::is_integer_dtype(y.value()->dtype())) {
        const std::vector<double> divisor = y.value()->to_doubles();
        if (std::find(divisor.begin(), divisor.end(), 0.0) != divisor.end())
            error("{} {} integer division by zero: the divisor {} holds 0", name_, type_, y.name());
    }
    const tf::DataType dtype = mcu_fold_type(row->kind, x.value()->dtype(), y.value()->dtype());
    const KernelFold fold(name_, std::string(row->kernel), {}, dtype);
    set_value(fold.run({fold_operand(*this, x, dtype), fold_operand(*this, y, dtype)}).at(0));
    _update_prepared_info();
}

void OpsMcuTwoInputs::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    const int64_t type_id = required_type_id("_calc_common_addr");
    const OpsBase& input_op0 = *input_ops_.at(0);
    const OpsBase& input_op1 = *input_ops_.at(1);
    const int64_t F = ctx().settings.FLOAT_SIZE;
    int64_t input_addr0 = input_op0.addr_para().cpu_offs;
    int64_t input_addr1 = input_op1.addr_para().cpu_offs;
    const int64_t output_num = get_shape_num(*shape_);
    int64_t input_offs0 = -1;
    int64_t input_offs1 = -1;
    uint32_t need_broadcast_attr = 0;
    int64_t common_size = 0;
    if (need_broadcast(*input_op0.shape(), *shape_)) {
        input_offs0 = common_size;
        common_size += output_num * F;
        need_broadcast_attr = 0x10000;
    }
    if (need_broadcast(*input_op1.shape(), *shape_)) {
        input_offs1 = common_size;
        common_size += output_num * F;
        need_broadcast_attr += 0x1;
    }
    const AddrTriple addr = _get_addr(common_size);
    if (input_offs0 != -1) input_addr0 = addr.common_offs + input_offs0;
    if (input_offs1 != -1) input_addr1 = addr.common_offs + input_offs1;
    priv_attr_ = {need_broadcast_attr, static_cast<uint32_t>(input_addr0), static_cast<uint32_t>(input_addr1)};
    need_fw_ = true;
    const int64_t npu_size = image().zudnn_mcu(type_id, {addr.npu_offs, need_append, &tail_cmd_offset_}, 0);
    const int64_t cpu_size = size_;
    addr_para_.record(addr.cpu_offs, addr.common_offs, addr.npu_offs, cpu_size, common_size, npu_size);
    _set_addr(cpu_size, common_size, npu_size, addr.common_offs);
}

// ---- The members ----------------------------------------------------------------------------

// The constructor of a member: the family's input count, the class's device and resident
// memory off.
#define VELKOR_MCU_MEMBER(Class, type_text, device)                                      \
    const OpTraits Class::TRAITS{type_text, 2, device, ""};                             \
    Class::Class(std::string name, AttrMap attrs, CompileContext& ctx)                  \
        : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {             \
        resident_mem_ = false;                                                          \
    }

VELKOR_MCU_MEMBER(OpsLess, "Less", Device::Cpu)
VELKOR_MCU_MEMBER(OpsEqual, "Equal", Device::Npu)
VELKOR_MCU_MEMBER(OpsGreaterEqual, "GreaterEqual", Device::Cpu)
VELKOR_MCU_MEMBER(OpsLessEqual, "LessEqual", Device::Cpu)
VELKOR_MCU_MEMBER(OpsLogicalAnd, "LogicalAnd", Device::Cpu)
VELKOR_MCU_MEMBER(OpsLogicalOr, "LogicalOr", Device::Cpu)
VELKOR_MCU_MEMBER(OpsLogicalXor, "LogicalXor", Device::Cpu)
VELKOR_MCU_MEMBER(OpsMaximum, "Maximum", Device::Npu)
VELKOR_MCU_MEMBER(OpsMinimum, "Minimum", Device::Npu)
VELKOR_MCU_MEMBER(OpsSquaredDifference, "SquaredDifference", Device::Npu)
#undef VELKOR_MCU_MEMBER

// The loader's constant folding has already folded one of two constants; a squared difference
// the graph still holds runs on the MCU.
void OpsSquaredDifference::prepare_content() {}

namespace {

// The floor ops exist on the 64-bit NPU unit only.
void require_npu64(const OpsBase& op, const CompileContext& ctx) {
    if (ctx.settings.NPU_UNIT != "NPU64")
        error("{} {} only supported on NPU64 (NPU_UNIT is {}){}", op.name(), op.type(), shown(ctx.settings.NPU_UNIT),
              given_at(ctx.settings.config, "NPU_UNIT"));
}

}  // namespace

const OpTraits OpsFloorDiv::TRAITS{"FloorDiv", 2, Device::Cpu, ""};
OpsFloorDiv::OpsFloorDiv(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {
    require_npu64(*this, ctx);
    resident_mem_ = false;
}

const OpTraits OpsFloorMod::TRAITS{"FloorMod", 2, Device::Cpu, ""};
OpsFloorMod::OpsFloorMod(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {
    require_npu64(*this, ctx);
    resident_mem_ = false;
}

// ---- Logical not --------------------------------------------------------------------------

const OpTraits OpsLogicalNot::TRAITS{"LogicalNot", 1, Device::Cpu, ""};
OpsLogicalNot::OpsLogicalNot(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsLogicalNot::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (input_ops_.empty()) bug("LogicalNot input_ops error! {} has no input", name_);
    shape_ = *input_ops_[0]->shape();
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsLogicalNot::prepare_content() {
    if (_input_op_no_exe()) return;
    if (!input_content_prepared(input_ops_)) return;
    const OpsBase& x = *input_ops_.at(0);
    const KernelFold fold(name_, "LogicalNot", {}, tf::DT_BOOL);
    set_value(fold.run({fold_operand(*this, x, tf::DT_BOOL)}).at(0));
    _update_prepared_info();
}

void OpsLogicalNot::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    _calc_mcu_addr(need_append);
}

// ---- Registration -------------------------------------------------------------------------

FamilyRows mcu_binary_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsLess>(35, {"Less", 49}, true),
        row<OpsEqual>(55, {"Equal", 69}, true),
        row<OpsSquaredDifference>(61, {"SquaredDifference", 74}, true),
        row<OpsLogicalAnd>(67, {"LogicalAnd", 78}, true),
        row<OpsLogicalOr>(68, {"LogicalOr", 79}, true),
        row<OpsLogicalXor>(69, {"LogicalXor", 80}, true),
        row<OpsLogicalNot>(70, {"LogicalNot", 81}, true),
        row<OpsFloorDiv>(76, {"FloorDiv", 87}, true),
        row<OpsFloorMod>(77, {"FloorMod", 88}, true),
        row<OpsMaximum>(80, {"Maximum", 92}, true),
        row<OpsMinimum>(81, {"Minimum", 93}, true),
        row<OpsGreaterEqual>(82, {"GreaterEqual", 94}, true),
        row<OpsLessEqual>(83, {"LessEqual", 95}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
