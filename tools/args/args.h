// The command-line parse of the programs, compiled once. The parser is header-only, and the code
// behind `App::parse` was most of what each program's main compiled.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace velkor::tools {

// Parses `argv` into `app`: a request for help is answered as the parser answers it, a parse
// error reported as one "[ERROR] " line (parse_error_text), and its exit code returned; none when
// the program goes on.
std::optional<int> parse_args(CLI::App& app, int argc, char** argv);

// `app.parse(argc, argv)`, for a program that handles the parse errors itself.
void parse(CLI::App& app, int argc, char** argv);

// The parser's message as a message shows it: it quotes the arguments it was given, and the whole
// text is shown as every text a user gave is (velkor::shown).
std::string parse_error_text(const CLI::ParseError& e);

}  // namespace velkor::tools
