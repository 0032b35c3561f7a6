// POST /v1/audio/transcriptions, OpenAI's form: a multipart body with `file` (PCM16 WAV here),
// `model`, optional `language` (the tokenizer's language token, e.g. "en") and `response_format`
// ("json" or "text"; the subtitle formats are not offered). The audio becomes log-mel features for
// the model's encoder; the decoder starts from Whisper's prompt, <|startoftranscript|>, the
// language, <|transcribe|>, <|notimestamps|>, and decodes greedily, as Whisper's first pass does.
// Audio longer than the encoder's window (30 s for Whisper) is transcribed window after window,
// each window a generation of its own with the same prompt, in order, the texts joined by a space;
// the upload's length is bounded so that the number of windows is.
#include "server/routes/transcriptions.hpp"

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "media/audio_windows.hpp"
#include "media/log_mel.hpp"
#include "server/api/responses.hpp"
#include "server/api/tokenizer.hpp"
#include "server/http/responses.hpp"
#include "server/http/body.hpp"
#include "server/http/multipart.hpp"
#include "server/http/runtime.hpp"
#include "server/routes/generation_support.hpp"

namespace corvane::routes {
namespace {

// The framework's refusal of a body that is not a multipart form at all.
constexpr const char* kNotMultipart = "Invalid `boundary` for `multipart/form-data` request";

// 400 "invalid audio input: {}" with a media failure's text.
template <typename E>
std::unexpected<api::ApiError> invalid_audio(const E& error) {
    return std::unexpected(api::ApiError::bad_request("invalid audio input: " + error.to_string()));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

}  // namespace

std::expected<TranscriptionForm, api::ApiError> read_transcription_form(std::optional<std::string_view> content_type,
                                                                        std::string_view body) {
    auto boundary = http::multipart_boundary(content_type);
    if (!boundary)
        return std::unexpected(api::ApiError::bad_request(std::string("invalid multipart form: ") + kNotMultipart));
    auto fields = http::parse_multipart(body, *boundary);
    if (!fields) return std::unexpected(api::ApiError::bad_request("invalid multipart form: " + fields.error()));
    TranscriptionForm form;
    for (auto& field : *fields) {
        if (!field.name) continue;
        const std::string& name = *field.name;
        if (name == "file") {
            form.file_name = std::move(field.file_name);
            form.file = std::move(field.content);
            continue;
        }
        std::string* target = name == "model"             ? &form.model
                              : name == "response_format" ? &form.response_format
                                                          : nullptr;
        if (name != "model" && name != "language" && name != "response_format") continue;
        if (!is_valid_utf8(field.content))
            return std::unexpected(
                api::ApiError::bad_request(fmt::format("invalid {} field: stream did not contain valid UTF-8", name)));
        if (target)
            *target = std::move(field.content);
        else
            form.language = std::move(field.content);
    }
    return form;
}

std::expected<std::vector<std::uint32_t>, api::ApiError> build_transcription_prompt(
    const text::ModelTokenizer& tokenizer, std::optional<std::string_view> language) {
    std::vector<std::uint32_t> prompt;
    if (auto start = tokenizer.token_to_id("<|startoftranscript|>")) {
        prompt.push_back(*start);
    } else {
        const auto eos = tokenizer.eos_token_ids();
        prompt.push_back(eos.empty() ? 0 : eos.front());
    }
    if (language && !language->empty()) {
        auto id = tokenizer.token_to_id("<|" + ascii_lower(*language) + "|>");
        if (!id)
            return std::unexpected(api::ApiError::bad_request(
                fmt::format("language '{}' is not supported by this model tokenizer", *language)));
        prompt.push_back(*id);
    }
    if (auto id = tokenizer.token_to_id("<|transcribe|>")) prompt.push_back(*id);
    if (auto id = tokenizer.token_to_id("<|notimestamps|>")) prompt.push_back(*id);
    return prompt;
}

std::expected<media::AudioInputSpec, api::ApiError> transcription_audio_spec(
    const std::optional<media::AudioInputSpec>& spec) {
    if (!spec) return std::unexpected(api::ApiError::bad_request("this model does not support audio transcription"));
    return *spec;
}

bool is_mp3_file_name(std::optional<std::string_view> file_name) {
    return file_name && ascii_lower(*file_name).ends_with(".mp3");
}

std::expected<media::AudioFeatureTensor, api::ApiError> audio_input_error(Result<media::AudioFeatureTensor> features) {
    if (!features) return invalid_audio(features.error());
    return std::move(*features);
}

std::string unsupported_response_format_message(std::string_view value) {
    return fmt::format("unsupported response_format '{}'; expected 'json' or 'text'", value);
}

engine::GenerationRequest build_transcription_generation_request(std::vector<std::uint32_t> prompt,
                                                                 std::uint64_t max_output_tokens,
                                                                 const media::AudioInputSpec& spec,
                                                                 std::optional<std::uint64_t> max_context) {
    engine::GenerationRequest request;
    request.prompt = engine::PromptInput::tokens(std::move(prompt));
    auto& o = request.options;
    // The package's own cap on generated tokens bounds the server's.
    o.max_new_tokens = spec.pipeline_count ? std::min(max_output_tokens, *spec.pipeline_count) : max_output_tokens;
    o.temperature = 0.0F;
    o.top_p = 1.0F;
    o.top_k = 0;
    o.min_p = 0.0F;
    o.repetition_penalty = 1.0F;
    o.frequency_penalty = 0.0F;
    o.presence_penalty = 0.0F;
    o.max_context = max_context;
    o.greedy = true;
    o.stop_on_eos = true;
    return request;
}

api::BuiltGeneration build_chat_transcription_request(const api::ChatCompletionRequest& request,
                                                      const text::ModelTokenizer& tokenizer) {
    // Without a language the prompt cannot fail.
    auto prompt = build_transcription_prompt(tokenizer, std::nullopt).value_or(std::vector<std::uint32_t>{});
    api::BuiltGeneration built;
    built.prompt_tokens = prompt.size();
    built.request.prompt = engine::PromptInput::tokens(std::move(prompt));
    built.request.options = api::build_chat_generate_options(request);
    const api::ModelTokenizerApi api_tokenizer(tokenizer);
    api::add_eos_stop_tokens(built.request.options, api_tokenizer);
    return built;
}

std::expected<media::AudioFeatureTensor, api::ApiError> prepare_chat_audio(std::string_view data,
                                                                           std::string_view format,
                                                                           const media::AudioInputSpec& spec) {
    auto bytes = media::decode_input_audio(data, format);
    if (!bytes) return invalid_audio(bytes.error());
    auto mono = media::decode_wav_mono(*bytes);
    if (!mono) return invalid_audio(mono.error());
    // One chat generation hears one window; longer audio would be cut without a word.
    const std::uint64_t window = media::window_samples(spec);
    if (mono->sample_rate != 0 && media::samples_at_16k(*mono) > window)
        return std::unexpected(api::ApiError::bad_request(fmt::format(
            "invalid audio input: audio lasts {:.2f} s, longer than the {:g} s one chat request takes; send longer "
            "audio to /v1/audio/transcriptions",
            static_cast<double>(mono->samples.size()) / mono->sample_rate,
            static_cast<double>(window) / media::kWhisperSampleRate)));
    auto samples = media::audio_samples_16k(std::move(*mono), window);
    if (!samples) return invalid_audio(samples.error());
    return audio_input_error(media::audio_window_features(*samples, spec));
}

std::expected<std::vector<float>, api::ApiError> transcription_samples(std::span<const std::uint8_t> bytes,
                                                                       const media::AudioInputSpec& spec) {
    auto mono = media::decode_wav_mono(bytes);
    if (!mono) return invalid_audio(mono.error());
    auto samples = media::audio_samples_16k(std::move(*mono), media::max_transcription_samples(spec));
    if (!samples) return invalid_audio(samples.error());
    return std::move(*samples);
}

void append_window_text(std::string& text, std::string_view window_text) {
    if (text.empty()) {
        text = window_text;
        return;
    }
    constexpr std::string_view kSpace = " \t\r\n";
    const std::size_t first = window_text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return;  // the window heard nothing
    const std::size_t last = window_text.find_last_not_of(kSpace);
    const std::size_t kept = text.find_last_not_of(kSpace);
    text.resize(kept == std::string::npos ? 0 : kept + 1);
    if (!text.empty()) text += ' ';
    text += window_text.substr(first, last - first + 1);
}

media::ImageInputTensor audio_feature_input(media::AudioFeatureTensor features) {
    media::ImageInputTensor input;
    input.model_input_name = std::move(features.name);
    input.type = ort::TensorElementType::Float32;
    input.declared_shape = features.shape;
    input.shape = std::move(features.shape);
    input.data = std::move(features.data);
    return input;
}

namespace {

struct WindowedTranscription {
    const server::AppState& state;
    const server::LoadedModel& model;
    const media::AudioInputSpec& spec;
    const std::vector<float>& samples;  // 16 kHz
    const std::vector<std::uint32_t>& prompt;
    const server::ClientSignal& client;
};

// The windows sent to the model: those that are not silent, or the first when all are (as audio of
// one window is sent whatever it holds).
std::vector<std::span<const float>> heard_windows(std::span<const float> samples, const media::AudioInputSpec& spec) {
    const auto windows = media::split_audio_windows(samples, media::window_samples(spec));
    std::vector<std::span<const float>> out;
    for (const media::AudioWindow& window : windows) {
        const auto part = samples.subspan(window.begin, window.end - window.begin);
        if (!media::is_silent(part)) out.push_back(part);
    }
    if (out.empty()) out.push_back(samples.subspan(windows.front().begin, windows.front().end - windows.front().begin));
    return out;
}

// One generation per window, each waited for before the next is submitted, so a long upload holds
// one admission permit at a time and other requests are served between its windows. The first
// failure ends the request: a window's refusal as the submission's answer, a failed generation
// (or a client that has gone) as 500 "transcription failed: {}".
core::Async<std::expected<std::string, api::ApiError>> transcribe_windows(const WindowedTranscription& job) {
    using Answer = std::expected<std::string, api::ApiError>;
    std::string text;
    const auto windows = heard_windows(job.samples, job.spec);
    for (const std::span<const float> part : windows) {
        auto extract = [&] { return audio_input_error(media::audio_window_features(part, job.spec)); };
        auto extracting = server::off_io(job.state, std::move(extract));
        auto features = co_await std::move(extracting);
        if (!features) co_return Answer(std::unexpected(std::move(features.error())));
        auto generation = build_transcription_generation_request(job.prompt, job.state.config.max_output_tokens,
                                                                 job.spec, job.model.model_max_context);
        std::vector<media::ImageInputEntry> inputs;
        inputs.push_back(audio_feature_input(std::move(*features)));
        std::vector<media::ImageExpansionSummary> no_summaries;
        auto submit = job.model.driver.submit_pipeline_generate(generation, inputs, no_summaries);
        auto events = co_await std::move(submit);
        if (!events) co_return Answer(std::unexpected(server::submit_error(events.error())));
        server::stop_when_client_gone(job.client, *events);
        auto result = co_await server::collect_generation_output(*events);
        if (!result)
            co_return Answer(std::unexpected(api::ApiError::internal("transcription failed: " + result.error())));
        server::count_prompt_tokens(job.prompt.size());
        append_window_text(text, result->text);
    }
    co_return Answer(std::move(text));
}

core::Async<server::RouteAnswer> transcribe(const server::AppState& state, http::Request& request) {
    using server::RouteAnswer;
    const auto content_type = request.header("content-type");
    if (!http::multipart_boundary(content_type)) co_return RouteAnswer(http::Response::text(400, kNotMultipart));
    auto body = co_await request.read_body();
    // A body that missed its deadline or found no room in the body memory is the transport's answer.
    if (!body && (body.error().status == 408 || body.error().status == 503))
        co_return RouteAnswer(http::body_read_rejection(body.error()).to_response());
    if (!body)
        co_return RouteAnswer(
            std::unexpected(api::ApiError::bad_request("invalid multipart form: " + body.error().reason)));
    CORVANE_CO_TRY(TranscriptionForm form, read_transcription_form(content_type, *body));
    body->clear();

    CORVANE_CO_TRY(const server::ModelHandle model, co_await server::resolve_request_model(state, form.model));

    if (!form.file)
        co_return RouteAnswer(std::unexpected(api::ApiError::bad_request("multipart field 'file' is required")));
    if (form.response_format != "json" && form.response_format != "text")
        co_return RouteAnswer(
            std::unexpected(api::ApiError::bad_request(unsupported_response_format_message(form.response_format))));
    // Refused by name before decoding, so the message says what to send instead.
    if (is_mp3_file_name(form.file_name))
        co_return RouteAnswer(
            std::unexpected(api::ApiError::bad_request("MP3 audio is not supported yet; provide a PCM16 WAV file")));
    CORVANE_CO_TRY(const media::AudioInputSpec spec, transcription_audio_spec(model->audio_input));

    // Decoding and resampling minutes of audio is heavy work: on the blocking pool.
    auto decode = [&] {
        const auto& bytes = *form.file;
        return transcription_samples(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                     spec);
    };
    auto decoding = server::off_io(state, std::move(decode));
    CORVANE_CO_TRY(const std::vector<float> samples, co_await std::move(decoding));
    form.file.reset();
    CORVANE_CO_TRY(const std::vector<std::uint32_t> prompt,
                   build_transcription_prompt(*model->tokenizer, form.language));
    const WindowedTranscription job{state, *model, spec, samples, prompt, request.client};
    auto transcribing = transcribe_windows(job);
    CORVANE_CO_TRY(std::string text, co_await std::move(transcribing));
    if (form.response_format == "text") co_return RouteAnswer(http::Response::text(200, std::move(text)));
    co_return RouteAnswer(http::json_response(api::transcription_json(text)));
}

}  // namespace

core::Async<http::Response> transcriptions_handler(server::AppState state, http::Request& request) {
    auto answer = transcribe(state, request);
    auto response = co_await server::render_answer(answer);
    co_return response;
}

}  // namespace corvane::routes
