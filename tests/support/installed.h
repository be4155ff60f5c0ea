// This build installed by `cmake --install` into a prefix of its own, which is then moved: nothing
// the programs could have been given names the build tree or the place they were installed to.
#pragma once

#include <filesystem>
#include <string>

#include "support/cli.h"

namespace velkor::testing {

class InstalledPrefix {
public:
    enum class Strip { No, Yes };  // `cmake --install --strip`: the programs without debug information
    explicit InstalledPrefix(Strip strip = Strip::No);
    InstalledPrefix(const InstalledPrefix&) = delete;
    InstalledPrefix& operator=(const InstalledPrefix&) = delete;

    // What `cmake --install` printed when it failed; empty when the prefix is there.
    const std::string& failure() const { return failure_; }
    const std::filesystem::path& path() const { return prefix_; }
    std::filesystem::path program(const std::string& name) const;
    std::filesystem::path module(const std::string& name) const;

private:
    TempDir place_;
    std::filesystem::path prefix_;
    std::string failure_;
};

}  // namespace velkor::testing
