// What the benchmarks measure: thread CPU time (what the work costs, whatever else the machine
// runs) or the process's CPU time (every thread, and the kernel's work for it), wall time beside it, the median and range over repeated runs, and the peak resident
// memory of one piece of work.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "velkor/common/heap.h"

namespace velkor::bench {

struct Cost {
    double cpu_ms = 0;
    double wall_ms = 0;
};

inline double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// CPU time of the whole process, user and system, every thread of it: work moved to another
// thread, or into the kernel (page faults), is still counted.
inline double cpu_ms_of(const rusage& usage) {
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}
inline double own_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return cpu_ms_of(usage);
}

// `work` timed by the CPU clock `cpu_ms` and by the wall clock.
template <typename F>
Cost measure_by(double (*cpu_ms)(), F&& work) {
    const double cpu = cpu_ms();
    const auto wall = std::chrono::steady_clock::now();
    work();
    return {cpu_ms() - cpu, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count()};
}

template <typename F>
Cost measure(F&& work) {
    return measure_by(thread_cpu_ms, std::forward<F>(work));
}

template <typename F>
Cost measure_process(F&& work) {
    return measure_by(own_cpu_ms, std::forward<F>(work));
}

// Median and range of repeated figures.
struct Spread {
    double median = 0, min = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

// "12.345 [12.001-13.456]"
inline std::string text(const Spread& s, const char* format = "%.3f") {
    char median[32], min[32], max[32];
    std::snprintf(median, sizeof median, format, s.median);
    std::snprintf(min, sizeof min, format, s.min);
    std::snprintf(max, sizeof max, format, s.max);
    return std::string(median) + " [" + min + "-" + max + "]";
}

// Resident memory of this process, from /proc/self/status ("VmRSS", "VmHWM"), in bytes.
inline int64_t status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
    return -1;
}

// Peak resident memory of `work` in bytes, above what was resident before it: the kernel's
// high-water mark is reset first (false when it cannot be, and then the figure is -1).
// Memory the heap kept from earlier work is resident already and reused without showing;
// warm_peak_growth hands it back first.
template <typename F>
int64_t peak_growth(F&& work) {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5" << std::flush;
    const bool reset = static_cast<bool>(clear);
    const int64_t before = status_bytes("VmRSS");
    work();
    return reset ? status_bytes("VmHWM") - before : -1;
}

// peak_growth of `work` in a process that ran it before: the free memory the heap keeps is
// returned to the system first, so what the work touches again counts, while the code and
// tables faulted in by an earlier run (a fixed cost, not one of the model) stay resident.
template <typename F>
int64_t warm_peak_growth(F&& work) {
    velkor::return_all_free_pages();
    return peak_growth(std::forward<F>(work));
}

// The "[ERROR] " and "[BUG] " lines of what a failed run wrote to `fd`, a file read from its
// start, joined by "; ": why it failed, where its output went unseen.
inline std::string failure_lines(int fd) {
    std::string text;
    char buffer[4096];
    off_t at = 0;
    for (ssize_t n; (n = pread(fd, buffer, sizeof buffer, at)) > 0; at += n) text.append(buffer, static_cast<size_t>(n));
    std::string found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("[ERROR] ") || line.starts_with("[BUG] ")) found += (found.empty() ? "" : "; ") + line;
    return found;
}

// An unnamed file for a run's output, removed once closed; -1 when none can be had.
inline int scratch_file() {
    char name[] = "/tmp/velkor-bench-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) unlink(name);
    return fd;
}

// A failed run's report starts with this mark, then says why.
inline constexpr char kFailedMark = '!';

// Runs this program again, with `args` and "--report-fd N" after them, and returns the figures
// the new process reports on that descriptor (report_figures). A fresh process meets the cold
// heap a command-line compile meets; run in one process, later runs would reuse the memory
// earlier ones freed. Throws when the run fails, with the reason it reported (report_failure).
inline std::vector<double> run_fresh(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("no pipe for the child");
    args.insert(args.begin(), "/proc/self/exe");
    args.push_back("--report-fd");
    args.push_back(std::to_string(fds[1]));
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; spawned == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    const bool waited = spawned == 0 && waitpid(pid, &status, 0) == pid;
    if (!text.empty() && text[0] == kFailedMark) throw std::runtime_error(text.substr(1));
    if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the measured run failed");
    std::vector<double> figures;
    std::istringstream in(text);
    for (double value; in >> value;) figures.push_back(value);
    return figures;
}

// CPU time (user and system) of one run of `argv` as a process, in ms; its output is kept
// unseen. Throws when it cannot run or fails, with the "[ERROR] " lines it wrote.
inline double process_cpu_ms(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int output = scratch_file();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output >= 0)
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    const bool ran = spawned == 0 && wait4(pid, &status, 0, &usage) == pid;
    const bool failed = !ran || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    const std::string why = failed && output >= 0 ? failure_lines(output) : "";
    if (output >= 0) close(output);
    if (spawned != 0) throw std::runtime_error("cannot run " + args[0]);
    if (failed) throw std::runtime_error(args[0] + " failed" + (why.empty() ? "" : ": " + why));
    return cpu_ms_of(usage);
}

// The child's side of run_fresh.
inline void report_figures(int fd, const std::vector<double>& figures) {
    std::string text;
    for (const double value : figures) {
        char number[32];
        std::snprintf(number, sizeof number, "%.17g ", value);
        text += number;
    }
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("cannot report");
}

// The child's side of run_fresh, for a run that failed: why, in one line.
inline void report_failure(int fd, const std::string& why) {
    const std::string text = kFailedMark + why;
    (void)!write(fd, text.data(), text.size());
}

}  // namespace velkor::bench
