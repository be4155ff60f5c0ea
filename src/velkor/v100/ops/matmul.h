// Matrix multiplies whose right operand is known at compile time. Included through
// velkor/v100/ops.h.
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
};

}  // namespace velkor::v100::ops
