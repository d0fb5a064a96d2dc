#include "base/task.h"

#include <thread>

namespace oxa::base {

struct TaskGroup::State {
    std::mutex mu; // guards running
    std::condition_variable cv;
    std::size_t running = 0;
    std::size_t limit;
};

namespace {

// The thread keeps the state alive, so a group (or the process-wide count) may be gone
// the moment the last task reports it has finished.
void start(std::shared_ptr<TaskGroup::State> s, std::function<void()> fn) {
    std::thread([s = std::move(s), fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr; // captures die before the task counts as finished
        std::lock_guard lock(s->mu);
        if (--s->running == 0)
            s->cv.notify_all();
    }).detach();
}

std::shared_ptr<TaskGroup::State> processTasksPtr() {
    // Never destroyed: tasks may still finish while static destructors run.
    static auto *s = new std::shared_ptr<TaskGroup::State>(std::make_shared<TaskGroup::State>());
    return *s;
}

} // namespace

void Go(std::function<void()> fn) {
    auto s = processTasksPtr();
    {
        std::lock_guard lock(s->mu);
        ++s->running;
    }
    start(std::move(s), std::move(fn));
}

std::size_t RunningTasks() {
    auto s = processTasksPtr();
    std::lock_guard lock(s->mu);
    return s->running;
}

TaskGroup::TaskGroup(std::size_t limit) : s_(std::make_shared<State>()) {
    s_->limit = limit;
}

void TaskGroup::Go(std::function<void()> fn) {
    {
        std::lock_guard lock(s_->mu);
        ++s_->running;
    }
    start(s_, std::move(fn));
}

bool TaskGroup::TryGo(std::function<void()> fn) {
    {
        std::lock_guard lock(s_->mu);
        if (s_->running >= s_->limit)
            return false;
        ++s_->running;
    }
    start(s_, std::move(fn));
    return true;
}

void TaskGroup::Wait() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->running == 0; });
}

std::size_t TaskGroup::Running() const {
    std::lock_guard lock(s_->mu);
    return s_->running;
}

} // namespace oxa::base
