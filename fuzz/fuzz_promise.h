// What every harness checks: bad input may fail, but only the way the compiler promises, with
// an exception whose text starts "[ERROR] " (or "[BUG] " for a fault of the program). Any other
// exception, a crash, a hang or a sanitizer report is a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "velkor/common/error.h"

namespace velkor::fuzz {

template <typename F>
void run_guarded(F&& body) {
    try {
        body();
    } catch (const ProcessExit&) {
    } catch (const std::exception& e) {
        if (has_failure_prefix(e.what())) return;
        std::fprintf(stderr, "broken promise: %s\n", e.what());
        std::abort();
    }
}

// One scratch directory per fuzzing process, for harnesses whose target reads a file.
inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velkor-fuzz-XXXXXX").string();
        return std::filesystem::path(mkdtemp(tmpl.data()));
    }();
    return dir;
}

inline std::string write_scratch(const std::string& name, const uint8_t* data, size_t size) {
    const std::string path = (scratch_dir() / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

// Reports and messages go to standard output; the fuzzer's own lines go to standard error.
inline void quiet_stdout() { std::freopen("/dev/null", "w", stdout); }

}  // namespace velkor::fuzz
