// The command-line parse of the programs, compiled once. The parser is header-only, and the code
// behind `App::parse` was most of what each program's main compiled.
#pragma once

#include <optional>

#include <CLI/CLI.hpp>

namespace velkor::tools {

// Parses `argv` into `app`: a parse error or a request for help is reported as the parser
// reports it, and its exit code returned; none when the program goes on.
std::optional<int> parse_args(CLI::App& app, int argc, char** argv);

// `app.parse(argc, argv)`, for a program that handles the parse errors itself.
void parse(CLI::App& app, int argc, char** argv);

}  // namespace velkor::tools
