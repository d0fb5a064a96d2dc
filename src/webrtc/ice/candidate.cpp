/*
 * Turns candidate attribute text into a Candidate and back, and computes the priority and
 * foundation that ICE derives from one. Parsing splits the line at blanks, checks the eight
 * leading fields by position and stops with an error at the first bad one; formatting writes those
 * fields in the same order. No function keeps state between calls, so a result depends on the
 * arguments alone.
 */
#include "webrtc/ice/candidate.h"

#include <charconv>

namespace oxa::webrtc::ice {
namespace {

// The views point into s, so the text behind it has to outlive them. A run of blanks counts as one
// separator, which is why an empty field never appears.
std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            i++;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t')
            j++;
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Succeeds only if the whole text is a number that fits T: read as a 16-bit port, "70000", "80x"
// and "" all give nullopt.
template <class T> std::optional<T> number(std::string_view s) {
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::string lower(std::string_view s) {
    std::string o(s);
    for (auto &c : o)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return o;
}

} // namespace

std::string_view TypeName(CandidateType t) {
    switch (t) {
    case CandidateType::host:
        return "host";
    case CandidateType::srflx:
        return "srflx";
    case CandidateType::prflx:
        return "prflx";
    case CandidateType::relay:
        return "relay";
    }
    return "host";
}

std::uint32_t TypePreference(CandidateType t) {
    switch (t) {
    case CandidateType::host:
        return kPreferenceHost;
    case CandidateType::prflx:
        return kPreferencePeerReflexive;
    case CandidateType::srflx:
        return kPreferenceServerReflexive;
    case CandidateType::relay:
        return kPreferenceRelayed;
    }
    return 0;
}

std::uint32_t Priority(CandidateType t, std::uint32_t localPreference, std::uint32_t component) {
    // The mask keeps the local preference out of the type's bits. A host with local preference
    // 65535 and component 1 gets 2113929216 + 16776960 + 255 = 2130706431. A component above 256
    // would wrap the last term.
    return (TypePreference(t) << 24) + ((localPreference & 0xFFFF) << 8) + (256 - component);
}

bool Candidate::IsMdns() const {
    // The size test asks for at least one character before the suffix and keeps the subtraction
    // from wrapping.
    return address.size() > 6 && lower(address.substr(address.size() - 6)) == ".local";
}

std::optional<boost::asio::ip::udp::endpoint> Candidate::Endpoint() const {
    boost::system::error_code ec;
    // make_address reads literals and looks nothing up, so a host name ends in the error branch.
    auto a = boost::asio::ip::make_address(address, ec);
    if (ec)
        return std::nullopt;
    return boost::asio::ip::udp::endpoint(a, port);
}

std::optional<std::string> Candidate::Extension(std::string_view name) const {
    for (auto &[k, v] : extensions)
        if (k == name)
            return v;
    return std::nullopt;
}

base::Result<Candidate> ParseCandidate(std::string_view line) {
    if (line.size() > kMaxCandidateLine)
        return base::Error::New("candidate: line too long");
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    // What a line break leaves in the middle would end up inside a field.
    if (line.find_first_of("\r\n") != std::string_view::npos)
        return base::Error::New("candidate: more than one line");
    if (line.starts_with("a="))
        line.remove_prefix(2);
    if (!line.starts_with("candidate:"))
        return base::Error::New("candidate: missing prefix");
    line.remove_prefix(10);
    auto f = fields(line);
    // foundation component transport priority address port "typ" type
    if (f.size() < 8 || f[6] != "typ")
        return base::Error::New("candidate: too few fields");
    Candidate c;
    c.foundation = std::string(f[0]);
    if (c.foundation.empty() || c.foundation.size() > 32)
        return base::Error::New("candidate: bad foundation");
    auto comp = number<std::uint32_t>(f[1]);
    auto prio = number<std::uint32_t>(f[3]);
    auto port = number<std::uint16_t>(f[5]);
    // 256 is the largest component for which 256 - component in Priority does not wrap.
    if (!comp || *comp < 1 || *comp > 256)
        return base::Error::New("candidate: bad component");
    if (!prio)
        return base::Error::New("candidate: bad priority");
    if (!port)
        return base::Error::New("candidate: bad port");
    c.component = *comp;
    c.transport = lower(f[2]);
    c.priority = *prio;
    c.address = std::string(f[4]);
    c.port = *port;
    if (f[7] == "host")
        c.type = CandidateType::host;
    else if (f[7] == "srflx")
        c.type = CandidateType::srflx;
    else if (f[7] == "prflx")
        c.type = CandidateType::prflx;
    else if (f[7] == "relay")
        c.type = CandidateType::relay;
    else
        return base::Errorf("candidate: unknown type {}", f[7]);
    if (!c.Endpoint() && !c.IsMdns())
        return base::Error::New("candidate: bad address");
    // The rest is name/value pairs (RFC 8839 §5.1 extension-att-name / -value).
    for (std::size_t i = 8; i + 1 < f.size(); i += 2) {
        if (f[i] == "raddr") {
            c.relatedAddress = std::string(f[i + 1]);
        } else if (f[i] == "rport") {
            // A malformed rport leaves the field empty and the candidate still parses;
            // FormatCandidate then leaves out raddr as well.
            c.relatedPort = number<std::uint16_t>(f[i + 1]);
        } else if (c.extensions.size() < kMaxCandidateExtensions) {
            c.extensions.emplace_back(f[i], f[i + 1]);
        }
    }
    return c;
}

std::string FormatCandidate(const Candidate &c) {
    std::string s = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " +
                    c.transport + " " + std::to_string(c.priority) + " " + c.address + " " +
                    std::to_string(c.port) + " typ " + std::string(TypeName(c.type));
    if (c.relatedAddress && c.relatedPort)
        s += " raddr " + *c.relatedAddress + " rport " + std::to_string(*c.relatedPort);
    for (auto &[k, v] : c.extensions)
        s += " " + k + " " + v;
    return s;
}

std::string Foundation(CandidateType t, const boost::asio::ip::address &base,
                       std::string_view server, std::string_view transport) {
    // FNV-1a: only equality matters, and the text stays short and numeric like a browser's.
    std::string key = std::string(TypeName(t)) + "|" + base.to_string() + "|" +
                      std::string(server) + "|" + std::string(transport);
    std::uint32_t h = 2166136261u;
    for (unsigned char ch : key)
        h = (h ^ ch) * 16777619u;
    // At most ten digits, well under the 32 characters ParseCandidate accepts for a foundation.
    return std::to_string(h);
}

} // namespace oxa::webrtc::ice
