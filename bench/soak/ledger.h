#pragma once
// What the soak's traffic saw: every echo request of every pair, whether it was answered,
// and whether the pair was hit by a fault when it went out; every churn event, and how long
// each pair it hit took to answer again once the fault was over.
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace oxa::soak {

constexpr double kNever = std::numeric_limits<double>::infinity();

struct Echo {
    double sent = 0, answered = kNever; // seconds since the start of the run
    bool fault = false;                 // its pair was in a fault (or not yet back from one)
};

struct Pair {
    int from = 0, to = 0; // node indexes: requests go out of `from`'s namespace
    std::string fromNs, toAddr;
    std::vector<Echo> echoes;
    // The event that last hit this pair, until the first answer to a request sent after
    // the event's fault was over.
    int event = -1;
    double restoredAt = kNever;
    double lastAnswer = kNever;
};

struct Event {
    std::string kind, what;
    double start = 0, restored = kNever;
    int pending = 0;       // pairs hit that have not answered since
    int superseded = 0;    // pairs hit again by a later event before they answered
    double worstBack = -1; // seconds from the restore to the last of its pairs answering
};

class Ledger {
  public:
    // Guards everything below; the probes and the churn take it for each step.
    std::mutex mu;
    std::condition_variable changed; // an answer arrived
    std::vector<Pair> pairs;
    std::vector<Event> events;

    // Under mu. An event begins: the pairs it hits are in a fault from now on.
    int begin(double now, std::string kind, std::string what, const std::vector<int> &hit);
    // Under mu. Its fault is over: the next answer to a request sent from now on is the
    // pair's recovery.
    void restore(int event, double now);
    // Under mu. A probe's request went out, or its answer came.
    void sent(int pair, double now);
    void answered(int pair, std::size_t echo, double now);
};

} // namespace oxa::soak
