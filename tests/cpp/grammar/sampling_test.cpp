// Random walks over what a constraint allows: every completed text is in the constrained language.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "grammar/grammar_constraint.hpp"
#include "test_vocab.hpp"

namespace corvane::grammar {
namespace {

using testing::random_walk;
using testing::test_vocab;

// Each seed gives one walk per environment for every grammar kind below.
constexpr std::uint32_t seeds[] = {1, 2, 3, 7, 11, 42, 1234, 99991};

// Selects how the constraint is built: from the byte token table, or from each id's decoded text.
struct Environment {
    const char* name;
    bool from_tokenizer;
};
constexpr Environment environments[] = {{"model tokenizer", true}, {"decoded texts", false}};

// A grammar that the builder rejects throws with its error text, which fails the calling test.
ConstraintMaskProcessor make(GrammarKind kind, std::string_view text, const Environment& env) {
    const auto& v = test_vocab();
    auto constraint = env.from_tokenizer ? GrammarConstraint::from_tokenizer(kind, text, v.table, v.texts.size(), v.eos)
                                         : GrammarConstraint::from_decoded_vocab(kind, text, v.texts, v.eos);
    if (!constraint) throw std::runtime_error(constraint.error().to_string());
    return ConstraintMaskProcessor(v.shared_texts, v.eos, std::move(*constraint));
}

// [a-c]{2,5}-[0-9]{1,3}(\.[0-9]{1,2})?, checked by hand.
bool matches_pattern(std::string_view text) {
    // Counts and strips the longest leading run of characters that satisfy pred. Greedy matching
    // is enough because no run's class includes the character that must follow it.
    const auto run = [&](auto pred) {
        std::size_t n = 0;
        while (n < text.size() && pred(text[n])) ++n;
        text.remove_prefix(n);
        return n;
    };
    const auto letters = run([](char c) { return c >= 'a' && c <= 'c'; });
    // Trace for "cabca-123.45": five letters, then '-' is stripped, three digits, '.', two digits,
    // and nothing is left.
    if (letters < 2 || letters > 5 || !text.starts_with('-')) return false;
    text.remove_prefix(1);
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto digits = run(is_digit);
    if (digits < 1 || digits > 3) return false;
    if (text.empty()) return true;
    if (text.front() != '.') return false;
    text.remove_prefix(1);
    const auto fraction = run(is_digit);
    return fraction >= 1 && fraction <= 2 && text.empty();
}

TEST(ConstrainedSampling, RegexOutputMatches) {
    const std::string pattern = R"([a-c]{2,5}-[0-9]{1,3}(\.[0-9]{1,2})?)";
    // Tests the hand-written matcher before trusting it: "a-1" has too few letters, "ab-1." an
    // empty fraction and "ab-1234" four digits.
    ASSERT_TRUE(matches_pattern("ab-1") && matches_pattern("cabca-123.45") && !matches_pattern("a-1") &&
                !matches_pattern("ab-1.") && !matches_pattern("ab-1234"));
    for (const auto& env : environments) {
        for (auto seed : seeds) {
            auto processor = make(GrammarKind::Regex, pattern, env);
            // Walk texts use decoded token texts when the constraint was built from them, and raw
            // bytes when it was built from the tokenizer table.
            const auto walk = random_walk(processor, test_vocab(), seed, !env.from_tokenizer);
            // ASSERT stops the whole test at the first walk that never reaches end-of-sequence.
            ASSERT_TRUE(walk.completed) << env.name << " seed " << seed << ": " << walk.text;
            EXPECT_TRUE(matches_pattern(walk.text)) << env.name << " seed " << seed << ": " << walk.text;
        }
    }
}

// Checks a document against the schema below.
::testing::AssertionResult matches_schema(const std::string& text) {
    // With exceptions off, malformed text yields a discarded value instead of throwing.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return ::testing::AssertionFailure() << "not JSON: " << text;
    if (!doc.is_object()) return ::testing::AssertionFailure() << "not an object: " << text;
    for (const char* key : {"name", "age", "ok"})
        if (!doc.contains(key)) return ::testing::AssertionFailure() << "missing " << key << ": " << text;
    // Any key outside the four declared properties fails, matching additionalProperties false.
    for (const auto& [key, value] : doc.items()) {
        if (key == "name") {
            if (!value.is_string()) return ::testing::AssertionFailure() << "name: " << text;
            const auto& s = value.get_ref<const std::string&>();
            std::size_t code_points = 0;
            // Counts code points by skipping UTF-8 continuation bytes (top bits 10); "café" is
            // five bytes but four code points, against the maxLength of 6.
            for (unsigned char c : s) code_points += (c & 0xC0) != 0x80;
            if (code_points > 6) return ::testing::AssertionFailure() << "name too long: " << text;
        } else if (key == "age") {
            // nlohmann::json stores a number written with a fraction or exponent as a float, so
            // is_number_integer rejects it even when its value is whole.
            if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > 150)
                return ::testing::AssertionFailure() << "age: " << text;
        } else if (key == "ok") {
            if (!value.is_boolean()) return ::testing::AssertionFailure() << "ok: " << text;
        } else if (key == "tags") {
            if (!value.is_array() || value.size() > 3) return ::testing::AssertionFailure() << "tags: " << text;
            for (const auto& tag : value)
                if (tag != "x" && tag != "yz") return ::testing::AssertionFailure() << "tag: " << text;
        } else {
            return ::testing::AssertionFailure() << "unexpected key " << key << ": " << text;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(ConstrainedSampling, JsonSchemaOutputValidates) {
    const std::string schema = R"({
        "type": "object",
        "properties": {
            "name": {"type": "string", "maxLength": 6},
            "age": {"type": "integer", "minimum": 0, "maximum": 150},
            "ok": {"type": "boolean"},
            "tags": {"type": "array", "items": {"enum": ["x", "yz"]}, "maxItems": 3}
        },
        "required": ["name", "age", "ok"],
        "additionalProperties": false
    })";
    for (const auto& env : environments) {
        for (auto seed : seeds) {
            auto processor = make(GrammarKind::JsonSchema, schema, env);
            const auto walk = random_walk(processor, test_vocab(), seed, !env.from_tokenizer);
            ASSERT_TRUE(walk.completed) << env.name << " seed " << seed << ": " << walk.text;
            EXPECT_TRUE(matches_schema(walk.text)) << env.name << " seed " << seed;
        }
    }
}

// sum: term (("+" | "-") term)*   term: NUMBER | "(" sum ")"   NUMBER: [0-9]{1,3}
class ExprParser {
  public:
    explicit ExprParser(std::string_view text) : text_(text) {}
    // Parses one sum and requires every character to be consumed: for "1+2)" the sum stops before
    // ')' at position 3 of 4, so the parse fails.
    bool parse() { return sum() && pos_ == text_.size(); }

  private:
    bool sum() {
        if (!term()) return false;
        while (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
            ++pos_;
            if (!term()) return false;
        }
        return true;
    }
    bool term() {
        if (pos_ < text_.size() && text_[pos_] == '(') {
            ++pos_;
            // A missing ')' after the inner sum, or the text ending there, fails the term.
            if (!sum() || pos_ >= text_.size() || text_[pos_] != ')') return false;
            ++pos_;
            return true;
        }
        std::size_t digits = 0;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_, ++digits;
        // The digit loop has no cap, so "1234" consumes four digits and is rejected rather than
        // split into two numbers.
        return digits >= 1 && digits <= 3;
    }
    std::string_view text_;
    std::size_t pos_ = 0;
};

TEST(ConstrainedSampling, LarkOutputParses) {
    const std::string grammar = R"lark(
start: sum
sum: term (("+" | "-") term)*
term: NUMBER | "(" sum ")"
NUMBER: /[0-9]{1,3}/
)lark";
    // Uses the same walks and checks as the other grammar kinds, with ExprParser deciding whether
    // the text belongs to the Lark grammar.
    for (const auto& env : environments) {
        for (auto seed : seeds) {
            auto processor = make(GrammarKind::Lark, grammar, env);
            const auto walk = random_walk(processor, test_vocab(), seed, !env.from_tokenizer);
            ASSERT_TRUE(walk.completed) << env.name << " seed " << seed << ": " << walk.text;
            EXPECT_TRUE(ExprParser(walk.text).parse()) << env.name << " seed " << seed << ": " << walk.text;
        }
    }
}

}  // namespace
}  // namespace corvane::grammar
