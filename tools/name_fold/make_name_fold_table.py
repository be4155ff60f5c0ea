#!/usr/bin/env python3
"""Writes the tables by which two names are told alike but for case and Unicode normalisation:
every code point whose key is not itself (its canonical decomposition, each part simply
case-folded and decomposed again), and the canonical combining classes, by which a run of
combining marks is put in canonical order. Hangul syllables decompose by rule, not by table.
The output is the checked-in header src/velkor/common/name_fold_table.h:

    python3 tools/name_fold/make_name_fold_table.py > src/velkor/common/name_fold_table.h

Simple case folding (one code point for one) is what a case-insensitive file system applies:
it tells "ß" from "ss", as such a file system does. The character data are Python's own
(unicodedata), whose version the header states.
"""
import sys
import unicodedata

HANGUL_FIRST, HANGUL_LAST = 0xAC00, 0xD7A3


def simple_fold(c):
    """The simple case folding of one character: its full folding where that is one code point,
    else its lower case where that is one (the folding of U+1E9E and the Greek capitals with
    iota), else itself."""
    folded = c.casefold()
    if len(folded) == 1:
        return folded
    lower = c.lower()
    return lower if len(lower) == 1 else c


def key(c):
    decomposed = unicodedata.normalize("NFD", c)
    return unicodedata.normalize("NFD", "".join(simple_fold(part) for part in decomposed))


def characters():
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF or HANGUL_FIRST <= cp <= HANGUL_LAST:
            continue
        yield cp, chr(cp)


def lines(values, per_line, width):
    row = []
    for value in values:
        row.append(f"0x{value:0{width}X},")
        if len(row) == per_line:
            yield "    " + " ".join(row)
            row = []
    if row:
        yield "    " + " ".join(row)


def main():
    keys = {}
    for cp, c in characters():
        k = key(c)
        if k != c:
            keys[cp] = [ord(part) for part in k]
    # A key is its own key: one look-up per code point is enough.
    for parts in keys.values():
        assert all(len(keys.get(p, [p])) == 1 and keys.get(p, [p])[0] == p for p in parts)

    runs, targets = [], []
    for cp in sorted(keys):
        parts = keys[cp]
        if len(parts) == 1:
            targets.append(parts[0])
        else:
            assert len(parts) < 8 and len(runs) < (1 << 24)
            targets.append(0x80000000 | len(parts) << 24 | len(runs))
            runs.extend(parts)

    classes = []
    for cp, c in characters():
        ccc = unicodedata.combining(c)
        if not ccc:
            continue
        if classes and classes[-1][1] == cp - 1 and classes[-1][2] == ccc:
            classes[-1][1] = cp
        else:
            classes.append([cp, cp, ccc])

    out = sys.stdout
    out.write(f"""// Written by tools/name_fold/make_name_fold_table.py from Unicode {unicodedata.unidata_version}: do not edit.
#pragma once

#include <cstdint>

namespace velkor::name_fold {{

// The tables lie apart from the data every run reads (a section the programs' linker script places
// after it): a name of ASCII alone, as most are, reads none of them.
#define VELKOR_RARELY_READ [[gnu::section(".rodata.velkor_rare")]]

// The code points whose key is not themselves, ascending.
VELKOR_RARELY_READ constexpr uint32_t kFrom[] = {{
""")
    out.write("\n".join(lines(sorted(keys), 10, 5)) + "\n};\n\n")
    out.write("""// What each of kFrom becomes: one code point, or kRun | count << 24 | the index of its first
// code point in kRuns.
inline constexpr uint32_t kRun = 0x80000000;
VELKOR_RARELY_READ constexpr uint32_t kTo[] = {
""")
    out.write("\n".join(lines(targets, 10, 5)) + "\n};\n\n")
    out.write("VELKOR_RARELY_READ constexpr uint32_t kRuns[] = {\n")
    out.write("\n".join(lines(runs, 10, 5)) + "\n};\n\n")
    out.write("""// The canonical combining classes other than 0: first and last code point, and the class.
struct CombiningRange {
    uint32_t first, last, ccc;
};
VELKOR_RARELY_READ constexpr CombiningRange kCombining[] = {
""")
    for first, last, ccc in classes:
        out.write(f"    {{0x{first:05X}, 0x{last:05X}, {ccc}}},\n")
    out.write("};\n\n#undef VELKOR_RARELY_READ\n\n}  // namespace velkor::name_fold\n")


if __name__ == "__main__":
    main()
