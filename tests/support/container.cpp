#include "support/container.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <span>
#include <sstream>

#include <gtest/gtest.h>

#include "velkor/common/fileio.h"
#include "velkor/v180/bitloom.h"

namespace velkor::testing {

Container read_container(const std::filesystem::path& path) {
    const std::string bytes = read_file_bytes(path.string());
    Container c;
    EXPECT_EQ(bytes.substr(0, 4), "NPUB");
    const auto* u = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint32_t json_len = (uint32_t(u[4]) << 24) | (uint32_t(u[5]) << 16) | (uint32_t(u[6]) << 8) | u[7];
    c.info = nlohmann::json::parse(bytes.substr(8, json_len));
    size_t pos = 8 + json_len;
    EXPECT_EQ(u[pos], 0);
    ++pos;
    const size_t cmd_len = c.info.at("cmd_content_len").get<size_t>();
    const size_t weight_len = c.info.at("weight_content_len").get<size_t>();
    const size_t mcu_len = c.info.at("mcu_content_len").get<size_t>();
    const size_t tmp_len = c.info.at("tmp_content_len").get<size_t>();
    if (bytes.size() < pos + cmd_len + weight_len + mcu_len + tmp_len + 4) {
        ADD_FAILURE() << path << " is shorter than its record states";
        return c;
    }
    c.cmd.resize(cmd_len / 4);
    std::memcpy(c.cmd.data(), u + pos, cmd_len);
    pos += cmd_len;
    c.weight.assign(u + pos, u + pos + weight_len);
    pos += weight_len;
    c.mcu.assign(u + pos, u + pos + mcu_len);
    pos += mcu_len;
    c.tmp.assign(u + pos, u + pos + tmp_len);
    pos += tmp_len;
    EXPECT_EQ(bytes.size(), pos + 4);
    std::memcpy(&c.check, u + pos, 4);
    return c;
}

std::optional<Container> compile_c_and_container(const TempDir& dir, const std::string& settings,
                                                 const std::string& compiler, std::string* printed) {
    dir.write("c.yaml", settings + "OUTPUT_TYPE: c_code\nOUTPUT_FILE: model.c\n");
    auto result = run_velkor("run -c c.yaml", dir.path());
    if (printed) *printed = result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    if (result.exit_code != 0) return std::nullopt;
    const std::string command =
        "cd '" + dir.path().string() + "' && " + compiler + " -c -Wall -Wextra -pedantic -Werror model.c -o model.o 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << compiler << " refuses model.c";

    dir.write("raw.yaml", settings + "OUTPUT_TYPE: raw\nOUTPUT_FILE: model.bin\n");
    result = run_velkor("run -c raw.yaml", dir.path());
    EXPECT_EQ(result.exit_code, 0) << result.output;
    if (result.exit_code != 0) return std::nullopt;
    return read_container(dir / "model.bin");
}

std::map<std::string, std::vector<CMember>> c_struct_members(const TempDir& dir, const std::string& source) {
    const std::string text = read_file_bytes((dir / source).string());
    static const std::regex structure(R"(struct (\w+) \{\n((?:\t[^\n]*\n)*)\})");
    static const std::regex member(R"(\t(?:npu_data_t|float|unsigned char) (\w+)(?:\[\d+\])*;)");
    std::string program = "#include <stddef.h>\n#include <stdio.h>\n#include \"" + source + "\"\nint main(void) {\n";
    for (auto s = std::sregex_iterator(text.begin(), text.end(), structure); s != std::sregex_iterator(); ++s) {
        const std::string name = (*s)[1], body = (*s)[2];
        const auto print = [&](const std::string& field, const std::string& offset, const std::string& size) {
            program += "    printf(\"%s %s %zu %zu\\n\", \"" + name + "\", \"" + field + "\", (size_t)(" + offset +
                       "), (size_t)(" + size + "));\n";
        };
        for (auto m = std::sregex_iterator(body.begin(), body.end(), member); m != std::sregex_iterator(); ++m) {
            const std::string field = (*m)[1];
            print(field, "offsetof(struct " + name + ", " + field + ")", "sizeof(((struct " + name + " *)0)->" + field + ")");
        }
        print("", "0", "sizeof(struct " + name + ")");
    }
    program += "    return 0;\n}\n";
    dir.write("layout.c", program);
    const std::string command = "cd '" + dir.path().string() +
                                "' && cc -Wall -Werror -o layout layout.c > layout.log 2>&1 && ./layout > layout.txt";
    std::map<std::string, std::vector<CMember>> members;
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "the layout program does not build or run:\n" << read_file_bytes((dir / "layout.log").string());
        return members;
    }
    std::istringstream lines(read_file_bytes((dir / "layout.txt").string()));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, field;
        CMember m;
        words >> name >> field;
        // A structure's own line has no field name: its size follows the name directly.
        if (std::isdigit(static_cast<unsigned char>(field.front()))) {
            m.offset = std::stoll(field);
            words >> m.size;
        } else {
            m.name = field;
            words >> m.offset >> m.size;
        }
        members[name].push_back(m);
    }
    return members;
}

namespace {

// An op's name as the C source names its field: every character outside letters, digits and
// "_" becomes "_", and a leading digit gets a leading "_".
std::string c_field_name(const std::string& op_name) {
    std::string name = op_name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') ch = '_';
    return !name.empty() && std::isdigit(static_cast<unsigned char>(name.front())) ? "_" + name : name;
}

const CMember* member_of(const std::vector<CMember>& members, const std::string& name) {
    for (const CMember& m : members)
        if (m.name == name) return &m;
    return nullptr;
}

}  // namespace

std::vector<std::string> io_place_faults(const TempDir& dir, const Container& c, const std::string& source) {
    const auto structures = c_struct_members(dir, source);
    std::vector<std::string> faults;
    const int64_t in_len = c.info.at("data_in_len").get<int64_t>(), out_len = c.info.at("data_out_len").get<int64_t>();
    const auto expect_at = [&](const std::string& structure, const std::string& field, int64_t offset, bool required) {
        const auto it = structures.find(structure);
        const CMember* m = it == structures.end() ? nullptr : member_of(it->second, field);
        if (!m) {
            if (required) faults.push_back("struct " + structure + " has no field " + field);
        } else if (m->offset != offset) {
            faults.push_back("struct " + structure + " puts " + field + " at " + std::to_string(m->offset) +
                             ", the record at " + std::to_string(offset));
        }
    };
    for (const auto& entry : c.info.at("input_ops")) {
        const std::string field = c_field_name(entry.at("op_name").get<std::string>());
        const int64_t offset = entry.at("data_addr").get<int64_t>();
        expect_at("input", field, offset, true);
        expect_at("in_out", field, offset, true);
    }
    for (const auto& entry : c.info.at("output_ops")) {
        const std::string field = c_field_name(entry.at("op_name").get<std::string>());
        const int64_t offset = entry.at("data_addr").get<int64_t>();
        expect_at("output", field, offset, true);
        expect_at("in_out", field, in_len + offset, false);
    }
    for (const auto& [structure, size] : {std::pair{"input", in_len}, std::pair{"output", out_len},
                                          std::pair{"in_out", in_len + out_len}}) {
        const auto it = structures.find(structure);
        if (it == structures.end() || it->second.empty()) {
            faults.push_back(std::string("no struct ") + structure);
        } else if (it->second.back().size != size) {
            faults.push_back(std::string("struct ") + structure + " is " + std::to_string(it->second.back().size) +
                             " bytes long, its area " + std::to_string(size));
        }
    }
    return faults;
}

std::vector<std::vector<uint32_t>> full_form_cmds(const Container& c, size_t last_length) {
    std::vector<std::vector<uint32_t>> cmds;
    const std::span<const uint32_t> all(c.cmd);
    if (all.size() < last_length) {
        ADD_FAILURE() << "a command stream of " << all.size() << " words";
        return cmds;
    }
    for (const auto& span : v180::bitloom::split_cmds(all.first(all.size() - last_length), true)) {
        std::vector<uint32_t> full(all.begin() + static_cast<std::ptrdiff_t>(span.pos),
                                   all.begin() + static_cast<std::ptrdiff_t>(span.pos + span.length));
        full[0] &= ~v180::bitloom::NEXT_ADDR_MODE_MASK;
        full.insert(full.begin() + 1, 0u);
        cmds.push_back(std::move(full));
    }
    cmds.emplace_back(all.end() - static_cast<std::ptrdiff_t>(last_length), all.end());
    return cmds;
}

size_t command_count(const Container& c) {
    size_t count = 0;
    for (size_t pos = 0; pos < c.cmd.size(); ++count) {
        const uint32_t header = c.cmd[pos];
        const auto length = static_cast<size_t>(v180::bitloom::CmdAssist::get_cmd_length_by_id(header & 0xFF));
        pos += (header & v180::bitloom::NEXT_ADDR_MODE_MASK) ? length - 1 : length;
        if (pos > c.cmd.size()) ADD_FAILURE() << "the chain ends inside a command";
    }
    return count;
}

std::vector<DumpedOp> read_op_dump(const std::string& output) {
    static const std::regex block(
        R"(name: \d+ +(\S+)  ref_mode: \d+\ntype: +(\S+) +io_type: (\S*) [^\n]*\n(?:[^\n]*\n)*?data_addr: +0x([0-9a-f-]+)[^\n]*\ndata_size: +0x([0-9a-f-]+)[^\n]*\nweights_num: +0x([0-9a-f-]+) +flops: +0x([0-9a-f-]+))");
    std::vector<DumpedOp> ops;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), block); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        ops.push_back({m[1], m[2], m[3], std::stoll(m[4], nullptr, 16), std::stoll(m[5], nullptr, 16),
                       std::stoll(m[6], nullptr, 16), std::stoll(m[7], nullptr, 16)});
    }
    return ops;
}

}  // namespace velkor::testing
