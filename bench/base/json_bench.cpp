// Encoding and decoding a peer-sized record through the field tables.
#include "base/json.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace json = oxa::base::json;

namespace {

// PSK is the only string that `sample` leaves empty; the three optional lists are all set there,
// so a coding pass handles strings, a number and nested lists.
struct Peer {
    std::string Name;
    std::string Pubkey;
    std::string PSK;
    std::optional<std::vector<std::string>> Allow;
    std::uint64_t Auto = 0;
    std::optional<std::vector<std::string>> WHIP;
    std::optional<std::vector<std::string>> ICE;
    OXA_JSON_FIELDS(Peer, Name, Pubkey, PSK, Allow, Auto, WHIP, ICE)
};

Peer sample() {
    Peer p;
    p.Name = "office <main>";
    p.Pubkey = "YTJkZmUyZjQzNGIyNDRjYjk3ZDYxNGI3ZGUyMmNkNGM=";
    p.Allow = std::vector<std::string>{"10.10.0.2/32", "fdd9:f800::2/128"};
    p.Auto = 25;
    p.WHIP = std::vector<std::string>{"wss://relay.example/oxa?peer=abc"};
    p.ICE = std::vector<std::string>{"relay", "direct"};
    return p;
}

void BM_EncodePeer(benchmark::State &state) {
    Peer p = sample();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string s = json::Encode(p);
        bytes += s.size();
        // Marks the encoded string as used; without this the compiler could drop work whose result
        // nobody reads.
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodePeer);

void BM_DecodePeer(benchmark::State &state) {
    // Encoded once before the loop, so the timing covers decoding only.
    std::string text = json::Encode(sample());
    for (auto _ : state) {
        // A fresh record each time, so that no decode finds strings or lists left by the one
        // before; its construction is timed too.
        Peer p;
        benchmark::DoNotOptimize(json::Decode(text, p));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodePeer);

} // namespace
