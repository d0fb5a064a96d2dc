#pragma once
// Tasks are threads. Go starts a detached task counted process-wide; a TaskGroup starts
// tasks and waits for all of them, and its destructor waits too, so a group's tasks never
// outlive the object that owns the group.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

namespace oxa::base {

// Starts fn on its own thread. An exception escaping fn ends the process.
void Go(std::function<void()> fn);
// Tasks started by Go that have not finished yet.
std::size_t RunningTasks();

class TaskGroup {
  public:
    // limit: most tasks running at once; TryGo refuses past it.
    explicit TaskGroup(std::size_t limit = std::numeric_limits<std::size_t>::max());
    ~TaskGroup() { Wait(); }
    TaskGroup(const TaskGroup &) = delete;
    TaskGroup &operator=(const TaskGroup &) = delete;

    // Starts fn as a task of the group, even past the limit.
    void Go(std::function<void()> fn);
    // Starts fn unless the limit is reached; false then.
    bool TryGo(std::function<void()> fn);
    // Blocks until every task of the group has finished, including tasks started while
    // waiting.
    void Wait();
    std::size_t Running() const;

    struct State;

  private:
    std::shared_ptr<State> s_;
};

} // namespace oxa::base
