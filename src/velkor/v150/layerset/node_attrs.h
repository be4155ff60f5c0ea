// Reading an op's node attributes. Every family reads them here, so a missing or mistyped
// attribute stops the compile the same way wherever it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velkor/v150/layerset/ops_base.h"

namespace velkor::v150::layerset {

// Attribute `key` of the op's node. A node without it takes `fallback` (TensorFlow's default)
// when there is one; otherwise, and for a value of another kind, an "[ERROR] " naming the op
// and the attribute stops the compile.
int64_t attr_int(const OpsBase& op, const char* key, std::optional<int64_t> fallback = std::nullopt);
std::vector<int64_t> attr_ints(const OpsBase& op, const char* key, std::optional<std::vector<int64_t>> fallback);
bool attr_bool(const OpsBase& op, const char* key, std::optional<bool> fallback = std::nullopt);
std::string attr_text(const OpsBase& op, const char* key, std::optional<std::string> fallback = std::nullopt);

}  // namespace velkor::v150::layerset
