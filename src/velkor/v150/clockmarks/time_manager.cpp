#include <iostream>

#include <fmt/format.h>

#include "velkor/common/shown.h"
#include "velkor/v150/clockmarks.h"
#include "velkor/v180/bitloom.h"

namespace velkor::v150::clockmarks {

void TimeManager::register_op(const std::string& name) {
    time_ops_.emplace_back(id_, name);
    ++id_;
}

std::string TimeManager::time_table() const {
    std::string text = "TIME_ID: OP_NAME\n";
    for (const auto& [id, name] : time_ops_) text += fmt::format("{:>7}: {}\n", id, model_name(name));
    return text;
}

void TimeManager::dump_ops() const { std::cout << time_table() << std::flush; }

std::vector<uint32_t> TimeManager::insert_time_cursor(const std::vector<uint32_t>& cmd, const std::string& name,
                                                     const v180::bitloom::EncoderContext& ctx) {
    using v180::bitloom::CmdKind;
    v180::bitloom::CmdAttrs attrs{{"cmd_addr", int64_t{0}}, {"time_id", id_ + BEGIN_CURSOR_BASE}};
    std::vector<uint32_t> begin = v180::bitloom::gen_op_cmd(CmdKind::TIME, attrs, ctx).words;
    attrs.set("time_id", id_ + END_CURSOR_BASE);
    std::vector<uint32_t> end = v180::bitloom::gen_op_cmd(CmdKind::TIME, attrs, ctx).words;
    register_op(name);
    std::vector<uint32_t> wrapped = std::move(begin);
    wrapped.insert(wrapped.end(), cmd.begin(), cmd.end());
    wrapped.insert(wrapped.end(), end.begin(), end.end());
    return wrapped;
}

}  // namespace velkor::v150::clockmarks
