/*
 * Carries signalling between one WebSocket and in-process queues. RunReader loops over incoming
 * messages, passing binary ones on as packets and decoded text ones as descriptions or candidates;
 * the first error closes the connection, ends those two queues and cancels the context. The two
 * writers go the other way, encoding queued items as text.
 */
#include "whip/signal.h"

namespace oxa::whip {

namespace {

base::Error readUntilError(const base::Context &ctx, MessageConn &conn, ReaderQueues &q) {
    for (;;) {
        auto m = conn.Read(ctx);
        if (!m)
            return m.err();
        if (m->type == MessageType::Binary) {
            if (q.dropBinary)
                continue;
            if (q.timeline)
                q.timeline->Mark(Timeline::Step::wsIn);
            // The packet gets a Bytes of its own. While this send waits, no text message is read
            // either.
            if (base::Error e = q.msgs.Send(ctx, Bytes(m->data.begin(), m->data.end())))
                return e;
            continue;
        }
        auto in = ReadPayload(m->data, q.descriptionType);
        if (!in)
            return in.err();
        base::Error e;
        // An ignored payload leaves e empty, so the loop goes on to the next message.
        switch (in->kind) {
        case Inbound::Kind::description:
            e = q.descriptions.Send(ctx, std::move(in->description));
            break;
        case Inbound::Kind::candidate:
            e = q.candidates.Send(ctx, std::move(in->candidate));
            break;
        case Inbound::Kind::ignored:
            break;
        }
        if (e)
            return e;
    }
}

base::Error writeEnvelope(const base::Context &ctx, MessageConn &conn, const Payload &p) {
    const std::string text = base::json::Encode(p);
    return conn.Write(ctx, MessageType::Text, text);
}

} // namespace

base::Error RunReader(const base::Context &ctx, const base::CancelFunc &cancel, MessageConn &conn,
                      ReaderQueues q) {
    base::Error err = readUntilError(ctx, conn, q);
    // Closed before the queues: their end lets the request finish, and its normal close
    // must not overtake this one on the way to the peer.
    (void)conn.Close(kCloseInvalidPayload, kReasonBadJSON);
    // msgs stays open, since it carries the session's packets and not just this exchange's.
    q.descriptions.Close();
    q.candidates.Close();
    base::Error cause = base::Wrapf(err, "read got error. {}", err.Text());
    cancel(cause);
    return cause;
}

void RunCandidateWriter(const base::Context &ctx, MessageConn &conn,
                        base::Chan<webrtc::sdp::ICECandidateInit> candidates) {
    for (;;) {
        auto c = candidates.Recv(ctx);
        // An empty receive and a failed write both end the writer quietly; neither is reported to
        // the caller.
        if (!c || writeEnvelope(ctx, conn, PayloadCandidate(*c)))
            return;
    }
}

void RunDescriptionWriter(const base::Context &ctx, MessageConn &conn,
                          base::Chan<webrtc::sdp::SessionDescriptionInit> descriptions,
                          const PaylodType &type) {
    for (;;) {
        auto d = descriptions.Recv(ctx);
        if (!d)
            return;
        // Whatever is not PaylodTypeOffer goes out as an answer.
        Payload p = type == PaylodTypeOffer ? PayloadOffer(*d) : PayloadAnswer(*d);
        if (writeEnvelope(ctx, conn, p))
            return;
    }
}

} // namespace oxa::whip
