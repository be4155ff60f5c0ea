// OpsMatMulBase: shapes, compile-time folding, weight preparation, scratch and command, weight
// and FLOP counts, and the three op classes.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "velkor/common/checked.h"
#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/tf/evaluator.h"
#include "velkor/v150/layerset/family_rows.h"
#include "velkor/v150/layerset/mac_weights.h"
#include "velkor/v150/layerset/matmul.h"
#include "velkor/v180/costcount.h"

namespace velkor::v150::layerset {

namespace {

// The last two dimensions swapped.
Shape turned(Shape shape) {
    std::swap(shape[shape.size() - 2], shape[shape.size() - 1]);
    return shape;
}


tf::Tensor operand_tensor(const OpsBase& op) {
    return tf::Tensor::from_doubles(tf::DT_DOUBLE, *op.shape(), *op.value());
}

}  // namespace

OpsMatMulBase::OpsMatMulBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx,
                             const char* transpose_data, const char* transpose_weight)
    : OpsBase(traits, std::move(name), std::move(attrs), ctx),
      transpose_data_(transpose_data),
      transpose_weight_(transpose_weight) {}

bool OpsMatMulBase::flag(const char* attr) const {
    const auto it = attrs_.find(attr);
    return it != attrs_.end() && it->second.b();
}

bool OpsMatMulBase::matrix_gen_shape() {
    if (!input_op_shape_prepared()) return false;
    const Shape data = checked_data_shape(false);
    if (data[0] >= 256) throw Error(batch_message(type_, data[0]));
    return _gen_shape(data);
}

std::string OpsMatMulBase::batch_message(std::string_view head, int64_t rows) const {
    return fmt::format("[ERROR] {} input op0 batch {} not supported,{}batch should less than 256, op {}", head, rows,
                       std::string(head == "BatchMatMul" ? 17 : 13, ' '), name_);
}

Shape OpsMatMulBase::checked_data_shape(bool batched) const {
    const int64_t count = static_cast<int64_t>(input_ops_.size());
    if (count < 2)
        error("{} {} input num of MatMul must be {}, but it's {}", name_, type_, input_num_,
                                count);
    const OpsBase& data = data_op();
    const OpsBase& weight = weight_op();
    const Shape& weight_stored = *weight.shape();
    if (batched && weight_stored.size() != 2)
        error("BatchMatMul weight shape {} not supported, op {}", shape_text(weight_stored),
                                name_);
    if (weight_stored.size() != 2)
        error("{} ({}): its right operand {} has shape {}; a matrix of K x N is needed",
                                name_, type_, weight.name(), shape_text(weight_stored));
    const Shape& data_stored = *data.shape();
    if (data_stored.size() < 2 || (!batched && data_stored.size() != 2))
        error("{} ({}): its left operand {} has shape {}; {} of rows x K is needed", name_,
                                type_, data.name(), shape_text(data_stored),
                                batched ? "at least a matrix" : "a matrix");
    // The matrix command has no empty product; one of constants is folded instead.
    const auto empty = [](const Shape& s) { return std::find(s.begin(), s.end(), 0) != s.end(); };
    if ((empty(weight_stored) || empty(data_stored)) && !input_content_prepared(input_ops_))
        error("{} ({}): an empty product is not supported: its operands {} and {} have shapes {} and {}", name_, type_,
              data.name(), weight.name(), shape_text(data_stored), shape_text(weight_stored));
    // A constant operand is turned before the product; a run-time one cannot be, so the flag is
    // refused rather than ignored.
    if (flag(transpose_weight_) && !weight.is_content_prepared())
        error("{} ({}): {} is set on its right operand {}, which is computed at run time; "
                                "only a compile-time constant right operand can be transposed",
                                name_, type_, transpose_weight_, weight.name());
    // A constant left operand is turned where it is stored, so it must be the product's own.
    if (flag(transpose_data_) && !data.is_content_prepared())
        error("{} ({}): {} is set on its left operand {}, which is computed at run time; "
              "only a compile-time constant left operand can be transposed",
              name_, type_, transpose_data_, data.name());
    if (flag(transpose_data_) && !input_content_prepared(input_ops_) &&
        (data.ref_mode != RefMode::NoRef || data.output_ops().size() > 1))
        error("{} ({}): {} is set on its left operand {}, which other ops also read; "
              "only a constant left operand read by this op alone can be transposed",
              name_, type_, transpose_data_, data.name());
    return flag(transpose_data_) ? turned(data_stored) : data_stored;
}

Shape OpsMatMulBase::weight_shape() const {
    const Shape& stored = *weight_op().shape();
    return flag(transpose_weight_) ? turned(stored) : stored;
}

bool OpsMatMulBase::_gen_shape(const Shape& data_shape) {
    if (!input_op_shape_prepared()) return false;
    cmd_op = CmdKind::MatMul;
    const int64_t count = static_cast<int64_t>(input_ops_.size());
    if (count != input_num_)
        error("{} {} input num of MatMul must be {}, but it's {}", name_, type_, input_num_,
                                count);
    if (!weight_op().is_content_prepared()) frozen_weight_ = false;
    const Shape weight = weight_shape();
    if (data_shape[1] != weight[0])
        error("{} MatMul in_channel error, {} {}", name_, data_shape[1], weight[0]);
    shape_ = Shape{data_shape[0], weight[1]};
    size_ = shape_size();
    return true;
}

void OpsMatMulBase::fold(bool has_biasadd) {
    if (!input_content_prepared(input_ops_)) return;
    // The reference evaluator's kernels, in double precision, honour the transpose flags.
    const opkit::KernelFold matmul(name_, has_biasadd ? "MatMul" : type_, attrs_, tf::DT_DOUBLE);
    tf::Tensor product = matmul.run({operand_tensor(data_op()), operand_tensor(weight_op())}).at(0);
    if (has_biasadd)
        product = opkit::KernelFold(name_, "AddV2", {}, tf::DT_DOUBLE).run({std::move(product), operand_tensor(bias_op())}).at(0);
    set_value(product.to_doubles());
    update_prepared_info();
}

const OpsMatMulBase* OpsMatMulBase::image_owner(bool has_biasadd) const {
    const auto owner_bias = [](const OpsBase& consumer) -> std::optional<const OpsBase*> {
        const auto* owner = dynamic_cast<const OpsMatMulBase*>(&consumer);
        if (!owner || !owner->lays_out_weights_) return std::nullopt;
        return owner->input_num_ == 3 ? &owner->bias_op() : nullptr;
    };
    return static_cast<const OpsMatMulBase*>(shared_image_owner(*this, weight_op(), has_biasadd ? &bias_op() : nullptr,
                                                                owner_bias, {"weight", "fully-connected ops"}));
}

void OpsMatMulBase::_update_weights(const Shape& data_shape, bool has_biasadd, const EncoderContext& ctx) {
    // A product folded at compile time has no command, so its operands need no image.
    if (is_content_prepared_) return;
    // Formats and scales first: an operand the MAC array cannot take stops before anything is
    // written.
    const CmdAttrs quant = mac_quant_attrs(*this, data_op(), weight_op(), has_biasadd ? &bias_op() : nullptr);
    // The command reads its left operand from memory as stored: a flagged constant is turned
    // there, before its values are quantised.
    if (flag(transpose_data_)) {
        TurnedCopy turned;
        turned_matrices(*data_op().lend_values(), *data_op().shape(), turned);
        if (auto* floats = std::get_if<std::vector<float>>(&turned)) data_op().set_float32_value(std::move(*floats));
        else data_op().set_value(std::move(std::get<std::vector<double>>(turned)));
    }
    const OpsMatMulBase* owner = frozen_weight_ ? image_owner(has_biasadd) : nullptr;
    const Shape weight = weight_shape();

    // A bias laid out already was emptied; its values stay in the attributes of its owner.
    if (has_biasadd)
        cmd_attrs_.set("bias_value", owner ? owner->cmd_attrs_.get_doubles("bias_value") : bias_op().value().value_or(Value{}));
    else
        cmd_attrs_.erase("bias_value");
    cmd_attrs_.set("data_shape", data_shape);
    cmd_attrs_.set("weight_shape", weight);
    cmd_attrs_.set("weight_layout", std::string("IO"));
    cmd_attrs_.set("out_shape", Shape{get_shape_num(Shape(shape_->begin(), shape_->end() - 1)), shape_->back()});
    for (const auto& [key, value] : quant.entries()) cmd_attrs_.set(key, value);
    if (!frozen_weight_) return;

    const OpSettings& cfg = context().settings();
    OpsBase& weights = weight_op();
    cmd_attrs_.set("compress_enable", cfg.compress_enable && !cfg.exclude_compress_ops.contains(weights.name()));
    if (owner) {
        const std::string differs = first_difference(cmd_attrs_, owner->cmd_attrs_,
                                                     {"weight_shape", "weight_format", "bias_format", "weight_scale",
                                                      "bias_scale", "compress_enable"});
        if (!differs.empty())
            error("{} ({}): its weight {} is laid out already by {} ({}) with another {}; "
                                    "fully-connected ops share a weight only when they lay it out alike",
                                    name_, type_, weights.name(), owner->name_, owner->type_, differs);
        // A square weight has one shape either way round; its image does not.
        if (flag(transpose_weight_) != owner->flag(owner->transpose_weight_))
            error("{} ({}): its weight {} is laid out already by {} ({}) {}; fully-connected ops share a weight "
                  "only when they lay it out alike",
                  name_, type_, weights.name(), owner->name_, owner->type_,
                  owner->flag(owner->transpose_weight_) ? "transposed" : "as it is stored");
        return;
    }
    lay_out_checked(cfg, weights, [&] { check_weight_values(*this, weights, "weight"); },
                    [&](const ImageCheck& after_image) {
                        if (has_biasadd) {
                            check_weight_values(*this, bias_op(), "bias");
                            if (static_cast<int64_t>(bias_op().value()->size()) != weight[1])
                                error("{} ({}): its bias {} must hold one value per output column ({})", name_,
                                      type_, bias_op().name(), weight[1]);
                        }
                        store_weight_image(has_biasadd, after_image, ctx);
                    });
}

void OpsMatMulBase::store_weight_image(bool has_biasadd, const ImageCheck& after_image, const EncoderContext& ctx) {
    OpsBase& weights = weight_op();
    lays_out_weights_ = true;
    const std::vector<double> min_max = prepare_weight_values(context().settings(), weights);
    // The values as the product reads them: a flagged constant is turned here, once, into a copy
    // of their own width; else the constant lends its own.
    TurnedCopy turned;
    v180::bitloom::LentValues values = *weights.lend_values();
    if (flag(transpose_weight_)) values = turned_matrices(values, *weights.shape(), turned);
    cmd_attrs_.set("weight_value", values);
    const auto check_compress_fit = [&] {
        const OpSettings& cfg = context().settings();
        const Shape weight = weight_shape();
        const int64_t h = weight[0] + (has_biasadd ? 1 : 0), w = weight[1];
        const int64_t aligned_h = align_to_mac_unit(*this, h), aligned_w = align_to_mac_unit(*this, w);
        const int64_t limit = cfg.compress_max_weight_nums;
        const auto num = checked_mul(aligned_h, aligned_w);
        if (!num || *num > limit)
            error("{} MatMul weight num cannot be greater than {}, weight h({}->{}), w({}->{}){}", name_, limit, h,
                  aligned_h, w, aligned_w, given_at(cfg.config, {"COMPRESS_MAX_WEIGHT_NUMS", "MAC_UNIT"}));
    };
    store_mac_weight_image(weights, has_biasadd ? &bias_op() : nullptr, *cmd_op, cmd_attrs_, min_max,
                           check_compress_fit, after_image, ctx);
}

bool OpsMatMulBase::lays_out(const OpsBase* input) const { return mac_lays_out(*this, input); }

void OpsMatMulBase::acquire_tmp_size(const EncoderContext& ctx) {
    if (frozen_weight_ || is_content_prepared_) return;
    const CmdAttrs request = {
        {"weight_shape", cmd_attrs_.get_ints("weight_shape")},
        {"weight_format", cmd_attrs_.get_format("weight_format")},
    };
    tmp_size = bitloom::get_tmp_size(*cmd_op, request, ctx);
}

void OpsMatMulBase::write_op_cmd(const EncoderContext& ctx) {
    if (is_content_prepared_ || ref_mode == RefMode::OptiValueRef) return;
    const OpsBase& data = data_op();
    const OpsBase& weights = weight_op();
    if (frozen_weight_) {
        if (const std::optional<CompressInfo>& info = weights.weights_compress_info()) {
            cmd_attrs_.set("scale", static_cast<int64_t>(info->scale_f16));
            cmd_attrs_.set("bias", static_cast<int64_t>(info->bias_f16));
        }
        cmd_attrs_.set("weight_len", static_cast<int64_t>(weights.value_count().value_or(0)));
        cmd_attrs_.set("frozen_weight", true);
    } else {
        cmd_attrs_.set("tmp_addr", get_relative_addr(AddrRegion::Data, tmp_addr));
        cmd_attrs_.set("frozen_weight", false);
    }
    cmd_attrs_.set("weight_addr", get_relative_addr(get_addr_type(weights.io_type()), weights.data_addr));
    cmd_attrs_.set("data_addr", get_relative_addr(get_addr_type(data.io_type()), data.data_addr));
    cmd_attrs_.set("out_addr", get_relative_addr(get_addr_type(io_type_), data_addr));
    cmd_attrs_.set("cmd_addr", get_relative_addr(AddrRegion::Cmd, cmd_addr));
    CmdResult result = gen_op_cmd_for(*this, *cmd_op, cmd_attrs_, ctx);
    cmd_type = std::move(result.names);
    cmd = std::move(result.words);
}

int64_t OpsMatMulBase::get_weights_num(bool has_biasadd) const {
    int64_t count = get_shape_num(weight_op().shape().value_or(Shape{}));
    if (has_biasadd) count += get_shape_num(bias_op().shape().value_or(Shape{}));
    return count;
}

int64_t OpsMatMulBase::get_flops(bool has_biasadd) const {
    using namespace v180::costcount;
    // The data as the product reads it, [rows, K]: every leading dimension counts as rows.
    const Shape& out = *shape_;
    const Shape weight = weight_shape();
    const int64_t rows = get_shape_num(Shape(out.begin(), out.end() - 1));
    const std::vector<Shape> input_shapes = {Shape{rows, weight[0]}, weight};
    return (has_biasadd ? flops_matmul_biasadd : flops_matmul)(input_shapes, out, {});
}

// The batch of the first argument must be below 256.
constexpr std::string_view NOTE_BATCH_BELOW_256 = "第1个参数的Batch必须小于256";

const OpTraits OpsMatMul::TRAITS{"MatMul", 2, Device::Npu, NOTE_BATCH_BELOW_256};
OpsMatMul::OpsMatMul(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsMatMulBase(TRAITS, std::move(name), std::move(attrs), ctx, "transpose_a", "transpose_b") {}


const OpTraits OpsBatchMatMulV2::TRAITS{"BatchMatMulV2", 2, Device::Npu, NOTE_BATCH_BELOW_256};
OpsBatchMatMulV2::OpsBatchMatMulV2(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsMatMulBase(TRAITS, std::move(name), std::move(attrs), ctx, "adj_x", "adj_y") {}

bool OpsBatchMatMulV2::gen_shape() {
    if (!input_op_shape_prepared()) return false;
    const Shape data = checked_data_shape(true);
    // Every leading dimension is rows of the one weight matrix; nothing is broadcast.
    data_shape_ = Shape{get_shape_num(Shape(data.begin(), data.end() - 1)), data.back()};
    if ((*data_shape_)[0] >= 256) throw Error(batch_message("BatchMatMul", (*data_shape_)[0]));
    const bool done = _gen_shape(*data_shape_);
    Shape shape(data.begin(), data.end() - 1);
    shape.push_back(shape_->back());
    shape_ = std::move(shape);
    return done;
}

const OpTraits OpsMatMulBiasAdd::TRAITS{"MatMulBiasAdd", 3, Device::Npu, ""};
OpsMatMulBiasAdd::OpsMatMulBiasAdd(std::string name, AttrMap attrs, OpContext& ctx)
    : OpsMatMulBase(TRAITS, std::move(name), std::move(attrs), ctx, "transpose_a", "transpose_b") {}


// The op-type table's rows of this family.
FamilyRows matmul_rows() {
    static constexpr OpsMapRow rows[] = {
        row<OpsMatMul>("MatMul", true),
        row<OpsBatchMatMulV2>("BatchMatMulV2", true),
        row<OpsMatMulBiasAdd>("MatMulBiasAdd", false),
    };
    return rows;
}

}  // namespace velkor::v150::layerset
