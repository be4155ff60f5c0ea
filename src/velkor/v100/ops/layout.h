// Rank, Range, Cast, the views Reshape, Squeeze and ExpandDims, Transpose, and Unpack with its
// per-output op. Included through velkor/v100/ops.h.
#pragma once

#include "velkor/v100/ops/ops_base.h"
#include "velkor/v100/ops/port.h"

namespace velkor::v100::ops {

// Returns the rank of a tensor.
class OpsRank : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsRank(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// Creates a sequence of numbers.
class OpsRange : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsRange(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// A view of input 0 in another shape: no data of its own, its value input 0's in its shape, its
// record the referenced op's. The views differ in their shape rule alone.
class OpsViewBase : public OpsRefBase {
public:
    bool gen_shape() final;
    // The referenced op's size, as for every view: callers size buffers from it.
    int64_t size() const final;
    void prepare_content() final;
    void _calc_prepared_addr() final;
    void _calc_common_addr(bool need_append) final;

protected:
    using OpsRefBase::OpsRefBase;
    // The output's shape, once the input shapes are known; a refusal names the op.
    virtual Shape view_shape() = 0;
};

// Reshapes a tensor.
class OpsReshape : public OpsViewBase {
public:
    static const OpTraits TRAITS;
    OpsReshape(std::string name, AttrMap attrs, CompileContext& ctx);

private:
    Shape view_shape() override;
};

// What the matrix-copy road made of a transpose: done, or left to the MCU with the batched
// two-dimensional form (ctr, row, col) it describes, or none.
struct TransposeByDs {
    bool done = false;
    std::vector<int64_t> two_dims_transpose_args;
};

// Transposes a tensor by a permutation of its dimensions.
class OpsTranspose : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsTranspose(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    // Omitted, one vector copy (an output whose elements keep their order), matrix copies, or
    // one MCU command.
    void _calc_common_addr(bool need_append) override;

    // The elements keep their order (only axes of extent 1 move): unless the op is a model
    // output, it becomes a view of its input.
    bool transpose_omit();
    TransposeByDs transpose_by_ds(bool need_append);

private:
    std::vector<int64_t> perm() const;
    // Whether the axes of extent other than 1 keep their relative order.
    bool keeps_element_order() const;
};

// Casts a tensor to a new type.
class OpsCast : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsCast(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;

private:
    tf::DataType dst_format_ = tf::DT_INVALID;
};

// Removes dimensions of size 1 from the shape of a tensor.
class OpsSqueeze : public OpsViewBase {
public:
    static const OpTraits TRAITS;
    OpsSqueeze(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();

private:
    Shape view_shape() override;
    std::vector<int64_t> squeeze_dims_;
};

// Inserts a dimension of 1 into a tensor's shape.
class OpsExpandDims : public OpsViewBase {
public:
    static const OpTraits TRAITS;
    OpsExpandDims(std::string name, AttrMap attrs, CompileContext& ctx);

private:
    Shape view_shape() override;
};

// Unpacks a dimension of a rank-R tensor into rank-(R-1) tensors.
class OpsUnpack : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsUnpack(std::string name, AttrMap attrs, CompileContext& ctx);
    int64_t output_num() const override;
    void _parse_attrs();
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;

    int64_t num() const { return num_; }
    bool optimize() const { return optimize_; }

private:
    int64_t dim_ = 0;
    int64_t num_ = 0;
    bool optimize_ = false;
};

}  // namespace velkor::v100::ops
