#pragma once
// Query-only multicast DNS (RFC 6762) for the `.local` names browsers put in place of
// their host addresses. One resolver per stack instance, shared by its agents; io thread
// only.
#include "base/error.h"
#include "webrtc/ice/mdns_cache.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace oxa::webrtc::ice {

constexpr std::uint16_t kMdnsPort = 5353;             // RFC 6762 §3
constexpr std::size_t kMaxMdnsPending = 64;           // names being resolved at once
constexpr std::size_t kMaxMdnsWaiters = 16;           // callers waiting on one name
constexpr int kMdnsAttempts = 3;                      // queries per name before giving up
constexpr std::chrono::milliseconds kMdnsRetry{1000}; // between attempts

// The DNS wire format the resolver uses, apart for testing.
namespace mdns {
constexpr std::size_t kMaxRecords = 64;   // records looked at in one response
constexpr std::size_t kMaxMessage = 9000; // RFC 6762 §17: larger packets are not expected
// A query with two questions (A and AAAA) for `name`.
std::vector<std::uint8_t> Query(const std::string &name);
struct Answer {
    std::string name; // lower case, without the final dot
    boost::asio::ip::address address;
    std::uint32_t ttl = 0; // seconds; 0 withdraws the record
};
// The A and AAAA records of a response; malformed messages give nothing.
std::vector<Answer> ParseResponse(std::span<const std::uint8_t> msg);
} // namespace mdns

class MdnsResolver {
  public:
    using Done = std::function<void(base::Result<boost::asio::ip::address>)>;

    explicit MdnsResolver(boost::asio::io_context &io);
    ~MdnsResolver();
    MdnsResolver(const MdnsResolver &) = delete;
    MdnsResolver &operator=(const MdnsResolver &) = delete;

    // Calls done once, on the io thread: an address announced or answered for the name,
    // or an error after kMdnsAttempts unanswered queries.
    void Resolve(const std::string &name, Done done);
    void Close();

  private:
    struct Pending {
        std::vector<Done> waiters;
        int attempts = 0;
        std::unique_ptr<boost::asio::steady_timer> timer;
    };
    void open();
    void read(boost::asio::ip::udp::socket &s, std::vector<std::uint8_t> &buf,
              boost::asio::ip::udp::endpoint &from);
    void send(const std::string &name);
    void attempt(const std::string &name);
    void finish(const std::string &name, base::Result<boost::asio::ip::address> r);

    boost::asio::io_context &io_;
    bool opened_ = false;
    boost::asio::ip::udp::socket v4_, v6_; // io thread
    std::vector<std::uint8_t> buf4_, buf6_;
    boost::asio::ip::udp::endpoint from4_, from6_;
    std::map<std::string, Pending> pending_;
    mdns::Cache cache_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace oxa::webrtc::ice
