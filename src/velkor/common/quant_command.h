// The `velkor quant` command a message gives the user, as a shell takes it.
#pragma once

#include <string>

#include "velkor/common/config.h"

namespace velkor {

// `word` as one word of a POSIX shell: as it stands when it holds only letters, digits and
// `_@%+=:,./-`, else in single quotes.
std::string shell_word(const std::string& word);

// The command that writes the scale file a compile of `cfg` reads: its configuration file (or
// "<config>" for one built in memory), its generation and its overrides, in the order given, so
// that following it literally calibrates the model the compile reads. A key's value that is
// never shown stands as "..."; a word that shown() would not show as it stands (long, escaped,
// key material) is shown as shown() shows it, and the command is then one to complete by hand.
std::string quant_command(const Config& cfg);

}  // namespace velkor
