#pragma once
#include <filesystem>
#include <string>

namespace corvane::server {

// One configured model: its id, its directory, and whether it loads at start-up.
struct ModelSpec {
    std::string id;
    std::filesystem::path path;
    bool eager = true;

    bool operator==(const ModelSpec&) const = default;
};

}  // namespace corvane::server
