#include "server/routes/embeddings.hpp"

#include "base/try.hpp"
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

http::Async<http::Response> embeddings_handler(server::AppState state, http::Request& request) {
    auto body = co_await server::read_json_request(state, request, api::records::read_embedding_request);
    if (!body) co_return std::move(body.error());
    const api::EmbeddingRequest& req = *body;

    auto resolved = co_await server::resolve_request_model(state, req.model);
    if (!resolved) co_return std::move(resolved.error()).into_response();
    const std::shared_ptr<server::LoadedModel> model = std::move(*resolved);

    const EncodeText encode = encoder_of(*model->tokenizer);
    const std::size_t vocab_size = model->tokenizer->tokenizer().vocab_size();
    // Tokenising long inputs is heavy: it runs off the connection threads.
    using Lists = std::expected<std::vector<std::vector<std::uint32_t>>, api::ApiError>;
    auto prepare = [&]() -> Lists {
        CORVANE_TRY(validate_embedding_request(req, encode, vocab_size));
        return embedding_token_lists(req.input, encode);
    };
    auto preparing = server::off_io(state, std::move(prepare));
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::move(prepared.error()).into_response();
    auto* lists = &*prepared;

    http::EmbeddingList answer;
    answer.model = req.model;
    for (const auto& ids : *lists) answer.prompt_tokens += ids.size();
    answer.total_tokens = answer.prompt_tokens;

    // Items go one after another: the next is sent once the previous vector is back.
    const engine::EmbeddingOptions options{std::nullopt, engine::EmbeddingPooling::Mean, false};
    const bool base64 = req.encoding_format == api::EncodingFormat::base64;
    answer.data.reserve(lists->size());
    for (const auto& ids : *lists) {
        auto vector = co_await model->driver.embed(ids, options);
        if (!vector) co_return api::ApiError::internal("embedding failed: " + vector.error().message()).into_response();
        answer.data.push_back(http::encode_embedding(std::move(*vector), base64));
    }
    co_return http::json_response(answer.to_json());
}

}  // namespace corvane::routes
