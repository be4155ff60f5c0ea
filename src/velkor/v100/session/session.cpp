#include "velkor/v100/session.h"

#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/v100/dotline.h"

namespace velkor::v100::session {

using dotline::SubInfo;

Session::Session()
    : Session([] { return make_driver(config().get_string("GENERATION")); },
              [](const std::string& kind) { return v150::pack::PackFactory::get_packager(kind); }) {}

Session::Session(std::function<std::unique_ptr<CompileDriver>()> make_driver, PackerFactory packers)
    : make_driver_(std::move(make_driver)), packers_(std::move(packers)) {
    SubInfo::set_and_start_info(SubInfo::CONTINUE, ".");
    manager_ = make_driver_();
}

void Session::enter() {
    SubInfo::set_and_start_info(SubInfo::CONTINUE, ".");
    manager_ = make_driver_();
}

void Session::close() {
    manager_->close();
    SubInfo::stop_print_info();
    SubInfo::exit();
}

void Session::exit_scope() { close(); }

void Session::fail(const std::string& message) {
    std::cout << message << "\n";
    std::cout << "Error! Now Exit..." << std::endl;
    manager_->close();
    throw ProcessExit{1};
}

namespace {

// A compile never writes over a file it reads: the output would destroy its own input.
void check_output_path(const Config& cfg) {
    const std::string output = cfg.get_path("OUTPUT_FILE");
    const std::pair<std::string, std::string> inputs[] = {
        {"MODEL_FILE", cfg.get_path("MODEL_FILE")},
        {"SCALE_FILE", cfg.get_path("SCALE_FILE")},
        {"the configuration file", cfg.source_file()},
    };
    for (const auto& [what, path] : inputs)
        if (!path.empty() && same_file(output, path))
            throw Error(fmt::format("[ERROR] OUTPUT_FILE {} is {} {}: the compile would overwrite its own input", output,
                                    what, path));
}

}  // namespace

void Session::run() {
    try {
        const Config& cfg = config();
        check_output_path(cfg);
        // The driver reads INPUT_OPS and OUTPUT_OPS itself; it takes the input data.
        manager_->process_ops(cfg.get_array_map("INPUT_DATA"));
        const auto parcel = manager_->pack_into_parcel();
        const std::string& kind = cfg.get_string("OUTPUT_TYPE");
        const auto packager = packers_(kind);
        if (!packager) throw Error("[ERROR] OUTPUT_TYPE " + kind + " names no packer (raw or c_code)");
        packager->package(*parcel);
        std::cout << "Compile OK." << std::endl;
    } catch (const ProcessExit&) {
        throw;
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

std::vector<v180::numkit::ScaleRecord> Session::quant() {
    try {
        return manager_->quant_ops(config().get_array_map("INPUT_DATA"));
    } catch (const ProcessExit&) {
        throw;
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

}  // namespace velkor::v100::session
