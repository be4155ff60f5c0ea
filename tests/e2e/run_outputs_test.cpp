// What a command leaves of the files it would write when it fails late, shares its outputs with
// another run, or meets a resource limit: every older file as it was and nothing of its own, or
// its outputs whole. Each case compares the directory before and after, every byte of it.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "chain_model.h"
#include "example_model.h"
#include "support/cli.h"
#include "support/mounts.h"
#include "support/process.h"
#include "velkor/common/fileio.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

const char* const kExampleConfig =
    "MODEL_FILE: example_model.pb\nSCALE_FILE: scales.json\nINPUT_OPS:\n  input: [1, 10, 10, 4]\n"
    "OUTPUT_OPS: [pointwise]\nOUTPUT_TYPE: c_code\nOUTPUT_FILE: example_model.c\nIN_FEATS_FILE: feats.csv\n";

// The bundled example with its configuration and features, and an older file under the name of
// every output a command below writes: the C source, the container, the scale and Q records,
// the histogram and both operator lists.
void write_example_with_older_outputs(const TempDir& dir) {
    examples::write_example_model(dir.path());
    dir.write("cfg.yaml", kExampleConfig);
    dir.write("feats.csv", lcg_features(20, 400, 11));
    for (const char* name : {"example_model.c", "example_model.bin", "new_scales.json", "q.json", "hist/pointwise_weights.jpg",
                             "orta_op_info.yaml", "zol_op_info.yaml"})
        dir.write(name, std::string("older ") + name);
}

// A snapshot with the compile's time stamp blanked: "(20240131235959)", which changes from
// second to second, is the one part of an output that two runs need not share.
std::map<fs::path, std::string> timeless_snapshot(const fs::path& dir) {
    auto files = snapshot(dir);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (auto& [path, seen] : files)
        for (size_t at = seen.find('('); at != std::string::npos && at + 15 < seen.size(); at = seen.find('(', at + 1))
            if (seen[at + 15] == ')' && std::all_of(seen.begin() + at + 1, seen.begin() + at + 15, digit))
                std::fill(seen.begin() + at + 1, seen.begin() + at + 15, '0');
    return files;
}

// The sanitizers' note at exit of the leaks they were told to pass over (those of the drawing
// libraries) is no output of velkor's: left out of the runs of these tests.
void without_sanitizer_notes() {
#ifdef VELKOR_SANITIZED
    const char* options = std::getenv("LSAN_OPTIONS");
    const std::string more = options && *options ? std::string(options) + ":print_suppressions=0" : "print_suppressions=0";
    ::setenv("LSAN_OPTIONS", more.c_str(), 1);
#endif
}

// Each command and the files it writes.
const struct CommandOutputs {
    const char* args;
    std::vector<const char*> writes;
} kCommands[] = {
    {"run -c cfg.yaml --set SAVE_HIST=true --set SAVE_HIST_DIR=hist", {"example_model.c", "hist/pointwise_weights.jpg"}},
    {"run -c cfg.yaml --set OUTPUT_TYPE=raw --set OUTPUT_FILE=example_model.bin", {"example_model.bin"}},
    {"quant -c cfg.yaml --set SCALE_FILE=new_scales.json", {"new_scales.json"}},
    {"quant -c cfg.yaml --generation v120 --set SCALE_FILE=q.json", {"q.json"}},
    {"ops --yaml", {"orta_op_info.yaml"}},
    {"ops --generation v100 --yaml", {"zol_op_info.yaml"}},
};

// The lines of `text` that start "[ERROR] ".
std::vector<std::string> error_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[ERROR] ", 0) == 0) lines.push_back(line);
    return lines;
}

// A failure as a road reports it: exactly one "[ERROR] " line holding `reason`, the exit
// notice, status 1, no "[BUG] ".
void expect_one_error(const CliResult& result, const std::string& reason) {
    EXPECT_EQ(result.exit_code, 1) << result.output;
    const std::vector<std::string> errors = error_lines(result.output);
    ASSERT_EQ(errors.size(), 1u) << result.output;
    EXPECT_NE(errors[0].find(reason), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Error! Now Exit...\n"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("[BUG] "), std::string::npos) << result.output;
}

// A standard output that fails fails the command before any of its files is put in place: the
// older files are all there, byte for byte, and nothing beside them. With a standard output
// that works, the same command replaces the files it writes.
TEST(Outputs, AFailedStandardOutputLeavesEveryOlderFileAsItWas) {
    without_sanitizer_notes();
    const struct {
        const char* redirect;
        const char* message;
    } outputs[] = {
        {" >/dev/full", "[ERROR] cannot write the standard output: No space left on device\n"},
        {" >&-", "[ERROR] cannot write the standard output: Bad file descriptor\n"},
    };
    for (const auto& command : kCommands) {
        TempDir dir;
        write_example_with_older_outputs(dir);
        const auto before = snapshot(dir.path());
        for (const auto& output : outputs) {
            SCOPED_TRACE(std::string(command.args) + output.redirect);
            const CliResult result = run_velkor(command.args + std::string(output.redirect), dir.path());
            EXPECT_EQ(result.exit_code, 1) << result.output;
            EXPECT_EQ(result.output, output.message);
            EXPECT_EQ(differences(before, snapshot(dir.path())), "");
        }
        SCOPED_TRACE(command.args);
        const CliResult written = run_velkor(command.args, dir.path());
        ASSERT_EQ(written.exit_code, 0) << written.output;
        for (const char* name : command.writes) EXPECT_NE(snapshot(dir.path())[dir / name], before.at(dir / name)) << name;
    }
}

// Two runs write one output at once; the one whose standard output fails takes back nothing the
// other put in place. The failing run compiles the larger model, so it ends last.
TEST(Outputs, ARunFailingBesideAnotherLeavesTheOthersOutput) {
    without_sanitizer_notes();
    TempDir dir;
    velkor::tools::write_chain_model(dir.path(), {.pairs = 2});
    velkor::tools::write_chain_model(dir.path(), {.pairs = 100});
    const CliResult alone = run_velkor("run -c chain_2.yaml --set OUTPUT_FILE=out.c", dir.path());
    ASSERT_EQ(alone.exit_code, 0) << alone.output;
    const auto expected = timeless_snapshot(dir.path());
    const std::string command = "cd '" + dir.path().string() + "' && { '" VELKOR_CLI
                                "' run -c chain_100.yaml --set OUTPUT_FILE=out.c >/dev/full 2>failed.txt & '" VELKOR_CLI
                                "' run -c chain_2.yaml --set OUTPUT_FILE=out.c >/dev/null 2>&1; echo $?; wait $!; echo $?; }";
    const CliResult both = run_shell(command);
    EXPECT_EQ(both.output, "0\n1\n");
    EXPECT_EQ(read_file_bytes((dir / "failed.txt").string()), "[ERROR] cannot write the standard output: No space left on device\n");
    auto after = timeless_snapshot(dir.path());
    after.erase(dir / "failed.txt");
    EXPECT_EQ(differences(expected, after), "") << "the output of the run that succeeded was changed, or a file left behind";
}

// A file system mounted for the test, taken away at scope end.
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& at, const std::string& size) : at_(at) {
        fs::create_directory(at);
        const CliResult mount = run_shell("mount -t tmpfs -o size=" + size + " tmpfs '" + at.string() + "' 2>&1");
        mounted_ = mount.exit_code == 0;
        why_ = mount.output;
    }
    ~SmallFileSystem() {
        if (mounted_) run_shell("umount '" + at_.string() + "' 2>&1");
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string why_;
};

// Histograms that do not fit, and one whose name a FIFO takes, stop the run before anything is
// put in place: the histograms made ready before it go, and the older ones stay, byte for byte.
TEST(Outputs, HistogramsThatCannotBeWrittenLeaveTheOlderOnes) {
    without_sanitizer_notes();
    TempDir dir;
    velkor::tools::write_chain_model(dir.path(), {.pairs = 8});
    dir.write("chain_8.c", "older output");
    {
        SCOPED_TRACE("a FIFO under the third histogram's name");
        for (const int layer : {1, 2, 4, 5, 6, 7, 8}) dir.write("hist/pw_" + std::to_string(layer) + "_weights.jpg", "older");
        ASSERT_EQ(mkfifo((dir / "hist/pw_3_weights.jpg").c_str(), 0600), 0);
        const auto before = snapshot(dir.path());
        const CliResult result = run_velkor("run -c chain_8.yaml --set SAVE_HIST=true --set SAVE_HIST_DIR=hist", dir.path());
        expect_one_error(result, "cannot write the SAVE_HIST histogram of pw_3/weights " + (dir / "hist/pw_3_weights.jpg").string() +
                                     ": it is a FIFO, not a regular file");
        EXPECT_EQ(differences(before, snapshot(dir.path())), "");
    }
    SCOPED_TRACE("a file system that fills");
    // Room for about three of the eight histograms of some 50 KB.
    const SmallFileSystem small(dir / "small", "160k");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << small.why();
    for (int layer = 1; layer <= 8; ++layer) dir.write("small/pw_" + std::to_string(layer) + "_weights.jpg", "older");
    const auto before = snapshot(dir.path());
    const CliResult result = run_velkor("run -c chain_8.yaml --set SAVE_HIST=true --set SAVE_HIST_DIR=small", dir.path());
    expect_one_error(result, ": No space left on device");
    EXPECT_NE(error_lines(result.output).at(0).find("cannot write the SAVE_HIST histogram of pw_"), std::string::npos);
    EXPECT_EQ(differences(before, snapshot(dir.path())), "");
}

// A standard stream as the output is refused before any work, whatever standard output is: a
// log it is appended to keeps what it held and gains the refusal, not the C source.
TEST(Outputs, AStreamIsNoOutputFile) {
    TempDir dir;
    write_example_with_older_outputs(dir);
    for (const char* stream : {"/dev/stdout", "/proc/self/fd/1"}) {
        SCOPED_TRACE(stream);
        dir.write("build.log", "older log\n");
        const CliResult result =
            run_velkor(std::string("run -c cfg.yaml --set OUTPUT_FILE=") + stream + " >> build.log", dir.path());
        EXPECT_EQ(result.exit_code, 1) << result.output;
        const std::string log = read_file_bytes((dir / "build.log").string());
        EXPECT_EQ(log.rfind("older log\n[ERROR] cannot write OUTPUT_FILE ", 0), 0u) << log;
        EXPECT_NE(log.find("is an open descriptor, not a regular file, in --set\nError! Now Exit...\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("unsigned char"), std::string::npos) << log;
    }
}

// The longest names a file system takes are written, replacing an older file, with nothing left
// beside it (its temporary file's name would be longer still).
TEST(Outputs, AnOutputOfA250ByteName) {
    TempDir dir;
    write_example_with_older_outputs(dir);
    const std::string name = std::string(248, 'o') + ".c";
    dir.write(name, "older");
    const auto before = snapshot(dir.path());
    const CliResult result = run_velkor("run -c cfg.yaml --set OUTPUT_FILE=" + name, dir.path());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    auto after = snapshot(dir.path());
    EXPECT_NE(after[dir / name].find("unsigned char"), std::string::npos);
    after.erase(dir / name);
    auto others = before;
    others.erase(dir / name);
    EXPECT_EQ(differences(others, after), "");
}

// A script that stops reading at the line that says a command succeeded (`| grep -q`, and
// `| head -1` where that line is the first) finds the command's files in place: the line is the
// command's last write, and the files are put in place after it, whatever the reader does once
// it has read it. Each pipeline runs 50 times, its file removed before each run.
TEST(Outputs, AReaderThatStopsAtTheSuccessLineFindsTheFiles) {
    TempDir dir;
    write_example_with_older_outputs(dir);
    const struct {
        std::string pipeline, file;
    } cases[] = {
        {"run -c cfg.yaml --set OUTPUT_FILE=grep.c | grep -q 'Compile OK'", "grep.c"},
        {"run -c cfg.yaml --set QUIET=true --set OUTPUT_FILE=head.c | head -1", "head.c"},
        {"quant -c cfg.yaml --set SCALE_FILE=new_scales.json | grep -q 'Scale records'", "new_scales.json"},
        {"quant -c cfg.yaml --generation v120 --set SCALE_FILE=q.json | grep -q 'Q records'", "q.json"},
        {"ops --yaml | grep -q 'orta_op_info.yaml written'", "orta_op_info.yaml"},
    };
    std::vector<std::string> missing(std::size(cases));
    for_each_parallel(std::size(cases), [&](size_t i) {
        missing[i] = run_shell("cd '" + dir.path().string() + "' && missing=0; for run in $(seq 50); do rm -f '" + cases[i].file +
                               "'; timeout 600 '" VELKOR_CLI "' " + cases[i].pipeline + " >/dev/null; [ -f '" + cases[i].file +
                               "' ] || missing=$((missing + 1)); done; echo $missing")
                         .output;
    });
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(missing[i], "0\n") << cases[i].pipeline << ": runs whose file is missing";
}

// Sets or clears an inode flag (FS_IMMUTABLE_FL, FS_APPEND_FL) of `path`; false where the file
// system keeps no such flags.
bool set_inode_flag(const fs::path& path, int flag, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | flag : flags & ~flag;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// A file the commit could not replace is refused before the work, the way a missing folder is:
// one "[ERROR] " line that names the key, the file and the reason, and nothing else, not even the
// memory summary, let alone "Compile OK.". The files stay as they were. In a sticky folder, only
// a file that is neither the user's nor in the user's folder is refused (the run drops to uid
// 65534 for it: as root it would be let through); the user's own file there is replaced.
TEST(Outputs, AFileTheCommitCouldNotReplaceIsRefusedBeforeTheWork) {
    constexpr uid_t kOther = 65533, kUser = 65534;
    TempDir dir;
    write_example_with_older_outputs(dir);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const std::string d = dir.path().string();
    for (const char* name : {"sticky/theirs.c", "sticky/mine.c", "immutable/out.c", "append/out.c", "mount/out.c", "mount/other.c"})
        dir.write(name, "older");
    ASSERT_EQ(::chown((dir / "sticky").c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod((dir / "sticky").c_str(), 01777), 0);
    ASSERT_EQ(::chown((dir / "sticky/theirs.c").c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chown((dir / "sticky/mine.c").c_str(), kUser, kUser), 0);
    const bool immutable = set_inode_flag(dir / "immutable/out.c", FS_IMMUTABLE_FL, true);
    const bool append = set_inode_flag(dir / "append", FS_APPEND_FL, true);
    const bool mounted = run_shell("mount --bind '" + d + "/mount/other.c' '" + d + "/mount/out.c' 2>&1").exit_code == 0;
    struct Undo {
        std::function<void()> undo;
        ~Undo() { undo(); }
    } undo{[&] {
        if (immutable) set_inode_flag(dir / "immutable/out.c", FS_IMMUTABLE_FL, false);
        if (append) set_inode_flag(dir / "append", FS_APPEND_FL, false);
        if (mounted) run_shell("umount '" + d + "/mount/out.c' 2>&1");
    }};
    const auto before = snapshot(dir.path());
    const struct {
        std::string output;
        bool as_user, set_up;
        std::string reason;  // empty: replaced
    } cases[] = {
        {d + "/sticky/theirs.c", true, true,
         "it is another user's file in the sticky folder " + d + "/sticky, which is not yours either: Operation not permitted"},
        {d + "/immutable/out.c", false, immutable, "it is immutable: Operation not permitted"},
        {d + "/append/out.c", false, append, "its folder " + d + "/append is append-only: no file in it can be replaced: Operation not permitted"},
        {d + "/mount/out.c", false, mounted, "it is a mount point: Device or resource busy"},
        {d + "/sticky/mine.c", true, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        if (!c.set_up) {
            std::cout << "skipped, the file system keeps no such flag or mount: " << c.output << "\n";
            continue;
        }
        const std::string command = "cd '" + d + "' && timeout 600 '" VELKOR_CLI "' run -c cfg.yaml --set OUTPUT_FILE=" + c.output + " 2>&1";
        const CliResult result = c.as_user ? run_shell_prepared([&] { return become_user(kUser); }, command) : run_shell(command);
        if (c.reason.empty()) {
            EXPECT_EQ(result.exit_code, 0) << result.output;
            EXPECT_NE(read_file_bytes(c.output).find("unsigned char"), std::string::npos);
            continue;
        }
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.output, "[ERROR] cannot write OUTPUT_FILE " + c.output + ": " + c.reason + ", in --set\nError! Now Exit...\n");
        EXPECT_EQ(differences(before, snapshot(dir.path())), "");
    }
}

// An output whose path is as long as a path may be replaces its older file, whether its temporary
// file has a name or not: the temporary file is made, linked and renamed by its name in the
// folder, and so its name is cut to fit the longest name, not what is left of the longest path.
TEST(Outputs, AnOutputAtTheLongestPathReplacesItsOlderFile) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary file" : "unnamed");
        TempDir dir;
        write_example_with_older_outputs(dir);
        // A folder of 4,088 bytes and the output "o.c" in it: 4,092 bytes, four short of PATH_MAX.
        fs::path folder = dir.path();
        while (folder.string().size() + 1 + 200 < 4088 - 50) folder /= std::string(200, 'd');
        folder /= std::string(4088 - folder.string().size() - 1, 'e');
        fs::create_directories(folder);
        const std::string output = (folder / "o.c").string();
        ASSERT_EQ(output.size(), 4092u);
        std::ofstream(output) << "older";
        const std::string command = "cd '" + dir.path().string() + "' && timeout 600 '" VELKOR_CLI "' run -c cfg.yaml --set OUTPUT_FILE=" +
                                    output + " 2>&1";
        const CliResult result = named ? run_shell_prepared(refuse_unnamed_files, command) : run_shell(command);
        if (named && result.exit_code == 125) GTEST_SKIP() << "cannot refuse unnamed files here";
        EXPECT_EQ(result.exit_code, 0) << result.output.substr(0, 200);
        EXPECT_NE(read_file_bytes(output).find("unsigned char"), std::string::npos);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"o.c"});
    }
}

// Runs the built velkor under the shell's `limits` (ulimit words), with no descriptor open but
// the standard ones, whatever the test was given.
CliResult run_limited(const std::string& limits, const std::string& args, const fs::path& dir) {
    std::string environment;
#ifdef VELKOR_SANITIZED
    // The vptr check probes memory through a pipe of two fresh descriptors, on the first call of
    // each type: without them it reports every type as invalid. Its reports are left out of these
    // runs only; the address sanitizer and every other check stay. Nor can the symbolizer start
    // there, which the leak check at exit would try for the libraries' leaks it passes over.
    TempDir supp;
    supp.write("ubsan.supp", "vptr:*\n");
    environment = "UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=" + (supp / "ubsan.supp").string() +
                  " ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}symbolize=0 ";
#endif
    const auto only_standard = [] { return ::close_range(3, ~0u, 0) == 0; };
    return run_shell_prepared(only_standard, "cd '" + dir.string() + "' && ulimit " + limits + " && " + environment +
                                                 "timeout 600 '" VELKOR_CLI "' " + args);
}

// A write past the file size limit is an error of its own, not the end of the process by
// SIGXFSZ: the reason and the file, status 1, the older file intact and nothing beside it.
TEST(Outputs, AWritePastTheFileSizeLimit) {
    TempDir dir;
    write_example_with_older_outputs(dir);
    const auto before = snapshot(dir.path());
    // 512-byte blocks: the C source is longer.
    const CliResult result = run_limited("-f 1", "run -c cfg.yaml", dir.path());
    expect_one_error(result, "[ERROR] cannot write OUTPUT_FILE " + (dir / "example_model.c").string() + ": File too large");
    EXPECT_EQ(differences(before, snapshot(dir.path())), "");
}

// Memory that runs out is the limit's fault, said as an error with the step it stopped, not a
// fault of velkor's; nothing is written.
TEST(Outputs, MemoryThatRunsOut) {
#ifdef VELKOR_SANITIZED
    GTEST_SKIP() << "the sanitizers' shadow memory takes terabytes of address space";
#endif
    TempDir dir;
    // A weight of 16 MiB, which the compile holds more than once: it needs some 45 MiB, a
    // start-up less than 20.
    velkor::tools::write_chain_model(dir.path(), {.pairs = 1, .channels = 2048, .generation = "v100"});
    dir.write("chain_v100_1.c", "older");
    const auto before = snapshot(dir.path());
    const CliResult result = run_velkor("run -c chain_v100_1.yaml", dir.path(), 32);
    expect_one_error(result, "[ERROR] out of memory while compiling the model");
    EXPECT_EQ(differences(before, snapshot(dir.path())), "");
}

// With as few descriptors as a command can do its work with, and one more, every command completes
// and writes what it writes without the limit: a file made ready gives up its descriptor when
// another file needs one. The least is the standard three, one for each folder the command writes
// in (held from the check of its first output there to the commit: given up, a folder could be
// found again only by its path, which may name another by then; a histogram that is a link into
// another folder is written there) and one to read or write with, which the drawing module's
// opens take too. With one fewer, each command but `keys` (which opens nothing) fails with one
// "[ERROR] " line and leaves every older file as it was. The chain has eight histograms, more than
// the descriptors; each drawing opens its font file alone.
TEST(Outputs, FewDescriptors) {
    without_sanitizer_notes();
    TempDir dir;
    write_example_with_older_outputs(dir);
    velkor::tools::write_chain_model(dir.path(), {.pairs = 8});
    // Histograms that are links into folders of their own: one into a third folder, and six, each
    // into a folder opened after files made ready kept their descriptors.
    fs::create_directories(dir / "A");
    fs::create_directories(dir / "h3");
    fs::create_directories(dir / "h8");
    fs::create_directories(dir / "C");
    fs::create_symlink("../C/f1.jpg", dir / "h3/pw_1_weights.jpg");
    const std::vector<const char*> into_six = {"A/out.c",  "h8/pw_1_weights.jpg", "C3/f.jpg", "C4/f.jpg",
                                               "C5/f.jpg", "C6/f.jpg", "C7/f.jpg", "C8/f.jpg"};
    for (int i = 3; i <= 8; ++i) {
        const std::string folder = "C" + std::to_string(i);
        fs::create_directories(dir / folder);
        fs::create_symlink("../" + folder + "/f.jpg", dir / ("h8/pw_" + std::to_string(i) + "_weights.jpg"));
    }
    const std::string chain_hist = "run -c chain_8.yaml --set SAVE_HIST=true --set SAVE_HIST_DIR=";
    struct Command {
        std::string args;
        std::vector<const char*> writes;
    };
    std::vector<Command> commands = {
        {"keys", {}},
        {chain_hist + "hist", {"chain_8.c", "hist/pw_1_weights.jpg"}},
        {chain_hist + "h3 --set OUTPUT_FILE=A/out.c", {"A/out.c", "h3/pw_2_weights.jpg", "C/f1.jpg"}},
        {chain_hist + "h8 --set OUTPUT_FILE=A/out.c", into_six}};
    for (const CommandOutputs& command : kCommands) commands.push_back({command.args, command.writes});
    for (const Command& command : commands) {
        const CliResult unlimited = run_velkor(command.args, dir.path());
        ASSERT_EQ(unlimited.exit_code, 0) << command.args << "\n" << unlimited.output;
        const auto written = timeless_snapshot(dir.path());
        std::set<fs::path> folders;
        for (const char* name : command.writes) folders.insert(fs::path(name).parent_path());
        const size_t least = 4 + folders.size();
        if (!command.writes.empty()) {
            SCOPED_TRACE(command.args + " under ulimit -n " + std::to_string(least - 1));
            for (const char* name : command.writes) dir.write(name, "older");
            const auto before = snapshot(dir.path());
            const CliResult result = run_limited("-n " + std::to_string(least - 1), command.args, dir.path());
            expect_one_error(result, ": Too many open files");
            EXPECT_EQ(differences(before, snapshot(dir.path())), "");
        }
        for (const size_t descriptors : {least, least + 1}) {
            const std::string limit = "-n " + std::to_string(descriptors);
            SCOPED_TRACE(command.args + " under ulimit " + limit);
            const CliResult result = run_limited(limit, command.args, dir.path());
            EXPECT_EQ(result.exit_code, 0) << result.output;
            EXPECT_EQ(without_dots(result.output), without_dots(unlimited.output));
            EXPECT_EQ(differences(written, timeless_snapshot(dir.path())), "");
        }
    }
    // Short of one for the check of the histograms' folder, after the output's took one.
    const CliResult result = run_limited("-n 4", chain_hist + "hist", dir.path());
    expect_one_error(result, "[ERROR] cannot open SAVE_HIST_DIR " + (dir / "hist").string() + ": Too many open files, in --set");
}

// A failure that strace makes a run of the two-pair chain meet: `call` fails with EIO at its call of
// number `when` or, for 0, at the first that follows the first call of the trace that starts
// `after`, holds `holding` and did not fail. Only velkor's main thread is traced: it writes every
// file and puts it in place.
struct InjectedFailure {
    const char* name;
    bool histograms;  // SAVE_HIST into h/
    bool older;       // older files under the output's name and pw_1's histogram's (pw_2's has none)
    bool named;       // unnamed files refused
    std::string call;
    int when;
    std::string after, holding;
    bool said_success;                  // the failure comes in the commit, after the success line
    std::string error;                  // "@" is the run's folder
    std::vector<const char*> replaced;  // what holds the run's bytes; every other file as it was
};

const InjectedFailure kInjectedFailures[] = {
    {"a plain run's output, flushed", false, true, false, "fdatasync", 1, "", "", false,
     "cannot write OUTPUT_FILE @/chain_2.c: Input/output error", {}},
    {"the first histogram, flushed", true, true, false, "fdatasync", 1, "", "", false,
     "cannot write the SAVE_HIST histogram of pw_1/weights @/h/pw_1_weights.jpg: Input/output error", {}},
    {"the output, flushed once the histograms are ready", true, true, false, "fdatasync", 3, "", "", false,
     "cannot write OUTPUT_FILE @/chain_2.c: Input/output error", {}},
    {"a named histogram, flushed", true, true, true, "fdatasync", 2, "", "", false,
     "cannot write the SAVE_HIST histogram of pw_2/weights @/h/pw_2_weights.jpg: Input/output error", {}},
    {"a named histogram, closed", true, true, true, "close", 0, "openat", "\".pw_2_weights.jpg.", false,
     "cannot write the SAVE_HIST histogram of pw_2/weights @/h/pw_2_weights.jpg: Input/output error", {}},
    {"the close after the link that puts a new histogram in place", true, true, false, "close", 0, "linkat",
     "\"pw_2_weights.jpg\"", true,
     "cannot write the SAVE_HIST histogram of pw_2/weights @/h/pw_2_weights.jpg: Input/output error; put in place: "
     "@/h/pw_1_weights.jpg, @/h/pw_2_weights.jpg",
     {"h/pw_1_weights.jpg", "h/pw_2_weights.jpg"}},
    {"the close after the link that comes before the rename over an older histogram", true, true, false, "close", 0,
     "linkat", "pw_1_weights.jpg", true,
     "cannot write the SAVE_HIST histogram of pw_1/weights @/h/pw_1_weights.jpg: Input/output error", {}},
    {"the close after the link that puts a plain run's new output in place", false, false, false, "close", 0, "linkat",
     "\"chain_2.c\"", true, "cannot write OUTPUT_FILE @/chain_2.c: Input/output error; put in place: @/chain_2.c",
     {"chain_2.c"}},
};

// The number of the call of `call` in `trace` (strace's lines) that first follows a line that
// starts `after`, holds `holding` and did not fail; 0 where there is none.
int call_number_after(const std::string& trace, const std::string& call, const std::string& after, const std::string& holding) {
    std::istringstream lines(trace);
    int number = 0;
    bool past = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(call + "(")) {
            ++number;
            if (past) return number;
        } else if (line.starts_with(after + "(") && line.find(holding) != std::string::npos &&
                   line.find(") = -1 ") == std::string::npos) {
            past = true;
        }
    }
    return 0;
}

// A write or a close that fails where only a flush or a close tells (NFS, a quota met at
// write-back, a failing disk), injected by strace. A flush fails before the success line: the run
// fails there as at any fault, every older file as it was and nothing beside it. A close that
// fails in the commit, after the line, is said with the files in place, the one whose close failed
// among them where its link had put it there; a close before a rename leaves the older file.
// Before, no output was flushed, and the close after a file's link or rename gave an error that
// did not count it, the file in place.
TEST(Outputs, AWriteThatFailsWhenFlushedOrClosedSaysWhatIsInPlace) {
    without_sanitizer_notes();
    if (run_shell("strace -V 2>&1").exit_code != 0) GTEST_SKIP() << "no strace here (scripts/setup installs it)";
    for (const InjectedFailure& c : kInjectedFailures) {
        SCOPED_TRACE(c.name);
        const auto prepared = [&](const TempDir& dir) {
            velkor::tools::write_chain_model(dir.path(), {.pairs = 2});
            fs::create_directory(dir / "h");
            if (!c.older) return;
            dir.write("chain_2.c", "older output");
            dir.write("h/pw_1_weights.jpg", "older histogram");
        };
        const auto traced = [&](const TempDir& dir, const std::string& words) {
            const std::string args = c.histograms ? "run -c chain_2.yaml --set SAVE_HIST=true --set SAVE_HIST_DIR=h" : "run -c chain_2.yaml";
            std::string environment;
#ifdef VELKOR_SANITIZED
            // The leak check stops every thread with ptrace, which a traced process refuses.
            environment = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 ";
#endif
            return run_shell_prepared([&] { return !c.named || refuse_unnamed_files(); }, "cd '" + dir.path().string() + "' && " +
                                                                                               environment + "timeout 600 strace -qq " + words +
                                                                                               " '" VELKOR_CLI "' " + args + " 2>&1");
        };
        int when = c.when;
        if (when == 0) {
            // The same run traced first, for the number of the call.
            TempDir dir, log;
            prepared(dir);
            const CliResult plain = traced(dir, "-o '" + (log / "trace").string() + "' -e trace=" + c.call + "," + c.after);
            if (plain.exit_code == 125) GTEST_SKIP() << "cannot refuse unnamed files here";
            if (plain.exit_code != 0 && plain.output.starts_with("strace: ")) GTEST_SKIP() << "strace cannot trace here: " << plain.output;
            ASSERT_EQ(plain.exit_code, 0) << plain.output;
            when = call_number_after(read_file_bytes((log / "trace").string()), c.call, c.after, c.holding);
            ASSERT_NE(when, 0) << "no " << c.call << " after " << c.after << " of " << c.holding;
        }
        TempDir dir;
        prepared(dir);
        auto before = snapshot(dir.path());
        const CliResult run = traced(dir, "-o /dev/null -e trace=" + c.call + " -e inject=" + c.call + ":error=EIO:when=" + std::to_string(when));
        if (run.exit_code == 125) GTEST_SKIP() << "cannot refuse unnamed files here";
        std::string expected = "[ERROR] " + c.error;
        for (size_t at = expected.find('@'); at != std::string::npos; at = expected.find('@', at)) expected.replace(at, 1, dir.path().string());
        EXPECT_EQ(run.exit_code, 1) << run.output;
        EXPECT_EQ(lines_starting(run.output, "[ERROR] "), std::vector<std::string>{expected}) << run.output;
        EXPECT_NE(run.output.find(expected + "\nError! Now Exit...\n"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("Compile OK.") != std::string::npos, c.said_success) << run.output;
        auto after = snapshot(dir.path());
        for (const char* name : c.replaced) {
            EXPECT_NE(after[dir / name].find(fs::path(name).extension() == ".jpg" ? "\xFF\xD8\xFF" : "unsigned char"), std::string::npos)
                << name << " does not hold the run's bytes";
            before.erase(dir / name);
            after.erase(dir / name);
        }
        EXPECT_EQ(differences(before, after), "");
    }
}

// Without /proc (a container or a mount namespace that lacks it; here an empty tmpfs on it) no
// unnamed file can be linked into place through /proc/self/fd: the run names its temporary files
// from the start, as where the file system has no unnamed files, and replaces its older files. One
// that loses /proc after its checks links its unnamed files by their descriptors, and one that
// meets the older file takes a fresh name and is renamed over it. A compile that needs the drawing
// module, found from the program's own place that /proc tells, is refused before any work, the
// model unopened (it was refused once the whole model and the scale file were read). Before,
// `run` and `quant` said they succeeded, then failed to link their files over the older ones:
// "No such file or directory", the error of the path missing in /proc, not of the link.
TEST(Outputs, WithoutProcARunReplacesItsOlderFilesOrIsRefusedBeforeTheWork) {
#ifdef VELKOR_SANITIZED
    GTEST_SKIP() << "the sanitizers read their options, and the leak check the process's threads, in /proc";
#endif
    std::string why;
    if (!private_mounts(why)) GTEST_SKIP() << "no mount namespace of the test's own here: " << why;
    TempDir dir;
    write_example_with_older_outputs(dir);
    dir.write("A/out.c", "older A/out.c");
    const auto cover_proc = [] { ASSERT_EQ(::mount("tmpfs", "/proc", "tmpfs", 0, nullptr), 0) << std::strerror(errno); };
    const struct {
        std::vector<std::string> args;
        bool covered_at_the_model;  // /proc is covered once the run opens the model, else before it starts
        std::string success;
        const char* replaced;  // "" where the run is refused
        const char* holds;
    } cases[] = {
        {{"run", "-c", "cfg.yaml", "--set", "OUTPUT_FILE=A/out.c"}, false, "Compile OK.", "A/out.c", "unsigned char"},
        {{"quant", "-c", "cfg.yaml", "--set", "SCALE_FILE=new_scales.json"}, false, "Scale records of ", "new_scales.json", "\"scale\""},
        {{"run", "-c", "cfg.yaml", "--set", "OUTPUT_FILE=A/out.c"}, true, "Compile OK.", "A/out.c", "unsigned char"},
        {{"run", "-c", "cfg.yaml", "--set", "SAVE_HIST=true", "--set", "SAVE_HIST_DIR=hist"}, false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}{}", fmt::join(c.args, " "), c.covered_at_the_model ? ", /proc covered at the model's open" : ""));
        dir.write("A/out.c", "older A/out.c");
        auto before = snapshot(dir.path());
        if (!c.covered_at_the_model) cover_proc();
        const HeldRun run = run_velkor_held(
            c.args, dir.path(), [](const TracedCall& call) { return call.nr == SYS_openat && call.text.ends_with("/example_model.pb"); },
            [&] {
                if (c.covered_at_the_model) cover_proc();
            });
        ::umount2("/proc", MNT_DETACH);
        auto after = snapshot(dir.path());
        if (c.covered_at_the_model) {
            EXPECT_TRUE(run.reached) << run.output;
        }
        if (!*c.replaced) {
            // Refused at SAVE_HIST's check, before the model is even opened.
            EXPECT_FALSE(run.reached) << "the model was opened before the refusal";
            EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << "wait status " << run.status << "\n" << run.output;
            EXPECT_EQ(run.output,
                      "[ERROR] SAVE_HIST draws with the module libvelkor_draw.so, which cannot be loaded: the running program's place is "
                      "unknown (/proc/self/exe: No such file or directory), so there is no place to look for libvelkor_draw.so\n"
                      "Error! Now Exit...\n");
        } else {
            EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "wait status " << run.status << "\n" << run.output;
            EXPECT_EQ(lines_starting(run.output, "[ERROR] "), std::vector<std::string>{}) << run.output;
            EXPECT_NE(run.output.find(c.success), std::string::npos) << run.output;
            EXPECT_NE(after[dir / c.replaced].find(c.holds), std::string::npos) << c.replaced << " was not replaced";
            before.erase(dir / c.replaced);
            after.erase(dir / c.replaced);
        }
        EXPECT_EQ(differences(before, after), "");
    }
}

}  // namespace
}  // namespace velkor::testing
