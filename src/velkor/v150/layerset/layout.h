// Layout and alias ops: Transpose and Pad, which move data unless folded or aliased; Reshape,
// ExpandDims and Squeeze, views of their input; Shape, folded as soon as its input is shaped.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

// One accepted plan of a transpose test: batch, rows, columns and, for HWC-to-WHC, channels.
struct TransposePlan {
    int64_t batch = 0;
    int64_t row = 0;
    int64_t col = 0;
    int64_t channel = 1;
};

class OpsTranspose : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsTranspose(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void write_op_cmd(const EncoderContext& ctx) override;
    void acquire_tmp_size(const EncoderContext& ctx) override;
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override { return 0; }
    bool reads_at_run_time(const OpsBase* input) const override { return input == input_ops_[0]; }
    // The transpose command moves elements and computes nothing.
    const OpsBase* moves_codes_of() const override { return input_ops_.empty() ? nullptr : input_ops_[0]; }

    // The tests of the shape step, on the permutation `perm` of data of shape `in_shape` into
    // `out_shape`. Each is true when it accepts.
    static bool transpose_omit(const std::vector<int64_t>& perm, const Shape& in_shape);
    static std::optional<TransposePlan> transpose_2dim(const std::vector<int64_t>& perm, const Shape& out_shape);
    static std::optional<TransposePlan> transpose_hwc_2_whc(const std::vector<int64_t>& perm, const Shape& in_shape,
                                                            const Shape& out_shape);

    int64_t batch() const { return batch_; }
    int64_t row() const { return row_; }
    int64_t col() const { return col_; }
    int64_t channel() const { return channel_; }
    bool hwc_2_whc() const { return transpose_hwc_2_whc_; }

private:
    std::vector<int64_t> permutation() const;
    int64_t batch_ = 0;
    int64_t row_ = 0;
    int64_t col_ = 0;
    bool transpose_hwc_2_whc_ = false;
    int64_t channel_ = 1;
};

class OpsPad : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsPad(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override { return 0; }
    bool reads_at_run_time(const OpsBase* input) const override { return input == input_ops_[0]; }

    int64_t dim4_batch() const { return dim4_batch_; }
    // Elements added before and after the H, W and C axes.
    std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t, int64_t> pads() const {
        return {pad_h0_, pad_h1_, pad_w0_, pad_w1_, pad_c0_, pad_c1_};
    }

private:
    int64_t dim4_batch_ = 1;
    int64_t pad_h0_ = 0, pad_h1_ = 0;
    int64_t pad_w0_ = 0, pad_w1_ = 0;
    int64_t pad_c0_ = 0, pad_c1_ = 0;
};

// Reshape, ExpandDims and Squeeze: a new shape over the input's data, which they reference.
class OpsViewBase : public OpsBase {
public:
    bool gen_shape() override;
    void prepare_content() override;
    void write_op_cmd(const EncoderContext&) override {}
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override { return 0; }
    bool reads_at_run_time(const OpsBase* input) const override { return input == input_ops_[0]; }

protected:
    OpsViewBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx);
    // The class's own checks and output shape.
    virtual Shape view_shape() = 0;
};

class OpsReshape : public OpsViewBase {
public:
    static const OpTraits TRAITS;
    OpsReshape(std::string name, AttrMap attrs, OpContext& ctx);
    // The shape that `target` gives data of shape `in_shape`; "[ERROR] " naming `op_name` for a
    // target that cannot hold the data.
    static Shape reshape_shape(const Shape& in_shape, const std::vector<int64_t>& target, const std::string& op_name);

protected:
    Shape view_shape() override;
};

class OpsExpandDims : public OpsViewBase {
public:
    static const OpTraits TRAITS;
    OpsExpandDims(std::string name, AttrMap attrs, OpContext& ctx);

protected:
    Shape view_shape() override;
};

class OpsSqueeze : public OpsViewBase {
public:
    static const OpTraits TRAITS;
    OpsSqueeze(std::string name, AttrMap attrs, OpContext& ctx);
    const std::vector<int64_t>& squeeze_dims() const { return squeeze_dims_; }

protected:
    Shape view_shape() override;

private:
    std::vector<int64_t> squeeze_dims_;
};

class OpsShape : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsShape(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void write_op_cmd(const EncoderContext&) override {}
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override { return 0; }
};

}  // namespace velkor::v150::layerset
