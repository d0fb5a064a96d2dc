/*
 * Keeps at most one link per node name, with every access under mu_. Put files a link first and
 * Attach gives it its session afterwards; until then the link holds its name, but Get does not
 * return it.
 */
#include "relay/server/links.h"

namespace oxa::relay::server {

Links::PutResult Links::Put(const std::shared_ptr<Link> &l) {
    std::lock_guard lk(mu_);
    auto it = byNode_.find(l->node);
    // The size limit applies only to new names, so a full table still lets a user replace their
    // own link.
    if (it == byNode_.end()) {
        if (byNode_.size() >= kMaxLinks)
            return {Outcome::Full, nullptr};
        byNode_.emplace(l->node, l);
        return {Outcome::Added, nullptr};
    }
    if (it->second->user != l->user)
        return {Outcome::Taken, nullptr};
    auto old = std::exchange(it->second, l);
    return {Outcome::Replaced, std::move(old)};
}

void Links::Attach(const std::shared_ptr<Link> &l,
                   const std::function<std::shared_ptr<yamux::Session>()> &start) {
    std::lock_guard lk(mu_);
    l->session = start();
    l->attached = true;
}

bool Links::Remove(const std::shared_ptr<Link> &l) {
    std::lock_guard lk(mu_);
    auto it = byNode_.find(l->node);
    // Compares the link itself, not just its name: a replaced link that ends late must not remove
    // its successor.
    if (it == byNode_.end() || it->second != l)
        return false;
    byNode_.erase(it);
    return true;
}

std::shared_ptr<Link> Links::Get(const std::string &node) const {
    std::lock_guard lk(mu_);
    auto it = byNode_.find(node);
    if (it == byNode_.end() || !it->second->attached)
        return nullptr;
    return it->second;
}

std::vector<std::shared_ptr<Link>> Links::TakeAll() {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<Link>> out;
    for (auto &[_, l] : byNode_)
        out.push_back(std::move(l));
    byNode_.clear();
    return out;
}

std::size_t Links::Size() const {
    std::lock_guard lk(mu_);
    return byNode_.size();
}

} // namespace oxa::relay::server
