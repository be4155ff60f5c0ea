#include "velkor/common/fileio.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/error_of.h"
#include "support/process.h"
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
    make_socket(dir / "socket");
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
        // A socket cannot even be opened.
        {(dir / "socket").string(), {"MODEL_FILE"}, "cannot read MODEL_FILE " + (dir / "socket").string() + ": it is a socket, not a regular file"},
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

// A key file is read into room for its bound and a byte more, set aside before the first byte
// comes in: the string never grows, so no block it gave up holds a piece of the key, whatever size
// the file states (/proc states none: it holds more than it states, as a file that grows does).
TEST(KeyFile, IsReadIntoRoomSetAsideOnceAtItsBound) {
    TempDir dir;
    const size_t room = static_cast<size_t>(key_file_bound().max_bytes) + 1;
    const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";
    const struct {
        std::string path;
        std::string bytes;  // empty: what /proc/self/status holds
    } cases[] = {
        {dir.write("key.pem", key).string(), key},
        {dir.write("full.pem", std::string(room - 1, 'k')).string(), std::string(room - 1, 'k')},
        {"/proc/self/status", ""},
    };
    const auto expect_read = [](const auto& c, SecretBytes& pem) {
        if (c.bytes.empty())
            EXPECT_TRUE(pem.bytes().starts_with("Name:") && pem.bytes().find("VmRSS:") != std::string::npos) << pem.bytes();
        else
            EXPECT_TRUE(pem.bytes() == c.bytes) << c.path << ": " << pem.bytes().size() << " bytes";
    };
    for (const auto& c : cases) {
        // Fresh storage: a string sized by what the file states, then grown, would hold less room.
        SecretBytes fresh;
        ASSERT_EQ(read_key_file(c.path, fresh), std::nullopt) << c.path;
        expect_read(c, fresh);
        EXPECT_GE(fresh.bytes().capacity(), room) << c.path;
        // Storage of that room already: the read fills it where it is.
        SecretBytes held;
        held.bytes().reserve(room);
        const char* const at = held.bytes().data();
        ASSERT_EQ(read_key_file(c.path, held), std::nullopt) << c.path;
        expect_read(c, held);
        EXPECT_EQ(held.bytes().data(), at) << c.path;
    }
}

// Past its bound a key file is refused, whether its size says so or a file that states none holds
// more, and nothing of it is kept: not in the string, nor in the room it was read into, which is
// looked at whole (zeros before the read), past the string's end.
TEST(KeyFile, PastItsBoundIsRefusedWhateverSizeTheFileStates) {
    TempDir dir;
    const uint64_t bound = key_file_bound().max_bytes;
    // Pages of alternate protections are a mapping each, and a line each of /proc/self/maps.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE)), pages = 4096;
    void* const area = mmap(nullptr, pages * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    const auto unmap = [&](void* p) { munmap(p, pages * page); };
    const std::unique_ptr<void, decltype(unmap)> mapped(area, unmap);
    for (size_t i = 0; i < pages; i += 2) ASSERT_EQ(mprotect(static_cast<char*>(area) + i * page, page, PROT_READ), 0);
    ASSERT_GT(read_file_bytes("/proc/self/maps").size(), bound);
    const std::string past = "it holds more than 65536 bytes (64 KiB; a PEM private key is far smaller)";
    const struct {
        std::string path, fault;
    } cases[] = {
        {dir.write("big.pem", std::string(bound + 1, 'k')).string(), past},
        // As a file past the bound by its size is told, where it said "cannot be read or is empty".
        {"/proc/self/maps", past},
        {dir.write("empty.pem", "").string(), "it cannot be read or is empty"},
    };
    const size_t room = static_cast<size_t>(bound) + 1;
    for (const auto& c : cases) {
        SecretBytes pem;
        pem.bytes().assign(room, '\0');
        pem.bytes().clear();
        const char* const at = pem.bytes().data();
        EXPECT_EQ(read_key_file(c.path, pem), c.fault) << c.path;
        EXPECT_EQ(pem.bytes().size(), 0u) << c.path;
        ASSERT_EQ(pem.bytes().data(), at) << c.path;
        const size_t left = static_cast<size_t>(std::count_if(at, at + room, [](char byte) { return byte != '\0'; }));
        EXPECT_EQ(left, 0u) << c.path << ": bytes of the file left in its room";
    }
}

// Two names are one entry of a folder that ignores case and Unicode normalisation where their keys
// are equal; any other two stay apart.
TEST(FoldedName, NamesAlikeButForCaseAndNormalisationHaveOneKey) {
    const struct {
        const char* what;
        std::string a, b;
        bool alike;
    } cases[] = {
        {"ASCII capitals", "DNN_S.PB", "dnn_s.pb", true},
        {"a precomposed capital and its letter and accent", "MOD\xC3\x88LE.pb", "mode\xCC\x80le.pb", true},
        {"the Angstrom sign, the ring above and a", "\xE2\x84\xAB", "a\xCC\x8A", true},
        {"the Kelvin sign and k", "\xE2\x84\xAA", "k", true},
        {"a capital I with a dot and i with a combining dot", "\xC4\xB0", "i\xCC\x87", true},
        {"sigma, capital and final", "\xCE\xA3\xCE\xBF\xCF\x82", "\xCF\x83\xCE\x9F\xCE\xA3", true},
        {"capital sharp s and sharp s", "\xE1\xBA\x9E", "\xC3\x9F", true},
        {"a Greek capital with a breathing, an accent and an iota, and its small letters",
         "\xE1\xBE\x8A", "\xCE\xB1\xCC\x93\xCC\x80\xCE\xB9", true},
        {"a Hangul syllable and its jamo", "\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", true},
        {"marks of two classes in either order", "a\xCC\xA3\xCC\x87", "a\xCC\x87\xCC\xA3", true},
        {"a capital and bytes that are no UTF-8", "X\xFF\xC3", "x\xFF\xC3", true},
        {"sharp s and ss", "\xC3\x9F", "ss", false},
        {"a letter and the letter with an accent", "a", "\xC3\xA1", false},
        {"marks of one class in either order", "a\xCC\x81\xCC\x80", "a\xCC\x80\xCC\x81", false},
        {"a full-width capital and a", "\xEF\xBC\xA1", "a", false},
        {"two bytes that are no UTF-8", "\xFF", "\xFE", false},
        {"a byte that is no UTF-8 and the letter of its number", "\xE9", "\xC3\xA9", false},
        {"one name and a longer one", "fc1_W_read.jpg", "fc1_W_read.jpeg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(folded_name(c.a) == folded_name(c.b), c.alike);
        // A key is its own key: a name compared twice over compares the same.
        EXPECT_EQ(folded_name(folded_name(c.a)), folded_name(c.a));
    }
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
    fs::create_symlink("none/out.c", dir / "to_none");
    const std::string d = dir.path().string();
    const struct {
        std::string path, message;
    } refused[] = {
        {d + "/fifo", "[ERROR] cannot write OUTPUT_FILE " + d + "/fifo: it is a FIFO, not a regular file"},
        {d + "/to_fifo", "[ERROR] cannot write OUTPUT_FILE " + d + "/to_fifo: " + d + "/fifo is a FIFO, not a regular file"},
        {d + "/to_null", "[ERROR] cannot write OUTPUT_FILE " + d + "/to_null: /dev/null is a character device, not a regular file"},
        {"/dev/null", "[ERROR] cannot write OUTPUT_FILE /dev/null: it is a character device, not a regular file"},
        {d + "/real", "[ERROR] cannot write OUTPUT_FILE " + d + "/real: it is a directory, not a regular file"},
        // A standard stream or a descriptor is no file: a rename would replace what it is open on.
        {"/dev/stdout", "[ERROR] cannot write OUTPUT_FILE /dev/stdout: /proc/self/fd/1 is an open descriptor, not a regular file"},
        {"/dev/stderr", "[ERROR] cannot write OUTPUT_FILE /dev/stderr: /proc/self/fd/2 is an open descriptor, not a regular file"},
        {"/dev/fd/1", "[ERROR] cannot write OUTPUT_FILE /dev/fd/1: it is an open descriptor, not a regular file"},
        {"/proc/self/fd/1", "[ERROR] cannot write OUTPUT_FILE /proc/self/fd/1: it is an open descriptor, not a regular file"},
        {"/proc/self/fd/99", "[ERROR] cannot write OUTPUT_FILE /proc/self/fd/99: it is an open descriptor, not a regular file"},
        // The folder a file would be made in must be there, whatever leads to it.
        {d + "/none/out.c", "[ERROR] cannot write OUTPUT_FILE " + d + "/none/out.c: its folder " + d + "/none does not exist"},
        {d + "/to_none", "[ERROR] cannot write OUTPUT_FILE " + d + "/to_none: its folder " + d + "/none does not exist"},
    };
    for (const auto& c : refused) EXPECT_EQ(error_of([&] { writable_target(c.path, "OUTPUT_FILE"); }), c.message);
    for (const char* name : {"fifo", "to_fifo"})
        EXPECT_EQ(error_of([&] { write_file_atomic((dir / name).string(), "x"); }).find("[ERROR] cannot write file"), 0u);
    EXPECT_EQ(fs::status(dir / "fifo").type(), fs::file_type::fifo);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 8);
}

// The names in `dir`.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `body` in a child process, with unnamed files refused there when `named`, and gives its
// wait status; 3 << 8 (exit 3) where unnamed files cannot be refused.
int in_child(bool named, const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        if (named && !refuse_unnamed_files()) _exit(3);
        int code = 2;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    return bounded_wait(child);
}

// What a writer leaves in a directory that held only out.c ("old") when a signal comes while it
// writes: the names there, and how the process ended.
struct SignalOutcome {
    std::vector<std::string> names;
    std::string old_output;
    int signal = 0;            // the signal that ended it, 0 when it did not end by one
    int exit_code = -1;        // its exit status when it ended on its own
    bool set_up = false;       // the child reached the moment to signal
    bool unavailable = false;  // unnamed files could not be refused
    size_t names_while_writing = 0;
};

// `ignored` is ignored from the child's start, before the writer installs its handlers. With
// `moved`, the writer writes in the folder `od`, which is renamed `od2` before the signal comes:
// the outcome is that of `od2`.
SignalOutcome signal_while_writing(const TempDir& dir, int sig, bool named, int ignored = 0, bool moved = false) {
    namespace fs = std::filesystem;
    const fs::path folder = moved ? dir / "od" : dir.path();
    const std::string path = (folder / "out.c").string();
    dir.write(moved ? "od/out.c" : "out.c", "old");
    int ready[2];
    int go_on[2];
    if (pipe(ready) != 0 || pipe(go_on) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(go_on[1]);
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (ignored) ::signal(ignored, SIG_IGN);
        if (named && !refuse_unnamed_files()) _exit(3);
        try {
            handle_terminating_signals();
            AtomicFile file(path);
            file.write(std::string(100000, 'n'));
            (void)!::write(ready[1], "w", 1);
            char byte;
            (void)!::read(go_on[0], &byte, 1);  // held here until the signal ends it, or the parent lets it go
        } catch (...) {
            _exit(2);
        }
        _exit(0);
    }
    ::close(ready[1]);
    ::close(go_on[0]);
    SignalOutcome outcome;
    pollfd wait_ready{ready[0], POLLIN, 0};
    char byte;
    outcome.set_up = poll(&wait_ready, 1, 60000) == 1 && ::read(ready[0], &byte, 1) == 1;
    const fs::path after = moved ? dir / "od2" : dir.path();
    if (outcome.set_up) {
        if (moved) fs::rename(folder, after);
        outcome.names_while_writing = names_in(after).size();
        kill(child, sig);
        // An ignored signal is dropped as it is sent; the writer then goes on and drops its file.
        if (sig == ignored || sig == SIGXFSZ) ::close(go_on[1]);
    } else {
        kill(child, SIGKILL);
    }
    const int status = bounded_wait(child);
    ::close(ready[0]);
    ::close(go_on[1]);
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.unavailable = outcome.exit_code == 3;
    outcome.names = names_in(after);
    outcome.old_output = read_file_bytes((after / "out.c").string());
    return outcome;
}

// Every signal whose default action ends a process, but SIGKILL and SIGXFSZ.
std::vector<int> terminating_signals() {
    std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,   SIGUSR1,
                                SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,   SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF,
                                SIGIO,   SIGPWR,  SIGSYS,  SIGRTMIN, SIGRTMIN + 5, SIGRTMAX};
#ifdef VELKOR_SANITIZED
    // The sanitizers report these faults themselves, with handlers of their own: left so.
    std::erase_if(signals, [](int sig) { return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE; });
#endif
    return signals;
}

// A signal while the output is written leaves the old output as it was and nothing beside it,
// and ends the process as the signal does. A killed process cannot clean up: only an unnamed
// temporary file leaves nothing; a named one stays. SIGXFSZ, and a signal ignored from the
// start, end nothing: the writer goes on.
TEST(AtomicFile, ASignalLeavesTheOldOutputAndNoTemporaryFile) {
    TempDir probe;
    const int unnamed = ::open(probe.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (unnamed < 0) GTEST_SKIP() << "no unnamed files here: " << std::strerror(errno);
    ::close(unnamed);
    struct Case {
        int sig;
        bool named;
        size_t left_beside = 0;
        int ignored = 0;
    };
    std::vector<Case> cases;
    for (const bool named : {false, true}) {
        for (const int sig : terminating_signals()) cases.push_back({sig, named});
        cases.push_back({SIGKILL, named, named ? 1u : 0u});
        cases.push_back({SIGXFSZ, named});
        cases.push_back({SIGTERM, named, 0, SIGTERM});
        cases.push_back({SIGPIPE, named, 0, SIGPIPE});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.named ? ", named temporary file" : ", unnamed") +
                     (c.ignored ? ", ignored from the start" : ""));
        TempDir dir;
        const SignalOutcome outcome = signal_while_writing(dir, c.sig, c.named, c.ignored);
        if (outcome.unavailable) GTEST_SKIP() << "cannot refuse unnamed files here";
        ASSERT_TRUE(outcome.set_up) << "the writer never reached its write";
        // The named temporary file is there when the signal comes.
        EXPECT_EQ(outcome.names_while_writing, c.named ? 2u : 1u);
        const bool survives = c.sig == SIGXFSZ || c.sig == c.ignored;
        EXPECT_EQ(outcome.signal, survives ? 0 : c.sig);
        if (survives) {
            EXPECT_EQ(outcome.exit_code, 0);
        }
        EXPECT_EQ(outcome.old_output, "old");
        EXPECT_EQ(outcome.names.size(), 1 + c.left_beside) << ::testing::PrintToString(outcome.names);
        EXPECT_NE(std::find(outcome.names.begin(), outcome.names.end(), "out.c"), outcome.names.end());
    }
}

// A file is made, put in place and removed through its folder, not the folder's path: in a folder
// moved while the file is written, the commit puts it in place there, and a writer that stops,
// a run that fails or a signal removes its temporary file from there. The older file stays as it
// was until the commit replaces it, and nothing is left beside it.
TEST(AtomicFile, AFolderMovedWhileItsFileIsWritten) {
    namespace fs = std::filesystem;
    enum Ending { kDropped, kRunFailed, kCommitted };
    for (const bool named : {false, true})
        for (const Ending ending : {kDropped, kRunFailed, kCommitted}) {
            SCOPED_TRACE(std::string(named ? "named, " : "unnamed, ") +
                         (ending == kDropped ? "dropped" : ending == kRunFailed ? "run failed" : "committed"));
            TempDir dir;
            dir.write("od/out.c", "old");
            const std::string path = (dir / "od/out.c").string();
            const int status = in_child(named, [&] {
                if (ending == kDropped) {
                    AtomicFile file(path);
                    file.write("half");
                    fs::rename(dir / "od", dir / "od2");
                    return 0;
                }
                RunOutputs run;
                write_file_atomic(path, "new");
                fs::rename(dir / "od", dir / "od2");
                if (ending == kCommitted) run.commit();
                return 0;
            });
            if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot refuse unnamed files here";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            EXPECT_FALSE(fs::exists(dir / "od"));
            EXPECT_EQ(names_in(dir / "od2"), std::vector<std::string>{"out.c"});
            EXPECT_EQ(read_file_bytes((dir / "od2/out.c").string()), ending == kCommitted ? "new" : "old");
        }
    for (const bool named : {false, true}) {
        SCOPED_TRACE(std::string(named ? "named" : "unnamed") + ", SIGTERM after the folder moved");
        TempDir dir;
        const SignalOutcome outcome = signal_while_writing(dir, SIGTERM, named, 0, true);
        if (outcome.unavailable) GTEST_SKIP() << "cannot refuse unnamed files here";
        ASSERT_TRUE(outcome.set_up) << "the writer never reached its write";
        EXPECT_EQ(outcome.names_while_writing, named ? 2u : 1u);
        EXPECT_EQ(outcome.signal, SIGTERM);
        EXPECT_EQ(outcome.names, std::vector<std::string>{"out.c"});
        EXPECT_EQ(outcome.old_output, "old");
    }
}

// What a run that puts `count` files in place leaves when another process sends `sig` while it
// does: the files already new when the signal was sent, those new at the end, the names in the
// folder and the signal that ended the process.
struct CommitSignalOutcome {
    size_t new_when_sent = 0, new_after = 0;
    std::vector<std::string> names;
    int signal = 0;
    bool unavailable = false;
};

std::string commit_target(size_t i) { return fmt::format("f{:04}", i); }

CommitSignalOutcome signal_during_commit(const TempDir& dir, int sig, bool named, size_t count) {
    for (size_t i = 0; i < count; ++i) dir.write(commit_target(i), "old");
    const auto count_new = [&] {
        size_t fresh = 0;
        for (size_t i = 0; i < count; ++i) fresh += read_file_bytes((dir / commit_target(i)).string()) == "new";
        return fresh;
    };
    // Only the commit renames a file over its target.
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO) < 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (named && !refuse_unnamed_files()) _exit(3);
        try {
            handle_terminating_signals();
            RunOutputs run;
            for (size_t i = 0; i < count; ++i) write_file_atomic((dir / commit_target(i)).string(), "new");
            run.commit();
        } catch (...) {
            _exit(2);
        }
        _exit(0);
    }
    CommitSignalOutcome outcome;
    pollfd moved{watch, POLLIN, 0};
    char events[4096];
    if (poll(&moved, 1, 60000) == 1 && ::read(watch, events, sizeof events) > 0) {
        // Stopped where it is, the run cannot end its commit before the signal is there.
        kill(child, SIGSTOP);
        int status = 0;
        for (int waited = 0; waitpid(child, &status, WUNTRACED | WNOHANG) == 0 && waited < 6000; ++waited) usleep(10000);
        if (WIFSTOPPED(status)) outcome.new_when_sent = count_new();
        kill(child, sig);
        kill(child, SIGCONT);
    }
    ::close(watch);
    const int status = bounded_wait(child);
    outcome.unavailable = WIFEXITED(status) && WEXITSTATUS(status) == 3;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    outcome.new_after = count_new();
    outcome.names = names_in(dir.path());
    return outcome;
}

// A fault signal that another process sends (kill) while a run puts its files in place waits,
// as every other terminating signal does, until the last file is in place, and then ends the
// process as that signal does: no run is left half old, half new. The run is stopped at its
// first rename, so that the signal comes while files are still old.
TEST(RunOutputs, AFaultSignalSentDuringTheCommitWaitsForTheLastFile) {
    struct Case {
        int sig;
        bool named;
    };
    std::vector<Case> cases = {{SIGABRT, false}, {SIGILL, false}, {SIGTRAP, false}, {SIGSYS, false}, {SIGSEGV, false},
                               {SIGBUS, false},  {SIGFPE, false}, {SIGTERM, false}, {SIGABRT, true},  {SIGSEGV, true}};
#ifdef VELKOR_SANITIZED
    // The sanitizers report these faults themselves, with handlers of their own: left so.
    std::erase_if(cases, [](const Case& c) { return c.sig == SIGSEGV || c.sig == SIGBUS || c.sig == SIGFPE; });
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.named ? ", named temporary files" : ", unnamed"));
        CommitSignalOutcome outcome;
        size_t count = 0;
        // A commit too quick to be stopped before its end is tried again, longer.
        for (int attempt = 0; attempt < 4; ++attempt) {
            count = size_t{50} << attempt;
            TempDir dir;
            outcome = signal_during_commit(dir, c.sig, c.named, count);
            if (outcome.unavailable) GTEST_SKIP() << "cannot refuse unnamed files here";
            if (outcome.new_when_sent > 0 && outcome.new_when_sent < count) break;
        }
        ASSERT_GT(outcome.new_when_sent, 0u);
        ASSERT_LT(outcome.new_when_sent, count) << "the commit ended before the signal could come during it";
        EXPECT_EQ(outcome.signal, c.sig);
        EXPECT_EQ(outcome.new_after, count);
        EXPECT_EQ(outcome.names.size(), count) << "a temporary file was left";
    }
}

// A write past the file size limit fails as a write, naming the file and the reason, rather
// than ending the process by SIGXFSZ; the old output stays and nothing is left beside it.
TEST(AtomicFile, AWritePastTheFileSizeLimitIsAnError) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        TempDir dir;
        const std::string path = (dir / "out.c").string();
        dir.write("out.c", "old");
        const int status = in_child(named, [&] {
            const rlimit small{4096, 4096};
            setrlimit(RLIMIT_FSIZE, &small);
            handle_terminating_signals();
            const std::string message = error_of([&] { write_file_atomic(path, std::string(100000, 'n'), "OUTPUT_FILE"); });
            return message == "[ERROR] cannot write OUTPUT_FILE " + path + ": File too large" ? 0 : 1;
        });
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot refuse unnamed files here";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(read_file_bytes(path), "old");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.c"});
    }
}

// Any name the file system takes works, the longest too: the temporary file's name beside it
// is cut short to fit, a multi-byte character whole. Each replaces an older file, which sends an
// unnamed file through a name of its own too.
TEST(AtomicFile, NamesOfAnyLengthTheFileSystemTakes) {
    std::string accented;
    while (accented.size() + 2 <= 253) accented += "\xc3\xa9";
    const std::string names[] = {std::string(248, 'a') + ".c", std::string(255, 'b'), accented + ".c"};
    for (const bool named : {false, true})
        for (const std::string& name : names) {
            SCOPED_TRACE((named ? "named, " : "unnamed, ") + std::to_string(name.size()) + " bytes");
            TempDir dir;
            const std::string path = (dir / name).string();
            dir.write(name, "old");
            const int status = in_child(named, [&] {
                write_file_atomic(path, "new");
                return 0;
            });
            if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot refuse unnamed files here";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            EXPECT_EQ(read_file_bytes(path), "new");
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
        }
}

// Both kinds of temporary file become an output of the usual mode, and replace the old one.
TEST(AtomicFile, NamedAndUnnamedTemporariesGiveTheSameFile) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        TempDir dir;
        const std::string path = (dir / "out.c").string();
        write_file_atomic(path, "old");
        const int status = in_child(named, [&] {
            ::umask(022);
            write_file_atomic(path, "new");
            return 0;
        });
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

// A run's outputs are all or nothing, and nothing but its own temporary files is ever removed:
// until the run commits, every older file stays as it was and no new one shows; a run that
// never commits leaves the directory as it found it. An inner run hands its files to the run
// around it.
TEST(RunOutputs, PutsItsFilesInPlaceOnlyWhenItCommits) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        TempDir dir;
        const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();
        dir.write("a", "older a");
        dir.write("b", "older b");
        const int status = in_child(named, [&] {
            // While a run is open, a named temporary file may show beside its target; only its own.
            const auto as_before = [&] {
                return read_file_bytes(a) == "older a" && read_file_bytes(b) == "older b" && !std::filesystem::exists(c);
            };
            const auto only_older = [&] { return as_before() && names_in(dir.path()) == std::vector<std::string>{"a", "b"}; };
            {
                RunOutputs failed;
                write_file_atomic(a, "new a");
                AtomicFile file(b);
                file.write("new b");
                file.commit();
                {
                    RunOutputs inner;
                    write_file_atomic(c, "new c");
                    inner.commit();
                }
                if (!as_before()) return 10;
            }
            if (!only_older()) return 11;
            {
                RunOutputs run;
                {
                    RunOutputs inner;
                    write_file_atomic(c, "new c");
                    inner.commit();
                    if (!inner.written().empty()) return 12;
                }
                write_file_atomic(a, "new a");
                if (!as_before()) return 13;
                run.commit();
                if (run.written() != std::vector<std::string>{c, a}) return 14;
            }
            return read_file_bytes(a) == "new a" && read_file_bytes(b) == "older b" && read_file_bytes(c) == "new c" &&
                           names_in(dir.path()) == std::vector<std::string>{"a", "b", "c"}
                       ? 0
                       : 15;
        });
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot refuse unnamed files here";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

// A run may make more files ready than it has descriptors: those that hold one give it up, and
// take a name instead, when a file to write or to read needs it. Every file is put in place.
TEST(RunOutputs, MakesManyFilesReadyWithFewDescriptors) {
#ifdef VELKOR_SANITIZED
    // The vptr check needs two free descriptors for its first look at each type; the command
    // line's few-descriptor tests run with its reports left out, which a forked child cannot.
    GTEST_SKIP() << "the sanitizers' vptr check needs descriptors this test leaves none of";
#endif
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        TempDir dir;
        dir.write("input", "read between the writes");
        for (int i = 0; i < 40; i += 2) dir.write("out" + std::to_string(i), "older");
        const int status = in_child(named, [&] {
            // Five descriptors free, as many as the files made ready may keep (a quarter of the
            // 20 above the standard three and the folder): the next open finds none until they
            // give theirs up.
            const rlimit limit{24, 24};
            for (int fd = 3; fd < 64; ++fd) ::close(fd);
            setrlimit(RLIMIT_NOFILE, &limit);
            std::vector<int> taken;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
            for (int i = 0; i < 5; ++i) ::close(taken[taken.size() - 1 - i]);
            RunOutputs run;
            for (int i = 0; i < 40; ++i) {
                write_file_atomic((dir / ("out" + std::to_string(i))).string(), "new " + std::to_string(i));
                if (read_file_bytes((dir / "input").string()) != "read between the writes") return 10;
            }
            if (read_file_bytes((dir / "out0").string()) != "older") return 11;
            run.commit();
            return run.written().size() == 40 ? 0 : 12;
        });
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot refuse unnamed files here";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(read_file_bytes((dir / ("out" + std::to_string(i))).string()), "new " + std::to_string(i));
        EXPECT_EQ(names_in(dir.path()).size(), 41u);
    }
}

// The renames are all that can fail once a run commits, in what no look before it sees (here a
// rename the system refuses; a folder removed since is seen, and stops the run before any file):
// the error says which files were put in place before it, and those stay, whole, and the file it
// was to replace stays as it was. A file in place whose path was read among key material is
// described in that list, as everywhere else.
TEST(RunOutputs, ACommitThatFailsSaysWhatIsInPlaceAlready) {
    namespace fs = std::filesystem;
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "the first path read among key material" : "plain paths");
        TempDir dir;
        fs::create_directory(dir / "first");
        fs::create_directory(dir / "second");
        const std::string first = (dir / "first/out.c").string(), second = (dir / "second/out.c").string();
        // No file at the first target: it is linked there, and only the second is renamed over one.
        dir.write("second/out.c", "older second");
        const std::string expected =
            "[ERROR] cannot write SCALE_FILE " + second + ": Input/output error; put in place before it: " + shown_path(first, hidden);
        const int status = in_child(false, [&] {
            if (!refuse_renames(EIO)) return 3;
            RunOutputs run;
            write_file_atomic(writable_target(first, "OUTPUT_FILE", hidden), "new first");
            write_file_atomic(second, "new second", "SCALE_FILE");
            const std::string message = error_of([&] { run.commit(); });
            if (message != expected || (hidden && message.find(first) != std::string::npos)) {
                std::cerr << message << "\n";
                return 10;
            }
            return 0;
        });
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot refuse renames here";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(read_file_bytes(first), "new first");
        EXPECT_EQ(read_file_bytes(second), "older second");
        EXPECT_EQ(names_in(dir / "first"), std::vector<std::string>{"out.c"});
        EXPECT_EQ(names_in(dir / "second"), std::vector<std::string>{"out.c"});
    }
}

// A run looks at every target again, through its folder, before it puts any file in place: one
// that has become what no rename replaces since its check (a folder) stops the commit naming its
// output, and every file stays as it was, with nothing beside it; the look the command line makes
// before its success line says the same. An entry that became a link is no refusal: the rename
// would replace it as an entry.
TEST(RunOutputs, ATargetNoRenameReplacesStopsTheCommitBeforeAnyFile) {
    namespace fs = std::filesystem;
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "unnamed");
        TempDir dir;
        const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();
        dir.write("a", "older a");
        dir.write("c", "older c");
        dir.write("elsewhere", "older elsewhere");
        const std::string refusal = "[ERROR] cannot write SCALE_FILE " + b + ": it is a directory, not a regular file";
        const int status = in_child(named, [&] {
            {
                RunOutputs run;
                write_file_atomic(a, "new a", "OUTPUT_FILE");
                write_file_atomic(c, "new c", "the histogram");
                write_file_atomic(b, "new b", "SCALE_FILE");
                fs::create_directory(b);
                fs::remove(c);
                fs::create_symlink("elsewhere", c);
                if (error_of([&] { run.check_targets(); }) != refusal) return 10;
                if (error_of([&] { run.commit(); }) != refusal) return 11;
                if (!run.written().empty()) return 12;
            }
            if (read_file_bytes(a) != "older a" || !fs::is_directory(b) || !fs::is_symlink(c)) return 13;
            if (read_file_bytes((dir / "elsewhere").string()) != "older elsewhere") return 14;
            return names_in(dir.path()) == std::vector<std::string>{"a", "b", "c", "elsewhere"} && fs::is_empty(b) ? 0 : 15;
        });
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot refuse unnamed files here";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

// Where a fault meets a stack that has run out.
enum class Overflowed { kMainThread, kThread, kContext };

// Calls itself until the stack runs out, a KiB a frame: the call is no tail call, and nothing
// tells the compiler the recursion has no end.
[[gnu::noinline]] int overflow_stack(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (frame[0] == -1 && depth < 0) return 0;
    return overflow_stack(depth + 1) + frame[0];
}

// In a child that handles the signals: a run makes files ready, more than keep no name, then
// overflows a stack: the main thread's, a thread's it starts (as the progress dots' thread is,
// with a SignalStack), or one it switches to itself (as the drawing module does). The wait
// status, and the names in `dir` while the files were ready, written to `names` meanwhile.
int overflow_while_files_are_ready(const TempDir& dir, Overflowed where, size_t& names) {
    int report[2];
    if (pipe(report) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        ::close(report[0]);
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        handle_terminating_signals();
        RunOutputs run;
        for (int i = 0; i < 20; ++i) write_file_atomic((dir / fmt::format("f{:02}", i)).string(), "new");
        const uint64_t seen = std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator());
        (void)!::write(report[1], &seen, sizeof seen);
        if (where == Overflowed::kMainThread) overflow_stack(0);
        if (where == Overflowed::kThread) {
            std::thread([] {
                const SignalStack own;
                overflow_stack(0);
            }).join();
        }
        if (where == Overflowed::kContext) {
            constexpr size_t kStack = size_t{256} << 10, kGuard = 4096;
            auto* mapped = static_cast<char*>(::mmap(nullptr, kGuard + kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
            ::mprotect(mapped, kGuard, PROT_NONE);
            static ucontext_t caller, deep;
            getcontext(&deep);
            deep.uc_stack.ss_sp = mapped + kGuard;
            deep.uc_stack.ss_size = kStack;
            deep.uc_link = &caller;
            makecontext(&deep, [] { overflow_stack(0); }, 0);
            swapcontext(&caller, &deep);
        }
        _exit(0);
    }
    ::close(report[1]);
    uint64_t seen = 0;
    pollfd readable{report[0], POLLIN, 0};
    if (poll(&readable, 1, 60000) == 1 && ::read(report[0], &seen, sizeof seen) == sizeof seen) names = seen;
    ::close(report[0]);
    return bounded_wait(child);
}

// A fault met on a stack that has run out still ends in the handler, on a stack of its own: the
// named temporary files go, every older file stays, and the process ends by the fault. The
// sixteen files that keep no name need none of this; the four others have one when it comes.
TEST(AtomicFile, AStackOverflowStillRemovesTheNamedFiles) {
#ifdef VELKOR_SANITIZED
    GTEST_SKIP() << "the sanitizers report a fault themselves, with a handler of their own";
#endif
    for (const Overflowed where : {Overflowed::kMainThread, Overflowed::kThread, Overflowed::kContext}) {
        SCOPED_TRACE(where == Overflowed::kMainThread ? "the main thread" : where == Overflowed::kThread ? "a thread" : "a stack of a context");
        TempDir dir;
        for (int i = 0; i < 20; ++i) dir.write(fmt::format("f{:02}", i), "older");
        size_t names = 0;
        const int status = overflow_while_files_are_ready(dir, where, names);
        EXPECT_EQ(names, 24u) << "four named temporary files beside the older ones";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
        const std::vector<std::string> left = names_in(dir.path());
        EXPECT_EQ(left.size(), 20u) << ::testing::PrintToString(left);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(read_file_bytes((dir / fmt::format("f{:02}", i)).string()), "older");
    }
}

}  // namespace
}  // namespace velkor::testing
