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

// The README, whole.
std::string readme_text();
// The lines of the section of `markdown` under `heading`, up to the next heading of its level or
// above; empty when the section is not there.
std::vector<std::string> section_lines(const std::string& markdown, const std::string& heading);
// The blocks indented by four spaces of the section of the README under `heading`, each without
// the indentation, its lines ending in "\n".
std::vector<std::string> readme_indented_blocks(const std::string& heading);
// The body rows of the first table of the section of the README under `heading`, each row its
// cells with the spaces around them taken off and `\|` read as `|`.
std::vector<std::vector<std::string>> readme_table(const std::string& heading);

// A piece of markdown text: a code span (`between backticks`) or the text around spans.
struct TextPiece {
    bool code;
    std::string text;
};
std::vector<TextPiece> text_pieces(const std::string& text);

// The quick start's folder, where the README's examples name files.
inline constexpr const char* kReadmeDir = "/home/me/kws";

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
