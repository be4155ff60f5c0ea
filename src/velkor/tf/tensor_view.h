// NumPy-style views of a Tensor's elements (xtensor adaptors over its bytes, no copy), for
// array work on tensor values. The tensor must outlive the view; the element type must match
// the dtype (uint16_t for DT_HALF bit patterns), else Bug.
#pragma once

#include <vector>

#include <xtensor/xadapt.hpp>

#include "velkor/tf/tensor.h"

namespace velkor::tf {

template <typename T>
auto xview(const Tensor& tensor) {
    const auto elements = tensor.view<T>();
    return xt::adapt(elements.data(), elements.size(), xt::no_ownership(),
                     std::vector<size_t>(tensor.shape().begin(), tensor.shape().end()));
}

template <typename T>
auto mutable_xview(Tensor& tensor) {
    const auto elements = tensor.mutable_view<T>();
    return xt::adapt(elements.data(), elements.size(), xt::no_ownership(),
                     std::vector<size_t>(tensor.shape().begin(), tensor.shape().end()));
}

}  // namespace velkor::tf
