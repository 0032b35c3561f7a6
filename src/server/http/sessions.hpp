#pragma once
// Persistent sessions by external id (the X-Session-Id value), each bound to the model whose
// engine holds it, bounded with least-recently-used eviction. Ids act as bearer tokens:
// listings show only redacted forms.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane::http {

// "sess-" followed by 32 lowercase hex digits from the OS random source.
Result<std::string> generate_session_id();

// "sess-" plus at most 8 following bytes and "…", or "[redacted]".
std::string redact_session_id(std::string_view id);

// The model whose engine holds a session: its id, and the loaded instance (which expires when
// the model is unloaded, taking the engine session with it).
struct SessionOwner {
    std::string model;
    std::weak_ptr<const void> instance;
};

struct SessionEntry {
    SessionEntry() = default;
    // An engine session id alone names no owner: no model can use or close it.
    SessionEntry(std::uint64_t engine_session, SessionOwner session_owner = {})  // NOLINT: converting on purpose
        : engine_session_id(engine_session), owner(std::move(session_owner)) {}

    std::uint64_t engine_session_id = 0;
    SessionOwner owner;
};

class SessionRegistry {
  public:
    explicit SessionRegistry(std::size_t max_sessions);

    // Registers `id`; returns the entry evicted to make room, if any.
    Result<std::optional<SessionEntry>> insert(const std::string& id, SessionEntry entry);
    // Marks `id` used now and returns its entry, if registered.
    Result<std::optional<SessionEntry>> touch(const std::string& id);
    Result<std::optional<SessionEntry>> remove(const std::string& id);
    // Redacted forms of every registered id, in ascending byte order.
    Result<std::vector<std::string>> list_redacted() const;

    std::size_t max_sessions() const { return max_sessions_; }

    // Marks the registry unusable, as after an operation aborted half-way. For tests.
    void poison_for_test();

  private:
    struct State;
    std::shared_ptr<State> state_;
    std::size_t max_sessions_;
};

}  // namespace corvane::http
