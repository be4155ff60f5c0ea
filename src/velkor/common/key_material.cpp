#include "velkor/common/key_material.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <shared_mutex>
#include <string>

namespace velkor {

namespace {

// The 64 characters of base64 by their value: 0 to 63; -1 for any other. A table, as the rule asks
// it of every character of a text, some of them several times.
constexpr std::array<int8_t, 256> kBase64Values = [] {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (int8_t k = 0; k < 26; ++k) values['A' + k] = k, values['a' + k] = static_cast<int8_t>(26 + k);
    for (int8_t k = 0; k < 10; ++k) values['0' + k] = static_cast<int8_t>(52 + k);
    values['+'] = 62, values['/'] = 63;
    return values;
}();
int base64_value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

bool is_small(char c) { return c >= 'a' && c <= 'z'; }
bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }
bool is_decimal(char c) { return c >= '0' && c <= '9'; }
// The joints of a name that are no base64, and so end a run.
bool is_word_joint(char c) { return c == '.' || c == '-' || c == '_'; }

// ---------------------------------------------------------------------------------------------
// Random or written. A run of base64 is cut into pieces as a name is made of them: a word of
// small letters, a capital and the small letters after it, the capitals of an abbreviation (the
// last of them starts the word that follows, as in "LSTMCell"), digits, "/" and "+". Each piece
// scores the log of the ratio between the chance a model of names gives it and the chance random
// characters give it (64 to the power of its length), spread over its characters. Names score
// about +1 a character, random characters about -1: over kRandomStretch characters every node name
// of the shared graphs scores above +20, and random characters score above kBar a few times in 10^8.

// The pieces; and, as what a piece is followed by only, a capital alone and digits of two or more.
enum NamePiece : uint8_t { kStart, kSmall, kWord, kCapitals, kDigits, kSlash, kPlus, kPieces, kCapital = kPieces, kNumber, kBefore };

// What a name's model expects after a piece: a name starts with a word, small or capitalised,
// more rarely an abbreviation or a number; a word is followed by the next one of a
// camel-cased name, by digits that close it, or by "/"; "+" follows little but "c" or "gtk".
// Capitals and digits alternate in part numbers, versions and abbreviations: an abbreviation is
// followed by a word ("LSTMCell") or by its number ("INT8", "STM32"); a capital alone is a
// version's or a part's letter before its number ("V3", "B0", "H743") half the time and an
// initial before a word (the D of "Conv2DTranspose") one time in ten, where random characters
// put a word after it half the time; after a number of two digits or more, a part number goes
// on with its capitals ("STM32H7", "H743ZI") more often than a unit follows ("224px").
// Rows: the piece before (kStart at the start of a run and after "/"); columns: the next.
constexpr double kNext[kBefore][kPieces] = {
    //            start  small  word   capitals digits slash  plus
    /* start   */ {0, .50, .30, .12, .07, .005, .005},
    /* small   */ {0, 0, .30, .05, .30, .34, .01},
    /* word    */ {0, 0, .35, .10, .15, .39, .01},
    /* caps    */ {0, 0, .35, 0, .25, .39, .01},
    /* digit   */ {0, .20, .10, .15, 0, .54, .01},
    /* slash   */ {},  // as at the start
    /* plus    */ {0, .10, .05, .03, .02, .40, .40},
    /* capital */ {0, 0, .10, 0, .50, .39, .01},
    /* number  */ {0, .10, .10, .30, 0, .49, .01},
};

// The row of what follows a piece of kind `piece` and `n` characters.
NamePiece followed_as(NamePiece piece, size_t n) {
    if (piece == kCapitals && n == 1) return kCapital;
    if (piece == kDigits && n > 1) return kNumber;
    return piece;
}
bool after_digits(NamePiece before) { return before == kDigits || before == kNumber; }

// How long a piece of a name is: the chances of 1 to `given` characters, then a geometric tail.
struct PieceLengths {
    std::array<double, 8> chance;
    size_t given;
    double tail;  // the ratio of each length past `given` to the one before
};
// Words of two to eight letters, most often four or five ("dense", "lstm", "Tensor"); after
// digits, one letter closes a number ("conv2d", "3x3", "Conv2D"); abbreviations are short. After
// capitals, a number is a part's or a model's ("STM32", "H743") about as often as a version's
// ("V3", "INT8"), where random characters put one digit there five times in six.
constexpr PieceLengths kSmallLengths{{.08, .15, .18, .17, .13, .10, .07, .05}, 8, .7};
constexpr PieceLengths kSmallAfterDigits{{.6, .15, .1}, 3, .5};
constexpr PieceLengths kWordLengths{{0, .10, .15, .18, .17, .13, .10, .07}, 8, .7};
constexpr PieceLengths kCapitalLengths{{.30, .30, .22, .12, .04}, 5, .5};
constexpr PieceLengths kCapitalsAfterDigits{{.7, .15, .1}, 3, .5};
constexpr PieceLengths kDigitLengths{{.55, .25, .12}, 3, .5};
constexpr PieceLengths kDigitsAfterCapitals{{.45, .30, .15}, 3, .5};

// The letters of a word: English, in which a vowel follows one or two consonants more often
// than not and rarely two vowels, each letter as often as English writes it (in percent, none
// below 0.8: names spell "max", "kws" and "jpeg" more than prose does); or, for a word of up to
// five letters, an abbreviation ("rnn", "gtk"), its letters as often as English has them.
constexpr std::array<double, 26> kLetterPercent = {8.2, 1.5, 2.8, 4.3, 12.7, 2.2, 2.0, 6.1, 7.0, 0.15, 0.8, 4.0, 2.4,
                                                   6.7, 7.5, 1.9, 0.1, 6.0, 6.3, 9.1, 2.8, 1.0, 2.4, 0.15, 2.0, 0.07};
constexpr double kLetterFloor = 0.8;
// The chance of a vowel after the start of a word, one or two vowels, one, two or three consonants.
enum Sound : uint8_t { kWordStart, kVowel, kVowels, kConsonant, kConsonants2, kConsonants3, kSounds };
constexpr double kVowelChance[kSounds] = {.3, .2, .08, .55, .65, .7};
constexpr double kAbbreviation = .25;
constexpr size_t kAbbreviationLetters = 5;

// Below this, a stretch of kRandomStretch characters is random.
constexpr double kBar = 12;

bool is_vowel(int letter) { return letter == 0 || letter == 4 || letter == 8 || letter == 14 || letter == 20; }

// The logs of the chances of a piece's lengths, taken once.
struct LengthLogs {
    std::array<double, 8> given;
    size_t given_lengths;
    double first_past, per_more;  // the first length past the given ones, and the ratio of each next

    explicit LengthLogs(const PieceLengths& lengths) : given{}, given_lengths(lengths.given) {
        for (size_t n = 1; n <= lengths.given; ++n) given[n - 1] = std::log(lengths.chance[n - 1]);
        double rest = 1;
        for (size_t k = 0; k < lengths.given; ++k) rest -= lengths.chance[k];
        first_past = std::log(rest * (1 - lengths.tail));
        per_more = std::log(lengths.tail);
    }
    double of(size_t n) const { return n <= given_lengths ? given[n - 1] : first_past + static_cast<double>(n - given_lengths - 1) * per_more; }
};

// The model's logs, taken once, those of the lengths and of each word of one letter too: a path of
// one-letter folders asks for them at every other character, where a log cost more than the rest.
struct NameOdds {
    double next[kBefore][kPieces];
    double of_letter[26];  // among vowels or among consonants
    double of_any_letter[26];
    double vowel[kSounds], consonant[kSounds];
    double of_one_letter[26];  // spelled() of each word of one letter
    double per_character = std::log(64.0), capital = std::log(1 / 26.0), digit = std::log(0.1);
    LengthLogs small_lengths{kSmallLengths}, small_after_digits{kSmallAfterDigits}, word_lengths{kWordLengths},
        capital_lengths{kCapitalLengths}, capitals_after_digits{kCapitalsAfterDigits}, digit_lengths{kDigitLengths},
        digits_after_capitals{kDigitsAfterCapitals};

    NameOdds() {
        for (int before = 0; before < kBefore; ++before)
            for (int piece = 0; piece < kPieces; ++piece) {
                const double chance = kNext[before == kSlash ? kStart : before][piece];
                // A piece the cutting cannot put there (small letters after small letters).
                next[before][piece] = chance > 0 ? std::log(chance) : -30;
            }
        double vowels = 0, consonants = 0, all = 0;
        for (int letter = 0; letter < 26; ++letter) {
            const double percent = std::max(kLetterPercent[letter], kLetterFloor);
            (is_vowel(letter) ? vowels : consonants) += percent;
            all += percent;
        }
        for (int letter = 0; letter < 26; ++letter) {
            const double percent = std::max(kLetterPercent[letter], kLetterFloor);
            of_letter[letter] = std::log(percent / (is_vowel(letter) ? vowels : consonants));
            of_any_letter[letter] = std::log(percent / all);
        }
        for (int sound = 0; sound < kSounds; ++sound) {
            vowel[sound] = std::log(kVowelChance[sound]);
            consonant[sound] = std::log(1 - kVowelChance[sound]);
        }
        for (int letter = 0; letter < 26; ++letter) {
            const char c = static_cast<char>('a' + letter);
            of_one_letter[letter] = spelled(std::string_view(&c, 1));
        }
    }

    // The log of the chance a name gives the letters of a word.
    double letters(std::string_view word) const { return word.size() == 1 ? of_one_letter[(word[0] | 0x20) - 'a'] : spelled(word); }
    double spelled(std::string_view word) const {
        double english = 0, abbreviation = 0;
        Sound sound = kWordStart;
        for (const char c : word) {
            const int letter = (c | 0x20) - 'a';
            const bool vowel_here = is_vowel(letter);
            english += (vowel_here ? vowel[sound] : consonant[sound]) + of_letter[letter];
            abbreviation += of_any_letter[letter];
            if (vowel_here) sound = sound == kVowel || sound == kVowels ? kVowels : kVowel;
            else if (sound == kConsonant) sound = kConsonants2;
            else sound = sound == kConsonants2 || sound == kConsonants3 ? kConsonants3 : kConsonant;
        }
        if (word.size() > kAbbreviationLetters) return english;
        const double top = std::max(english, abbreviation);
        return top + std::log((1 - kAbbreviation) * std::exp(english - top) + kAbbreviation * std::exp(abbreviation - top));
    }

    // The log-odds of `text`, a piece of kind `piece` after one of kind `before`.
    double odds(NamePiece piece, NamePiece before, std::string_view text) const {
        const size_t n = text.size();
        double chance = next[before][piece];
        switch (piece) {
        case kSmall: chance += (after_digits(before) ? small_after_digits : small_lengths).of(n) + letters(text); break;
        case kWord: chance += word_lengths.of(n) + letters(text); break;
        case kCapitals:
            chance += (after_digits(before) ? capitals_after_digits : capital_lengths).of(n) + static_cast<double>(n) * capital;
            break;
        case kDigits:
            chance += (before == kCapitals || before == kCapital ? digits_after_capitals : digit_lengths).of(n) + static_cast<double>(n) * digit;
            break;
        default: break;
        }
        return chance + static_cast<double>(n) * per_character;
    }
};

const NameOdds& name_odds() {
    static const NameOdds odds;
    return odds;
}

// The piece of `run` that starts at `at`.
std::pair<NamePiece, size_t> piece_at(std::string_view run, size_t at) {
    const auto count = [&](size_t from, bool (*same)(char)) {
        size_t end = from;
        while (end < run.size() && same(run[end])) ++end;
        return end - from;
    };
    const char c = run[at];
    if (c == '/') return {kSlash, 1};
    if (c == '+') return {kPlus, 1};
    if (is_decimal(c)) return {kDigits, count(at, is_decimal)};
    if (is_small(c)) return {kSmall, count(at, is_small)};
    const size_t capitals = count(at, is_capital);
    if (at + capitals == run.size() || !is_small(run[at + capitals])) return {kCapitals, capitals};
    if (capitals > 1) return {kCapitals, capitals - 1};
    return {kWord, 1 + count(at + 1, is_small)};
}

// Tools write a whole component of a path (the text between "/" joints, or between an edge of
// a run and a "/") as a token of their own: a digest in hexadecimal, an id or a hash of one case
// (small letters and digits, or capitals and digits: a store path's hash; base32, "2" to "7" and
// letters of one case: a layer's link), or a short name of any case that stands between the
// joints of a name (a temporary folder's "tmp.O3kdkJXxL1"). Each explains a component as random
// characters of its alphabet would, at the log of its prior: one component in 16 is such a token,
// of any length up to 64 alike, or up to kShortToken for a short one. A key's body is base64 of
// random bytes: it mixes both cases, its components are long (a "/" comes once in 64
// characters), and it holds no joint but "/" and "+". So a stretch of it holds 24 characters or
// more that no token explains, but where a line of it stands between joints, or where a component
// of it has one case (of 12 characters once in 500, of 20 once in 50,000): random base64 of
// kRandomStretch characters escapes some 4 times in 10^8.
constexpr double kTokenShare = 1 / 16.0;
constexpr size_t kTokenLengths = 64, kShortToken = 12;
// A short id of both cases that names a folder alone, between "/" joints (a CI runner's
// "/builds/yRjwDFfF/0/...", an environment's folder), is rarer: one folder in 256, of 5 to 15
// characters alike. Random base64 makes such a folder wherever two "/" come close, and a line of
// a key in a path does with its first or last characters one time in five; the prior keeps its
// stretches of kRandomStretch characters escaping a few times in 10^8.
constexpr double kFolderIdShare = 1 / 256.0;
constexpr size_t kFolderIdShortest = 5, kFolderIdLongest = 15;

// The kinds of characters a token's alphabet is made of, one bit each; a joint of a name is
// none, as it counts as a character of any alphabet.
enum : uint8_t { kHexSmall = 1, kOtherSmall = 2, kHexCapital = 4, kOtherCapital = 8, kBase32Digit = 16, kOtherDigit = 32, kElse = 64 };
constexpr uint8_t kAnyDigit = kBase32Digit | kOtherDigit, kAnySmall = kHexSmall | kOtherSmall, kAnyCapital = kHexCapital | kOtherCapital;

uint8_t kind_of(char c) {
    if (is_small(c)) return c <= 'f' ? kHexSmall : kOtherSmall;
    if (is_capital(c)) return c <= 'F' ? kHexCapital : kOtherCapital;
    if (is_decimal(c)) return c >= '2' && c <= '7' ? kBase32Digit : kOtherDigit;
    return is_word_joint(c) ? 0 : kElse;
}

// The log-odds of `part`, a component, as a digest or an id of one case rather than random
// characters, the joints of a name within it as characters of its alphabet; -inf for none (an
// empty part too).
double one_case_odds(std::string_view part) {
    if (part.empty()) return -HUGE_VAL;
    uint8_t kinds = 0;
    for (const char c : part)
        if ((kinds |= kind_of(c)) & kElse || ((kinds & kAnySmall) && (kinds & kAnyCapital))) return -HUGE_VAL;
    const auto within = [&](uint8_t alphabet) { return (kinds & ~alphabet) == 0; };
    const double n = static_cast<double>(part.size());
    const double prior = std::log(kTokenShare / kTokenLengths);
    if (within(kHexSmall | kAnyDigit) || within(kHexCapital | kAnyDigit)) return n * std::log(64 / 16.0) + prior;
    if (within(kAnySmall | kBase32Digit) || within(kAnyCapital | kBase32Digit)) return n * std::log(64 / 32.0) + prior;
    if (within(kAnySmall | kAnyDigit) || within(kAnyCapital | kAnyDigit)) return n * std::log(64 / 36.0) + prior;
    return -HUGE_VAL;
}

// The log-odds of `part` as a short token of any case; -inf for none. `between_joints`: it stands
// between joints of a name, one of them no "/"; `between_slashes`: between two "/".
double short_token_odds(std::string_view part, bool between_joints, bool between_slashes) {
    const bool short_token = between_joints && part.size() <= kShortToken;
    const bool folder_id = between_slashes && part.size() >= kFolderIdShortest && part.size() <= kFolderIdLongest;
    if (!(short_token || folder_id) || part.find('+') != std::string_view::npos) return -HUGE_VAL;
    const double n = static_cast<double>(part.size());
    if (short_token) return n * std::log(64 / 62.0) + std::log(kTokenShare / kShortToken);
    return n * std::log(64 / 62.0) + std::log(kFolderIdShare / (kFolderIdLongest - kFolderIdShortest + 1));
}

// The last kRandomStretch characters of a run: the sum of their scores, and how many different
// ones they are. Random characters are many different ones (fewer than kDifferent among
// kRandomStretch once in a billion), as a run of one letter repeated is not, whatever it scores.
class Stretch {
public:
    // Adds the characters of `text`, each of score `share`; whether a stretch now looks random.
    bool add(std::string_view text, double share) {
        for (const char c : text) {
            const auto value = static_cast<uint8_t>(base64_value(c));
            if (full_) {
                sum_ -= shares_[slot_];
                if (--seen_[values_[slot_]] == 0) --different_;
            }
            shares_[slot_] = share, values_[slot_] = value;
            sum_ += share;
            if (seen_[value]++ == 0) ++different_;
            if (++slot_ == kRandomStretch) slot_ = 0, full_ = true;
            if (full_ && sum_ < kBar && different_ >= kDifferent) return true;
        }
        return false;
    }
    // A folder named by a token of one case: no stretch runs across it.
    bool folder(std::string_view, double) { return *this = Stretch(), false; }

private:
    static constexpr size_t kDifferent = 16;
    std::array<double, kRandomStretch> shares_{};
    std::array<uint8_t, kRandomStretch> values_{};  // the characters' base64 values
    std::array<uint8_t, 64> seen_{};
    size_t slot_ = 0, different_ = 0;
    bool full_ = false;  // kRandomStretch characters added
    double sum_ = 0;
};

// The name a language's library gives a temporary folder: a stem and a short token of letters
// and digits ("tmp": Python's tempfile, 8 small letters, digits or "_", which ends a run; Rust's,
// 6 of both cases; "Rtmp": R's, 6 of both cases). The stem is written, not drawn: random
// characters give it 64 to the power of its length. One such name of 6 to kTemporaryLongest
// characters after the stem, each length alike, at a token's prior.
constexpr std::array<std::string_view, 2> kTemporaryStems = {"tmp", "Rtmp"};
constexpr size_t kTemporaryShortest = 6, kTemporaryLongest = 10;

double temporary_odds(std::string_view part) {
    const auto stem = std::find_if(kTemporaryStems.begin(), kTemporaryStems.end(), [&](std::string_view written) { return part.starts_with(written); });
    if (stem == kTemporaryStems.end()) return -HUGE_VAL;
    const std::string_view token = part.substr(stem->size());
    if (token.size() < kTemporaryShortest || token.size() > kTemporaryLongest) return -HUGE_VAL;
    uint8_t kinds = 0;
    for (const char c : token) kinds |= is_word_joint(c) ? uint8_t{kElse} : kind_of(c);
    if (kinds & kElse) return -HUGE_VAL;
    const bool one_case = !(kinds & kAnySmall) || !(kinds & kAnyCapital);
    return static_cast<double>(stem->size()) * std::log(64.0) + static_cast<double>(token.size()) * std::log(64 / (one_case ? 36.0 : 62.0)) +
           std::log(kTokenShare / static_cast<double>(kTemporaryLongest - kTemporaryShortest + 1));
}

// A folder named by a token of one case: a component between "/" joints, the joints of a name
// ("_", "-", ".") within it, that the token explains at odds of e^kFolderToken or more (28
// characters of one case, 12 hexadecimal digits, as a temporary folder of macOS or a digest). No
// stretch runs across it, whatever stands next to it: a key's body mixes both cases, so that a
// component of random base64 is such a token a few times in 10^7. A piece of it that a joint
// cuts off ends a stretch where it is such a token of kFolderPiece odds itself (19 characters of
// one case, 8 hexadecimal digits), as random base64 beside a written name joined to it
// ("keyword_spotting_model_...") is a few times in 10^5; a shorter one takes its share of the
// folder's odds.
constexpr double kFolderToken = 9, kFolderPiece = 4;

// The folders that hold the first and the last components of the runs of a text, through the
// joints of a name. One folder may hold every run of a long text ("a_b_c..._z"), and each of its
// runs asks for it: each is measured once, with its odds as a token of one case, and handed to
// every component within it. The runs are judged in order, each scored once, so that the one
// folder last measured is the one asked for again.
class Folders {
public:
    explicit Folders(std::string_view text) : text_(text) {}

    struct Folder {
        std::string_view text;  // empty where the component stands by the text's edge or by another character
        double odds;            // one_case_odds(text)
    };
    // The folder that holds [from, end).
    const Folder& around(size_t from, size_t end) {
        if (from >= from_ && end <= end_ && from_ < end_) return folder_;
        const auto within = [](char c) { return c != '/' && (base64_value(c) >= 0 || is_word_joint(c)); };
        while (from > 0 && within(text_[from - 1])) --from;
        while (end < text_.size() && within(text_[end])) ++end;
        from_ = from, end_ = end;
        const bool between_slashes = from > 0 && text_[from - 1] == '/' && end < text_.size() && text_[end] == '/';
        folder_.text = between_slashes ? text_.substr(from, end - from) : std::string_view();
        folder_.odds = one_case_odds(folder_.text);
        return folder_;
    }

private:
    std::string_view text_;
    size_t from_ = 0, end_ = 0;  // the characters around the folder last measured, within a folder
    Folder folder_{};
};

// How [from, end) of `text`, a component of a run of `one_case` odds as a token of one case, lies
// in a folder named by such a token: HUGE_VAL where no stretch runs across it, the log-odds of its
// share of the folder's token where a shorter piece of one, -HUGE_VAL where in none.
double folder_odds(std::string_view text, size_t from, size_t end, double one_case, Folders& folders) {
    if (from > 0 && text[from - 1] == '/' && end < text.size() && text[end] == '/') return one_case >= kFolderToken ? HUGE_VAL : -HUGE_VAL;
    const Folders::Folder& folder = folders.around(from, end);
    if (folder.odds < kFolderToken) return -HUGE_VAL;
    return one_case >= kFolderPiece ? HUGE_VAL : folder.odds * static_cast<double>(end - from) / static_cast<double>(folder.text.size());
}

// Scores the characters of the run of base64 [start, end) of `text` in order, each component as
// the best of the names model and the tokens: `sink.add(text, share)` with the characters of each
// piece or token at their share of its score, `sink.folder(text, share)` for a folder named by a
// token of one case. Stops where the sink returns true; whether it did. `joint_after`: a joint of
// a name follows the run.
template <class Sink>
bool score_run(std::string_view text, size_t start, size_t end, bool joint_after, Folders& folders, Sink& sink) {
    const std::string_view run = text.substr(start, end - start);
    const bool joint_before = start > 0 && is_word_joint(text[start - 1]);
    const NameOdds& odds = name_odds();
    NamePiece before = kStart;
    // The pieces of a component the names model scored before a token was weighed against them,
    // given to the sink where the model explains it better, scored anew past their room.
    std::array<std::pair<uint32_t, double>, 32> scored;
    size_t pieces = 0;
    const auto add_pieces = [&](std::string_view part, bool add) {
        double sum = 0;
        pieces = 0;
        for (size_t at = 0; at < part.size();) {
            const auto [piece, n] = piece_at(part, at);
            const std::string_view text = part.substr(at, n);
            const double chance = odds.odds(piece, before, text);
            if (add && sink.add(text, chance / static_cast<double>(n))) return HUGE_VAL;
            if (!add && pieces < scored.size()) scored[pieces] = {static_cast<uint32_t>(n), chance};
            ++pieces;
            sum += chance;
            before = followed_as(piece, n);
            at += n;
        }
        return sum;
    };
    for (size_t from = 0; from < run.size();) {
        if (run[from] == '/') {
            if (add_pieces(run.substr(from, 1), true) == HUGE_VAL) return true;
            ++from;
            continue;
        }
        const size_t to = std::min(run.find('/', from), run.size());
        const std::string_view part = run.substr(from, to - from);
        // Between joints: each edge a "/" or a joint of a name, one of them no "/".
        const bool joint_left = from == 0 && joint_before, joint_right = to == run.size() && joint_after;
        const bool between_joints = (joint_left || from > 0) && (joint_right || to < run.size()) && (joint_left || joint_right);
        const double one_case = one_case_odds(part);
        const double folder = one_case == -HUGE_VAL ? one_case : folder_odds(text, start + from, start + to, one_case, folders);
        const double token = std::max({one_case, folder, short_token_odds(part, between_joints, from > 0 && to < run.size()), temporary_odds(part)});
        from = to;
        if (folder == HUGE_VAL) {
            if (sink.folder(part, one_case / static_cast<double>(part.size()))) return true;
            continue;
        }
        if (token != -HUGE_VAL) {
            const NamePiece first = before;
            if (add_pieces(part, false) < token) {
                if (sink.add(part, token / static_cast<double>(part.size()))) return true;
                continue;
            }
            if (pieces <= scored.size()) {
                size_t at = 0;
                for (size_t i = 0; i < pieces; at += scored[i++].first)
                    if (sink.add(part.substr(at, scored[i].first), scored[i].second / scored[i].first)) return true;
                continue;
            }
            before = first;
        }
        if (add_pieces(part, true) == HUGE_VAL) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Keys known as such.

struct KnownKeys {
    std::shared_mutex lock;
    std::vector<const KnownKeyMaterial*> keys;
    std::atomic<size_t> count{0};
};
// Never destroyed: a configuration held in a static lives until after static destructors run.
KnownKeys& known_keys() {
    static KnownKeys* const keys = new KnownKeys;
    return *keys;
}

// Calls `piece` with every kKnownPiece base64 characters in a row of `text` until it returns
// true; whether it did.
template <class F>
bool any_piece(std::string_view text, F&& piece) {
    constexpr unsigned __int128 kMask = (static_cast<unsigned __int128>(1) << (6 * kKnownPiece)) - 1;
    unsigned __int128 value = 0;
    size_t count = 0;
    for (const char c : text) {
        const int digit = base64_value(c);
        if (digit < 0) {
            count = 0;
            continue;
        }
        value = ((value << 6) | static_cast<unsigned>(digit)) & kMask;
        if (++count >= kKnownPiece && piece(value)) return true;
    }
    return false;
}

// Whether `run`, closed by `padding`, is base64 closed by padding: the run, or its end from a "/"
// on (a line of a key's body, the last of a path), is a multiple of 4 long and kPaddedRun or more,
// whole or after a short written prefix, two or three small letters (a key in a temporary folder's
// name, ".tmp8VpgQfUtFxeO4udJ2KWPfg==").
constexpr size_t kShortestPrefix = 2;

bool padded_run(std::string_view run, size_t padding) {
    for (size_t from = 0; from <= run.size(); from = run.find('/', from) + 1) {
        const size_t length = run.size() - from + padding, prefix = length % 4;
        if (length < kPaddedRun) return false;
        if (prefix == 0) return true;
        if (prefix >= kShortestPrefix && length - prefix >= kPaddedRun && std::all_of(run.begin() + from, run.begin() + from + prefix, is_small))
            return true;
        if (run.find('/', from) == std::string_view::npos) return false;
    }
    return false;
}

// The scores of a run's last characters, as a stretch scores them.
class Tail {
public:
    explicit Tail(size_t n) : n_(n) {}
    bool add(std::string_view text, double share) {
        for (size_t i = 0; i < text.size(); ++i) shares_[count_++ % n_] = share;
        return false;
    }
    bool folder(std::string_view text, double share) { return add(text, share); }
    double sum() const { return std::accumulate(shares_.begin(), shares_.begin() + std::min(count_, n_), 0.0); }

private:
    std::array<double, kPaddedRun> shares_{};
    size_t n_, count_ = 0;
};

// In a path, "=" joins a name to its value, where padding ends a key's body: what "=" closes is no
// base64 where the run ends in written characters, the kPaddedRun characters that padding would
// close scoring kWrittenEnd or more, whatever follows: a letter or a digit ("epoch=28",
// "split=eu"), a sign, a bracket or a joint (an override's "bias=+65", "layers=[64,64]",
// "strides=%5B1%5D", "layers=_auto"), or nothing ("note=/"). Names before "=" score 7.7 and up;
// random base64 so 5 to 10 times in 10^5.
constexpr double kWrittenEnd = 6;

// What one scoring of a run tells of it: its last characters' scores where padding closes it, and
// whether it holds a stretch of random characters where it is long enough to. Scored apart, a
// long run that padding closes cost twice what another does.
class RunScores {
public:
    // `padding`: the "=" that close base64 after the run, 0 for none.
    RunScores(size_t padding, bool long_enough) : tail_(kPaddedRun - padding), padded_(padding > 0), long_enough_(long_enough) {}
    bool add(std::string_view text, double share) {
        if (padded_) tail_.add(text, share);
        return long_enough_ && stretch_.add(text, share);
    }
    bool folder(std::string_view text, double share) {
        if (padded_) tail_.folder(text, share);
        return long_enough_ && stretch_.folder(text, share);
    }
    // Whether the run, before its padding, ends in a name that "=" joins to a value.
    bool joins_a_value() const { return tail_.sum() >= kWrittenEnd; }

private:
    Tail tail_;
    Stretch stretch_;
    bool padded_, long_enough_;
};

// Whether the run of base64 [start, end) of `text` may be key material: closed by `padding` that
// ends no name (0: none that closes base64), or holding a stretch of random characters.
// `joint_after`: a joint of a name follows it.
bool scored_as_key_material(std::string_view text, size_t start, size_t end, size_t padding, bool joint_after, Folders& folders) {
    RunScores scores(padding, end - start >= kRandomStretch);
    return score_run(text, start, end, joint_after, folders, scores) || (padding > 0 && !scores.joins_a_value());
}

}  // namespace

bool may_be_key_material(std::string_view text) {
    if (text.find("-----BEGIN") != std::string_view::npos || text.find("-----END") != std::string_view::npos) return true;
    // Runs of base64, each to its padding: a "=" closes a run, and anything after it starts another.
    Folders folders(text);
    for (size_t at = 0; at < text.size();) {
        if (base64_value(text[at]) < 0) {
            ++at;
            continue;
        }
        const size_t start = at;
        while (at < text.size() && base64_value(text[at]) >= 0) ++at;
        const size_t length = at - start;
        size_t padding = 0;
        while (at < text.size() && text[at] == '=') ++at, ++padding;
        const bool padded = padding > 0 && padding <= 2 && padded_run(text.substr(start, length), padding);
        if ((padded || length >= kRandomStretch) &&
            scored_as_key_material(text, start, start + length, padded ? padding : 0, padding == 0 && at < text.size() && is_word_joint(text[at]), folders))
            return true;
    }
    return false;
}

KnownKeyMaterial::KnownKeyMaterial(std::string_view text) {
    // Its body runs on across line breaks and indentation; an armour line ("-----END ...-----")
    // stands between two bodies.
    std::string body;
    body.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        if (text.compare(at, 5, "-----") == 0) {
            const size_t closing = text.find("-----", at + 5);
            at = closing == std::string_view::npos ? text.size() : closing + 4;
            body.push_back('-');
        } else if (const char c = text[at]; c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            body.push_back(c);
        }
    }
    pieces_.reserve(body.size());
    any_piece(body, [&](unsigned __int128 piece) { return pieces_.push_back(piece), false; });
    explicit_bzero(body.data(), body.size());
    std::sort(pieces_.begin(), pieces_.end());
    if (pieces_.empty()) return;
    KnownKeys& keys = known_keys();
    const std::unique_lock hold(keys.lock);
    keys.keys.push_back(this);
    keys.count.fetch_add(1, std::memory_order_release);
}

KnownKeyMaterial::~KnownKeyMaterial() {
    if (!pieces_.empty()) {
        KnownKeys& keys = known_keys();
        const std::unique_lock hold(keys.lock);
        keys.keys.erase(std::find(keys.keys.begin(), keys.keys.end(), this));
        keys.count.fetch_sub(1, std::memory_order_release);
    }
    // A key of blanks alone held no piece, and its vector no storage.
    if (pieces_.data()) explicit_bzero(pieces_.data(), pieces_.capacity() * sizeof(unsigned __int128));
}

bool KnownKeyMaterial::held_in(std::string_view text) const {
    return !pieces_.empty() &&
           any_piece(text, [&](unsigned __int128 piece) { return std::binary_search(pieces_.begin(), pieces_.end(), piece); });
}

bool KnownKeyMaterial::held_in_any(std::string_view text) {
    KnownKeys& keys = known_keys();
    if (keys.count.load(std::memory_order_acquire) == 0) return false;
    const std::shared_lock hold(keys.lock);
    return std::any_of(keys.keys.begin(), keys.keys.end(), [&](const KnownKeyMaterial* key) { return key->held_in(text); });
}

bool KnownKeyMaterial::could_hold_one(std::string_view text) {
    return any_piece(text, [](unsigned __int128) { return true; });
}

}  // namespace velkor
