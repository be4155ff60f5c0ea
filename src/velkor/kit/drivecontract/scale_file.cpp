#include <nlohmann/json.hpp>

#include "velkor/common/config.h"
#include "velkor/common/run_files.h"
#include "velkor/kit/drivecontract.h"

namespace velkor::kit::drivecontract {

void write_scale_file(const std::string& path, const std::vector<ScaleRecord>& records) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::array();
    for (const auto& r : records)
        doc.push_back({{"name", r.name}, {"id", r.id}, {"scale", r.scale}, {"max", r.max}, {"format", v180::numkit::format_name(r.format)}});
    check_output_path(config(), path, "SCALE_FILE");
    write_file_atomic(path, doc.dump(2) + "\n");
}

}  // namespace velkor::kit::drivecontract
