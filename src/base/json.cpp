/*
 * Writes JSON into a string and reads it through a Boost.JSON tree. The writer keeps one element
 * count per open container, from which it decides commas, line breaks and indentation. Reading
 * mends the text, parses it whole and passes the root to a callback as a Node, a view that owns
 * nothing, so nodes must not outlive that callback. Record descriptions are finished once, then
 * map member names to fields. Invalid UTF-8 becomes U+FFFD on both sides, and parse failures come
 * back as Error values.
 */
#include "base/json.h"

#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace oxa::base::json {
namespace {

namespace bj = boost::json;

// Gives the untyped pointer held by a Node its type back; it must point at a live Boost value.
const bj::value &val(const void *v) {
    return *static_cast<const bj::value *>(v);
}

// One code point of UTF-8 at s[i]: its length, or 0 when the byte there does not start a
// valid, shortest-form, non-surrogate sequence (RFC 3629 §4).
std::size_t runeLen(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    // The bounds test comes first, so a sequence cut off by the end of the text fails without
    // reading past it.
    auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
        return i + k < s.size() && b(k) >= lo && b(k) <= hi;
    };
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xc2 && c <= 0xdf)
        return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
        // After 0xe0 a second byte below 0xa0 would be overlong; after 0xed one above 0x9f would
        // encode a surrogate, U+D800 to U+DFFF.
        unsigned char lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        // After 0xf0 a second byte below 0x90 would be overlong; after 0xf4 one above 0x8f would
        // pass U+10FFFF.
        unsigned char lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

constexpr char kHex[] = "0123456789abcdef";

// Member names compare like this when no exact match exists: ASCII case folded, and the
// two non-ASCII letters that fold to ASCII ones (KELVIN SIGN, LATIN SMALL LETTER LONG S).
std::string fold(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Near the end substr() returns fewer bytes, which cannot match. The loop's own ++i skips
        // the last byte of the letter.
        if (s.substr(i, 3) == "\xe2\x84\xaa") {
            out += 'k';
            i += 2;
        } else if (s.substr(i, 2) == "\xc5\xbf") {
            out += 's';
            i += 1;
        } else {
            out += (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
        }
    }
    return out;
}

// Recursion goes as deep as the tree, which ParseAndRead() limits with max_depth.
void writeNode(Writer &w, const bj::value &v) {
    switch (v.kind()) {
    case bj::kind::null:
        w.Null();
        break;
    case bj::kind::bool_:
        w.Bool(v.get_bool());
        break;
    case bj::kind::int64:
        w.Int(v.get_int64());
        break;
    case bj::kind::uint64:
        w.Uint(v.get_uint64());
        break;
    case bj::kind::double_:
        // fmt's default form is the shortest that reads back as the same double.
        w.Raw(fmt::format("{}", v.get_double()));
        break;
    case bj::kind::string:
        w.String(v.get_string());
        break;
    case bj::kind::array:
        w.BeginArray();
        for (const bj::value &e : v.get_array())
            writeNode(w, e);
        w.EndArray();
        break;
    case bj::kind::object:
        w.BeginObject();
        for (const auto &kv : v.get_object()) {
            w.Key(kv.key());
            writeNode(w, kv.value());
        }
        w.EndObject();
        break;
    }
}

std::string describeChar(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f)
        return fmt::format("'{}'", c);
    return fmt::format("'\\x{:02x}'", u);
}

// The code unit of a \uXXXX escape at p, or -1 when it is not one.
int escapedUnit(std::string_view t, std::size_t p) {
    if (p + 6 > t.size() || t[p] != '\\' || t[p + 1] != 'u')
        return -1;
    int u = 0;
    for (std::size_t i = p + 2; i < p + 6; ++i) {
        char c = t[i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0)
            return -1;
        u = u * 16 + d;
    }
    return u;
}

// Escapes of UTF-16 surrogates that are not part of a pair (JavaScript's JSON.stringify
// writes them for broken strings) become U+FFFD, as invalid UTF-8 does; the parser would
// refuse them. The replacement has the same length, so error offsets stay true.
std::optional<std::string> mendSurrogates(std::string_view t) {
    // Stays empty when nothing needs mending, so the usual text is not copied.
    std::optional<std::string> out;
    for (std::size_t i = 0; i < t.size();) {
        if (t[i] != '\\') {
            ++i;
            continue;
        }
        int u = escapedUnit(t, i);
        if (u < 0xd800 || u > 0xdfff) {
            i += u < 0 ? 2 : 6; // a two-character escape (an escaped backslash among them)
            continue;
        }
        // Only a high surrogate can open a pair; a low one met here stands alone.
        int low = u <= 0xdbff ? escapedUnit(t, i + 6) : -1;
        if (low >= 0xdc00 && low <= 0xdfff) {
            i += 12;
            continue;
        }
        if (!out)
            out.emplace(t);
        out->replace(i, 6, "\\ufffd");
        i += 6;
    }
    return out;
}

} // namespace

// ---- writing ----

void AppendQuoted(std::string &out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // HTML-significant characters are escaped so the text can sit in a page.
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += char(c);
                }
            }
            ++i;
            continue;
        }
        std::size_t n = runeLen(s, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in JavaScript.
        if (n == 3 && s[i] == '\xe2' && s[i + 1] == '\x80' &&
            (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
            out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

// Steps like AppendQuoted() but writes U+FFFD as its three raw bytes, so the result can be longer
// than the input.
std::string ValidUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = runeLen(s, i);
        if (n == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

void Writer::newline() {
    if (!indent_)
        return;
    out_ += '\n';
    out_.append(2 * counts_.size(), ' ');
}

// Runs before each value. After a key it adds nothing, because Key() has already counted the
// member and written the comma. In an array the count before the increment decides: 0 for the
// first element, no comma; 1 for the second, a comma. At top level there is no container to count
// in.
void Writer::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (counts_.empty())
        return;
    if (counts_.back()++ > 0)
        out_ += ',';
    newline();
}

void Writer::Key(std::string_view k) {
    if (!counts_.empty() && counts_.back()++ > 0)
        out_ += ',';
    newline();
    AppendQuoted(out_, k);
    out_ += indent_ ? ": " : ":";
    afterKey_ = true;
}

void Writer::open(char c) {
    beforeValue();
    out_ += c;
    counts_.push_back(0);
}

void Writer::close(char c) {
    // Needs an open container. The count is popped before newline(), so the bracket lines up with
    // the line that opened it, and an empty container stays on one line.
    int n = counts_.back();
    counts_.pop_back();
    if (n > 0)
        newline();
    out_ += c;
}

void Writer::Int(std::int64_t v) {
    scalar(fmt::format("{}", v));
}
void Writer::Uint(std::uint64_t v) {
    scalar(fmt::format("{}", v));
}

void Writer::String(std::string_view s) {
    beforeValue();
    AppendQuoted(out_, s);
}

// Copies JSON that must already be valid, as nothing here checks it. Whitespace outside strings is
// dropped, so the piece stays compact even in an indenting writer. Inside strings it applies the
// same HTML and line separator escapes as AppendQuoted().
void Writer::Raw(std::string_view json) {
    beforeValue();
    bool inString = false, escaped = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        char c = json[i];
        if (!inString) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                continue;
            if (c == '"')
                inString = true;
            out_ += c;
            continue;
        }
        // The character after a backslash is copied untested, so \" does not end the string.
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            inString = false;
        } else if (c == '<' || c == '>' || c == '&') {
            out_ += "\\u00";
            out_ += kHex[static_cast<unsigned char>(c) >> 4];
            out_ += kHex[c & 15];
            continue;
        } else if (c == '\xe2' && json.substr(i + 1, 1) == "\x80" && i + 2 < json.size() &&
                   (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
            out_ += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        out_ += c;
    }
}

std::string MessageBody(std::string_view message, bool indent) {
    Writer w(indent);
    w.BeginObject();
    w.Key("message");
    w.String(message);
    w.EndObject();
    std::string out = w.Take();
    out += '\n';
    return out;
}

std::string EncodeStrings(const std::vector<std::string> &v) {
    return Encode(v);
}

// ---- reading ----

Node::Kind Node::kind() const {
    switch (val(v_).kind()) {
    case bj::kind::null:
        return Kind::Null;
    case bj::kind::bool_:
        return Kind::Bool;
    case bj::kind::int64:
        return Kind::Int;
    case bj::kind::uint64:
        return Kind::Uint;
    case bj::kind::double_:
        return Kind::Double;
    case bj::kind::string:
        return Kind::String;
    case bj::kind::array:
        return Kind::Array;
    case bj::kind::object:
        return Kind::Object;
    }
    return Kind::Null;
}

// Boost's get_ accessors do not check the kind, so callers of these readers must test kind()
// first.
bool Node::AsBool() const {
    return val(v_).get_bool();
}
std::int64_t Node::AsInt() const {
    return val(v_).get_int64();
}
std::uint64_t Node::AsUint() const {
    return val(v_).get_uint64();
}
double Node::AsDouble() const {
    const bj::value &v = val(v_);
    // Takes any of the three number kinds; integers beyond 2^53 may be rounded.
    return v.is_double()  ? v.get_double()
           : v.is_int64() ? double(v.get_int64())
                          : double(v.get_uint64());
}
std::string Node::AsString() const {
    // The parser lets invalid UTF-8 through, so it is replaced here.
    return ValidUTF8(val(v_).get_string());
}

std::size_t Node::Size() const {
    const bj::value &v = val(v_);
    return v.is_array() ? v.get_array().size() : v.is_object() ? v.get_object().size() : 0;
}
Node Node::At(std::size_t i) const {
    // i must be below Size(); neither this nor the two member accessors check it.
    return Node(&val(v_).get_array()[i]);
}
std::string_view Node::KeyAt(std::size_t i) const {
    // The view points into the tree and lives no longer than it. ValueAt() with the same i gives
    // the matching value.
    return val(v_).get_object().begin()[i].key();
}
Node Node::ValueAt(std::size_t i) const {
    return Node(&val(v_).get_object().begin()[i].value());
}

// Renders the tree again in compact form rather than returning the source text, so 1.50 comes back
// as 1.5.
std::string Node::Text() const {
    Writer w;
    writeNode(w, val(v_));
    return w.Take();
}

std::string Node::Describe() const {
    switch (kind()) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return "bool";
    case Kind::Int:
    case Kind::Uint:
    case Kind::Double:
        return "number";
    case Kind::String:
        return "string";
    case Kind::Array:
        return "array";
    case Kind::Object:
        return "object";
    }
    return "value";
}

Error Where::Mismatch(const Node &n, std::string_view type, bool withValue) const {
    std::string what = n.Describe();
    // Only numbers show their value: 300 gives "number 300", while a string stays "string".
    if (withValue && what == "number")
        what += " " + n.Text();
    if (path.empty())
        return Errorf("json: cannot unmarshal {} into value of type {}", what, type);
    return Errorf("json: cannot unmarshal {} into field {} of type {}", what, path, type);
}

namespace detail {

// Must run before find(), which uses the two indexes built here. They hold positions in fields, so
// fields must not be reordered or removed afterwards.
void RecordInfo::finish() {
    if (name.empty())
        name = "object";
    for (FieldInfo &f : fields)
        if (f.owner.empty())
            f.owner = name;
    // A name at its smallest depth wins alone; two at the same smallest depth hide each
    // other.
    std::map<std::string, std::pair<int, int>> best; // name -> (depth, count)
    for (const FieldInfo &f : fields) {
        auto [it, fresh] = best.try_emplace(f.name, f.depth, 0);
        // A shallower field restarts the count. With one name at depths 1, 0, 1 the entry goes
        // (1,1), (0,1), (0,1), so the field at depth 0 is kept; at depths 1, 1 it ends as (1,2)
        // and both are dropped.
        if (f.depth < it->second.first)
            it->second = {f.depth, 0};
        if (f.depth == it->second.first)
            ++it->second.second;
    }
    std::vector<FieldInfo> kept;
    for (FieldInfo &f : fields) {
        auto [depth, count] = best[f.name];
        if (f.depth == depth && count == 1)
            kept.push_back(std::move(f));
    }
    fields = std::move(kept);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        exact.emplace(fields[i].name, i);
        folded.emplace(fold(fields[i].name), i); // keeps the first
    }
}

const FieldInfo *RecordInfo::find(std::string_view key) const {
    // An exact name wins over a folded one. With fields "ID" and "id" in that order, the key "id"
    // finds the second and "Id" the first.
    if (auto it = exact.find(key); it != exact.end())
        return &fields[it->second];
    if (auto it = folded.find(fold(key)); it != folded.end())
        return &fields[it->second];
    return nullptr;
}

Error ParseAndRead(std::string_view text, const std::function<Error(const Node &)> &read) {
    std::optional<std::string> mended = mendSurrogates(text);
    // text now views mended, which therefore has to live as long as the parsing and the check
    // after it.
    if (mended)
        text = *mended;
    bj::parse_options opts;
    opts.allow_invalid_utf8 = true; // read as U+FFFD
    // Deeper nesting is a parse error, which also bounds the recursion over the tree.
    opts.max_depth = 512;
    // Declared before the parser that allocates from it, so it is destroyed after it.
    bj::monotonic_resource mr;
    bj::parser p(&mr, opts);
    boost::system::error_code ec;
    // write_some takes one complete value and stops after it.
    std::size_t n = p.write_some(text.data(), text.size(), ec);
    // Text that stops too early, such as "[1,", gets its own message without an offset.
    if (ec == bj::error::incomplete)
        return Errorf("unexpected end of JSON input");
    if (ec)
        return Errorf("invalid JSON at offset {}: {}", n, ec.message());
    // Only whitespace may follow the value: "{} x" fails on 'x'. The test goes byte by byte, so a
    // non-ASCII character is reported by its first byte.
    for (; n < text.size(); ++n) {
        char c = text[n];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return Errorf("invalid character {} after top-level value", describeChar(c));
    }
    // The tree lives in this local until read() returns; whatever the callback wants to keep it
    // must copy out.
    bj::value v = p.release();
    return read(Node(&v));
}

} // namespace detail
} // namespace oxa::base::json
