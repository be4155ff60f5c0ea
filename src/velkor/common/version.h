// The version text copied into every output.
#pragma once

namespace velkor {
inline constexpr const char* VERSION = VELKOR_VERSION;
}
