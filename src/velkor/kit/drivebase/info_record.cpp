// The closing keys of the info record, which every driver writes alike.
#include <ctime>

#include <fmt/format.h>

#include "velkor/kit/drivebase.h"

namespace velkor::kit::drivebase {

namespace {

// "(YYYYMMDDhhmmss)", the year without padding.
std::string time_stamp(const std::tm& local) {
    return fmt::format("({}{:02}{:02}{:02}{:02}{:02})", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

void close_info_record(drivecontract::InfoRecord& info, const std::vector<std::string>& mcu_types,
                       const std::string& model_info, const std::tm& local) {
    const int64_t npu_size = info.get_int("cmd_content_len") + info.get_int("data_content_len") +
                             info.get_int("mcu_content_len") + info.get_int("tmp_content_len") +
                             info.get_int("weight_content_len");
    info.set("npu_size", npu_size);
    info.set("total_size", npu_size + info.get_int("data_in_len") + info.get_int("data_out_len"));
    info.set("mcu_types", mcu_types);
    const std::string stamp = time_stamp(local);
    info.set("model_info", model_info.empty() ? stamp : model_info + " " + stamp);
}

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

}  // namespace velkor::kit::drivebase
