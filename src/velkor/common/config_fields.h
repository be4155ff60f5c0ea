// Settings read from the configuration as rows: each row names a key and the member it fills, so
// the key's type and default stay in its one declaration (config_keys.cpp) and a reader is a loop.
// Included only by the readers, not through config.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "velkor/common/config.h"

namespace velkor::config_fields {

inline void read_key(const Config& cfg, const char* key, bool& out) { out = cfg.get_bool(key); }
inline void read_key(const Config& cfg, const char* key, int64_t& out) { out = cfg.get_int(key); }
// A Path key comes as configured, not resolved.
inline void read_key(const Config& cfg, const char* key, std::string& out) { out = cfg.get_string(key); }
inline void read_key(const Config& cfg, const char* key, std::vector<std::string>& out) { out = cfg.get_strings(key); }
// A list of names that is only asked whether it holds a name: asked once per op, a list would be
// searched once per op.
inline void read_key(const Config& cfg, const char* key, std::unordered_set<std::string>& out) {
    const std::vector<std::string>& names = cfg.get_strings(key);
    out = std::unordered_set<std::string>(names.begin(), names.end());
}

// One key and the member of `S` it fills. A member whose type is not the key's is a "[BUG] "
// when it is read, as any mistyped read of a key is.
template <class S>
struct KeyField {
    const char* key;
    std::variant<bool S::*, int64_t S::*, std::string S::*, std::vector<std::string> S::*, std::unordered_set<std::string> S::*>
        member;
};

template <class S>
void read_fields(const Config& cfg, std::span<const KeyField<S>> fields, S& out) {
    for (const KeyField<S>& field : fields)
        std::visit([&](auto member) { read_key(cfg, field.key, out.*member); }, field.member);
}

}  // namespace velkor::config_fields
