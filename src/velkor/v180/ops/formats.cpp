#include <cmath>
#include <fstream>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/v180/ops.h"

namespace velkor::v180::ops {

std::string default_format() { return config().get_bool("DATA_COMPRESS_ENABLE") ? "int8" : "int16"; }

void update_format(const std::vector<OpsBase*>& ops) {
    const std::string format = default_format();
    for (OpsBase* op : ops) op->format = format;
}

int64_t element_size(const std::string& format) {
    if (format == "fp32") return numkit::F32_SIZE;
    return numkit::get_format_size(format);
}

std::vector<ScaleRecord> read_scale_file(const std::string& path) {
    const std::string text = read_file_bytes(path);
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw Error(fmt::format("[ERROR] SCALE_FILE {} is not JSON: {}", path, e.what()));
    }
    if (!doc.is_array()) throw Error(fmt::format("[ERROR] SCALE_FILE {} must hold a list of scale records", path));
    std::vector<ScaleRecord> records;
    for (const auto& item : doc) {
        try {
            ScaleRecord record;
            record.name = item.at("name").get<std::string>();
            record.id = item.value("id", int64_t{0});
            record.scale = item.at("scale").get<double>();
            record.max = item.value("max", 0.0);
            record.format = item.at("format").get<std::string>();
            if (!std::isfinite(record.scale) || record.scale < 0)
                throw Error(fmt::format("[ERROR] SCALE_FILE {}: scale of {} must be a non-negative number", path,
                                        record.name));
            if (record.format != "int8" && record.format != "int16" && record.format != "fp16")
                throw Error(fmt::format("[ERROR] SCALE_FILE {}: format {} of {} not supported", path, record.format,
                                        record.name));
            records.push_back(std::move(record));
        } catch (const nlohmann::json::exception& e) {
            throw Error(fmt::format("[ERROR] SCALE_FILE {}: malformed record {}: {}", path, item.dump(), e.what()));
        }
    }
    return records;
}

void write_scale_file(const std::string& path, const std::vector<ScaleRecord>& records) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (const auto& r : records)
        doc.push_back({{"name", r.name}, {"id", r.id}, {"scale", r.scale}, {"max", r.max}, {"format", r.format}});
    write_file_atomic(path, doc.dump(2) + "\n");
}

void apply_scale_records(const std::vector<OpsBase*>& ops, const std::vector<ScaleRecord>& records) {
    // The first record of a name is the one that counts.
    std::unordered_map<std::string_view, const ScaleRecord*> by_name;
    by_name.reserve(records.size());
    for (const auto& record : records) by_name.emplace(record.name, &record);
    for (OpsBase* op : ops) {
        const auto it = by_name.find(op->name());
        if (it == by_name.end()) continue;
        op->scale = it->second->scale;
        op->format = it->second->format;
    }
}

void settle_sizes(const std::vector<OpsBase*>& ops) {
    for (OpsBase* op : ops) {
        if (op->ref_mode != aliasbook::RefMode::NoRef || !op->shape() || op->type() == "Placeholder") continue;
        if (dynamic_cast<const OpsFormatConvert*>(op)) continue;
        const int64_t count = numkit::get_shape_num(*op->shape());
        if (op->format == "int8" && op->size() == count * numkit::F16_SIZE) op->set_size(count * numkit::INT8_SIZE);
    }
}

void quantise_constants(const std::vector<OpsBase*>& const_ops) {
    for (OpsBase* op : const_ops) {
        if (op->weights_processed() || (op->format != "int8" && op->format != "int16")) continue;
        VELKOR_ASSERT(op->value().has_value(), fmt::format("[BUG] constant {} has no value", op->name()));
        const int bits = op->format == "int8" ? 8 : 16;
        const auto quantised = numkit::float32_to_quant(*op->value(), require_scale(*op), bits);
        const int64_t count = static_cast<int64_t>(quantised.size());
        op->set_hard_value(quantised);
        op->set_size(count * numkit::get_format_size(op->format));
    }
}

double require_scale(const OpsBase& op) {
    if (!op.scale)
        throw Error(fmt::format("[ERROR] {} needs a scale: SCALE_FILE {} has no record named {}", op.name(),
                                config().get_string("SCALE_FILE"), op.name()));
    return *op.scale;
}

}  // namespace velkor::v180::ops
