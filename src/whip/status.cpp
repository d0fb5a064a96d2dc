/*
 * Replaces one 4-bit group of a status word, finding the group from the bits the new value sets.
 */
#include "whip/status.h"

namespace oxa::whip {

namespace {
constexpr std::uint32_t kHighBits = 0xF000;
constexpr std::uint32_t groupOf(std::uint16_t v) {
    if (v & 0x00F)
        return 0x00F;
    if (v & 0x0F0)
        return 0x0F0;
    if (v & 0xF00)
        return 0xF00;
    return 0;
}
} // namespace

std::uint32_t WithStatus(std::uint32_t word, Status value) {
    // Word 0x124 with value 0x008 is first masked to 0x120, then becomes 0x128.
    return (word & ~(groupOf(value.Word()) | kHighBits)) | value.Word();
}

void SetStatus(std::atomic<std::uint32_t> &word, Status value) {
    std::uint32_t old = word.load(std::memory_order_relaxed);
    // A failed exchange reloads old, so the retry merges into what another thread stored.
    while (!word.compare_exchange_weak(old, WithStatus(old, value), std::memory_order_acq_rel))
        ;
    word.notify_all(); // for whoever waits on a change of the word
}

} // namespace oxa::whip
