#include "velkor/v100/session.h"

#include <initializer_list>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "velkor/common/config.h"
#include "velkor/common/error.h"
#include "velkor/common/fileio.h"
#include "velkor/common/heap.h"
#include "velkor/common/run_files.h"
#include "velkor/v100/dotline.h"
#include "velkor/kit/drivecontract.h"
#include "velkor/v150/pack.h"

namespace velkor::v100::session {

using dotline::SubInfo;

Session::Session()
    : Session([] { return kit::drivecontract::make_driver(config().get_string("GENERATION"), &config()); },
              [](const std::string& kind) { return v150::pack::PackFactory::get_packager(kind); }) {}

Session::Session(std::function<std::unique_ptr<CompileDriver>()> make_driver, PackerFactory packers)
    : make_driver_(std::move(make_driver)), packers_(std::move(packers)) {
    SubInfo::set_and_start_info(SubInfo::CONTINUE, ".");
    manager_ = make_driver_();
}

Session::~Session() { leave_to_exit(std::move(manager_)); }

void Session::enter() {
    SubInfo::set_and_start_info(SubInfo::CONTINUE, ".");
    manager_ = make_driver_();
}

void Session::close() {
    manager_->close();
    if (success_.empty()) {
        SubInfo::stop_print_info();
        SubInfo::exit();
        return;
    }
    // The dots end first, their row closed only where they left it open: the success line, with
    // the line break that closes the session's output, is then the run's last word, said in one
    // piece as its files are put in place, so that no other write can follow it.
    SubInfo::shutdown();
    RunOutputs::say_last(std::exchange(success_, std::string()) + "\n\n");
}

void Session::exit_scope() { close(); }

void Session::fail(const std::string& message) {
    // No progress dot may come between the two lines.
    SubInfo::shutdown();
    std::cout << failure_text(message) << "\n";
    std::cout << "Error! Now Exit..." << std::endl;
    manager_->close();
    throw ProcessExit{1};
}

void Session::run() {
    // Where memory ran out, should it.
    const char* step = "checking the outputs";
    try {
        const Config& cfg = config();
        // A road never writes over a file it reads, nor into a device, nor where another of its
        // outputs goes: checked before anything runs, so nothing is written either.
        output_path(cfg, "OUTPUT_FILE");
        // The driver reads INPUT_OPS and OUTPUT_OPS itself; it takes the input data.
        step = "compiling the model";
        manager_->process_ops(cfg.get_array_map("INPUT_DATA"));
        step = "writing OUTPUT_FILE";
        const auto parcel = manager_->pack_into_parcel();
        const std::string& kind = cfg.get_string("OUTPUT_TYPE");
        const auto packager = packers_(kind);
        if (!packager) error("OUTPUT_TYPE {} names no packer (raw or c_code)", kind);
        packager->package(*parcel);
        success_ = "Compile OK.";
    } catch (const ProcessExit&) {
        throw;
    } catch (const std::exception& e) {
        fail(failure_text(e, step));
    }
}

std::vector<v180::numkit::ScaleRecord> Session::quant() {
    const char* step = "checking the outputs";
    try {
        const std::string path = output_path(config(), "SCALE_FILE");
        step = "calibrating";
        auto records = manager_->quant_ops(config().get_array_map("INPUT_DATA"));
        step = "writing SCALE_FILE";
        kit::drivecontract::write_scale_file(path, records);
        success_ = fmt::format("Scale records of {} tensors written to {}", records.size(), shown_path(path));
        return records;
    } catch (const ProcessExit&) {
        throw;
    } catch (const std::exception& e) {
        fail(failure_text(e, step));
    }
}

}  // namespace velkor::v100::session
