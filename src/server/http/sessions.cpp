/*
 * Keeps the registry's entries in a hash map behind one mutex, each stamped from a use counter so
 * that insert can evict the least recently stamped entry once the count reaches the bound. Every
 * operation takes the mutex and fails at once while the poisoned flag is set. The global
 * active-session gauge is kept equal to the number of entries, and the destructor subtracts
 * whatever entries remain. Ids come from the OS random source, and listings pass each one through
 * redact_session_id.
 */
#include "server/http/sessions.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "server/core/metrics.hpp"

namespace corvane::http {

struct SessionRegistry::State {
    struct Entry {
        SessionEntry session;
        // Stamp taken from next_stamp at insert or touch; a larger value means more recent use.
        std::uint64_t last_used;
    };
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    std::uint64_t use_counter = 0;
    bool poisoned = false;

    std::uint64_t next_stamp() {
        // Saturates instead of wrapping: past the maximum every stamp is equal, and eviction then
        // takes whichever tied entry min_element meets first.
        if (use_counter < std::numeric_limits<std::uint64_t>::max()) ++use_counter;
        return use_counter;
    }

    ~State() {
        // One saturating decrement per entry still held, so dropping a registry with 3 entries
        // lowers the gauge by 3.
        for (std::size_t i = 0; i < entries.size(); ++i) core::decrement_saturating(core::metrics().sessions_active);
    }
};

namespace {

std::unexpected<Error> poisoned() { return std::unexpected(Error("session registry mutex poisoned")); }

}  // namespace

Result<std::string> generate_session_id() {
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may fill fewer bytes than asked or be interrupted by a signal, so the loop retries
    // until every byte is filled; any other error is returned with the OS message.
    while (got < sizeof bytes) {
        auto n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error(std::strerror(errno)).context("OS CSPRNG failed"));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "sess-";
    for (auto b : bytes) {
        // High nibble first: byte 0xA7 gives "a7".
        id.push_back(kHex[b >> 4]);
        id.push_back(kHex[b & 15]);
    }
    return id;
}

std::string redact_session_id(std::string_view id) {
    if (id.size() >= 5 && id.starts_with("sess-")) {
        std::string out = "sess-";
        // Keeps at most 8 characters after the prefix: "sess-0123456789ab" gives "sess-01234567…",
        // and a bare "sess-" gives "sess-…".
        out.append(id.substr(5, std::min<std::size_t>(8, id.size() - 5)));
        out.append("\u2026");
        return out;
    }
    return "[redacted]";
}

SessionRegistry::SessionRegistry(std::size_t max_sessions)
    : state_(std::make_shared<State>()), max_sessions_(max_sessions) {}

Result<std::optional<SessionEntry>> SessionRegistry::insert(const std::string& id, SessionEntry entry) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.poisoned) return poisoned();
    std::optional<SessionEntry> evicted;
    auto before = s.entries.size();
    // Evicts only when at or over the bound and something is held, so with a bound of 0 an empty
    // registry still takes one entry.
    if (before >= max_sessions_ && before > 0) {
        auto oldest = std::min_element(s.entries.begin(), s.entries.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
        });
        evicted = std::move(oldest->second.session);
        s.entries.erase(oldest);
        core::decrement_saturating(core::metrics().sessions_active);
        // The gauge follows the entry count; the entry that takes the place is added below.
        before = s.entries.size();
    }
    auto stamp = s.next_stamp();
    s.entries.insert_or_assign(id, State::Entry{std::move(entry), stamp});
    // insert_or_assign on an id already present replaces its entry and restamps it without growing
    // the map, so the gauge rises only for a new id; after an eviction, `before` is the reduced
    // count, so the new entry is counted.
    if (s.entries.size() > before) core::metrics().sessions_active.fetch_add(1);
    return evicted;
}

Result<std::optional<SessionEntry>> SessionRegistry::touch(const std::string& id) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.poisoned) return poisoned();
    auto it = s.entries.find(id);
    if (it == s.entries.end()) return std::optional<SessionEntry>();
    // Only touch and insert refresh a stamp; the entry returned is a copy, so later changes in the
    // registry do not show in it.
    it->second.last_used = s.next_stamp();
    return std::optional<SessionEntry>(it->second.session);
}

Result<std::optional<SessionEntry>> SessionRegistry::remove(const std::string& id) {
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (s.poisoned) return poisoned();
    auto it = s.entries.find(id);
    if (it == s.entries.end()) return std::optional<SessionEntry>();
    auto removed = std::move(it->second.session);
    s.entries.erase(it);
    core::decrement_saturating(core::metrics().sessions_active);
    return std::optional<SessionEntry>(std::move(removed));
}

Result<std::vector<std::string>> SessionRegistry::list_redacted() const {
    std::lock_guard lock(state_->mutex);
    const auto& s = *state_;
    if (s.poisoned) return poisoned();
    std::vector<std::string> out;
    out.reserve(s.entries.size());
    for (const auto& [id, entry] : s.entries) out.push_back(redact_session_id(id));
    // Sorting makes the listing independent of hash-map iteration order.
    std::sort(out.begin(), out.end());
    return out;
}

void SessionRegistry::poison_for_test() {
    std::lock_guard lock(state_->mutex);
    state_->poisoned = true;
}

}  // namespace corvane::http
