// Test helpers for child processes: a bounded wait, a file system that refuses unnamed files, another
// user, and a shell command run in a child prepared so.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/cli.h"

namespace velkor::testing {

// The wait status of `child`; one that does not end within `seconds` is killed, so that the test
// fails, not hangs.
int bounded_wait(pid_t child, int seconds = 60);

// Makes this process's file system refuse unnamed files as one without them does, so that the
// writer falls back to a named temporary file; it holds for the programs the process runs too.
// False where that cannot be arranged.
bool refuse_unnamed_files();
// Makes every rename of this process (renameat, renameat2) fail with `err`, as a file system error
// that no look before it can see would; it holds for the programs the process runs too. False
// where that cannot be arranged.
bool refuse_renames(int err);

// Makes this process another user's, with that user's group and no other; false where it cannot.
bool become_user(uid_t uid);

// Runs one shell command line as run_shell does, in a child that first calls `prepare`: exit code
// 125 where `prepare` returned false. The command is killed after ten minutes.
CliResult run_shell_prepared(const std::function<bool()>& prepare, const std::string& command);

// A system call at its entry in a traced child: its number and the text its buffer argument points
// at (the path of openat, the bytes of write; at most 4 KiB), empty for other calls.
struct TracedCall {
    uint64_t nr = 0;
    std::string text;
};

// What became of a run held at one of its system calls.
struct HeldRun {
    bool reached = false;  // it entered the call, and `meanwhile` ran while it was held there
    int status = -1;       // its wait status
    std::string output;    // standard output and error together
};

// Runs the built velkor with `args` (one word each) in `workdir` under ptrace; the first of its
// threads to enter a system call that `at` picks is held there while `meanwhile` runs, then the run
// goes on, untraced, to its end: a change made at a chosen point of the run, not raced against it.
// `prepare`, where given, runs in the child before velkor does (it may make only the calls a signal
// handler may), and velkor is not run where it returns false. A run still going after `timeout` is
// killed.
HeldRun run_velkor_held(const std::vector<std::string>& args, const std::filesystem::path& workdir,
                        const std::function<bool(const TracedCall&)>& at, const std::function<void()>& meanwhile,
                        const std::function<bool()>& prepare = nullptr, std::chrono::seconds timeout = std::chrono::seconds(300));

}  // namespace velkor::testing
