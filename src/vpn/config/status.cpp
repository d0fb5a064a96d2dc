/*
 * Converts time points to and from RFC 3339 text for JSON. Writing splits off the fraction and
 * renders the rest in the local zone; reading parses date, fraction and zone in turn, then
 * combines them into one UTC-based instant.
 */
#include "vpn/config/status.h"

#include <cstdio>
#include <ctime>

namespace oxa::base::json {

using pkg::wgtypes::Time;

void Codec<Time>::Write(Writer &w, const Time &t) {
    using namespace std::chrono;
    // Rounds down rather than toward zero, so the fraction is never negative: a quarter second
    // before 1970 becomes second -1 plus 750000000 ns.
    auto secs = floor<seconds>(t);
    auto nanos = (t - secs).count();
    std::time_t tt = secs.time_since_epoch().count();
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string s(buf, n);
    if (nanos != 0) {
        // Padding to nine digits keeps the place value: 5000000 ns gives .005000000, trimmed to
        // .005.
        std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
        std::string frac(buf);
        while (frac.back() == '0')
            frac.pop_back();
        s += frac;
    }
    long off = tm.tm_gmtoff;
    if (off == 0) {
        s += 'Z';
    } else {
        char sign = off < 0 ? '-' : '+';
        // The sign is split off first so that division and remainder see a positive number: -12600
        // seconds become -03:30.
        off = off < 0 ? -off : off;
        std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
        s += buf;
    }
    w.String(s);
}

Error Codec<Time>::Read(const Node &n, Time &t, const Where &at) {
    using namespace std::chrono;
    if (n.IsNull())
        return {};
    if (n.kind() != Node::Kind::String)
        return at.Mismatch(n, TypeName());
    std::string s = n.AsString();
    std::tm tm{};
    int used = 0;
    // Requiring 19 consumed characters rejects shortened fields such as a one-digit month.
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &used) != 6 ||
        used != 19)
        return Errorf("parsing time \"{}\": not RFC 3339", s);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    std::int64_t nanos = 0;
    std::size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        // The first digit is worth 100000000 ns, so .25 adds 200000000 and 50000000. Digits after
        // the ninth are consumed but ignored, as scale has reached zero.
        std::int64_t scale = 100'000'000;
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10)
            if (scale > 0)
                nanos += (s[i] - '0') * scale;
    }
    long off = 0;
    if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) {
        off = 0;
    } else {
        int hh = 0, mm = 0;
        char sign = 0;
        // Here used counts from i, so the sum must reach the end of the text; trailing characters
        // are an error.
        if (std::sscanf(s.c_str() + i, "%c%2d:%2d%n", &sign, &hh, &mm, &used) != 3 ||
            (sign != '+' && sign != '-') || i + used != s.size())
            return Errorf("parsing time \"{}\": bad zone offset", s);
        off = (sign == '-' ? -1 : 1) * (hh * 3600L + mm * 60L);
    }
    // timegm takes the fields as UTC, so the offset is subtracted: 12:00:00+02:00 is 10:00:00 UTC.
    t = Time(seconds(timegm(&tm) - off) + nanoseconds(nanos));
    return {};
}

} // namespace oxa::base::json
