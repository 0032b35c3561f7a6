#pragma once
// The server's settings, as the command line gives them to the routes and the model hosting.
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::core {

struct ServerConfig {
    std::optional<std::uint64_t> max_loaded_models;
    std::string node_id;
    std::uint64_t max_output_tokens = 4096;
    std::uint64_t max_sessions = 256;
    std::uint64_t max_queue_depth = 256;
    std::uint64_t admission_window_us = 3000;
    bool enable_debug_endpoints = false;
    bool enable_admin_endpoints = false;
    // image_url fetches may reach non-public addresses.
    bool allow_private_image_urls = false;
    // Bytes of decoded pixels that the chat images in flight may hold together (the serve command
    // gives four times its body memory).
    std::uint64_t image_memory = 1024ULL * 1024 * 1024;
};

}  // namespace corvane::core
