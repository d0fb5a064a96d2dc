#include "wireguard/pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace oxa::wireguard {
namespace {

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Elements start at one of this many cache-line offsets into their first page, in turn:
// were they all page-aligned, the fields and packet heads of every element would share the
// same few cache sets. The largest offset still leaves the first page room for a packet of
// a common MTU.
constexpr std::size_t kCacheLine = 64;
constexpr std::size_t kColours = 16;

// Each element is a mapping of its own, so that unmapping it gives its memory back at once
// (a heap would keep it for later), its fields in its first page.
std::size_t mappingSize() {
    const std::size_t bytes = sizeof(Element) + (kColours - 1) * kCacheLine;
    return (bytes + pageSize() - 1) / pageSize() * pageSize();
}

uint8_t *mappingOf(const Element *e) {
    return reinterpret_cast<uint8_t *>(reinterpret_cast<std::uintptr_t>(e) & ~(pageSize() - 1));
}

Element *mapElement(std::size_t colour) {
    void *p =
        ::mmap(nullptr, mappingSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    // Default-initialised: the buffer is left untouched, so only the pages that packets
    // actually use become resident.
    return new (static_cast<uint8_t *>(p) + colour % kColours * kCacheLine) Element;
}

void unmapElement(Element *e) {
    uint8_t *base = mappingOf(e);
    e->~Element();
    ::munmap(base, mappingSize());
}

// Everything past the element's first page.
void releaseTail(Element *e) {
    ::madvise(mappingOf(e) + pageSize(), mappingSize() - pageSize(), MADV_DONTNEED);
}

} // namespace

ElementPool::ElementPool() {
    free_.reserve(kPoolElements);
    all_.reserve(kPoolElements);
}

ElementPool::~ElementPool() {
    for (auto *e : all_)
        unmapElement(e);
}

void ElementPool::OnActive(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    onActive_ = std::move(fn);
}

bool ElementPool::markUsedLocked() {
    used_ = true;
    if (trimAt_)
        return false;
    trimAt_ = Time::min(); // the next Trim starts the first interval
    return true;
}

void ElementPool::active() {
    std::function<void()> fn;
    {
        std::lock_guard lk(mu_);
        fn = onActive_;
    }
    if (fn)
        fn();
}

Element *ElementPool::takeLocked() {
    Element *e = nullptr;
    if (!free_.empty()) {
        e = free_.back();
        free_.pop_back();
        lowFree_ = std::min(lowFree_, free_.size());
    } else if (all_.size() < kPoolElements) {
        // A failed mapping counts as an exhausted pool: the caller waits for a Put.
        if (!(e = mapElement(all_.size())))
            return nullptr;
        all_.push_back(e);
    } else {
        return nullptr;
    }
    e->tailReleased = false;
    e->state.store(kElementPending, std::memory_order_relaxed);
    return e;
}

Element *ElementPool::Get() {
    Element *e = nullptr;
    bool wake;
    {
        std::unique_lock lk(mu_);
        freed_.wait(lk, [&] { return closed_ || (e = takeLocked()) != nullptr; });
        if (!e)
            return nullptr;
        wake = markUsedLocked();
    }
    if (wake)
        active();
    return e;
}

Element *ElementPool::TryGet() {
    Element *e;
    bool wake = false;
    {
        std::lock_guard lk(mu_);
        e = closed_ ? nullptr : takeLocked();
        if (e)
            wake = markUsedLocked();
    }
    if (wake)
        active();
    return e;
}

void ElementPool::Put(Element *e) {
    if (!e)
        return;
    e->keypair.reset();
    e->endpoint.reset();
    e->plain = {};
    e->len = 0;
    bool wake;
    {
        std::lock_guard lk(mu_);
        free_.push_back(e);
        wake = markUsedLocked();
    }
    freed_.notify_one();
    if (wake)
        active();
}

void ElementPool::Touch() {
    bool wake;
    {
        std::lock_guard lk(mu_);
        wake = markUsedLocked();
    }
    if (wake)
        active();
}

void ElementPool::Close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    freed_.notify_all();
}

PoolTrim ElementPool::Trim(Time now) {
    PoolTrim out;
    std::vector<Element *> unmap, shrink;
    bool quiet;
    {
        std::lock_guard lk(mu_);
        if (!trimAt_)
            return out;
        if (*trimAt_ == Time::min()) {
            trimAt_ = now + kPoolTrimInterval;
            used_ = false;
            lowFree_ = free_.size();
        }
        if (now < *trimAt_) {
            out.next = trimAt_;
            return out;
        }
        quiet = !used_;
        out.ended = true;
        // The bottom lowFree_ elements of the stack stayed free through the interval: the
        // oldest of them are unmapped while more than the low-water mark exist, the others
        // lose their tails. Those leave the stack while the system calls run, so that no
        // one writes into a page being given back.
        const std::size_t excess =
            all_.size() > kPoolKeepElements ? all_.size() - kPoolKeepElements : 0;
        const auto first = free_.begin() + static_cast<std::ptrdiff_t>(std::min(lowFree_, excess));
        const auto idleEnd = free_.begin() + static_cast<std::ptrdiff_t>(lowFree_);
        const auto tailed =
            std::stable_partition(first, idleEnd, [](Element *e) { return e->tailReleased; });
        shrink.assign(tailed, idleEnd);
        free_.erase(tailed, idleEnd);
        unmap.assign(free_.begin(), first);
        free_.erase(free_.begin(), first);
        std::sort(unmap.begin(), unmap.end());
        std::erase_if(
            all_, [&](Element *e) { return std::binary_search(unmap.begin(), unmap.end(), e); });
        used_ = false;
        lowFree_ = free_.size();
    }
    for (auto *e : unmap)
        unmapElement(e);
    for (auto *e : shrink) {
        releaseTail(e);
        e->tailReleased = true;
    }
    {
        std::lock_guard lk(mu_);
        // Back at the bottom, where they were: the coldest elements go out last.
        free_.insert(free_.begin(), shrink.begin(), shrink.end());
        lowFree_ += shrink.size();
        if (quiet && !used_)
            trimAt_.reset();
        else
            trimAt_ = now + kPoolTrimInterval;
        out.next = trimAt_;
    }
    if (!shrink.empty())
        freed_.notify_all();
    out.unmapped = unmap.size();
    out.shrunk = shrink.size();
    return out;
}

std::size_t ElementPool::ResidentBytes() const {
    const std::size_t pages = mappingSize() / pageSize();
    std::vector<unsigned char> vec(pages);
    std::size_t resident = 0;
    std::lock_guard lk(mu_);
    for (auto *e : all_) {
        if (::mincore(mappingOf(e), mappingSize(), vec.data()) != 0)
            continue;
        for (auto v : vec)
            resident += (v & 1) ? pageSize() : 0;
    }
    return resident;
}

void ElementPool::Shrink(Element *e) {
    releaseTail(e);
}

bool ElementPool::Spills(const Element *e, std::size_t used) {
    return e->buf.data() + used > mappingOf(e) + pageSize();
}

} // namespace oxa::wireguard
