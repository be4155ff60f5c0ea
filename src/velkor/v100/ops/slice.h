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

// The slicing ops: one begin, end (-1: before index 0) and step per axis of the data as sliced.
class OpsSliceBase : public OpsBase {
public:
    void prepare_content() override;
    // A view of one run of the data's buffer, one MCU command, or one NPU slice command.
    void _calc_common_addr(bool need_append) override;

    const std::vector<int64_t>& begin() const { return begin_; }
    const std::vector<int64_t>& end() const { return end_; }
    const std::vector<int64_t>& step() const { return step_; }
    const Shape& data_shape() const { return data_shape_; }
    const Shape& no_shrink_shape() const { return no_shrink_shape_; }

protected:
    OpsSliceBase(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}

    std::vector<int64_t> begin_, end_, step_;
    OpsBase* data_op_ = nullptr;
    Shape data_shape_, no_shrink_shape_;
};

// Extracts a strided slice of a tensor.
class OpsStridedSlice : public OpsSliceBase {
public:
    static const OpTraits TRAITS;
    OpsStridedSlice(std::string name, AttrMap attrs, CompileContext& ctx);
    void _parse_attrs();
    bool gen_shape() override;
    void prepare_content() override;

private:
    opkit::SliceMasks masks_;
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
