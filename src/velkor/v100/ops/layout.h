// Rank, Range, Cast, the views Reshape, Squeeze and ExpandDims, Transpose, and Unpack with its
// per-output op. Included through velkor/v100/ops.h.
#pragma once

#include "velkor/v100/ops/ops_base.h"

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

// Reshapes a tensor.
class OpsReshape : public OpsRefBase {
public:
    static const OpTraits TRAITS;
    OpsReshape(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    int64_t size() const override;
    void prepare_content() override;
    void _calc_prepared_addr() override;
    void _calc_common_addr(bool need_append) override;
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
class OpsSqueeze : public OpsRefBase {
public:
    static const OpTraits TRAITS;
    OpsSqueeze(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
    bool gen_shape() override;
    // The referenced op's size, as for every view: callers size buffers from it.
    int64_t size() const override;
    void prepare_content() override;
    void _calc_prepared_addr() override;
    void _calc_common_addr(bool need_append) override;

private:
    std::vector<int64_t> squeeze_dims_;
};

// Inserts a dimension of 1 into a tensor's shape.
class OpsExpandDims : public OpsRefBase {
public:
    static const OpTraits TRAITS;
    OpsExpandDims(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    int64_t size() const override;
    void prepare_content() override;
    void _calc_prepared_addr() override;
    void _calc_common_addr(bool need_append) override;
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

// One output of an Unpack: its block of the Unpack's buffer.
class OpsUnpack_1 : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsUnpack_1(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;

    int64_t aux() const { return aux_; }

private:
    int64_t aux_;
};

}  // namespace velkor::v100::ops
