#include "support/readme.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/ramp.h"
#include "velkor/tf/graph_builder.h"

namespace velkor::testing {

namespace {

constexpr const char* kEncryptedModels = "## Encrypted models";

}  // namespace

std::vector<FencedBlock> markdown_blocks(const std::string& markdown, const std::string& heading) {
    std::vector<FencedBlock> blocks;
    const size_t level = heading.find(' ');
    bool inside = false;
    FencedBlock* open = nullptr;
    std::istringstream in(markdown);
    for (std::string line; std::getline(in, line);) {
        const size_t hashes = line.find_first_not_of('#');
        if (!open && hashes > 0 && hashes != std::string::npos && line[hashes] == ' ') {
            if (inside && hashes <= level) break;
            if (!inside) inside = line == heading;
            if (line == heading) continue;
        }
        if (!inside) continue;
        if (line.starts_with("```")) {
            if (open) {
                open = nullptr;
            } else {
                blocks.push_back({line.substr(3), ""});
                open = &blocks.back();
            }
        } else if (open) {
            open->text += line + "\n";
        }
    }
    return blocks;
}

std::string readme_text() {
    std::ifstream in(std::filesystem::path(VELKOR_SOURCE_DIR) / "README.md");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<FencedBlock> readme_blocks(const std::string& heading) { return markdown_blocks(readme_text(), heading); }

std::vector<std::string> section_lines(const std::string& markdown, const std::string& heading) {
    std::vector<std::string> lines;
    const size_t level = heading.find(' ');
    bool inside = false, fenced = false;
    std::istringstream in(markdown);
    for (std::string line; std::getline(in, line);) {
        const size_t hashes = line.find_first_not_of('#');
        if (!fenced && hashes > 0 && hashes != std::string::npos && line[hashes] == ' ') {
            if (inside && hashes <= level) break;
            if (line == heading) {
                inside = true;
                continue;
            }
        }
        if (line.starts_with("```")) fenced = !fenced;
        if (inside) lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> readme_indented_blocks(const std::string& heading) {
    std::vector<std::string> blocks;
    std::string block;
    for (const std::string& line : section_lines(readme_text(), heading)) {
        if (line.starts_with("    ")) {
            block += line.substr(4) + "\n";
        } else if (!block.empty()) {
            blocks.push_back(block);
            block.clear();
        }
    }
    if (!block.empty()) blocks.push_back(block);
    return blocks;
}

std::vector<std::vector<std::string>> readme_table(const std::string& heading) {
    std::vector<std::vector<std::string>> rows;
    bool header = true;
    for (const std::string& line : section_lines(readme_text(), heading)) {
        if (!line.starts_with("|")) {
            if (!rows.empty() || !header) break;
            continue;
        }
        if (header) {  // the header row, then the row of dashes
            header = line.find("---") == std::string::npos;
            continue;
        }
        std::vector<std::string> cells;
        std::string cell;
        for (size_t i = 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
                cell += '|';
                ++i;
            } else if (line[i] == '|') {
                const size_t first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
                cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
                cell.clear();
            } else {
                cell += line[i];
            }
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

std::vector<TextPiece> text_pieces(const std::string& text) {
    std::vector<TextPiece> pieces;
    bool code = false;
    size_t start = 0;
    for (size_t at = text.find('`'); at != std::string::npos; at = text.find('`', start)) {
        if (at > start || code) pieces.push_back({code, text.substr(start, at - start)});
        code = !code;
        start = at + 1;
    }
    if (start < text.size()) pieces.push_back({code, text.substr(start)});
    return pieces;
}

std::string joined_blocks(const std::vector<FencedBlock>& blocks, const std::string& language) {
    std::string joined;
    for (const FencedBlock& block : blocks)
        if (block.language == language) joined += block.text;
    return joined;
}

bool have_openssl() { return std::system("command -v openssl >/dev/null 2>&1") == 0; }

std::string prepare_encrypted_model(const std::filesystem::path& dir) {
    tf::GraphBuilder b;
    auto x = b.placeholder("x", tf::DT_FLOAT, Shape{1, 4, 4, 8});
    auto c = b.constant("c", tf::DT_FLOAT, {8}, ramp(8, 8, 0.25));
    b.op("Relu", "relu", {x}).attr("T", tf::DT_FLOAT);
    b.op("Mul", "y", {"relu", c}).attr("T", tf::DT_FLOAT);
    b.write((dir / "model.pb").string());

    std::string config;
    int shell_blocks = 0;
    for (const FencedBlock& block : readme_blocks(kEncryptedModels)) {
        if (block.language == "yaml") config += block.text;
        if (block.language != "sh") continue;
        ++shell_blocks;
        const auto script = dir / fmt::format("recipe{}.sh", shell_blocks);
        std::ofstream(script) << block.text;
        const std::string command =
            fmt::format("cd '{}' && timeout 120 bash -eu '{}' >recipe.log 2>&1", dir.string(), script.string());
        if (std::system(command.c_str()) != 0) {
            std::ifstream log(dir / "recipe.log");
            std::stringstream text;
            text << log.rdbuf();
            return fmt::format("shell block {} of the README's {} failed:\n{}{}", shell_blocks, kEncryptedModels,
                               block.text, text.str());
        }
    }
    if (shell_blocks == 0 || config.empty())
        return fmt::format("the README's {} has no shell block or no yaml block", kEncryptedModels);
    std::ofstream(dir / "encrypted.yaml") << config << "INPUT_OPS: {x: [1, 4, 4, 8]}\nOUTPUT_OPS: [y]\n";
    return "";
}

}  // namespace velkor::testing
