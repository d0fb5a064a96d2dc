/*
 * Writes and reads the SDP text of a session with one data channel section, and settles the DTLS
 * roles between an offer and its answer. Parse walks the text line by line, gathers session-level
 * and section-level attributes in two separate Shared values, and folds them into a Description
 * once the last line is read. Write turns a Description back into text in a fixed line order. The
 * functions keep no state between calls.
 */
#include "webrtc/sdp/sdp.h"

#include "base/hex.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace oxa::webrtc::sdp {

namespace {

constexpr std::string_view kProtoDTLSSCTP = "UDP/DTLS/SCTP";
constexpr std::string_view kProtoTCPDTLSSCTP = "TCP/DTLS/SCTP";
constexpr std::string_view kProtoLegacy = "DTLS/SCTP";
constexpr std::string_view kFormat = "webrtc-datachannel";
// RFC 8839 §5.4: ice-ufrag is 4 to 256 ice-chars, ice-pwd 22 to 256.
constexpr std::size_t kMinUfrag = 4, kMinPwd = 22, kMaxICEText = 256;

std::string_view setupText(Setup s) {
    switch (s) {
    case Setup::actpass:
        return "actpass";
    case Setup::active:
        return "active";
    case Setup::passive:
        return "passive";
    }
    return "actpass";
}

// Splits at runs of spaces, so doubled, leading or trailing spaces give no empty fields. The views
// point into s, which must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ')
            ++j;
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// The whole string must be one number that fits Int. For a 16-bit port "5000" is read, while
// "5000x", "-1", "70000" and an empty string give nullopt.
template <class Int> std::optional<Int> number(std::string_view s) {
    Int v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty())
        return std::nullopt;
    return v;
}

bool iceText(std::string_view s, std::size_t minLen) {
    if (s.size() < minLen || s.size() > kMaxICEText)
        return false;
    // isalnum is undefined for negative char values, hence the cast: bytes above 127 can come in
    // from the remote's text.
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// ICE and DTLS attributes that may sit at session level and be overridden per section.
struct Shared {
    // Optional, so that an attribute that is present but empty differs from an absent one: an
    // empty value in the section still overrides the session's, and then fails the length check in
    // Parse.
    std::optional<std::string> ufrag, pwd;
    std::optional<Setup> setup;
    std::vector<Fingerprint> fingerprints;
    bool trickle = false, lite = false;
};

// Handles the attributes valid at both levels. Names it does not know return no error, so Parse
// can pass every attribute of the data section through here and then look at the section's own. A
// repeated ice-ufrag, ice-pwd or setup replaces the earlier value, while fingerprints add up.
base::Error sharedAttribute(std::string_view name, std::string_view value, Shared &s) {
    if (name == "ice-ufrag") {
        s.ufrag = std::string(value);
    } else if (name == "ice-pwd") {
        s.pwd = std::string(value);
    } else if (name == "ice-options") {
        for (auto opt : fields(value))
            if (opt == "trickle")
                s.trickle = true;
    } else if (name == "ice-lite") {
        s.lite = true;
    } else if (name == "fingerprint") {
        auto f = ParseFingerprint(value);
        if (!f)
            return f.err();
        s.fingerprints.push_back(std::move(*f));
    } else if (name == "setup") {
        if (value == "actpass")
            s.setup = Setup::actpass;
        else if (value == "active")
            s.setup = Setup::active;
        else if (value == "passive")
            s.setup = Setup::passive;
        else
            return base::Errorf("sdp: unsupported setup: {}", value);
    }
    return {};
}

} // namespace

std::string FingerprintText(const Fingerprint &f) {
    std::string out;
    out.reserve(f.digest.size() * 3);
    for (std::size_t i = 0; i < f.digest.size(); ++i)
        fmt::format_to(std::back_inserter(out), "{}{:02X}", i ? ":" : "", f.digest[i]);
    return out;
}

base::Result<Fingerprint> ParseFingerprint(std::string_view value) {
    auto f = fields(value);
    if (f.size() != 2)
        return base::Errorf("sdp: malformed fingerprint: {}", value);
    Fingerprint out;
    // Hash names are compared in lower case here, so "SHA-256" and "sha-256" parse to equal
    // fingerprints.
    out.algorithm = lower(f[0]);
    // n bytes take 3n - 1 characters, two digits each and a colon between neighbours: 32 bytes
    // make 95, and 95 % 3 is 2. The length test below also rules out a dangling half pair, so the
    // loop can read hex[i + 1] without a bounds check.
    std::string_view hex = f[1];
    // RFC 8122 §5: pairs of hex digits separated by colons.
    if (hex.size() % 3 != 2)
        return base::Errorf("sdp: malformed fingerprint: {}", value);
    // Each step covers one pair and the colon after it. The last pair has no colon, which is why
    // hex[i + 2] is read only when it lies inside the string.
    for (std::size_t i = 0; i < hex.size(); i += 3) {
        int hi = base::HexDigit(hex[i]), lo = base::HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0 || (i + 2 < hex.size() && hex[i + 2] != ':'))
            return base::Errorf("sdp: malformed fingerprint: {}", value);
        out.digest.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    // The digest length is checked for sha-256 alone. Other algorithms are kept with whatever
    // length they came with, so that one unfamiliar hash does not fail the description.
    if (out.algorithm == "sha-256" && out.digest.size() != 32)
        return base::Errorf("sdp: malformed fingerprint: {}", value);
    return out;
}

std::string Write(const Description &d) {
    std::string s;
    auto line = [&s](std::string_view l) {
        s += l;
        s += "\r\n";
    };
    line("v=0");
    line(fmt::format("o=- {} {} IN IP4 127.0.0.1", d.sessionID, d.sessionVersion));
    line("s=-");
    line("t=0 0");
    // The group names the same mid as the a=mid line below. The two must stay equal, or the
    // section would not belong to the bundle.
    line(fmt::format("a=group:BUNDLE {}", d.mid));
    line("a=msid-semantic: WMS");
    // Lines up to here are session level. From the m= line on, everything belongs to the data
    // section, so ice-lite has to be written before it.
    if (d.iceLite)
        line("a=ice-lite");
    // The older form carries the SCTP port as the format of the m= line and repeats it in
    // a=sctpmap. The current form names the format there and puts the port in a=sctp-port. Both
    // branches on legacySctpmap must agree, or a reader would find no port.
    if (d.legacySctpmap)
        line(fmt::format("m=application 9 {} {}", kProtoLegacy, d.sctpPort));
    else
        line(fmt::format("m=application 9 {} {}", kProtoDTLSSCTP, kFormat));
    line("c=IN IP4 0.0.0.0");
    line("a=ice-ufrag:" + d.iceUfrag);
    line("a=ice-pwd:" + d.icePwd);
    if (d.iceTrickle)
        line("a=ice-options:trickle");
    for (const Fingerprint &f : d.fingerprints)
        line(fmt::format("a=fingerprint:{} {}", f.algorithm, FingerprintText(f)));
    if (d.setup)
        line(fmt::format("a=setup:{}", setupText(*d.setup)));
    line("a=mid:" + d.mid);
    if (d.legacySctpmap)
        line(fmt::format("a=sctpmap:{} {} 1024", d.sctpPort, kFormat));
    else
        line(fmt::format("a=sctp-port:{}", d.sctpPort));
    line(fmt::format("a=max-message-size:{}", d.maxMessageSize));
    for (const std::string &c : d.candidates)
        line("a=candidate:" + c);
    if (d.endOfCandidates)
        line("a=end-of-candidates");
    return s;
}

// Works in two phases: the loop collects values and rejects malformed lines, then the code after
// it checks what is required and applies defaults. Nothing of a partly read description reaches
// the caller, since each failure returns an error instead of d.
base::Result<Description> Parse(std::string_view text) {
    if (text.size() > kMaxDescriptionSize)
        return base::Error::New("sdp: description too large");
    Description d;
    Shared session, media;
    bool sawVersion = false, sawOrigin = false, found = false, inData = false;
    std::optional<std::uint16_t> sctpPort, legacyPort;
    std::optional<std::uint64_t> maxMessageSize;
    std::size_t mLines = 0;

    std::size_t pos = 0;
    for (std::size_t n = 0; pos < text.size(); ++n) {
        // A last line without a line end is still read: end is npos then, the view runs to the end
        // of the text, and pos moves to text.size(), which ends the loop.
        std::size_t end = text.find('\n', pos);
        std::string_view l = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (!l.empty() && l.back() == '\r')
            l.remove_suffix(1);
        if (l.empty())
            continue;
        if (l.size() < 2 || l[1] != '=')
            return base::Errorf("sdp: malformed line: {}", l);
        const char type = l[0];
        const std::string_view v = l.substr(2);
        if (n == 0 && type != 'v')
            return base::Error::New("sdp: missing v= line");
        switch (type) {
        case 'v':
            if (v != "0")
                return base::Errorf("sdp: unsupported version: {}", v);
            sawVersion = true;
            break;
        case 'o': {
            auto f = fields(v);
            // The field count is tested before f[1] and f[2] are read, so a short origin line
            // gives nullopt instead of an access past the end.
            auto id = f.size() == 6 ? number<std::uint64_t>(f[1]) : std::nullopt;
            auto ver = f.size() == 6 ? number<std::uint64_t>(f[2]) : std::nullopt;
            if (!id || !ver)
                return base::Errorf("sdp: malformed origin: {}", v);
            d.sessionID = *id;
            d.sessionVersion = *ver;
            sawOrigin = true;
            break;
        }
        case 'm': {
            if (!sawOrigin)
                return base::Error::New("sdp: missing o= line");
            // Only the first usable data section is ours; media sections are not.
            const std::size_t index = mLines++;
            // Each m= line ends the section before it, so attributes of a later section do not
            // land in the data section. The index also counts sections that are passed over: with
            // audio first and data second, mLineIndex is 1.
            inData = false;
            if (found)
                break;
            auto f = fields(v);
            // Port 0 marks a section that is rejected or switched off, so the search goes on to
            // the next one.
            if (f.size() < 4 || f[0] != "application" || f[1] == "0")
                break;
            if (f[2] == kProtoDTLSSCTP || f[2] == kProtoTCPDTLSSCTP) {
                // Formats start at the fourth field, and ours may stand anywhere among them.
                if (std::find(f.begin() + 3, f.end(), kFormat) == f.end())
                    break;
            } else if (f[2] == kProtoLegacy) {
                // In this form the fourth field is the SCTP port: "application 9 DTLS/SCTP 5000"
                // gives 5000. legacySctpmap is set only once legacyPort holds a value, which the
                // dereference after the loop relies on.
                legacyPort = number<std::uint16_t>(f[3]);
                if (!legacyPort)
                    return base::Errorf("sdp: malformed media line: {}", v);
                d.legacySctpmap = true;
            } else {
                break;
            }
            found = inData = true;
            d.mLineIndex = index;
            break;
        }
        case 'a': {
            // Flags such as "ice-lite" have no colon: the name is then the whole text and the
            // value empty. Without the npos test, colon + 1 would wrap to 0 and the value would
            // repeat the name.
            const std::size_t colon = v.find(':');
            const std::string_view name = v.substr(0, colon);
            const std::string_view value =
                colon == std::string_view::npos ? std::string_view() : v.substr(colon + 1);
            if (mLines == 0) {
                if (base::Error e = sharedAttribute(name, value, session))
                    return e;
                break;
            }
            // Attributes of foreign sections are dropped unread, so a setup or fingerprint we
            // cannot parse in a video section does not fail the description.
            if (!inData)
                break;
            if (base::Error e = sharedAttribute(name, value, media))
                return e;
            if (name == "mid") {
                d.mid = std::string(value);
            } else if (name == "sctp-port") {
                sctpPort = number<std::uint16_t>(value);
                if (!sctpPort)
                    return base::Errorf("sdp: malformed sctp-port: {}", value);
            } else if (name == "max-message-size") {
                maxMessageSize = number<std::uint64_t>(value);
                if (!maxMessageSize)
                    return base::Errorf("sdp: malformed max-message-size: {}", value);
            } else if (name == "candidate") {
                // The limit fails the whole description rather than dropping the surplus: the
                // 257th candidate is an error.
                if (d.candidates.size() >= kMaxCandidates)
                    return base::Error::New("sdp: too many candidates");
                d.candidates.emplace_back(value);
            } else if (name == "end-of-candidates") {
                d.endOfCandidates = true;
            }
            break;
        }
        default:
            break; // s=, t=, c=, b=, i= ... carry nothing a data channel needs
        }
    }
    if (!sawVersion)
        return base::Error::New("sdp: missing v= line");
    if (!found)
        return base::Error::New("sdp: no data channel section");

    // The section's value wins over the session's. If both are absent the result is empty, and the
    // length checks below report it, so no separate test for a missing attribute is needed.
    d.iceUfrag = media.ufrag.value_or(session.ufrag.value_or(""));
    d.icePwd = media.pwd.value_or(session.pwd.value_or(""));
    if (!iceText(d.iceUfrag, kMinUfrag))
        return base::Errorf("sdp: invalid ice-ufrag: {}", d.iceUfrag);
    // Unlike the ufrag, the password is left out of the error text.
    if (!iceText(d.icePwd, kMinPwd))
        return base::Error::New("sdp: invalid ice-pwd");
    d.iceTrickle = media.trickle || session.trickle;
    d.iceLite = session.lite || media.lite;
    // The section's fingerprints replace the session's as a set; the two lists are not merged.
    d.fingerprints = media.fingerprints.empty() ? session.fingerprints : media.fingerprints;
    if (d.fingerprints.empty())
        return base::Error::New("sdp: missing fingerprint");
    // May stay unset. CheckAnswer reads an absent setup as actpass in an offer and as active in an
    // answer.
    d.setup = media.setup ? media.setup : session.setup;
    // Without a=sctp-port the current form keeps the field's default, kSCTPPort.
    if (d.legacySctpmap)
        d.sctpPort = *legacyPort;
    else if (sctpPort)
        d.sctpPort = *sctpPort;
    // An absent attribute becomes 65536, while an explicit 0 is kept, since it means no limit.
    d.maxMessageSize = maxMessageSize.value_or(kDefaultMaxMessageSize);
    return d;
}

// Both actpass and passive offers are answered with active; an active offer leaves us passive.
Setup AnswerSetup(Setup offer) {
    return offer == Setup::active ? Setup::passive : Setup::active;
}

base::Error CheckAnswer(const Description &offer, const Description &answer) {
    // RFC 4145 §4: an absent setup attribute means active.
    const Setup a = answer.setup.value_or(Setup::active);
    if (a == Setup::actpass)
        return base::Error::New("sdp: answer with setup actpass");
    const Setup o = offer.setup.value_or(Setup::actpass);
    // A definite offer needs the opposite role: active against active fails, active against
    // passive passes. An actpass offer accepts either.
    if (o != Setup::actpass && o == a)
        return base::Errorf("sdp: answer setup {} conflicts with the offer", setupText(a));
    if (answer.mid != offer.mid)
        return base::Errorf("sdp: answer mid {} does not match the offer's {}", answer.mid,
                            offer.mid);
    return {};
}

// A side that offered actpass has left the choice to the remote, so the remote's value decides:
// passive makes us the client, active the server. Otherwise our own value is already definite.
bool IsDTLSClient(Setup local, Setup remote) {
    if (local == Setup::actpass)
        return remote == Setup::passive;
    return local == Setup::active;
}

} // namespace oxa::webrtc::sdp
