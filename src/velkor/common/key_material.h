// Key material among the texts a message shows: told by its form, or known as such. shown()
// describes what either finds.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace velkor {

// The characters in a row a text must hold to be told as key material by its form, by padding,
// and by a piece of a known key.
constexpr size_t kRandomStretch = 36;
constexpr size_t kPaddedRun = 16;
constexpr size_t kKnownPiece = 16;

// Whether `text` may be key material by its form: an armour line of a PEM block
// ("-----BEGIN ...", "-----END ..."), a run of base64 closed by padding ("=" or "==", the run a
// multiple of 4 long, whole or after two or three small letters) of kPaddedRun characters or
// more, but for a name that "=" joins to its value (written characters before it, whatever
// follows: "epoch=28", "bias=+65", "note=/"), or a run of
// base64 that holds kRandomStretch characters in a row that look drawn at random, as a key's body
// does, rather than written, as names and paths are (words of small letters, a capital starting a
// word, the capitals of an abbreviation, digits, joined by "/"), or named by a tool (a folder or a
// file named by a digest or an id of one case, or by a short token between the joints of a name,
// as a temporary folder is). No such stretch runs across a folder named by a long token of one
// case. The other joints ("_", "-", ".", ":") are no base64 and end a run.
bool may_be_key_material(std::string_view text);

// Key material known as such, whatever its form: the key a configuration holds. While one lives,
// every text that holds kKnownPiece characters of its body in a row is key material to
// concealed(): the body as it runs on across its line breaks and indentation, its armour lines
// no part of it.
class KnownKeyMaterial {
public:
    explicit KnownKeyMaterial(std::string_view text);
    ~KnownKeyMaterial();
    KnownKeyMaterial(const KnownKeyMaterial&) = delete;
    KnownKeyMaterial& operator=(const KnownKeyMaterial&) = delete;

    // Whether `text` holds a piece of this key.
    bool held_in(std::string_view text) const;
    // Whether `text` holds a piece of any key known now.
    static bool held_in_any(std::string_view text);
    // Whether `text` could hold a piece of any key: kKnownPiece base64 characters in a row.
    static bool could_hold_one(std::string_view text);

private:
    std::vector<unsigned __int128> pieces_;  // sorted, each piece's characters 6 bits apiece
};

}  // namespace velkor
