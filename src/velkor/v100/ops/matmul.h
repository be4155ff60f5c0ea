// Matrix multiplies, single and batched, their right operand embedded in the command when it
// is known at compile time. Included through velkor/v100/ops.h.
#pragma once

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

class OpsMatMul : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsMatMul(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

class OpsBatchMatMul : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsBatchMatMul(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;

    const Shape& batch_shape() const { return batch_shape_; }
    const Shape& x_shape() const { return x_shape_; }
    const Shape& y_shape() const { return y_shape_; }

private:
    // The transpose flags; none while unread (a read that failed leaves them so).
    std::optional<bool> adj_x_, adj_y_;
    Shape x_shape_;      // [M, K] of each left matrix
    Shape y_shape_;      // [K, N] of each right matrix
    Shape batch_shape_;  // the dimensions in front of them, equal on both sides
};

}  // namespace velkor::v100::ops
