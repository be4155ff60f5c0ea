// The decryption module on each road the crypto library takes on this processor, and with each
// allocation of one decryption failed in turn, every case in a child process of its own: the
// library reads the processor's features once, at its load, and a failed allocation in its one-time
// set-up may leave it failing for the rest of the process. The program stands in for malloc.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "support/crypto_roads.h"
#include "support/readme.h"
#include "velkor/common/fileio.h"
#include "velkor/common/module.h"
#include "velkor/v122/unseal/unseal_module.h"

#include "failing_allocations.h"

using failing_allocations::allocations;
using failing_allocations::armed;
using failing_allocations::failing;

namespace velkor::testing {
namespace {

// An encrypted model made by the README's recipe, its key and the graph it holds.
struct Sealed {
    TempDir dir;
    std::string key, data, plain;
};

const Sealed* sealed() {
    static const Sealed* made = [] () -> const Sealed* {
        if (!have_openssl()) return nullptr;
        auto* s = new Sealed;
        const std::string fault = prepare_encrypted_model(s->dir.path());
        if (!fault.empty()) throw std::runtime_error(fault);
        s->key = read_file_bytes((s->dir / "private.pem").string());
        s->data = read_file_bytes((s->dir / "model.enc").string());
        s->plain = read_file_bytes((s->dir / "model.pb").string());
        return s;
    }();
    return made;
}

// What a child saw.
struct Seen {
    int status = -1;           // the module's, or -1 where the child ended otherwise
    long allocations = 0;      // those of the call
    bool same_plaintext = false;
    size_t stack_used = 0;     // of the module's stack, in bytes
};

// A child that runs a job and writes back what it saw.
struct Child {
    pid_t pid = -1;
    int from = -1;  // the pipe's end it writes to
};

template <class Job>
Child start_child(const Job& job) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_ends[0]);
        const Seen seen = job();
        const ssize_t written = ::write(pipe_ends[1], &seen, sizeof seen);
        ::_exit(written == static_cast<ssize_t>(sizeof seen) ? 0 : 3);
    }
    ::close(pipe_ends[1]);
    if (pid < 0) ::close(pipe_ends[0]);
    return {pid, pid < 0 ? -1 : pipe_ends[0]};
}

// What the child wrote back; status -1 and how it ended in `end` where it wrote nothing. It writes
// as it ends: one that has not within a minute is killed, so that the test fails, not hangs.
Seen finish_child(const Child& child, std::string& end) {
    if (child.pid < 0) {
        end = "it could not start";
        return {};
    }
    pollfd written{child.from, POLLIN, 0};
    if (::poll(&written, 1, 60'000) != 1) ::kill(child.pid, SIGKILL);
    Seen seen;
    const ssize_t n = ::read(child.from, &seen, sizeof seen);
    ::close(child.from);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    if (n == static_cast<ssize_t>(sizeof seen)) return seen;
    end = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "status " + std::to_string(WEXITSTATUS(status));
    return {};
}

template <class Job>
Seen in_child(const Job& job, std::string& end) {
    return finish_child(start_child(job), end);
}

// One decryption of the sealed model by `unseal`, with the allocation `fail` failing (0: none).
Seen unseal_once(VelkorUnsealFunction unseal, long fail) {
    const Sealed& s = *sealed();
    std::string plaintext(s.data.size(), '\0');
    VelkorUnseal call{s.key.data(), s.key.size(), reinterpret_cast<const unsigned char*>(s.data.data()), s.data.size(),
                      reinterpret_cast<unsigned char*>(plaintext.data()), 0, 0, 0, nullptr};
    allocations = 0;
    failing = fail;
    armed = true;
    const int status = unseal(&call);
    armed = false;
    plaintext.resize(call.plaintext_size);
    return {status, allocations, plaintext == s.plain, 0};
}

// The module loaded and called as the program does, on a painted stack of the size the program
// gives it, and how much of that stack it wrote.
Seen on_painted_stack(const CryptoRoad& road) {
    if (road.capabilities) ::setenv("OPENSSL_ia32cap", road.capabilities, 1);
    constexpr unsigned char kPaint = 0xA5;
    void* stack = ::mmap(nullptr, kUnsealStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return {};
    std::memset(stack, kPaint, kUnsealStackSize);
    static Seen seen;
    static ucontext_t caller, callee;
    getcontext(&callee);
    callee.uc_stack.ss_sp = stack;
    callee.uc_stack.ss_size = kUnsealStackSize;
    callee.uc_link = &caller;
    makecontext(&callee, [] {
        const ModuleFunction loaded = load_module_function(kVelkorUnsealModule, "velkor_unseal");
        if (loaded.address) seen = unseal_once(reinterpret_cast<VelkorUnsealFunction>(loaded.address), 0);
    }, 0);
    swapcontext(&caller, &callee);
    const auto* bytes = static_cast<const unsigned char*>(stack);
    size_t untouched = 0;
    while (untouched < kUnsealStackSize && bytes[untouched] == kPaint) ++untouched;
    seen.stack_used = kUnsealStackSize - untouched;
    return seen;
}

// The module's stack holds its deepest road with room to spare: it uses less than half of it on
// every road this processor lets the library take.
TEST(UnsealStack, LessThanHalfUsedOnEveryRoadOfTheProcessor) {
    if (!sealed()) GTEST_SKIP() << "no openssl command: no encrypted model to open";
    for (const CryptoRoad& road : kCryptoRoads) {
        std::string end;
        const Seen seen = in_child([&] { return on_painted_stack(road); }, end);
        ASSERT_EQ(seen.status, kUnsealDone) << road.name << ": " << end;
        EXPECT_TRUE(seen.same_plaintext) << road.name;
        EXPECT_LT(seen.stack_used, kUnsealStackSize / 2) << road.name;
        std::cout << road.name << ": " << seen.stack_used << " bytes of the module's " << kUnsealStackSize << "\n";
    }
}

// Each allocation of a decryption, the library's first in the process, failed in turn: the module
// gives the plaintext whole, or says that memory ran out, never that the key or the data is at
// fault, nor that a step failed otherwise.
TEST(UnsealAllocations, EachFailureIsOutOfMemoryOrTheSamePlaintext) {
    if (!sealed()) GTEST_SKIP() << "no openssl command: no encrypted model to open";
    const auto first_decryption = [](long fail) {
        return [fail] {
            void* module = dlopen(VELKOR_UNSEAL_MODULE, RTLD_NOW);
            if (!module) return Seen{};
            return unseal_once(reinterpret_cast<VelkorUnsealFunction>(dlsym(module, "velkor_unseal")), fail);
        };
    };
    std::string end;
    const Seen whole = in_child(first_decryption(0), end);
    ASSERT_EQ(whole.status, kUnsealDone) << end;
    ASSERT_TRUE(whole.same_plaintext);
    ASSERT_GT(whole.allocations, 100) << "the key's parse, the library's set-up and the unwrapping each allocate";

    std::vector<std::string> faults;
    long out_of_memory = 0;
    // Eight children at a time, started from this thread alone: a child of a process with other
    // threads may find a lock held that no thread of its own will let go.
    constexpr long kAtOnce = 8;
    std::deque<std::pair<long, Child>> running;
    const auto finish_first = [&] {
        const auto [fail, child] = running.front();
        running.pop_front();
        std::string ended;
        const Seen seen = finish_child(child, ended);
        if (seen.status == kUnsealNoMemory) ++out_of_memory;
        else if (seen.status != kUnsealDone || !seen.same_plaintext)
            faults.push_back("allocation " + std::to_string(fail) + ": " +
                             (seen.status < 0 ? ended : "status " + std::to_string(seen.status)));
    };
    for (long fail = 1; fail <= whole.allocations; ++fail) {
        if (static_cast<long>(running.size()) == kAtOnce) finish_first();
        running.emplace_back(fail, start_child(first_decryption(fail)));
    }
    while (!running.empty()) finish_first();
    EXPECT_EQ(faults, std::vector<std::string>{});
    // The library does without most of them (each decoder of key texts it may try, for one), but not
    // without all.
    EXPECT_GT(out_of_memory, 0);
    std::cout << whole.allocations << " allocations, " << out_of_memory << " of them told as out of memory when failed\n";
}

}  // namespace
}  // namespace velkor::testing
