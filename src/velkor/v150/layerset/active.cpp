// OpsOneInputBase and the family's classes: OpsActiveBase with Relu, Relu6, Selu, Sigmoid and
// Tanh; OpsUnitaryBase with Exp, Log, Sqrt, Square, Reciprocal, Neg and Rsqrt; and OpsAbs.
#include <utility>

#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/error.h"
#include "velkor/tf/evaluator.h"
#include "velkor/v150/layerset/active.h"
#include "velkor/v150/layerset/family_rows.h"
#include "velkor/v150/layerset/operand_formats.h"
#include "velkor/v180/costcount.h"

namespace velkor::v150::layerset {

namespace {

int64_t half_bits(double value) { return v180::numkit::scalar_float32_to_float16(value); }

}  // namespace

// ---- OpsOneInputBase ----

OpsOneInputBase::OpsOneInputBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(traits, std::move(name), std::move(attrs), ctx) {
    is_resident_ = false;
}

bool OpsOneInputBase::one_input_gen_shape(const std::string& count_error) {
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{}", count_error);
    shape_ = *input_ops_[0]->shape();
    size_ = shape_size();
    return true;
}

void OpsOneInputBase::prepare_content() {
    if (!input_content_prepared(input_ops_)) return;
    const OpsBase& input = *input_ops_.at(0);
    const Shape& shape = *input.shape();
    const std::optional<Value>& value = input.value();
    if (!value) bug("{} is prepared but holds no value", input.name());
    // Counted as the tensor holds them: a dimension of 0 holds nothing.
    int64_t count = 1;
    for (int64_t dim : shape) {
        const std::optional<int64_t> product = checked_mul(count, dim);
        if (dim < 0 || !product)
            error("{} ({}): input {} has the shape {}, which no tensor has", name_, type_, input.name(),
                  shape_text(shape));
        count = *product;
    }
    if (static_cast<int64_t>(value->size()) != count)
        error("{} ({}): input {} holds {} values where its shape {} has {} elements", name_, type_, input.name(),
              value->size(), shape_text(shape), count);

    const opkit::KernelFold fold(*this);
    set_value(fold.values({fold.tensor(shape, *value)}));
    update_prepared_info();
}

bool OpsOneInputBase::skips_command() const { return is_content_prepared_ || ref_mode == RefMode::OptiValueRef; }

int64_t OpsOneInputBase::input_addr() const {
    const OpsBase& input = *input_ops_.at(0);
    return get_relative_addr(get_addr_type(input.io_type()), input.data_addr);
}

int64_t OpsOneInputBase::output_addr() const { return get_relative_addr(get_addr_type(io_type_), data_addr); }

int64_t OpsOneInputBase::scratch_addr() const { return get_relative_addr(AddrRegion::Data, tmp_addr); }

int64_t OpsOneInputBase::command_addr() const { return get_relative_addr(AddrRegion::Cmd, cmd_addr); }

void OpsOneInputBase::set_input_quant(CmdAttrs& attrs, const std::string& role) const {
    set_op_unit_operand(attrs, role, *this, *input_ops_.at(0), "data", UnitSide::In);
}

void OpsOneInputBase::set_output_quant(CmdAttrs& attrs) const {
    set_op_unit_operand(attrs, "out", *this, *this, "output", UnitSide::Out);
}

void OpsOneInputBase::set_scratch_quant(CmdAttrs& attrs, const std::string& role) {
    attrs.set(role + "_format", Format::Fp16);
    attrs.set(role + "_scale", v180::numkit::op_unit_scale(Format::Fp16, 1.0, role == "out" ? UnitSide::Out : UnitSide::In));
}

void OpsOneInputBase::append_cmd(CmdKind kind, const CmdAttrs& attrs, const EncoderContext& ctx) {
    bitloom::CmdResult result = gen_op_cmd_for(*this, kind, attrs, ctx);
    cmd_type.insert(cmd_type.end(), result.names.begin(), result.names.end());
    cmd.insert(cmd.end(), result.words.begin(), result.words.end());
}

void OpsOneInputBase::set_scratch_size(const Shape& shape) { tmp_size = get_shape_bytes(shape, F16_SIZE, name_); }

// ---- Activations ----

OpsActiveBase::OpsActiveBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx,
                             const char* calc_type, std::optional<int64_t> relu_max_value)
    : OpsOneInputBase(traits, std::move(name), std::move(attrs), ctx),
      calc_type_(calc_type),
      relu_max_value_(relu_max_value) {}

bool OpsActiveBase::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    cmd_op = CmdKind::Active;
    return one_input_gen_shape(fmt::format("{} {} input_ops error!", name_, type_));
}

void OpsActiveBase::write_op_cmd(const EncoderContext& ctx) {
    if (skips_command()) return;
    cmd_attrs_.set("data_addr", input_addr());
    cmd_attrs_.set("out_addr", output_addr());
    cmd_attrs_.set("cmd_addr", command_addr());
    cmd_attrs_.set("calc_type", std::string(calc_type_));
    if (relu_max_value_) cmd_attrs_.set("relu_max_value", *relu_max_value_);
    cmd_attrs_.set("shape", *shape_);
    set_input_quant(cmd_attrs_, "data");
    set_output_quant(cmd_attrs_);
    cmd.clear();
    cmd_type.clear();
    append_cmd(*cmd_op, cmd_attrs_, ctx);
}

const OpTraits OpsRelu::TRAITS{"Relu", 1, Device::Npu, ""};
OpsRelu::OpsRelu(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsActiveBase(TRAITS, std::move(name), std::move(attrs), ctx, "Relu", 0) {}

// Relu6 is the Relu kind with the upper bound 6.
const OpTraits OpsRelu6::TRAITS{"Relu6", 1, Device::Npu, ""};
OpsRelu6::OpsRelu6(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsActiveBase(TRAITS, std::move(name), std::move(attrs), ctx, "Relu", 6) {}

const OpTraits OpsSelu::TRAITS{"Selu", 1, Device::Npu, ""};
OpsSelu::OpsSelu(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsActiveBase(TRAITS, std::move(name), std::move(attrs), ctx, "Selu", std::nullopt) {}

const OpTraits OpsSigmoid::TRAITS{"Sigmoid", 1, Device::Npu, ""};
OpsSigmoid::OpsSigmoid(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsActiveBase(TRAITS, std::move(name), std::move(attrs), ctx, "Sigmoid", std::nullopt) {}

const OpTraits OpsTanh::TRAITS{"Tanh", 1, Device::Npu, ""};
OpsTanh::OpsTanh(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsActiveBase(TRAITS, std::move(name), std::move(attrs), ctx, "Tanh", std::nullopt) {}

// ---- One-input math ----

OpsUnitaryBase::OpsUnitaryBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx,
                               std::optional<CmdKind> kind)
    : OpsOneInputBase(traits, std::move(name), std::move(attrs), ctx) {
    cmd_op = kind;
}

bool OpsUnitaryBase::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    return one_input_gen_shape(fmt::format("{} {} input_ops error!", name_, type_));
}

void OpsUnitaryBase::write_scalar_cmd(int64_t scalar, const char* calc_type, const EncoderContext& ctx) {
    if (skips_command()) return;
    cmd_attrs_.set("data_addr", input_addr());
    cmd_attrs_.set("scalar", scalar);
    cmd_attrs_.set("calc_type", std::string(calc_type));
    cmd_attrs_.set("shape", *shape_);
    cmd_attrs_.set("out_addr", output_addr());
    cmd_attrs_.set("cmd_addr", command_addr());
    set_input_quant(cmd_attrs_, "data");
    set_output_quant(cmd_attrs_);
    cmd.clear();
    cmd_type.clear();
    append_cmd(*cmd_op, cmd_attrs_, ctx);
}

void OpsUnitaryBase::write_op_cmd(const EncoderContext& ctx) { write_scalar_cmd(0, type_.c_str(), ctx); }

namespace {

int64_t unary_flops(const OpsBase& op, int64_t (*count)(const std::vector<Shape>&, const Shape&,
                                                        const v180::costcount::FlopsAttrs&)) {
    return count({op.input_ops().at(0)->shape().value_or(Shape{})}, op.shape().value_or(Shape{}), {});
}

}  // namespace

const OpTraits OpsExp::TRAITS{"Exp", 1, Device::Npu, ""};
OpsExp::OpsExp(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsUnitaryBase(TRAITS, std::move(name), std::move(attrs), ctx, CmdKind::TensorScalar) {}

const OpTraits OpsLog::TRAITS{"Log", 1, Device::Npu, ""};
OpsLog::OpsLog(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsUnitaryBase(TRAITS, std::move(name), std::move(attrs), ctx, CmdKind::TensorScalar) {}

const OpTraits OpsSqrt::TRAITS{"Sqrt", 1, Device::Npu, ""};
OpsSqrt::OpsSqrt(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsUnitaryBase(TRAITS, std::move(name), std::move(attrs), ctx, CmdKind::TensorScalar) {}

void OpsSqrt::write_op_cmd(const EncoderContext& ctx) { write_scalar_cmd(half_bits(0.5), "Pow", ctx); }

int64_t OpsSqrt::get_flops() const { return unary_flops(*this, &v180::costcount::flops_sqrt); }

const OpTraits OpsSquare::TRAITS{"Square", 1, Device::Npu, ""};
OpsSquare::OpsSquare(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsUnitaryBase(TRAITS, std::move(name), std::move(attrs), ctx, std::nullopt) {}

void OpsSquare::write_op_cmd(const EncoderContext& ctx) {
    if (skips_command()) return;
    cmd_op = CmdKind::ElementWise;
    cmd_attrs_.set("data0_addr", input_addr());
    cmd_attrs_.set("data1_addr", cmd_attrs_.get_int("data0_addr"));
    cmd_attrs_.set("calc_type", std::string("Mul"));
    cmd_attrs_.set("shape", *shape_);
    cmd_attrs_.set("out_addr", output_addr());
    cmd_attrs_.set("cmd_addr", command_addr());
    set_input_quant(cmd_attrs_, "data0");
    set_input_quant(cmd_attrs_, "data1");
    set_output_quant(cmd_attrs_);
    cmd.clear();
    cmd_type.clear();
    append_cmd(*cmd_op, cmd_attrs_, ctx);
}

int64_t OpsSquare::get_flops() const { return unary_flops(*this, &v180::costcount::flops_square); }

const OpTraits OpsReciprocal::TRAITS{"Reciprocal", 1, Device::Npu, ""};
OpsReciprocal::OpsReciprocal(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsUnitaryBase(TRAITS, std::move(name), std::move(attrs), ctx, CmdKind::TensorRScalar) {}

void OpsReciprocal::write_op_cmd(const EncoderContext& ctx) { write_scalar_cmd(half_bits(1.0), "RDiv", ctx); }

int64_t OpsReciprocal::get_flops() const { return unary_flops(*this, &v180::costcount::flops_reciprocal); }

const OpTraits OpsNeg::TRAITS{"Neg", 1, Device::Npu, ""};
OpsNeg::OpsNeg(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsUnitaryBase(TRAITS, std::move(name), std::move(attrs), ctx, CmdKind::TensorRScalar) {}

void OpsNeg::write_op_cmd(const EncoderContext& ctx) { write_scalar_cmd(half_bits(0.0), "RSub", ctx); }

// One operation per element, as for every one-input count.
int64_t OpsNeg::get_flops() const { return unary_flops(*this, &v180::costcount::flops_negative); }

const OpTraits OpsRsqrt::TRAITS{"Rsqrt", 1, Device::Npu, ""};
OpsRsqrt::OpsRsqrt(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsUnitaryBase(TRAITS, std::move(name), std::move(attrs), ctx, std::nullopt) {}

void OpsRsqrt::acquire_tmp_size(const EncoderContext&) { set_scratch_size(*input_ops_.at(0)->shape()); }

void OpsRsqrt::write_op_cmd(const EncoderContext& ctx) {
    if (skips_command()) return;
    cmd.clear();
    cmd_type.clear();
    // Both commands start from the op's command address; the chain drops their next addresses.
    cmd_op = CmdKind::TensorScalar;
    cmd_attrs_.set("data_addr", input_addr());
    cmd_attrs_.set("scalar", half_bits(0.5));
    cmd_attrs_.set("calc_type", std::string("Pow"));
    cmd_attrs_.set("shape", *shape_);
    cmd_attrs_.set("out_addr", scratch_addr());
    cmd_attrs_.set("cmd_addr", command_addr());
    set_input_quant(cmd_attrs_, "data");
    set_scratch_quant(cmd_attrs_, "out");
    append_cmd(*cmd_op, cmd_attrs_, ctx);

    cmd_op = CmdKind::TensorRScalar;
    cmd_attrs_.set("data_addr", scratch_addr());
    cmd_attrs_.set("scalar", half_bits(1.0));
    cmd_attrs_.set("calc_type", std::string("RDiv"));
    cmd_attrs_.set("shape", *shape_);
    cmd_attrs_.set("out_addr", output_addr());
    cmd_attrs_.set("cmd_addr", command_addr());
    set_scratch_quant(cmd_attrs_, "data");
    set_output_quant(cmd_attrs_);
    append_cmd(*cmd_op, cmd_attrs_, ctx);
}

int64_t OpsRsqrt::get_flops() const { return unary_flops(*this, &v180::costcount::flops_rsqrt); }

// ---- Abs ----

const OpTraits OpsAbs::TRAITS{"Abs", 1, Device::Npu, ""};
OpsAbs::OpsAbs(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsOneInputBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsAbs::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    return one_input_gen_shape(
        fmt::format("{} input num of Abs must be {}, but it's {}", name_, input_num_, input_ops_.size()));
}

void OpsAbs::acquire_tmp_size(const EncoderContext&) { set_scratch_size(*shape_); }

void OpsAbs::write_op_cmd(const EncoderContext& ctx) {
    if (skips_command()) return;
    cmd.clear();
    cmd_type.clear();
    CmdAttrs square;
    square.set("data0_addr", input_addr());
    square.set("data1_addr", square.get_int("data0_addr"));
    square.set("calc_type", std::string("Mul"));
    square.set("shape", *shape_);
    square.set("out_addr", scratch_addr());
    square.set("cmd_addr", command_addr());
    set_input_quant(square, "data0");
    set_input_quant(square, "data1");
    set_scratch_quant(square, "out");
    cmd_attrs_ = square;
    append_cmd(CmdKind::ElementWise, cmd_attrs_, ctx);

    CmdAttrs root;
    root.set("data_addr", scratch_addr());
    root.set("scalar", half_bits(0.5));
    root.set("calc_type", std::string("Pow"));
    root.set("shape", *shape_);
    root.set("out_addr", output_addr());
    root.set("cmd_addr", command_addr());
    set_scratch_quant(root, "data");
    set_output_quant(root);
    cmd_attrs_ = root;
    append_cmd(CmdKind::TensorScalar, cmd_attrs_, ctx);
}

// The op-type table's rows of this family.
FamilyRows active_rows() {
    static constexpr OpsMapRow rows[] = {
        row<OpsRelu>("Relu", true),
        row<OpsRelu6>("Relu6", true),
        row<OpsSelu>("Selu", true),
        row<OpsSigmoid>("Sigmoid", true),
        row<OpsTanh>("Tanh", true),
        row<OpsLog>("Log", true),
        row<OpsExp>("Exp", true),
        row<OpsSquare>("Square", true),
        row<OpsSqrt>("Sqrt", true),
        row<OpsReciprocal>("Reciprocal", true),
        row<OpsNeg>("Neg", true),
        row<OpsRsqrt>("Rsqrt", true),
        row<OpsAbs>("Abs", true),
    };
    return rows;
}

}  // namespace velkor::v150::layerset
