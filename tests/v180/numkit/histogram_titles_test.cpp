// A histogram's title is its weight's name, which a model may make of any bytes: each is drawn,
// glyph by glyph, inside the image or cut at its edge, and the title is what tells two images apart.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli.h"
#include "velkor/common/fileio.h"
#include "velkor/v180/numkit.h"

namespace velkor::v180::numkit {
namespace {

TEST(Numkit, HistogramTitlesOfAnyBytes) {
    const testing::TempDir dir;
    const std::vector<double> values{-3, 0.5, 2, 2};
    const std::string titles[] = {
        "conv/weights",
        "conv/weights ",             // a space more: no ink, but the ink box stays where it was
        "",                          // no title
        "\xc3\x28 \xe2\x82 \xf0\x9f\x98",  // sequences cut short
        "\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xff",  // an overlong slash, a surrogate, past U+10FFFF, no lead byte
        "a\nb\t\x01\x7f",            // control characters
        "\xe6\x9d\x83\xe9\x87\x8d/\xd0\xb2\xd0\xb5\xd1\x81",  // glyphs the font lacks, and Cyrillic it has
        std::string(200, 'W'),       // far past both edges
    };
    std::vector<std::string> images;
    for (const std::string& title : titles) {
        SCOPED_TRACE(images.size());
        save_histgram(values, title, {}, dir.path().string());
        const std::string path = histgram_path(title, dir.path().string());
        images.push_back(read_file_bytes(path));
        std::filesystem::remove(path);
        ASSERT_GT(images.back().size(), 2u);
        EXPECT_EQ(images.back().substr(0, 2), "\xff\xd8");
    }
    for (size_t i = 0; i < images.size(); ++i)
        for (size_t j = i + 1; j < images.size(); ++j)
            if (i != 0 || j != 1) {
                EXPECT_NE(images[i], images[j]) << i << " and " << j;
            }
    EXPECT_EQ(images[0], images[1]) << "a trailing space draws nothing";
    save_histgram(values, titles[0], {}, dir.path().string());
    EXPECT_EQ(read_file_bytes(histgram_path(titles[0], dir.path().string())), images[0]) << "drawn again alike";
}

}  // namespace
}  // namespace velkor::v180::numkit
