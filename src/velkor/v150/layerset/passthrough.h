// Pass-through ops: an op that stands for its single data input under another name.
#pragma once

#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

// Makes the op an alias of its first input through the reference manager; no command, no
// weights, no FLOPs.
class OpsRefSkipBase : public OpsBase {
public:
    OpsRefSkipBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx)
        : OpsBase(traits, std::move(name), std::move(attrs), ctx) {}
    bool gen_shape() override;
    void prepare_content() override {}
    void write_op_cmd(const EncoderContext&) override {}
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override { return 0; }
};

class OpsIdentity : public OpsRefSkipBase {
public:
    static const OpTraits TRAITS;
    OpsIdentity(std::string name, AttrMap attrs, OpContext& ctx);
};

}  // namespace velkor::v150::layerset
