// The bundled example: a small frozen graph and its scale records.
#pragma once

#include <filesystem>

namespace velkor::examples {

// Writes example_model.pb and scales.json into `dir`.
void write_example_model(const std::filesystem::path& dir);

}  // namespace velkor::examples
