// The ops that write a model's results into the output region: a half-precision copy and a
// widening to float32.
#pragma once

#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

class OpsOutputBase : public OpsBase {
public:
    bool gen_shape() override;
    void prepare_content() override;
    int64_t get_weights_num() const override { return 0; }
    int64_t get_flops() const override { return 0; }

protected:
    OpsOutputBase(const OpTraits& traits, std::string name, AttrMap attrs, OpContext& ctx,
                  const char* class_text, Format out_format);
    // Source, destination and command addresses of the op's one command stream.
    int64_t source_addr() const;
    int64_t destination_addr() const;
    int64_t command_addr() const;

private:
    const char* class_text_;
    Format out_format_;
};

// Delivers the output in half precision, unchanged.
class OpsCopy : public OpsOutputBase {
public:
    static const OpTraits TRAITS;
    OpsCopy(std::string name, AttrMap attrs, OpContext& ctx);
    void write_op_cmd(const EncoderContext& ctx) override;
};

// Delivers the output widened to float32.
class OpsFp16ToFp32 : public OpsOutputBase {
public:
    static const OpTraits TRAITS;
    OpsFp16ToFp32(std::string name, AttrMap attrs, OpContext& ctx);
    void write_op_cmd(const EncoderContext& ctx) override;
};

}  // namespace velkor::v150::layerset
