// Reading op names by hand: the merged classes match their scopes character by character, as
// a regular expression over a long name would cost more than the match itself.
#pragma once

namespace velkor::v100::blendkit::names {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace velkor::v100::blendkit::names
