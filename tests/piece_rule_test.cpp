// SPDX-License-Identifier: Apache-2.0
// The fgets piece rule that the file digest cuts by, against the test model of fgets' pieces.
#include "case_bound.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <shared/piece_rule.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[maybe_unused]] const bool kBounded = testutil::bound_each_case();

struct Cut {
    std::vector<std::string_view> pieces;
    std::size_t rest = 0;  // where the piece that is not yet complete starts
};

// Cuts text[0, len) with next_piece the way the read pass does: piece after piece until one is not
// complete.
Cut cut(std::string_view text, std::size_t len, bool last)
{
    Cut c;
    while (c.rest < len) {
        const std::size_t end = vmangle::next_piece(text.data(), c.rest, len, last);
        if (end == 0) break;
        // A piece that does not move on, or ends past the data, would have the loop cut for ever.
        if (end <= c.rest || end > len) {
            ADD_FAILURE() << "a piece from " << c.rest << " of " << len << " bytes ends at " << end;
            break;
        }
        c.pieces.push_back(text.substr(c.rest, end - c.rest));
        c.rest = end;
    }
    return c;
}

std::string repeat(char c, std::size_t n)
{
    return std::string(n, c);
}

struct Case {
    const char* name;
    std::string text;
};

// GoogleTest names each case by it, not by the struct's bytes (padding among them).
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<Case> cases()
{
    return {
        {"OneLine", "one line\n"},
        {"LineFeedsOnly", "\n\n\n"},
        {"UnendedLastLine", "one\ntwo"},
        {"LineOfTheLongestPiece", repeat('x', 1022) + "\n"},
        {"LineOneLongerThanAPiece", repeat('x', 1023) + "\nnext\n"},
        {"LineOfTwoPieces", repeat('x', 2045) + "\n"},
        {"UnendedLineOfExactlyOnePiece", repeat('x', 1023)},
        {"UnendedLineOfOnePieceAndAByte", repeat('x', 1024)},
        {"LineFeedRightAfterAPiece", repeat('y', 1023) + "\n"},
        {"ZeroBytesAreText", std::string("a\0b\n\0\n", 6)},
        {"DigestLineBetweenText", "text\n#VMD5_DIGEST=00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\nmore"},
    };
}

class PieceRule : public ::testing::TestWithParam<Case> {};

// With the data ended, the pieces are fgets' pieces.
TEST_P(PieceRule, EndedDataGivesTheModelsPieces)
{
    const std::string& text = GetParam().text;
    const Cut c = cut(text, text.size(), true);
    EXPECT_EQ(c.pieces, ref::pieces(text));
    EXPECT_EQ(c.rest, text.size());
}

// With more data to come, every prefix gives exactly the model's pieces that lie wholly in it and are
// complete without the end of the data (a line feed or the longest piece ends them), and the piece left
// over starts where the model's next piece does.
TEST_P(PieceRule, EveryPrefixGivesTheCompletePiecesOnly)
{
    const std::string& text = GetParam().text;
    const auto whole = ref::pieces(text);
    for (std::size_t len = 1; len <= text.size(); ++len) {
        SCOPED_TRACE("prefix of " + std::to_string(len));
        std::vector<std::string_view> expect;
        std::size_t at = 0;
        for (auto p : whole) {
            if (at + p.size() > len || (p.back() != '\n' && p.size() != 1023)) break;
            expect.push_back(p);
            at += p.size();
        }
        const Cut c = cut(text, len, false);
        EXPECT_EQ(c.pieces, expect);
        EXPECT_EQ(c.rest, at);
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PieceRule, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Random lines around the lengths that matter, unended or not.
TEST(PieceRuleRandom, AgreesWithTheModel)
{
    std::mt19937 rng(5);
    constexpr std::size_t kLengths[] = {0, 1, 1021, 1022, 1023, 1024, 1025, 2045, 2046, 2047, 3070};
    for (int i = 0; i < 200; ++i) {
        std::string text;
        for (int lines = 1 + static_cast<int>(rng() % 6); lines > 0; --lines) {
            text += repeat('a', kLengths[rng() % std::size(kLengths)]);
            if (lines > 1 || rng() % 2 == 0) text += '\n';
        }
        SCOPED_TRACE("text " + std::to_string(i) + " of " + std::to_string(text.size()) + " bytes");
        EXPECT_EQ(cut(text, text.size(), true).pieces, ref::pieces(text));
        if (HasFailure()) return;
    }
}

}  // namespace
