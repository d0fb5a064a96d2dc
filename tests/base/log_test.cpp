/*
 * Checks how log levels are parsed and named, how structured lines are laid out and which lines
 * the level lets through. The fixture swaps in a writer that collects finished lines, so the tests
 * compare what would have been printed, timestamps included. Writer and level are shared by the
 * whole process, so both are put back after each test that uses the fixture.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

using namespace oxa::base;
using ::testing::MatchesRegex;

namespace {

// Captures log lines for one test and restores stderr and the level afterwards.
class LogCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        // The writer holds a pointer to this fixture, so TearDown must remove it before the
        // fixture is destroyed.
        SetLogWriter([this](std::string_view l) {
            // One line per record, newline-terminated; kept here without it.
            EXPECT_TRUE(l.size() > 0 && l.back() == '\n' && l.find('\n') == l.size() - 1);
            lines.emplace_back(l.substr(0, l.size() - 1));
        });
    }
    void TearDown() override {
        SetLogWriter(nullptr);
        SetLevel(kLevelInfo);
    }
    std::vector<std::string> lines;
};

} // namespace

TEST(LogLevel, Parse) {
    // The four names lie 4 apart, from DEBUG at -4 to ERROR at 8, and an offset is added to them:
    // debug-10 is -4 - 10 = -14. Case does not matter, and the offset may have a leading zero.
    struct Case {
        const char *text;
        int level;
    } ok[] = {{"DEBUG", -4}, {"info", 0},   {"Warn", 4},       {"eRRoR", 8},
              {"INFO+2", 2}, {"WARN-1", 3}, {"debug-10", -14}, {"ERROR+04", 12}};
    for (const Case &c : ok) {
        auto r = ParseLevel(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.err().Text();
        EXPECT_EQ(*r, c.level) << c.text;
    }
    // A sign needs digits after it, a second sign or stray space is refused, and an offset too
    // large for an int is an error rather than wrapping round. The message quotes the text as
    // given.
    for (const char *bad : {"", "TRACE", "INFO+", "INFO+-1", "INFO 2", " INFO", "INFO+2x", "+2",
                            "INFO+99999999999"}) {
        auto r = ParseLevel(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_THAT(r.err().Text(), ::testing::HasSubstr(std::string("\"") + bad + "\""));
    }
}

TEST(LogLevel, NamesCarryOffsetsFromTheLevelBelow) {
    EXPECT_EQ(LevelName(kLevelInfo), "INFO");
    EXPECT_EQ(LevelName(2), "INFO+2");
    EXPECT_EQ(LevelName(3), "INFO+3");
    EXPECT_EQ(LevelName(-5), "DEBUG-1");
    // -1 lies between DEBUG (-4) and INFO (0), so it counts up from the lower one: -4 + 3. Below
    // DEBUG there is no lower name, hence DEBUG-1 for -5.
    EXPECT_EQ(LevelName(-1), "DEBUG+3");
    EXPECT_EQ(LevelName(12), "ERROR+4");
}

TEST_F(LogCapture, StructuredLineWithQuotedValues) {
    Logger l = Log().With("peer", "abc=").With("side", "client");
    l.Info("session up", {{"n", 3}, {"err", Errorf("lost host. ice: x")}, {"ok", true}, {"e", ""}});
    ASSERT_EQ(lines.size(), 1u);
    // The call's own pairs come first, then those added by With in the order they were added.
    // Values are quoted if they contain a space or = or are empty; client needs no quotes.
    EXPECT_THAT(lines[0],
                MatchesRegex(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )"
                             R"(INFO session up n=3 err="lost host\. ice: x" ok=true e="")"
                             R"( peer="abc=" side=client$)"));
}

TEST_F(LogCapture, LevelFiltersStructuredButNeverPlain) {
    Log().Debug("hidden");
    // WARN-1 is 3, so Info at 0 is dropped and the line logged at exactly 3 gets through.
    SetLevel(*ParseLevel("WARN-1"));
    Log().Info("hidden too");
    Log().Log(3, "shown");
    Log().Error("shown");
    // Bypasses the level and carries no level name, just the timestamp and the text as given.
    PlainLog("[ERR] yamux: keepalive failed: EOF");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], ::testing::EndsWith(" INFO+3 shown"));
    EXPECT_THAT(lines[1], ::testing::EndsWith(" ERROR shown"));
    EXPECT_THAT(lines[2],
                MatchesRegex(R"(^[0-9/]{10} [0-9:]{8} \[ERR\] yamux: keepalive failed: EOF$)"));
}
