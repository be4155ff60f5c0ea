// Fully-connected ops: MatMul, BatchMatMulV2 and the fused MatMul with bias, under one base that
// holds every step; all three run as one matrix-multiply command.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

// Input 0 is the data (rows x K), input 1 the weight (K x N), input 2 the bias of the fused op.
class OpsMatMulBase : public OpsBase {
public:
    // No scratch for a frozen weight; a run-time one is copied into block order there.
    void acquire_tmp_size(const EncoderContext& ctx) override;
    void write_op_cmd(const EncoderContext& ctx) override;
    bool lays_out(const OpsBase* input) const override;

    using OpsBase::get_flops;
    using OpsBase::get_weights_num;
    int64_t get_weights_num(bool has_biasadd) const;
    int64_t get_flops(bool has_biasadd) const;

    // The weight is a compile-time constant; decided by the shape step.
    bool frozen_weight() const { return frozen_weight_; }
    // The right operand as the product reads it, [K, N]: the weight's shape, turned when the
    // node transposes it.
    Shape weight_shape() const;

protected:
    // `transpose_data` and `transpose_weight` name the node's transpose flags of the two
    // operands.
    OpsMatMulBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx,
                  const char* transpose_data, const char* transpose_weight);

    // The checks every class makes before reading its operands, then the data's shape as the
    // product reads it (turned when flagged): two dimensions, or at least two when `batched`.
    Shape checked_data_shape(bool batched) const;
    // The shape step of MatMul and MatMulBiasAdd: a matrix of data below the batch limit.
    bool matrix_gen_shape();
    // The common step on the two-dimensional view [rows, K] of the data.
    bool _gen_shape(const Shape& data_shape);
    // The product of constant operands, computed once now (with the bias for the fused op).
    void fold(bool has_biasadd);
    void _update_weights(const Shape& data_shape, bool has_biasadd, const EncoderContext& ctx);
    // ", op <name>" behind the batch messages.
    std::string batch_message(std::string_view head, int64_t rows) const;

    bool frozen_weight_ = true;

private:
    OpsBase& data_op() const { return *input_ops_.at(0); }
    OpsBase& weight_op() const { return *input_ops_.at(1); }
    OpsBase& bias_op() const { return *input_ops_.at(2); }
    bool flag(const char* attr) const;
    // The fully-connected op that laid out this op's weight already, or none; a weight laid
    // out by an op of another kind, or with another bias, is refused.
    const OpsMatMulBase* image_owner(bool has_biasadd) const;
    // Lays the weight (with the bias inside) out, prunes and compresses it.
    void store_weight_image(bool has_biasadd, const std::function<void(size_t finite)>& after_image,
                            const EncoderContext& ctx);

    const char* transpose_data_;
    const char* transpose_weight_;
    // This op laid out its weight's image; an op that shares the weight takes it.
    bool lays_out_weights_ = false;
};

class OpsMatMul : public OpsMatMulBase {
public:
    static const OpTraits TRAITS;
    OpsMatMul(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override { return matrix_gen_shape(); }
    void prepare_content() override { fold(false); }
    void update_weights(const EncoderContext& ctx) override { _update_weights(checked_data_shape(false), false, ctx); }
    int64_t get_weights_num() const override { return OpsMatMulBase::get_weights_num(false); }
    int64_t get_flops() const override { return OpsMatMulBase::get_flops(false); }
};

class OpsBatchMatMulV2 : public OpsMatMulBase {
public:
    static const OpTraits TRAITS;
    OpsBatchMatMulV2(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override;
    void prepare_content() override { fold(false); }
    void update_weights(const EncoderContext& ctx) override { _update_weights(*data_shape_, false, ctx); }
    int64_t get_weights_num() const override { return OpsMatMulBase::get_weights_num(false); }
    int64_t get_flops() const override { return OpsMatMulBase::get_flops(false); }
    // The data seen as [rows, K], every leading dimension in the rows; set by the shape step.
    const std::optional<Shape>& data_shape() const { return data_shape_; }

private:
    std::optional<Shape> data_shape_;
};

// Made by the bias-add fusion rule, with the attributes of the MatMul it replaces.
class OpsMatMulBiasAdd : public OpsMatMulBase {
public:
    static const OpTraits TRAITS;
    OpsMatMulBiasAdd(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override { return matrix_gen_shape(); }
    void prepare_content() override { fold(true); }
    void update_weights(const EncoderContext& ctx) override { _update_weights(checked_data_shape(false), true, ctx); }
    int64_t get_weights_num() const override { return OpsMatMulBase::get_weights_num(true); }
    int64_t get_flops() const override { return OpsMatMulBase::get_flops(true); }
};

}  // namespace velkor::v150::layerset
