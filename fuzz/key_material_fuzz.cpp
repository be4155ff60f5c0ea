// The rule that tells key material by its form, and the keys known as such, on any text. The
// input is a key's text, then a line "%%" and the texts to ask about, a line each; without that
// line, the input is the key and the one text alike. A text may be asked about while the key is
// known and after: what each function answers must agree with the others.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_promise.h"
#include "velkor/common/key_material.h"
#include "velkor/common/shown.h"

namespace {

constexpr std::string_view kTexts = "\n%%\n";

[[noreturn]] void broken(const char* what, std::string_view text) {
    std::fprintf(stderr, "broken promise: %s: %zu bytes\n", what, text.size());
    std::abort();
}

// The text as every message would take it, whether or not a key is known.
void ask(std::string_view text) {
    velkor::may_be_key_material(text);
    if (velkor::shown(text).starts_with("(a text of ") != velkor::concealed(text)) broken("shown() and concealed() disagree", text);
    velkor::shown_path(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find(kTexts);
    const std::string_view key = input.substr(0, split);
    std::vector<std::string_view> texts;
    if (split == std::string_view::npos) texts.push_back(input);
    else
        for (std::string_view rest = input.substr(split + kTexts.size()); !rest.empty();) {
            const size_t end = std::min(rest.find('\n'), rest.size());
            texts.push_back(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
    velkor::fuzz::run_guarded([&] {
        {
            const velkor::KnownKeyMaterial known(key);
            // A key written on one line, with no armour, is known by every piece of it.
            if (key.find_first_of(" \t\r\n-") == std::string_view::npos && velkor::KnownKeyMaterial::could_hold_one(key) &&
                !known.held_in(key))
                broken("a key is not known by its own text", key);
            for (const std::string_view text : texts) {
                if (known.held_in(text) && !velkor::KnownKeyMaterial::held_in_any(text)) broken("a key alive is not among those known", text);
                ask(text);
            }
        }
        for (const std::string_view text : texts) {
            if (velkor::KnownKeyMaterial::held_in_any(text)) broken("a key is known after its holder is gone", text);
            ask(text);
        }
    });
    return 0;
}
