#pragma once
// An in-process stand-in for the WebRTC stack, for tests of the code that drives it. Two
// of its peer connections find each other through their descriptions (by ICE ufrag) and
// connect once both have both descriptions and a candidate from the other; no packet
// leaves the process. It keeps the stack's contract: calls from any thread, waiting ones
// marked in api.h, callbacks on one thread (shared by every fake in the process) and
// never inside a call.
#include "webrtc/api.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace oxa::webrtc::fake {

// Failures a test arms on an Api; each makes the named call fail with "fake: refused".
struct Faults {
    bool newPeerConnection = false;
    bool createDataChannel = false;
    bool createOffer = false;
    bool setRemoteDescription = false;
};

inline const char *const kRefused = "fake: refused";

// Waits until every callback that is due has run, those they caused included: what a test
// calls before it looks at the effects of an event.
void Settle();

class PeerConnection : public webrtc::PeerConnection {
  public:
    // Reports a connection state as if the transport below had changed.
    virtual void InjectState(PeerConnectionState s) = 0;
    // The attribute values of the remote candidates added so far.
    virtual std::vector<std::string> RemoteCandidates() const = 0;
    virtual Configuration Config() const = 0;
};

class Api : public webrtc::Api {
  public:
    Api();
    ~Api() override;
    base::Result<std::shared_ptr<webrtc::PeerConnection>>
    NewPeerConnection(const Configuration &c) override;
    void Close() override;

    void SetFaults(const Faults &f);
    // Peer connections made so far, closed ones included.
    std::vector<std::shared_ptr<PeerConnection>> Made() const;

    struct State;

  private:
    std::shared_ptr<State> s_;
};

} // namespace oxa::webrtc::fake
