#pragma once
// POST /v1/audio/transcriptions: a WAV upload in a multipart form, turned into log-mel features
// for the model's audio input and a short transcription prompt of special tokens.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/request.hpp"
#include "media/audio.hpp"
#include "media/chat_images.hpp"
#include "server/api/error.hpp"
#include "server/api/options.hpp"
#include "server/api/requests.hpp"
#include "server/hosting/app_state.hpp"
#include "server/core/async.hpp"
#include "server/http/message.hpp"
#include "text/tokenizer/model_tokenizer.hpp"

namespace corvane::routes {

// The fields the route reads; a later field of the same name replaces an earlier one.
struct TranscriptionForm {
    std::optional<std::string> file_name;
    std::optional<std::string> file;  // the upload's bytes
    std::string model;
    std::optional<std::string> language;
    std::string response_format = "json";
};

// The form from a request's Content-Type and body: 400 with the route's messages.
std::expected<TranscriptionForm, api::ApiError> read_transcription_form(std::optional<std::string_view> content_type,
                                                                        std::string_view body);

// "<|startoftranscript|>" (else the first end-of-sequence id, else 0), the language token, then
// "<|transcribe|>" and "<|notimestamps|>" when the vocabulary has them.
std::expected<std::vector<std::uint32_t>, api::ApiError> build_transcription_prompt(
    const text::ModelTokenizer& tokenizer, std::optional<std::string_view> language);

std::expected<media::AudioInputSpec, api::ApiError> transcription_audio_spec(
    const std::optional<media::AudioInputSpec>& spec);

bool is_mp3_file_name(std::optional<std::string_view> file_name);

// A feature failure as 400 "invalid audio input: {}".
std::expected<media::AudioFeatureTensor, api::ApiError> audio_input_error(Result<media::AudioFeatureTensor> features);

std::string unsupported_response_format_message(std::string_view value);

// Greedy, end-of-sequence stop, at most `max_output_tokens` lowered to the audio input's limit.
engine::GenerationRequest build_transcription_generation_request(std::vector<std::uint32_t> prompt,
                                                                 std::uint64_t max_output_tokens,
                                                                 const media::AudioInputSpec& spec,
                                                                 std::optional<std::uint64_t> max_context);

// The generation of a chat request with an audio part: the transcription prompt without a language,
// the chat request's options and the tokenizer's stop tokens.
api::BuiltGeneration build_chat_transcription_request(const api::ChatCompletionRequest& request,
                                                      const text::ModelTokenizer& tokenizer);

// A chat request's `input_audio` part as the model's features: 400 "invalid audio input: {}",
// also for audio longer than the one window a chat generation hears (the message names it).
std::expected<media::AudioFeatureTensor, api::ApiError> prepare_chat_audio(std::string_view data,
                                                                           std::string_view format,
                                                                           const media::AudioInputSpec& spec);

// An upload's samples at 16 kHz, at most media::max_transcription_samples of them: 400 "invalid
// audio input: {}".
std::expected<std::vector<float>, api::ApiError> transcription_samples(std::span<const std::uint8_t> bytes,
                                                                       const media::AudioInputSpec& spec);

// Appends the text of the next window: the first as it is, each later one trimmed and after one
// space; a window that heard nothing adds nothing.
void append_window_text(std::string& text, std::string_view window_text);

// The features as the one Float32 tensor of a pipeline generation's media inputs.
media::ImageInputTensor audio_feature_input(media::AudioFeatureTensor features);

core::Async<http::Response> transcriptions_handler(server::AppState state, http::Request& request);

}  // namespace corvane::routes
