/*
 * Binds a builtin's call arguments the way Python does. get() takes position `index` when that
 * many positional arguments were given, otherwise it removes the keyword entry of the same name,
 * and it records the highest index asked for. After the last get(), done() rejects surplus
 * positionals or any keyword left over. done_with_rest() rejects only leftover keywords, for
 * builtins that read extra positionals through rest().
 */
#pragma once
// Binding of call arguments to a builtin's named parameters, as Python binds them.
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "text/template/value.hpp"

namespace corvane::text::jinja {

class ArgReader {
  public:
    ArgReader(CallArgs& args, std::string_view function) : args_(args), function_(function) {}

    // Parameter number `index` (0-based, after the input value) called `name`.
    std::optional<Value> get(std::size_t index, std::string_view name) {
        // Counted even when the argument is absent, so done() allows up to index+1 positionals.
        // For example, get(0, …) and get(1, …) with three positionals given makes done() fail with
        // "at most 2".
        used_ = std::max(used_, index + 1);
        std::optional<Value> found;
        if (index < args_.positional.size()) {
            found.emplace(args_.positional[index]);
            return found;
        }
        for (auto it = args_.keyword.begin(); it != args_.keyword.end(); ++it) {
            if (it->first == name) {
                // A keyword hit is moved out and erased so done() can tell consumed keywords from
                // unexpected ones. A positional hit returns early and leaves a keyword of the same
                // name in place, so giving both makes done() report that keyword.
                found.emplace(std::move(it->second));
                args_.keyword.erase(it);
                break;
            }
        }
        return found;
    }
    Value get_or(std::size_t index, std::string_view name, Value fallback) {
        if (auto v = get(index, name)) fallback = std::move(*v);
        return fallback;
    }
    // Positional arguments past the named parameters.
    std::span<const Value> rest(std::size_t from) const {
        if (from >= args_.positional.size()) return {};
        return std::span<const Value>(args_.positional).subspan(from);
    }
    // Fails when arguments are left over.
    Expected<void> done() const {
        if (args_.positional.size() > used_)
            return error(ErrorKind::TooManyArguments,
                         fmt::format("{}() takes at most {} positional argument(s) ({} given)", function_, used_,
                                     args_.positional.size()));
        if (!args_.keyword.empty())
            return error(ErrorKind::TooManyArguments, fmt::format("{}() got an unexpected keyword argument '{}'",
                                                                  function_, args_.keyword.front().first));
        return {};
    }
    Expected<void> done_with_rest() const {
        if (!args_.keyword.empty())
            return error(ErrorKind::TooManyArguments, fmt::format("{}() got an unexpected keyword argument '{}'",
                                                                  function_, args_.keyword.front().first));
        return {};
    }

  private:
    CallArgs& args_;
    std::string_view function_;
    std::size_t used_ = 0;
};

// Methods of str, dict and list values (str.strip, dict.items …).
bool has_method(const Value& self, std::string_view name);
Expected<Value> call_method(const Value& self, std::string_view name, CallArgs& args);
// Python str.splitlines(keepends=False).
std::vector<std::string> split_lines(std::string_view s, bool keepends);

}  // namespace corvane::text::jinja
