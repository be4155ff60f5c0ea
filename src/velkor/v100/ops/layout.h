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

// Transposes a tensor by a permutation of its dimensions.
class OpsTranspose : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsTranspose(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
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
};

// Removes dimensions of size 1 from the shape of a tensor.
class OpsSqueeze : public OpsRefBase {
public:
    static const OpTraits TRAITS;
    OpsSqueeze(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_prepared_addr() override;
    void _calc_common_addr(bool need_append) override;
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
};

class OpsUnpack_1 : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsUnpack_1(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

}  // namespace velkor::v100::ops
