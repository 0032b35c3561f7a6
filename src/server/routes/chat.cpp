// POST /v1/chat/completions: resolve the model, check the request, build the prompt, submit
// the generation, then answer with one response or an event stream.
#include <algorithm>

#include "base/try.hpp"
#include "media/chat_images.hpp"
#include "media/processor.hpp"
#include "server/http/runtime.hpp"

#include "server/api/answers.hpp"
#include "server/api/checks.hpp"
#include "server/api/options.hpp"
#include "server/api/requests.hpp"
#include "server/api/responses.hpp"
#include "server/api/tokenizer.hpp"
#include "server/http/responses.hpp"
#include "server/routes/generation_routes.hpp"
#include "server/routes/generation_support.hpp"
#include "server/routes/transcriptions.hpp"

namespace corvane::server {
namespace {

api::ApiError image_error(const media::ChatImageError& e) {
    if (e.status == 503) return {e.message, 503, 1};
    return {e.message, static_cast<std::uint16_t>(e.status), std::nullopt};
}

// Fetches the request's image URLs on the runtime's fetch pool (a slow host holds only that pool,
// never the blocking pool every prompt needs), then decodes and prepares the images on the
// blocking pool and expands the prompt's image placeholders in place. The images' decoded size is
// reserved in the server's image memory as each one arrives, and held until the inputs are gone.
core::Async<std::expected<media::ChatImageInputs, api::ApiError>> prepare_route_images(
    const AppState& state, const LoadedModel& model, const std::vector<std::string>& urls, api::BuiltGeneration& built,
    std::uint64_t max_tokens) {
    media::FetchPolicy policy;
    policy.allow_private_addresses = state.config.allow_private_image_urls;
    MemoryReservation memory(state.image_memory.get());
    // The server's runtime, whose workers run this handler: the pools' wake-ups come back to it.
    auto& runtime = state.registry->runtime();
    std::expected<media::ResolvedImages, media::ChatImageError> fetched;
    // Data URIs alone never queue behind other requests' fetches.
    if (std::ranges::any_of(urls, media::is_fetched_image_url)) {
        fetched = co_await runtime.fetching(
            [&] { return media::fetch_chat_images(model.model_max_context, urls, max_tokens, policy, memory); });
        if (!fetched) co_return std::unexpected(image_error(fetched.error()));
    }
    auto* tokens = std::get_if<std::vector<engine::TokenId>>(&built.request.prompt.value);
    std::uint64_t count = built.prompt_tokens;
    auto result = co_await runtime.blocking([&] {
        return media::prepare_chat_images(model.model_max_context, urls, *model.image_processor, tokens, count,
                                          max_tokens, policy, memory, std::move(*fetched));
    });
    if (!result) co_return std::unexpected(image_error(result.error()));
    built.prompt_tokens = count;
    co_return std::move(*result);
}

// The prompt's media, once the prompt is built. An audio part makes the prompt the transcription
// prompt and its features travel with it; image URLs are fetched and prepared. Without images a
// vision model's prompt must not name image tokens itself: typed into a message, they would bind
// to no image features.
core::Async<std::expected<std::optional<media::ChatImageInputs>, api::ApiError>> prepare_media(
    const AppState& state, const LoadedModel& model, const api::ChatCompletionRequest& request,
    const api::MediaInputs& media, api::BuiltGeneration& built) {
    std::optional<media::ChatImageInputs> images;
    // (check_chat_inputs has refused more than one audio part, and audio beside images.)
    if (media.audio.size() == 1) {
        CORVANE_CO_TRY(auto features, routes::prepare_chat_audio(media.audio.front().data, media.audio.front().format,
                                                                 *model.audio_input));
        built = routes::build_chat_transcription_request(request, *model.tokenizer);
        images.emplace();
        images->tensors.push_back(routes::audio_feature_input(std::move(features)));
    }
    if (!media.image_urls.empty()) {
        CORVANE_CO_TRY(images,
                       co_await prepare_route_images(state, model, media.image_urls, built, request.max_tokens));
    } else if (model.image_processor && media.audio.empty()) {
        if (const auto* tokens = std::get_if<std::vector<engine::TokenId>>(&built.request.prompt.value)) {
            if (auto clean = model.image_processor->check_no_image_tokens(*tokens); !clean)
                co_return std::unexpected(api::ApiError::bad_request(clean.error().to_string()));
        }
    }
    co_return std::move(images);
}

core::Async<RouteAnswer> chat_completions(const AppState& state, const std::vector<http::Header>& headers,
                                          const ClientSignal& client, api::ChatCompletionRequest& request) {
    CORVANE_CO_TRY(ModelHandle model, co_await resolve_request_model(state, request.model));
    CORVANE_CO_TRY(api::validate_chat_request(request, state.config.max_output_tokens));
    CORVANE_CO_TRY(std::optional<std::string> session_id, api::parse_session_header(headers));
    const bool has_session = session_id.has_value();
    auto media = api::collect_media_inputs(request);
    const api::ModelInputs inputs{model->is_pipeline, model->image_processor != nullptr,
                                  model->audio_input.has_value()};
    CORVANE_CO_TRY(api::check_chat_inputs(media, inputs, has_session));

    auto identity = chat_identity();
    std::vector<std::string> stop;
    if (request.stream) stop = api::stop_list(request.stop);

    api::ModelTokenizerApi tokenizer(*model->tokenizer);
    const auto* chat_template = model->chat_template.get();
    auto build = [&] { return api::build_chat_generation_request(request, tokenizer, chat_template, has_session); };
    auto building = off_io(state, std::move(build));
    auto built = co_await std::move(building);
    if (!built) co_return RouteAnswer(std::unexpected(prompt_failure(built.error())));
    if (built->request.options.output_constraint) {
        auto check = [&] { return api::check_output_constraint(built->request.options); };
        auto checking = off_io(state, std::move(check));
        CORVANE_CO_TRY(co_await std::move(checking));
    }
    CORVANE_CO_TRY(std::optional<media::ChatImageInputs> images,
                   co_await prepare_media(state, *model, request, media, *built));
    const std::uint64_t prefill = built->prompt_tokens;
    CORVANE_CO_TRY(api::check_context_limit(prefill, request.max_tokens, model->model_max_context));

    std::optional<std::uint64_t> engine_session;
    if (has_session) {
        CORVANE_CO_TRY(engine_session, co_await resolve_session(state, model, *session_id));
    }
    std::vector<media::ImageInputEntry> no_images;
    std::vector<media::ImageExpansionSummary> no_summaries;
    auto submit = model->is_pipeline
                      ? model->driver.submit_pipeline_generate(built->request, images ? images->tensors : no_images,
                                                               images ? images->summaries : no_summaries)
                      : model->driver.submit_generate(engine_session, built->request);
    auto events = co_await std::move(submit);
    if (!events) co_return RouteAnswer(std::unexpected(submit_error(events.error())));
    stop_when_client_gone(client, *events);

    if (request.stream) {
        count_prompt_tokens(prefill);
        auto stream = http::Response::event_stream();
        http::Response response = std::move(stream.first);
        std::optional<std::uint32_t> logprobs;
        // OpenAI's chat API: `logprobs` switches them on, `top_logprobs` (0-20) asks for alternatives.
        if (request.logprobs) logprobs = static_cast<std::uint32_t>(request.top_logprobs.value_or(0));
        api::ChatStreamInputs inputs{std::move(stream.second),
                                     std::move(*events),
                                     {std::move(identity.id), identity.created, request.model},
                                     std::move(stop),
                                     logprobs,
                                     api::chat_tool_mode(request.tools, request.tool_choice, request.messages),
                                     request.json_mode(),
                                     stream_support(model->tokenizer)};
        co_await spawn_chat_stream(inputs);
        co_return RouteAnswer(std::move(response));
    }

    auto result = co_await collect_generation_output(*events);
    count_prompt_tokens(prefill);
    std::optional<std::uint64_t> token_count;
    // The session's length after this turn, reported beside the usage so a client can see how full
    // its session is.
    if (engine_session) {
        CORVANE_CO_TRY(token_count, co_await session_token_count(model, *engine_session));
    }
    CORVANE_CO_TRY(auto answer, api::chat_answer(request, std::move(result), tokenizer));

    api::ChatCompletionResponse body{std::move(identity.id),
                                     identity.created,
                                     request.model,
                                     {std::move(answer.choice)},
                                     api::usage_of(prefill, answer.completion_tokens),
                                     session_id,
                                     token_count};
    co_return RouteAnswer(http::json_response(body.to_json()));
}

}  // namespace

core::Async<http::Response> chat_completions_handler(const AppState& state, http::Request& request) {
    return json_route(state, request, api::records::read_chat_completion_request, chat_completions);
}

}  // namespace corvane::server
