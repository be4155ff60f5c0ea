#include "support/cli.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/personality.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared_models.h"
#include "support/features.h"

namespace velkor::testing {

void expect_refused(const TempDir& dir, const std::string& settings, const std::string& expected) {
    dir.write("refused.yaml", settings + "OUTPUT_FILE: refused.c\n");
    const CliResult result = run_velkor("run -c refused.yaml", dir.path());
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_NE(result.output.find(expected), std::string::npos) << result.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "refused.c"));
}

CliResult run_velkor(const std::string& args, const std::filesystem::path& workdir, int memory_mib) {
    return run_program(VELKOR_CLI, args, workdir, memory_mib);
}

CliResult run_program(const std::filesystem::path& program, const std::string& args,
                      const std::filesystem::path& workdir, int memory_mib) {
#ifdef VELKOR_SANITIZED
    memory_mib = 0;
#endif
    const std::string bound = memory_mib > 0 ? fmt::format("ulimit -v {} && ", int64_t{memory_mib} * 1024) : "";
    const std::string command =
        "cd '" + workdir.string() + "' && " + bound + "{ timeout 600 '" + program.string() + "' " + args + "; } 2>&1";
    return run_shell(command);
}

CliResult run_shell(const std::string& command) {
    CliResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& workdir, const ChildLimits& limits, std::chrono::seconds timeout) {
    ChildResult result;
    // Everything the child needs is made before the fork: a child of a process with threads
    // may only make the calls a signal handler may.
    const std::string path = program.string(), dir = workdir.string();
    std::vector<std::string> words = {path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = limits.environment ? *limits.environment : std::vector<std::string>();
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]), ::close(out[1]);
        return result;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const auto limit = [](int resource, int64_t bytes) {
            const rlimit value{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
            return bytes == 0 || ::setrlimit(resource, &value) == 0;
        };
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0 || ::chdir(dir.c_str()) != 0 ||
            !limit(RLIMIT_AS, limits.memory_kib << 10) || !limit(RLIMIT_STACK, limits.stack_kib << 10) ||
            (limits.fixed_stack && ::personality(ADDR_NO_RANDOMIZE) == -1))
            ::_exit(125);
        ::close_range(3, ~0u, 0);
        if (limits.environment) ::execve(path.c_str(), argv.data(), envp.data());
        else ::execv(path.c_str(), argv.data());
        ::_exit(126);
    }
    ::close(out[1]), ::close(err[1]);
    if (pid < 0) {
        ::close(out[0]), ::close(err[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&result.out, &result.err};
    bool killed = false;
    for (int open = 2; open > 0;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        // A descendant that holds the pipes open is not waited for.
        if (killed && left < -std::chrono::seconds(10)) break;
        if (::poll(fds, 2, killed ? 1000 : static_cast<int>(std::min<int64_t>(left.count(), 1000))) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                texts[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) found.push_back(line);
    return found;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

void for_each_parallel(size_t count, const std::function<void(size_t)>& job, unsigned threads) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < std::min<size_t>(threads, count); ++t)
        workers.emplace_back([&] {
            for (size_t i = next++; i < count; i = next++) job(i);
        });
    for (std::thread& worker : workers) worker.join();
}

std::string without_dots(const std::string& text) {
    std::string kept;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line(text.data() + start, end - start);
        if (line.find_first_not_of('.') != std::string_view::npos) kept.append(text, start, end + 1 - start);
        start = end + 1;
    }
    return kept;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkor-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& text) const {
    const auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

void make_socket(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    if (name.size() >= sizeof address.sun_path) throw std::runtime_error("a socket's path is too long: " + name);
    std::copy(name.begin(), name.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    if (!bound) throw std::runtime_error("no socket at " + name);
}

std::map<std::filesystem::path, std::string> snapshot(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::map<fs::path, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const fs::file_status status = fs::symlink_status(entry.path());
        std::string& seen = files[entry.path()] = std::to_string(static_cast<int>(status.type()));
        if (status.type() == fs::file_type::symlink) seen += fs::read_symlink(entry.path()).string();
        if (status.type() != fs::file_type::regular) continue;
        // A large file (a sparse one of gigabytes, say) is not read: a file replaced is another
        // inode, one written in place has another time of change.
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0 && st.st_size > (off_t{1} << 24)) {
            seen += fmt::format("{} bytes, inode {}, changed {}.{:09}", st.st_size, st.st_ino, st.st_mtim.tv_sec,
                                st.st_mtim.tv_nsec);
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        seen.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
}

std::string differences(const std::map<std::filesystem::path, std::string>& expected,
                        const std::map<std::filesystem::path, std::string>& seen) {
    std::string lines;
    for (const auto& [path, entry] : expected) {
        const auto found = seen.find(path);
        if (found == seen.end()) lines += "gone: " + path.string() + "\n";
        else if (found->second != entry) lines += "changed: " + path.string() + "\n";
    }
    for (const auto& [path, entry] : seen)
        if (!expected.contains(path)) lines += "left: " + path.string() + "\n";
    return lines;
}

std::string without_stamp(const std::string& text) {
    // By hand: outputs of tens of MB take a regular expression seconds.
    std::string blanked;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t copied = 0;
    for (size_t at = text.find('('); at != std::string::npos; at = text.find('(', at + 1)) {
        if (at + 15 >= text.size() || text[at + 15] != ')' || !std::all_of(text.begin() + at + 1, text.begin() + at + 15, digit))
            continue;
        blanked.append(text, copied, at - copied).append("(stamp)");
        copied = at + 16;
        at += 15;
    }
    return blanked.append(text, copied);
}

std::filesystem::path models_dir() {
    const std::filesystem::path dir = VELKOR_MODELS_DIR;
    return std::filesystem::is_directory(dir) ? std::filesystem::canonical(dir) : std::filesystem::path();
}

std::filesystem::path model_path(const std::string& graph) { return shared_models::model_file(models_dir(), graph); }

std::string lcg_features(int samples, int64_t count, uint64_t seed) {
    std::string text;
    for (int s = 0; s < samples; ++s) {
        for (int64_t i = 0; i < count; ++i) {
            text += fmt::format("{:.6f},", lcg_uniform(seed) * 4 - 2);
        }
        text += "\n";
    }
    return text;
}

}  // namespace velkor::testing
