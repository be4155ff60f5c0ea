// Reductions split into down-sample units: Sum, All, Any, Mean, Max, Min and Prod. Included
// through velkor/v100/ops.h.
#pragma once

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// The reductions.
class OpsReduce : public OpsBase {
public:
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;

protected:
    OpsReduce(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}
};

// Computes the sum of elements across dimensions of a tensor.
class OpsSum : public OpsReduce {
public:
    static const OpTraits TRAITS;
    OpsSum(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
};

// Computes the logical and of elements across dimensions of a tensor.
class OpsAll : public OpsReduce {
public:
    static const OpTraits TRAITS;
    OpsAll(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
};

// Computes the logical or of elements across dimensions of a tensor.
class OpsAny : public OpsReduce {
public:
    static const OpTraits TRAITS;
    OpsAny(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
};

// Computes the mean of elements across dimensions of a tensor.
class OpsMean : public OpsReduce {
public:
    static const OpTraits TRAITS;
    OpsMean(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
};

// Computes the maximum of elements across dimensions of a tensor.
class OpsMax : public OpsReduce {
public:
    static const OpTraits TRAITS;
    OpsMax(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
};

// Computes the minimum of elements across dimensions of a tensor.
class OpsMin : public OpsReduce {
public:
    static const OpTraits TRAITS;
    OpsMin(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
};

// Computes the product of elements across dimensions of a tensor.
class OpsProd : public OpsReduce {
public:
    static const OpTraits TRAITS;
    OpsProd(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
    void _calc_common_addr(bool need_append) override;
};

}  // namespace velkor::v100::ops
