#include "support/installed.h"

#include <cstdlib>

#include <fmt/format.h>

#include "velkor/common/fileio.h"

namespace velkor::testing {

namespace fs = std::filesystem;

InstalledPrefix::InstalledPrefix(Strip strip) : prefix_(place_ / "velkor") {
    const TempDir staging;
    const fs::path first = staging / "velkor";
    const fs::path log = staging / "install.log";
    const std::string command =
        fmt::format("timeout 300 '{}' --install '{}' --prefix '{}'{} >'{}' 2>&1", VELKOR_CMAKE_COMMAND, VELKOR_BINARY_DIR,
                    first.string(), strip == Strip::Yes ? " --strip" : "", log.string());
    if (std::system(command.c_str()) != 0) {
        failure_ = "cmake --install failed:\n" + read_file_bytes(log.string());
        return;
    }
    fs::rename(first, prefix_);
}

fs::path InstalledPrefix::program(const std::string& name) const { return prefix_ / VELKOR_BIN_INSTALL_DIR / name; }
fs::path InstalledPrefix::module(const std::string& name) const { return prefix_ / VELKOR_MODULE_INSTALL_DIR / name; }

}  // namespace velkor::testing
