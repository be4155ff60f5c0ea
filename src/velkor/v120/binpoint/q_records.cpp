// Q records: fraction bits from a bound, lookups, the update, and the JSON file.
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "velkor/common/error.h"
#include "velkor/common/run_files.h"
#include "velkor/v120/binpoint.h"

namespace velkor::v120::binpoint {

int64_t get_bits_Q(double abs_max, int bits) {
    if (bits != 8 && bits != 16) bug("bits {} error", bits);
    if (abs_max == 0) return bits == 8 ? 7 : 15;
    // 128 and 32768, not 127 and 32767; the result is not clamped.
    const double int_max_val = static_cast<double>(int64_t{1} << (bits - 1));
    const double Q = std::floor(std::log2(int_max_val / abs_max));
    if (!std::isfinite(Q)) error<ValueError>("no fraction bits fit the maximum {}", float_text(abs_max));
    return static_cast<int64_t>(Q);
}

QRecord& get_info_by_name(const std::string& name, QList& q_list) {
    for (QRecord& record : q_list)
        if (record.name == name) return record;
    error("no Q record is named {}", name);
}

QRecord& get_info_by_id(int64_t id_, QList& Q_list) {
    for (QRecord& record : Q_list)
        if (record.id == id_) return record;
    error("no Q record has id {}", id_);
}

bool update_q(QRecord& info, int64_t q_min) {
    if (info.Q == q_min) return false;
    info.Q = q_min;
    return true;
}

void write_q_file(const std::string& path, const QList& records) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (const QRecord& r : records)
        doc.push_back({{"name", r.name}, {"Q", r.Q}, {"max", r.max}, {"bits", r.bits}, {"id", r.id}});
    write_file_atomic(output_place(config(), path, "SCALE_FILE"), doc.dump(2) + "\n");
}

}  // namespace velkor::v120::binpoint
