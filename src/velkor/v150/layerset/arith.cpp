#include "velkor/v150/layerset/arith.h"

#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/tf/evaluator.h"
#include "velkor/v150/layerset/family_rows.h"
#include "velkor/v150/layerset/operand_formats.h"
#include "velkor/v150/memplan.h"
#include "velkor/v180/bitloom.h"

namespace velkor::v150::layerset {

namespace {

using v180::costcount::FlopsAttrs;

// The family's checks carry their whole message, "[ERROR] " or "[BUG] " included.
void check(bool condition, const std::string& message) {
    if (condition) return;
    if (message.starts_with("[BUG] ")) throw Bug(message);
    throw Error(message);
}

// Where an op's data lie: the region of its I/O type (following a reference for an input)
// at its offset.
int64_t operand_addr(const OpsBase& input) {
    return memplan::get_relative_addr(memplan::get_addr_type(input.io_type()), input.data_addr);
}

int64_t own_out_addr(const OpsBase& op, IoType own_io_type) {
    return memplan::get_relative_addr(memplan::get_addr_type(own_io_type), op.data_addr);
}

// The command module on behalf of `op`; a command kind whose encoder this build lacks stops the
// compile naming the op, like every other refusal.
v180::bitloom::CmdResult unit_cmd(const OpsBase& op, CmdKind kind, const CmdAttrs& attrs, const EncoderContext& ctx) {
    try {
        return gen_op_cmd_for(op, kind, attrs, ctx);
    } catch (const NotImplementedError&) {
        throw Error(fmt::format("[ERROR] {} ({}) needs the {} command, which this build does not encode yet", op.name(),
                                op.type(), kind));
    }
}

void append(OpsBase& op, const v180::bitloom::CmdResult& result) {
    op.cmd_type.insert(op.cmd_type.end(), result.names.begin(), result.names.end());
    op.cmd.insert(op.cmd.end(), result.words.begin(), result.words.end());
}

bool no_command(const OpsBase& op, bool own_prepared) { return own_prepared || op.ref_mode == RefMode::OptiValueRef; }

std::vector<Shape> input_shapes(const std::vector<OpsBase*>& inputs, size_t count) {
    std::vector<Shape> shapes;
    for (size_t i = 0; i < count && i < inputs.size(); ++i) shapes.push_back(*inputs[i]->shape());
    return shapes;
}

// Element 0 of `operand`'s compile-time value, in half precision, as the commands carry a
// constant operand.
int64_t scalar_of(const OpsBase& op, const OpsBase& operand) {
    const auto& value = operand.value();
    if (!value || value->empty())
        throw Error(fmt::format("[ERROR] {} ({}): its constant operand {} holds no value", op.name(), op.type(),
                                operand.name()));
    return v180::numkit::scalar_float32_to_float16(value->front());
}

// The code that stands for 1.0 in the expansion's weight row: the largest of its format.
double ones_scale(Format format) { return 1.0 / static_cast<double>(v180::numkit::format_row(format).max); }

}  // namespace

namespace {

// The evaluator's kernel of `calc_type` on two tensors, as node `node_name`.
Value run_binary(const std::string& node_name, const std::string& calc_type, const tf::Tensor& a, const tf::Tensor& b) {
    return opkit::KernelFold(node_name, calc_type, {}, a.dtype()).values({a, b});
}

}  // namespace

Value fold_binary(const std::string& op_name, const std::string& calc_type, tf::DataType dtype, const Value& a,
                  const Shape& a_shape, const Value& b, const Shape& b_shape) {
    const auto tensor = [&](const Value& v, const Shape& shape) {
        if (static_cast<int64_t>(v.size()) != tf::num_elements(shape))
            throw Error(fmt::format("[ERROR] {} ({}): a value of {} elements for shape {}", op_name, calc_type, v.size(),
                                    shape_text(shape)));
        return tf::Tensor::from_doubles(dtype, shape, v);
    };
    return run_binary(op_name, calc_type, tensor(a, a_shape), tensor(b, b_shape));
}

Value fold_inputs(const OpsBase& op, const std::string& calc_type) {
    const OpsBase& a = *op.input_ops().at(0);
    const OpsBase& b = *op.input_ops().at(1);
    for (const OpsBase* input : {&a, &b})
        if (!input->value())
            throw Bug(fmt::format("[BUG] {} ({}): its input {} is known but holds no value", op.name(), op.type(),
                                  input->name()));
    return fold_binary(op.name(), calc_type, opkit::fold_element_type(op), *a.value(), *a.shape(), *b.value(), *b.shape());
}

// ---------------------------------------------------------------------------------------------
// Arithmetic op base

OpsArithBase::OpsArithBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(traits, std::move(name), std::move(attrs), ctx) {
    is_resident_ = false;
}

std::pair<CmdKind, bool> OpsArithBase::get_cmd_op(const Shape& input0_shape, const Shape& input1_shape,
                                                       const Shape& shape, const std::string& calc_type) {
    const Shape sim_input0_shape = simplify_shape(input0_shape);
    const Shape sim_input1_shape = simplify_shape(input1_shape);
    if (sim_input0_shape == sim_input1_shape) return {CmdKind::ElementWise, false};
    const bool first_large = get_shape_num(sim_input0_shape) >= get_shape_num(sim_input1_shape);
    const Shape& large_shape = first_large ? sim_input0_shape : sim_input1_shape;
    const Shape& small_shape = first_large ? sim_input1_shape : sim_input0_shape;
    if (need_broadcast(large_shape, shape))
        throw Error(fmt::format("[ERROR] broadcasting both input ops are not supported, {} {} {}",
                                shape_text(input0_shape), calc_type, shape_text(input1_shape)));
    const std::string not_supported = fmt::format("[ERROR] {} {} {} not supported", shape_text(input0_shape), calc_type,
                                                  shape_text(input1_shape));
    if (small_shape.size() > 1 && small_shape.size() != large_shape.size()) throw Error(not_supported);

    CmdKind cmd_op;
    const Shape small_tail(small_shape.begin() + 1, small_shape.end());
    const Shape small_head(small_shape.begin(), small_shape.end() - 1);
    if (get_shape_num(small_shape) == 1 || (small_shape.size() >= 2 && get_shape_num(small_tail) == 1))
        cmd_op = CmdKind::TensorScalar;
    else if (!shape.empty() && small_shape.back() == shape.back() && get_shape_num(small_head) == 1)
        cmd_op = CmdKind::TensorVector;
    else
        throw Error(not_supported);
    const bool is_rscalar =
        (calc_type == "Sub" || calc_type == "Div" || calc_type == "RealDiv") && small_shape == sim_input0_shape;
    return {cmd_op, is_rscalar};
}

std::pair<OpsBase*, OpsBase*> OpsArithBase::_get_large_small_op(const std::vector<OpsBase*>& input_ops) const {
    if (get_shape_num(*input_ops[0]->shape()) >= get_shape_num(*input_ops[1]->shape())) return {input_ops[0], input_ops[1]};
    return {input_ops[1], input_ops[0]};
}

bool OpsArithBase::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    check(static_cast<int64_t>(input_ops_.size()) == input_num_,
                  fmt::format("[ERROR] {} input num of {} must be {}, but it's {}", name_, type_, input_num_,
                              input_ops_.size()));
    const Shape& shape0 = *input_ops_[0]->shape();
    const Shape& shape1 = *input_ops_[1]->shape();
    try {
        shape_ = get_broadcast_shape(shape0, shape1);
    } catch (const ValueError&) {
        throw Error(fmt::format("[ERROR] {} ({}): shapes {} and {} do not broadcast", name_, type_, shape_text(shape0),
                                shape_text(shape1)));
    }
    size_ = shape_size();
    try {
        std::tie(cmd_op, is_rscalar_) = get_cmd_op(shape0, shape1, *shape_, type_);
    } catch (const Error& e) {
        throw Error(fmt::format("[ERROR] {}: {}", name_, std::string_view(e.what()).substr(8)));
    }
    if (cmd_op == CmdKind::TensorScalar) refine_scalar_kind();
    return true;
}

void OpsArithBase::refine_scalar_kind() {
    const auto [large_op, small_op] = _get_large_small_op(input_ops_);
    const Shape& small_shape = *small_op->shape();
    const Shape& large_shape = *large_op->shape();
    if (get_shape_num(small_shape) > 1) {
        cmd_op = CmdKind::ElementWise;
        is_expand_scalar_ = true;
    } else if (!small_op->is_content_prepared()) {
        cmd_op = CmdKind::TensorVector;
        // A run-time value of no dimensions counts as one of a single channel.
        const int64_t small_last = small_shape.empty() ? 1 : small_shape.back();
        const int64_t large_last = large_shape.empty() ? 1 : large_shape.back();
        if (small_last != large_last)
            is_expand_scalar_ = true;
        else if (get_shape_num(large_shape) > 1024)
            std::cout << fmt::format("[WARN] {}: {} {} and {} {} in NPU may be slow", model_name(type_), model_name(large_op->name()),
                                     shape_text(large_shape), model_name(small_op->name()), shape_text(small_shape))
                      << "\n";
    } else if (is_rscalar_) {
        cmd_op = CmdKind::TensorRScalar;
    }
}

Value OpsArithBase::calc_binary(const tf::Tensor& data_a, const tf::Tensor& data_b, const std::string& calc_type) {
    static const char* const kTypes[] = {"Add", "AddV2", "BiasAdd", "Sub", "Mul", "Div", "RealDiv",
                                         "FloorDiv", "FloorMod", "Maximum", "Minimum"};
    if (std::find(std::begin(kTypes), std::end(kTypes), calc_type) == std::end(kTypes))
        throw Error(fmt::format("[ERROR] {} not supported", calc_type));
    return run_binary(calc_type, calc_type, data_a, data_b);
}

void OpsArithBase::prepare_content() {
    if (!input_content_prepared(input_ops_)) return;
    set_value(fold_inputs(*this, type_));
    update_prepared_info();
}

std::pair<int64_t, int64_t> OpsArithBase::_get_matmul_batch_out(CmdKind kind, const OpsBase& small_op) const {
    const Shape small_shape = simplify_shape(*small_op.shape());
    const Shape large_shape = simplify_shape(*shape_);
    const auto shape_error = [&] {
        return Bug(fmt::format("[BUG] {} {} shape {} error", name_, type_, shape_text(*small_op.shape())));
    };
    if (kind == CmdKind::ElementWise) {
        if (get_shape_num(Shape(small_shape.begin() + 1, small_shape.end())) != 1) throw shape_error();
        return {get_shape_num(*small_op.shape()), get_shape_num(Shape(large_shape.begin() + 1, large_shape.end()))};
    }
    if (kind == CmdKind::TensorVector) {
        if (get_shape_num(*small_op.shape()) != 1) throw shape_error();
        return {1, large_shape.back()};
    }
    bug("{} {} expands for command kind {}", name_, type_, kind);
}

CmdAttrs OpsArithBase::expansion_attrs(const OpsBase& small_op) const {
    const auto [matmul_batch, matmul_out] = _get_matmul_batch_out(*cmd_op, small_op);
    // The row of ones copies each value of the small operand, which keeps its own format and
    // scale in the scratch area.
    const Format format = small_op.format;
    const double scale = format == Format::Fp16 ? small_op.scale.value_or(1.0) : operand_scale(*this, small_op, "operand");
    CmdAttrs attrs;
    attrs.set("data_shape", Shape{matmul_batch, 1});
    attrs.set("weight_shape", Shape{1, matmul_out});
    attrs.set("out_shape", Shape{matmul_batch, matmul_out});
    attrs.set("compress_enable", context().settings().compress_enable);
    attrs.set("weight_layout", std::string("IO"));
    attrs.set("data_format", format);
    attrs.set("weight_format", format);
    attrs.set("out_format", format);
    attrs.set("data_scale", scale);
    attrs.set("weight_scale", ones_scale(format));
    attrs.set("out_scale", scale);
    return attrs;
}

void OpsArithBase::update_weights(const EncoderContext& ctx) {
    if (!is_expand_scalar_) return;
    const auto [large_op, small_op] = _get_large_small_op(input_ops_);
    CmdAttrs attrs = expansion_attrs(*small_op);
    const int64_t matmul_out = attrs.get_ints("weight_shape")[1];
    // A row of ones, in image order as in any other.
    Value ones(static_cast<size_t>(matmul_out), 1.0);
    attrs.set("weight_value", v180::bitloom::LentValues{std::span<const double>(ones)});
    v180::bitloom::WeightImage image;
    try {
        image = bitloom::update_weights(CmdKind::MatMul, attrs, ctx);
    } catch (const NotImplementedError&) {
        throw Error(fmt::format("[ERROR] {} ({}) broadcasts its operand {} with the MatMul command, which this build "
                                "does not encode yet",
                                name_, type_, small_op->name()));
    }
    ro_value = std::move(ones);
    // The row of ones is in the small operand's format, whatever the op's own.
    ro_format = attrs.get_format("weight_format");
    if (context().settings().compress_enable) {
        const v180::bitloom::CompressedWeights packed = bitloom::compress(*ro_value, {}, name_);
        set_weights_compress_info(CompressInfo(static_cast<int64_t>(packed.mask.size()) * F16_SIZE,
                                               static_cast<int64_t>(packed.compressed.size()) * F16_SIZE, packed.scale,
                                               packed.bias));
        std::vector<uint16_t> stored = packed.mask;
        stored.insert(stored.end(), packed.compressed.begin(), packed.compressed.end());
        ro_hard_value = StoredCodes(std::move(stored));
    } else {
        set_weights_compress_info(std::nullopt);
        ro_hard_value = std::move(image.hard_value);
    }
}

void OpsArithBase::acquire_tmp_size(const EncoderContext&) {
    if (!is_expand_scalar_) return;
    const auto [large_op, small_op] = _get_large_small_op(input_ops_);
    const auto [matmul_batch, matmul_out] = _get_matmul_batch_out(*cmd_op, *small_op);
    // The block as the packer writes it: 16-bit words when compressed, else in the op's format.
    const auto count = static_cast<int64_t>(ro_hard_value->size());
    ro_size = count * (weights_compress_info() ? F16_SIZE : v180::numkit::format_row(ro_format.value_or(format)).bytes);
    tmp_size = matmul_batch * matmul_out * F16_SIZE;
}

void OpsArithBase::write_op_cmd(const EncoderContext& ctx) {
    if (no_command(*this, is_content_prepared_)) return;
    const auto [large_op, small_op] = _get_large_small_op(input_ops_);
    const int64_t out_addr = own_out_addr(*this, io_type_);
    const int64_t command_addr = memplan::get_relative_addr(AddrRegion::Cmd, cmd_addr);
    if (is_expand_scalar_) {
        check(cmd_op == CmdKind::TensorVector || cmd_op == CmdKind::ElementWise,
                      fmt::format("[BUG] {} expands its operand for command kind {}", name_, *cmd_op));
        CmdAttrs expand = expansion_attrs(*small_op);
        if (const std::optional<CompressInfo>& info = weights_compress_info()) {
            expand.set("scale", static_cast<int64_t>(info->scale_f16));
            expand.set("bias", static_cast<int64_t>(info->bias_f16));
        }
        expand.set("weight_addr", memplan::get_relative_addr(memplan::get_addr_type(ro_type), ro_addr));
        expand.set("data_addr", operand_addr(*small_op));
        expand.set("out_addr", memplan::get_relative_addr(AddrRegion::Data, tmp_addr));
        expand.set("cmd_addr", command_addr);
        expand.set("weight_len", static_cast<int64_t>(ro_value->size()));
        expand.set("frozen_weight", true);
        const auto result = unit_cmd(*this, CmdKind::MatMul, expand, ctx);
        cmd_type = result.names;
        cmd = result.words;
        cmd_attrs_.set("data0_addr", operand_addr(*large_op));
        cmd_attrs_.set("data1_addr", memplan::get_relative_addr(AddrRegion::Data, tmp_addr));
    } else if (cmd_op == CmdKind::ElementWise || cmd_op == CmdKind::TensorVector) {
        cmd_attrs_.set("data0_addr", operand_addr(*large_op));
        cmd_attrs_.set("data1_addr", operand_addr(*small_op));
    } else if (cmd_op == CmdKind::TensorScalar || cmd_op == CmdKind::TensorRScalar) {
        cmd_attrs_.set("data_addr", operand_addr(*large_op));
        // The constant in half precision, whatever format its stored copy has.
        cmd_attrs_.set("scalar", scalar_of(*this, *small_op));
    } else {
        bug("cmd_op type {} error", cmd_op ? cmd_kind_name(*cmd_op) : "none");
    }
    cmd_attrs_.set("calc_type", type_);
    cmd_attrs_.set("shape", *shape_);
    cmd_attrs_.set("out_addr", out_addr);
    cmd_attrs_.set("cmd_addr", command_addr);
    if (cmd_op == CmdKind::TensorScalar || cmd_op == CmdKind::TensorRScalar) {
        set_op_unit_operand(cmd_attrs_, "data", *this, *large_op, "data", UnitSide::In);
    } else {
        set_op_unit_operand(cmd_attrs_, "data0", *this, *large_op, "data", UnitSide::In);
        set_op_unit_operand(cmd_attrs_, "data1", *this, *small_op, "operand", UnitSide::In);
    }
    set_op_unit_operand(cmd_attrs_, "out", *this, *this, "output", UnitSide::Out);
    append(*this, unit_cmd(*this, *cmd_op, cmd_attrs_, ctx));

    if ((cmd_op == CmdKind::TensorVector || is_expand_scalar_) && is_rscalar_) {
        // The kind computed large op small; turn it round in place.
        CmdAttrs reverse;
        reverse.set("data_addr", out_addr);
        if (type_ == "Sub") {
            reverse.set("scalar", static_cast<int64_t>(v180::numkit::scalar_float32_to_float16(0.0)));
            reverse.set("calc_type", std::string("RSub"));
        } else if (type_ == "Div" || type_ == "RealDiv") {
            reverse.set("scalar", static_cast<int64_t>(v180::numkit::scalar_float32_to_float16(1.0)));
            reverse.set("calc_type", std::string("RDiv"));
        } else {
            throw Bug(fmt::format("[BUG] {} ({}) cannot reverse its operands", name_, type_));
        }
        reverse.set("shape", *shape_);
        reverse.set("out_addr", out_addr);
        reverse.set("cmd_addr", command_addr);
        set_op_unit_operand(reverse, "data", *this, *this, "output", UnitSide::In);
        set_op_unit_operand(reverse, "out", *this, *this, "output", UnitSide::Out);
        append(*this, unit_cmd(*this, CmdKind::TensorRScalar, reverse, ctx));
    }
}

int64_t OpsArithBase::binary_flops(FlopsFn flops) const { return flops(input_shapes(input_ops_, 2), *shape_, FlopsAttrs{}); }

#define VELKOR_ARITH_OP_BODY(Class, type, flops)                                          \
    const OpTraits Class::TRAITS{type, 2, Device::Npu, ""};                               \
    Class::Class(std::string name, AttrMap attrs, OpContext& ctx)                  \
        : OpsArithBase(TRAITS, std::move(name), std::move(attrs), ctx) {}           \
    int64_t Class::get_flops() const { return binary_flops(&v180::costcount::flops); }
VELKOR_ARITH_OP_BODY(OpsAddV2, "AddV2", flops_arithmetic)
VELKOR_ARITH_OP_BODY(OpsAdd, "Add", flops_arithmetic)
VELKOR_ARITH_OP_BODY(OpsSub, "Sub", flops_arithmetic)
VELKOR_ARITH_OP_BODY(OpsMul, "Mul", flops_arithmetic)
VELKOR_ARITH_OP_BODY(OpsDiv, "Div", flops_arithmetic)
VELKOR_ARITH_OP_BODY(OpsRealDiv, "RealDiv", flops_arithmetic)
#undef VELKOR_ARITH_OP_BODY

// ---------------------------------------------------------------------------------------------
// Bias add

const OpTraits OpsBiasAdd::TRAITS{"BiasAdd", 2, Device::Npu, ""};
OpsBiasAdd::OpsBiasAdd(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsArithBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    data_format_ = attr_text(*this, "data_format", "NHWC");
}

bool OpsBiasAdd::gen_shape() {
    if (data_format_ != "NHWC") throw Error(fmt::format("[ERROR] {} data format error", name_));
    if (!input_op_shape_prepared()) return false;
    check(static_cast<int64_t>(input_ops_.size()) == input_num_,
                  fmt::format("[ERROR] {} input num of {} must be {}, but it's {}", name_, type_, input_num_,
                              input_ops_.size()));
    const Shape& data_shape = *input_ops_[0]->shape();
    const Shape& bias_shape = *input_ops_[1]->shape();
    // One bias value per channel: a shorter bias would be read past its end.
    const int64_t channels = data_shape.empty() ? 0 : data_shape.back();
    if (bias_shape.size() != 1 || bias_shape[0] != channels)
        throw Error(fmt::format("[ERROR] {} (BiasAdd): bias {} of shape {} must hold one value for each of the {} "
                                "channels of {} {}",
                                name_, input_ops_[1]->name(), shape_text(bias_shape), channels,
                                input_ops_[0]->name(), shape_text(data_shape)));
    cmd_op = CmdKind::TensorVector;
    shape_ = get_broadcast_shape(data_shape, bias_shape);
    size_ = shape_size();
    return true;
}

int64_t OpsBiasAdd::get_weights_num() const { return get_shape_num(*input_ops_[1]->shape()); }

int64_t OpsBiasAdd::get_flops() const { return binary_flops(&v180::costcount::flops_biasadd); }

// ---------------------------------------------------------------------------------------------
// Power

const OpTraits OpsPow::TRAITS{"Pow", 2, Device::Npu,
                              "第2个参数（指数）数值必须编译时确定\n"
                              "第1个参数（数据）必须大于0"};
OpsPow::OpsPow(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    cmd_op = CmdKind::TensorScalar;
}

bool OpsPow::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    check(static_cast<int64_t>(input_ops_.size()) == input_num_, "[BUG] Pow input_ops error!");
    const OpsBase& exponent = *input_ops_[1];
    check(exponent.is_content_prepared(), fmt::format("[ERROR] {} {} input_ops type error!", name_, type_));
    check(get_shape_num(*exponent.shape()) == 1,
                  fmt::format("[ERROR] {} Pow only supports Tensor with Scalar", name_));
    shape_ = *input_ops_[0]->shape();
    size_ = shape_size();
    return true;
}

void OpsPow::prepare_content() {
    if (!input_content_prepared(input_ops_)) return;
    set_value(fold_inputs(*this, "Pow"));
    update_prepared_info();
}

void OpsPow::write_op_cmd(const EncoderContext& ctx) {
    if (no_command(*this, is_content_prepared_)) return;
    const OpsBase& data_op = *input_ops_[0];
    const OpsBase& exponent = *input_ops_[1];
    cmd_attrs_.set("data_addr", operand_addr(data_op));
    cmd_attrs_.set("scalar", scalar_of(*this, exponent));
    cmd_attrs_.set("calc_type", std::string("Pow"));
    cmd_attrs_.set("shape", *shape_);
    cmd_attrs_.set("out_addr", own_out_addr(*this, io_type_));
    cmd_attrs_.set("cmd_addr", memplan::get_relative_addr(AddrRegion::Cmd, cmd_addr));
    set_op_unit_operand(cmd_attrs_, "data", *this, data_op, "data", UnitSide::In);
    set_op_unit_operand(cmd_attrs_, "out", *this, *this, "output", UnitSide::Out);
    const auto result = unit_cmd(*this, *cmd_op, cmd_attrs_, ctx);
    cmd_type = result.names;
    cmd = result.words;
}

int64_t OpsPow::get_flops() const {
    return v180::costcount::flops_arithmetic(input_shapes(input_ops_, 2), *shape_, FlopsAttrs{});
}

// ---------------------------------------------------------------------------------------------
// Squared difference

const OpTraits OpsSquaredDifference::TRAITS{"SquaredDifference", 2, Device::Npu, "两个输入Tensor必须shape一致"};
OpsSquaredDifference::OpsSquaredDifference(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    cmd_op = CmdKind::SquaredDifference;
    is_resident_ = false;
}

bool OpsSquaredDifference::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    check(static_cast<int64_t>(input_ops_.size()) == input_num_,
                  fmt::format("[ERROR] {} {} input_ops error!", name_, type_));
    check(*input_ops_[0]->shape() == *input_ops_[1]->shape(),
                  fmt::format("[ERROR] {} {} input shape must be equal", name_, type_));
    shape_ = *input_ops_[0]->shape();
    size_ = shape_size();
    return true;
}

void OpsSquaredDifference::prepare_content() {
    check(!input_content_prepared(input_ops_), "[ERROR] SquaredDifference prepare content");
}

void OpsSquaredDifference::acquire_tmp_size(const EncoderContext&) { tmp_size = shape_size(); }

void OpsSquaredDifference::write_op_cmd(const EncoderContext& ctx) {
    if (no_command(*this, is_content_prepared_)) return;
    const OpsBase& in0_op = *input_ops_[0];
    const OpsBase& in1_op = *input_ops_[1];
    // The scales of the two steps are derived for integer data only.
    for (const OpsBase* operand : {&in0_op, &in1_op, static_cast<const OpsBase*>(this)})
        if (!v180::numkit::is_integer(operand->format))
            throw Error(fmt::format("[ERROR] {} (SquaredDifference) takes int8 or int16 data; {} is {}", name_,
                                    operand->name(), operand->format));
    cmd_attrs_.set("data0_addr", operand_addr(in0_op));
    cmd_attrs_.set("data1_addr", operand_addr(in1_op));
    cmd_attrs_.set("shape", *shape_);
    cmd_attrs_.set("tmp_addr", memplan::get_relative_addr(AddrRegion::Data, tmp_addr));
    cmd_attrs_.set("out_addr", own_out_addr(*this, io_type_));
    cmd_attrs_.set("cmd_addr", memplan::get_relative_addr(AddrRegion::Cmd, cmd_addr));
    set_op_unit_operand(cmd_attrs_, "data0", *this, in0_op, "input 0", UnitSide::In);
    set_op_unit_operand(cmd_attrs_, "data1", *this, in1_op, "input 1", UnitSide::In);
    // The encoder takes the output's step itself and writes the scales of its two steps from it.
    set_op_unit_operand(cmd_attrs_, "out", *this, *this, "output", UnitSide::In);
    const auto result = unit_cmd(*this, *cmd_op, cmd_attrs_, ctx);
    cmd_type = result.names;
    cmd = result.words;
}

int64_t OpsSquaredDifference::get_flops() const {
    return v180::costcount::flops_squared_difference(input_shapes(input_ops_, 2), *shape_, FlopsAttrs{});
}

// ---------------------------------------------------------------------------------------------
// Fused batch norm

const OpTraits OpsFusedBatchNorm::TRAITS{"FusedBatchNorm", 5, Device::Npu, ""};
OpsFusedBatchNorm::OpsFusedBatchNorm(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    cmd_op = CmdKind::BN;
    is_resident_ = false;
}

bool OpsFusedBatchNorm::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    check(static_cast<int64_t>(input_ops_.size()) == input_num_,
                  fmt::format("[ERROR] {} {} input_ops error!", name_, type_));
    // The command scales the last axis; channels anywhere else would be scaled along the wrong one.
    const auto format = attrs_.find("data_format");
    if (format != attrs_.end() && format->second.s() != "NHWC")
        error("{} ({}): data_format {} is not supported: the batch norm command takes its channels last (NHWC)",
              name_, type_, format->second.s());
    shape_ = *input_ops_[0]->shape();
    size_ = shape_size();
    return true;
}

void OpsFusedBatchNorm::prepare_content() {
    check(!input_content_prepared(input_ops_), "[ERROR] FusedBatchNorm prepare content");
}

void OpsFusedBatchNorm::write_op_cmd(const EncoderContext& ctx) {
    if (no_command(*this, is_content_prepared_)) return;
    check(input_ops_.size() == 3,
                  fmt::format("[BUG] {} ({}) reached its command with {} inputs, not data, multiplier and addend",
                              name_, type_, input_ops_.size()));
    const OpsBase& data_op = *input_ops_[0];
    const OpsBase& mul_op = *input_ops_[1];
    const OpsBase& add_op = *input_ops_[2];
    cmd_attrs_.set("data0_addr", operand_addr(data_op));
    cmd_attrs_.set("data1_addr", operand_addr(mul_op));
    cmd_attrs_.set("data2_addr", operand_addr(add_op));
    cmd_attrs_.set("shape", *shape_);
    cmd_attrs_.set("out_addr", own_out_addr(*this, io_type_));
    cmd_attrs_.set("cmd_addr", memplan::get_relative_addr(AddrRegion::Cmd, cmd_addr));
    set_op_unit_operand(cmd_attrs_, "data0", *this, data_op, "data", UnitSide::In);
    set_op_unit_operand(cmd_attrs_, "data1", *this, mul_op, "multiplier", UnitSide::In);
    set_op_unit_operand(cmd_attrs_, "data2", *this, add_op, "addend", UnitSide::In);
    set_op_unit_operand(cmd_attrs_, "out", *this, *this, "output", UnitSide::Out);
    const auto result = unit_cmd(*this, *cmd_op, cmd_attrs_, ctx);
    cmd_type = result.names;
    cmd = result.words;
}

int64_t OpsFusedBatchNorm::get_flops() const {
    return v180::costcount::flops_batch_normal(input_shapes(input_ops_, 1), *shape_, FlopsAttrs{});
}

// ---------------------------------------------------------------------------------------------
// MCU two-input ops

OpsMcuTwoInputs::OpsMcuTwoInputs(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx)
    : OpsBase(traits, std::move(name), std::move(attrs), ctx) {
    cmd_op = CmdKind::MCU;
}

bool OpsMcuTwoInputs::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    check(static_cast<int64_t>(input_ops_.size()) == input_num_, "[BUG] McuTwoInputs input_ops error!");
    const Shape s0 = simplify_shape(*input_ops_[0]->shape());
    const Shape s1 = simplify_shape(*input_ops_[1]->shape());
    if (s0 != s1) {
        if (get_shape_num(s0) != 1 && get_shape_num(s1) != 1)
            throw Error(fmt::format("[ERROR] {} {} shape {} and shape {} not supported", name_, type_, shape_text(s0),
                                    shape_text(s1)));
        scalar_op_ = get_shape_num(s0) == 1 ? input_ops_[0] : input_ops_[1];
    }
    shape_ = get_broadcast_shape(*input_ops_[0]->shape(), *input_ops_[1]->shape());
    size_ = shape_size();
    return true;
}

void OpsMcuTwoInputs::prepare_content() {
    if (!input_content_prepared(input_ops_)) return;
    check(type_ == "Maximum" || type_ == "Minimum", fmt::format("[ERROR] {} {} not supported", name_, type_));
    set_value(fold_inputs(*this, type_));
    update_prepared_info();
}

std::optional<int64_t> OpsMcuTwoInputs::half_copy_offset(size_t index) const {
    int64_t offset = 0;
    for (size_t i = 0; i <= index; ++i) {
        const OpsBase& tensor = i < 2 ? *input_ops_.at(i) : static_cast<const OpsBase&>(*this);
        const bool copied = (i == 2 || &tensor != scalar_op_) && tensor.format != Format::Fp16;
        if (i == index) return copied ? std::optional<int64_t>(offset) : std::nullopt;
        if (copied) offset += get_shape_num(*tensor.shape()) * F16_SIZE;
    }
    return std::nullopt;
}

void OpsMcuTwoInputs::acquire_tmp_size(const EncoderContext&) {
    int64_t size = 0;
    for (size_t i = 0; i < 3; ++i) {
        const OpsBase& tensor = i < 2 ? *input_ops_.at(i) : static_cast<const OpsBase&>(*this);
        if (half_copy_offset(i)) size = *half_copy_offset(i) + get_shape_num(*tensor.shape()) * F16_SIZE;
    }
    tmp_size = size;
}

uint32_t OpsMcuTwoInputs::mcu_address(size_t index) const {
    const OpsBase& tensor = index < 2 ? *input_ops_.at(index) : static_cast<const OpsBase&>(*this);
    // Every field is a 32-bit word the firmware reads: an address must be placed.
    const int64_t placed = half_copy_offset(index) ? tmp_addr : tensor.data_addr;
    if (placed < 0)
        throw Bug(fmt::format("[BUG] {} ({}): {} {} has no memory address for the MCU record", name_, type_,
                              index < 2 ? "input" : "output", tensor.name()));
    if (const auto offset = half_copy_offset(index))
        return static_cast<uint32_t>(memplan::get_relative_addr(AddrRegion::Data, tmp_addr + *offset));
    return static_cast<uint32_t>(index < 2 ? operand_addr(tensor) : own_out_addr(*this, io_type_));
}

McuRecord OpsMcuTwoInputs::_acquire_mcu_struct_content(const std::string& calc_type) {
    std::vector<uint8_t> content;
    const auto put = [&](uint32_t word) {
        uint8_t bytes[4];
        std::memcpy(bytes, &word, sizeof word);
        content.insert(content.end(), bytes, bytes + 4);
    };
    const auto count = static_cast<uint32_t>(get_shape_num(*shape_));
    std::string fw_type;
    if (scalar_op_) {
        const size_t tensor = scalar_op_ == input_ops_[0] ? 1 : 0;
        if (!scalar_op_->is_content_prepared() || !scalar_op_->value() || scalar_op_->value()->empty())
            throw Error(fmt::format("[ERROR] {} ({}): its single value {} is only known at run time; the MCU takes it "
                                    "as a constant",
                                    name_, type_, scalar_op_->name()));
        const float scalar = static_cast<float>(scalar_op_->value()->at(0));
        uint32_t bits;
        std::memcpy(&bits, &scalar, sizeof bits);
        put(bits);
        put(mcu_address(tensor));
        put(mcu_address(2));
        put(count);
        fw_type = calc_type + "_SCALAR";
    } else {
        put(mcu_address(0));
        put(mcu_address(1));
        put(mcu_address(2));
        put(count);
        fw_type = calc_type + "_ELEMENTWISE";
    }
    cmd_attrs_.set("mcu_type", fw_type);
    return {content, fw_type};
}

void OpsMcuTwoInputs::write_op_cmd(const EncoderContext& ctx) {
    if (no_command(*this, is_content_prepared())) return;
    if (mcu_struct_addr < 0 || mcu_type_id < 0)
        throw Bug(fmt::format("[BUG] {} ({}) has no MCU record placed", name_, type_));
    cmd.clear();
    cmd_type.clear();
    const auto next_cmd_addr = [&] {
        return memplan::get_relative_addr(AddrRegion::Cmd, cmd_addr + static_cast<int64_t>(cmd.size()) * UINT_SIZE);
    };
    // A dense copy of `shape` between a tensor and its half-precision copy in the scratch block.
    const auto convert = [&](const OpsBase& tensor, size_t index, bool to_half) {
        const Shape& shape = *tensor.shape();
        const int64_t c = shape.empty() ? 1 : shape.back();
        const int64_t half = memplan::get_relative_addr(AddrRegion::Data, tmp_addr + *half_copy_offset(index));
        const int64_t own = index < 2 ? operand_addr(tensor) : own_out_addr(*this, io_type_);
        CmdAttrs copy = {{"cmd_addr", next_cmd_addr()},
                         {"data_addr", to_half ? own : half},
                         {"out_addr", to_half ? half : own},
                         {"shape", shape},
                         {"data_channel_bias_width", c},
                         {"out_channel_bias_width", c},
                         {"data_width_bias_width", int64_t{1}},
                         {"out_width_bias_width", int64_t{1}}};
        const char* role = index < 2 ? "input" : "output";
        if (to_half) {
            set_op_unit_operand(copy, "data", *this, tensor, role, UnitSide::In);
            copy.set("out_format", Format::Fp16);
            copy.set("out_scale", v180::numkit::op_unit_scale(Format::Fp16, 1.0, UnitSide::Out));
        } else {
            copy.set("data_format", Format::Fp16);
            copy.set("data_scale", v180::numkit::op_unit_scale(Format::Fp16, 1.0, UnitSide::In));
            set_op_unit_operand(copy, "out", *this, tensor, role, UnitSide::Out);
        }
        append(*this, unit_cmd(*this, CmdKind::Copy, copy, ctx));
    };
    for (size_t i = 0; i < 2; ++i)
        if (half_copy_offset(i)) convert(*input_ops_[i], i, true);
    cmd_attrs_.set("cmd_addr", next_cmd_addr());
    cmd_attrs_.set("mcu_struct_addr", memplan::get_relative_addr(AddrRegion::MCU, mcu_struct_addr));
    cmd_attrs_.set("mcu_type_id", mcu_type_id);
    append(*this, unit_cmd(*this, *cmd_op, cmd_attrs_, ctx));
    if (half_copy_offset(2)) convert(*this, 2, false);
}

const OpTraits OpsMaximum::TRAITS{"Maximum", 2, Device::Mcu, ""};
OpsMaximum::OpsMaximum(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {}

int64_t OpsMaximum::get_flops() const {
    return v180::costcount::flops_maximum(input_shapes(input_ops_, 2), *shape_, FlopsAttrs{});
}

const OpTraits OpsMinimum::TRAITS{"Minimum", 2, Device::Mcu, ""};
OpsMinimum::OpsMinimum(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {}

int64_t OpsMinimum::get_flops() const {
    return v180::costcount::flops_minimum(input_shapes(input_ops_, 2), *shape_, FlopsAttrs{});
}

// The op-type table's rows of this family.
FamilyRows arith_rows() {
    static constexpr OpsMapRow rows[] = {
        row<OpsAdd>("Add", true),
        row<OpsAddV2>("AddV2", true),
        row<OpsSub>("Sub", true),
        row<OpsMul>("Mul", true),
        row<OpsDiv>("Div", true),
        row<OpsDiv>("RealDiv", true),
        row<OpsBiasAdd>("BiasAdd", true),
        row<OpsPow>("Pow", true),
        row<OpsFusedBatchNorm>("FusedBatchNorm", true),
        row<OpsFusedBatchNorm>("FusedBatchNormV2", true),
        row<OpsFusedBatchNorm>("FusedBatchNormV3", true),
        row<OpsSquaredDifference>("SquaredDifference", true),
        row<OpsMaximum>("Maximum", true),
        row<OpsMinimum>("Minimum", true),
    };
    return rows;
}

}  // namespace velkor::v150::layerset
