#include <cmath>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/v180/ops.h"

namespace velkor::v180::ops {

Format default_format() { return config().get_bool("DATA_COMPRESS_ENABLE") ? Format::Int8 : Format::Int16; }

void update_format(const std::vector<OpsBase*>& ops) {
    const Format format = default_format();
    for (OpsBase* op : ops) op->format = format;
}

std::vector<ScaleRecord> read_scale_file(const std::string& path) {
    const std::string text = read_file_bytes(path);
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        error("SCALE_FILE {} is not JSON: {}", path, e.what());
    }
    if (!doc.is_array()) error("SCALE_FILE {} must hold a list of scale records", path);
    std::vector<ScaleRecord> records;
    for (const auto& item : doc) {
        try {
            ScaleRecord record;
            record.name = item.at("name").get<std::string>();
            record.id = item.value("id", int64_t{0});
            record.scale = item.at("scale").get<double>();
            record.max = item.value("max", 0.0);
            const std::string format = item.at("format").get<std::string>();
            if (!std::isfinite(record.scale) || record.scale < 0)
                error("SCALE_FILE {}: scale of {} must be a non-negative number", path, record.name);
            const std::optional<Format> parsed = numkit::parse_format(format);
            if (!parsed || parsed == Format::Fp32)
                error("SCALE_FILE {}: format {} of {} not supported", path, format, record.name);
            record.format = *parsed;
            records.push_back(std::move(record));
        } catch (const nlohmann::json::exception& e) {
            error("SCALE_FILE {}: malformed record {}: {}", path, item.dump(), e.what());
        }
    }
    return records;
}

void write_scale_file(const std::string& path, const std::vector<ScaleRecord>& records) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (const auto& r : records)
        doc.push_back({{"name", r.name}, {"id", r.id}, {"scale", r.scale}, {"max", r.max}, {"format", numkit::format_name(r.format)}});
    write_file_atomic(path, doc.dump(2) + "\n");
}

void apply_scale_records(const std::vector<OpsBase*>& ops, const std::vector<ScaleRecord>& records) {
    for (OpsBase* op : ops)
        for (const auto& record : records)
            if (record.name == op->name()) {
                op->scale = record.scale;
                op->format = record.format;
                break;
            }
}

void quantise_constants(const std::vector<OpsBase*>& const_ops) {
    for (OpsBase* op : const_ops) {
        if (op->weights_processed() || !numkit::is_integer(op->format)) continue;
        if (!op->value().has_value()) bug("constant {} has no value", op->name());
        const int bits = numkit::format_row(op->format).bits;
        const auto quantised = numkit::float32_to_quant(*op->value(), require_scale(*op), bits);
        const int64_t count = static_cast<int64_t>(quantised.size());
        op->set_hard_value(quantised);
        // An empty constant stores nothing, whatever its shape.
        op->set_size(op->format_bytes(count));
    }
}

double require_scale(const OpsBase& op) {
    if (!op.scale)
        error("{} needs a scale: SCALE_FILE {} has no record named {}", op.name(),
              config().get_string("SCALE_FILE"), op.name());
    return *op.scale;
}

}  // namespace velkor::v180::ops
