// Test helpers for child processes: a bounded wait, a file system that refuses unnamed files, another
// user, and a shell command run in a child prepared so.
#pragma once

#include <functional>
#include <string>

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

// Makes this process another user's, with that user's group and no other; false where it cannot.
bool become_user(uid_t uid);

// Runs one shell command line as run_shell does, in a child that first calls `prepare`: exit code
// 125 where `prepare` returned false. The command is killed after ten minutes.
CliResult run_shell_prepared(const std::function<bool()>& prepare, const std::string& command);

}  // namespace velkor::testing
