/*
 * Wraps a grammar-library matcher as a token constraint, compiled from grammar text over a token
 * environment. The environment comes from the model tokenizer's byte table, or from the decoded
 * token texts when that fails, optionally through a shared cache. At each step, mask_logits feeds
 * the matcher the generated ids it has not consumed and turns its answer into a kept bitset, an
 * end-of-sequence-only row or an error. A mutex serialises advance, consumed and mask_logits on
 * one constraint.
 */
#include "grammar/grammar_constraint.hpp"

#include <string>

#include <llguidance.h>

#include "base/logging.hpp"
#include "base/try.hpp"
#include "grammar/grammar_limits.hpp"

namespace corvane::grammar {

std::string_view constraint_name(GrammarKind kind) {
    switch (kind) {
        case GrammarKind::JsonSchema: return "json_schema_constraint";
        case GrammarKind::Regex: return "regex_constraint";
        case GrammarKind::Lark: return "lark_constraint";
    }
    return "grammar_constraint";
}

namespace {

const char* library_type(GrammarKind kind) {
    switch (kind) {
        case GrammarKind::JsonSchema: return "json_schema";
        case GrammarKind::Regex: return "regex";
        case GrammarKind::Lark: return "lark";
    }
    return "";
}

// Frees the matcher if compile returns before ownership passes to the constraint.
struct MatcherDeleter {
    void operator()(LlgMatcher* matcher) const { llg_free_matcher(matcher); }
};

}  // namespace

GrammarConstraint::GrammarConstraint(GrammarKind kind, std::shared_ptr<const TokenEnv> env, LlgMatcher* matcher)
    : kind_(kind), env_(std::move(env)), matcher_(matcher), mask_(llg_matcher_get_mask_byte_size(matcher) / 4) {}

GrammarConstraint::~GrammarConstraint() { llg_free_matcher(matcher_); }

Result<std::unique_ptr<GrammarConstraint>> GrammarConstraint::compile(GrammarKind kind, std::string_view text,
                                                                      std::shared_ptr<const TokenEnv> env) {
    // The text is handed to the library as a C string, where an embedded NUL would cut it short,
    // so such text is rejected instead.
    if (text.find('\0') != std::string_view::npos) return fail("grammar text contains a NUL character");
    LlgConstraintInit init{};
    llg_constraint_init_set_defaults(&init, env->handle());
    init.log_buffer_level = 0;
    init.log_stderr_level = 0;
    apply_parser_limits(init);
    const std::string data(text);
    std::unique_ptr<LlgMatcher, MatcherDeleter> matcher(llg_new_matcher(&init, library_type(kind), data.c_str()));
    if (!matcher) return fail("the grammar library returned no matcher");
    // A matcher can come back in an error state, so a non-null pointer alone does not mean the
    // grammar compiled.
    if (const char* error = llg_matcher_get_error(matcher.get()); error != nullptr) return fail("{}", error);
    return std::unique_ptr<GrammarConstraint>(new GrammarConstraint(kind, std::move(env), matcher.release()));
}

Result<void> validate_grammar(GrammarKind kind, std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return fail("grammar text contains a NUL character");
    // One token per byte and an end-of-sequence token: grammar validity does not depend on the vocabulary.
    static const auto env = [] {
        ByteTokenTable table;
        for (int b = 0; b < 256; ++b) table.tokens.push_back({std::string(1, static_cast<char>(b)), false});
        table.tokens.push_back({"<eos>", true});
        return TokenEnv::from_byte_table(table, table.tokens.size(), 256);
    }();
    CORVANE_TRY(env);
    LlgConstraintInit init{};
    llg_constraint_init_set_defaults(&init, (*env)->handle());
    init.log_buffer_level = 0;
    init.log_stderr_level = 0;
    apply_parser_limits(init);
    const std::string data(text);
    // The library writes its message into this 2048-byte buffer, and the resize below cuts it at
    // the first NUL.
    std::string message(2048, '\0');
    if (llg_validate_grammar(&init, library_type(kind), data.c_str(), message.data(), message.size()) < 0) {
        message.resize(std::char_traits<char>::length(message.data()));
        return fail("{}", message);
    }
    return {};
}

Result<std::unique_ptr<GrammarConstraint>> GrammarConstraint::from_tokenizer(GrammarKind kind, std::string_view text,
                                                                             const ByteTokenTable& table,
                                                                             std::size_t table_size,
                                                                             std::optional<std::uint32_t> eos_token_id,
                                                                             TokenEnvCache* cache) {
    // With a cache, the environment for this table and id may be reused across requests instead of
    // being rebuilt.
    auto env = CORVANE_TRY(cache != nullptr ? cache->from_byte_table(table, table_size, eos_token_id)
                                            : TokenEnv::from_byte_table(table, table_size, eos_token_id));
    return compile(kind, text, std::move(env));
}

Result<std::unique_ptr<GrammarConstraint>> GrammarConstraint::from_decoded_vocab(
    GrammarKind kind, std::string_view text, const TokenTextTable& token_texts,
    std::optional<std::uint32_t> eos_token_id, TokenEnvCache* cache) {
    auto env = CORVANE_TRY(cache != nullptr ? cache->from_decoded_texts(token_texts, eos_token_id)
                                            : TokenEnv::from_decoded_texts(token_texts, eos_token_id));
    return compile(kind, text, std::move(env));
}

std::uint64_t GrammarConstraint::consumed() const {
    std::lock_guard lock(mutex_);
    return consumed_;
}

GrammarConstraint::Step GrammarConstraint::advance(std::span<const std::uint32_t> generated_ids) {
    std::lock_guard lock(mutex_);
    return advance_locked(generated_ids);
}

GrammarConstraint::Step GrammarConstraint::blocked(Error why) {
    logging::logger("corvane_grammar::constraint")
        ->debug("grammar blocked constraint={} error={}", name(), why.to_string());
    return {StepKind::Blocked, {}, 0, std::move(why)};
}

GrammarConstraint::Step GrammarConstraint::advance_locked(std::span<const std::uint32_t> generated_ids) {
    // Gives the library's own message for the wrapped failures, or a fixed text when the library
    // gives none.
    const auto library_error = [&] {
        const char* error = llg_matcher_get_error(matcher_);
        return std::string_view(error != nullptr ? error : "no message");
    };
    // The matcher only moves forward: ids rewound behind it cannot be taken back.
    if (generated_ids.size() < consumed_)
        return blocked(
            no_token_allowed(fmt::format("the grammar cannot take back generated tokens ({} generated, {} "
                                         "already consumed)",
                                         generated_ids.size(), consumed_)));
    // Only the ids past consumed_ are new; for example, with 5 consumed and 7 generated, ids 5 and
    // 6 are fed in order. consumed_ counts each id the matcher accepted, so a failure midway
    // leaves the earlier ids committed.
    for (auto id : generated_ids.subspan(consumed_)) {
        if (id >= env_->vocab_size())
            return blocked(no_token_allowed(
                fmt::format("token {} is outside the grammar's vocabulary of {}", id, env_->vocab_size())));
        if (llg_matcher_consume_token(matcher_, id) != 0)
            return blocked(library_failure(fmt::format("the grammar refused token {}", id), library_error()));
        ++consumed_;
    }
    // The matcher's error state is checked even when this call fed no new id.
    if (llg_matcher_is_error(matcher_)) return blocked(library_failure("the grammar library stopped", library_error()));
    // A stopped matcher means the grammar is complete, and the Complete step carries no mask.
    if (llg_matcher_is_stopped(matcher_)) return {StepKind::Complete, {}, 0, std::nullopt};
    if (llg_matcher_compute_mask_into(matcher_, mask_.data(), mask_.size() * sizeof(std::uint32_t)) != 0)
        return blocked(library_failure("computing the token mask failed", library_error()));
    // The span points into mask_, which the next call overwrites; set_size limits the bits
    // keep_bitset reads to the environment's vocabulary.
    return {StepKind::Allowed, mask_, env_->vocab_size(), std::nullopt};
}

Result<void> GrammarConstraint::mask_logits(const ConstraintContext& context, const ConstraintVocab& vocab,
                                            std::span<float> logits) {
    // The whole step, from committing ids to masking the row, runs under one lock, so the span in
    // the step stays valid while it is read.
    std::lock_guard lock(mutex_);
    Step step = advance_locked(context.generated_ids);
    switch (step.kind) {
        case StepKind::Allowed:
            if (keep_bitset(logits, step.allowed, step.set_size)) return {};
            return std::unexpected(no_token_allowed("the grammar allows no token of this vocabulary"));
        case StepKind::Complete:
            // A complete grammar allows only end-of-sequence; with no id, or with one outside the
            // row, the row is left all minus infinity and the step fails.
            if (keep_only(logits, vocab.eos_token_id)) return {};
            return std::unexpected(
                no_token_allowed("the grammar is complete and the request has no end-of-sequence token"));
        // keep_only with no id clears the whole row, so the row and the returned error agree that
        // nothing may follow.
        case StepKind::Blocked: keep_only(logits, std::nullopt); return std::unexpected(std::move(*step.failure));
    }
    return {};
}

Result<std::unique_ptr<GrammarConstraint>> build_grammar_constraint(GrammarKind kind, std::string_view text,
                                                                    const Result<ByteTokenTable>& tokenizer_table,
                                                                    const TokenTextTable& token_texts,
                                                                    std::optional<std::uint32_t> eos_token_id,
                                                                    TokenEnvCache* cache) {
    Result<std::unique_ptr<GrammarConstraint>> first = std::unexpected(Error(""));
    // A tokenizer table that failed to load counts as a failed first attempt and carries its load
    // error.
    if (tokenizer_table)
        first =
            GrammarConstraint::from_tokenizer(kind, text, *tokenizer_table, token_texts.size(), eos_token_id, cache);
    else
        first = std::unexpected(tokenizer_table.error());
    if (first) return first;
    auto fallback = GrammarConstraint::from_decoded_vocab(kind, text, token_texts, eos_token_id, cache);
    // A fallback success is logged at info level with the first error, so the degraded path stays
    // visible.
    if (fallback) {
        logging::logger("corvane_grammar::constraint")
            ->info("grammar compiled over decoded token texts; model tokenizer failed error={}",
                   first.error().to_string());
        return fallback;
    }
    return std::unexpected(std::move(fallback).error().context(
        fmt::format("initialising the grammar library with the model tokenizer failed ({}); "
                    "the fallback over decoded token texts failed too",
                    first.error().to_string())));
}

}  // namespace corvane::grammar
