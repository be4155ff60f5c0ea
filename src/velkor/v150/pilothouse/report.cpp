// The op dump, the memory report and the image handed to the packers.
#include <iostream>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/kit/drivebase.h"
#include "velkor/v150/pilothouse.h"
#include "velkor/v150/pilothouse/cache_image_report.h"

namespace velkor::v150::pilothouse {

void OpsManager::ops_dump() const {
    std::cout << "-------------OPS-------------\n";
    for (const OpsBase* op : ops_) std::cout << op->str() << "\n";
    std::cout << fmt::format("total ops num:     {}\n", ops_.size());
    std::cout << fmt::format("total weights num: {}\n", get_weights_num());
    std::cout << fmt::format("total flops:       {}\n", get_costcount());
    std::cout << "-----------------------------" << std::endl;
}

void OpsManager::print_mem_info() const {
    pilothouse::print_mem_info(std::cout, _get_const_ops(ops_), other_ops(), config().get_int("WEIGHT_CACHE_SIZE"));
    std::cout << std::flush;
}

std::unique_ptr<pack::Parcel> OpsManager::pack_into_parcel() {
    pack::InfoRecord info = build_info_record(ops_, _get_const_ops(ops_), *memplan_, mcuslots_, pb_md5_,
                                              InfoSettings::from_config(config()), kit::drivebase::local_now());
    return make_parcel(std::move(info));
}

}  // namespace velkor::v150::pilothouse
