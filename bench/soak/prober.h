#pragma once
// Steady ICMP echo traffic for one pair: requests go out of the pair's first node's
// namespace to the other's tunnel address at a fixed pace, and every answer is entered in
// the ledger.
#include "ledger.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace oxa::soak {

class Prober {
  public:
    using Clock = std::chrono::steady_clock;
    Prober(Ledger &ledger, int pair, Clock::time_point epoch, std::chrono::milliseconds every);
    ~Prober(); // stops and joins
    Prober(const Prober &) = delete;
    Prober &operator=(const Prober &) = delete;

  private:
    void run(std::string ns, std::string addr);

    Ledger &ledger_;
    const int pair_;
    const Clock::time_point epoch_;
    const std::chrono::milliseconds every_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace oxa::soak
