// The table: the node's header and a row per peer, from the two reports, as plain text.
#include "ctl/table.h"

#include <gtest/gtest.h>

namespace {

// Rates step up by 1024: 1536 is 1.5 KiB/s, while 1023 is still plain bytes without a decimal.
// Ages change unit at 120 of the smaller one and round down, so 7199 s is 119 min and 7200 s is 2
// h. A negative age, from clocks that disagree, shows as 0 s, and a missing value is distinct from
// zero in both.
TEST(Table, RatesAndAgesReadAsAPersonReadsThem) {
    const std::pair<std::optional<std::int64_t>, std::string> rates[] = {
        {std::nullopt, "-"},
        {0, "0 B/s"},
        {1023, "1023 B/s"},
        {1536, "1.5 KiB/s"},
        {5 * 1024 * 1024 + 512 * 1024, "5.5 MiB/s"},
        {std::int64_t(3) << 30, "3.0 GiB/s"},
    };
    for (const auto &[v, text] : rates)
        EXPECT_EQ(oxa::ctl::FormatRate(v), text);
    const std::pair<std::optional<std::int64_t>, std::string> ages[] = {
        {std::nullopt, "never"}, {-2, "0 s ago"},       {3, "3 s ago"},    {119, "119 s ago"},
        {120, "2 min ago"},      {7199, "119 min ago"}, {7200, "2 h ago"},
    };
    for (const auto &[v, text] : ages)
        EXPECT_EQ(oxa::ctl::FormatAge(v), text);
}

// The offset has to be applied: 11:00:57.5+01:00 is 10:00:57.5 UTC, 2.5 s before now and shown as
// 3 s. Read without its zone, it would lie in the future.
TEST(Table, RowsFromTheStatusAndPathReports) {
    // b is direct, its handshake 3 s before `now` written in a zone of its own; c is relayed
    // and never shook hands, and its row says why it is relayed.
    const std::string status = R"({"Name":"a","Pubkey":"KEYA","Running":true,
        "Route":["10.234.0.1/24"],
        "Linker":[{"Link":"http://192.168.234.1:8080/","Endpoint":"","Running":true,"Error":""},
                  {"Link":"ws://r:1/link/a#wss://r/a","Endpoint":"wss://r/a","Running":false,
                   "Error":"connecting"}],
        "Peer":[{"Name":"b","Pubkey":"KEYB","LastHandshakeTime":"2026-12-18T11:00:57.5+01:00"},
                {"Name":"c","Pubkey":"KEYC","LastHandshakeTime":null}]})";
    // A null rate means unknown and prints "-", whereas 0 prints "0 B/s". RTT is in milliseconds,
    // so 0.609 becomes "0.6 ms".
    const std::string paths = R"([
        {"Name":"b","Pubkey":"KEYB","State":"direct","Local":{"Type":"host"},
         "Remote":{"Type":"host","Address":"192.168.234.2:51820"},"Why":"","RTT":0.609,
         "ReceiveRate":1536,"TransmitRate":2097152},
        {"Name":"c","Pubkey":"KEYC","State":"relayed","Local":{"Type":"relay"},
         "Remote":{"Type":"relay","Address":"192.168.9.9:49200"},
         "Why":"no direct pair succeeded in 0.3 s","RTT":null,
         "ReceiveRate":null,"TransmitRate":0}])";
    // 2026-12-18T10:01:00Z
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797588060));
    auto v = oxa::ctl::BuildView(status, paths, now);
    ASSERT_TRUE(v.ok()) << v.err().Text();
    // Columns are as wide as their longest cell plus two blanks, and the last one is not padded. A
    // linker's endpoint appears in brackets when it is not empty, and its error text takes the
    // place of "up" while it is not running.
    EXPECT_EQ(oxa::ctl::RenderTable(*v),
              "node a  key KEYA  running\n"
              "addresses 10.234.0.1/24\n"
              "linker http://192.168.234.1:8080/ up\n"
              "linker ws://r:1/link/a#wss://r/a (wss://r/a) connecting\n"
              "PEER  STATE    ENDPOINT             HANDSHAKE  RX         TX         RTT\n"
              "b     direct   192.168.234.2:51820  3 s ago    1.5 KiB/s  2.0 MiB/s  0.6 ms\n"
              "c     relayed  192.168.9.9:49200    never      -          0 B/s      -\n"
              "  why: no direct pair succeeded in 0.3 s\n");
}

TEST(Table, ReportsThatAreNotJSONAreRefused) {
    const auto now = std::chrono::system_clock::now();
    EXPECT_FALSE(oxa::ctl::BuildView("oops", "[]", now).ok());
    // Valid JSON is not enough: the path report has to be a list, and here it is an object.
    EXPECT_FALSE(oxa::ctl::BuildView("{}", "{}", now).ok());
}

} // namespace
