// Half-precision conversion of a whole array of any shape, for callers that hold their data
// as arrays. Kept apart from the module's header so that only they read the array library.
#pragma once

#include <algorithm>
#include <span>

#include <xtensor/xarray.hpp>

#include "velkor/v180/numkit.h"

namespace velkor::v180::numkit {

inline xt::xarray<uint16_t> float32_to_float16(const xt::xarray<double>& values) {
    const auto flat = float32_to_float16(std::span<const double>(values.data(), values.size()));
    xt::xarray<uint16_t> result = xt::xarray<uint16_t>::from_shape(values.shape());
    std::copy(flat.begin(), flat.end(), result.begin());
    return result;
}

}  // namespace velkor::v180::numkit
