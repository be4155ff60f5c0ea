// The calibration features file of the Q quantiser: one line per input tensor of a sample.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "velkor/common/error.h"
#include "velkor/common/run_files.h"
#include "velkor/v120/binpoint.h"

namespace velkor::v120::binpoint {

namespace {

// Line `line` (its end and surrounding blanks removed) into a tensor of `shape`: every value is
// followed by ",", and whatever follows the last "," is not read.
tf::Tensor parse_line(std::string_view line, const Shape& shape, const std::string& source, size_t line_no, size_t k) {
    const auto count = static_cast<int64_t>(std::count(line.begin(), line.end(), ','));
    tf::Tensor tensor(tf::DT_FLOAT, shape);
    if (count != tensor.num_elements()) {
        // A value after the last comma is the usual slip: a line written as values joined by commas.
        const std::string_view tail = trim_blanks(line.substr(line.rfind(',') + 1));
        const std::string unended = tail.empty() ? std::string() : shown(tail, {.most = 32});
        if (!tail.empty() && count + 1 == tensor.num_elements())
            error("{} line {}: {} values, but the last one ({}) has no comma after it; each value, the last one "
                  "too, ends with a comma", shown_path(source), line_no, count + 1, unended);
        error("{} line {}: {} value{} ended by a comma{}, but tensor {} of a sample has shape {} ({} values)", shown_path(source),
              line_no, count, count == 1 ? "" : "s", tail.empty() ? "" : fmt::format(" and {} after the last one, which is not read", unended),
              k, shape_text(shape), tensor.num_elements());
    }
    auto values = tensor.mutable_view<float>();
    for (int64_t i = 0; i < count; ++i) {
        const size_t comma = line.find(',');
        const std::string_view field = line.substr(0, comma);
        const auto value = v180::scalewise::parse_feature_value(field, tf::DT_FLOAT);
        if (!value)
            error("{} line {}: field {} {} is not a finite float32 number", shown_path(source), line_no, i + 1,
                  shown(trim_blanks(field)));
        values[static_cast<size_t>(i)] = *value;
        line.remove_prefix(comma + 1);
    }
    return tensor;
}

}  // namespace

Samples parse_features(std::string_view text, const std::string& source, const std::vector<Shape>& shapes) {
    if (shapes.empty()) bug("a calibration sample has at least one line");
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        lines.push_back(trim_blanks(text.substr(0, end)));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    if (lines.empty()) error("{} holds no calibration sample", shown_path(source));
    if (lines.size() % shapes.size() != 0)
        error("{} line {}: the last sample has {} of its {} lines", shown_path(source), lines.size(),
              lines.size() % shapes.size(), shapes.size());

    Samples samples;
    samples.reserve(lines.size() / shapes.size());
    size_t line_no = 0;
    for (std::span<const std::string_view> sample_lines : chunked_iterable(std::span<const std::string_view>(lines), shapes.size())) {
        Sample& sample = samples.emplace_back();
        sample.reserve(shapes.size());
        for (size_t k = 0; k < sample_lines.size(); ++k)
            sample.push_back(parse_line(sample_lines[k], shapes[k], source, ++line_no, k));
    }
    return samples;
}

Samples read_features(const std::string& fname, const std::vector<Shape>& shapes) {
    return parse_features(read_file_bytes(fname, features_file_bound(config())), fname, shapes);
}

}  // namespace velkor::v120::binpoint
