// Max and average pooling, and the MCU conversion of their NCHW results to NHWC. Included
// through velkor/v100/ops.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velkor/v100/ops/conv2d.h"
#include "velkor/v100/ops/ops_base.h"

namespace velkor::v100::ops {

// The pooling ops.
class OpsPoolBase : public OpsBase {
public:
    void _parse_attrs();
    bool gen_shape() override;
    void prepare_content() override;
    std::vector<OpsBase*> zu_expand_ops() override;
    void _calc_common_addr(bool need_append) override;

    // The node's attributes as read; a read that failed leaves its field and the later ones
    // unset, and the shape step then stops with the shared reader's error.
    const std::optional<std::string>& padding_attr() const { return padding_; }
    const std::optional<std::vector<int64_t>>& ksize_attr() const { return ksize_; }
    const std::optional<std::vector<int64_t>>& strides_attr() const { return strides_; }
    const std::optional<std::string>& data_format_attr() const { return data_format_; }
    int64_t nhwc() const { return nhwc_; }
    int64_t pad_top() const { return pad_top_; }
    int64_t pad_bottom() const { return pad_bottom_; }
    int64_t pad_left() const { return pad_left_; }
    int64_t pad_right() const { return pad_right_; }

protected:
    OpsPoolBase(const OpTraits& traits, std::string name, AttrMap attrs, CompileContext& ctx);

private:
    std::string padding() const;
    std::vector<int64_t> ksize() const;
    std::vector<int64_t> strides() const;
    std::string data_format() const;
    // The padded input plane of the single convolution this pool feeds, which then reads the
    // pool's output as its padded input; empty when there is none to write.
    std::vector<int64_t> padded_output_plane();

    std::optional<std::string> padding_;
    std::optional<std::vector<int64_t>> ksize_;
    std::optional<std::vector<int64_t>> strides_;
    std::optional<std::string> data_format_;
    int64_t nhwc_ = 0;
    int64_t pad_top_ = 0;
    int64_t pad_bottom_ = 0;
    int64_t pad_left_ = 0;
    int64_t pad_right_ = 0;
};

class OpsMaxPool : public OpsPoolBase {
public:
    static const OpTraits TRAITS;
    OpsMaxPool(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsMaxPool_1 : public OpsNCHW2NHWC {
public:
    static const OpTraits TRAITS;
    OpsMaxPool_1(std::string name, AttrMap attrs, CompileContext& ctx);
    void prepare_content() override;
};

class OpsAvgPool : public OpsPoolBase {
public:
    static const OpTraits TRAITS;
    OpsAvgPool(std::string name, AttrMap attrs, CompileContext& ctx);
};

class OpsAvgPool_1 : public OpsNCHW2NHWC {
public:
    static const OpTraits TRAITS;
    OpsAvgPool_1(std::string name, AttrMap attrs, CompileContext& ctx);
    void prepare_content() override;
};

}  // namespace velkor::v100::ops
