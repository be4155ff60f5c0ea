#include "velkor/v122/compiler.h"

#include "velkor/common/config.h"
#include "velkor/common/fileio.h"
#include "velkor/v100/runwright.h"
#include "velkor/v100/session.h"
#include "velkor/v120/binpoint.h"
#include "velkor/v150/pilothouse.h"
#include "velkor/v180/runwright.h"

namespace velkor::v122::compiler {

void register_builtin_drivers() {
    // Each generation's driver registers here once it is part of the build.
    v180::runwright::register_driver();
    v150::pilothouse::register_driver();
    v100::runwright::register_driver();
}

// A road's outputs are all or nothing: they are put in place once the road has finished, and a
// road that fails leaves every file as it found it. Under the command line, which still checks
// its standard output, they are handed on to be put in place after that.
void run() {
    register_builtin_drivers();
    RunOutputs outputs;
    v100::session::Session session;
    session.run();
    session.close();
    outputs.commit();
}

void quant() {
    // Generation v120 calibrates fraction bits, not scales, and has no compile road to drive.
    RunOutputs outputs;
    if (config().get_string("GENERATION") == "v120") {
        v120::binpoint::quant();
        outputs.commit();
        return;
    }
    register_builtin_drivers();
    v100::session::Session session;
    session.quant();
    session.close();
    outputs.commit();
}

}  // namespace velkor::v122::compiler
