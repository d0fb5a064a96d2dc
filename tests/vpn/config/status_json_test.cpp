/*
 * Checks the JSON form of a status and of a handshake time. The first test compares one encoded
 * status with the expected members in order; the second encodes times under several zones and
 * decodes them back to the same instant.
 */
#include "vpn/config/status.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace oxa;
using base::json::Encode;

namespace {
// The C library rereads TZ at tzset, so changing the variable and calling it belong together.
void setTZ(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
}
} // namespace

TEST(StatusJSON, OnePeerMemberAndFieldOrder) {
    vpn::config::Status st;
    st.Link = std::vector<std::string>{};
    st.oxa::config::Config::Peer = {{oxa::config::Peer{}}}; // hidden by the status's own list
    vpn::config::PeerStatus ps;
    ps.Name = "n";
    st.Peer.push_back(ps);
    st.Linker.push_back({"http://h:1/#e", "e", true, ""});
    std::string j = Encode(st);
    // The first and last match coincide only if the member is written once; the check below proves
    // that it is there.
    EXPECT_EQ(j.find("\"Peer\""), j.rfind("\"Peer\""));
    EXPECT_NE(
        j.find(R"("Socks5":0,"Route":null,"NAT":null,"ICE":null,"Running":false,"Pubkey":"",)"
               R"("Linker":[{"Link":"http://h:1/#e","Endpoint":"e","Running":true,"Error":""}],)"
               R"("ICETags":[],"Peer":[{"Name":"n","Pubkey":"","PSK":"","Allow":null,"Auto":0,)"
               R"("WHIP":null,"ICE":null,"Endpoint":"","LastHandshakeTime":null,)"
               R"("ReceiveBytes":0,"TransmitBytes":0}]})"),
        std::string::npos)
        << j;
}

TEST(StatusJSON, HandshakeTimeRFC3339) {
    using namespace std::chrono;
    // POSIX zone strings count westward, so XST-05:30 is written as +05:30 and moves 12:00:32 to
    // 17:30:32.
    struct Case {
        const char *tz;
        std::int64_t nanos;
        const char *want;
    } cases[] = {
        {"UTC", 1797336032225470941, "\"2026-12-15T12:00:32.225470941Z\""},
        {"UTC", 1797336032100000000, "\"2026-12-15T12:00:32.1Z\""},
        {"UTC", 1797336032000000000, "\"2026-12-15T12:00:32Z\""},
        {"XST-05:30", 1797336032500000000, "\"2026-12-15T17:30:32.5+05:30\""},
        {"YST+03", 1797336032000000001, "\"2026-12-15T09:00:32.000000001-03:00\""},
    };
    const char *old = std::getenv("TZ");
    // Copied before the first setTZ, which may invalidate the pointer; afterwards old only tells
    // whether TZ was set.
    std::string saved = old ? old : "";
    for (const auto &c : cases) {
        setTZ(c.tz);
        pkg::wgtypes::Time t{nanoseconds(c.nanos)};
        std::string j = Encode(t);
        EXPECT_EQ(j, c.want) << c.tz;
        auto back = base::json::DecodeAs<pkg::wgtypes::Time>(j);
        ASSERT_TRUE(back.ok()) << back.err().Text();
        EXPECT_EQ(back->time_since_epoch().count(), c.nanos) << j;
    }
    if (old)
        setTZ(saved.c_str());
    else {
        unsetenv("TZ");
        tzset();
    }
}
