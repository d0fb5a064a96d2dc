#pragma once
// Who may start a signalling request. Each one costs an X25519 before the caller is known
// (to find the peer that sent the initiation) and, for a stranger, a thread and a socket
// until the engine gives up on it; callers are free to try. So, per source address and
// before the upgrade: a bucket of identifications (a burst, then a steady rate) and a cap
// on requests not yet identified as a configured peer's, plus one cap over all sources.
// A configured peer gives its place back once identified; a stranger keeps it to the end.
// I/O-free: the caller passes the time.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace oxa::whip::server {

struct AdmissionLimits {
    double perSecond = 20;          // identifications per source, steady
    double burst = 64;              // ...and at once (a hub's spokes behind one NAT)
    std::size_t perSource = 32;     // requests of one source not yet identified
    std::size_t unidentified = 512; // ...and of all sources
    std::size_t sources = 4096;     // addresses remembered; idle ones are forgotten first
};
inline constexpr AdmissionLimits kAdmissionLimits{};

class Admission {
  public:
    using Clock = std::chrono::steady_clock;
    explicit Admission(AdmissionLimits l = kAdmissionLimits) : limits_(l) {}

    // A request's place; given back when the request is identified or ends.
    class Ticket {
      public:
        Ticket() = default;
        Ticket(Ticket &&o) noexcept
            : a_(std::exchange(o.a_, nullptr)), source_(std::move(o.source_)) {}
        Ticket &operator=(Ticket &&o) noexcept;
        ~Ticket() { Release(); }
        explicit operator bool() const { return a_ != nullptr; }
        void Release();

      private:
        friend class Admission;
        Ticket(Admission *a, std::string source) : a_(a), source_(std::move(source)) {}
        Admission *a_ = nullptr;
        std::string source_;
    };

    // A place for a request from source ("" when the source cannot be told, as behind a
    // relay: only the cap over all sources applies), or an empty ticket when it is over a
    // limit.
    Ticket Admit(const std::string &source, Clock::time_point now);
    std::size_t Unidentified() const;

  private:
    struct Source {
        double tokens = 0;
        Clock::time_point refilled;
        std::size_t open = 0;
    };
    void release(const std::string &source);
    void forgetIdle(Clock::time_point now);

    const AdmissionLimits limits_;
    mutable std::mutex mu_; // guards everything below
    std::unordered_map<std::string, Source> sources_;
    std::size_t open_ = 0;
};

} // namespace oxa::whip::server
