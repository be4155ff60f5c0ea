// The encoder context a compile would build from the configuration in force.
#pragma once

#include "velkor/common/config.h"
#include "velkor/v180/bitloom.h"

namespace velkor::testing {

inline v180::bitloom::EncoderContext encoders() { return v180::bitloom::EncoderContext::from_config(config()); }

}  // namespace velkor::testing
