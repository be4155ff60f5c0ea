// The calibration features file: one sample of the first input per line.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "velkor/common/fileio.h"
#include "velkor/common/run_files.h"
#include "velkor/v180/scalewise.h"

namespace velkor::v180::scalewise {

namespace {

// 10^k and -10^k, for k up to 22: all exact doubles.
constexpr auto kPowers = [] {
    std::array<std::array<double, 23>, 2> powers{};
    double p = 1;
    for (size_t k = 0; k < 23; ++k, p *= 10) powers[0][k] = p, powers[1][k] = -p;
    return powers;
}();

// digits / 10^after_point, negated where asked. Both are exact doubles, so the one division,
// which IEEE rounds correctly, gives the double nearest the decimal: what from_chars gives. The
// sign goes into the divisor, which rounds alike either way: no branch on a sign that is as
// often one as the other.
[[gnu::always_inline]] inline double decimal_value(uint64_t digits, int after_point, bool negative) {
    return static_cast<double>(digits) / kPowers[negative][static_cast<size_t>(after_point)];
}

// A plain decimal ("-12.5", ".25", "3.") at the start of [p, end): at most 19 digits whose
// value as an integer fits in 53 bits, and at most 22 after the point. Returns the end of the
// decimal, or null when what starts there is not one such decimal (left to from_chars).
[[gnu::always_inline]] inline const char* plain_decimal(const char* p, const char* end, double& value) {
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
    value = decimal_value(digits, after_point, negative);
    return p;
}

// The field [p, end) when it is a plain decimal of at most eight characters after its sign,
// read from one eight-byte word without a loop: a loop over its digits ends at a place no
// branch predicts. `readable`: where the bytes that may be read end. False where the field is
// not one such decimal, or the word would reach past `readable`.
[[gnu::always_inline]] inline bool short_decimal(const char* p, const char* end, const char* readable, double& value) {
    if constexpr (std::endian::native != std::endian::little) return false;
    const bool negative = p != end && *p == '-';
    p += negative;
    if (end - p < 1 || end - p > 8 || readable - p < 8) return false;
    const auto length = static_cast<int>(end - p);
    constexpr uint64_t kHigh = 0x8080808080808080u, kLow = 0x7F7F7F7F7F7F7F7Fu;
    uint64_t bytes = 0;
    std::memcpy(&bytes, p, 8);
    // Byte by byte, with no borrow or carry from one byte into the next: from '0' up, below
    // '9' + 1, and ASCII.
    const uint64_t from_zero = (bytes | kHigh) - 0x3030303030303030u;
    const uint64_t past_nine = (bytes & kLow) + 0x4646464646464646u;
    const uint64_t digit = from_zero & ~past_nine & ~bytes & kHigh;
    const uint64_t field = length == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * length)) - 1;
    // At most one byte of the field is not a digit, and that one is the point.
    const uint64_t others = ~digit & kHigh & field;
    if (others & (others - 1)) return false;
    const int point = others ? std::countr_zero(others) / 8 : length;
    if (point < length && p[point] != '.') return false;
    const int count = length - (point < length);
    if (count == 0) return false;
    // The digits after the point move down over it, then all of them up to the top bytes, behind
    // zeros; pairs, fours and all eight are combined, the first byte the most significant digit.
    const uint64_t below = point == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * point)) - 1;
    const uint64_t values = from_zero & kLow;
    uint64_t v = ((values & below) | ((values >> 8) & ~below)) << (8 * (8 - count));
    v = v * 10 + (v >> 8);
    v = ((v & 0x000000FF000000FFu) * (100 + (uint64_t{1000000} << 32)) +
         ((v >> 16) & 0x000000FF000000FFu) * (1 + (uint64_t{10000} << 32))) >> 32;
    value = decimal_value(v, point < length ? length - 1 - point : 0, negative);
    return true;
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
            error("{}: the calibrated input takes {}, not float32 or float64 samples", shown_path(source),
                  tf::dtype_name(dtype));
    }

    void add(std::string_view text) {
        const size_t line_no = ++line_no_;
        const std::string_view line = trim_blanks(text);
        if (line.empty()) return;
        // Where each field ends, found ahead of reading any: reading a field then waits for no
        // other, and the fields are counted in the same pass.
        // One field more than the sample holds is a trailing column (a label, or nothing after a
        // final comma), never read.
        const auto fields = static_cast<int64_t>(find_commas(line));
        if (fields != count_ && fields != count_ + 1)
            error("{} line {}: {} fields, but a sample of shape {} holds {} values (one "
                  "more field, not read, may follow)",
                  shown_path(source_), line_no, fields, shape_text(shape_), count_);
        // Each value goes straight into the sample, in the element type of the input.
        tf::Tensor sample(dtype_, shape_);
        const auto parse_into = [&](auto elements) {
            const char* line_end = line.data() + line.size();
            size_t begin = 0;
            for (int64_t i = 0; i < count_; ++i) {
                const size_t end = ends_[static_cast<size_t>(i)];
                // Most fields are plain decimals.
                double plain = 0;
                const char* field_end = line.data() + end;
                if (short_decimal(line.data() + begin, field_end, line_end, plain) ||
                    plain_decimal(line.data() + begin, field_end, plain) == field_end) {
                    if (dtype_ == tf::DT_FLOAT) plain = static_cast<float>(plain);
                    elements[static_cast<size_t>(i)] = static_cast<typename decltype(elements)::value_type>(plain);
                } else {
                    const std::string_view field = line.substr(begin, end - begin);
                    const auto value = parse_feature_value(field, dtype_);
                    if (!value)
                        error("{} line {}: field {} {} is not a finite number", shown_path(source_), line_no, i + 1,
                              shown(trim_blanks(field)));
                    elements[static_cast<size_t>(i)] = static_cast<typename decltype(elements)::value_type>(*value);
                }
                begin = end + 1;
            }
        };
        if (dtype_ == tf::DT_FLOAT) parse_into(sample.mutable_view<float>());
        else parse_into(sample.mutable_view<double>());
        samples_.emplace_back().push_back(std::move(sample));  // a list in braces would copy it
    }

    Samples finish() {
        if (samples_.empty()) error("{} holds no calibration sample", shown_path(source_));
        return std::move(samples_);
    }

private:
    const std::string& source_;
    const Shape& shape_;
    tf::DataType dtype_;
    int64_t count_;
    size_t line_no_ = 0;
    Samples samples_;
    // The ends of the fields of the line being read; grown, never shrunk.
    std::vector<size_t> ends_;

    // The number of fields of `line`, and the end of each (its commas, then its end) into ends_.
    // A line of more fields than a sample and a trailing column is refused for their number
    // alone: past those, fields are only counted, so a long line costs no memory of its length.
    size_t find_commas(std::string_view line) {
        const size_t keep = static_cast<size_t>(count_) + 1;
        // Slack: a word writes up to eight ends (two before it knows how many it holds) while no
        // more than `keep` are found, and the last bytes up to seven and the line's end.
        const size_t slots = std::min(line.size(), keep) + 9;
        if (ends_.size() < slots) ends_.resize(slots);
        size_t found = 0, i = 0;
        if constexpr (std::endian::native == std::endian::little) {
            for (; i + 8 <= line.size() && found <= keep; i += 8) {
                uint64_t bytes = 0;
                std::memcpy(&bytes, line.data() + i, 8);
                // 0x80 in each byte that is a comma, exactly: no carry crosses a byte.
                const uint64_t x = bytes ^ 0x2C2C2C2C2C2C2C2Cu;
                uint64_t commas = ~(((x & 0x7F7F7F7F7F7F7F7Fu) + 0x7F7F7F7F7F7F7F7Fu) | x | 0x7F7F7F7F7F7F7F7Fu);
                // One bit per comma byte, summed by a multiply (no popcount instruction in the
                // base instruction set).
                const auto count = static_cast<size_t>(((commas >> 7) * 0x0101010101010101u) >> 56);
                // Fields are mostly longer than four bytes: two ends per word, without a branch.
                ends_[found] = i + static_cast<size_t>(std::countr_zero(commas)) / 8;
                commas &= commas - 1;
                ends_[found + 1] = i + static_cast<size_t>(std::countr_zero(commas)) / 8;
                commas &= commas - 1;
                for (size_t k = found + 2; commas; ++k, commas &= commas - 1)
                    ends_[k] = i + static_cast<size_t>(std::countr_zero(commas)) / 8;
                found += count;
            }
        }
        for (; i < line.size() && found <= keep; ++i)
            if (line[i] == ',') ends_[found++] = i;
        if (found > keep) return found + static_cast<size_t>(std::count(line.begin() + static_cast<std::ptrdiff_t>(i), line.end(), ',')) + 1;
        ends_[found++] = line.size();
        return found;
    }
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
    // read once. A file smaller than a piece is read in one, into a buffer of its size.
    FileReader file(fname, features_file_bound(config()));
    const size_t piece = static_cast<size_t>(std::clamp<uint64_t>(file.stated_size() + 1, 4096, uint64_t{1} << 16));
    SampleLines lines(fname, shape, dtype);
    std::vector<char> buffer(piece);
    size_t filled = 0;  // bytes in the buffer: the start of a line, and what follows it
    for (;;) {
        // A line longer than a piece grows the buffer.
        if (buffer.size() - filled < piece) buffer.resize(filled + piece);
        const size_t read = file.read(buffer.data() + filled, piece);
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
