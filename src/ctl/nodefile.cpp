/*
 * Turns the text of a node file into a NodeFile, stopping at the first fault it finds.
 * ParseNodeFile runs nodeTry, which parses the JSON, refuses unknown top-level members and passes
 * the values on to be checked and stored in the one NodeFile handed down by reference. The helpers
 * whose names end in Try report a fault by raising it; ParseNodeFile catches it and returns it as
 * a one-line error. Peers have to be handled in list order, because each is compared with the ones
 * already stored.
 */
#include "ctl/nodefile.h"

#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "libvpn/check.h"
#include "libvpn/settings.h"
#include "pkg/wgtypes/types.h"

#include <boost/json.hpp>

#include <algorithm>
#include <fmt/format.h>

namespace oxa::ctl {
namespace {

namespace bj = boost::json;

// These names are compared byte for byte, so "Peers" is refused at the top level, while names
// inside settings and peers may differ in case.
constexpr const char *kMembers[] = {"log_level", "settings", "ice", "linkers", "peers", "start"};

// Line and column (both from 1, in characters) of a byte offset, as an editor shows them.
std::string position(std::string_view text, std::size_t offset) {
    // An offset past the end counts as the end, so the loop below never reads outside the text.
    offset = std::min(offset, text.size());
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
            ++column; // a UTF-8 continuation byte is part of the character before it
        }
    }
    return fmt::format("line {}, column {}", line, column);
}

// write_some stops after the first complete value and returns how many bytes it used. That count
// places a syntax error and shows where trailing text begins.
bj::value parseTry(std::string_view text) {
    bj::parser p;
    boost::system::error_code ec;
    std::size_t n = p.write_some(text.data(), text.size(), ec);
    // Tested before the general case, so a truncated document is reported at its end with a plain
    // message.
    if (ec == bj::error::incomplete)
        base::Raise(base::Errorf("{}: the document ends too early", position(text, text.size())));
    if (ec)
        base::Raise(base::Errorf("{}: {}", position(text, n), ec.message()));
    for (; n < text.size(); ++n)
        if (!std::isspace(static_cast<unsigned char>(text[n])))
            base::Raise(base::Errorf("{}: text after the document's end", position(text, n)));
    return p.release();
}

// The sizes are compared first because std::equal with three iterators reads as many characters
// from b as a has. The casts are needed since tolower is undefined for a negative char.
bool sameFolded(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The back end ignores members it does not know, which would let a misspelt one pass
// unnoticed; here every member must be a field of T (matched as the back end matches).
template <class T> void knownMembersTry(const bj::object &o, const std::string &where) {
    // Only the object's own member names are looked at, not those of objects nested inside it.
    const auto &fields = base::json::RecordOf<T>().fields;
    for (const auto &m : o) {
        bool known = std::any_of(fields.begin(), fields.end(),
                                 [&](const auto &f) { return sameFolded(f.name, m.key()); });
        if (!known) {
            std::string names;
            for (const auto &f : fields)
                names += (names.empty() ? "" : ", ") + f.name;
            base::Raise(base::Errorf("{}: unknown member \"{}\" (known: {})", where,
                                     std::string(m.key()), names));
        }
    }
}

// Runs one check, naming the member it looked at when it refuses.
template <class F> void at(const std::string &where, F &&check) {
    // Works for checks that raise by themselves and for those wrapped in base::Check, as both
    // arrive here as an Error.
    if (base::Error e = base::Catch(check))
        base::Raise(base::Errorf("{}: {}", where, e.Text()));
}

// The names are checked before decoding, so a misspelt member is reported as unknown even when
// another member has the wrong type. Decode takes text, hence the value is serialized again.
template <class T> T decodeTry(const bj::value &v, const std::string &where) {
    if (!v.is_object())
        base::Raise(base::Errorf("{}: must be a JSON object", where));
    knownMembersTry<T>(v.get_object(), where);
    T out{};
    at(where, [&] { base::Check(base::json::Decode(bj::serialize(v), out)); });
    return out;
}

// The result refers into v, so the parsed document must outlive it; nodeTry keeps the document
// until it returns.
const bj::array &arrayTry(const bj::value &v, const std::string &where) {
    if (!v.is_array())
        base::Raise(base::Errorf("{}: must be a JSON list", where));
    return v.get_array();
}

std::string stringTry(const bj::value &v, const std::string &where) {
    if (!v.is_string())
        base::Raise(base::Errorf("{}: must be a string", where));
    return std::string(v.get_string());
}

// The parsed key is dropped and only its error counts; callers go on using the text.
void keyTry(const std::string &key, const std::string &where) {
    at(where, [&] { base::Check(pkg::wgtypes::ParseKey(key).err()); });
}

// The decoded Settings serve for checking and for the name only.
void settingsTry(const bj::value &v, NodeFile &out) {
    auto s = decodeTry<libvpn::Settings>(v, "settings");
    // One place for each: the file has members of its own for these lists.
    if (s.Peer)
        base::Raise(base::Error::New("settings.Peer: list peers in the file's \"peers\""));
    if (s.ICE)
        base::Raise(base::Error::New("settings.ICE: list ICE servers in the file's \"ice\""));
    if (s.Link)
        base::Raise(base::Error::New("settings.Link: list linkers in the file's \"linkers\""));
    if (s.Key)
        keyTry(*s.Key, "settings.Key");
    // Both lists get the same check, and the string doubles as the label in the error path.
    // Testing l in the loop condition skips a list that is absent.
    for (const char *list : {"NAT", "Route"}) {
        const auto &l = std::string_view(list) == "NAT" ? s.NAT : s.Route;
        for (std::size_t i = 0; l && i < l->size(); ++i)
            at(fmt::format("settings.{}[{}]", list, i), [&] { libvpn::checkRouteTry((*l)[i]); });
    }
    // Stored from the file's own value, not from the decoded struct, so member names keep the case
    // they were written in.
    out.settings = bj::serialize(v);
    out.name = s.Name.value_or("");
}

void peerTry(const bj::value &v, std::size_t i, NodeFile &out) {
    const std::string where = fmt::format("peers[{}]", i);
    auto p = decodeTry<config::Peer>(v, where);
    // The checks the back end runs, in its order, each naming its member.
    keyTry(p.Pubkey, where + ".Pubkey");
    // An empty PSK means none and is skipped, whereas Pubkey has no such guard and is checked for
    // every peer.
    if (!p.PSK.empty())
        keyTry(p.PSK, where + ".PSK");
    for (std::size_t j = 0; p.Allow && j < p.Allow->size(); ++j)
        at(fmt::format("{}.Allow[{}]", where, j), [&] { libvpn::checkRouteTry((*p.Allow)[j]); });
    for (std::size_t j = 0; p.WHIP && j < p.WHIP->size(); ++j)
        at(fmt::format("{}.WHIP[{}]", where, j), [&] { libvpn::checkWHIPTry((*p.WHIP)[j]); });
    // Only earlier peers are in out.peers, so the later of two equal entries is blamed. Several
    // peers may go without a name, but a name that is given must be unique.
    for (const auto &q : out.peers) {
        if (q.pubkey == p.Pubkey)
            base::Raise(base::Errorf("{}.Pubkey: the same key as peer \"{}\"", where, q.name));
        if (!p.Name.empty() && q.name == p.Name)
            base::Raise(base::Errorf("{}.Name: two peers are called \"{}\"", where, p.Name));
    }
    out.peers.push_back({p.Name, p.Pubkey, bj::serialize(v)});
}

// The order of the blocks below, not the order in the file, decides which fault is reported: with
// both "start" and "log_level" wrong, "log_level" is named. A member that is absent leaves the
// NodeFile default.
void nodeTry(std::string_view text, NodeFile &out) {
    bj::value doc = parseTry(text);
    if (!doc.is_object())
        base::Raise(base::Error::New("the document must be a JSON object"));
    const bj::object &o = doc.get_object();
    for (const auto &m : o)
        if (std::find(std::begin(kMembers), std::end(kMembers), m.key()) == std::end(kMembers))
            base::Raise(base::Errorf("unknown member \"{}\" (known: {})", std::string(m.key()),
                                     fmt::join(kMembers, ", ")));
    if (auto *v = o.if_contains("log_level")) {
        out.logLevel = stringTry(*v, "log_level");
        at("log_level", [&] { base::Check(base::ParseLevel(out.logLevel).err()); });
    }
    if (auto *v = o.if_contains("settings"))
        settingsTry(*v, out);
    if (auto *v = o.if_contains("ice")) {
        const auto &list = arrayTry(*v, "ice");
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string where = fmt::format("ice[{}]", i);
            std::string s = stringTry(list[i], where);
            at(where, [&] { libvpn::checkICETry(s); });
        }
        // The list is kept whole as one JSON text, so an empty list is stored as "[]" and stays
        // distinct from an absent member.
        out.ice = bj::serialize(*v);
    }
    if (auto *v = o.if_contains("linkers")) {
        const auto &list = arrayTry(*v, "linkers");
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string where = fmt::format("linkers[{}]", i);
            std::string s = stringTry(list[i], where);
            at(where, [&] { libvpn::checkLinkerTry(s); });
            out.linkers.push_back(std::move(s));
        }
    }
    if (auto *v = o.if_contains("peers")) {
        const auto &list = arrayTry(*v, "peers");
        for (std::size_t i = 0; i < list.size(); ++i)
            peerTry(list[i], i, out);
    }
    if (auto *v = o.if_contains("start")) {
        // The kind is tested before the value is read. A number with a fraction part such as 2.0
        // is parsed as a double and refused.
        if (!v->is_int64() || v->get_int64() < 0 || v->get_int64() > 3)
            base::Raise(
                base::Error::New("start: must be 0 to 3 (2: the device, 1: the linkers, 3: both)"));
        out.start = v->get_int64();
    }
}

} // namespace

// On failure the partly filled NodeFile is discarded and the caller gets only the error. OneLine
// is applied here because messages can quote text from the file.
base::Result<NodeFile> ParseNodeFile(std::string_view text) {
    NodeFile out;
    if (base::Error e = base::Catch([&] { nodeTry(text, out); }))
        return base::Error::New(OneLine(e.Text()));
    return out;
}

// Bytes from 0x80 up pass unchanged, so UTF-8 characters stay whole. An escape byte, 0x1b, becomes
// the four characters \x1b.
std::string OneLine(std::string_view text) {
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (u < 0x20 || u == 0x7f)
            out += fmt::format("\\x{:02x}", u);
        else
            out += c;
    }
    return out;
}

} // namespace oxa::ctl
