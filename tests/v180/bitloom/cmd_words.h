// Reading back the words an encoder returned, and the quantisation the MAC worked examples share.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "velkor/v180/bitloom.h"
#include "velkor/v180/bitloom/op_cmd.h"

namespace velkor::v180::bitloom {

using Words = std::vector<uint32_t>;

// Command `i` of a result whose commands are all op-unit commands of 17 words.
inline Words command(const CmdResult& result, size_t i) {
    constexpr size_t n = OPCmd::OP_INS_NUM;
    EXPECT_EQ(result.words.size(), n * result.names.size());
    for (const auto& name : result.names) EXPECT_EQ(name, "op");
    return Words(result.words.begin() + static_cast<std::ptrdiff_t>(n * i),
                 result.words.begin() + static_cast<std::ptrdiff_t>(n * (i + 1)));
}

inline uint32_t field(const FieldTable& table, const Words& words, const char* name) {
    return CmdAssist::get_cmd_domain(table, name, words);
}

// `attrs` with every format int8 and the scales data 0.5, weight 0.25, out 1, bias 0.5: the
// quantisation of the conv2d, depthwise and fc worked examples.
inline CmdAttrs with_int8_example_quantisation(CmdAttrs attrs) {
    for (const CmdKey key : {CmdKey("data_format"), CmdKey("weight_format"), CmdKey("out_format"), CmdKey("bias_format")})
        attrs.set(key, Format::Int8);
    attrs.set("data_scale", 0.5);
    attrs.set("weight_scale", 0.25);
    attrs.set("out_scale", 1.0);
    attrs.set("bias_scale", 0.5);
    return attrs;
}

// `attrs` without a bias, in the three formats, with data scale 1/16 and weight scale 1/2: the
// requests of the MAC format tables.
inline CmdAttrs unbiased_in_formats(CmdAttrs attrs, Format data, Format weight, Format out) {
    attrs.erase("bias_value");
    attrs.erase("bias_scale");
    attrs.set("data_format", data);
    attrs.set("weight_format", weight);
    attrs.set("out_format", out);
    attrs.set("data_scale", 0.0625);
    attrs.set("weight_scale", 0.5);
    return attrs;
}

}  // namespace velkor::v180::bitloom
