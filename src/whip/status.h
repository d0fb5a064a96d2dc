#pragma once
// A session's status word: three 4-bit groups (signalling, peer connection, data channel),
// each holding one value at a time. Bits 12-15 stay zero, so the word plus one always fits
// the placeholder port the bind shows for a session without a selected pair.
#include <atomic>
#include <cstdint>

namespace oxa::whip {

class Status {
  public:
    constexpr Status() = default;
    constexpr explicit Status(std::uint16_t word) : word_(word) {}
    constexpr std::uint16_t Word() const { return word_; }
    // The placeholder port: the word plus one (a new session shows 1).
    constexpr std::uint16_t Port() const { return static_cast<std::uint16_t>(word_ + 1); }
    constexpr bool operator==(const Status &) const = default;

  private:
    std::uint16_t word_ = 0;
};

inline constexpr Status StatusSignalStarted{0x001};
inline constexpr Status StatusSignalHandshake{0x002};
inline constexpr Status StatusSignalOpen{0x004};
inline constexpr Status StatusSignalClosed{0x008};
inline constexpr Status StatusPCNew{0x010};
inline constexpr Status StatusPCConnected{0x020};
inline constexpr Status StatusPCClosed{0x040};
inline constexpr Status StatusPCFailed{0x080};
inline constexpr Status StatusDCPending{0x100};
inline constexpr Status StatusDCOpen{0x200};
inline constexpr Status StatusDCClosed{0x400};

// Stores value into its group, keeping the other two, in one atomic read-modify-write so
// that concurrent updates of different groups all remain. Wakes the waiters of
// word.wait(), so that a change of status is an event one can wait on.
void SetStatus(std::atomic<std::uint32_t> &word, Status value);
// The pure step of SetStatus.
std::uint32_t WithStatus(std::uint32_t word, Status value);

} // namespace oxa::whip
