#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "velkor/common/config.h"
#include "velkor/common/run_files.h"
#include "velkor/kit/drivecontract.h"

namespace velkor::kit::drivecontract {

namespace {

// Text the document writes as it is: printable ASCII without a quote or a backslash.
bool plain_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

// A number as the document writes it: its shortest digits by the document's own conversion,
// null where it is not finite.
void append_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    std::array<char, 64> digits;
    out.append(digits.data(), nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value));
}

// The text the document of the records dumps with an indent of 2, written directly: building
// the document first cost more than the rest of a small calibration's writing, and formatting
// each record through a pattern cost more than its two numbers. None when a text would need
// escaping, which the document then does.
std::optional<std::string> plain_document(const std::vector<ScaleRecord>& records) {
    if (records.empty()) return "[]\n";
    std::string out = "[\n";
    out.reserve(records.size() * 160);
    for (size_t i = 0; i < records.size(); ++i) {
        const ScaleRecord& r = records[i];
        const std::string_view format = v180::numkit::format_name(r.format);
        if (!plain_text(r.name) || !plain_text(format)) return std::nullopt;
        out += "  {\n    \"name\": \"";
        out += r.name;
        out += "\",\n    \"id\": ";
        std::array<char, 24> id;
        out.append(id.data(), std::to_chars(id.data(), id.data() + id.size(), r.id).ptr);
        out += ",\n    \"scale\": ";
        append_number(out, r.scale);
        out += ",\n    \"max\": ";
        append_number(out, r.max);
        out += ",\n    \"format\": \"";
        out += format;
        out += i + 1 < records.size() ? "\"\n  },\n" : "\"\n  }\n";
    }
    out += "]\n";
    return out;
}

}  // namespace

void write_scale_file(const std::string& path, const std::vector<ScaleRecord>& records) {
    std::optional<std::string> text = plain_document(records);
    if (!text) {
        nlohmann::ordered_json doc = nlohmann::ordered_json::array();
        for (const auto& r : records)
            doc.push_back({{"name", r.name}, {"id", r.id}, {"scale", r.scale}, {"max", r.max}, {"format", v180::numkit::format_name(r.format)}});
        text = doc.dump(2) + "\n";
    }
    write_file_atomic(output_place(config(), path, "SCALE_FILE"), *text);
}

}  // namespace velkor::kit::drivecontract
