#include "args.h"

namespace velkor::tools {

std::optional<int> parse_args(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    return std::nullopt;
}

void parse(CLI::App& app, int argc, char** argv) { app.parse(argc, argv); }

}  // namespace velkor::tools
