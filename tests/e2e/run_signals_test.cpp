// A run that a terminating signal reaches, as the first process of a PID namespace of its own (a
// container's command, which the kernel spares every default action it is sent) or as a plain
// child: before its files are committed it ends by the signal with every older file as it was,
// no temporary file and no success line; from its success line on, the signal waits until every
// file is in place and then ends it. Each run is stopped at the moment of the case, signalled
// there and let go.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chain_model.h"
#include "support/cli.h"
#include "support/process.h"

namespace velkor::testing {
namespace {

namespace fs = std::filesystem;

// Where the signal reaches the run.
enum class Moment {
    kNamedFile,    // a named temporary file has appeared in the histograms' folder
    kUnnamedFile,  // the run holds an unnamed temporary file of that folder
    kBlockedLine,  // its success line waits for room in a full pipe
    kLineWritten,  // the write of its success line has just returned: the commit is next
    kCommitting,   // its commit is about to put the first file in place
};

struct SignalCase {
    const char* name;
    int64_t pairs;       // of the chain, one histogram each
    bool named;          // unnamed files refused: every temporary file has a name
    Moment moment;
    bool in_namespace;
};

// Before the success line the run leaves everything as it was; from the line on, its files.
bool files_follow(Moment moment) { return moment == Moment::kLineWritten || moment == Moment::kCommitting; }

const SignalCase kCases[] = {
    {"more histograms than are kept unnamed, before the commit", 24, false, Moment::kNamedFile, true},
    {"named temporary files, before the commit", 8, true, Moment::kNamedFile, true},
    {"unnamed temporary files, before the commit", 8, false, Moment::kUnnamedFile, true},
    {"a success line that waits for a reader", 8, false, Moment::kBlockedLine, true},
    {"more histograms than are kept unnamed, right after the success line", 24, false, Moment::kLineWritten, true},
    {"named temporary files, right after the success line", 8, true, Moment::kLineWritten, true},
    {"more histograms than are kept unnamed, during the commit", 24, false, Moment::kCommitting, true},
    {"named temporary files, during the commit", 8, true, Moment::kCommitting, true},
    {"outside a namespace, right after the success line", 24, false, Moment::kLineWritten, false},
    {"outside a namespace, named temporary files, right after the success line", 8, true, Moment::kLineWritten, false},
};

// What became of one run.
struct SignalledRun {
    bool unavailable = false;  // unnamed files could not be refused
    bool reached = false;      // held at the moment, alive, when the signal was sent
    int status = -1;           // of the child: unshare, or velkor itself
    std::string output;        // standard output and error
};

// What a file of /proc holds now; empty where it cannot be read. A task that ends while it is read
// fails the read (ESRCH), which a stream would throw.
std::string read_text_file(const fs::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// The state letter of process `pid` (R, S, T, t, Z, ...), or 0 when it is gone.
char process_state(pid_t pid) {
    const std::string stat = read_text_file(fmt::format("/proc/{}/stat", pid));
    const size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// velkor's own pid: the child, or the process unshare started once it runs velkor.
pid_t velkor_of(pid_t child, bool in_namespace) {
    std::error_code ec;
    pid_t pid = child;
    if (in_namespace) {
        const std::string children = read_text_file(fmt::format("/proc/{0}/task/{0}/children", child));
        if (children.empty()) return 0;
        pid = std::stoi(children);
    }
    return fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec) == fs::canonical(VELKOR_CLI) ? pid : 0;
}

bool has_named_temporary(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string()[0] == '.') return true;
    return false;
}

// An unnamed file shows among the process's descriptors as "<folder>/#<inode> (deleted)".
bool holds_unnamed_file(pid_t pid, const fs::path& folder) {
    std::error_code ec;
    const std::string prefix = folder.string() + "/#";
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec && target.string().rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// Whether a thread of `pid` waits in write(2) on its standard output.
bool blocked_on_standard_output(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec))
        if (read_text_file(task.path() / "syscall").rfind("1 0x1 ", 0) == 0) return true;
    return false;
}

// Stops `pid` where it is, sends `sig` and lets it go; false when it ended before it stopped.
bool signal_where_it_is(pid_t pid, int sig) {
    ::kill(pid, SIGSTOP);
    for (int waited = 0; waited < 10000 && process_state(pid) != 'T' && process_state(pid) != 'Z' && process_state(pid); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool stopped = process_state(pid) == 'T';
    ::kill(pid, sig);
    ::kill(pid, SIGCONT);
    return stopped;
}

// Follows the system calls of velkor's main thread until its success line is written (and, for
// the commit, until its first link or rename after it): held there, as a tracee is at each call,
// it is sent `sig` and goes on untraced. False when it ended first.
bool signal_at_call(pid_t pid, int sig, Moment moment) {
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACESYSGOOD) != 0) return false;
    ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
    bool writing_line = false, line_written = false;
    int status = 0;
    while (::waitpid(pid, &status, __WALL) == pid && WIFSTOPPED(status)) {
        int pass = 0;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info call {};
            ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof call, &call);
            bool there = false;
            if (call.op == PTRACE_SYSCALL_INFO_ENTRY && call.entry.nr == SYS_write && call.entry.args[0] == 1) {
                std::string bytes(std::min<uint64_t>(call.entry.args[2], 4096), '\0');
                const iovec local{bytes.data(), bytes.size()};
                const iovec remote{reinterpret_cast<void*>(call.entry.args[1]), bytes.size()};
                writing_line = ::process_vm_readv(pid, &local, 1, &remote, 1, 0) > 0 && bytes.find("Compile OK.") != std::string::npos;
            } else if (call.op == PTRACE_SYSCALL_INFO_EXIT && writing_line) {
                writing_line = false;
                line_written = true;
                there = moment == Moment::kLineWritten;
            } else if (call.op == PTRACE_SYSCALL_INFO_ENTRY && line_written) {
                const uint64_t nr = call.entry.nr;
                there = nr == SYS_linkat || nr == SYS_renameat || nr == SYS_renameat2;
            }
            if (there) {
                ::kill(pid, sig);
                ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
                return true;
            }
        } else if (status >> 16 != PTRACE_EVENT_STOP) {
            pass = WSTOPSIG(status);  // a signal on its way: delivered as it would be
        }
        ::ptrace(PTRACE_SYSCALL, pid, nullptr, pass);
    }
    return false;
}

// Reads what is there without waiting.
void read_available(int fd, std::string& into) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) into.append(buffer, static_cast<size_t>(n));
}

// Kills the process group `group` unless disarmed within `bound`: every wait of a run is bounded.
class Watchdog {
public:
    Watchdog(pid_t group, std::chrono::seconds bound)
        : thread_([this, group, bound] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_cv_.wait_for(lock, bound, [this] { return done_; })) ::kill(-group, SIGKILL);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// Runs velkor with `args` in `dir` for the case, holds it at its moment, sends `sig`, lets it go
// and waits for its end, all within two minutes.
SignalledRun signal_at_moment(const SignalCase& c, int sig, const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    if (c.in_namespace) words = {"unshare", "-p", "-f", "--mount-proc"};
    words.push_back(VELKOR_CLI);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string where = dir.string();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    constexpr size_t kPipe = 4096;
    if (c.moment == Moment::kBlockedLine) {
        // Full before the run starts: its first write waits.
        const std::string fill(kPipe, 'x');
        if (::fcntl(out[1], F_SETPIPE_SZ, static_cast<int>(kPipe)) != static_cast<int>(kPipe) ||
            ::write(out[1], fill.data(), fill.size()) != static_cast<ssize_t>(kPipe))
            return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        if (c.named && !refuse_unnamed_files()) ::_exit(3);
        if (::chdir(where.c_str()) != 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) ::_exit(125);
        ::execvp(argv[0], argv.data());
        ::_exit(126);
    }
    ::close(out[1]);
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    SignalledRun run;
    {
        const Watchdog watchdog(child, std::chrono::seconds(120));
        // Collected meanwhile, so that a run that writes much never waits on the pipe; a full pipe
        // is left full until the signal is sent.
        std::atomic<bool> may_read{c.moment != Moment::kBlockedLine}, ended{false};
        // Stopped and joined on every way out of the block, a failure's too.
        const std::jthread reader([&](std::stop_token stop) {
            while (!ended.load() && !stop.stop_requested()) {
                if (may_read.load()) read_available(out[0], run.output);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        pid_t pid = 0;
        while (!pid && process_state(child) && process_state(child) != 'Z') {
            pid = velkor_of(child, c.in_namespace);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (pid && (c.moment == Moment::kLineWritten || c.moment == Moment::kCommitting)) {
            run.reached = signal_at_call(pid, sig, c.moment);
        } else if (pid) {
            const auto there = [&] {
                switch (c.moment) {
                case Moment::kNamedFile: return has_named_temporary(dir / "h");
                case Moment::kUnnamedFile: return holds_unnamed_file(pid, dir / "h");
                default: return blocked_on_standard_output(pid);
                }
            };
            while (process_state(pid) && process_state(pid) != 'Z' && !there())
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            run.reached = signal_where_it_is(pid, sig);
        }
        may_read.store(true);
        ::waitpid(child, &run.status, 0);
        ended.store(true);
    }
    read_available(out[0], run.output);
    ::close(out[0]);
    if (c.moment == Moment::kBlockedLine) run.output.erase(0, std::min(kPipe, run.output.size()));
    run.unavailable = WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3;
    return run;
}

// Ended by `sig`: as its default action ends a process, or, as a PID namespace's first process,
// which that action spares, by the status that stands for it.
bool ended_by(int status, int sig, bool in_namespace) {
    if (in_namespace) return WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig;
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

TEST(RunSignals, EndTheRunWhereverItRunsAndNeverBetweenTheSuccessLineAndTheFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root";
    const CliResult probe = run_shell("unshare -p -f --mount-proc true 2>&1");
    if (probe.exit_code != 0) GTEST_SKIP() << "no PID namespace can be made here: " << probe.output;
    TempDir models;
    for (const int64_t pairs : {8, 24}) velkor::tools::write_chain_model(models.path(), {.pairs = pairs});
    for (const SignalCase& c : kCases)
        for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, strsignal(sig)));
            const std::string stem = fmt::format("chain_{}", c.pairs);
            std::vector<std::string> args = {"run", "-c", stem + ".yaml", "--set", "SAVE_HIST=true", "--set", "SAVE_HIST_DIR=h",
                                             "--set", "OUTPUT_FILE=h/out.c"};
            if (c.moment == Moment::kBlockedLine) args.insert(args.end(), {"--set", "QUIET=true"});
            TempDir dir;
            for (const char* part : {".pb", ".yaml", "_scales.json"}) fs::copy_file(models / (stem + part), dir / (stem + part));
            for (int64_t layer = 1; layer <= c.pairs; ++layer) dir.write(fmt::format("h/pw_{}_weights.jpg", layer), "older");
            dir.write("h/out.c", "older");
            const auto before = snapshot(dir.path());
            const SignalledRun run = signal_at_moment(c, sig, dir.path(), args);
            if (run.unavailable) GTEST_SKIP() << "cannot refuse unnamed files here";
            ASSERT_TRUE(run.reached) << "the run was not stopped at its moment:\n" << run.output;
            EXPECT_TRUE(ended_by(run.status, sig, c.in_namespace)) << "wait status " << run.status << "\n" << run.output;
            const auto after = snapshot(dir.path());
            if (!files_follow(c.moment)) {
                EXPECT_EQ(differences(before, after), "");
                EXPECT_EQ(run.output.find("Compile OK."), std::string::npos) << run.output;
                continue;
            }
            EXPECT_NE(run.output.find("Compile OK."), std::string::npos) << run.output;
            EXPECT_EQ(lines_starting(run.output, "[ERROR] "), std::vector<std::string>{}) << run.output;
            ASSERT_EQ(after.size(), before.size()) << differences(before, after);
            for (const auto& [path, older] : before)
                if (path.parent_path() == dir / "h") {
                    EXPECT_NE(after.at(path), older) << path << " was not put in place";
                }
        }
}

}  // namespace
}  // namespace velkor::testing
