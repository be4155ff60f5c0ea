// The calibration features file: one sample of the first input per line.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "velkor/common/fileio.h"
#include "velkor/common/run_files.h"
#include "velkor/v180/scalewise.h"

namespace velkor::v180::scalewise {

namespace {

// A plain decimal ("-12.5", ".25", "3.") at the start of [p, end): at most 19 digits whose
// value as an integer fits in 53 bits, and at most 22 after the point. Both that integer and
// the power of ten are exact doubles, so one division, which IEEE rounds correctly, gives the
// double nearest the decimal: what from_chars gives, several times faster. Returns the end of
// the decimal, or null when what starts there is not one such decimal (left to from_chars).
const char* plain_decimal(const char* p, const char* end, double& value) {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const bool negative = p != end && *p == '-';
    p += negative;
    uint64_t digits = 0;
    const auto read_digits = [&] {
        const char* first = p;
        for (; p != end && static_cast<unsigned char>(*p - '0') < 10; ++p) digits = digits * 10 + static_cast<uint64_t>(*p - '0');
        return static_cast<int>(p - first);
    };
    const int before_point = read_digits();
    int after_point = 0;
    if (p != end && *p == '.') {
        ++p;
        after_point = read_digits();
    }
    // More than 19 digits may have wrapped `digits` around; they are left to from_chars.
    const int count = before_point + after_point;
    if (count == 0 || count > 19 || digits > (uint64_t{1} << 53) || after_point > 22) return nullptr;
    value = static_cast<double>(digits) / kPowers[after_point];
    if (negative) value = -value;
    return p;
}

}  // namespace

std::optional<double> parse_feature_value(std::string_view field, tf::DataType dtype) {
    field = trim_blanks(field);
    if (field.size() > 1 && field.front() == '+' && field[1] != '-' && field[1] != '+') field.remove_prefix(1);
    double value = 0;
    const char* last = field.data() + field.size();
    if (const char* stop = plain_decimal(field.data(), last, value); !stop || stop != last) {
        const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
        if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    }
    if (dtype == tf::DT_FLOAT) value = static_cast<float>(value);
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

namespace {

// The samples of a features file, taken a line at a time (without its line end).
class SampleLines {
public:
    SampleLines(const std::string& source, const Shape& shape, tf::DataType dtype)
        : source_(source), shape_(shape), dtype_(dtype), count_(tf::num_elements(shape)) {
        if (dtype != tf::DT_FLOAT && dtype != tf::DT_DOUBLE)
            error("{}: the calibrated input takes {}, not float32 or float64 samples", source,
                  tf::dtype_name(dtype));
    }

    void add(std::string_view text) {
        const size_t line_no = ++line_no_;
        const std::string_view line = trim_blanks(text);
        if (line.empty()) return;
        // One field more than the sample holds is a trailing column (a label, or nothing after a
        // final comma), never read.
        const auto fields = static_cast<int64_t>(std::count(line.begin(), line.end(), ',')) + 1;
        if (fields != count_ && fields != count_ + 1)
            error("{} line {}: {} fields, but a sample of shape {} holds {} values (one "
                  "more field, not read, may follow)",
                  source_, line_no, fields, shape_text(shape_), count_);
        // Each value goes straight into the sample, in the element type of the input.
        tf::Tensor sample(dtype_, shape_);
        const auto parse_into = [&](auto elements) {
            std::string_view rest = line;
            for (int64_t i = 0; i < count_; ++i) {
                // Most fields are plain decimals, read in one pass that also finds their comma.
                double plain = 0;
                const char* line_end = rest.data() + rest.size();
                if (const char* stop = plain_decimal(rest.data(), line_end, plain); stop && (stop == line_end || *stop == ',')) {
                    if (dtype_ == tf::DT_FLOAT) plain = static_cast<float>(plain);
                    elements[static_cast<size_t>(i)] = static_cast<typename decltype(elements)::value_type>(plain);
                    rest.remove_prefix(static_cast<size_t>(stop - rest.data()) + (stop != line_end));
                    continue;
                }
                const size_t comma = rest.find(',');
                const std::string_view field = rest.substr(0, comma);
                const auto value = parse_feature_value(field, dtype_);
                if (!value)
                    error("{} line {}: field {} \"{}\" is not a finite number", source_, line_no, i + 1,
                          trim_blanks(field));
                elements[static_cast<size_t>(i)] = static_cast<typename decltype(elements)::value_type>(*value);
                rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
            }
        };
        if (dtype_ == tf::DT_FLOAT) parse_into(sample.mutable_view<float>());
        else parse_into(sample.mutable_view<double>());
        samples_.emplace_back().push_back(std::move(sample));  // a list in braces would copy it
    }

    Samples finish() {
        if (samples_.empty()) error("{} holds no calibration sample", source_);
        return std::move(samples_);
    }

private:
    const std::string& source_;
    const Shape& shape_;
    tf::DataType dtype_;
    int64_t count_;
    size_t line_no_ = 0;
    Samples samples_;
};

}  // namespace

Samples parse_features(std::string_view text, const std::string& source, const Shape& shape, tf::DataType dtype) {
    SampleLines lines(source, shape, dtype);
    while (!text.empty()) {
        const size_t end = text.find('\n');
        lines.add(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines.finish();
}

Samples read_features(const std::string& fname, const Shape& shape, tf::DataType dtype) {
    // Read in pieces into one buffer, each line parsed as soon as it is whole: a copy of the
    // whole file would be as large as the samples, and its pages are faulted in only to be
    // read once.
    constexpr size_t kPiece = size_t{1} << 16;
    FileReader file(fname, features_file_bound(config()));
    SampleLines lines(fname, shape, dtype);
    std::vector<char> buffer(kPiece);
    size_t filled = 0;  // bytes in the buffer: the start of a line, and what follows it
    for (;;) {
        // A line longer than a piece grows the buffer.
        if (buffer.size() - filled < kPiece) buffer.resize(filled + kPiece);
        const size_t read = file.read(buffer.data() + filled, kPiece);
        // What the buffer held before holds no line break: only the new bytes are searched.
        size_t start = 0, from = filled;
        filled += read;
        const std::string_view text(buffer.data(), filled);
        for (size_t end; (end = text.find('\n', from)) != std::string_view::npos; start = from = end + 1)
            lines.add(text.substr(start, end - start));
        if (read == 0) {
            if (start < filled) lines.add(text.substr(start));
            break;
        }
        if (start > 0) {
            std::memmove(buffer.data(), buffer.data() + start, filled - start);
            filled -= start;
        }
    }
    return lines.finish();
}

}  // namespace velkor::v180::scalewise
