#include "ledger.h"

#include <algorithm>

namespace oxa::soak {

int Ledger::begin(double now, std::string kind, std::string what, const std::vector<int> &hit) {
    const int id = static_cast<int>(events.size());
    events.push_back({std::move(kind), std::move(what), now});
    for (int p : hit) {
        Pair &pr = pairs.at(p);
        if (pr.event >= 0) {
            // Still away after an earlier event: that one never sees this pair back.
            Event &before = events[pr.event];
            --before.pending;
            ++before.superseded;
        }
        pr.event = id;
        pr.restoredAt = kNever;
        ++events[id].pending;
    }
    return id;
}

void Ledger::restore(int event, double now) {
    events.at(event).restored = now;
    for (Pair &pr : pairs)
        if (pr.event == event)
            pr.restoredAt = now;
}

void Ledger::sent(int pair, double now) {
    Pair &pr = pairs.at(pair);
    pr.echoes.push_back({now, kNever, pr.event >= 0});
}

void Ledger::answered(int pair, std::size_t echo, double now) {
    Pair &pr = pairs.at(pair);
    Echo &e = pr.echoes.at(echo);
    if (e.answered != kNever)
        return; // a duplicate
    e.answered = now;
    pr.lastAnswer = now;
    if (pr.event >= 0 && e.sent >= pr.restoredAt) {
        Event &ev = events[pr.event];
        ev.worstBack = std::max(ev.worstBack, now - ev.restored);
        --ev.pending;
        pr.event = -1;
        pr.restoredAt = kNever;
    }
    changed.notify_all();
}

} // namespace oxa::soak
