// Shape and Fill, and slicing by begin and size or by strides. Included through
// velkor/v100/ops.h.
#pragma once

#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

class OpsShape : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsShape(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// Creates a tensor of the given shape filled with one scalar value.
class OpsFill : public OpsBase {
public:
    static const OpTraits TRAITS;
    OpsFill(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;
};

// The slicing ops.
class OpsSliceBase : public OpsBase {
public:
    void prepare_content() override;
    void _calc_common_addr(bool need_append) override;

protected:
    OpsSliceBase(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}
};

// Extracts a strided slice of a tensor.
class OpsStridedSlice : public OpsSliceBase {
public:
    static const OpTraits TRAITS;
    OpsStridedSlice(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
    bool gen_shape() override;
    void prepare_content() override;
};

// Extracts a slice of a tensor.
// input_args: input, begin, size,
class OpsSlice : public OpsSliceBase {
public:
    static const OpTraits TRAITS;
    OpsSlice(std::string name, AttrMap attrs, CompileContext& ctx);
    bool gen_shape() override;
};

}  // namespace velkor::v100::ops
