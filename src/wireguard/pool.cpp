#include "wireguard/pool.h"

namespace oxa::wireguard {

ElementPool::ElementPool() {
    free_.reserve(kPoolElements);
    all_.reserve(kPoolElements);
}
ElementPool::~ElementPool() = default;

Element *ElementPool::takeLocked() {
    if (!free_.empty()) {
        Element *e = free_.back();
        free_.pop_back();
        return e;
    }
    if (all_.size() < kPoolElements) {
        // Default-initialised: the buffer is left untouched, so only the pages that
        // packets actually use become resident.
        all_.push_back(std::unique_ptr<Element>(new Element));
        return all_.back().get();
    }
    return nullptr;
}

Element *ElementPool::Get() {
    std::unique_lock lk(mu_);
    Element *e = nullptr;
    freed_.wait(lk, [&] { return closed_ || (e = takeLocked()) != nullptr; });
    if (!e)
        return nullptr;
    e->state.store(kElementPending, std::memory_order_relaxed);
    return e;
}

Element *ElementPool::TryGet() {
    std::lock_guard lk(mu_);
    Element *e = closed_ ? nullptr : takeLocked();
    if (e)
        e->state.store(kElementPending, std::memory_order_relaxed);
    return e;
}

void ElementPool::Put(Element *e) {
    if (!e)
        return;
    e->keypair.reset();
    e->endpoint.reset();
    e->plain = {};
    e->len = 0;
    {
        std::lock_guard lk(mu_);
        free_.push_back(e);
    }
    freed_.notify_one();
}

void ElementPool::Close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    freed_.notify_all();
}

} // namespace oxa::wireguard
