// The links between the ops' chains: each op's last command continues at the first command of
// the next op with commands, and private firmware loads are spliced in around their ops.
#include <any>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velkor/common/error.h"
#include "velkor/common/shown.h"
#include "velkor/v100/chainlink.h"

namespace velkor::v100::chainlink {

namespace {

// The branch a Switch resolved at compile time takes: its "condition_branch" as a truth value.
size_t taken_branch(const OpsBase& switch_op) {
    const std::any* branch = switch_op.extra_attr("condition_branch");
    if (!branch) bug("{}: a Switch without commands has no condition_branch", switch_op.name());
    if (const auto* b = std::any_cast<bool>(branch)) return *b ? 1 : 0;
    if (const auto* i = std::any_cast<int64_t>(branch)) return *i != 0 ? 1 : 0;
    if (const auto* i = std::any_cast<int>(branch)) return *i != 0 ? 1 : 0;
    if (const auto* d = std::any_cast<double>(branch)) return *d != 0 ? 1 : 0;
    bug("{}: condition_branch holds no number", switch_op.name());
}

// Writes `npu_offs` into the next field of the command at `tail_cmd_offset`; nothing for -1.
void set_next_exec_cmd_offs(nativebridge::NativeImage& image, int64_t tail_cmd_offset, int64_t npu_offs) {
    if (tail_cmd_offset == -1) return;
    const auto tail = static_cast<int32_t>(tail_cmd_offset);
    const auto next = static_cast<int32_t>(npu_offs);
    image.zudnn_cmd_update_next_cmd_offset(&tail, &next);
}

}  // namespace

OpConnectDecoration::OpConnectDecoration(OpsBase* raw_op, OpsConnectManager& manager)
    : OpDecorationBase(raw_op), manager_(manager) {}

bool OpConnectDecoration::has_commands() const { return raw_op()->tail_cmd_offset() != -1; }

OpConnectDecoration* OpConnectDecoration::next_with_commands() const {
    std::unordered_set<const OpConnectDecoration*> seen;
    OpConnectDecoration* n = next_exec_op_;
    while (n && !n->has_commands()) {
        // Every loop of the chain holds a command; one that holds none would never end.
        if (!seen.insert(n).second)
            error("{}: the ops that run after it come back to {} without a command", name(), n->name());
        if (n->type() == "Switch") {
            const size_t branch = taken_branch(*n->raw_op());
            if (branch >= n->output_ops().size())
                bug("{} takes branch {} of {} outputs", n->name(), branch, n->output_ops().size());
            n = n->output_ops()[branch];
        } else {
            n = n->next_exec_op();
        }
    }
    return n;
}

void OpConnectDecoration::set_raw_op() {
    if (!has_commands()) return;
    OpConnectDecoration* n = next_with_commands();
    raw_op()->set_next_exec_addr(n ? n->raw_op() : nullptr);
}

void OpConnectDecoration::set_priv_fw(bool is_first_op) {
    if (is_first_op) insert_priv_firmware(nullptr, *this);
    OpConnectDecoration* n = next_with_commands();
    // A Switch runs on at a branch it chooses at run time: nothing to splice behind it.
    if (n && n != this) insert_priv_firmware(this, *n);
}

void OpConnectDecoration::insert_priv_firmware(OpConnectDecoration* prev_op, OpConnectDecoration& op) {
    OpsBase& raw = *op.raw_op();
    sidecore::OpsFirmware& firmware = raw.ctx().firmware;
    nativebridge::NativeImage& image = raw.ctx().image;
    const auto firmware_info = firmware.get_priv_firmware_npu_offs(raw.uid());
    if (!firmware_info) return;
    // Spliced once: a second op that runs before it continues at its load, whose chain is in
    // place already.
    if (!manager_.spliced_.insert(raw.uid()).second) {
        if (prev_op) prev_op->raw_op()->set_next_exec_addr(nullptr, firmware_info->priv_npu_offs);
        return;
    }
    if (!prev_op) {
        const auto pub = firmware.get_pub_firmware_npu_offs();
        if (!pub) bug("public firmware info is None: {} needs its private firmware first", raw.name());
        set_next_exec_cmd_offs(image, pub->tail_cmd_offset, firmware_info->priv_npu_offs);
    } else {
        prev_op->raw_op()->set_next_exec_addr(nullptr, firmware_info->priv_npu_offs);
    }
    set_next_exec_cmd_offs(image, firmware_info->priv_tail_cmd_offset, raw.addr_para().npu_offs);
    // Read before the op's last command is pointed at the reload.
    const int64_t next_op_next_cmd_offset = raw.next_cmd_offset();
    raw.set_next_exec_addr(nullptr, firmware_info->pub_npu_offs);
    set_next_exec_cmd_offs(image, firmware_info->pub_tail_cmd_offset, next_op_next_cmd_offset);
}

std::string label_text(const MutexLabel& label) {
    std::string text = "{";
    for (size_t i = 0; i < label.size(); ++i)
        text += fmt::format("{}'{}': [{}]", i ? ", " : "", model_name(label[i].first), fmt::join(label[i].second, ", "));
    return text + "}";
}

std::string OpConnectDecoration::str() const {
    std::string text = fmt::format("{} {} -> ", model_name(name()), index());
    text += next_exec_op_ ? fmt::format("{} {}\n", model_name(next_exec_op_->name()), next_exec_op_->index()) : "None\n";
    return text + label_text(mutex_label_) + "\n";
}

}  // namespace velkor::v100::chainlink
