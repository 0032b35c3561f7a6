/*
 * Builds the grammar library's tokenizer from a vocabulary. from_byte_table and from_decoded_texts
 * flatten the byte string of each id into a Spec of lengths plus one concatenated byte string.
 * create hands the Spec to llg_new_tokenizer_v2 and owns the returned handle until the environment
 * is destroyed. TokenEnvCache sits in front of these builders: under a mutex it returns a stored
 * environment with the same form, size and end-of-sequence id, or builds and stores a new one.
 */
#include "grammar/token_env.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <llguidance.h>

namespace corvane::grammar {

namespace {
// Passed as the end-of-sequence id when neither the caller nor the table supplies one.
constexpr std::uint32_t invalid_token = std::numeric_limits<std::uint32_t>::max();
// Prepended to a special token's content, so that its entry differs from ordinary text made of the
// same bytes.
constexpr char special_marker = '\xFF';
}  // namespace

// The flattened table the library copies at creation.
struct TokenEnv::Spec {
    // lengths[i] is the byte count of id i, and bytes holds all entries back to back in id order:
    // the entries "ab", "" and "c" give lengths {2, 0, 1} and bytes "abc".
    std::vector<std::uint32_t> lengths;
    std::string bytes;
    std::uint32_t eos = invalid_token;

    void add(std::string_view token) {
        lengths.push_back(static_cast<std::uint32_t>(token.size()));
        bytes.append(token);
    }
};

TokenTextTable build_token_text_table(std::size_t size,
                                      const std::function<std::optional<std::string>(std::uint32_t)>& decode) {
    TokenTextTable table;
    // An empty vocabulary still yields one entry, the decoding of id 0.
    table.reserve(std::max<std::size_t>(size, 1));
    for (std::size_t id = 0; id < std::max<std::size_t>(size, 1); ++id)
        table.push_back(decode(static_cast<std::uint32_t>(id)));
    return table;
}

Result<std::shared_ptr<const TokenEnv>> TokenEnv::from_byte_table(const ByteTokenTable& table, std::size_t vocab_size,
                                                                  std::optional<std::uint32_t> eos_token_id) {
    // Ids past the table are padded below, but a table longer than the vocabulary cannot be cut
    // down, so it is refused.
    if (table.tokens.size() > vocab_size)
        return fail("the byte-level token table has {} entries, more than the vocabulary size {}", table.tokens.size(),
                    vocab_size);
    Spec spec;
    spec.lengths.reserve(vocab_size);
    spec.bytes.reserve(vocab_size * 8);
    std::string marked;
    for (const auto& token : table.tokens) {
        if (!token.special) {
            spec.add(token.bytes);
            continue;
        }
        marked.assign(1, special_marker);
        marked += token.bytes;
        spec.add(marked);
    }
    // Pads with zero-length entries so that lengths.size(), and with it the library's vocabulary
    // size, equals vocab_size.
    for (std::size_t id = table.tokens.size(); id < vocab_size; ++id) spec.add({});
    // The caller's id wins, then the table's own id, then invalid_token.
    spec.eos = eos_token_id.value_or(table.eos_token_id.value_or(invalid_token));
    return create(spec);
}

Result<std::shared_ptr<const TokenEnv>> TokenEnv::from_decoded_texts(const TokenTextTable& token_texts,
                                                                     std::optional<std::uint32_t> eos_token_id) {
    static constexpr std::string_view eos_entry = "\xFF<eos>";
    Spec spec;
    spec.lengths.reserve(token_texts.size());
    for (std::size_t id = 0; id < token_texts.size(); ++id) {
        // The end-of-sequence id gets the marked entry whatever its decoded text is, and ids whose
        // decoding failed get empty entries.
        if (eos_token_id && *eos_token_id == id)
            spec.add(eos_entry);
        else
            spec.add(token_texts[id] ? std::string_view(*token_texts[id]) : std::string_view{});
    }
    spec.eos = eos_token_id.value_or(0);
    return create(spec);
}

Result<std::shared_ptr<const TokenEnv>> TokenEnv::create(const Spec& spec) {
    std::shared_ptr<TokenEnv> env(new TokenEnv());
    env->vocab_size_ = spec.lengths.size();

    // Value-initialised, so every field not set below is zero.
    LlgTokenizerInitV2 init{};
    init.struct_size = sizeof(init);
    init.vocab_size = static_cast<std::uint32_t>(spec.lengths.size());
    init.tok_eos = spec.eos;
    // These pointers reach into spec; the library copies the table at creation, so spec only has
    // to outlive this call.
    init.token_lens = spec.lengths.data();
    init.token_bytes = reinterpret_cast<const std::uint8_t*>(spec.bytes.data());
    init.use_approximate_greedy_tokenize_fn = true;
    // Receives the library's error text; when no handle comes back, that text becomes the failure.
    std::array<char, 1024> message{};
    env->tokenizer_ = llg_new_tokenizer_v2(&init, message.data(), message.size());
    if (env->tokenizer_ == nullptr) return fail("{}", message.data());
    return env;
}

TokenEnv::~TokenEnv() { llg_free_tokenizer(tokenizer_); }

template <typename Build>
Result<std::shared_ptr<const TokenEnv>> TokenEnvCache::get(const Key& key, Build&& build) {
    // The lock stays held during build, so two callers with the same key never build twice, but a
    // slow build also holds up callers with other keys.
    std::lock_guard lock(mutex_);
    for (const auto& [k, env] : entries_)
        if (k == key) return env;
    auto env = build();
    // Only successes are stored, so a key that failed is built again on the next call.
    if (env) entries_.emplace_back(key, *env);
    return env;
}

Result<std::shared_ptr<const TokenEnv>> TokenEnvCache::from_byte_table(const ByteTokenTable& table,
                                                                       std::size_t vocab_size,
                                                                       std::optional<std::uint32_t> eos_token_id) {
    // The key holds vocab_size and the end-of-sequence id, not the table's contents; decoded=false
    // keeps it apart from a decoded-text environment of the same size.
    return get({false, vocab_size, eos_token_id},
               [&] { return TokenEnv::from_byte_table(table, vocab_size, eos_token_id); });
}

Result<std::shared_ptr<const TokenEnv>> TokenEnvCache::from_decoded_texts(const TokenTextTable& token_texts,
                                                                          std::optional<std::uint32_t> eos_token_id) {
    return get({true, token_texts.size(), eos_token_id},
               [&] { return TokenEnv::from_decoded_texts(token_texts, eos_token_id); });
}

}  // namespace corvane::grammar
