#pragma once
// One loaded model as the routes see it: its driver handle and what prompt building needs.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "engine/engine_config.hpp"
#include "engine/entry/fim.hpp"
#include "media/audio.hpp"
#include "server/driver/engine_driver.hpp"
#include "server/hosting/model_spec.hpp"
#include "text/template/chat_template.hpp"
#include "text/tokenizer/model_tokenizer.hpp"

namespace corvane::media {
struct ImageProcessor;
}

namespace corvane::server {

// What loading reads of the server configuration.
struct LoadSettings {
    engine::EngineConfig engine_config;
    std::size_t max_queue_depth = 256;
};

struct LoadedModel {
    // Reads the directory, loads the engine and starts its driver thread (4 batch rows).
    static Result<std::shared_ptr<LoadedModel>> load(const ModelSpec& spec, const LoadSettings& settings);

    LoadedModel(std::string id, EngineDriver driver, std::shared_ptr<const text::ModelTokenizer> tokenizer,
                std::shared_ptr<const text::ChatTemplate> chat_template, std::optional<std::uint64_t> model_max_context,
                std::optional<engine::FimTokens> fim_tokens, bool is_pipeline);

    std::string id;
    EngineDriver driver;
    std::shared_ptr<const text::ModelTokenizer> tokenizer;
    std::shared_ptr<const text::ChatTemplate> chat_template;  // null: the directory declares none
    std::optional<std::uint64_t> model_max_context;
    std::optional<engine::FimTokens> fim_tokens;
    bool is_pipeline = false;
    // The log-mel input of a speech pipeline; none for every other model.
    std::optional<media::AudioInputSpec> audio_input;
    // A vision pipeline's image input binding; null for every other model.
    std::shared_ptr<const media::ImageProcessor> image_processor;
    // Milliseconds since the Unix epoch: the load time, then the time of each lookup.
    std::atomic<std::uint64_t> last_request_ms{0};
};

// chat_template.jinja is a file, or tokenizer_config.json holds a `chat_template` string. An
// unreadable or malformed config, or a template of another shape, means none.
bool declares_chat_template(const std::filesystem::path& dir);

// The metadata document's model.max_sequence_length: none without a file, a `model` section or
// the value; an unreadable file fails with "failed to load {path}".
Result<std::optional<std::uint64_t>> load_model_max_context(const std::optional<std::filesystem::path>& metadata_file);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t unix_millis_now();

}  // namespace corvane::server
