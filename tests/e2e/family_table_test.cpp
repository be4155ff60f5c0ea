// The README's table of the keyword-spotting families, run as it stands against the real graphs:
// every graph of every row on every road, with the row's inputs and cut, compiles where the row
// says it compiles and stops with exactly the refusal it gives elsewhere.
//
// How a row reads. "compiles on" is a list of clauses split by "; ", each its roads and the
// settings (`KEY: value` code spans) they compile with. "refused on" is a list of clauses, each
// starting (at the cell's start or after ". ") with its roads and ":" or " with"; in a clause,
// the `[ERROR] ` spans before any setting are the refusal of the row as it stands, the ones after
// a setting the refusal with the settings so far, and a setting no refusal follows is a remedy,
// with which the commands compile. `[INFO] ` spans are every `[INFO] ` line the commands print, in
// order, and `[WARN] ` spans lines among those they print (every v100 run warns that it leaves the
// features alone, as the quick start says). A span `node [d0, d1, ...]` anywhere in the row is a
// shape `list_graph_nodes` gives that node.
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "shared_models.h"
#include "support/cli.h"
#include "support/readme.h"
#include "velkor/common/quant_command.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFamilies = "### The keyword-spotting families";
const std::vector<std::string> kTableRoads = {"v180", "v150", "v100"};

// What one set of runs must give: on `road`, with `settings` ("KEY=value"), the commands compile,
// or the first that fails prints exactly `errors` as its "[ERROR] " lines.
struct Claim {
    std::string road;
    std::vector<std::string> settings;
    bool compiles = false;
    std::vector<std::string> errors;
    std::vector<std::string> printed;  // "[INFO] " lines, all of them, and "[WARN] " lines among those
};

struct ShapeClaim {
    std::string node;
    std::string shape;  // "[64, 12]"
};

struct FamilyRow {
    std::vector<std::string> graphs;
    std::string input_ops, output_ops;
    std::vector<Claim> claims;
    std::vector<ShapeClaim> shapes;
};

// `KEY: value` as the --set word "KEY=value"; empty for any other span.
std::string setting_of(const std::string& span) {
    static const std::regex setting("([A-Z][A-Z0-9_]*): (.+)");
    std::smatch m;
    return std::regex_match(span, m, setting) ? m[1].str() + "=" + m[2].str() : "";
}

std::vector<std::string> roads_in(const std::string& text) {
    std::vector<std::string> roads;
    static const std::regex road("\\bv\\d{3}\\b");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), road); it != std::sregex_iterator(); ++it)
        roads.push_back(it->str());
    return roads;
}

void add_for_roads(FamilyRow& row, const std::vector<std::string>& roads, Claim claim) {
    for (const std::string& road : roads) {
        claim.road = road;
        row.claims.push_back(claim);
    }
}

// The clauses of "compiles on".
void read_compiles(FamilyRow& row, const std::string& cell) {
    if (cell == "none") return;
    std::vector<TextPiece> clause;
    const auto close = [&] {
        std::string text;
        Claim claim;
        claim.compiles = true;
        for (const TextPiece& piece : clause) {
            if (!piece.code) {
                text += piece.text;
            } else if (const std::string set = setting_of(piece.text); !set.empty()) {
                claim.settings.push_back(set);
            }
        }
        add_for_roads(row, roads_in(text), claim);
        clause.clear();
    };
    for (const TextPiece& piece : text_pieces(cell)) {
        if (piece.code) {
            clause.push_back(piece);
            continue;
        }
        size_t start = 0;
        for (size_t at = piece.text.find("; "); at != std::string::npos; at = piece.text.find("; ", start)) {
            clause.push_back({false, piece.text.substr(start, at - start)});
            close();
            start = at + 2;
        }
        clause.push_back({false, piece.text.substr(start)});
    }
    close();
}

// The clauses of "refused on".
void read_refusals(FamilyRow& row, const std::string& cell) {
    static const std::regex label("^(v\\d{3}(?:, v\\d{3})*)(?=:| with )");
    std::vector<std::string> roads;
    Claim claim;
    bool remedy = false;  // a setting no refusal has followed yet
    const auto close = [&] {
        if (!claim.errors.empty()) add_for_roads(row, roads, claim);
        else if (remedy) add_for_roads(row, roads, Claim{"", claim.settings, true, {}, claim.printed});
        claim = Claim{};
        remedy = false;
    };
    const std::vector<TextPiece> pieces = text_pieces(cell);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const TextPiece& piece = pieces[i];
        if (piece.code) {
            if (const std::string set = setting_of(piece.text); !set.empty()) {
                if (!claim.errors.empty()) {
                    add_for_roads(row, roads, claim);
                    claim.errors.clear();
                    claim.printed.clear();
                }
                claim.settings.push_back(set);
                remedy = true;
            } else if (piece.text.starts_with("[ERROR] ")) {
                claim.errors.push_back(piece.text);
                remedy = false;
            } else if (piece.text.starts_with("[INFO] ") || piece.text.starts_with("[WARN] ")) {
                claim.printed.push_back(piece.text);
            }
            continue;
        }
        // A clause starts at the cell's start or after ". ", with its roads.
        std::vector<size_t> starts;
        if (i == 0) starts.push_back(0);
        for (size_t at = piece.text.find(". "); at != std::string::npos; at = piece.text.find(". ", at + 1))
            starts.push_back(at + 2);
        for (const size_t start : starts) {
            const std::string rest = piece.text.substr(start);
            std::smatch m;
            if (!std::regex_search(rest, m, label)) continue;
            close();
            roads = roads_in(m[1].str());
        }
    }
    close();
}

std::vector<FamilyRow> family_rows() {
    std::vector<FamilyRow> rows;
    static const std::regex shape("(\\S+) (\\[[0-9, ]+\\])");
    for (const std::vector<std::string>& cells : readme_table(kFamilies)) {
        if (cells.size() != 5) ADD_FAILURE() << "a row of " << cells.size() << " cells in " << kFamilies;
        if (cells.size() != 5) continue;
        FamilyRow row;
        for (const TextPiece& piece : text_pieces(cells[0]))
            if (piece.code) row.graphs.push_back(piece.text);
        for (const TextPiece& piece : text_pieces(cells[1]))
            if (piece.code) row.input_ops = piece.text;
        for (const TextPiece& piece : text_pieces(cells[2]))
            if (piece.code) row.output_ops = piece.text;
        read_compiles(row, cells[3]);
        read_refusals(row, cells[4]);
        for (const std::string& cell : cells) {
            for (const TextPiece& piece : text_pieces(cell)) {
                std::smatch m;
                if (piece.code && std::regex_match(piece.text, m, shape)) row.shapes.push_back({m[1].str(), m[2].str()});
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The values one sample of the inputs holds.
int64_t sample_width(const std::string& input_ops) {
    int64_t width = 1;
    for (const auto& input : YAML::Load(input_ops))
        for (const auto& dim : input.second) width *= dim.as<int64_t>();
    return width;
}

// Runs `claim` on `graph` of `row`: what went otherwise than it says, or empty.
std::string check_claim(const fs::path& models, const FamilyRow& row, const std::string& graph, const Claim& claim) {
    TempDir dir;
    dir.write("cfg.yaml", fmt::format("MODEL_FILE: {}\nINPUT_OPS: {}\nOUTPUT_OPS: {}\nIN_FEATS_FILE: features.csv\n",
                                      shared_models::model_file(models, graph + ".pb").string(), row.input_ops, row.output_ops));
    dir.write("features.csv", lcg_features(4, sample_width(row.input_ops), 7));
    std::string words = " -c cfg.yaml --generation " + claim.road;
    for (const std::string& setting : claim.settings) words += " --set " + shell_word(setting);
    std::string printed;
    CliResult last;
    for (const char* command : {"quant", "run"}) {
        if (claim.road == "v100" && std::string(command) == "quant") continue;
        last = run_velkor(command + words, dir.path());
        printed += last.output;
        if (last.exit_code != 0) break;
    }
    std::string faults;
    if (claim.compiles) {
        if (last.exit_code != 0 || last.output.find("Compile OK.") == std::string::npos || !fs::exists(dir / "model.c"))
            faults += "does not compile:\n" + last.output;
    } else {
        if (last.exit_code != 1) faults += fmt::format("ends with status {}, not 1:\n{}", last.exit_code, last.output);
        const std::vector<std::string> errors = lines_starting(last.output, "[ERROR] ");
        if (errors != claim.errors)
            faults += fmt::format("prints\n  {}\nwhere the README says\n  {}\n", fmt::join(errors, "\n  "),
                                  fmt::join(claim.errors, "\n  "));
    }
    // The notes come on standard error, which a row of progress dots on standard output may share
    // a line with.
    std::vector<std::string> infos, warnings;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) {
        if (const size_t at = line.find("[INFO] "); at != std::string::npos) infos.push_back(line.substr(at));
        if (const size_t at = line.find("[WARN] "); at != std::string::npos) warnings.push_back(line.substr(at));
    }
    std::vector<std::string> claimed_infos;
    for (const std::string& line : claim.printed) {
        if (line.starts_with("[INFO] ")) claimed_infos.push_back(line);
        else if (std::find(warnings.begin(), warnings.end(), line) == warnings.end()) faults += "does not print " + line + "\n";
    }
    if (infos != claimed_infos)
        faults += fmt::format("prints the notes\n  {}\nwhere the README says\n  {}\n", fmt::join(infos, "\n  "),
                              fmt::join(claimed_infos, "\n  "));
    return faults;
}

std::string claim_name(const std::string& graph, const Claim& claim) {
    return fmt::format("{} on {}{}{}", graph, claim.road, claim.settings.empty() ? "" : " with ",
                       fmt::join(claim.settings, ", "));
}

TEST(FamilyTable, EveryRowRunsOnEveryRoadAsItSays) {
    const fs::path models = models_dir();
    if (models.empty()) GTEST_SKIP() << "no real models folder at " << VELKOR_MODELS_DIR;
    const std::vector<FamilyRow> rows = family_rows();
    ASSERT_FALSE(rows.empty()) << "no table under " << kFamilies;

    // Every graph of the folder in one row, and every row's graph in the folder.
    std::map<std::string, int> named;
    for (const FamilyRow& row : rows)
        for (const std::string& graph : row.graphs) ++named[graph];
    for (const fs::path& graph : shared_models::model_files(models))
        EXPECT_EQ(named[graph.stem().string()], 1) << graph.filename() << " in the rows";
    for (const auto& [graph, count] : named)
        EXPECT_TRUE(fs::exists(shared_models::model_file(models, graph + ".pb")))
            << graph << " is named by the table but not in " << models;

    // Each row says, once, what becomes of it as it stands on each road.
    struct Job {
        std::string graph;
        const FamilyRow* row;
        const Claim* claim;  // none: the shapes the row names
    };
    std::vector<Job> jobs;
    for (const FamilyRow& row : rows) {
        SCOPED_TRACE(row.graphs.empty() ? "(no graph)" : row.graphs.front());
        EXPECT_FALSE(row.graphs.empty() || row.input_ops.empty() || row.output_ops.empty());
        for (const std::string& road : kTableRoads)
            EXPECT_EQ(std::count_if(row.claims.begin(), row.claims.end(),
                                    [&](const Claim& c) { return c.road == road && c.settings.empty(); }),
                      1)
                << "the row as it stands on " << road;
        for (const std::string& graph : row.graphs) {
            for (const Claim& claim : row.claims) jobs.push_back({graph, &row, &claim});
            if (!row.shapes.empty()) jobs.push_back({graph, &row, nullptr});
        }
    }

    std::vector<std::string> faults(jobs.size());
    for_each_parallel(jobs.size(), [&](size_t i) {
        const auto& [graph, row, claim] = jobs[i];
        if (claim) {
            faults[i] = check_claim(models, *row, graph, *claim);
            return;
        }
        // The shapes the row names, as the node lister gives them with the row's input.
        const YAML::Node inputs = YAML::Load(row->input_ops);
        std::string args = shell_word(shared_models::model_file(models, graph + ".pb").string());
        for (const auto& input : inputs) {
            std::vector<std::string> dims;
            for (const auto& dim : input.second) dims.push_back(dim.as<std::string>());
            args += fmt::format(" --input {}={}", input.first.as<std::string>(), fmt::join(dims, ","));
        }
        const CliResult listed = run_program(fs::path(VELKOR_CLI).parent_path() / "list_graph_nodes", args);
        for (const ShapeClaim& shape : row->shapes) {
            const std::regex node_row("\\| " + std::regex_replace(shape.node, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                                      " +\\| [^|]+\\| [A-Z_0-9]+ (\\[[0-9, ]*\\])");
            std::smatch m;
            const bool found = std::regex_search(listed.output, m, node_row);
            if (!found || m[1].str() != shape.shape)
                faults[i] += fmt::format("list_graph_nodes gives {} {} where the README says {}\n", shape.node,
                                         found ? m[1].str() : std::string("no row"), shape.shape);
        }
    });
    for (size_t i = 0; i < faults.size(); ++i)
        EXPECT_EQ(faults[i], "") << (jobs[i].claim ? claim_name(jobs[i].graph, *jobs[i].claim)
                                                   : jobs[i].graph + ": the shapes its row names");
}

// The reading of a row: which clauses make which claims.
TEST(FamilyTable, ReadsClausesSettingsAndRemedies) {
    FamilyRow row;
    read_compiles(row, "v180, v150; v100 also with `OUTPUT_OPS: [s]`");
    read_refusals(row, "v100: `[ERROR] a` (why). v100 has more: `FUSE_BN: true`, `[INFO] b`, `[ERROR] c`. "
                       "v180, v150 with `X: 1`: `[ERROR] d`; take `Y: 2`");
    const auto text = [](const Claim& c) {
        return fmt::format("{} [{}] {} {} {}", c.road, fmt::join(c.settings, " "), c.compiles ? "compiles" : "refused",
                           fmt::join(c.errors, "|"), fmt::join(c.printed, "|"));
    };
    std::vector<std::string> claims;
    for (const Claim& c : row.claims) claims.push_back(text(c));
    EXPECT_EQ(claims, (std::vector<std::string>{
                          "v180 [] compiles  ", "v150 [] compiles  ", "v100 [OUTPUT_OPS=[s]] compiles  ",
                          "v100 [] refused [ERROR] a ", "v100 [FUSE_BN=true] refused [ERROR] c [INFO] b",
                          "v180 [X=1] refused [ERROR] d ", "v150 [X=1] refused [ERROR] d ",
                          "v180 [X=1 Y=2] compiles  ", "v150 [X=1 Y=2] compiles  "}));
}

}  // namespace
}  // namespace velkor::testing
