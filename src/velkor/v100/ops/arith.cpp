// Element-wise Add, Sub, Mul and BiasAdd with broadcasting: the device each runs on, folding,
// the broadcast and element-wise commands, and arithmetic done as a convolution between an MCU
// helper before the op (which moves the smaller operand into the filter at run time) and one
// after it (which resets the helper's command).
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/ops/arith.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/conv2d.h"
#include "velkor/v100/ops/family_rows.h"

namespace velkor::v100::ops {

namespace {

using ElementWiseBuilder = int64_t (NativeImage::*)(const CmdVector&, const CmdVector&, const CmdVector&,
                                                    const CmdContent&);

// The element-wise builder of an arithmetic type; another type is our fault.
ElementWiseBuilder arith_compute_func(const OpsBase& op) {
    const std::string& type = op.type();
    if (type == "Add" || type == "BiasAdd") return &NativeImage::zudnn_add;
    if (type == "Sub") return &NativeImage::zudnn_sub;
    if (type == "Mul") return &NativeImage::zudnn_mul;
    bug("Arithmetic operators do not support the {} operation!", type);
}

// A bias [C] of NCHW data lines up with the channel: [C, 1, 1].
Shape nchw_bias_shape(const Shape& bias) { return Shape{bias.at(0), 1, 1}; }

Shape left_padded(const Shape& shape, size_t rank) {
    if (shape.size() >= rank) return shape;
    Shape padded(rank - shape.size(), 1);
    padded.insert(padded.end(), shape.begin(), shape.end());
    return padded;
}

std::vector<CTYPES_INT> dims_of(const Shape& shape) { return {shape.begin(), shape.end()}; }

}  // namespace

tf::Tensor fold_by_kernel(const OpsBase& op, const std::string& kernel, tf::DataType element_type,
                          const std::vector<FoldOperand>& operands) {
    const KernelFold fold(op.name(), kernel, op.attrs(), element_type);
    std::vector<tf::Tensor> inputs;
    for (const FoldOperand& operand : operands) {
        if (!operand.op->value()) bug("{}: input {} is prepared but holds no value", op.name(), operand.op->name());
        inputs.push_back(fold.tensor(operand.shape, operand.op->value()->to_doubles()));
    }
    return fold.run(inputs).at(0);
}

// ---- OpsArith ------------------------------------------------------------------------------

bool OpsArith::is_nchw_bias_add(const OpsBase& op) {
    const auto* arith = dynamic_cast<const OpsArith*>(&op);
    return op.type() == "BiasAdd" && arith && arith->data_format_ == "NCHW";
}

std::vector<int64_t> OpsArith::_get_para_list(const Shape& data_shape, const Shape& expand_shape) {
    enum class State { CalcCol, ArithCtr, CalcRow, Ctr };
    int64_t calc_col = 1, calc_row = 1, arith_ctr = 1, ctr = 1;
    State state = State::CalcCol;
    const size_t pairs = std::min(data_shape.size(), expand_shape.size());
    // Innermost first; a pair that ends a run is counted by the next one.
    for (size_t k = 1; k <= pairs; ++k) {
        const int64_t d = data_shape[data_shape.size() - k];
        const int64_t e = expand_shape[expand_shape.size() - k];
        if (state == State::CalcCol) {
            if (d != e || d == 1) calc_col *= d;
            else state = State::ArithCtr;
        }
        if (state == State::ArithCtr) {
            if (d == e) arith_ctr *= d;
            else state = State::CalcRow;
        }
        if (state == State::CalcRow) {
            if (d != e || d == 1) calc_row *= d;
            else state = State::Ctr;
        }
        if (state == State::Ctr) {
            if (d == e) ctr *= d;
            else return {};
        }
    }
    return {calc_col, calc_row, arith_ctr, ctr};
}

ConvParaList OpsArith::_get_conv_para_list(OpsBase& op) {
    const int64_t num = get_shape_num(*op.shape());
    OpsBase* input0 = op.input_ops().at(0);
    OpsBase* input1 = op.input_ops().at(1);
    const int64_t input0_num = get_shape_num(*input0->shape());
    const int64_t input1_num = get_shape_num(*input1->shape());
    ConvParaList result;
    result.data_op = input0_num < input1_num ? input1 : input0;
    result.expand_op = input0_num < input1_num ? input0 : input1;
    const int64_t min_num = std::min(input0_num, input1_num);
    if (min_num > 1) {
        const Shape& data_shape = *result.data_op->shape();
        Shape expand_shape = left_padded(*result.expand_op->shape(), data_shape.size());
        if (is_nchw_bias_add(op) && expand_shape.size() >= 3)
            std::swap(expand_shape[expand_shape.size() - 3], expand_shape[expand_shape.size() - 1]);
        result.para_list = _get_para_list(data_shape, expand_shape);
    } else {
        result.para_list = {num, 1, 1, 1};
    }
    return result;
}

bool OpsArith::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_) error("{} Add, Sub or Mul input_ops error!", name_);
    const Shape input0_shape = *input_ops_[0]->shape();
    Shape input1_shape = *input_ops_[1]->shape();
    if (type_ == "BiasAdd") {
        if (input1_shape.size() != 1) error("{} BiasAdd dim must be 1", name_);
        const int64_t rank = static_cast<int64_t>(input0_shape.size());
        const int64_t channel = data_format_ == "NHWC" ? rank - 1 : data_format_ == "NCHW" ? rank - 3 : rank;
        if ((data_format_ == "NHWC" || data_format_ == "NCHW") &&
            (channel < 0 || input0_shape[static_cast<size_t>(channel)] != input1_shape[0]))
            error("{} BiasAdd input shape error: bias {} against {} data {}", name_, shape_text(input1_shape),
                  *data_format_, shape_text(input0_shape));
        if (data_format_ == "NCHW") input1_shape = nchw_bias_shape(input1_shape);
    }
    Shape shape;
    try {
        shape = get_broadcast_shape(input0_shape, input1_shape);
    } catch (const ValueError&) {
        error("{} {} broadcasting error: {} and {}", name_, type_, shape_text(input0_shape), shape_text(input1_shape));
    }
    shape_ = shape;
    if (need_broadcast(input0_shape, shape) || need_broadcast(input1_shape, shape)) device_ = Device::CpuNpu;
    // A vector along every row of a matrix: the NPU command takes it as it is.
    if (device_ == Device::CpuNpu &&
        ((input0_shape.size() == 1 && input1_shape.size() == 2 && input0_shape[0] == input1_shape[1]) ||
         (input0_shape.size() == 2 && input1_shape.size() == 1 && input0_shape[1] == input1_shape[0])))
        device_ = Device::Npu;
    if (device_ == Device::CpuNpu && _optimize_by_conv(*this)) {
        device_ = Device::CpuNpuCpu;
        need_expand_ = true;
    }
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

bool OpsArith::_optimize_by_conv(OpsBase& op) {
    const Shape& shape0 = *op.input_ops().at(0)->shape();
    Shape shape1 = *op.input_ops().at(1)->shape();
    const size_t max_shape_len = std::max(shape0.size(), shape1.size());
    const Shape input0_shape = left_padded(shape0, max_shape_len);
    if (is_nchw_bias_add(op) && !shape1.empty()) shape1 = Shape{shape1[0], 1, 1};
    const Shape input1_shape = left_padded(shape1, max_shape_len);
    bool i0_greater = false, i1_greater = false;
    for (size_t k = 0; k < std::min(input0_shape.size(), input1_shape.size()); ++k) {
        i0_greater |= input0_shape[k] > input1_shape[k];
        i1_greater |= input1_shape[k] > input0_shape[k];
    }
    // Each operand broadcast along some axis: no filter describes that.
    if (i0_greater && i1_greater) return false;
    const std::vector<int64_t> para_list = _get_conv_para_list(op).para_list;
    if (para_list.empty()) return false;
    const int64_t calc_col = para_list[0], arith_ctr = para_list[2];
    return calc_col >= 9 && (arith_ctr < 20 || calc_col > 30);
}

void OpsArith::prepare_content() {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    const OpsBase& a = *input_ops_.at(0);
    const OpsBase& b = *input_ops_.at(1);
    arith_compute_func(*this);  // refuses a type that is no arithmetic
    // Integers stay integers in 64 bits; a float operand makes it double, as NumPy promotes.
    const bool integers = tf::is_integer_dtype(a.value()->dtype()) && tf::is_integer_dtype(b.value()->dtype());
    const tf::DataType element_type = integers ? tf::DT_INT64 : tf::DT_DOUBLE;
    const std::string kernel = type_ == "BiasAdd" ? "Add" : type_;
    const Shape bias_shape = is_nchw_bias_add(*this) ? nchw_bias_shape(*b.shape()) : *b.shape();
    set_value(fold_by_kernel(*this, kernel, element_type, {{&a, *a.shape()}, {&b, bias_shape}}));
    _update_prepared_info();
}

void OpsArith::_calc_common_addr(bool need_append) {
    if (device_ == Device::CpuNpuCpu) {
        refuse_empty_output();
        resident_mem_ = true;
        _calc_by_conv(*this, need_append);
        return;
    }
    if (device_ != Device::CpuNpu && device_ != Device::Npu)
        bug("{} {} has no arithmetic road on the device {}", name_, type_, device_name(device_));
    refuse_empty_output();
    const ElementWiseBuilder compute_func = arith_compute_func(*this);
    const OpsBase& input_op0 = *input_ops_.at(0);
    const OpsBase& input_op1 = *input_ops_.at(1);
    int64_t input_addr0 = input_op0.addr_para().cpu_offs;
    int64_t input_addr1 = input_op1.addr_para().cpu_offs;
    int64_t input_addr0_type = input_op0.addr_para().cpu_type;
    int64_t input_addr1_type = input_op1.addr_para().cpu_type;
    const int64_t input_num0 = get_shape_num(*input_op0.shape());
    const int64_t input_num1 = get_shape_num(*input_op1.shape());
    const int64_t F = ctx().settings.FLOAT_SIZE;
    const int64_t out_kind = addr_para_.cpu_type;
    const Shape input_op0_shape = *input_op0.shape();
    const Shape input_op1_shape = is_nchw_bias_add(*this) ? nchw_bias_shape(*input_op1.shape()) : *input_op1.shape();
    int64_t output_num = get_shape_num(*shape_);
    int64_t common_size = 0, npu_size = 0, record_common_offs = -1;
    AddrTriple addr;

    if (device_ == Device::CpuNpu) {
        // Each broadcast operand is expanded into the op's scratch first, input 0's first.
        int64_t input_offs0 = -1, input_offs1 = -1;
        if (need_broadcast(input_op0_shape, *shape_)) {
            input_offs0 = common_size;
            common_size += output_num * F;
        }
        if (need_broadcast(input_op1_shape, *shape_)) {
            input_offs1 = common_size;
            common_size += output_num * F;
        }
        addr = _get_addr(common_size);
        record_common_offs = addr.common_offs;
        const auto broadcast = [&](const OpsBase& input, const Shape& in_shape, int64_t scratch) {
            const CmdTensor src{input.addr_para().cpu_type, input.addr_para().cpu_offs, dims_of(in_shape),
                                static_cast<int64_t>(in_shape.size())};
            const CmdTensor dst{CPU_COMMON_ADDR, scratch, dims_of(*shape_), static_cast<int64_t>(shape_->size())};
            npu_size += image().zudnn_broadcast(src, dst, {addr.npu_offs + npu_size, need_append, &tail_cmd_offset_});
            need_append = true;
        };
        if (input_offs0 != -1) {
            input_addr0_type = CPU_COMMON_ADDR;
            input_addr0 = addr.common_offs + input_offs0;
            broadcast(input_op0, input_op0_shape, input_addr0);
        }
        if (input_offs1 != -1) {
            input_addr1_type = CPU_COMMON_ADDR;
            input_addr1 = addr.common_offs + input_offs1;
            broadcast(input_op1, input_op1_shape, input_addr1);
        }
        npu_size += (image().*compute_func)({input_addr0_type, input_addr0, output_num},
                                            {input_addr1_type, input_addr1, output_num},
                                            {out_kind, addr.cpu_offs, output_num},
                                            {addr.npu_offs + npu_size, need_append, &tail_cmd_offset_});
    } else {
        // The smaller operand against each block of its length in the larger one.
        if (input_num0 % input_num1 != 0 && input_num1 % input_num0 != 0)
            bug("{} Add, Sub, Mul or BiasAdd input size can't be optimized: {} and {} elements", name_, input_num0,
                input_num1);
        addr = _get_addr();
        const bool input0_larger = input_num0 >= input_num1;
        const int64_t min_num = std::min(input_num0, input_num1), max_num = std::max(input_num0, input_num1);
        int64_t output_addr = addr.cpu_offs;
        output_num = min_num;
        for (int64_t i = 0; i < max_num / min_num; ++i) {
            npu_size += (image().*compute_func)({input_addr0_type, input_addr0, output_num},
                                                {input_addr1_type, input_addr1, output_num},
                                                {out_kind, output_addr, output_num},
                                                {addr.npu_offs + npu_size, need_append, &tail_cmd_offset_});
            need_append = true;
            (input0_larger ? input_addr0 : input_addr1) += min_num * F;
            output_addr += min_num * F;
        }
    }
    addr_para_.record(addr.cpu_offs, record_common_offs, addr.npu_offs, size_, common_size, npu_size);
    _set_addr(size_, common_size, npu_size, addr.common_offs);
}

std::vector<OpsBase*> OpsArith::remove_unused_ops() {
    if (device_ != Device::CpuNpuCpu) return {};
    const ConvParaList para = _get_conv_para_list(*this);
    const int64_t kind = para.data_op->addr_para().cpu_type;
    // The road reads the data operand from the common area only.
    if (kind != CPU_IN_ADDR && kind != CPU_OUT_ADDR) return {};
    device_ = Device::CpuNpu;
    // An op never expanded (its value folded) has no helpers to give back.
    if (need_expand_) return {};
    OpsBase* after = output_ops_.empty() ? nullptr : output_ops_.front();
    if (!after || after->type() != OpsArith_2::TRAITS.type)
        bug("{} {} gives arithmetic by convolution up without its helper after it", name_, type_);
    // The helper's aliases use this op's buffer again.
    for (OpsBase* alias : std::vector<OpsBase*>(after->ops_ref_self())) {
        alias->reference_deregister(after);
        alias->reference_register(this);
    }
    return {para.expand_op, after};
}

void OpsArith::_calc_by_conv(OpsBase& op, bool) {
    const int64_t out_count = get_shape_num(*op.shape());
    const ConvParaList para = _get_conv_para_list(op);
    if (para.para_list.size() != 4)
        bug("{} {}: arithmetic by convolution over shapes it does not fit", op.name(), op.type());
    const int64_t col = para.para_list[0], row = para.para_list[1], arith = para.para_list[2], ctr = para.para_list[3];
    const int64_t first_flag = para.expand_op != op.input_ops().at(0) ? 1 : 0;
    const std::array<CTYPES_INT, 3> params{static_cast<CTYPES_INT>(col), static_cast<CTYPES_INT>(row),
                                           static_cast<CTYPES_INT>(arith)};
    const int64_t F = op.ctx().settings.FLOAT_SIZE;
    const int64_t common_count = ctr * arith * 10;
    const int64_t common_size = common_count * F;
    const int64_t step = out_count / ctr;
    const int64_t common_step = common_count / ctr;
    // The block grows before it is placed, so the block placed is the block booked.
    op.set_size(op.size() + 64 * F);
    const AddrTriple addr = op._get_addr(common_size);
    for (int64_t value : {first_flag, int64_t{0}, int64_t{0}, arith * ctr, addr.common_offs})
        op.priv_attr().push_back(static_cast<uint32_t>(value));
    const AddrPara& data = para.data_op->addr_para();
    int64_t written = 0;
    for (int64_t i = 0; i < ctr; ++i) {
        // The op's first command starts its own chain.
        written += op.ctx().image.zudnn_arith_by_conv(
            {data.cpu_type, data.cpu_offs + i * step * F, step},
            {CPU_COMMON_ADDR, addr.common_offs + i * common_step * F, common_step}, params,
            {op.addr_para().cpu_type, addr.cpu_offs + i * step * F, step},
            {addr.npu_offs + written, i == 0 ? 0 : 1, &op.tail_cmd_offset()});
    }
    op.addr_para().record(addr.cpu_offs, addr.common_offs, addr.npu_offs, op.size(), common_size, written);
    op._set_addr(op.size(), common_size, written, addr.common_offs);
}

std::vector<OpsBase*> OpsArith::zu_expand_ops() {
    if (!need_expand_) return {};
    const int64_t input0_num = get_shape_num(*input_ops_.at(0)->shape());
    const int64_t input1_num = get_shape_num(*input_ops_.at(1)->shape());
    const size_t expand_op_index = input0_num < input1_num ? 0 : 1;
    OpsBase* new_op1 = nullptr;
    if (type_ == "Add" || type_ == "BiasAdd") new_op1 = ctx().make<OpsAddConv>(name_);
    else if (type_ == "Sub") new_op1 = ctx().make<OpsSubConv>(name_);
    else if (type_ == "Mul") new_op1 = ctx().make<OpsMulConv>(name_);
    else bug("Arith type {} error!", type_);
    new_op1->init({input_ops_[expand_op_index]}, {this}, this, Position::Before);
    OpsBase* new_op2 = ctx().make<OpsArith_2>(name_);
    new_op2->init({this}, std::vector<OpsBase*>(output_ops_), this, Position::After);
    need_expand_ = false;
    return {new_op1, new_op2};
}

// ---- The helpers of arithmetic by convolution ----------------------------------------------

bool OpsArithConv::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        bug("Arith_Conv input_ops error! {} has {} inputs", name_, input_ops_.size());
    shape_ = *input_ops_[0]->shape();
    size_ = 0;
    return true;
}

void OpsArithConv::_calc_common_addr(bool need_append) {
    const AddrTriple addr = _get_addr();
    need_fw_ = true;
    const int64_t npu_size = image().zudnn_mcu(required_type_id("_calc_common_addr"),
                                               {addr.npu_offs, need_append, &tail_cmd_offset_}, 1);
    addr_para_.record(-1, -1, addr.npu_offs, 0, 0, npu_size);
    _set_addr(0, 0, npu_size);
}

void OpsArithConv::set_next_exec_addr(OpsBase*, std::optional<int64_t>) {
    if (tail_cmd_offset_ == -1) return;
    // Left linked to itself: its MCU routine moves on once the filter is in place.
    const int32_t offset = static_cast<int32_t>(addr_para_.npu_offs);
    image().zudnn_cmd_update_next_cmd_offset(&tail_cmd_offset_, &offset);
    next_cmd_offset_ = offset;
}

const OpTraits OpsArith_2::TRAITS{"Arith_2", 1, Device::Cpu, ""};
OpsArith_2::OpsArith_2(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsRefBase(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsArith_2::gen_shape() { return _alias_input_shape("Arith_2"); }

void OpsArith_2::_calc_common_addr(bool need_append) { _calc_mcu_addr(need_append); }

// ---- The arithmetic classes ----------------------------------------------------------------

const OpTraits OpsAdd::TRAITS{"Add", 2, Device::Npu, ""};
OpsAdd::OpsAdd(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsArith(TRAITS, std::move(name), std::move(attrs), ctx) {}

bool OpsAdd::can_be_merged() const {
    const auto is_conv = [](const OpsBase* op) {
        return op->type() == "Conv2D" || op->type() == "DepthwiseConv2dNative";
    };
    if (input_ops_.size() != 2) return false;
    OpsBase* conv2d_op = nullptr;
    OpsBase* other_op = nullptr;
    if (is_conv(input_ops_[0])) {
        conv2d_op = input_ops_[0];
        other_op = input_ops_[1];
    } else if (is_conv(input_ops_[1])) {
        conv2d_op = input_ops_[1];
        other_op = input_ops_[0];
    } else {
        return false;
    }
    // The merged op replaces the convolution: no other reader may still want its result.
    if (conv2d_op->output_ops().size() != 1 || conv2d_op->output_ops()[0] != this ||
        is_model_output(conv2d_op->io_type()) || !conv2d_op->ops_ref_self().empty())
        return false;
    if (attr_text(*conv2d_op, "data_format", "NHWC") == "NHWC") return false;
    if (conv2d_op->input_ops().size() < 2 || !conv2d_op->input_ops()[1]->shape()) return false;
    const Shape& filter = *conv2d_op->input_ops()[1]->shape();
    if (filter.size() < 2 || (filter[0] == 1 && filter[1] == 1)) return false;
    if (!other_op->shape()) return false;
    const Shape& other = *other_op->shape();
    if (other.size() != 3 && other.size() != 4) return false;
    if (!other_op->content_prepared()) return false;
    if (other[1] != 1 || other[2] != 1) return false;
    // The command adds the operand within the convolution's output: an operand that widens the
    // result (another batch or channel count) stays an add of its own.
    if (!conv2d_op->shape()) return false;
    const Shape& out = *conv2d_op->shape();
    try {
        if (get_broadcast_shape(out, other) != out) return false;
    } catch (const ValueError&) {
        return false;
    }
    conv2d_op_ = conv2d_op;
    other_op_ = other_op;
    return true;
}

MergeResult OpsAdd::merge() {
    if (!conv2d_op_) bug("{} Add merged before can_be_merged said yes", name_);
    std::vector<OpsBase*> material_ops{conv2d_op_, this};
    auto* new_op = ctx().make<OpsConv2DAdd>(name_);
    new_op->init(material_ops, this, Position::After);
    return {new_op, material_ops};
}

const OpTraits OpsAddConv::TRAITS{"Add_Conv", 1, Device::Cpu, ""};
OpsAddConv::OpsAddConv(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsArithConv(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsSub::TRAITS{"Sub", 2, Device::Npu, ""};
OpsSub::OpsSub(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsArith(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsSubConv::TRAITS{"Sub_Conv", 1, Device::Cpu, ""};
OpsSubConv::OpsSubConv(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsArithConv(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsMul::TRAITS{"Mul", 2, Device::Npu, ""};
OpsMul::OpsMul(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsArith(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsMulConv::TRAITS{"Mul_Conv", 1, Device::Cpu, ""};
OpsMulConv::OpsMulConv(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsArithConv(TRAITS, std::move(name), std::move(attrs), ctx) {}

const OpTraits OpsBiasAdd::TRAITS{"BiasAdd", 2, Device::Npu, ""};
OpsBiasAdd::OpsBiasAdd(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsArith(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
}

void OpsBiasAdd::_parse_attrs() {
    // TensorFlow's default layout when the node has no "data_format".
    try {
        data_format_ = attr_text(*this, "data_format", "NHWC");
    } catch (const std::exception& e) {
        print_parse_error(e);
    }
}

bool OpsBiasAdd::can_be_merged() const { return false; }

// ---- Registration -------------------------------------------------------------------------

FamilyRows arith_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsAdd>(5, {"Add", 20}, true),
        row<OpsAdd>(6, "AddV2", {"Add", 20}, true),
        row<OpsSub>(7, {"Sub", 21}, true),
        row<OpsMul>(8, {"Mul", 22}, true),
        row<OpsBiasAdd>(21, {"BiasAdd", 32}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
