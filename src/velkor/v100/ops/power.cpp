// Power: one MCU command, or on the NPU one polynomial command per run of equal exponents, each
// a least-squares fit of x**e over three segments. A base smaller than the output reaches the
// polynomial through an MCU pre-op that broadcasts it.
#include <cmath>

#include <Eigen/QR>

#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/mcu_binary.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

namespace {

// `values` of `from` in the row-major order of `to`, broadcast as NumPy does.
std::vector<double> pow_broadcast_values(const std::vector<double>& values, const Shape& from, const Shape& to) {
    const size_t lead = to.size() - from.size();
    std::vector<int64_t> src_stride(to.size(), 0);
    int64_t stride = 1;
    for (size_t k = from.size(); k-- > 0;) {
        src_stride[lead + k] = from[k] == 1 ? 0 : stride;
        stride *= from[k];
    }
    const int64_t n = get_shape_num(to);
    std::vector<double> out(static_cast<size_t>(n));
    std::vector<int64_t> index(to.size(), 0);
    for (int64_t i = 0; i < n; ++i) {
        int64_t src = 0;
        for (size_t k = 0; k < to.size(); ++k) src += index[k] * src_stride[k];
        out[static_cast<size_t>(i)] = values.at(static_cast<size_t>(src));
        for (size_t k = to.size(); k-- > 0;) {
            if (++index[k] < to[k]) break;
            index[k] = 0;
        }
    }
    return out;
}

}  // namespace

PowFitSpans pow_fit_spans(double exp) {
    if (std::ceil(exp) == exp) return {{-200, -2, 2, 200}, {0.1, 0.0001, 0.1}};
    // A negative power has a pole at 0: its first sample lies just above it.
    return {{exp < 0 ? 0.000001 : 0, 1, 20, 1000}, {0.0001, 0.001, 0.1}};
}

std::vector<double> pow_fit_samples(double begin, double end, double step) {
    // As many samples as NumPy's arange gives, each begin + k * step.
    const auto n = static_cast<int64_t>(std::ceil((end - begin) / step));
    std::vector<double> x(static_cast<size_t>(std::max<int64_t>(n, 0)));
    for (size_t k = 0; k < x.size(); ++k) x[k] = begin + static_cast<double>(k) * step;
    return x;
}

std::vector<double> pow_fit_segment(const std::vector<double>& x, double exp) {
    // Unweighted least squares by Householder QR on the Vandermonde matrix with its columns
    // scaled to unit length: the powers of x up to 200**11 differ by 25 orders of magnitude.
    const auto rows = static_cast<Eigen::Index>(x.size());
    const Eigen::Index cols = MACLARIN_PARA_LEN;
    Eigen::MatrixXd A(rows, cols);
    Eigen::VectorXd y(rows);
    for (Eigen::Index r = 0; r < rows; ++r) {
        double p = 1;
        for (Eigen::Index c = 0; c < cols; ++c) {
            A(r, c) = p;
            p *= x[static_cast<size_t>(r)];
        }
        y(r) = std::pow(x[static_cast<size_t>(r)], exp);
    }
    const Eigen::VectorXd scale = A.colwise().norm().transpose();
    for (Eigen::Index c = 0; c < cols; ++c) A.col(c) /= scale(c);
    const Eigen::VectorXd solution = A.colPivHouseholderQr().solve(y);
    std::vector<double> coefficients(static_cast<size_t>(cols));
    for (Eigen::Index c = 0; c < cols; ++c) coefficients[static_cast<size_t>(c)] = solution(c) / scale(c);
    return coefficients;
}

// ---- Pow ----------------------------------------------------------------------------------

const OpTraits OpsPow::TRAITS{"Pow", 2, Device::Npu, notes::SECOND_KNOWN};
OpsPow::OpsPow(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsMcuTwoInputs(TRAITS, std::move(name), std::move(attrs), ctx) {
    device_ = ctx.settings.ACT_FUNC_USE_NPU ? Device::Npu : Device::Cpu;
}

bool OpsPow::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (input_ops_.size() != 2) bug("Pow input_ops error! {} has {} inputs", name_, input_ops_.size());
    if (!input_ops_[1]->content_prepared()) error("{} Pow input_ops error!", name_);
    const Shape& base_shape = *input_ops_[0]->shape();
    shape_ = mcu_broadcast_shape(*this, base_shape, *input_ops_[1]->shape());
    if (*shape_ != base_shape && device_ == Device::Npu) need_expand_ = true;
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsPow::prepare_content() {
    if (_input_op_no_exe()) return;
    if (!input_content_prepared(input_ops_)) return;
    const OpsBase& x = *input_ops_[0];
    const OpsBase& e = *input_ops_[1];
    if (!x.value() || !e.value()) bug("{}: an input is prepared but holds no value", name_);
    const tf::DataType dtype = x.value()->dtype() == e.value()->dtype() ? x.value()->dtype() : tf::DT_DOUBLE;
    const KernelFold fold(name_, "Pow", {}, dtype);
    set_value(fold.run({fold_operand(*this, x, dtype), fold_operand(*this, e, dtype)}).at(0));
    _update_prepared_info();
}

std::vector<OpsBase*> OpsPow::zu_expand_ops() {
    OpsPow_1* pre_op = ctx().make<OpsPow_1>(name_);
    // The own list: the splice reads its first entry anew as it rewrites it.
    pre_op->init(input_ops_, {this}, this, Position::Before);
    need_expand_ = false;
    return {pre_op};
}

void OpsPow::_calc_common_addr(bool need_append) {
    if (device_ == Device::Npu)
        _calc_pow_maclarin_addr(need_append);
    else
        OpsMcuTwoInputs::_calc_common_addr(need_append);
}

void OpsPow::_calc_pow_maclarin_addr(bool need_append) {
    refuse_empty_output();
    const int64_t type_id = required_type_id("_calc_pow_maclarin_addr");
    const OpsBase& input_op0 = *input_ops_.at(0);
    const OpsBase& input_op1 = *input_ops_.at(1);
    const int64_t num = get_shape_num(*shape_);
    if (get_shape_num(*input_op0.shape()) != num)
        bug("{}: the polynomial reads {} base elements for {} outputs", name_, get_shape_num(*input_op0.shape()), num);
    if (!input_op1.value()) bug("{}: the exponent {} holds no value", name_, input_op1.name());
    std::vector<double> exps = input_op1.value()->to_doubles();
    if (need_broadcast(*input_op1.shape(), *shape_)) exps = pow_broadcast_values(exps, *input_op1.shape(), *shape_);
    // A fit across the pole at 0 would give garbage near it.
    for (double e : exps)
        if (e < 0)
            error("{} Pow with a negative exponent is not supported on the NPU (set ACT_FUNC_USE_NPU false){}", name_,
                  given_at(ctx().settings.config, "ACT_FUNC_USE_NPU"));

    const AddrTriple addr = _get_addr();
    const int64_t F = ctx().settings.FLOAT_SIZE;
    int64_t npu_size = 0;
    int64_t append = need_append;
    int64_t offset = 0;
    int64_t cal_num = 1;
    for (size_t i = 0; i < exps.size(); ++i) {
        const double e = exps[i];
        if (i + 1 < exps.size() && e == exps[i + 1]) {
            ++cal_num;
            continue;
        }
        nativebridge::MaclaurinPara para{type_id, e, {}, {}, MACLARIN_PARA_LEN, 0};
        if (!image().zudnn_cmd_has_maclaurin_para({type_id, e})) {
            const PowMaclaurinPara fit = _gen_maclaurin_para(e);
            std::copy(fit.span.begin(), fit.span.end(), para.span.begin());
            std::copy(fit.p_value.begin(), fit.p_value.end(), para.p_value.begin());
        }
        npu_size += image().zudnn_maclaurin({input_op0.addr_para().cpu_type, input_op0.addr_para().cpu_offs + offset, cal_num},
                                            para, {addr_para_.cpu_type, addr.cpu_offs + offset, cal_num}, 1,
                                            {addr.npu_offs + npu_size, append, &tail_cmd_offset_});
        append = 1;
        offset = static_cast<int64_t>(i + 1) * F;
        cal_num = 1;
    }
    addr_para_.record(addr.cpu_offs, -1, addr.npu_offs, size_, 0, npu_size);
    _set_addr(size_, 0, npu_size, addr.common_offs);
}

PowMaclaurinPara OpsPow::_gen_maclaurin_para(double exp) const {
    const PowFitSpans spans = pow_fit_spans(exp);
    PowMaclaurinPara para;
    const HardValues span = float32_to_floattype(spans.span, ctx().settings.float_format());
    for (int64_t i = 0; i < span.size(); ++i) para.span.push_back(span.at(i));
    for (size_t index = 0; index < 3; ++index) {
        const std::vector<double> x = pow_fit_samples(spans.span[index], spans.span[index + 1], spans.step[index]);
        for (double c : pow_fit_segment(x, exp)) para.p_value.push_back(static_cast<float>(c));
    }
    return para;
}

// ---- The pre-op -----------------------------------------------------------------------------

const OpTraits OpsPow_1::TRAITS{"Pow_1", 1, Device::Cpu, ""};
OpsPow_1::OpsPow_1(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsPow_1::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    shape_ = mcu_broadcast_shape(*this, *input_ops_.at(0)->shape(), *input_ops_.at(1)->shape());
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsPow_1::insert(const std::vector<OpsBase*>& input_ops, const std::vector<OpsBase*>& output_ops) {
    if (input_ops.size() != 2 || output_ops.size() != 1)
        bug("Pow insert op error! {} between {} inputs and {} outputs", name_, input_ops.size(), output_ops.size());
    input_ops_ = input_ops;
    output_ops_ = output_ops;
    OpsBase* pow = output_ops_[0];
    for (OpsBase*& consumer : input_ops_[0]->output_ops())
        if (consumer == pow) consumer = this;
    input_ops_[1]->output_ops().push_back(this);
    // `input_ops` may be the power op's own list: its first entry is read anew at each step.
    std::vector<OpsBase*>& pow_inputs = pow->input_ops();
    for (size_t i = 0; i < pow_inputs.size(); ++i)
        if (pow_inputs[i] == input_ops[0]) pow_inputs[i] = this;
}

void OpsPow_1::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    const int64_t type_id = required_type_id("_calc_common_addr");
    const AddrTriple addr = _get_addr();
    priv_attr_ = {0x10000, static_cast<uint32_t>(input_ops_.at(0)->addr_para().cpu_offs),
                  static_cast<uint32_t>(input_ops_.at(1)->addr_para().cpu_offs)};
    need_fw_ = true;
    const int64_t npu_size = image().zudnn_mcu(type_id, {addr.npu_offs, need_append, &tail_cmd_offset_}, 0);
    addr_para_.record(addr.cpu_offs, -1, addr.npu_offs, size_, 0, npu_size);
    _set_addr(size_, 0, npu_size, addr.common_offs);
}

// ---- Registration -------------------------------------------------------------------------

FamilyRows power_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsPow>(66, {"Pow", 77}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
