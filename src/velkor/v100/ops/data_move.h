// Data movement: Pad, Tile, ReverseV2, Select, ListDiff and the space/batch reshuffles.
// Included through velkor/v100/ops.h.
#pragma once

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// Pads a tensor.
class OpsPad : public OpsPadBase {
public:
    static const OpTraits TRAITS;
    OpsPad(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    // Never folds: the padded copy always runs.
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;

private:
    // The (before, after) amounts of input 1, whole numbers; a negative one is an "[ERROR] ".
    std::vector<int64_t> pad_pairs() const;
};

// Constructs a tensor by tiling a given tensor.
class OpsTile : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsTile(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// Reverses specific dimensions of a tensor.
class OpsReverseV2 : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsReverseV2(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// Selects elements from x or y, depending on condition.
class OpsSelect : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsSelect(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void _calc_common_addr(bool need_append) override;
};

// The values of x that occur nowhere in y, computed at compile time only.
class OpsListDiff : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsListDiff(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void _calc_common_addr(bool need_append) override;
    void prepare_content() override;
    void refuse_unshaped() const override;
};

// Shape only: runs merged into a dilated convolution.
class OpsSpaceToBatchND : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsSpaceToBatchND(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void _calc_common_addr(bool need_append) override;
    void prepare_content() override;
};

// Shape only: runs merged into a dilated convolution.
class OpsBatchToSpaceND : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsBatchToSpaceND(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void _calc_common_addr(bool need_append) override;
    void prepare_content() override;
};

}  // namespace velkor::v100::ops
