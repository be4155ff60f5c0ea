// Test helpers: run the velkor command line, scratch directories, the real models folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velkor::testing {

struct CliResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

// Runs the built `velkor` with `args` (shell words, already quoted; a redirection among them
// applies to velkor alone, before its standard error joins the output) in `workdir`; with
// `memory_mib`, its address space is bounded to that many MiB (not under the sanitizers, whose
// shadow memory takes terabytes of it), so a run that would grow past it fails.
CliResult run_velkor(const std::string& args, const std::filesystem::path& workdir = std::filesystem::current_path(),
                     int memory_mib = 0);
// The same, with another program than the built `velkor`.
CliResult run_program(const std::filesystem::path& program, const std::string& args,
                      const std::filesystem::path& workdir = std::filesystem::current_path(), int memory_mib = 0);

// Runs one shell command line and gives its exit status and what it printed (its standard error
// too, where the command joins it to its standard output).
CliResult run_shell(const std::string& command);

// The limits a child runs under: its address space (RLIMIT_AS) in KiB and its stack
// (RLIMIT_STACK, which its threads take their stacks' size from too) in KiB; 0 leaves one as it is.
// With `environment`, its whole environment ("NAME=value" each) in place of the test's, and with
// `fixed_stack` its stack without the random offset (up to 8 KiB below its top) the kernel gives
// it (ADDR_NO_RANDOMIZE, as `setarch -R`): what the environment takes of a small stack is then
// the same at every run, and an offset is stood for by a variable of its size.
struct ChildLimits {
    int64_t memory_kib = 0;
    int64_t stack_kib = 0;
    const std::vector<std::string>* environment = nullptr;
    bool fixed_stack = false;
};

struct ChildResult {
    int status = -1;  // the exit status, or 128 + the signal that ended the child
    std::string out, err;
};

// Runs `program` with `args` (each one word, no shell between) in `workdir` as a child under
// `limits`, with no descriptor but its standard ones, and reads its standard output and error
// apart. A child still running after `timeout` is killed.
ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& workdir, const ChildLimits& limits,
                      std::chrono::seconds timeout = std::chrono::seconds(300));

// The lines of `text` that start with `prefix` ("[ERROR] "), in order.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix);

// `text` with every `from` in it written `to` (a folder of the README's, "/home/me/kws", as a
// test's own).
std::string replaced(std::string text, const std::string& from, const std::string& to);

// Calls `job` with 0 to `count` - 1 on up to `threads` threads at once; returns when all are
// done. The jobs must not use the test framework's assertions (collect what they find instead).
void for_each_parallel(size_t count, const std::function<void(size_t)>& job, unsigned threads = 6);

// The progress indicator's rows taken out: dots start only at the start of a line, and the row
// ends with a line break before any other output, so a row may fall between any two lines of a
// message. A line that merely ends in a dot ("Compile OK.") stays. Empty lines go too: an empty
// line printed right after a row of dots is the line break that ends the row, so whether it
// shows depends on when the last dot fell.
std::string without_dots(const std::string& text);

// A fresh directory removed at scope end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Writes a text file inside and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& text) const;

private:
    std::filesystem::path path_;
};

// A UNIX socket bound at `path` and left there, its descriptor closed: a file of that kind, which
// open() refuses (ENXIO) before anything can say what it is. A path too long for a socket's address
// throws.
void make_socket(const std::filesystem::path& path);

// What a directory holds, its folders' entries too: each entry's kind, a link's target and a
// regular file's bytes (a file of more than 16 MiB by its size, inode and time of change).
// Equal snapshots of a directory taken before and after a run: the run left, removed and
// changed nothing in it.
std::map<std::filesystem::path, std::string> snapshot(const std::filesystem::path& dir);
// The entries of two snapshots that differ, one a line ("gone: ", "changed: ", "left: " and the
// path), empty when they agree: a whole snapshot is too long to show.
std::string differences(const std::map<std::filesystem::path, std::string>& expected,
                        const std::map<std::filesystem::path, std::string>& seen);

// `text` with the compile's time stamp, "(20240131235959)", blanked: two compiles of one model
// differ in nothing else.
std::string without_stamp(const std::string& text);

// The compile of `settings` in `dir` fails with status 1, its message holds `expected`, and it
// leaves no output file behind.
void expect_refused(const TempDir& dir, const std::string& settings, const std::string& expected);

// The folder of real frozen graphs, or empty when it is absent.
std::filesystem::path models_dir();
// The file of `graph` ("DNN_S.pb") there, at the folder's top or in its family's folder
// (shared_models.h).
std::filesystem::path model_path(const std::string& graph);

// Calibration features: `samples` lines of `count` values in [-2, 2) from a linear congruential
// sequence (s = (s * 1103515245 + 12345) mod 2^31, x = s / 2^31 * 4 - 2), each value followed
// by ",".
std::string lcg_features(int samples, int64_t count, uint64_t seed);

}  // namespace velkor::testing
