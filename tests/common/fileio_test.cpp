#include "velkor/common/fileio.h"

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#endif

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/error_of.h"
#include "velkor/common/error.h"

namespace velkor::testing {
namespace {

TEST(ReadFileBytes, ReadsEveryByteWhateverTheFileStatesAsItsSize) {
    TempDir dir;
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    for (const std::string& bytes : {std::string(), std::string("\0a\0", 3), big}) {
        std::ofstream(dir / "f", std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_EQ(read_file_bytes((dir / "f").string()), bytes) << bytes.size();
    }
    // Files that state no size are read to their end.
    EXPECT_NE(read_file_bytes("/proc/self/status").find("VmRSS:"), std::string::npos);
}

// An input is read whole: it must end (a regular file, not a device or a pipe, which is not
// even opened for long) and fit its bound, which a file that grows past it meets too.
TEST(ReadFileBytes, NamesThePathAndWhyItCannotBeRead) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    dir.write("big", std::string(100, 'x'));
    const std::string big = (dir / "big").string();
    const struct {
        std::string path;
        InputBound bound;
        std::string message;
    } cases[] = {
        {(dir / "missing").string(), {}, "cannot read file " + (dir / "missing").string() + ": No such file or directory"},
        {dir.path().string(), {"MODEL_FILE"}, "cannot read MODEL_FILE " + dir.path().string() + ": it is a directory, not a regular file"},
        {(dir / "fifo").string(), {"IN_FEATS_FILE"}, "cannot read IN_FEATS_FILE " + (dir / "fifo").string() + ": it is a FIFO, not a regular file"},
        {"/dev/zero", {"MODEL_FILE"}, "cannot read MODEL_FILE /dev/zero: it is a character device, not a regular file"},
        {big, {"SCALE_FILE", 99, "SOME_KEY"}, "cannot read SCALE_FILE " + big + ": it holds more than 99 bytes (SOME_KEY)"},
        {"/proc/self/status", {"file", 10}, "cannot read file /proc/self/status: it holds more than 10 bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { read_file_bytes(c.path, c.bound); }), "[ERROR] " + c.message);
        // The same reason without the path; a file that states no size shows it only when read.
        const auto fault = input_file_fault(c.path, c.bound);
        if (c.path == "/proc/self/status")
            EXPECT_EQ(fault, std::nullopt);
        else
            EXPECT_TRUE(c.message.ends_with(": " + fault.value_or("(none)"))) << fault.value_or("(none)");
    }
    EXPECT_EQ(read_file_bytes(big, {"file", 100}), std::string(100, 'x'));
    EXPECT_EQ(input_file_fault(big, {"file", 100}), std::nullopt);
}

// A file written a piece at a time appears whole at commit, and not at all before; dropped
// without commit, it leaves the old file as it was and nothing beside it.
TEST(AtomicFile, AppearsWholeAtCommitOrNotAtAll) {
    TempDir dir;
    const std::string path = (dir / "out.c").string();
    write_file_atomic(path, "old");
    {
        AtomicFile file(path);
        file.write("new ");
        file.write("text");
        EXPECT_EQ(read_file_bytes(path), "old");
        file.commit();
        EXPECT_THROW(file.write("more"), Bug);
    }
    EXPECT_EQ(read_file_bytes(path), "new text");
    {
        AtomicFile file(path);
        file.write("half");
    }
    EXPECT_EQ(read_file_bytes(path), "new text");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// Room reserved for a file changes nothing of what it holds: a file written short of its
// reservation ends where its bytes end and keeps no room set aside beyond them, and one written
// past it is whole.
TEST(AtomicFile, AReservationNeitherPadsNorCutsTheFile) {
    TempDir dir;
    const std::string path = (dir / "out.bin").string();
    std::string bytes(200000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 97);
    const struct {
        uint64_t reserved;
        size_t written;
    } cases[] = {{8 << 20, 100000}, {100000, bytes.size()}, {bytes.size(), bytes.size()}, {8 << 20, 0}};
    for (const auto& c : cases) {
        {
            AtomicFile file(path);
            file.reserve(c.reserved);
            file.write(std::string_view(bytes).substr(0, c.written / 2));
            file.write(std::string_view(bytes).substr(c.written / 2, c.written - c.written / 2));
            file.commit();
        }
        EXPECT_EQ(read_file_bytes(path), bytes.substr(0, c.written)) << c.reserved << " " << c.written;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, c.written + (uint64_t{1} << 20))
            << "room reserved past the bytes is given back: " << c.reserved << " " << c.written;
    }
}

// A write goes to a regular file only. A link is written through, atomically beside its
// target, and stays a link; a FIFO, a directory or a link to one is refused naming it and left
// as it was. Devices are only ever checked, never opened, here.
TEST(AtomicFile, WritesThroughLinksAndNeverIntoSpecialFiles) {
    namespace fs = std::filesystem;
    TempDir dir;
    fs::create_directory(dir / "real");
    write_file_atomic((dir / "real/out.c").string(), "old");
    fs::create_symlink("real/out.c", dir / "link.c");
    fs::create_symlink("link.c", dir / "link2.c");
    write_file_atomic((dir / "link2.c").string(), "new");
    EXPECT_TRUE(fs::is_symlink(dir / "link.c"));
    EXPECT_TRUE(fs::is_symlink(dir / "link2.c"));
    EXPECT_EQ(read_file_bytes((dir / "real/out.c").string()), "new");
    fs::create_symlink("real/later.c", dir / "dangling.c");
    write_file_atomic((dir / "dangling.c").string(), "made");
    EXPECT_EQ(read_file_bytes((dir / "real/later.c").string()), "made");

    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", dir / "to_fifo");
    fs::create_symlink("/dev/null", dir / "to_null");
    const std::string d = dir.path().string();
    const struct {
        std::string path, message;
    } refused[] = {
        {d + "/fifo", "[ERROR] cannot write OUTPUT_FILE " + d + "/fifo: it is a FIFO, not a regular file"},
        {d + "/to_fifo", "[ERROR] cannot write OUTPUT_FILE " + d + "/to_fifo: " + d + "/fifo is a FIFO, not a regular file"},
        {d + "/to_null", "[ERROR] cannot write OUTPUT_FILE " + d + "/to_null: /dev/null is a character device, not a regular file"},
        {"/dev/null", "[ERROR] cannot write OUTPUT_FILE /dev/null: it is a character device, not a regular file"},
        {d + "/real", "[ERROR] cannot write OUTPUT_FILE " + d + "/real: it is a directory, not a regular file"},
    };
    for (const auto& c : refused) EXPECT_EQ(error_of([&] { writable_target(c.path, "OUTPUT_FILE"); }), c.message);
    for (const char* name : {"fifo", "to_fifo"})
        EXPECT_EQ(error_of([&] { write_file_atomic((dir / name).string(), "x"); }).find("[ERROR] cannot write file"), 0u);
    EXPECT_EQ(fs::status(dir / "fifo").type(), fs::file_type::fifo);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 7);
}

// Makes this process's file system refuse unnamed files as one without them does, so that the
// writer falls back to a named temporary file. False where that cannot be arranged.
bool refuse_unnamed_files() {
#if defined(__x86_64__)
    constexpr uint32_t kUnnamed = O_TMPFILE & ~O_DIRECTORY;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kUnnamed, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    return false;
#endif
}

// What a writer leaves in a directory that held only out.c ("old") when a signal ends it while
// it writes: the names there, and how the process ended.
struct SignalOutcome {
    std::vector<std::string> names;
    std::string old_output;
    int signal = 0;          // the signal that ended it, 0 when it did not end by one
    bool set_up = false;     // the child reached the moment to signal
    bool unavailable = false;  // unnamed files could not be refused
    size_t names_while_writing = 0;
};

SignalOutcome signal_while_writing(const TempDir& dir, int sig, bool named) {
    namespace fs = std::filesystem;
    const std::string path = (dir / "out.c").string();
    write_file_atomic(path, "old");
    int ready[2];
    int never[2];
    if (pipe(ready) != 0 || pipe(never) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (named && !refuse_unnamed_files()) _exit(3);
        try {
            AtomicFile file(path);
            file.write(std::string(100000, 'n'));
            (void)!::write(ready[1], "w", 1);
            char byte;
            (void)!::read(never[0], &byte, 1);  // held here until the signal ends it
        } catch (...) {
            _exit(2);
        }
        _exit(0);
    }
    ::close(ready[1]);
    ::close(never[0]);
    SignalOutcome outcome;
    pollfd wait_ready{ready[0], POLLIN, 0};
    char byte;
    outcome.set_up = poll(&wait_ready, 1, 60000) == 1 && ::read(ready[0], &byte, 1) == 1;
    if (outcome.set_up) {
        outcome.names_while_writing = static_cast<size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
        kill(child, sig);
    } else {
        kill(child, SIGKILL);
    }
    // A child the signal did not end is ended after a bound, so that the test fails, not hangs.
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; (done = waitpid(child, &status, WNOHANG)) == 0 && waited < 6000; ++waited) usleep(10000);
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ::close(ready[0]);
    ::close(never[1]);
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.unavailable = WIFEXITED(status) && WEXITSTATUS(status) == 3;
    for (const auto& entry : fs::directory_iterator(dir.path())) outcome.names.push_back(entry.path().filename().string());
    outcome.old_output = read_file_bytes(path);
    return outcome;
}

// A signal while the output is written leaves the old output as it was and nothing beside it,
// and ends the process as the signal does. A killed process cannot clean up: only an unnamed
// temporary file leaves nothing; a named one stays.
TEST(AtomicFile, ASignalLeavesTheOldOutputAndNoTemporaryFile) {
    TempDir probe;
    const int unnamed = ::open(probe.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (unnamed < 0) GTEST_SKIP() << "no unnamed files here: " << std::strerror(errno);
    ::close(unnamed);
    const struct {
        int sig;
        bool named;
        size_t left_beside;
    } cases[] = {
        {SIGINT, false, 0}, {SIGTERM, false, 0}, {SIGHUP, false, 0}, {SIGQUIT, false, 0}, {SIGKILL, false, 0},
        {SIGINT, true, 0},  {SIGTERM, true, 0},  {SIGHUP, true, 0},  {SIGQUIT, true, 0},  {SIGKILL, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.named ? ", named temporary file" : ", unnamed"));
        TempDir dir;
        const SignalOutcome outcome = signal_while_writing(dir, c.sig, c.named);
        if (outcome.unavailable) GTEST_SKIP() << "cannot refuse unnamed files here";
        ASSERT_TRUE(outcome.set_up) << "the writer never reached its write";
        // The named temporary file is there when the signal comes.
        EXPECT_EQ(outcome.names_while_writing, c.named ? 2u : 1u);
        EXPECT_EQ(outcome.signal, c.sig);
        EXPECT_EQ(outcome.old_output, "old");
        EXPECT_EQ(outcome.names.size(), 1 + c.left_beside);
        EXPECT_NE(std::find(outcome.names.begin(), outcome.names.end(), "out.c"), outcome.names.end());
    }
}

// Both kinds of temporary file become an output of the usual mode, and replace the old one.
TEST(AtomicFile, NamedAndUnnamedTemporariesGiveTheSameFile) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        TempDir dir;
        const std::string path = (dir / "out.c").string();
        write_file_atomic(path, "old");
        const pid_t child = fork();
        if (child == 0) {
            if (named && !refuse_unnamed_files()) _exit(3);
            ::umask(022);
            try {
                write_file_atomic(path, "new");
            } catch (...) {
                _exit(2);
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot refuse unnamed files here";
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(read_file_bytes(path), "new");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
    }
}

// A run's outputs are all or nothing: what it wrote goes unless it keeps it; a kept inner run
// hands its files to the run around it.
TEST(RunOutputs, RemovesWhatAFailedRunWrote) {
    TempDir dir;
    const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();
    write_file_atomic(a, "before any run");
    {
        RunOutputs kept;
        write_file_atomic(b, "kept");
        kept.keep();
    }
    {
        RunOutputs failed;
        write_file_atomic(a, "overwritten");
        {
            RunOutputs inner;
            write_file_atomic(c, "inner");
            inner.keep();
        }
    }
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_EQ(read_file_bytes(b), "kept");
    EXPECT_FALSE(std::filesystem::exists(c));
}

}  // namespace
}  // namespace velkor::testing
