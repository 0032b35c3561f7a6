#include "server/routes/embeddings.hpp"

#include "base/try.hpp"
#include "server/api/checks.hpp"
#include "server/api/responses.hpp"
#include "server/http/responses.hpp"
#include "server/routes/common.hpp"
#include "server/routes/generation_support.hpp"
#include "text/tokenizer/model_tokenizer.hpp"

namespace corvane::routes {
namespace {

EncodeText encoder_of(const text::ModelTokenizer& tokenizer) {
    return [&tokenizer](std::string_view text) -> std::expected<std::vector<std::uint32_t>, std::string> {
        auto ids = tokenizer.encode(text);
        if (!ids) return std::unexpected(ids.error().message);
        return std::move(*ids);
    };
}

}  // namespace

namespace {

core::Async<server::RouteAnswer> embeddings(const server::AppState& state, const std::vector<http::Header>&,
                                            api::EmbeddingRequest& req) {
    CORVANE_CO_TRY(const server::ModelHandle model, co_await server::resolve_request_model(state, req.model));

    const EncodeText encode = encoder_of(*model->tokenizer);
    const std::size_t vocab_size = model->tokenizer->tokenizer().vocab_size();
    // Tokenising long inputs is heavy: it runs off the connection threads.
    using Lists = std::expected<std::vector<std::vector<std::uint32_t>>, api::ApiError>;
    auto prepare = [&]() -> Lists {
        CORVANE_TRY(validate_embedding_request(req, encode, vocab_size));
        auto lists = CORVANE_TRY(embedding_token_lists(req.input, encode));
        CORVANE_TRY(check_embedding_context(lists, model->model_max_context));
        return lists;
    };
    auto preparing = server::off_io(state, std::move(prepare));
    CORVANE_CO_TRY(const auto lists, co_await std::move(preparing));

    api::EmbeddingList answer;
    answer.model = req.model;
    for (const auto& ids : lists) answer.prompt_tokens += ids.size();
    answer.total_tokens = answer.prompt_tokens;

    // Items go one after another: the next is sent once the previous vector is back.
    // Mean pooling over the tokens, unnormalised. With encoding_format "base64" each vector is sent as
    // the base64 of its little-endian float32 bytes, as OpenAI's embeddings API defines it.
    const engine::EmbeddingOptions options{std::nullopt, engine::EmbeddingPooling::Mean, false};
    const bool base64 = req.encoding_format == api::EncodingFormat::base64;
    answer.data.reserve(lists.size());
    for (const auto& ids : lists) {
        auto vector = co_await model->driver.embed(ids, options);
        if (!vector) {
            // The outer message, unless the whole chain shows the model's context was exceeded.
            const std::string chain = vector.error().to_string();
            std::string noted = api::with_context_note(chain);
            const bool context = noted != chain || chain.find("context length exceeded") != std::string::npos;
            co_return server::RouteAnswer(std::unexpected(api::ApiError::internal(
                "embedding failed: " + (context ? std::move(noted) : vector.error().message()))));
        }
        answer.data.push_back(api::encode_embedding(std::move(*vector), base64));
    }
    co_return server::RouteAnswer(http::json_response(answer.to_json()));
}

}  // namespace

core::Async<http::Response> embeddings_handler(server::AppState state, http::Request& request) {
    auto route = server::json_route(state, request, api::records::read_embedding_request, embeddings);
    auto response = co_await std::move(route);
    co_return response;
}

}  // namespace corvane::routes
