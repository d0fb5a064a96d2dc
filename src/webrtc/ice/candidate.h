#pragma once
// ICE candidates: priorities and foundations (RFC 8445 §5.1.2, §5.1.1.3) and the
// candidate-attribute text (RFC 8839 §5.1), read tolerantly.
#include "base/error.h"

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxa::webrtc::ice {

enum class CandidateType { host, srflx, prflx, relay };

// A set of addresses given as a predicate: true for a member.
using AddressFilter = std::function<bool(const boost::asio::ip::address &)>;

std::string_view TypeName(CandidateType t);

// Type preferences, RFC 8445 §5.1.2.2 recommended values.
constexpr std::uint32_t kPreferenceHost = 126;
constexpr std::uint32_t kPreferencePeerReflexive = 110;
constexpr std::uint32_t kPreferenceServerReflexive = 100;
constexpr std::uint32_t kPreferenceRelayed = 0;
// The only component a data-channel session uses (RTP/RTCP muxed, BUNDLE).
constexpr std::uint32_t kComponentRtp = 1;
// Attribute text beyond this is not a candidate any peer sends (RFC 8839 lines are short).
constexpr std::size_t kMaxCandidateLine = 1024;
// Extension pairs kept from one line; the rest are ignored.
constexpr std::size_t kMaxCandidateExtensions = 16;

std::uint32_t TypePreference(CandidateType t);
// RFC 8445 §5.1.2.1: (2^24)*type + (2^8)*local + (256 - component).
std::uint32_t Priority(CandidateType t, std::uint32_t localPreference,
                       std::uint32_t component = kComponentRtp);

struct Candidate {
    std::string foundation;
    std::uint32_t component = kComponentRtp;
    std::string transport = "udp"; // lower case
    std::uint32_t priority = 0;
    std::string address; // an IP address or an mDNS name ending ".local"
    std::uint16_t port = 0;
    CandidateType type = CandidateType::host;
    std::optional<std::string> relatedAddress;
    std::optional<std::uint16_t> relatedPort;
    std::vector<std::pair<std::string, std::string>> extensions; // generation, ufrag, ...

    bool IsUdp() const { return transport == "udp"; }
    bool IsMdns() const;
    // The address as an endpoint, or none for a name.
    std::optional<boost::asio::ip::udp::endpoint> Endpoint() const;
    // The value of an extension attribute ("ufrag", "generation"), if present.
    std::optional<std::string> Extension(std::string_view name) const;
};

// Parses "candidate:..." with or without a leading "a=". Unknown extensions are kept
// (bounded), TCP candidates parse (the agent ignores them).
base::Result<Candidate> ParseCandidate(std::string_view line);
// "candidate:<foundation> 1 udp <prio> <addr> <port> typ <type> [raddr .. rport ..] ..."
std::string FormatCandidate(const Candidate &c);

// A foundation stable for (type, base address, server, transport): equal inputs give equal
// foundations, so the frozen algorithm can group pairs (RFC 8445 §5.1.1.3).
std::string Foundation(CandidateType t, const boost::asio::ip::address &base,
                       std::string_view server = {}, std::string_view transport = "udp");

} // namespace oxa::webrtc::ice
