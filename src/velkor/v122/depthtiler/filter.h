// The filter of a depthwise convolution as the tiles need it, whichever layout it is stored in.
#pragma once

#include <cstdint>
#include <string>

#include "velkor/common/types.h"

namespace velkor::v122::depthtiler {

struct DsFilter {
    int64_t f_h = 0;      // kernel rows
    int64_t f_w = 0;      // kernel columns
    int64_t channel = 0;  // input channels
    int64_t multi = 0;    // output channels per input channel
};

// "HWCM" reads all four from the filter; "CMHW" takes its channels from the input and its
// multiplier as the floor of the filter's first entry over them. Any other layout is refused.
DsFilter ds_filter(const Shape& in_shape, const Shape& w_shape, const std::string& w_format);

}  // namespace velkor::v122::depthtiler
