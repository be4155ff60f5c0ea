// An output is written where its check found it, whatever another process makes of its path
// between the check and the commit: a link repointed, an entry made a link, a folder swapped for a
// link or covered by a mount. Each run is held at a system call (the model's open, or the write of
// its success line), the change is made there, and the run goes on: it succeeds, its files are
// where the check saw them, and every other file is as the change left it.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/syscall.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "chain_model.h"
#include "example_model.h"
#include "support/cli.h"
#include "support/mounts.h"
#include "support/process.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

// The chain and the example, their models in m/; s, a link to the empty folder b; h, with older
// histograms; g, the output's folder of some cases; v, another folder with a file of a
// histogram's name; older files where a misdirected output would land.
void write_held_runs_folder(const TempDir& dir) {
    velkor::tools::write_chain_model(dir.path(), {.pairs = 2});
    examples::write_example_model(dir.path());
    for (const char* folder : {"m", "b", "g", "h", "v"}) fs::create_directory(dir / folder);
    for (const char* model : {"chain_2.pb", "example_model.pb"}) fs::rename(dir / model, dir / "m" / model);
    fs::create_directory_symlink("b", dir / "s");
    dir.write("cfg.yaml",
              "MODEL_FILE: m/example_model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n  input: [1, 10, 10, 4]\n"
              "OUTPUT_OPS: [pointwise]\nIN_FEATS_FILE: feats.csv\n");
    dir.write("feats.csv", lcg_features(20, 400, 11));
    for (const char* older : {"h/pw_1_weights.jpg", "h/pw_2_weights.jpg", "v/pw_1_weights.jpg", "m/new_scales.json", "m/q.json"})
        dir.write(older, std::string("older ") + older);
}

// Points the link `name` at `target` with one rename, as another process would.
bool repoint(const TempDir& dir, const std::string& name, const std::string& target) {
    fs::create_directory_symlink(target, dir / (name + ".new"));
    fs::rename(dir / (name + ".new"), dir / name);
    return true;
}

const std::vector<std::string> kChainRun = {"run", "-c", "chain_2.yaml", "--set", "MODEL_FILE=m/chain_2.pb", "--set",
                                            "SAVE_HIST=true", "--set", "SAVE_HIST_DIR=h"};

std::vector<std::string> chain_run(std::vector<std::string> more) {
    std::vector<std::string> args = kChainRun;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// What an output holds, told by a text in it.
constexpr const char* kCSource = "unsigned char";
constexpr const char* kContainer = "NPUB";
constexpr const char* kJpeg = "\xFF\xD8\xFF";

struct HeldCase {
    const char* name;
    std::vector<std::string> args;
    std::string held_at;  // the run is held at the open of a path that ends so, or at the write of a line that holds it
    bool at_open;
    // Made while the run is held; false where it cannot be made here.
    std::function<bool(const TempDir&)> change;
    // Undoes a change that hides what it covers (a mount), after the run: the folder is then
    // compared with itself before the change.
    std::function<void(const TempDir&)> undo;
    std::vector<std::pair<std::string, const char*>> written;  // each output where its check saw it, and a text it holds
};

bool mounted_over(const TempDir& dir, const std::string& what, const std::string& where) {
    const CliResult mount = run_shell("mount --bind '" + (dir / what).string() + "' '" + (dir / where).string() + "' 2>&1");
    if (mount.exit_code != 0) std::cout << "cannot bind-mount here: " << mount.output;
    return mount.exit_code == 0;
}

const std::pair<std::string, const char*> kHistograms[] = {{"h/pw_1_weights.jpg", kJpeg}, {"h/pw_2_weights.jpg", kJpeg}};

std::vector<std::pair<std::string, const char*>> with_histograms(std::vector<std::pair<std::string, const char*>> written) {
    written.insert(written.end(), std::begin(kHistograms), std::end(kHistograms));
    return written;
}

const HeldCase kHeldCases[] = {
    {"the output's folder, a link, pointed at the model's folder", chain_run({"--set", "OUTPUT_FILE=s/chain_2.pb"}),
     "m/chain_2.pb", true, [](const TempDir& dir) { return repoint(dir, "s", "m"); }, nullptr,
     with_histograms({{"b/chain_2.pb", kCSource}})},
    {"the container's folder, a link, pointed at the model's folder",
     chain_run({"--set", "OUTPUT_TYPE=raw", "--set", "OUTPUT_FILE=s/chain_2.pb"}), "m/chain_2.pb", true,
     [](const TempDir& dir) { return repoint(dir, "s", "m"); }, nullptr, with_histograms({{"b/chain_2.pb", kContainer}})},
    {"the output's folder, a link, pointed at the histograms", chain_run({"--set", "OUTPUT_FILE=s/pw_1_weights.jpg"}),
     "m/chain_2.pb", true, [](const TempDir& dir) { return repoint(dir, "s", "h"); }, nullptr,
     with_histograms({{"b/pw_1_weights.jpg", kCSource}})},
    {"the output, not there at the check, made a link to a histogram", chain_run({"--set", "OUTPUT_FILE=out.c"}),
     "m/chain_2.pb", true,
     [](const TempDir& dir) {
         fs::create_symlink("h/pw_1_weights.jpg", dir / "out.c");
         return true;
     }, nullptr,
     with_histograms({{"out.c", kCSource}})},
    {"the output's folder swapped for a link to the histograms", chain_run({"--set", "OUTPUT_FILE=g/pw_1_weights.jpg"}),
     "m/chain_2.pb", true,
     [](const TempDir& dir) {
         fs::rename(dir / "g", dir / "g_moved");
         fs::create_directory_symlink("h", dir / "g");
         return true;
     },
     nullptr, with_histograms({{"g_moved/pw_1_weights.jpg", kCSource}})},
    {"the histograms' folder bind-mounted over the output's", chain_run({"--set", "OUTPUT_FILE=g/pw_1_weights.jpg"}),
     "m/chain_2.pb", true, [](const TempDir& dir) { return mounted_over(dir, "h", "g"); },
     [](const TempDir& dir) { run_shell("umount '" + (dir / "g").string() + "' 2>&1"); },
     with_histograms({{"g/pw_1_weights.jpg", kCSource}})},
    {"the histograms' folder moved and a link to another put in its place", chain_run({}), "Compile OK.", false,
     [](const TempDir& dir) {
         fs::rename(dir / "h", dir / "h_moved");
         fs::create_directory_symlink("v", dir / "h");
         return true;
     },
     nullptr, {{"chain_2.c", kCSource}, {"h_moved/pw_1_weights.jpg", kJpeg}, {"h_moved/pw_2_weights.jpg", kJpeg}}},
    {"an older histogram made a link to another file", chain_run({}), "Compile OK.", false,
     [](const TempDir& dir) {
         fs::remove(dir / "h/pw_1_weights.jpg");
         fs::create_symlink("../v/pw_1_weights.jpg", dir / "h/pw_1_weights.jpg");
         return true;
     },
     nullptr, with_histograms({{"chain_2.c", kCSource}})},
    {"the scale file's folder, a link, pointed at the model's folder",
     {"quant", "-c", "cfg.yaml", "--set", "SCALE_FILE=s/new_scales.json"}, "m/example_model.pb", true,
     [](const TempDir& dir) { return repoint(dir, "s", "m"); }, nullptr, {{"b/new_scales.json", "\"scale\""}}},
    {"the Q records' folder, a link, pointed at the model's folder",
     {"quant", "-c", "cfg.yaml", "--generation", "v120", "--set", "SCALE_FILE=s/q.json"}, "m/example_model.pb", true,
     [](const TempDir& dir) { return repoint(dir, "s", "m"); }, nullptr, {{"b/q.json", "\"Q\""}}},
    {"the operator list, not there at the check, made a link to another file", {"ops", "--yaml"}, "orta_op_info.yaml written",
     false, [](const TempDir& dir) {
         fs::create_symlink("v/pw_1_weights.jpg", dir / "orta_op_info.yaml");
         return true;
     },
     nullptr, {{"orta_op_info.yaml", ": \""}}},
};

// A held run refused with `refusal` ("@" for the test's folder) as a fault of the run, before its
// success line.
void expect_refused_before_its_success_line(const HeldRun& run, const std::string& refusal, const fs::path& dir) {
    std::string expected = "[ERROR] " + refusal;
    for (size_t at = expected.find('@'); at != std::string::npos; at = expected.find('@', at)) expected.replace(at, 1, dir.string());
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << "wait status " << run.status << "\n" << run.output;
    EXPECT_EQ(lines_starting(run.output, "[ERROR] "), std::vector<std::string>{expected}) << run.output;
    EXPECT_NE(run.output.find(expected + "\nError! Now Exit...\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Compile OK."), std::string::npos) << run.output;
}

// A run held at the call `at` picks while `change` alters the folder `dir`, prepared as
// write_held_runs_folder makes it, then `undo` (if any) once the run has ended; the folder before
// the change and as the change left it, for the comparisons.
struct ChangedRun {
    HeldRun run;
    bool changed = false;
    std::map<fs::path, std::string> before, as_changed;
    // What the folder should hold but for the outputs: as before where the change was undone.
    const std::map<fs::path, std::string>& expected(bool undone) const { return undone ? before : as_changed; }
};

ChangedRun run_changed(const TempDir& dir, const std::vector<std::string>& args, const std::function<bool(const TracedCall&)>& at,
                       const std::function<bool(const TempDir&)>& change, const std::function<void(const TempDir&)>& undo) {
    write_held_runs_folder(dir);
    ChangedRun result;
    result.before = snapshot(dir.path());
    result.run = run_velkor_held(args, dir.path(), at, [&] {
        result.changed = change(dir);
        result.as_changed = snapshot(dir.path());
    });
    if (undo && result.changed) undo(dir);
    return result;
}

TEST(OutputPlaces, AnOutputGoesWhereItsCheckFoundItWhateverItsPathComesToMean) {
    for (const HeldCase& c : kHeldCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto at = [&](const TracedCall& call) {
            return c.at_open ? call.nr == SYS_openat && call.text.ends_with("/" + c.held_at)
                             : call.nr == SYS_write && call.text.find(c.held_at) != std::string::npos;
        };
        const ChangedRun changed = run_changed(dir, c.args, at, c.change, c.undo);
        const HeldRun& run = changed.run;
        ASSERT_TRUE(run.reached) << "the run was not held at " << c.held_at << ":\n" << run.output;
        if (!changed.changed) continue;
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "wait status " << run.status << "\n" << run.output;
        EXPECT_EQ(lines_starting(run.output, "[ERROR] "), std::vector<std::string>{}) << run.output;
        auto expected = changed.expected(c.undo != nullptr);
        auto after = snapshot(dir.path());
        for (const auto& [name, holds] : c.written) {
            const fs::path path = dir / name;
            const std::string seen = after[path];
            // A regular file (its kind's number first) that holds what its writer writes.
            EXPECT_TRUE(seen.starts_with(std::to_string(static_cast<int>(fs::file_type::regular))) &&
                        seen.find(holds) != std::string::npos)
                << name << " does not hold its output: " << seen.substr(0, 40);
            expected.erase(path);
            after.erase(path);
        }
        EXPECT_EQ(differences(expected, after), "");
    }
}

// What another process makes of an output's target after its check, and no rename can replace (a
// folder, a mount point), is refused before the line that says the run succeeded, the output named:
// the run ends as a run that fails does, and every older file, the histograms too, is as the change
// left it, with nothing beside it. Before, the run said it succeeded, then failed at the commit with
// its histograms in place.
TEST(OutputPlaces, ATargetMadeWhatNoRenameReplacesIsRefusedBeforeTheSuccessLine) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string held_at;  // the run is held at the open of a path that ends so
        std::function<bool(const TempDir&)> change;
        std::function<void(const TempDir&)> undo;
        std::string refusal;  // "@" is the folder
        // Makes the folder ready before the run; false, with the reason, where it cannot be here.
        std::function<bool(const TempDir&, std::string& why)> prepare = nullptr;
    } cases[] = {
        {"a folder made where the output goes", chain_run({"--set", "OUTPUT_FILE=out.c"}), "/m/chain_2.pb",
         [](const TempDir& dir) { return fs::create_directory(dir / "out.c"); }, nullptr,
         "cannot write OUTPUT_FILE @/out.c: it is a directory, not a regular file"},
        {"an older histogram made a folder once it was checked", chain_run({}), VELKOR_DRAW_FONT,
         [](const TempDir& dir) { return fs::remove(dir / "h/pw_1_weights.jpg") && fs::create_directory(dir / "h/pw_1_weights.jpg"); },
         nullptr, "cannot write the SAVE_HIST histogram of pw_1/weights @/h/pw_1_weights.jpg: it is a directory, not a regular file"},
        {"a file bind-mounted over the output", chain_run({"--set", "OUTPUT_FILE=v/pw_1_weights.jpg"}), "/m/chain_2.pb",
         [](const TempDir& dir) { return mounted_over(dir, "m/q.json", "v/pw_1_weights.jpg"); },
         [](const TempDir& dir) { run_shell("umount '" + (dir / "v/pw_1_weights.jpg").string() + "' 2>&1"); },
         "cannot write OUTPUT_FILE @/v/pw_1_weights.jpg: it is a mount point: Device or resource busy"},
        // Its file would go into the folder removed, lost with it; before, the commit's link failed
        // after the success line ("Operation not permitted").
        {"the output's folder removed and made again, an older output in it", chain_run({"--set", "OUTPUT_FILE=g/out.c"}),
         "/m/chain_2.pb",
         [](const TempDir& dir) {
             if (!fs::remove(dir / "g") || !fs::create_directory(dir / "g")) return false;
             dir.write("g/out.c", "a file made in the new folder");
             return true;
         },
         nullptr, "cannot write OUTPUT_FILE @/g/out.c: its folder @/g was removed since the run checked it"},
        // tmpfs makes an unnamed file in a folder removed: only the link of the commit fails there,
        // which came after the success line ("No such file or directory").
        {"the output's folder on tmpfs removed and made again", chain_run({"--set", "OUTPUT_FILE=t/g/out.c"}), "/m/chain_2.pb",
         [](const TempDir& dir) { return fs::remove(dir / "t/g") && fs::create_directory(dir / "t/g"); }, nullptr,
         "cannot write OUTPUT_FILE @/t/g/out.c: its folder @/t/g was removed since the run checked it",
         [](const TempDir& dir, std::string& why) {
             if (!private_mounts(why)) return false;
             fs::create_directory(dir / "t");
             const CliResult mount = run_shell("mount -t tmpfs tmpfs '" + (dir / "t").string() + "' 2>&1");
             why = mount.output;
             return mount.exit_code == 0 && fs::create_directory(dir / "t/g");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string why;
        if (c.prepare && !c.prepare(dir, why)) {
            std::cout << "skipped here, " << c.name << ": " << why << "\n";
            continue;
        }
        const auto at = [&](const TracedCall& call) { return call.nr == SYS_openat && call.text.ends_with(c.held_at); };
        const ChangedRun changed = run_changed(dir, c.args, at, c.change, c.undo);
        const HeldRun& run = changed.run;
        ASSERT_TRUE(run.reached) << "the run was not held at " << c.held_at << ":\n" << run.output;
        if (!changed.changed) continue;
        expect_refused_before_its_success_line(run, c.refusal, dir.path());
        EXPECT_EQ(differences(changed.expected(c.undo != nullptr), snapshot(dir.path())), "");
        if (c.prepare) run_shell("umount '" + (dir / "t").string() + "' 2>&1");
    }
}

// Whether `name` is that of a temporary file the run named for one of `targets` (".out.c.k3Zq9B").
bool temporary_of(const std::string& name, std::initializer_list<std::string> targets) {
    return std::any_of(targets.begin(), targets.end(), [&](const std::string& target) {
        const std::string stem = "." + target + ".";
        return name.size() == stem.size() + 6 && name.starts_with(stem) &&
               std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); });
    });
}

// A folder the run writes in whose file system turns read-only once the run's outputs are made
// ready, before its success line, fails the run there, the output and its folder named, with no
// success line: no file is put in place anywhere, not even on a file system still writable, and
// every older file is kept. Only the temporary files the run named in the folder turned read-only
// stay, since they cannot be removed. Before, the run said it succeeded, then failed with its
// histograms in place.
struct ReadOnlyCase {
    bool exfat;          // every output on exFAT through FUSE; else A and h tmpfs of their own
    std::string folder;  // the output's folder, in the test's folder
    std::string read_only;  // the mount remounted read-only while the run is held
    std::string refusal;  // "@" is the test's folder
};

void expect_turned_read_only_fails(const ReadOnlyCase& c) {
    std::string why;
    if (!private_mounts(why)) GTEST_SKIP() << "no mount namespace of the test's own here: " << why;
    TempDir dir;
    examples::write_example_model(dir.path());
    std::optional<CaseInsensitiveFolder> exfat;
    if (c.exfat && !exfat.emplace(dir.path()).mounted()) GTEST_SKIP() << "no exFAT through FUSE here: " << exfat->why();
    const fs::path histograms = fs::path(c.folder).parent_path() / "h";
    for (const fs::path& folder : {fs::path(c.folder), histograms}) {
        fs::create_directories(dir / folder);
        if (!c.exfat) {
            ASSERT_EQ(run_shell("mount -t tmpfs tmpfs '" + (dir / folder).string() + "' 2>&1").exit_code, 0);
        }
    }
    dir.write(c.folder + "/out.c", "older output");
    dir.write((histograms / "pointwise_weights.jpg").string(), "older histogram");
    dir.write("cfg.yaml", "MODEL_FILE: example_model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n  input: [1, 10, 10, 4]\n"
                          "OUTPUT_OPS: [pointwise]\nOUTPUT_TYPE: c_code\nMEMINFO: true\nSAVE_HIST: true\n");
    const auto before = snapshot(dir.path());
    bool remounted = false;
    const HeldRun run = run_velkor_held(
        {"run", "-c", "cfg.yaml", "--set", "OUTPUT_FILE=" + c.folder + "/out.c", "--set", "SAVE_HIST_DIR=" + histograms.string()},
        dir.path(),
        // Its outputs are ready by the memory summary.
        [](const TracedCall& call) { return call.nr == SYS_write && call.text.find("Memory allocation info") != std::string::npos; },
        [&] {
            const CliResult remount = run_shell("mount -o remount,ro '" + (dir / c.read_only).string() + "' 2>&1");
            remounted = remount.exit_code == 0;
            EXPECT_TRUE(remounted) << remount.output;
        },
        // A file system without unnamed files: one the run holds open for writing keeps the
        // kernel from remounting its file system read-only.
        c.exfat ? std::function<bool()>() : refuse_unnamed_files);
    ASSERT_TRUE(run.reached) << run.output;
    const auto after = snapshot(dir.path());
    if (!c.exfat)
        for (const fs::path& folder : {fs::path(c.folder), histograms}) run_shell("umount '" + (dir / folder).string() + "' 2>&1");
    if (!remounted) return;
    expect_refused_before_its_success_line(run, c.refusal, dir.path());
    // Every older file as it was, and nothing new but the temporaries named on the read-only mount.
    std::vector<std::string> faults;
    for (const auto& [path, held] : before)
        if (!after.contains(path) || after.at(path) != held) faults.push_back("changed or gone: " + path.string());
    for (const auto& [path, held] : after) {
        if (before.contains(path)) continue;
        const bool on_read_only = path.string().starts_with((dir / c.read_only).string() + "/");
        if (!on_read_only || !temporary_of(path.filename().string(), {"out.c", "pointwise_weights.jpg"}))
            faults.push_back("left: " + path.string());
    }
    EXPECT_EQ(faults, std::vector<std::string>{});
}

TEST(OutputPlaces, AFileSystemTurnedReadOnlyFailsTheRunBeforeItsSuccessLine) {
    expect_turned_read_only_fails(
        {false, "A", "A", "cannot write OUTPUT_FILE @/A/out.c: its folder @/A takes no new files: Read-only file system"});
}

// The same with every output on exFAT through FUSE, which remounts read-only while the run holds
// files open on it.
TEST(OutputPlaces, AnExfatFolderTurnedReadOnlyFailsTheRunBeforeItsSuccessLine) {
    expect_turned_read_only_fails({true, "mnt/A", "mnt",
                                   "cannot write the SAVE_HIST histogram of pointwise/weights @/mnt/h/pointwise_weights.jpg: its "
                                   "folder @/mnt/h takes no new files: Read-only file system"});
}

}  // namespace
}  // namespace velkor::testing
