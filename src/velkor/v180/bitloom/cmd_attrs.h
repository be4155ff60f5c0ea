// Command attributes: what an op hands to the command encoder, by operand name.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::v180::bitloom {

using CmdValue = std::variant<int64_t, double, bool, std::string, std::vector<int64_t>, std::vector<double>>;

// Ordered operand name -> value. Reading a missing operand, or one of another kind, is a
// "[BUG] " naming it: an encoder never runs on a guessed value.
class CmdAttrs {
public:
    CmdAttrs() = default;
    CmdAttrs(std::initializer_list<std::pair<std::string, CmdValue>> entries);

    void set(const std::string& key, CmdValue value);
    void erase(const std::string& key);
    bool contains(const std::string& key) const;
    const CmdValue& at(const std::string& key) const;

    int64_t get_int(const std::string& key) const;
    double get_double(const std::string& key) const;  // an integer reads as a number too
    bool get_bool(const std::string& key) const;
    const std::string& get_text(const std::string& key) const;
    const std::vector<int64_t>& get_ints(const std::string& key) const;
    const std::vector<double>& get_doubles(const std::string& key) const;

    const std::vector<std::pair<std::string, CmdValue>>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<std::pair<std::string, CmdValue>> entries_;
};

// What an encoder returns: one type name per command, and the words of all commands.
struct CmdResult {
    std::vector<std::string> names;
    std::vector<uint32_t> words;
};

}  // namespace velkor::v180::bitloom
