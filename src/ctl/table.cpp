/*
 * Builds a view of the node and its peers from two JSON reports and renders it as text. BuildView
 * takes the node's fields, addresses and linkers from the status report and one row per entry from
 * the path report, joining the two on the peer's key to find handshake ages. RenderTable works
 * from the finished NodeView alone, with no JSON and no clock. A report of the wrong outer kind is
 * an error, while a missing or mistyped member inside one just leaves its field at the default.
 */
#include "ctl/table.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>

namespace oxa::ctl {
namespace {

namespace bj = boost::json;

// Missing and non-string members both give the empty string, so callers test only for empty.
std::string str(const bj::object &o, std::string_view key) {
    auto *v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A number with a fraction part gives none, just as an absent member does.
std::optional<std::int64_t> integer(const bj::object &o, std::string_view key) {
    auto *v = o.if_contains(key);
    if (v && v->is_int64())
        return v->get_int64();
    if (v && v->is_uint64())
        return static_cast<std::int64_t>(v->get_uint64());
    return std::nullopt;
}

// Accepts integers as well as doubles, so a round trip time written as 12 reads as 12.0.
std::optional<double> number(const bj::object &o, std::string_view key) {
    auto *v = o.if_contains(key);
    if (v && v->is_number())
        return v->to_number<double>();
    return std::nullopt;
}

// The pointer leads into o and is good only while o lives unchanged.
const bj::object *object(const bj::object &o, std::string_view key) {
    auto *v = o.if_contains(key);
    return v && v->is_object() ? &v->get_object() : nullptr;
}

// An error text outranks Running: a linker with Error "timeout" shows "down: timeout" even when
// Running is true. The text "connecting" is the exception and is shown as a state of its own.
std::string linkerText(const bj::object &l) {
    const std::string err = str(l, "Error");
    const auto *running = l.if_contains("Running");
    const bool up = running && running->is_bool() && running->get_bool();
    std::string state = err == "connecting" ? "connecting"
                        : !err.empty()      ? "down: " + err
                        : up                ? "up"
                                            : "idle";
    std::string where = str(l, "Link");
    if (std::string pub = str(l, "Endpoint"); !pub.empty())
        where += " (" + pub + ")";
    return where + " " + state;
}

// The size test also guards the subtraction, which is unsigned and would wrap for text longer than
// the width.
std::string pad(const std::string &s, std::size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

} // namespace

// Gives whole seconds in UTC. "2024-05-01T12:00:00.5+02:00" loses its fraction and becomes
// 10:00:00 UTC.
std::optional<std::int64_t> ParseRFC3339(std::string_view t) {
    std::tm tm{};
    int consumed = 0;
    std::string s(t);
    // The %n item is not counted in sscanf's result, hence 6 and not 7. It stores the index just
    // after the seconds, where the fraction or zone begins.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6)
        return std::nullopt;
    // tm_year still holds the full year here, so this test has to come before 1900 is taken off.
    if (tm.tm_year <= 1)
        return std::nullopt; // the zero time: never
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    std::size_t i = static_cast<std::size_t>(consumed);
    while (i < s.size() && (s[i] == '.' || std::isdigit(static_cast<unsigned char>(s[i]))))
        ++i;
    long offset = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int h = 0, m = 0;
        if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &h, &m) != 2)
            return std::nullopt;
        // A zone ahead of UTC gives a positive offset, which is subtracted at the end: +02:00 is
        // 7200 seconds.
        offset = (s[i] == '-' ? -1 : 1) * (h * 3600L + m * 60L);
    } else if (i >= s.size() || s[i] != 'Z') {
        // Without a zone the time cannot be placed, so it counts as unreadable.
        return std::nullopt;
    }
    // timegm reads the fields as UTC, so the machine's own time zone plays no part.
    return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

// 1572864 is divided to 1536 KiB and again to 1.5, giving "1.5 MiB/s". The loop stops at the last
// unit, so larger rates stay in GiB/s however big the number.
std::string FormatRate(std::optional<std::int64_t> r) {
    if (!r)
        return "-";
    if (*r < 1024)
        return fmt::format("{} B/s", *r);
    const char *units[] = {"KiB/s", "MiB/s", "GiB/s"};
    double v = static_cast<double>(*r) / 1024;
    std::size_t u = 0;
    for (; v >= 1024 && u + 1 < std::size(units); ++u)
        v /= 1024;
    return fmt::format("{:.1f} {}", v, units[u]);
}

std::string FormatAge(std::optional<std::int64_t> s) {
    if (!s)
        return "never";
    // Two of a unit before moving to the next, so "90 s" never reads as "1 min".
    constexpr std::int64_t kMinute = 60, kHour = 3600;
    // With the division rounding down, 119 gives "119 s ago", 120 gives "2 min ago", 7199 gives
    // "119 min ago" and 7200 gives "2 h ago".
    const std::int64_t a = std::max<std::int64_t>(*s, 0); // a clock set back: just now
    if (a < 2 * kMinute)
        return fmt::format("{} s ago", a);
    if (a < 2 * kHour)
        return fmt::format("{} min ago", a / kMinute);
    return fmt::format("{} h ago", a / kHour);
}

// Rows follow the order of the path report, and a peer found only in the status report gets none.
base::Result<NodeView> BuildView(std::string_view status, std::string_view paths,
                                 std::chrono::system_clock::time_point now) {
    boost::system::error_code ec;
    bj::value st = bj::parse(status, ec);
    if (ec || !st.is_object())
        return base::Errorf("the status report is not a JSON object: {}", status.substr(0, 80));
    bj::value ps = bj::parse(paths, ec);
    if (ec || !ps.is_array())
        return base::Errorf("the path report is not a JSON list: {}", paths.substr(0, 80));
    const bj::object &s = st.get_object();
    NodeView v;
    v.name = str(s, "Name");
    v.pubkey = str(s, "Pubkey");
    if (auto *r = s.if_contains("Running"); r && r->is_bool())
        v.running = r->get_bool();
    if (auto *r = s.if_contains("Route"); r && r->is_array())
        for (const auto &a : r->get_array())
            if (a.is_string())
                v.addresses.emplace_back(a.get_string());
    if (auto *l = s.if_contains("Linker"); l && l->is_array())
        for (const auto &e : l->get_array())
            if (e.is_object())
                v.linkers.push_back(linkerText(e.get_object()));
    // Handshake times come with the status report, keyed by the peer's key.
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> handshakes;
    if (auto *p = s.if_contains("Peer"); p && p->is_array())
        for (const auto &e : p->get_array())
            if (e.is_object())
                handshakes.emplace_back(str(e.get_object(), "Pubkey"),
                                        ParseRFC3339(str(e.get_object(), "LastHandshakeTime")));
    const std::int64_t nowSec =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    for (const auto &e : ps.get_array()) {
        if (!e.is_object())
            continue;
        const bj::object &p = e.get_object();
        PeerRow row;
        row.name = str(p, "Name");
        // A peer without a name is shown by the first eight characters of its key.
        if (row.name.empty())
            row.name = str(p, "Pubkey").substr(0, 8) + "...";
        row.state = str(p, "State");
        row.why = str(p, "Why");
        if (const bj::object *remote = object(p, "Remote"))
            row.endpoint = str(*remote, "Address");
        row.rxRate = integer(p, "ReceiveRate");
        row.txRate = integer(p, "TransmitRate");
        row.rttMs = number(p, "RTT");
        // An entry without a usable time is passed over, leaving the age unset, which prints as
        // "never". If a key occurs twice, the last entry with a time wins.
        for (const auto &[key, at] : handshakes)
            if (key == str(p, "Pubkey") && at)
                row.handshakeAge = nowSec - *at;
        v.peers.push_back(std::move(row));
    }
    return v;
}

// The cells are all made as text first, because a column's width is known only once its longest
// cell is.
std::string RenderTable(const NodeView &v) {
    std::string out = fmt::format("node {}  key {}  {}\n", v.name.empty() ? "-" : v.name, v.pubkey,
                                  v.running ? "running" : "stopped");
    out += fmt::format("addresses {}\n",
                       v.addresses.empty() ? "-" : fmt::format("{}", fmt::join(v.addresses, " ")));
    for (const auto &l : v.linkers)
        out += "linker " + l + "\n";
    if (v.linkers.empty())
        out += "linker -\n";
    // The headings are row 0, so they count towards the widths and peer n sits in row n + 1.
    std::vector<std::vector<std::string>> cells{
        {"PEER", "STATE", "ENDPOINT", "HANDSHAKE", "RX", "TX", "RTT"}};
    for (const auto &p : v.peers)
        cells.push_back({p.name, p.state, p.endpoint.empty() ? "-" : p.endpoint,
                         FormatAge(p.handshakeAge), FormatRate(p.rxRate), FormatRate(p.txRate),
                         p.rttMs ? fmt::format("{:.1f} ms", *p.rttMs) : "-"});
    std::vector<std::size_t> width(cells[0].size(), 0);
    for (const auto &row : cells)
        for (std::size_t i = 0; i < row.size(); ++i)
            width[i] = std::max(width[i], row[i].size());
    for (std::size_t r = 0; r < cells.size(); ++r) {
        std::string line;
        // Each column but the last is padded to its widest cell plus two spaces; the last is left
        // bare so lines carry no padding at the end.
        for (std::size_t i = 0; i < cells[r].size(); ++i)
            line += i + 1 < cells[r].size() ? pad(cells[r][i], width[i] + 2) : cells[r][i];
        out += line + "\n";
        // Testing r first skips the heading row and keeps r - 1 from wrapping below zero. A reason
        // held by a peer in another state is not printed.
        if (r > 0 && !v.peers[r - 1].why.empty() &&
            (v.peers[r - 1].state == "relayed" || v.peers[r - 1].state == "failed"))
            out += "  why: " + v.peers[r - 1].why + "\n";
    }
    return out;
}

} // namespace oxa::ctl
