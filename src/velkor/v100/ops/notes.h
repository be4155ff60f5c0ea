// The notes the operator reports show users beside a type: what must be known at compile time
// and what runs well. Several classes share one text.
#pragma once

#include <string_view>

namespace velkor::v100::ops::notes {

// The value of the second argument (the weights) must be known at compile time.
constexpr std::string_view WEIGHT_KNOWN = "第2个参数（权重）数值必须编译时确定";
// Only computation at compile time is supported.
constexpr std::string_view COMPILE_TIME_ONLY = "只支持编译时计算";
// The dimension information must be known at compile time.
constexpr std::string_view DIMS_KNOWN = "维度信息必须编译时确定";
constexpr std::string_view CONV2D =
    "第2个参数（权重）数值必须编译时确定\n数据格式为NCHW时计算效率更高\n卷积核H<=11，W<=11，H和W相等且是奇数时效率较高，stride<=63";
// NCHW data runs faster; stride at most 63.
constexpr std::string_view POOL = "数据格式为NCHW时计算效率更高\nstride<=63";
// The value of the second argument must be known at compile time.
constexpr std::string_view SECOND_KNOWN = "第2个参数数值必须编译时确定";
// The values of the second and third arguments must be known at compile time.
constexpr std::string_view SECOND_THIRD_KNOWN = "第2第3个参数数值必须编译时确定";
constexpr std::string_view DEPTHWISE =
    "第2个参数（权重）数值必须编译时确定\n只支持数据格式为NCHW\n卷积核H<=11，W<=11，H和W相等且是奇数时效率较高，stride<=63";
constexpr std::string_view BACKPROP_INPUT =
    "第1第2个参数数值必须编译时确定\n只支持数据格式为NCHW\n卷积核H<=11，W<=11，H和W相等且是奇数时效率较高，stride<=63";

}  // namespace velkor::v100::ops::notes
