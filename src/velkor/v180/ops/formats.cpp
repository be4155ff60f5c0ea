#include <cmath>
#include <fstream>
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/run_files.h"
#include "velkor/v180/ops.h"

namespace velkor::v180::ops {

Format default_format() { return config().get_bool("DATA_COMPRESS_ENABLE") ? Format::Int8 : Format::Int16; }

void update_format(const std::vector<OpsBase*>& ops) {
    const Format format = default_format();
    for (OpsBase* op : ops) op->format = format;
}

namespace {

// Scale records are flat; anything nested deeper is not one, and is refused while parsing.
constexpr int kMaxScaleFileDepth = 8;
// A bad record is quoted in a message up to this many characters.
constexpr size_t kQuoteLength = 60;

std::string quote_record(const nlohmann::json& item) {
    std::string text = item.dump();
    if (text.size() > kQuoteLength) text = text.substr(0, kQuoteLength) + "...";
    return text;
}

// How deep `text` nests arrays and objects (strings skipped), counted no further than `limit` + 1.
// A scan of its own: the parser's callback, which could count as it goes, walks every earlier
// record again at the end of each one, and a file of many records would cost their square.
int nesting_depth(std::string_view text, int limit) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size() && deepest <= limit; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::vector<ScaleRecord> read_scale_file(const std::string& path) {
    const std::string text = read_file_bytes(path, scale_file_bound());
    if (nesting_depth(text, kMaxScaleFileDepth) > kMaxScaleFileDepth)
        error("SCALE_FILE {} nests values more than {} deep", path, kMaxScaleFileDepth);
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        error("SCALE_FILE {} is not JSON: {}", path, e.what());
    }
    if (!doc.is_array()) error("SCALE_FILE {} must hold a list of scale records", path);
    std::vector<ScaleRecord> records;
    records.reserve(doc.size());
    // The first record of each name, found at once: a model of many ops has as many records.
    std::unordered_map<std::string, size_t> first_of;
    std::vector<bool> ids_given;  // a record need not carry an id
    const auto id_text = [&](const ScaleRecord& record, size_t index) {
        return ids_given[index] ? fmt::format("id {}", record.id) : std::string("no id");
    };
    for (size_t index = 0; index < doc.size(); ++index) {
        const auto& item = doc[index];
        const auto bad = [&](const std::string& why) {
            return Error(fmt::format("[ERROR] SCALE_FILE {}: record {} {}: {}", path, index, quote_record(item), why));
        };
        if (!item.is_object()) throw bad("not a record of name, id, scale, max and format");
        // Every field is checked for its type and range before it is converted.
        const auto field = [&](const char* key, bool required) -> const nlohmann::json* {
            const auto it = item.find(key);
            if (it == item.end()) {
                if (required) throw bad(fmt::format("\"{}\" is missing", key));
                return nullptr;
            }
            return &*it;
        };
        const auto text_field = [&](const char* key) {
            const nlohmann::json* value = field(key, true);
            if (!value->is_string()) throw bad(fmt::format("\"{}\" must be a text", key));
            return value->get<std::string>();
        };
        const auto number_field = [&](const char* key, bool required) {
            const nlohmann::json* value = field(key, required);
            if (!value) return 0.0;
            if (!value->is_number()) throw bad(fmt::format("\"{}\" must be a number", key));
            const double number = value->get<double>();
            if (!std::isfinite(number)) throw bad(fmt::format("\"{}\" must be finite", key));
            return number;
        };
        ScaleRecord record;
        record.name = text_field("name");
        ids_given.push_back(item.contains("id"));
        if (const nlohmann::json* id = field("id", false)) {
            if (id->is_number_unsigned() ? id->get<uint64_t>() > uint64_t{INT64_MAX} : !id->is_number_integer())
                throw bad("\"id\" must be a 64-bit integer");
            record.id = id->get<int64_t>();
        }
        record.scale = number_field("scale", true);
        record.max = number_field("max", false);
        const std::string format = text_field("format");
        if (record.scale < 0) error("SCALE_FILE {}: scale of {} must be a non-negative number", path, record.name);
        const std::optional<Format> parsed = numkit::parse_format(format);
        if (!parsed || parsed == Format::Fp32)
            error("SCALE_FILE {}: format {} of {} not supported", path, format, record.name);
        record.format = *parsed;
        // A tensor may be listed twice (an input is both a layer and a boundary), but two records
        // that disagree leave its scale to chance.
        if (const auto [seen, first] = first_of.emplace(record.name, records.size()); !first) {
            const ScaleRecord& other = records[seen->second];
            if (other.scale != record.scale || other.format != record.format)
                error("SCALE_FILE {}: record {} names {} ({}) with scale {} and format {}, but {} has another record "
                      "with scale {} and format {} ({})",
                      path, index, record.name, id_text(record, index), float_text(record.scale), record.format,
                      record.name, float_text(other.scale), other.format, id_text(other, seen->second));
        }
        records.push_back(std::move(record));
    }
    return records;
}

void apply_scale_records(const std::vector<OpsBase*>& ops, const std::vector<ScaleRecord>& records) {
    // The first record of a name is the one that counts.
    std::unordered_map<std::string_view, const ScaleRecord*> by_name;
    by_name.reserve(records.size());
    for (const auto& record : records) by_name.emplace(record.name, &record);
    for (OpsBase* op : ops) {
        auto it = by_name.find(op->name());
        // The outputs of a node ("split:1") are recorded under the node's name.
        if (const size_t port = op->name().find(':'); it == by_name.end() && port != std::string::npos)
            it = by_name.find(std::string_view(op->name()).substr(0, port));
        if (it == by_name.end()) continue;
        const ScaleRecord& record = *it->second;
        // Data are divided by their scale on the way in and multiplied on the way out:
        // a scale of 0 would compile to a model that outputs nothing but zeros.
        if (record.scale == 0 && op->type() != "Const" && record.format != Format::Fp16)
            error("SCALE_FILE {}: {} ({}) has scale 0; quantised data need a positive scale",
                  config().get_string("SCALE_FILE"), op->name(), op->type());
        op->scale = record.scale;
        op->format = record.format;
    }
}

void quantise_constants(const std::vector<OpsBase*>& const_ops) {
    for (OpsBase* op : const_ops) {
        if (op->weights_processed() || !numkit::is_integer(op->format)) continue;
        if (!op->value_count()) bug("constant {} has no value", op->name());
        v150::layerset::check_weight_values(*op, *op, "value");
        const int bits = numkit::format_row(op->format).bits;
        const double scale = require_scale(*op);
        std::optional<numkit::StoredCodes> quantised;
        op->visit_values([&](auto values) { quantised = numkit::quantise(values, scale, bits); });
        const auto count = static_cast<int64_t>(quantised->size());
        op->set_hard_value(std::move(*quantised));
        // An empty constant stores nothing, whatever its shape.
        op->set_size(op->format_bytes(count));
    }
}

double require_scale(const OpsBase& op) {
    if (!op.scale)
        error("{} needs a scale: {}", v150::layerset::named_tensor(op).name(),
              v150::layerset::scale_file_missing(op).value_or(
                  fmt::format("SCALE_FILE {} has no record named {}", config().get_string("SCALE_FILE"),
                              v150::layerset::named_tensor(op).name())));
    return *op.scale;
}

}  // namespace velkor::v180::ops
