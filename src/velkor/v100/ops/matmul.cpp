// Matrix multiplies on the NPU, one command per product (per batch of a batched one): the right
// operand travels inside the command when it is known at compile time, else the command reads
// it where its producer put it. Both fold when both operands are known.
#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/v100/ops/compile_context.h"
#include "velkor/v100/ops/family_rows.h"
#include "velkor/v100/ops/matmul.h"
#include "velkor/v100/ops/notes.h"

namespace velkor::v100::ops {

namespace {

// The product of the two inputs' values, by the reference evaluator's kernel of `type`, in
// double precision.
tf::Tensor matmul_fold_product(const OpsBase& op, const std::string& type) {
    const KernelFold fold(op.name(), type, op.attrs(), tf::DT_DOUBLE);
    std::vector<tf::Tensor> operands;
    for (const OpsBase* input : op.input_ops()) {
        if (!input->value()) bug("{}: input {} is prepared but holds no value", op.name(), input->name());
        operands.push_back(fold.tensor(*input->shape(), input->value()->to_doubles()));
    }
    return fold.run(operands).at(0);
}

// The weights a command embeds: `count` values of `input`, or an "[ERROR] " naming `op`.
HostValues matmul_embedded_weights(const OpsBase& op, const OpsBase& input, int64_t count) {
    const HostValues values = input.host_values();
    if (values.size() != count)
        error("{} {} weights {} hold {} values where the product takes {}", op.name(), op.type(), input.name(),
              values.size(), count);
    return values;
}

// The commands of `op`, input 0 (M x K matrices) times input 1 (K x N), one per batch from the
// op's NPU offset on, each operand moved on by a whole matrix per batch; weights known at
// compile time travel in the commands, batch by batch. The first command takes `need_append`,
// the later ones follow it. Records and books the op's blocks.
void matmul_write_batches(OpsBase& op, int64_t batch_num, int64_t M, int64_t K, int64_t N, bool need_append) {
    const AddrTriple addr = op._get_addr();
    const OpsBase& input_op0 = *op.input_ops().at(0);
    const OpsBase& input_op1 = *op.input_ops().at(1);
    const int64_t F = op.ctx().settings.FLOAT_SIZE;
    // Checked before any command is written.
    const bool compile_time = input_op1.content_prepared();
    const HostValues w_value = compile_time ? matmul_embedded_weights(op, input_op1, batch_num * K * N) : HostValues{};

    int64_t npu_size = 0;
    int64_t append = need_append;
    for (int64_t i = 0; i < batch_num; ++i) {
        const CmdMatrix left{input_op0.addr_para().cpu_type, input_op0.addr_para().cpu_offs + i * M * K * F, M, K};
        const CmdMatrix right =
            compile_time ? CmdMatrix{NPU_ADDR, -1, K, N, w_value.slice(i * K * N, K * N)}
                         : CmdMatrix{input_op1.addr_para().cpu_type, input_op1.addr_para().cpu_offs + i * K * N * F, K, N};
        const CmdMatrix out{op.addr_para().cpu_type, addr.cpu_offs + i * M * N * F, M, N};
        npu_size += op.ctx().image.zudnn_matmul(left, right, out,
                                                {addr.npu_offs + npu_size, append, &op.tail_cmd_offset()}, nullptr, true);
        append = 1;
    }
    op.addr_para().record(addr.cpu_offs, -1, addr.npu_offs, op.size(), 0, npu_size);
    op._set_addr(op.size(), 0, npu_size, addr.common_offs);
}

}  // namespace

// ---- MatMul --------------------------------------------------------------------------------

const OpTraits OpsMatMul::TRAITS{"MatMul", 2, Device::Npu, notes::WEIGHT_KNOWN};
OpsMatMul::OpsMatMul(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    resident_mem_ = false;
    // The command multiplies the operands as stored.
    if (attr_bool(*this, "transpose_a", false) || attr_bool(*this, "transpose_b", false))
        error("{} MatMul transpose_a and transpose_b must be False", name_);
}

bool OpsMatMul::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        error("{} MatMul input num of MatMul must be {}, but it's {}", name_, input_num_, input_ops_.size());
    const Shape& a = *input_ops_[0]->shape();
    const Shape& b = *input_ops_[1]->shape();
    if (a.size() != 2 || b.size() != 2)
        error("{} MatMul inputs must be matrices, but their shapes are {} and {}", name_, shape_text(a), shape_text(b));
    if (a[1] != b[0]) {
        // Most often the shape INPUT_OPS gives a model input that the graph reads as it is.
        const OpsBase& data = *input_ops_[0];
        if (data.is_in_type()) {
            const Told input = told_name(ctx().settings.config, "INPUT_OPS", data.name());
            error("{} MatMul input_ops shape error! INPUT_OPS gives {} the shape {}, but the graph takes {} there "
                  "(the other operand is {}){}",
                  name_, input.name, shape_text(a), shape_text(Shape{a[0], b[0]}), shape_text(b), input.place);
        }
        error("{} MatMul input_ops shape error! {} by {}: the inner dimensions differ; INPUT_OPS sets the shapes of "
              "the model's inputs",
              name_, shape_text(a), shape_text(b));
    }
    shape_ = Shape{a[0], b[1]};
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsMatMul::prepare_content() {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    set_value(matmul_fold_product(*this, "MatMul"));
    _update_prepared_info();
}

void OpsMatMul::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    const Shape& x = *input_ops_.at(0)->shape();
    const Shape& w = *input_ops_.at(1)->shape();
    matmul_write_batches(*this, 1, x[0], x[1], w[1], need_append);
}

// ---- BatchMatMul ---------------------------------------------------------------------------

const OpTraits OpsBatchMatMul::TRAITS{"BatchMatMul", 2, Device::Npu, notes::WEIGHT_KNOWN};
OpsBatchMatMul::OpsBatchMatMul(std::string name, AttrMap attrs, CompileContext& ctx)
    : OpsBase(TRAITS, std::move(name), std::move(attrs), ctx) {
    _parse_attrs();
    resident_mem_ = false;
    if (adj_x_ == true || adj_y_ == true) error("{} BatchMatMul adj_x and adj_y must be False", name_);
}

void OpsBatchMatMul::_parse_attrs() {
    try {
        adj_x_ = attr_bool(*this, "adj_x");
        adj_y_ = attr_bool(*this, "adj_y");
    } catch (const std::exception& e) {
        print_parse_error(e);
    }
}

bool OpsBatchMatMul::gen_shape() {
    if (_input_op_no_exe()) return true;
    if (!_input_op_shape_prepared()) return false;
    if (static_cast<int64_t>(input_ops_.size()) != input_num_)
        error("{} BatchMatMul input num of MatMul must be {}, but it's {}", name_, input_num_, input_ops_.size());
    const Shape& a = *input_ops_[0]->shape();
    const Shape& b = *input_ops_[1]->shape();
    if (a.size() < 2 || b.size() < 2)
        error("{} BatchMatMul inputs need two dimensions at least, but their shapes are {} and {}", name_,
              shape_text(a), shape_text(b));
    // Batch dimensions are never broadcast.
    const Shape batch_a(a.begin(), a.end() - 2), batch_b(b.begin(), b.end() - 2);
    if (batch_a != batch_b) error("{} BatchMatMul input_ops shape error! {}, {}", name_, shape_text(a), shape_text(b));
    batch_shape_ = batch_a;
    x_shape_ = Shape(a.end() - 2, a.end());
    y_shape_ = Shape(b.end() - 2, b.end());
    if (x_shape_[1] != y_shape_[0]) error("{} BatchMatMul input_ops shape error!", name_);
    Shape shape = batch_shape_;
    shape.push_back(x_shape_[0]);
    shape.push_back(y_shape_[1]);
    shape_ = std::move(shape);
    size_ = get_shape_num(*shape_) * ctx().settings.FLOAT_SIZE;
    return true;
}

void OpsBatchMatMul::prepare_content() {
    if (_input_op_no_exe() || !input_content_prepared(input_ops_)) return;
    set_value(matmul_fold_product(*this, "BatchMatMul"));
    _update_prepared_info();
}

void OpsBatchMatMul::_calc_common_addr(bool need_append) {
    refuse_empty_output();
    matmul_write_batches(*this, get_shape_num(batch_shape_), x_shape_[0], x_shape_[1], y_shape_[1], need_append);
}

// ---- Registration -------------------------------------------------------------------------

FamilyRows matmul_rows() {
    static constexpr PlacedRow rows[] = {
        row<OpsMatMul>(4, {"MatMul", 19}, true),
        row<OpsBatchMatMul>(88, {"BatchMatMul", 100}, true),
        row<OpsBatchMatMul>(89, "BatchMatMulV2", {"BatchMatMul", 100}, true),
    };
    return rows;
}

}  // namespace velkor::v100::ops
