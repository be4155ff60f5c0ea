// Small value types shared by every module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor {

// Dimensions, outermost first; 4-D data is NHWC.
using Shape = std::vector<int64_t>;

// Ordered name -> shape, as INPUT_OPS lists the inputs.
using ShapeMap = std::vector<std::pair<std::string, Shape>>;

// Ordered name -> flat values, as INPUT_DATA lists the input samples.
using ArrayMap = std::vector<std::pair<std::string, std::vector<double>>>;

// Ordered name -> number, as the per-weight settings list their weights.
using NumberMap = std::vector<std::pair<std::string, double>>;

std::string shape_text(const Shape& shape);  // "[1, 49, 10, 1]"

// A real number in the shortest text that reads back to it, laid out as the host language
// of the reports writes floats: 1.0, 0.5, 1e-05, 1e+16, inf, nan.
std::string float_text(double value);

// `text` without the blanks (space, tab, line ends, vertical tab, form feed) at either end.
std::string_view trim_blanks(std::string_view text);

}  // namespace velkor
