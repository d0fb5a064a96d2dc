/*
 * Drives the JSON encoder and decoder through small records that list their fields either with a
 * macro or with a hand-written DescribeJson. Encode returns text. Decode fills an existing object
 * and returns an Error that is false on success, so what the object held before matters: fields
 * the input leaves out keep their value. DecodeAs starts from a fresh object and returns a Result.
 * Error texts are compared in full, including the record and field path they name.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace oxa::base;
namespace json = oxa::base::json;

namespace fx {

struct Peer {
    std::string Name;
    std::string Pubkey;
    // Optional, so that no list (null) and an empty list ([]) stay different; the plain WHIP list
    // below has no null form and writes [] when empty.
    std::optional<std::vector<std::string>> Allow;
    std::uint64_t Auto = 0;
    std::vector<std::string> WHIP;
    // The order of names here is the order in which they are written.
    OXA_JSON_FIELDS(Peer, Name, Pubkey, Allow, Auto, WHIP)
};

struct Config {
    std::string Name;
    std::uint16_t Port = 0;
    bool VTun = false;
    std::optional<std::vector<std::string>> Route;
    // The type is written fx::Peer because the member itself is named Peer and would hide it
    // inside the class.
    std::optional<std::vector<fx::Peer>> Peer;
    OXA_JSON_FIELDS(Config, Name, Port, VTun, Route, Peer)
};

struct PeerStatus {
    std::string Endpoint;
    std::int64_t ReceiveBytes = 0;
    OXA_JSON_FIELDS(PeerStatus, Endpoint, ReceiveBytes)
};

// Config flattened in front; its Peer is hidden by the status's own.
struct Status : Config {
    bool Running = false;
    std::vector<PeerStatus> Peer;
    // Written by hand because the base's fields must come in ahead of its own. Embed<Config>()
    // takes in a base class, while Both below embeds members through pointers.
    static void DescribeJson(json::Table<Status> &t) {
        t.Name("Status")
            .Embed<Config>()
            .Field("Running", &Status::Running)
            .Field("Peer", &Status::Peer);
    }
};

// All fields are optional, so a decoded object shows which ones the input really set.
struct Settings {
    std::optional<std::string> Name;
    std::optional<std::uint16_t> Port;
    std::optional<std::vector<std::string>> Route;
    std::optional<std::vector<fx::Peer>> Peer;
    OXA_JSON_FIELDS(Settings, Name, Port, Route, Peer)
};

struct A {
    std::string X, OnlyA;
    OXA_JSON_FIELDS(A, X, OnlyA)
};
struct B {
    std::string X;
    OXA_JSON_FIELDS(B, X)
};
// Two embedded records clash on X at the same depth: neither is written or read.
struct Both {
    A a;
    B b;
    std::string Own;
    static void DescribeJson(json::Table<Both> &t) {
        t.Embed(&Both::a).Embed(&Both::b).Field("Own", &Both::Own);
    }
};

// Two names that differ in case alone, to show which one a key picks.
struct Cased {
    std::string ab, AB;
    OXA_JSON_FIELDS(Cased, ab, AB)
};

// One field per integer width and sign, to test the limits of each.
struct Widths {
    std::int8_t i8 = 0;
    std::uint8_t u8 = 0;
    std::int16_t i16 = 0;
    std::uint16_t u16 = 0;
    std::int32_t i32 = 0;
    std::uint32_t u32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    OXA_JSON_FIELDS(Widths, i8, u8, i16, u16, i32, u32, i64, u64)
};

struct Payload {
    std::string Type;
    json::RawValue Data;
    OXA_JSON_FIELDS(Payload, Type, Data)
};

} // namespace fx

using namespace fx;

TEST(JsonWrite, DeclarationOrderNullsAndEmptyLists) {
    fx::Peer p{.Name = "n", .Pubkey = "k=", .Allow = std::nullopt, .Auto = 25, .WHIP = {}};
    EXPECT_EQ(json::Encode(p), R"({"Name":"n","Pubkey":"k=","Allow":null,"Auto":25,"WHIP":[]})");
    // An optional that holds an empty list is written as [], no longer as null.
    p.Allow.emplace();
    p.WHIP = {"ws://h/x"};
    EXPECT_EQ(json::Encode(p),
              R"({"Name":"n","Pubkey":"k=","Allow":[],"Auto":25,"WHIP":["ws://h/x"]})");
    EXPECT_EQ(json::Encode(std::optional<std::vector<std::string>>()), "null");
    EXPECT_EQ(json::EncodeStrings({"a", "b"}), R"(["a","b"])");
    // std::map iterates in key order, so "a" is written first although "b" was given first.
    std::map<std::string, int> m{{"b", 2}, {"a", 1}};
    EXPECT_EQ(json::Encode(m), R"({"a":1,"b":2})");
    // Decoding into a map adds to what is there: c joins a and b, making 3.
    ASSERT_FALSE(json::Decode(R"({"c":3})", m));
    EXPECT_EQ(m.size(), 3u);
}

TEST(JsonWrite, StringEscapes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"q\"\\/", R"("q\"\\/")"},
        {"\b\f\n\r\t\x01\x1f\x7f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        // Invalid UTF-8, one U+FFFD per byte that starts no valid sequence: a stray byte,
        // a truncated sequence, an overlong form, a surrogate, a code point past U+10FFFF.
        {"a\xff"
         "b",
         R"("a\ufffdb")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"\xc0\x80", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(json::Encode(c.in), c.out) << c.in;
}

TEST(JsonWrite, EmbeddedRecordsFlattenWithTheOuterFieldWinning) {
    Status s;
    s.Name = "node";
    s.Port = 51820;
    s.Route = std::vector<std::string>{};
    // Reached through Config:: because the status's own Peer hides it. It holds an entry so that
    // writing the wrong list would show.
    s.Config::Peer = std::vector<fx::Peer>{fx::Peer{}}; // hidden
    s.Running = true;
    s.Peer = {PeerStatus{"127.0.0.1:1", 7}};
    EXPECT_EQ(json::Encode(s),
              R"({"Name":"node","Port":51820,"VTun":false,"Route":[],"Running":true,)"
              R"("Peer":[{"Endpoint":"127.0.0.1:1","ReceiveBytes":7}]})");

    Both b{{"ax", "only"}, {"bx"}, "own"};
    // X sits in both embedded records at the same depth, so neither wins and it is left out; OnlyA
    // has no rival.
    EXPECT_EQ(json::Encode(b), R"({"OnlyA":"only","Own":"own"})");
    ASSERT_FALSE(json::Decode(R"({"X":"new","OnlyA":"o2"})", b));
    // The key X was accepted without an error but stored nowhere, so both old values survive.
    EXPECT_EQ(b.a.X, "ax");
    EXPECT_EQ(b.b.X, "bx");
    EXPECT_EQ(b.a.OnlyA, "o2");
}

TEST(JsonWrite, IndentedByTwoSpaces) {
    Config c;
    c.Name = "x";
    c.Route = std::vector<std::string>{"10.0.0.1/24"};
    c.Peer = std::vector<fx::Peer>{};
    // An empty list stays on one line even when indenting.
    EXPECT_EQ(json::Encode(c, true), "{\n"
                                     "  \"Name\": \"x\",\n"
                                     "  \"Port\": 0,\n"
                                     "  \"VTun\": false,\n"
                                     "  \"Route\": [\n"
                                     "    \"10.0.0.1/24\"\n"
                                     "  ],\n"
                                     "  \"Peer\": []\n"
                                     "}");
    // The body ends with a newline and is escaped like any other string; the second argument turns
    // on indenting.
    EXPECT_EQ(json::MessageBody("a<b"), "{\"message\":\"a\\u003cb\"}\n");
    EXPECT_EQ(json::MessageBody("Not Found", true), "{\n  \"message\": \"Not Found\"\n}\n");
}

TEST(JsonRead, NamesMatchRegardlessOfCaseExactFirst) {
    fx::Peer p;
    // An unknown key is skipped along with its whole value, nested list and object included.
    ASSERT_FALSE(json::Decode(R"({"pubkey":"K","NAME":"n","unknown":[1,{}],"whip":["w"]})", p));
    EXPECT_EQ(p.Pubkey, "K");
    EXPECT_EQ(p.Name, "n");
    EXPECT_EQ(p.WHIP, std::vector<std::string>{"w"});

    Cased c;
    // "AB" also folds to ab, which is declared first, so without the exact match taking priority
    // the 1 would land in ab.
    ASSERT_FALSE(json::Decode(R"({"AB":"1","ab":"2"})", c));
    EXPECT_EQ(c.AB, "1");
    EXPECT_EQ(c.ab, "2");
    // No exact match: the first field in declaration order that folds equal.
    ASSERT_FALSE(json::Decode(R"({"Ab":"3"})", c));
    EXPECT_EQ(c.ab, "3");
    EXPECT_EQ(c.AB, "1");
    // KELVIN SIGN folds to k.
    ASSERT_FALSE(json::Decode("{\"Pub\xe2\x84\xaa"
                              "ey\":\"K2\"}",
                              p));
    // The key above is split after \xaa because the following e is a hex digit and would extend
    // the escape.
    EXPECT_EQ(p.Pubkey, "K2");
}

TEST(JsonRead, AbsentNullAndEmptyStayApart) {
    Settings s;
    // Port is given as null and Peer is absent; on a fresh object both end up empty, unlike Route,
    // which is present with no items.
    ASSERT_FALSE(json::Decode(R"({"Name":"n","Route":[],"Port":null})", s));
    EXPECT_EQ(s.Name, "n");
    ASSERT_TRUE(s.Route);
    EXPECT_TRUE(s.Route->empty());
    EXPECT_FALSE(s.Port);
    EXPECT_FALSE(s.Peer);

    s.Port = 5;
    // Run on the object filled above, so that null and absent can be told apart by what they do to
    // an older value.
    ASSERT_FALSE(json::Decode(R"({"Route":null})", s));
    EXPECT_FALSE(s.Route); // null resets an optional
    EXPECT_EQ(s.Port, 5);  // absent leaves it

    Config c;
    c.Name = "keep";
    c.Port = 9;
    ASSERT_FALSE(
        json::Decode(R"({"Name":null,"Port":null,"Peer":[{"Name":"p","Allow":null}]})", c));
    // A plain field has no empty state to fall back to, so null is neither an error nor a reset to
    // zero.
    EXPECT_EQ(c.Name, "keep"); // null leaves a plain field
    EXPECT_EQ(c.Port, 9);
    ASSERT_TRUE(c.Peer);
    ASSERT_EQ(c.Peer->size(), 1u);
    EXPECT_FALSE((*c.Peer)[0].Allow);

    // Invalid UTF-8 in the input is read as U+FFFD.
    fx::Peer p;
    ASSERT_FALSE(json::Decode("{\"Name\":\"a\xff\"}", p));
    EXPECT_EQ(p.Name, "a\xef\xbf\xbd");
}

TEST(JsonRead, LoneSurrogateEscapesReadAsReplacement) {
    struct Case {
        const char *in, *name;
    } cases[] = {
        {R"({"Name":"\ud800"})", "\xef\xbf\xbd"},                             // high alone
        {R"({"Name":"a\udc00z"})", "a\xef\xbf\xbdz"},                         // low alone
        {R"({"Name":"\ud800\u0047"})", "\xef\xbf\xbdG"},                      // high, then no low
        {R"({"Name":"\udbff\ud800\udc00"})", "\xef\xbf\xbd\xf0\x90\x80\x80"}, // then a pair
        {R"({"Name":"\\ud800"})", "\\ud800"},               // an escaped backslash
        {R"({"Name":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"}, // a pair is one character
    };
    for (const Case &c : cases) {
        fx::Peer p;
        ASSERT_FALSE(json::Decode(c.in, p)) << c.in;
        EXPECT_EQ(p.Name, c.name) << c.in;
    }
}

TEST(JsonRead, NumbersWithinTheirTypes) {
    Widths w;
    // Each field gets the last value its type can hold, the lower limit for signed types and the
    // upper one for unsigned.
    ASSERT_FALSE(json::Decode(R"({"i8":-128,"u8":255,"i16":-32768,"u16":65535,"i32":-2147483648,)"
                              R"("u32":4294967295,"i64":-9223372036854775808,)"
                              R"("u64":18446744073709551615})",
                              w));
    EXPECT_EQ(w.i8, -128);
    EXPECT_EQ(w.u16, 65535);
    EXPECT_EQ(w.i64, INT64_MIN);
    EXPECT_EQ(w.u64, UINT64_MAX);

    // A number that does not fit is quoted in the message, such as 128, one above the int8
    // maximum. A value of another kind is named by its kind alone. A fraction is refused for an
    // integer field, not rounded.
    struct Case {
        const char *in, *err;
    } bad[] = {
        {R"({"i8":128})", "json: cannot unmarshal number 128 into field Widths.i8 of type int8"},
        {R"({"u16":70000})",
         "json: cannot unmarshal number 70000 into field Widths.u16 of type uint16"},
        {R"({"u64":-1})", "json: cannot unmarshal number -1 into field Widths.u64 of type uint64"},
        {R"({"i64":9223372036854775808})",
         "json: cannot unmarshal number 9223372036854775808 into field Widths.i64 of type int64"},
        {R"({"u32":1.5})",
         "json: cannot unmarshal number 1.5 into field Widths.u32 of type uint32"},
        {R"({"u8":"1"})", "json: cannot unmarshal string into field Widths.u8 of type uint8"},
        {R"({"i32":true})", "json: cannot unmarshal bool into field Widths.i32 of type int32"},
    };
    for (const Case &c : bad)
        EXPECT_EQ(json::Decode(c.in, w).Text(), c.err) << c.in;
}

TEST(JsonRead, WrongTypesAndBadTextAreErrors) {
    // For a bad list item, as in [1], the path stops at the list's field but the type is the
    // item's, string rather than []string. In nested records the path grows, as in
    // Settings.Peer.Auto.
    struct Case {
        const char *in, *err;
    } bad[] = {
        {R"([])", "json: cannot unmarshal array into value of type Settings"},
        {R"({"Name":1})", "json: cannot unmarshal number into field Settings.Name of type string"},
        {R"({"Route":"x"})",
         "json: cannot unmarshal string into field Settings.Route of type []string"},
        {R"({"Route":[1]})",
         "json: cannot unmarshal number into field Settings.Route of type string"},
        {R"({"Peer":[{"Auto":-1}]})",
         "json: cannot unmarshal number -1 into field Settings.Peer.Auto of type uint64"},
        {R"({"Peer":{}})", "json: cannot unmarshal object into field Settings.Peer of type []Peer"},
        {"", "unexpected end of JSON input"},
        {R"({"Name":)", "unexpected end of JSON input"},
        {R"({} x)", "invalid character 'x' after top-level value"},
    };
    for (const Case &c : bad) {
        // A new object for each case, so that a partly filled one cannot affect the next.
        Settings s;
        EXPECT_EQ(json::Decode(c.in, s).Text(), c.err) << c.in;
    }
    Settings s;
    // A missing colon; just the failure is checked here, not its text.
    EXPECT_TRUE(json::Decode("{\"Name\" 1}", s));
    // Space after the value is accepted, whereas the x in the table above was an error.
    auto r = json::DecodeAs<fx::Peer>(R"({"Name":"x"} )");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Name, "x");
}

TEST(JsonRaw, KeptAsTextAndWrittenWithTheSameEscapes) {
    auto p = json::DecodeAs<Payload>(
        R"({"Type":"candidate","Data":{ "candidate": "a<b", "sdpMid": "", "sdpMLineIndex": 0, "x": null }})");
    ASSERT_TRUE(p.ok()) << p.err().Text();
    // Spaces between tokens are gone and < is escaped, but key order, empty strings and the inner
    // null are kept as they came.
    EXPECT_EQ(p->Data.text, R"({"candidate":"a\u003cb","sdpMid":"","sdpMLineIndex":0,"x":null})");
    Payload out{"offer", {"{ \"sdp\": \"v=0\\r\\n<&>\" }"}};
    // Raw text set by hand gets the same treatment on writing: spaces are dropped and <, & and >
    // are escaped, while the \r\n escapes already in it stay as they are.
    EXPECT_EQ(json::Encode(out), R"({"Type":"offer","Data":{"sdp":"v=0\r\n\u003c\u0026\u003e"}})");
    // An empty raw value is written as null, since writing nothing after the colon would not be
    // valid JSON.
    EXPECT_EQ(json::Encode(Payload{"x", {}}), R"({"Type":"x","Data":null})");
}
