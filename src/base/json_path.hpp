#pragma once
// The location of a value inside a JSON document, for readers that report where a value failed:
// keys joined by dots and element indexes in brackets ("messages[1].content").
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane {

class JsonPath {
  public:
    void push_key(std::string_view key) { steps_.emplace_back(std::string(key)); }
    void push_index(std::size_t index) { steps_.emplace_back(index); }
    void pop() { steps_.pop_back(); }
    bool empty() const { return steps_.empty(); }

    std::string to_string() const {
        std::string out;
        for (const auto& step : steps_) {
            if (const auto* key = std::get_if<std::string>(&step)) {
                if (!out.empty()) out += '.';
                out += *key;
            } else {
                out += '[' + std::to_string(std::get<std::size_t>(step)) + ']';
            }
        }
        return out;
    }

  private:
    std::vector<std::variant<std::string, std::size_t>> steps_;
};

}  // namespace corvane
