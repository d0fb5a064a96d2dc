#pragma once
// JSON records. A record describes its fields once (name, member pointer) and one generic
// encoder and decoder serve every record:
//  - writing: fields in declaration order; embedded records flattened in place, a field
//    of the outer record hiding a same-named one inside (two clashing at the same depth
//    are both left out); std::optional / std::optional<std::vector> nullopt as null, an
//    empty vector as []; '<' '>' '&' and U+2028/U+2029 as \u escapes; invalid UTF-8 as
//    \ufffd; compact, or indented by two spaces;
//  - reading (Boost.JSON underneath): member names matched to fields regardless of case
//    with an exact match winning, unknown members ignored, null leaving a scalar field
//    unchanged and resetting an optional or a list, wrong types and out-of-range numbers
//    refused with "json: cannot unmarshal number 70000 into field Config.Port of type
//    uint16"-style texts; invalid UTF-8 in strings read as U+FFFD.
//
// Declaring a record:
//     struct Peer {
//         std::string Name;
//         std::optional<std::vector<std::string>> Allow;
//         OXA_JSON_FIELDS(Peer, Name, Allow)
//     };
//     struct Status : Config {            // Config's fields flattened, then these
//         bool Running = false;
//         static void DescribeJson(base::json::Table<Status> &t) {
//             t.Name("Status").Embed<Config>().Field("Running", &Status::Running);
//         }
//     };
// Other value types join by specialising Codec<T> (Write, Read, TypeName).
#include "base/error.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace oxa::base::json {

// Emits JSON text. Values are written in order; inside an object, Key before each value.
class Writer {
  public:
    explicit Writer(bool indent = false) : indent_(indent) {}

    void Null() { scalar("null"); }
    void Bool(bool b) { scalar(b ? "true" : "false"); }
    void Int(std::int64_t v);
    void Uint(std::uint64_t v);
    void String(std::string_view s);
    // A complete JSON text (assumed valid), written compactly with the same escapes.
    void Raw(std::string_view json);
    void BeginObject() { open('{'); }
    void EndObject() { close('}'); }
    void BeginArray() { open('['); }
    void EndArray() { close(']'); }
    void Key(std::string_view k);

    const std::string &Text() const { return out_; }
    std::string Take() { return std::move(out_); }

  private:
    void beforeValue();
    void scalar(std::string_view s) {
        beforeValue();
        out_ += s;
    }
    void open(char c);
    void close(char c);
    void newline();

    std::string out_;
    bool indent_;
    std::vector<int> counts_; // values written so far at each open level
    bool afterKey_ = false;
};

// Appends s as a quoted JSON string with the escapes above.
void AppendQuoted(std::string &out, std::string_view s);
// s with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// A read-only view of one parsed JSON value; valid while the Decode call that produced it
// runs.
class Node {
  public:
    enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };
    Kind kind() const;
    bool IsNull() const { return kind() == Kind::Null; }
    bool AsBool() const;
    std::int64_t AsInt() const;
    std::uint64_t AsUint() const;
    double AsDouble() const;
    // A string's bytes, invalid UTF-8 replaced by U+FFFD.
    std::string AsString() const;
    // Elements of an array, or members of an object.
    std::size_t Size() const;
    Node At(std::size_t i) const;
    std::string_view KeyAt(std::size_t i) const;
    Node ValueAt(std::size_t i) const;
    // The value as compact JSON text.
    std::string Text() const;
    // How the value is named in error texts: "string", "number", "number 70000", "bool",
    // "array", "object".
    std::string Describe() const;

    explicit Node(const void *v) : v_(v) {}

  private:
    const void *v_;
};

// Where a value being read sits, for error texts.
struct Where {
    std::string path; // "Config.Port"; empty at the top level

    // "json: cannot unmarshal <what> into field <path> of type <type>"; withValue names a
    // number's value (for numbers a field cannot hold).
    Error Mismatch(const Node &n, std::string_view type, bool withValue = false) const;
    Where Field(std::string_view record, std::string_view field) const {
        return Where{(path.empty() ? std::string(record) : path) + "." + std::string(field)};
    }
};

// A JSON value kept as text (Go's RawMessage); empty writes null.
struct RawValue {
    std::string text;
    bool operator==(const RawValue &) const = default;
};

template <class T, class = void> struct Codec; // Write(Writer&, const T&), Read(...), TypeName()

template <class T> class Table;

namespace detail {

struct FieldInfo {
    std::string name;
    std::string owner; // the record that declares the field, for error texts
    int depth = 0;
    std::function<void(Writer &, const void *rec)> write;
    std::function<Error(const Node &, void *rec, const Where &)> read;
};

struct RecordInfo {
    std::string name;
    std::vector<FieldInfo> fields; // after flattening and hiding, in output order
    std::map<std::string, std::size_t, std::less<>> exact;
    std::map<std::string, std::size_t, std::less<>> folded; // first field per folded name
    void finish();
    const FieldInfo *find(std::string_view key) const;
};

Error ParseAndRead(std::string_view text, const std::function<Error(const Node &)> &read);

template <class T>
concept MemberDescribed = requires(Table<T> &t) {
    T::DescribeJson(t);
};
template <class T>
concept FreeDescribed = requires(Table<T> &t) {
    DescribeJson(t);
};

} // namespace detail

template <class T>
concept Record = detail::MemberDescribed<T> || detail::FreeDescribed<T>;

// The field table of record T, filled by T's DescribeJson.
template <class T> class Table {
  public:
    // The record's name in error texts.
    Table &Name(std::string_view n) {
        info_.name = n;
        return *this;
    }
    template <class C, class M> Table &Field(std::string_view name, M C::*member) {
        static_assert(std::is_base_of_v<C, T>);
        detail::FieldInfo f;
        f.name = name;
        f.write = [member](Writer &w, const void *rec) {
            Codec<M>::Write(w, static_cast<const T *>(rec)->*member);
        };
        f.read = [member](const Node &n, void *rec, const Where &at) {
            return Codec<M>::Read(n, static_cast<T *>(rec)->*member, at);
        };
        info_.fields.push_back(std::move(f));
        return *this;
    }
    // Flattens the fields of base class B in place.
    template <class B> Table &Embed() {
        static_assert(std::is_base_of_v<B, T> && Record<B>);
        embed(Table<B>::template info<B>(), [](const void *p) -> const void * {
            return static_cast<const B *>(static_cast<const T *>(p));
        });
        return *this;
    }
    // Flattens the fields of a member record in place.
    template <class C, class M> Table &Embed(M C::*member) {
        static_assert(std::is_base_of_v<C, T> && Record<M>);
        embed(Table<M>::template info<M>(), [member](const void *p) -> const void * {
            return &(static_cast<const T *>(p)->*member);
        });
        return *this;
    }

    // The finished table of record R, built once.
    template <class R> static const detail::RecordInfo &info() {
        static const detail::RecordInfo built = [] {
            Table<R> t;
            if constexpr (detail::MemberDescribed<R>)
                R::DescribeJson(t);
            else
                DescribeJson(t);
            t.info_.finish();
            return std::move(t.info_);
        }();
        return built;
    }

  private:
    template <class> friend class Table;

    // Reading goes through the same pointer adjustment: a base or member subobject of a
    // non-const record is itself non-const.
    template <class L> void embed(const detail::RecordInfo &inner, L locate) {
        for (const detail::FieldInfo &g : inner.fields) {
            detail::FieldInfo f;
            f.name = g.name;
            f.owner = g.owner;
            f.depth = g.depth + 1;
            f.write = [locate, w = g.write](Writer &wr, const void *rec) { w(wr, locate(rec)); };
            f.read = [locate, r = g.read](const Node &n, void *rec, const Where &at) {
                return r(n, const_cast<void *>(locate(rec)), at);
            };
            info_.fields.push_back(std::move(f));
        }
    }

    detail::RecordInfo info_;
};

template <class T> const detail::RecordInfo &RecordOf() {
    return Table<T>::template info<T>();
}

// ---- codecs ----

template <> struct Codec<bool> {
    static std::string TypeName() { return "bool"; }
    static void Write(Writer &w, bool v) { w.Bool(v); }
    static Error Read(const Node &n, bool &v, const Where &at) {
        if (n.IsNull())
            return {};
        if (n.kind() != Node::Kind::Bool)
            return at.Mismatch(n, TypeName());
        v = n.AsBool();
        return {};
    }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::string TypeName() {
        return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
    }
    static void Write(Writer &w, T v) {
        if constexpr (std::is_signed_v<T>)
            w.Int(v);
        else
            w.Uint(v);
    }
    static Error Read(const Node &n, T &v, const Where &at) {
        using L = std::numeric_limits<T>;
        switch (n.kind()) {
        case Node::Kind::Null:
            return {};
        case Node::Kind::Int: {
            std::int64_t x = n.AsInt();
            bool fits = std::is_signed_v<T>
                            ? x >= std::int64_t(L::min()) && x <= std::int64_t(L::max())
                            : x >= 0 && std::uint64_t(x) <= std::uint64_t(L::max());
            if (!fits)
                break;
            v = static_cast<T>(x);
            return {};
        }
        case Node::Kind::Uint: {
            std::uint64_t x = n.AsUint();
            if (x > std::uint64_t(L::max()))
                break;
            v = static_cast<T>(x);
            return {};
        }
        case Node::Kind::Double:
            break; // fractions and exponents are not integers either
        default:
            return at.Mismatch(n, TypeName());
        }
        return at.Mismatch(n, TypeName(), true);
    }
};

template <> struct Codec<std::string> {
    static std::string TypeName() { return "string"; }
    static void Write(Writer &w, const std::string &v) { w.String(v); }
    static Error Read(const Node &n, std::string &v, const Where &at) {
        if (n.IsNull())
            return {};
        if (n.kind() != Node::Kind::String)
            return at.Mismatch(n, TypeName());
        v = n.AsString();
        return {};
    }
};

template <> struct Codec<RawValue> {
    static std::string TypeName() { return "json.RawValue"; }
    static void Write(Writer &w, const RawValue &v) {
        if (v.text.empty())
            w.Null();
        else
            w.Raw(v.text);
    }
    static Error Read(const Node &n, RawValue &v, const Where &) {
        v.text = n.Text();
        return {};
    }
};

template <class T> struct Codec<std::optional<T>> {
    static std::string TypeName() { return Codec<T>::TypeName(); }
    static void Write(Writer &w, const std::optional<T> &v) {
        if (v)
            Codec<T>::Write(w, *v);
        else
            w.Null();
    }
    static Error Read(const Node &n, std::optional<T> &v, const Where &at) {
        if (n.IsNull()) {
            v.reset();
            return {};
        }
        if (!v)
            v.emplace();
        return Codec<T>::Read(n, *v, at);
    }
};

template <class T> struct Codec<std::vector<T>> {
    static std::string TypeName() { return "[]" + Codec<T>::TypeName(); }
    static void Write(Writer &w, const std::vector<T> &v) {
        w.BeginArray();
        for (const T &e : v)
            Codec<T>::Write(w, e);
        w.EndArray();
    }
    static Error Read(const Node &n, std::vector<T> &v, const Where &at) {
        if (n.IsNull()) {
            v.clear();
            return {};
        }
        if (n.kind() != Node::Kind::Array)
            return at.Mismatch(n, TypeName());
        std::vector<T> out(n.Size());
        for (std::size_t i = 0; i < out.size(); ++i)
            if (Error e = Codec<T>::Read(n.At(i), out[i], at))
                return e;
        v = std::move(out);
        return {};
    }
};

// Objects with arbitrary member names; written in key order.
template <class T> struct Codec<std::map<std::string, T>> {
    static std::string TypeName() { return "map[string]" + Codec<T>::TypeName(); }
    static void Write(Writer &w, const std::map<std::string, T> &v) {
        w.BeginObject();
        for (const auto &[k, e] : v) {
            w.Key(k);
            Codec<T>::Write(w, e);
        }
        w.EndObject();
    }
    static Error Read(const Node &n, std::map<std::string, T> &v, const Where &at) {
        if (n.IsNull()) {
            v.clear();
            return {};
        }
        if (n.kind() != Node::Kind::Object)
            return at.Mismatch(n, TypeName());
        for (std::size_t i = 0; i < n.Size(); ++i)
            if (Error e = Codec<T>::Read(n.ValueAt(i), v[std::string(n.KeyAt(i))], at))
                return e;
        return {};
    }
};

template <Record T> struct Codec<T> {
    static std::string TypeName() {
        const std::string &n = RecordOf<T>().name;
        return n.empty() ? "object" : n;
    }
    static void Write(Writer &w, const T &v) {
        w.BeginObject();
        for (const detail::FieldInfo &f : RecordOf<T>().fields) {
            w.Key(f.name);
            f.write(w, &v);
        }
        w.EndObject();
    }
    static Error Read(const Node &n, T &v, const Where &at) {
        if (n.IsNull())
            return {};
        if (n.kind() != Node::Kind::Object)
            return at.Mismatch(n, TypeName());
        const detail::RecordInfo &info = RecordOf<T>();
        for (std::size_t i = 0; i < n.Size(); ++i)
            if (const detail::FieldInfo *f = info.find(n.KeyAt(i)))
                if (Error e = f->read(n.ValueAt(i), &v, at.Field(f->owner, f->name)))
                    return e;
        return {};
    }
};

// ---- entry points ----

// The JSON text of v (no trailing newline); indent: two spaces per level.
template <class T> std::string Encode(const T &v, bool indent = false) {
    Writer w(indent);
    Codec<T>::Write(w, v);
    return w.Take();
}

// Reads text into out, over what out already holds: members absent from the text leave
// their fields as they are. On error out may be partly filled.
template <class T> Error Decode(std::string_view text, T &out) {
    return detail::ParseAndRead(text,
                                [&](const Node &n) { return Codec<T>::Read(n, out, Where{}); });
}
template <class T> Result<T> DecodeAs(std::string_view text) {
    T out{};
    if (Error e = Decode(text, out))
        return e;
    return out;
}

// {"message":"..."} followed by a newline, as error bodies are written.
std::string MessageBody(std::string_view message, bool indent = false);
// ["a","b"]
std::string EncodeStrings(const std::vector<std::string> &v);

} // namespace oxa::base::json

// Declares a record whose JSON member names are its field names, in this order. Place it
// inside the struct.
#define OXA_JSON_FIELDS(Type, ...)                                                                 \
    static void DescribeJson(::oxa::base::json::Table<Type> &t) {                                  \
        t.Name(#Type);                                                                             \
        OXA_JSON_FOR_EACH_(OXA_JSON_FIELD_, Type, __VA_ARGS__)                                     \
    }

#define OXA_JSON_FIELD_(Type, f) t.Field(#f, &Type::f);
#define OXA_JSON_NARGS_(...)                                                                       \
    OXA_JSON_NARGS_I_(__VA_ARGS__, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  \
                      8, 7, 6, 5, 4, 3, 2, 1)
#define OXA_JSON_NARGS_I_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16,   \
                          _17, _18, _19, _20, _21, _22, _23, _24, N, ...)                          \
    N
#define OXA_JSON_CAT_(a, b) OXA_JSON_CAT_I_(a, b)
#define OXA_JSON_CAT_I_(a, b) a##b
#define OXA_JSON_FOR_EACH_(m, T, ...)                                                              \
    OXA_JSON_CAT_(OXA_JSON_FE_, OXA_JSON_NARGS_(__VA_ARGS__))(m, T, __VA_ARGS__)
#define OXA_JSON_FE_1(m, T, x) m(T, x)
#define OXA_JSON_FE_2(m, T, x, ...) m(T, x) OXA_JSON_FE_1(m, T, __VA_ARGS__)
#define OXA_JSON_FE_3(m, T, x, ...) m(T, x) OXA_JSON_FE_2(m, T, __VA_ARGS__)
#define OXA_JSON_FE_4(m, T, x, ...) m(T, x) OXA_JSON_FE_3(m, T, __VA_ARGS__)
#define OXA_JSON_FE_5(m, T, x, ...) m(T, x) OXA_JSON_FE_4(m, T, __VA_ARGS__)
#define OXA_JSON_FE_6(m, T, x, ...) m(T, x) OXA_JSON_FE_5(m, T, __VA_ARGS__)
#define OXA_JSON_FE_7(m, T, x, ...) m(T, x) OXA_JSON_FE_6(m, T, __VA_ARGS__)
#define OXA_JSON_FE_8(m, T, x, ...) m(T, x) OXA_JSON_FE_7(m, T, __VA_ARGS__)
#define OXA_JSON_FE_9(m, T, x, ...) m(T, x) OXA_JSON_FE_8(m, T, __VA_ARGS__)
#define OXA_JSON_FE_10(m, T, x, ...) m(T, x) OXA_JSON_FE_9(m, T, __VA_ARGS__)
#define OXA_JSON_FE_11(m, T, x, ...) m(T, x) OXA_JSON_FE_10(m, T, __VA_ARGS__)
#define OXA_JSON_FE_12(m, T, x, ...) m(T, x) OXA_JSON_FE_11(m, T, __VA_ARGS__)
#define OXA_JSON_FE_13(m, T, x, ...) m(T, x) OXA_JSON_FE_12(m, T, __VA_ARGS__)
#define OXA_JSON_FE_14(m, T, x, ...) m(T, x) OXA_JSON_FE_13(m, T, __VA_ARGS__)
#define OXA_JSON_FE_15(m, T, x, ...) m(T, x) OXA_JSON_FE_14(m, T, __VA_ARGS__)
#define OXA_JSON_FE_16(m, T, x, ...) m(T, x) OXA_JSON_FE_15(m, T, __VA_ARGS__)
#define OXA_JSON_FE_17(m, T, x, ...) m(T, x) OXA_JSON_FE_16(m, T, __VA_ARGS__)
#define OXA_JSON_FE_18(m, T, x, ...) m(T, x) OXA_JSON_FE_17(m, T, __VA_ARGS__)
#define OXA_JSON_FE_19(m, T, x, ...) m(T, x) OXA_JSON_FE_18(m, T, __VA_ARGS__)
#define OXA_JSON_FE_20(m, T, x, ...) m(T, x) OXA_JSON_FE_19(m, T, __VA_ARGS__)
#define OXA_JSON_FE_21(m, T, x, ...) m(T, x) OXA_JSON_FE_20(m, T, __VA_ARGS__)
#define OXA_JSON_FE_22(m, T, x, ...) m(T, x) OXA_JSON_FE_21(m, T, __VA_ARGS__)
#define OXA_JSON_FE_23(m, T, x, ...) m(T, x) OXA_JSON_FE_22(m, T, __VA_ARGS__)
#define OXA_JSON_FE_24(m, T, x, ...) m(T, x) OXA_JSON_FE_23(m, T, __VA_ARGS__)
