// Writes small real inputs for the parser targets, made with our own encoders: the seeds
// under fuzz/<target>/corpus. Run from the build: make_fuzz_seeds <source>/fuzz.
#include "base/bytes.h"
#include "webrtc/dtls/certificate.h"
#include "webrtc/dtls/transport.h"
#include "webrtc/ice/candidate.h"
#include "webrtc/ice/mdns.h"
#include "webrtc/ice/stun.h"
#include "webrtc/ice/turn_framing.h"
#include "webrtc/memory_link.h"
#include "webrtc/sctp/crc32c.h"
#include "webrtc/sctp/probe_packet.h"
#include "whip/payload.h"

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace oxa;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Base of every path that write() builds. main sets it once from the command line before the seed
// functions run.
fs::path root;

// The directory is created on demand and may already exist. Opening the stream truncates a file of
// the same name, so a second run replaces seeds instead of appending to them.
void write(const std::string &target, const std::string &name, std::span<const std::uint8_t> b) {
    auto dir = root / target / "corpus";
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

// Text goes out byte for byte, with no terminator added. The braced pointer and length pick the
// span overload, so this call does not recurse.
void write(const std::string &target, const std::string &name, std::string_view s) {
    write(target, name, {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()});
}

// Both messages reuse bytes of a real query. DNS headers are 12 bytes, so the encoded name starts
// at offset 12 of the query and, once copied behind a new header, at offset 12 of the seed too.
void mdnsSeeds() {
    // A browser's announcement: the query's own name section, then A and AAAA answers whose
    // second name points back at the first (RFC 1035 §4.1.4).
    const std::string name = "0b2e5d4c-1f3a-4b6c-9d8e-7f6a5b4c3d2e.local";
    auto q = webrtc::ice::mdns::Query(name);
    // Header of a response: id 0, flags 0x8400 (response, authoritative), no questions, two
    // answers, and no authority or additional records.
    Bytes m = {0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0};
    // Encoding adds two bytes to the dotted name: each dot becomes a length byte, one more length
    // byte goes in front, and a zero ends it. Here 42 characters become 1 + 36 + 1 + 5 + 1 = 44
    // bytes.
    Bytes encodedName(q.begin() + 12, q.begin() + 12 + std::ptrdiff_t(name.size() + 2));
    m.insert(m.end(), encodedName.begin(), encodedName.end());
    // v is the address length in bytes. It selects the record type (4 gives A, 16 gives AAAA) and
    // is also written as the data length.
    for (int v : {4, 16}) {
        if (v == 16)
            m.insert(m.end(), {0xC0, 12});
        base::AppendBe16(m, v == 4 ? 1 : 28);
        // Class IN with the top bit set, which in mDNS tells receivers to flush older cached
        // records of this name and type.
        base::AppendBe16(m, 0x8001);
        // The TTL is a 32-bit field written as two halves: 0 then 120 makes 120 seconds.
        base::AppendBe16(m, 0);
        base::AppendBe16(m, 120);
        base::AppendBe16(m, v);
        // The A record holds 192.168.1.1. The AAAA record holds fd followed by bytes 01 to 0f, so
        // a misplaced byte is easy to spot in a dump.
        for (int i = 0; i < v; i++)
            m.push_back(std::uint8_t(v == 4 ? (i == 0   ? 192
                                               : i == 1 ? 168
                                                        : 1)
                                            : (i == 0 ? 0xfd : i)));
    }
    write("webrtc_mdns", "announce_a_aaaa", m);
    // A goodbye: the same A record with TTL 0, after an echoed question.
    Bytes g = {0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0};
    // The 44 name bytes plus two of type and two of class make the whole question. The pointer
    // below can still say 12, because the question's name sits there.
    g.insert(g.end(), q.begin() + 12, q.begin() + 12 + std::ptrdiff_t(name.size() + 6));
    g.insert(g.end(), {0xC0, 12});
    base::AppendBe16(g, 1);
    base::AppendBe16(g, 1);
    base::AppendBe16(g, 0);
    base::AppendBe16(g, 0);
    base::AppendBe16(g, 4);
    g.insert(g.end(), {10, 0, 0, 7});
    write("webrtc_mdns", "goodbye", g);
}

void candidateSeeds() {
    using namespace webrtc::ice;
    auto ip = [](const char *a) { return boost::asio::ip::make_address(a); };
    Candidate host;
    host.foundation = Foundation(CandidateType::host, ip("192.168.1.20"));
    host.priority = Priority(CandidateType::host, 65535);
    host.address = "192.168.1.20";
    host.port = 50000;
    host.extensions = {{"generation", "0"}, {"ufrag", "Xk3q"}, {"network-id", "1"}};
    // This seed is a full SDP attribute line with prefix and line ending; the other candidate
    // seeds are the bare formatted text.
    write("webrtc_candidate", "host_v4", "a=" + FormatCandidate(host) + "\r\n");
    Candidate mdns = host;
    mdns.address = "0b2e5d4c-1f3a-4b6c-9d8e-7f6a5b4c3d2e.local";
    // Assignment replaces the whole list, so the ufrag and network-id copied from host are gone.
    // Foundation, priority and port stay.
    mdns.extensions = {{"generation", "0"}, {"network-cost", "999"}};
    write("webrtc_candidate", "host_mdns", FormatCandidate(mdns));
    Candidate srflx;
    srflx.foundation = Foundation(CandidateType::srflx, ip("192.168.1.20"), "stun.example.org");
    srflx.type = CandidateType::srflx;
    srflx.priority = Priority(CandidateType::srflx, 65535);
    srflx.address = "203.0.113.7";
    srflx.port = 61000;
    srflx.relatedAddress = "0.0.0.0";
    srflx.relatedPort = 0;
    write("webrtc_candidate", "srflx", FormatCandidate(srflx));
    // The copy keeps the foundation and port of srflx; the IPv6 addresses below replace its IPv4
    // ones.
    Candidate relay = srflx;
    relay.type = CandidateType::relay;
    relay.priority = Priority(CandidateType::relay, 1);
    relay.address = "2001:db8::5";
    relay.relatedAddress = "2001:db8::1";
    relay.relatedPort = 3478;
    write("webrtc_candidate", "relay_v6", FormatCandidate(relay));
    Candidate tcp = host;
    tcp.transport = "tcp";
    // Port 9, the discard port, is the customary placeholder for an active TCP candidate, which
    // accepts no connections.
    tcp.port = 9;
    tcp.extensions = {{"tcptype", "active"}};
    write("webrtc_candidate", "tcp_active", FormatCandidate(tcp));
}

void payloadSeeds() {
    using namespace webrtc::sdp;
    const std::string sdp =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "c=IN IP4 0.0.0.0\r\na=ice-ufrag:Xk3q\r\na=ice-pwd:0123456789abcdefghijkl\r\n"
        "a=fingerprint:sha-256 AB:CD\r\na=setup:actpass\r\na=mid:0\r\n"
        "a=sctp-port:5000\r\n";
    // Offer and answer carry the same SDP text and differ in the type passed with it.
    write("whip_payload", "offer", base::json::Encode(whip::PayloadOffer({SdpType::offer, sdp})));
    write("whip_payload", "answer",
          base::json::Encode(whip::PayloadAnswer({SdpType::answer, sdp})));
    write("whip_payload", "candidate",
          base::json::Encode(whip::PayloadCandidate(CandidateToJSON(
              "1 1 udp 2122260223 192.168.1.20 50000 typ host generation 0 ufrag Xk3q"))));
    write("whip_payload", "end_of_candidates",
          base::json::Encode(whip::PayloadCandidate(ICECandidateInit{})));
}

// A whole DTLS handshake and one message each way, in memory; every datagram is a seed.
void dtlsSeeds() {
    using namespace webrtc;
    boost::asio::io_context io;
    test::MemoryLink link(io);
    // Keys are generated on each run, so the bytes of these seeds change from run to run. Each
    // transport below is given the fingerprint of the other's certificate, which must match for
    // the handshake to complete.
    auto certA = *dtls::Certificate::Generate(), certB = *dtls::Certificate::Generate();
    std::vector<Bytes> seen;
    auto client = *dtls::Transport::Make(
        io, link.a, {certA, dtls::Role::client, *dtls::Fingerprint::Of(certB->cert(), "sha-256")});
    auto server = *dtls::Transport::Make(
        io, link.b, {certB, dtls::Role::server, *dtls::Fingerprint::Of(certA->cert(), "sha-256")});
    // Transport::Make took each end's onReceive; record what arrives, then hand it on.
    for (auto end : {link.a, link.b}) {
        auto inner = end->onReceive;
        // inner is captured by value because the loop variable is gone when datagrams arrive. seen
        // is captured by reference and must outlive every delivery; the bytes are copied since the
        // span is only lent for the call.
        end->onReceive = [&seen, inner](std::span<const std::uint8_t> d) {
            seen.emplace_back(d.begin(), d.end());
            inner(d);
        };
    }
    client->Start();
    server->Start();
    // Runs one handler at a time until both ends are connected, giving up after 1000 so that a
    // stalled handshake cannot loop forever.
    for (int i = 0; i < 1000 && !(client->state() == dtls::State::connected &&
                                  server->state() == dtls::State::connected);
         i++)
        io.run_one();
    const std::string hello = "hello";
    client->Send({reinterpret_cast<const std::uint8_t *>(hello.data()), hello.size()});
    server->Send({reinterpret_cast<const std::uint8_t *>(hello.data()), hello.size()});
    io.poll();
    // Numbered by arrival, with both directions interleaved. Writing happens before Close, so
    // datagrams sent while closing do not become seeds.
    for (std::size_t i = 0; i < seen.size(); i++)
        write("webrtc_dtls_record", "flight" + std::to_string(i), seen[i]);
    client->Close();
    server->Close();
    // Lets handlers queued by Close run while the transports, the link and seen still exist.
    io.poll();
}

void turnSeeds() {
    using namespace webrtc::ice;
    stun::TransactionId id{};
    for (std::size_t i = 0; i < id.size(); i++)
        id[i] = std::uint8_t(i + 1);
    stun::Message ok(stun::method::kBinding, stun::Class::success, id);
    ok.AddXorAddress(stun::attr::kXorMappedAddress,
                     {boost::asio::ip::make_address("203.0.113.7"), 61000});
    auto msg = stun::Encode(ok);
    const Bytes payload = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 1, 0, 3, 9, 9, 9};
    // A piece size byte, then a stream: STUN, padded ChannelData, odd-sized ChannelData.
    Bytes stream = {7};
    stream.insert(stream.end(), msg.begin(), msg.end());
    // The payload is 16 bytes, already a multiple of four, so behind its 4-byte header it needs no
    // filler.
    auto cd = EncodeChannelData(kMinChannel, payload, true);
    stream.insert(stream.end(), cd.begin(), cd.end());
    // Five payload bytes and the header make 9, which padding brings to 12 on a stream. The
    // datagram seed below leaves the same frame at 9.
    auto odd = EncodeChannelData(kMinChannel + 1, std::span(payload).first(5), true);
    stream.insert(stream.end(), odd.begin(), odd.end());
    write("turn_framing", "stun_then_channel_data", stream);
    Bytes datagram = {1};
    auto bare = EncodeChannelData(kMaxChannel, std::span(payload).first(5), false);
    datagram.insert(datagram.end(), bare.begin(), bare.end());
    write("turn_framing", "channel_data_datagram", datagram);
}

void sctpSeeds() {
    using namespace webrtc::sctp;
    auto probe = BuildProbe({5000, 5000, 0x12345678}, 0x0102030405060708, 1200);
    write("webrtc_sctp_packet", "probe", probe);
    auto answer = probe;
    // The chunk type is the first byte after the common header. Changing it alone turns the probe
    // into its answer, with the rest of the body echoed unchanged.
    answer[kCommonHeaderSize] = 5; // HEARTBEAT ACK
    // The checksum covers the whole packet, so it must be computed again after the edit.
    SealPacket(answer);
    write("webrtc_sctp_packet", "probe_answer", answer);
    // DATA (RFC 4960 §3.3.1): unordered, whole, stream 1, PPID 53 (binary), 3 bytes.
    Bytes data = {0x13, 0x88, 0x13, 0x88, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0,  0, 0x07, 0, 19,
                  0,    0,    0,    1,    0,    1,    0,    0,    0, 0, 0, 53, 1, 2,    3, 0};
    // Fills in the checksum, left zero in the literal. The chunk length 19 counts 16 header bytes
    // and 3 of data but not the final pad byte, which makes the packet 12 + 20 = 32 bytes.
    SealPacket(data);
    write("webrtc_sctp_packet", "data", data);
    // ABORT with the T bit: the tag is our own, reflected.
    Bytes abort = {0x13, 0x88, 0x13, 0x88, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0, 6, 1, 0, 4};
    SealPacket(abort);
    write("webrtc_sctp_packet", "abort_reflected", abort);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <source>/fuzz\n", argv[0]);
        return 2;
    }
    // Must precede the calls below, which share nothing else and could run in any order.
    root = argv[1];
    mdnsSeeds();
    candidateSeeds();
    payloadSeeds();
    dtlsSeeds();
    turnSeeds();
    sctpSeeds();
    return 0;
}
