// The bundled example: a small frozen graph and its scale records.
#pragma once

#include <filesystem>

#include "velkor/common/config.h"

namespace velkor::examples {

// Writes example_model.pb and scales.json into `dir`.
void write_example_model(const std::filesystem::path& dir);

// The configuration of examples/example.yaml for the files in `dir`, with no memory summary
// printed: the setting of in-process compiles of the example.
Config example_config(const std::filesystem::path& dir);

}  // namespace velkor::examples
