#include "support/v100_image.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "velkor/v100/nativebridge.h"

namespace velkor::testing {

namespace nb = velkor::v100::nativebridge;

namespace {

constexpr uint32_t kEnd = 0xFFFFFFFF;
constexpr int64_t kSwitchTypeId = 60;
constexpr int64_t kLoopWaitTypeId = 5011;
// The log-softmax pre-pass loops over its rows; its routine leaves for the exit in private word 4.
constexpr int64_t kLogSoftmaxPrePassTypeId = 8007;
constexpr size_t kPrePassExitWord = 4;

std::vector<uint32_t> words_of(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// One block an op's record names, and the records that share it over time.
struct Block {
    int64_t kind = 0;
    int64_t begin = 0, end = 0;  // bytes
    int64_t first = 0, last = 0;  // record indexes it lives between
    bool throughout = false;
    std::string owner;
};

int64_t elements(const std::vector<int32_t>& shape) {
    return std::accumulate(shape.begin(), shape.end(), int64_t{1}, [](int64_t n, int32_t d) { return n * d; });
}

}  // namespace

V100Image v100_image(const Container& c, int64_t float_size) {
    V100Image image{c.cmd, words_of(c.mcu), static_cast<int64_t>(c.weight.size()), float_size, c.weight};
    image.in_len = c.info.at("data_in_len").get<int64_t>();
    image.out_len = c.info.at("data_out_len").get<int64_t>();
    image.common_len = c.info.at("data_content_len").get<int64_t>();
    for (auto [key, list] : {std::pair{"input_ops", &image.inputs}, std::pair{"output_ops", &image.outputs}})
        for (const auto& entry : c.info.at(key))
            list->push_back({entry.at("op_name").get<std::string>(), entry.at("data_addr").get<int64_t>(),
                             entry.at("shape").get<Shape>()});
    return image;
}

std::vector<int64_t> v100_chain(std::span<const uint32_t> cmd, int64_t start) {
    std::vector<int64_t> chain;
    std::set<int64_t> seen;
    const auto cmds = nb::decode_commands(cmd);
    std::map<int64_t, const nb::DecodedCmd*> at;
    for (const auto& c : cmds) at[c.offset] = &c;
    int64_t offset = cmds.empty() ? -1 : start;
    while (offset >= 0 && at.count(offset) && seen.insert(offset).second) {
        chain.push_back(offset);
        const uint32_t next = at[offset]->field("next_cmd_offs");
        offset = next == kEnd ? -1 : static_cast<int64_t>(next);
    }
    return chain;
}

std::vector<std::string> check_v100_image(const V100Image& image) {
    std::vector<std::string> faults;
    std::vector<nb::DecodedCmd> cmds;
    std::vector<nb::DecodedOpInfo> records;
    try {
        cmds = nb::decode_commands(image.cmd);
        records = nb::decode_op_info(image.op_info);
    } catch (const std::exception& e) {
        return {e.what()};
    }

    // Next fields.
    std::map<int64_t, size_t> start;  // command offset -> position
    for (size_t i = 0; i < cmds.size(); ++i) start[cmds[i].offset] = i;
    std::vector<std::vector<int64_t>> edges(cmds.size());
    for (size_t i = 0; i < cmds.size(); ++i) {
        const uint32_t next = cmds[i].field("next_cmd_offs");
        if (next == kEnd) continue;
        if (!start.count(next)) {
            faults.push_back(fmt::format("{} at {} continues at {}, which starts no command", cmds[i].name, cmds[i].offset, next));
            continue;
        }
        edges[i].push_back(next);
        // Linked to itself: a routine re-points it to the command behind it.
        if (next == static_cast<uint32_t>(cmds[i].offset) && i + 1 < cmds.size()) edges[i].push_back(cmds[i + 1].offset);
    }
    for (const auto& record : records) {
        if (record.npu_offs < 0 || !start.count(record.npu_offs)) continue;
        auto& out = edges[start[record.npu_offs]];
        if (record.type_id == kSwitchTypeId)
            for (uint32_t word : record.attrs)
                if (start.count(word)) out.push_back(word);
        if (record.type_id == kLoopWaitTypeId && !record.attrs.empty() && start.count(record.attrs[0]))
            out.push_back(record.attrs[0]);
        if (record.type_id == kLogSoftmaxPrePassTypeId && record.attrs.size() > kPrePassExitWord &&
            start.count(record.attrs[kPrePassExitWord]))
            out.push_back(record.attrs[kPrePassExitWord]);
    }

    // Reached from 0.
    std::vector<bool> reached(cmds.size(), false);
    if (!cmds.empty()) {
        if (cmds[0].offset != 0) faults.push_back("the first command does not stand at 0");
        std::vector<size_t> stack{0};
        reached[0] = true;
        while (!stack.empty()) {
            const size_t i = stack.back();
            stack.pop_back();
            for (int64_t target : edges[i]) {
                const size_t j = start[target];
                if (!reached[j]) reached[j] = true, stack.push_back(j);
            }
        }
    }
    for (const auto& record : records) {
        if (record.npu_offs < 0) continue;
        const auto it = start.find(record.npu_offs);
        if (it == start.end())
            faults.push_back(fmt::format("record {} names {} as its first command, which starts none", record.index, record.npu_offs));
        else if (!reached[it->second])
            faults.push_back(fmt::format("the commands of record {} at {} are never reached from 0", record.index, record.npu_offs));
    }

    // Holes.
    std::set<int64_t> recorded, record_offsets;
    for (const auto& record : records) recorded.insert(record.index), record_offsets.insert(record.offset);
    for (const auto& record : records)
        for (size_t k = 0; k < record.input_offsets.size(); ++k) {
            const uint32_t slot = record.input_offsets[k];
            const int32_t input = record.input_ids[k];
            if (slot == kEnd) {
                if (recorded.count(input))
                    faults.push_back(fmt::format("record {} input {} ({}) is a hole, but that op has a record", record.index, k, input));
            } else if (!record_offsets.count(slot)) {
                faults.push_back(fmt::format("record {} input {} points at {}, which starts no record", record.index, k, slot));
            }
        }

    // Blocks.
    std::vector<Block> blocks;
    std::unordered_map<int64_t, size_t> block_of;  // record index -> block
    for (const auto& record : records) {
        if (record.cpu_offs < 0 || record.cpu_type == 0) continue;
        const int64_t bytes = elements(record.shape) * image.float_size;
        if (bytes <= 0) continue;
        const int64_t begin = record.cpu_offs, end = begin + bytes;
        // A view of an input: the same block, or, for an op without commands (a part of a
        // split, a slice), a run inside it. An op without commands that starts where its input's
        // block starts carries that input's result (an output op of a merged op whose record
        // shows no shape of its own): the block grows to hold both.
        std::optional<size_t> shared;
        for (int32_t input : record.input_ids) {
            const auto it = block_of.find(input);
            if (it == block_of.end()) continue;
            Block& b = blocks[it->second];
            if (b.kind != record.cpu_type) continue;
            const bool inside = record.npu_offs < 0 ? b.begin <= begin && end <= b.end : b.begin == begin && b.end == end;
            const bool carried = record.npu_offs < 0 && b.begin == begin;
            if (carried) b.end = std::max(b.end, end);
            if (inside || carried) shared = it->second;
        }
        if (!shared) {
            const bool area = record.cpu_type != nb::CPU_COMMON_ADDR;
            const bool data = record.npu_offs < 0 && end <= image.data_len;
            blocks.push_back({record.cpu_type, begin, end, record.index, record.index, area || data,
                              fmt::format("record {}", record.index)});
            shared = blocks.size() - 1;
        }
        block_of[record.index] = *shared;
        Block& b = blocks[*shared];
        b.first = std::min<int64_t>(b.first, record.index);
        b.last = std::max<int64_t>(b.last, record.index);
    }
    for (const auto& record : records)
        for (int32_t input : record.input_ids) {
            const auto it = block_of.find(input);
            if (it == block_of.end()) continue;
            Block& b = blocks[it->second];
            b.first = std::min<int64_t>(b.first, record.index);
            b.last = std::max<int64_t>(b.last, record.index);
        }
    for (size_t i = 0; i < blocks.size(); ++i)
        for (size_t j = i + 1; j < blocks.size(); ++j) {
            const Block &a = blocks[i], &b = blocks[j];
            const bool same_time = a.throughout || b.throughout || (a.first <= b.last && b.first <= a.last);
            if (a.kind == b.kind && same_time && a.begin < b.end && b.begin < a.end)
                faults.push_back(fmt::format("the blocks of {} [{}, {}) and {} [{}, {}) of area {} overlap while both live",
                                             a.owner, a.begin, a.end, b.owner, b.begin, b.end, a.kind));
        }
    return faults;
}

}  // namespace velkor::testing
