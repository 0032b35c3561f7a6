/*
 * Tests how embedding requests are checked and turned into token lists, using an encoder that
 * gives each byte its own token id and refuses any text containing "!". The refused cases fix
 * which error is reported when a request has several faults. They also show that a vocabulary
 * size, when given, applies only to token ids the caller supplies. The conversion tests show one
 * list per input item in input order, and that an encoding failure there is reported as an
 * internal error rather than a bad request.
 */
#include <gtest/gtest.h>

#include "server/routes/embeddings.hpp"

namespace corvane::routes {
namespace {

// One token per byte; "!" cannot be encoded.
std::expected<std::vector<std::uint32_t>, std::string> byte_encoder(std::string_view text) {
    // Failing on one marked character lets a case put an encode error before or after an empty
    // item and see which of the two is reported.
    if (text.find('!') != std::string_view::npos) return std::unexpected(std::string("unencodable '!'"));
    return std::vector<std::uint32_t>(text.begin(), text.end());
}

// Every other request field keeps its default, so only the input and the dimensions can affect the
// checks.
api::EmbeddingRequest request_of(api::EmbeddingInput input, std::optional<std::uint64_t> dimensions = std::nullopt) {
    api::EmbeddingRequest r;
    r.input = std::move(input);
    r.dimensions = dimensions;
    return r;
}

using Lists = std::vector<std::vector<std::uint32_t>>;
using Texts = std::vector<std::string>;

TEST(EmbeddingRequestChecks, FirstFailureWins) {
    // Each request is paired with the exact bad-request message it must produce. A zero dimensions
    // on an empty string reports dimensions, so that check comes before the token count.
    // {"ok","","x!"} and {"ok","x!",""} differ only in order, which shows that items are checked
    // in sequence and the first failing item decides.
    const std::pair<api::EmbeddingRequest, std::string> refused[] = {
        {request_of(std::string(""), 0), "dimensions must be greater than zero"},
        {request_of(std::string("")), "embedding input must contain at least one token"},
        {request_of(std::string("hi!")), "input tokenization failed: unencodable '!'"},
        {request_of(Texts{}), "embedding input array must not be empty"},
        {request_of(Texts{"ok", "", "x!"}), "embedding input must contain at least one token"},
        {request_of(Texts{"ok", "x!", ""}), "input tokenization failed: unencodable '!'"},
        {request_of(Lists{}), "embedding input array must not be empty"},
        {request_of(Lists{{1, 2}, {}}), "embedding input must contain at least one token"},
    };
    const EncodeText encode = byte_encoder;
    for (const auto& [request, message] : refused) {
        auto checked = validate_embedding_request(request, encode);
        ASSERT_FALSE(checked) << message;
        EXPECT_EQ(checked.error(), api::ApiError::bad_request(message));
    }
    EXPECT_TRUE(validate_embedding_request(request_of(std::string("a"), 3), encode));
    EXPECT_TRUE(validate_embedding_request(request_of(Texts{"a", "bc"}), encode));
    // With no vocabulary size passed, any token id is accepted, even one far beyond the encoder's
    // byte range.
    EXPECT_TRUE(validate_embedding_request(request_of(Lists{{99999999}}), encode));
}

TEST(EmbeddingRequestChecks, TokenIdsOutsideTheVocabularyAreRefusedByName) {
    const EncodeText encode = byte_encoder;
    // Both 256 and 300 lie outside a vocabulary of 256, and the message names 256, the first one
    // met.
    auto checked = validate_embedding_request(request_of(Lists{{1, 2}, {3, 256, 300}}), encode, 256);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), api::ApiError::bad_request("token id 256 is outside the model's vocabulary (size 256)"));
    // Valid ids run from 0 to size minus one, so 255 is the highest one accepted.
    EXPECT_TRUE(validate_embedding_request(request_of(Lists{{0, 255}}), encode, 256));
    // The earlier checks still come first, and texts are not checked against the size.
    EXPECT_EQ(validate_embedding_request(request_of(Lists{{999}, {}}), encode, 256).error().message,
              "embedding input must contain at least one token");
    // A size of 1 would refuse the ids for 'a', 'b' and 'c' if they were checked, so this passing
    // shows that encoded text is exempt from the size check.
    EXPECT_TRUE(validate_embedding_request(request_of(std::string("abc")), encode, 1));
}

TEST(EmbeddingTokenLists, OneListPerItemInOrder) {
    const EncodeText encode = byte_encoder;
    EXPECT_EQ(*embedding_token_lists(std::string("ab"), encode), (Lists{{'a', 'b'}}));
    EXPECT_EQ(*embedding_token_lists(Texts{"a", "bc", "d"}, encode), (Lists{{'a'}, {'b', 'c'}, {'d'}}));
    EXPECT_EQ(*embedding_token_lists(Lists{{5}, {6, 7}}, encode), (Lists{{5}, {6, 7}}));
    auto failed = embedding_token_lists(Texts{"a", "!"}, encode);
    ASSERT_FALSE(failed);
    // The same encoder failure that validation reports as a bad request comes back here as an
    // internal error.
    EXPECT_EQ(failed.error(), api::ApiError::internal("input tokenization failed: unencodable '!'"));
}

}  // namespace
}  // namespace corvane::routes
