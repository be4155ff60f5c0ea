// Activations the NPU evaluates as piecewise polynomials (or the MCU as one command), their
// folds, and the softmax chain: exponentials, row sums, the MCU hand-over of the sums, row
// divides and the closing MCU step.
#include <algorithm>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/ops/activation.h"
#include "velkor/v100/ops/arith.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/family_rows.h"

namespace velkor::v100::ops {

namespace {

// The next step of the softmax chain after `op`, once (`need_expand` is `op`'s flag, cleared
// here): same name and attributes, `op` its only input, `op`'s consumers its consumers, directly
// after `op` in the order.
template <class Next>
std::vector<OpsBase*> append_chain_step(OpsBase& op, bool& need_expand) {
    if (!need_expand) return {};
    OpsBase* new_op = op.ctx().make<Next>(op.name(), op.attrs());
    new_op->init({&op}, std::vector<OpsBase*>(op.output_ops()), &op, Position::After);
    need_expand = false;
    return {new_op};
}

// Where the Sigmoid, Tanh and Softmax classes run.
Device act_func_device(const CompileContext& ctx) { return ctx.settings.ACT_FUNC_USE_NPU ? Device::Npu : Device::Cpu; }

// The exponentials a row divide reads: three inputs up the chain.
const OpsBase& softmax_exponentials(const OpsBase& op) {
    const OpsBase* step = &op;
    for (int i = 0; i < 3; ++i) {
        if (step->input_ops().empty()) bug("{} {} is not at the end of a softmax chain", op.name(), op.type());
        step = step->input_ops()[0];
    }
    return *step;
}

}  // namespace

// ---- OpsMaclaurinSeries --------------------------------------------------------------------

OpsMaclaurinSeries::OpsMaclaurinSeries(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(traits, std::move(name), std::move(attrs), ctx),
      fitting_params_(ctx.settings.NRE ? &nre_fitting_params() : &mpw_fitting_params()) {
    const auto it = std::find_if(fitting_params_->begin(), fitting_params_->end(),
                                 [&](const FitRecord& record) { return record.name == type_; });
    if (it == fitting_params_->end()) bug("no fit record for {}", type_);
    fitting_map_ = &*it;
    resident_mem_ = false;
}

MaclaurinPara maclaurin_para(const NativeImage& image, const FitRecord& fit, int64_t type_id, double index,
                             std::string_view op_name) {
    MaclaurinPara mac_para{type_id, index};
    if (!image.zudnn_cmd_has_maclaurin_para(MaclaurinParaHead{type_id, index})) {
        const HardValues span = float32_to_floattype(fit.span, image.float_format());
        for (int64_t i = 0; i < span.size(); ++i) mac_para.span[static_cast<size_t>(i)] = span.at(i);
        for (size_t k = 0; k < fit.p_value.size(); ++k) {
            if (fit.p_value[k].size() > static_cast<size_t>(MACLARIN_PARA_LEN))
                bug("{}: the {} fit has {} coefficients in segment {}", op_name, fit.name, fit.p_value[k].size(), k);
            for (size_t i = 0; i < fit.p_value[k].size(); ++i)
                mac_para.p_value[k * MACLARIN_PARA_LEN + i] = static_cast<float>(fit.p_value[k][i]);
        }
    }
    mac_para.para_len = fit.para_len;
    return mac_para;
}

int64_t OpsMaclaurinSeries::_write_maclaurin(const CmdVector& src, const CmdVector& dst, double index,
                                             const CmdContent& content) {
    const FitRecord& fit = fitting_map();
    const MaclaurinPara mac_para = maclaurin_para(image(), fit, required_type_id("_calc_common_addr"), index, name_);
    // Only the softmax exponentials are evaluated with the limit.
    const int64_t use_limit = fit.name == "Softmax" ? 1 : 0;
    return image().zudnn_maclaurin(src, mac_para, dst, use_limit, content);
}

void OpsMaclaurinSeries::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    const AddrTriple addr = _get_addr();
    const OpsBase& input_op = *input_ops_.at(0);
    const int64_t npu_size = _write_maclaurin(
        {input_op.addr_para().cpu_type, input_op.addr_para().cpu_offs, get_shape_num(*input_op.shape())},
        {addr_para_.cpu_type, addr.cpu_offs, get_shape_num(*shape_)}, maclaurin_index,
        {addr.npu_offs, need_append, &tail_cmd_offset_});
    addr_para_.record(addr.cpu_offs, -1, addr.npu_offs, size_, 0, npu_size);
    _set_addr(size_, 0, npu_size, addr.common_offs);
}

bool OpsMaclaurinSeries::_unary_gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        error("{} {} input_ops error! It has {} inputs", name_, type_, input_ops_.size());
    shape_ = *input_ops_[0]->shape();
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsMaclaurinSeries::_fold_unary(tf::DataType element_type) {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    const OpsBase& input = *input_ops_.at(0);
    set_value(fold_by_kernel(*this, type_, element_type, {{&input, *input.shape()}}));
    _update_prepared_info();
}

// ---- The activations -----------------------------------------------------------------------

OpsActivation::OpsActivation(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx,
                             bool keeps_integers)
    : OpsMaclaurinSeries(traits, std::move(name), std::move(attrs), ctx), keeps_integers_(keeps_integers) {}

void OpsActivation::prepare_content() {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    const std::optional<tf::Tensor>& value = input_ops_.at(0)->value();
    const bool integers = keeps_integers_ && value && tf::is_integer_dtype(value->dtype());
    _fold_unary(integers ? tf::DT_INT64 : tf::DT_DOUBLE);
}

void OpsActivation::_calc_common_addr(bool need_append) {
    if (device_ == Device::Npu) {
        OpsMaclaurinSeries::_calc_common_addr(need_append);
    } else if (device_ == Device::Cpu) {
        refuse_empty_output();
        _calc_mcu_addr(need_append);
    } else {
        bug("{} {} has no command on the device {}", name_, type_, device_name(device_));
    }
}

const OpTraits OpsExp::TRAITS{"Exp", 1, Device::Npu, ""};
OpsExp::OpsExp(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsActivation(TRAITS, std::move(name), std::move(attrs), ctx, false) {}

const OpTraits OpsSigmoid::TRAITS{"Sigmoid", 1, Device::Npu, ""};
OpsSigmoid::OpsSigmoid(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsActivation(TRAITS, std::move(name), std::move(attrs), ctx, false) {
    device_ = act_func_device(ctx);
}

const OpTraits OpsTanh::TRAITS{"Tanh", 1, Device::Npu, ""};
OpsTanh::OpsTanh(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsActivation(TRAITS, std::move(name), std::move(attrs), ctx, false) {
    device_ = act_func_device(ctx);
}

const OpTraits OpsRelu::TRAITS{"Relu", 1, Device::Npu, ""};
OpsRelu::OpsRelu(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsActivation(TRAITS, std::move(name), std::move(attrs), ctx, true) {}

const OpTraits OpsRelu6::TRAITS{"Relu6", 1, Device::Npu, ""};
OpsRelu6::OpsRelu6(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsActivation(TRAITS, std::move(name), std::move(attrs), ctx, true) {}

const OpTraits OpsAbs::TRAITS{"Abs", 1, Device::Npu, ""};
OpsAbs::OpsAbs(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsActivation(TRAITS, std::move(name), std::move(attrs), ctx, true) {}

const OpTraits OpsSelu::TRAITS{"Selu", 1, Device::Npu, ""};
OpsSelu::OpsSelu(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsActivation(TRAITS, std::move(name), std::move(attrs), ctx, false) {}

// ---- The softmax chain ---------------------------------------------------------------------

const OpTraits OpsSoftmax::TRAITS{"Softmax", 1, Device::Npu, ""};
OpsSoftmax::OpsSoftmax(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMaclaurinSeries(TRAITS, std::move(name), std::move(attrs), ctx) {
    extra_attr_ = {{"axis", int64_t{-1}}};
    device_ = act_func_device(ctx);
    need_expand_ = device_ == Device::Npu;
    // The row divides read the exponentials after two other steps have run.
    resident_mem_ = need_expand_;
}

void OpsSoftmax::prepare_content() { _fold_unary(tf::DT_DOUBLE); }

std::vector<OpsBase*> OpsSoftmax::zu_expand_ops() {
    return append_chain_step<OpsSoftmaxSum>(*this, need_expand_);
}

void OpsSoftmax::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    if (device_ == Device::Npu) OpsMaclaurinSeries::_calc_common_addr(need_append);
    else _calc_mcu_addr(need_append);
}

const OpTraits OpsSoftmaxSum::TRAITS{"Softmax_1", 1, Device::Npu, ""};
OpsSoftmaxSum::OpsSoftmaxSum(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    need_expand_ = true;
}

bool OpsSoftmaxSum::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        bug("SoftmaxSum input_ops error! {} has {} inputs", name_, input_ops_.size());
    const Shape& shape = *input_ops_[0]->shape();
    if (shape.empty() || tf::num_elements(shape) == 0)
        error("{} Softmax over the shape {} has no rows to normalise", name_, shape_text(shape));
    shape_ = Shape{get_shape_num(shape) / shape.back()};
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

std::vector<OpsBase*> OpsSoftmaxSum::zu_expand_ops() {
    return append_chain_step<OpsSoftmaxMcu>(*this, need_expand_);
}

void OpsSoftmaxSum::_calc_common_addr(bool) {
    const AddrTriple addr = _get_addr();
    const OpsBase& input_op = *input_ops_.at(0);
    const int64_t F = ctx().settings.FLOAT_SIZE;
    const int64_t row_len = input_op.shape()->back();
    int64_t npu_size = 0;
    for (int64_t i = 0; i < shape_->at(0); ++i) {
        npu_size += image().zudnn_sumall(
            {input_op.addr_para().cpu_type, input_op.addr_para().cpu_offs + i * row_len * F, row_len},
            {addr_para_.cpu_type, addr.cpu_offs + i * F, 1}, 1.0, {addr.npu_offs + npu_size, 1, &tail_cmd_offset_});
    }
    addr_para_.record(addr.cpu_offs, -1, addr.npu_offs, size_, 0, npu_size);
    _set_addr(size_, 0, npu_size, addr.common_offs);
}

const OpTraits OpsSoftmaxMcu::TRAITS{"Softmax_2", 1, Device::Cpu, ""};
OpsSoftmaxMcu::OpsSoftmaxMcu(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    need_expand_ = true;
}

bool OpsSoftmaxMcu::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        bug("SoftmaxMcu input_ops error! {} has {} inputs", name_, input_ops_.size());
    shape_ = *input_ops_[0]->shape();
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

std::vector<OpsBase*> OpsSoftmaxMcu::zu_expand_ops() {
    return append_chain_step<OpsSoftmaxDiv>(*this, need_expand_);
}

void OpsSoftmaxMcu::set_next_exec_addr(OpsBase*, std::optional<int64_t>) {
    // Left linked to itself: its MCU routine moves on once the sums are in the row divides.
    OpsBase::set_next_exec_addr(nullptr, addr_para_.npu_offs);
}

const OpTraits OpsSoftmaxDiv::TRAITS{"Softmax_3", 1, Device::Npu, ""};
OpsSoftmaxDiv::OpsSoftmaxDiv(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    need_expand_ = true;
}

bool OpsSoftmaxDiv::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        bug("SoftmaxDiv input_ops error! {} has {} inputs", name_, input_ops_.size());
    const OpsBase& exponentials = softmax_exponentials(*this);
    if (!exponentials.shape()) return false;
    shape_ = *exponentials.shape();
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

std::vector<OpsBase*> OpsSoftmaxDiv::zu_expand_ops() {
    return append_chain_step<OpsSoftmaxMcu2>(*this, need_expand_);
}

void OpsSoftmaxDiv::_calc_common_addr(bool) {
    const AddrTriple addr = _get_addr();
    const OpsBase& input_op = softmax_exponentials(*this);
    const int64_t F = ctx().settings.FLOAT_SIZE;
    const int64_t n = input_op.shape()->back();
    const int64_t rows = input_ops_.at(0)->shape()->at(0);
    if (rows < 1) bug("{} Softmax_3 divides no rows", name_);
    int64_t npu_size = 0, one_npu_size = 0;
    for (int64_t i = 0; i < rows; ++i) {
        const int64_t size = image().zudnn_divscalar(
            {input_op.addr_para().cpu_type, input_op.addr_para().cpu_offs + i * n * F, n}, 1.0,
            {addr_para_.cpu_type, addr.cpu_offs + i * n * F, n}, {addr.npu_offs + npu_size, i == 0 ? 0 : 1, &tail_cmd_offset_});
        // The MCU finds row i's divide at i times the one size it is told.
        if (i > 0 && size != one_npu_size)
            bug("{} Softmax_3: row divides of {} and {} bytes", name_, one_npu_size, size);
        one_npu_size = size;
        npu_size += size;
    }
    priv_attr_ = {static_cast<uint32_t>(one_npu_size)};
    addr_para_.record(addr.cpu_offs, -1, addr.npu_offs, size_, 0, npu_size);
    _set_addr(size_, 0, npu_size, addr.common_offs);
}

const OpTraits OpsSoftmaxMcu2::TRAITS{"Softmax_4", 1, Device::Cpu, ""};
OpsSoftmaxMcu2::OpsSoftmaxMcu2(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsSoftmaxMcu2::gen_shape() { return _alias_input_shape("SoftmaxMcu2"); }

// ---- Registration -------------------------------------------------------------------------

FamilyRows activation_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsSoftmax>(10, {"Softmax", 24}, true),
        row<OpsSigmoid>(11, {"Sigmoid", 25}, true),
        row<OpsTanh>(12, {"Tanh", 26}, true),
        row<OpsRelu>(13, {"Relu", 27}, true),
        row<OpsRelu6>(14, {"Relu6", 106}, true),
        row<OpsSelu>(15, {"Selu", 110}, true),
        row<OpsExp>(91, {"Exp", 102}, true),
        row<OpsAbs>(94, {"Abs", 105}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
