#pragma once
// The tasks that run on one exchange's WebSocket once the reply has passed: a reader that
// sorts messages into queues, and two writers that send local candidates and session
// descriptions as envelopes. Shared by the client and the server side.
#include "base/chan.h"
#include "base/context.h"
#include "webrtc/sdp/init.h"
#include "whip/conn.h"
#include "whip/payload.h"
#include "whip/timeline.h"

#include <memory>

#include <cstddef>
#include <string_view>

namespace oxa::whip {

// Candidates that arrive before the remote description is set wait here while the reader
// goes on reading; local candidates wait here for their writer.
constexpr std::size_t kCandidateQueue = 1024;

struct ReaderQueues {
    std::string_view descriptionType; // what this side accepts: "offer" or "answer"
    base::Chan<webrtc::sdp::SessionDescriptionInit> descriptions; // unbuffered
    base::Chan<webrtc::sdp::ICECandidateInit> candidates;         // kCandidateQueue
    base::Chan<Bytes> msgs;                                       // the session's packets
    bool dropBinary = false;            // the no-WebSocket flag: packets never ride this WebSocket
    std::shared_ptr<Timeline> timeline; // the session's, kept alive by the reader
};

// Reads under ctx until a read fails or a text message does not decode; every hand-over
// waits under ctx too. Then closes both queues, closes conn with 1007 "failed to unmarshal
// JSON", cancels ctx with the cause "read got error. <err>" and returns that cause.
base::Error RunReader(const base::Context &ctx, const base::CancelFunc &cancel, MessageConn &conn,
                      ReaderQueues q);

// Each sends its queue's items as text envelopes under ctx, until a write fails or ctx
// ends.
void RunCandidateWriter(const base::Context &ctx, MessageConn &conn,
                        base::Chan<webrtc::sdp::ICECandidateInit> candidates);
void RunDescriptionWriter(const base::Context &ctx, MessageConn &conn,
                          base::Chan<webrtc::sdp::SessionDescriptionInit> descriptions,
                          const PaylodType &type);

} // namespace oxa::whip
