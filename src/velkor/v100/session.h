// A compile from start to output file: starts the progress indicator, owns one compile
// driver, runs its road and hands the result to the configured packer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "velkor/kit/drivecontract.h"
#include "velkor/v150/pack.h"

namespace velkor::v100::session {

using kit::drivecontract::CompileDriver;

class Session {
public:
    using PackerFactory = std::function<std::unique_ptr<v150::pack::Pack>(const std::string&)>;

    // The driver of the configured GENERATION and the packers of PackFactory.
    Session();
    // A given driver maker and packer factory (tests, other front ends).
    Session(std::function<std::unique_ptr<CompileDriver>()> make_driver, PackerFactory packers);
    Session(Session&&) = default;
    Session& operator=(Session&&) = default;
    // The driver, which holds every op and the graph, is left to the process's exit where the
    // process ends with this job (exits_after_job).
    ~Session();

    // The compile road; on failure prints the error and "Error! Now Exit..." and ends the
    // process with status 1 (by throwing ProcessExit). "Compile OK." is said by close().
    void run();
    // The calibration road; writes the scale records to SCALE_FILE (atomically) and returns
    // them; close() says where. Failures reported like run().
    std::vector<v180::numkit::ScaleRecord> quant();
    // Closes the driver and stops the indicator; after a road that succeeded, says so as the
    // run's last line (RunOutputs::say_last): once its files are in place, or last of all on
    // the command line.
    void close();

    // Scoped use: enter makes a fresh driver; exit closes like close().
    void enter();
    void exit_scope();

    CompileDriver& driver() { return *manager_; }

private:
    [[noreturn]] void fail(const std::string& message);

    std::function<std::unique_ptr<CompileDriver>()> make_driver_;
    PackerFactory packers_;
    std::unique_ptr<CompileDriver> manager_;
    std::string success_;  // the line of the road that succeeded, until close()
};

}  // namespace velkor::v100::session
