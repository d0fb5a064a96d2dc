#pragma once
// A node's caller places. Each caller being forwarded to a node holds one (it holds a stream
// of the link and its window). A stranger can open connections at no cost, so a place is
// safe only once its caller has said something the node can judge: until a caller's first
// message is complete, its place goes to a newcomer when the node is full, the longest held
// first. One source address also holds at most a share of the places, so that callers that
// do speak from one address cannot take them all.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace oxa::relay::server {

// Callers forwarded to one node at once, by default; past it a newcomer takes the place of a
// caller that has not spoken yet, or gets 503.
inline constexpr std::size_t kCallersPerNode = 128;

class CallerBase {
  public:
    virtual ~CallerBase() = default;
    // Ends the connection from any thread; returns at once.
    virtual void Shutdown() = 0;
    // Whether it has said what it came to say (a request read whole, a WebSocket's first
    // message passed): until then it may be ended to make room. From any thread.
    virtual bool Spoken() const = 0;
};

struct PlaceLimits {
    std::size_t perNode = kCallersPerNode;
    std::size_t perSource = kCallersPerNode / 4; // at least 1, at most perNode
};

class Places {
  public:
    enum class Outcome {
        Taken,      // the caller holds a place (id)
        NodeBusy,   // every place is held by a caller that has spoken
        SourceBusy, // the source's share is held by callers that have spoken
    };
    struct Result {
        Outcome outcome = Outcome::NodeBusy;
        std::uint64_t id = 0;
        // The caller whose place went to the newcomer; the newcomer ends it. Null when no
        // place changed hands, or when its caller is ending already.
        std::shared_ptr<CallerBase> evicted;
    };

    // Takes a place for a caller from source; spoken: it has said what it came to say (a
    // plain request, read whole), and its place is no longer given away.
    Result Take(const std::shared_ptr<CallerBase> &caller, const std::string &source, bool spoken,
                const PlaceLimits &limits);
    // The caller holding id has completed its first message.
    void Spoke(std::uint64_t id);
    // Gives id back; nothing when it was given away already.
    void Release(std::uint64_t id);
    std::size_t Held() const;

  private:
    struct Entry {
        std::weak_ptr<CallerBase> caller;
        std::string source;
        bool spoken = false;
    };
    // The oldest place not yet spoken for, of source (any source when null).
    std::map<std::uint64_t, Entry>::iterator victim(const std::string *source);
    void erase(std::map<std::uint64_t, Entry>::iterator it);

    mutable std::mutex mu_;
    std::map<std::uint64_t, Entry> held_; // by id, which grows: the oldest first
    std::map<std::string, std::size_t> perSource_;
    std::uint64_t next_ = 1;
};

} // namespace oxa::relay::server
