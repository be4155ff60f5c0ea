#include <charconv>

#include "velkor/common/config.h"
#include "velkor/common/shown.h"
#include "velkor/kit/weavekit.h"

namespace velkor::kit::weavekit {

InputView parse_input_view(const std::string& consumer, std::string_view text) {
    if (text.empty() || text == "^") error("node {} has an empty input name", consumer);
    InputView ref;
    std::string_view rest = text;
    if (rest[0] == '^') {
        ref.control = true;
        rest.remove_prefix(1);
    }
    auto colon = rest.find(':');
    ref.node = rest.substr(0, colon);
    if (colon == std::string_view::npos) return ref;
    const char* first = rest.data() + colon + 1;
    const char* last = rest.data() + rest.size();
    auto [end, ec] = std::from_chars(first, last, ref.port);
    if (ec != std::errc() || end != last || first == last || ref.port < 0)
        error<ValueError>("node {} reads \"{}\": the output port is not a number", model_name(consumer), model_name(text));
    return ref;
}

InputRef parse_input(const std::string& consumer, const std::string& text) {
    const InputView view = parse_input_view(consumer, text);
    return {view.control, std::string(view.node), view.port};
}

void input_not_in_graph(const std::string& node, const std::string& input) {
    error("node {} reads \"{}\", which is not in the graph", model_name(node), model_name(input));
}

void output_port_beyond(const Config* config, const std::string& output, const tf::TensorRef& ref, int64_t outputs) {
    const Told told = told_name(config, "OUTPUT_OPS", output);
    error("config OUTPUT_OPS error, {} names output {} of {}, which has {} output{}{}", told.name, ref.port,
          model_name(ref.node), outputs, outputs == 1 ? "" : "s", told.place);
}

void append_names(std::string& text, const char* heading, const std::vector<std::string>& names) {
    if (names.empty()) return;
    text += heading;
    for (const std::string& name : names) text += fmt::format("\t{} ", name);
}

NodeIndex::NodeIndex(const google::protobuf::RepeatedPtrField<tf::NodeDef>& nodes) : nodes_(nodes) {
    by_name_.reserve(static_cast<size_t>(nodes.size()));
    for (int index = 0; index < nodes.size(); ++index)
        if (!by_name_.emplace(nodes[index].name(), index).second)
            error("graph has more than one node named {}", nodes[index].name());
}

int NodeIndex::find(std::string_view name, int reader) const {
    const int near = tf::find_behind(reader, name, [&](int i) -> const std::string& { return nodes_[i].name(); });
    if (near >= 0) return near;
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? -1 : it->second;
}

}  // namespace velkor::kit::weavekit
