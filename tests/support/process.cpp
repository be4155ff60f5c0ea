#include "support/process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#endif

namespace velkor::testing {

int bounded_wait(pid_t child, int seconds) {
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; (done = waitpid(child, &status, WNOHANG)) == 0 && waited < seconds * 100; ++waited) usleep(10000);
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    return status;
}

#if defined(__x86_64__)
namespace {

// Installs on this process, for the programs it runs too, a filter of the system calls: the calls
// of another architecture pass, then `rules` judge the call by its number, loaded for them. No
// allocation: a child of a process with other threads calls it between fork and exec.
bool filter_calls(std::initializer_list<sock_filter> rules) {
    sock_filter filter[16] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    constexpr size_t kCommon = 4;
    if (rules.size() > std::size(filter) - kCommon) return false;
    std::copy(rules.begin(), rules.end(), filter + kCommon);
    sock_fprog program{static_cast<unsigned short>(kCommon + rules.size()), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace
#endif

bool refuse_unnamed_files() {
#if defined(__x86_64__)
    constexpr uint32_t kUnnamed = O_TMPFILE & ~O_DIRECTORY;
    return filter_calls({
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kUnnamed, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
#else
    return false;
#endif
}

bool refuse_renames(int err) {
#if defined(__x86_64__)
    return filter_calls({
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    });
#else
    (void)err;
    return false;
#endif
}

bool become_user(uid_t uid) {
    const gid_t gid = static_cast<gid_t>(uid);
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

CliResult run_shell_prepared(const std::function<bool()>& prepare, const std::string& command) {
    CliResult result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        if (!prepare()) _exit(125);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(out[1]);
    constexpr int kSeconds = 600;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd readable{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) == 0) {
            kill(child, SIGKILL);
            break;
        }
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    const int status = bounded_wait(child, kSeconds);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {

// Up to `size` bytes of the tracee `pid` at `address`, fewer where its memory ends; up to the
// first NUL for a string.
std::string tracee_bytes(pid_t pid, uint64_t address, size_t size, bool string) {
    std::string bytes;
    constexpr uint64_t kPage = 4096;
    while (bytes.size() < size) {
        // A page at a time: a read that crosses into memory not mapped fails whole.
        const uint64_t at = address + bytes.size();
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(size - bytes.size(), kPage - at % kPage));
        std::string chunk(piece, '\0');
        const iovec local{chunk.data(), piece};
        const iovec remote{reinterpret_cast<void*>(at), piece};
        const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0) break;
        chunk.resize(static_cast<size_t>(n));
        if (string && chunk.find('\0') != std::string::npos) return bytes + chunk.substr(0, chunk.find('\0'));
        bytes += chunk;
    }
    return bytes;
}

TracedCall traced_call(pid_t pid, const __ptrace_syscall_info& info) {
    TracedCall call{info.entry.nr, {}};
    constexpr size_t kMost = 4096;
    if (call.nr == SYS_openat) call.text = tracee_bytes(pid, info.entry.args[1], kMost, true);
    if (call.nr == SYS_write) call.text = tracee_bytes(pid, info.entry.args[1], std::min<uint64_t>(info.entry.args[2], kMost), false);
    return call;
}

}  // namespace

HeldRun run_velkor_held(const std::vector<std::string>& args, const std::filesystem::path& workdir,
                        const std::function<bool(const TracedCall&)>& at, const std::function<void()>& meanwhile,
                        const std::function<bool()>& prepare, std::chrono::seconds timeout) {
    HeldRun run;
    // Made before the fork: the child of a process with threads may only make the calls a signal
    // handler may.
    std::vector<std::string> words = {VELKOR_CLI};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string where = workdir.string();
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
#ifdef VELKOR_SANITIZED
    // The leak check stops every thread with ptrace, which a process traced to its end refuses:
    // the held run leaves leaks to the runs of the other tests.
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string kept = options && *options ? std::string(options) + ":" : "";
    std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("ASAN_OPTIONS="); });
    environment.push_back("ASAN_OPTIONS=" + kept + "detect_leaks=0");
#endif
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        if (::chdir(where.c_str()) != 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0 || (prepare && !prepare())) ::_exit(125);
        // Held before it runs anything of its own, until the tracer has set its options.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::raise(SIGSTOP) != 0) ::_exit(125);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(126);
    }
    ::close(out[1]);
    if (child < 0) {
        ::close(out[0]);
        return run;
    }
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
            if (n > 0) run.output.append(buffer, static_cast<size_t>(n));
            else if (errno != EINTR) break;
        }
    });
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!ended_cv.wait_for(lock, timeout, [&] { return ended; })) ::kill(-child, SIGKILL), ::kill(child, SIGKILL);
    });
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
        ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
                 PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
        ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
        // Every thread of the run is traced from its start, until one reaches the call.
        for (pid_t tid; (tid = ::waitpid(-1, &status, __WALL)) > 0;) {
            if (!WIFSTOPPED(status)) {
                if (tid != child) continue;
                run.status = status;
                break;
            }
            int pass = 0;
            const int sig = WSTOPSIG(status);
            if (sig == (SIGTRAP | 0x80) && !run.reached) {
                __ptrace_syscall_info info {};
                if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY &&
                    at(traced_call(tid, info))) {
                    run.reached = true;
                    meanwhile();
                }
            } else if (status >> 16 == 0 && sig != SIGSTOP && sig != (SIGTRAP | 0x80)) {
                pass = sig;  // a signal on its way: delivered as it would be (a new thread starts with a SIGSTOP of its own)
            }
            ::ptrace(run.reached ? PTRACE_CONT : PTRACE_SYSCALL, tid, nullptr, pass);
        }
    } else {
        ::kill(child, SIGKILL);
        ::waitpid(child, &run.status, 0);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
    }
    ended_cv.notify_all();
    watchdog.join();
    reader.join();
    ::close(out[0]);
    return run;
}

}  // namespace velkor::testing
