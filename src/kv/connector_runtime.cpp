/*
 * Runs one suspended coroutine to completion on a private Asio io_context created with concurrency
 * hint 1. run wraps the handle's resume in an awaitable, spawns it detached, then drives the
 * context on the calling thread until no work remains.
 */
#include "kv/connector_runtime.hpp"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::kv {
namespace asio = boost::asio;

namespace {

asio::awaitable<void> resume_task(std::coroutine_handle<> task) {
    task.resume();
    co_return;
}

}  // namespace

struct ConnectorRuntime::Impl {
    asio::io_context io{1};
};

ConnectorRuntime::ConnectorRuntime() : impl_(std::make_unique<Impl>()) {}

std::expected<ConnectorRuntime, std::string> ConnectorRuntime::create() {
    try {
        return ConnectorRuntime();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}
ConnectorRuntime::~ConnectorRuntime() = default;
ConnectorRuntime::ConnectorRuntime(ConnectorRuntime&&) noexcept = default;
ConnectorRuntime& ConnectorRuntime::operator=(ConnectorRuntime&&) noexcept = default;

void ConnectorRuntime::run(std::coroutine_handle<> task) {
    asio::co_spawn(impl_->io, resume_task(task), asio::detached);
    // A previous run() leaves the context stopped. Without restart, a second block_on would return
    // at once and throw the logic_error.
    impl_->io.restart();
    impl_->io.run();
    if (!task.done()) throw std::logic_error("KV connector task did not complete on its runtime");
}

}  // namespace corvane::kv
