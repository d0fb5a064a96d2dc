// Every datagram from the selected pair's remote passes the DTLS framing check before
// OpenSSL sees it. The check never reads out of bounds; it takes records only when they
// fill the datagram exactly (a byte more or less is refused, and records taken stay taken
// whatever follows them); and it takes what a sender frames correctly: any body as an
// encrypted record, any whole handshake message as a plaintext fragment.
#include "webrtc/dtls/record.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace oxa::webrtc::dtls;

namespace {

using Bytes = std::vector<std::uint8_t>;

void put(Bytes &b, std::size_t v, int width) {
    for (int i = width - 1; i >= 0; i--)
        b.push_back(std::uint8_t(v >> (8 * i)));
}

// A DTLS 1.2 record of the given content type and epoch around body.
Bytes record(std::uint8_t type, std::uint16_t epoch, std::span<const std::uint8_t> body) {
    Bytes r = {type, 0xfe, 0xfd};
    put(r, epoch, 2);
    put(r, 7, 6); // sequence number
    put(r, body.size(), 2);
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

// A handshake message fragment: bytes [offset, offset + fragment.size()) of a message of
// messageLength bytes.
Bytes fragment(std::size_t messageLength, std::size_t offset, std::span<const std::uint8_t> frag) {
    Bytes f = {1}; // client_hello
    put(f, messageLength, 3);
    put(f, 0, 2); // message sequence
    put(f, offset, 3);
    put(f, frag.size(), 3);
    f.insert(f.end(), frag.begin(), frag.end());
    return f;
}

bool framed(const Bytes &b) {
    return WellFramed(b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::span<const std::uint8_t> d(data, size);
    if (WellFramed(d)) {
        if (d.size() < kRecordHeader || d[0] < kFirstDtlsByte || d[0] > kLastDtlsByte)
            std::abort();
        Bytes longer(d.begin(), d.end());
        longer.push_back(0);
        if (framed(longer) || WellFramed(d.first(d.size() - 1)))
            std::abort();
    }
    // Split at a point the last byte picks: once the front is taken, the whole is taken
    // exactly when the rest is.
    std::size_t cut = size ? data[size - 1] % (size + 1) : 0;
    if (cut < size && WellFramed(d.first(cut)) && WellFramed(d) != WellFramed(d.subspan(cut)))
        std::abort();

    // Framed by a correct sender, the input is taken: as the body of an encrypted record,
    // and as one handshake message, whole or as its first fragment, in a plaintext record.
    if (size + kRecordHeader + kHandshakeHeader <= 0xFFFF) {
        if (!framed(record(23, 1, d)) || !framed(record(22, 1, d)))
            std::abort();
        if (!framed(record(22, 0, fragment(size, 0, d))) ||
            !framed(record(22, 0, fragment(size + 1, 0, d))))
            std::abort();
        // A fragment that runs past the end of its message is refused.
        if (framed(record(22, 0, fragment(size, 1, d))))
            std::abort();
    }
    return 0;
}
