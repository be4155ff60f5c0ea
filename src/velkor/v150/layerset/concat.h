// Concatenate, slice and split ops: Concat, ConcatV2 and Pack over one concatenation base,
// Slice and StridedSlice over one slicing base, Split and its per-port SubSplit. Each ends
// folded, as a view of its input, or as strided copies.
#pragma once

#include <string>
#include <vector>

#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

class OpsConcatBase : public OpsBase {
public:
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override { return 0; }
    int64_t axis() const { return axis_; }

protected:
    OpsConcatBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx);
    // Output shape of `data_ops` joined along `axis` (negative counts from the end).
    bool gen_shape(int64_t axis, const std::vector<OpsBase*>& data_ops);
    // One copy series per input into its column block of the rows of `out_shape`.
    void write_op_cmd(const std::vector<OpsBase*>& input_ops, const Shape& out_shape, const EncoderContext& ctx);
    using OpsBase::gen_shape;
    using OpsBase::write_op_cmd;

    int64_t axis_ = 0;
};

// Concat (axis input first) and ConcatV2 (axis input last).
class OpsConcatAxisInput : public OpsConcatBase {
public:
    bool gen_shape() override;
    void prepare_content() override;
    void write_op_cmd(const EncoderContext& ctx) override;
    bool reads_at_run_time(const OpsBase* input) const override { return input != &axis_op(); }

protected:
    OpsConcatAxisInput(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx, bool axis_first);

private:
    OpsBase& axis_op() const;
    std::vector<OpsBase*> data_ops() const;
    bool axis_first_;
};

class OpsConcat : public OpsConcatAxisInput {
public:
    static const OpTraits TRAITS;
    OpsConcat(std::string name, AttrMap attrs, OpContext& ctx);
};

class OpsConcatV2 : public OpsConcatAxisInput {
public:
    static const OpTraits TRAITS;
    OpsConcatV2(std::string name, AttrMap attrs, OpContext& ctx);
};

class OpsPack : public OpsConcatBase {
public:
    static const OpTraits TRAITS;
    OpsPack(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void write_op_cmd(const EncoderContext& ctx) override;
};

class OpsSliceBase : public OpsBase {
public:
    // Elements a slice selects along dimension x, from bounds already in range (begin and end
    // within [0, extent] going forward, [-1, extent - 1] going backward): none when the walk
    // starts at or past its end.
    static int64_t get_strided_len(const Shape& in_shape, const std::vector<int64_t>& begin,
                                   const std::vector<int64_t>& end, const std::vector<int64_t>& stride, size_t x);
    // Negative indices counted from the end of their dimension, once.
    static std::vector<int64_t> transform_to_positive_index(const std::vector<int64_t>& value, const Shape& shape);

    void acquire_tmp_size(const EncoderContext& ctx) override;
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override { return 0; }
    bool reads_at_run_time(const OpsBase* input) const override { return input == input_ops_[0]; }

    const std::vector<int64_t>& begin() const { return begin_; }
    const std::vector<int64_t>& end() const { return end_; }
    const std::vector<int64_t>& stride() const { return stride_; }
    const std::vector<int64_t>& axis() const { return axis_; }

protected:
    OpsSliceBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx);
    // Extent of each input dimension after the slice.
    Shape sliced_shape() const;
    // After the bounds are set: the dimensions to copy, and the view decision for run-time
    // data. A slice is a view when it is one contiguous run of its data read with stride 1.
    void plan_slice(const Shape& sliced);

    std::vector<int64_t> begin_, end_, stride_, axis_;
};

class OpsSlice : public OpsSliceBase {
public:
    static const OpTraits TRAITS;
    OpsSlice(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
};

using opkit::DenseSlice;

class OpsStridedSlice : public OpsSliceBase {
public:
    static const OpTraits TRAITS;
    OpsStridedSlice(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;

    // The entries `begin`, `end`, `stride` of data of shape `data_shape` under the op's masks,
    // as TensorFlow reads them: bounds in range, masked bounds at their ends, a shrunk entry one
    // element. "[ERROR] " naming the op for entries it cannot take.
    DenseSlice _transform_mask(const Shape& data_shape, const std::vector<int64_t>& begin,
                               const std::vector<int64_t>& end, const std::vector<int64_t>& stride) const;

    const Shape& no_shrink_new_shape() const { return no_shrink_new_shape_; }

private:
    int64_t begin_mask_, end_mask_, ellipsis_mask_, new_axis_mask_, shrink_axis_mask_;
    Shape no_shrink_new_shape_;
};

class OpsSplit : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsSplit(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void write_op_cmd(const EncoderContext& ctx) override;
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override { return 0; }
    bool reads_at_run_time(const OpsBase* input) const override { return input == input_ops_[1]; }

    // [height, width, channel] of `shape` around dimension `dim` (negative counts from the end).
    static std::vector<int64_t> get_split_shape(const Shape& shape, int64_t dim);
    int64_t num_split() const { return num_split_; }
    int64_t dim() const { return dim_; }

private:
    int64_t num_split_ = 0;  // read when the split is shaped
    int64_t dim_ = 0;
};

// One output of a Split, made by the graph builder; its output index comes from its name
// ("s" is port 0, "s:2" port 2). A view of its share of the Split's stacked outputs.
class OpsSubSplit : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsSubSplit(std::string name, AttrMap attrs, OpContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void write_op_cmd(const EncoderContext&) override {}
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override { return 0; }
    int64_t aux() const { return aux_; }

private:
    int64_t aux_ = 0;
};

}  // namespace velkor::v150::layerset
