// Helpers the two packers share: record checks, the op facts they print, and text escaping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velkor/common/types.h"
#include "velkor/v150/pack.h"

namespace velkor::v150::pack {

enum class RecordKind { Int, Text, Bytes, Texts };

struct RecordKey {
    const char* key;
    RecordKind kind;
};

// Keys the memory allocation summary reads.
extern const std::vector<RecordKey> SUMMARY_KEYS;

// Every key a packer reads: the summary's, the four identification texts and `images`.
std::vector<RecordKey> packer_keys(const std::vector<const char*>& images);

// Every key present with its kind, sizes not negative; else a "[BUG] " naming the key.
void check_record(const InfoRecord& info, const std::vector<RecordKey>& keys);

// The size of the image under `key` after checking that "<key>_len" states it exactly.
size_t checked_image_size(const InfoRecord& info, const std::string& key);

// The bytes of an image go to the file this many at a time: a large image is never copied
// whole, and a chain of many small blocks costs no write each.
constexpr size_t kImageChunk = size_t{64} << 10;

// The entries themselves, after checking each: a "[BUG] " for a negative dimension or a
// missing offset.
const std::vector<IoEntry>& checked_entries(const std::vector<IoEntry>& entries);

// What the C source calls the items of `names`: the names that `setting` (USER_INPUT_NAMES,
// USER_OUTPUT_NAMES) lists by position when it is set, else `names` themselves. A list of
// another length is a value error; `list_name` names the items in its message.
std::vector<std::string> entry_names(const std::vector<std::string>& names, const char* setting, const char* list_name);

// A JSON string literal of UTF-8 text, escaped so that it is pure ASCII (\uXXXX, lower-case
// hex, surrogate pairs above U+FFFF; an invalid byte reads as U+FFFD).
std::string json_string(std::string_view text);
// A JSON array of strings, ", " between elements.
std::string json_string_list(const std::vector<std::string>& items);

}  // namespace velkor::v150::pack
