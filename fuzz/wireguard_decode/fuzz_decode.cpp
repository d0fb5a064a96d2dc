// Inbound WireGuard messages: decode, then everything a device does with an
// unauthenticated message before it can be trusted (mac1, opening an initiation,
// consuming a response or cookie reply, opening a transport message, the replay window).
#include "wireguard/cookie.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/transport.h"

#include <cstdlib>
#include <vector>

using namespace oxa::wireguard;

namespace {

struct World {
    StaticIdentity local = StaticIdentity::FromPrivate(oxa::crypto::GeneratePrivateKey());
    StaticIdentity remote = StaticIdentity::FromPrivate(oxa::crypto::GeneratePrivateKey());
    CookieChecker checker;
    CookieGenerator generator;
    Handshake handshake{local, remote.publicKey};
    KeypairPtr keypair = std::make_shared<Keypair>();
    oxa::crypto::ChaChaPoly aead;
    World() {
        checker.Init(local.publicKey);
        generator.Init(remote.publicKey);
        oxa::crypto::RandomBytes(keypair->receive.span());
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static World w;
    const Time now = Clock::now();
    std::vector<std::uint8_t> buf(data, data + size);
    auto m = Decode(buf);
    if (!m)
        return 0;
    if (auto *i = std::get_if<MessageInitiation>(&*m)) {
        if (i->Encode().size() != size)
            std::abort(); // the layout must cover the message
        w.checker.CheckMac1(buf);
        w.checker.CheckMac2(buf, std::span(data, std::min<std::size_t>(size, 6)), now);
        if (auto o = OpenInitiation(w.local, *i))
            (void)w.handshake.AcceptInitiation(*o, now);
    } else if (auto *r = std::get_if<MessageResponse>(&*m)) {
        w.checker.CheckMac1(buf);
        // A handshake waiting for exactly this receiver index.
        Handshake hs(w.local, w.remote.publicKey);
        hs.CreateInitiation(w.local, r->receiver, Tai64n::Now());
        if (hs.ConsumeResponse(w.local, *r))
            std::abort(); // no forgery by chance
    } else if (auto *c = std::get_if<MessageCookieReply>(&*m)) {
        (void)w.generator.ConsumeReply(*c, now);
    } else if (auto *t = std::get_if<MessageTransport>(&*m)) {
        if (OpenTransport(w.aead, *w.keypair, t->counter, buf))
            std::abort();
        (void)w.keypair->replay.Accept(t->counter);
    }
    return 0;
}
