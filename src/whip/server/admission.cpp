/*
 * Grants and takes back places for requests under one mutex. Admit checks the cap over all sources
 * first, then the source's bucket and its own cap; the ticket it returns gives the place back
 * once, through release. A refusal is an empty ticket and leaves the open counts alone.
 */
#include "whip/server/admission.h"

#include <algorithm>

namespace oxa::whip::server {

Admission::Ticket &Admission::Ticket::operator=(Ticket &&o) noexcept {
    if (this != &o) {
        // Gives back the place already held, which would otherwise stay counted for good.
        Release();
        a_ = std::exchange(o.a_, nullptr);
        source_ = std::move(o.source_);
    }
    return *this;
}

void Admission::Ticket::Release() {
    if (auto *a = std::exchange(a_, nullptr))
        a->release(source_);
}

Admission::Ticket Admission::Admit(const std::string &source, Clock::time_point now) {
    std::lock_guard l(mu_);
    if (open_ >= limits_.unidentified)
        return {};
    if (source.empty()) {
        ++open_;
        return Ticket(this, source);
    }
    auto it = sources_.find(source);
    if (it == sources_.end()) {
        if (sources_.size() >= limits_.sources)
            forgetIdle(now);
        if (sources_.size() >= limits_.sources)
            return {}; // every remembered source is busy: a spread flood
        it = sources_.emplace(source, Source{limits_.burst, now, 0}).first;
    }
    Source &s = it->second;
    const double elapsed = std::chrono::duration<double>(now - s.refilled).count();
    // With the default limits, 10 tokens and half a second make 20, and a long pause stops at 64.
    // A now earlier than refilled adds nothing.
    s.tokens = std::min(limits_.burst, s.tokens + std::max(0.0, elapsed) * limits_.perSecond);
    s.refilled = now;
    if (s.tokens < 1 || s.open >= limits_.perSource)
        return {};
    s.tokens -= 1;
    ++s.open;
    ++open_;
    return Ticket(this, source);
}

void Admission::release(const std::string &source) {
    std::lock_guard l(mu_);
    --open_;
    if (source.empty())
        return;
    if (auto it = sources_.find(source); it != sources_.end() && it->second.open > 0)
        --it->second.open;
}

// A source with nothing open whose bucket has filled again is as good as new.
void Admission::forgetIdle(Clock::time_point now) {
    std::erase_if(sources_, [&](const auto &e) {
        const Source &s = e.second;
        const double elapsed = std::chrono::duration<double>(now - s.refilled).count();
        // By default 44 tokens are full again after one second: 44 + 20 reaches 64.
        return s.open == 0 && s.tokens + elapsed * limits_.perSecond >= limits_.burst;
    });
}

std::size_t Admission::Unidentified() const {
    std::lock_guard l(mu_);
    return open_;
}

} // namespace oxa::whip::server
