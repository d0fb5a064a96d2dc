#pragma once
// The addresses the mDNS resolver has heard for `.local` names, each kept as long as its
// record's TTL says (RFC 6762 §10). Driven with the current time; no I/O.
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace oxa::webrtc::ice::mdns {

// A browser announces its name as it makes the candidate, before signalling carries the
// candidate to us: what we overhear must outlive that round trip, whatever TTL it had.
constexpr std::chrono::seconds kMinCacheTtl{10};
// RFC 6762 §10: 120 s is the TTL for records that carry host names; a responder claiming
// longer would pin an address that a browser has long since let go of.
constexpr std::chrono::seconds kMaxCacheTtl{120};
constexpr std::size_t kMaxCacheEntries = 256; // names remembered after an answer

class Cache {
  public:
    using Clock = std::chrono::steady_clock;

    // ttl is the record's, in seconds; 0 is a goodbye (RFC 6762 §10.1) and drops the name
    // if it still maps to that address.
    void Remember(const std::string &name, const boost::asio::ip::address &a, std::uint32_t ttl,
                  Clock::time_point now);
    // The live address for name; an expired entry is dropped.
    std::optional<boost::asio::ip::address> Find(const std::string &name, Clock::time_point now);
    std::size_t Size() const { return entries_.size(); }

  private:
    struct Entry {
        boost::asio::ip::address address;
        Clock::time_point expires;
    };
    std::map<std::string, Entry> entries_;
};

} // namespace oxa::webrtc::ice::mdns
