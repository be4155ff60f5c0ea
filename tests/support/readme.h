// The README's own commands, run as a user would copy them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velkor::testing {

struct FencedBlock {
    std::string language;  // the word after the opening fence
    std::string text;
};

// The fenced blocks of the section of `markdown` under `heading` (a whole line, "## Title" or
// "### Title"), up to the next heading of its level or above, in order; empty when the section is
// not there.
std::vector<FencedBlock> markdown_blocks(const std::string& markdown, const std::string& heading);
// The same, of the README.
std::vector<FencedBlock> readme_blocks(const std::string& heading);
// The text of the blocks of `blocks` fenced as `language`, joined in order.
std::string joined_blocks(const std::vector<FencedBlock>& blocks, const std::string& language);

// Whether the system's openssl command-line tool is on the PATH.
bool have_openssl();

// The encrypted-model recipe of the README, run in `dir`: writes the plain graph model.pb (a
// half-precision graph, which the v150 road compiles without scale records), runs every shell
// block of "## Encrypted models" in order with bash, and writes encrypted.yaml: the section's
// configuration block with the graph's inputs and outputs. Returns what went wrong, or empty.
std::string prepare_encrypted_model(const std::filesystem::path& dir);

// The settings that make encrypted.yaml compile the plain model.pb instead.
inline constexpr const char* kPlainModelSettings = " --set MODEL_FILE=model.pb --set MODEL_ENCRYPTED=false";

}  // namespace velkor::testing
