#pragma once
// A private single-threaded executor that runs KV connector tasks to completion on the calling
// thread. Call it from plain threads only, never from inside a task it runs.
#include <expected>
#include <memory>
#include <string>

#include "kv/task.hpp"

namespace corvane::kv {

class ConnectorRuntime {
  public:
    // Throws std::system_error when the executor cannot be set up; create() reports it as text.
    ConnectorRuntime();
    static std::expected<ConnectorRuntime, std::string> create();
    ~ConnectorRuntime();
    ConnectorRuntime(ConnectorRuntime&&) noexcept;
    ConnectorRuntime& operator=(ConnectorRuntime&&) noexcept;

    // Runs the task until it completes and returns its result (rethrowing what escaped it).
    template <typename T>
    T block_on(KvTask<T> task) {
        run(task.handle());
        return task.take();
    }

  private:
    // Throws std::logic_error when the task is left suspended with nothing more to run.
    void run(std::coroutine_handle<> task);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::kv
