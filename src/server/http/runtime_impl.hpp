/*
 * Holds the runtime's state behind Runtime's pointer. It keeps the io_context with its work guard,
 * the blocking and fetch pools, and the worker threads that start fills and shutdown joins. The
 * `stopped` flag blocks any restart.
 */
#pragma once
// Runtime internals for the Asio translation units of this component.
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "server/http/runtime.hpp"

namespace corvane::http {

struct Runtime::Impl {
    Impl(unsigned workers, unsigned blocking, unsigned fetch)
        : io(static_cast<int>(workers)),
          work(io.get_executor()),
          pool(blocking),
          fetch_pool(fetch),
          worker_count(workers) {}

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    boost::asio::thread_pool pool;
    boost::asio::thread_pool fetch_pool;
    std::vector<std::thread> threads;
    unsigned worker_count;
    bool stopped = false;
};

}  // namespace corvane::http
