// Post-processors of tokenizer.json (single sequences).
#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "text/tokenizer/components.hpp"
#include "text/tokenizer/json_util.hpp"

namespace corvane::text {

namespace {

// A fixed list of ids before and after the sequence.
class WrapProcessor final : public PostProcessor {
  public:
    WrapProcessor(std::vector<std::uint32_t> before, std::vector<std::uint32_t> after)
        : before_(std::move(before)), after_(std::move(after)) {}
    // With before {101} and after {102}, ids {7, 8} become {101, 7, 8, 102}.
    void process(std::vector<std::uint32_t>& ids) const override {
        ids.insert(ids.begin(), before_.begin(), before_.end());
        ids.insert(ids.end(), after_.begin(), after_.end());
    }
    // Equals the number of ids process inserts.
    std::size_t added_count() const override { return before_.size() + after_.size(); }

  private:
    std::vector<std::uint32_t> before_, after_;
};

class IdentityProcessor final : public PostProcessor {
  public:
    // Used for ByteLevel: ids pass through unchanged and none are added.
    void process(std::vector<std::uint32_t>&) const override {}
    std::size_t added_count() const override { return 0; }
};

class SequenceProcessor final : public PostProcessor {
  public:
    explicit SequenceProcessor(std::vector<std::unique_ptr<PostProcessor>> parts) : parts_(std::move(parts)) {}
    void process(std::vector<std::uint32_t>& ids) const override {
        for (const auto& p : parts_) p->process(ids);
    }
    std::size_t added_count() const override {
        std::size_t n = 0;
        // Each part adds its own ids, so the counts sum.
        for (const auto& p : parts_) n += p->added_count();
        return n;
    }

  private:
    std::vector<std::unique_ptr<PostProcessor>> parts_;
};

// Reads the id from a two-element [token, id] array whose second element is an unsigned number, so
// ["x", 5] gives 5.
Expected<std::uint32_t> token_pair_id(const nlohmann::json& j, std::string_view key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array() || it->size() != 2 || !(*it)[1].is_number_unsigned())
        return std::unexpected("post-processor member " + std::string(key) + " is not a [token, id] pair");
    return (*it)[1].get<std::uint32_t>();
}

// Special tokens listed before the Sequence item go in front of the ids and those after it go
// behind; a template with no Sequence item puts every special token in front.
Expected<std::unique_ptr<PostProcessor>> make_template(const nlohmann::json& j) {
    const auto* single = json_util::member(j, "single");
    if (single == nullptr || !single->is_array())
        return std::unexpected(std::string("TemplateProcessing has no single template"));
    const auto* specials = json_util::member(j, "special_tokens");
    std::vector<std::uint32_t> before, after;
    bool seen_sequence = false;
    for (const auto& item : *single) {
        // A Sequence item only marks the position; its contents are not read.
        if (item.contains("Sequence")) {
            if (seen_sequence)
                return std::unexpected(std::string("TemplateProcessing single template repeats the sequence"));
            seen_sequence = true;
            continue;
        }
        auto it = item.find("SpecialToken");
        if (it == item.end()) return std::unexpected("unsupported template piece " + item.dump());
        std::string name = json_util::str(*it, "id");
        // A missing special_tokens map, entry or ids array all lead to the "not defined" error
        // below.
        const nlohmann::json* special = specials != nullptr ? json_util::member(*specials, name) : nullptr;
        const nlohmann::json* ids = special != nullptr ? json_util::member(*special, "ids") : nullptr;
        if (ids == nullptr || !ids->is_array())
            return std::unexpected("TemplateProcessing special token " + name + " is not defined");
        auto& target = seen_sequence ? after : before;
        for (const auto& id : *ids) {
            if (!id.is_number_unsigned())
                return std::unexpected("TemplateProcessing special token " + name + " has a bad id");
            // A special token may hold several ids; all are added in order.
            target.push_back(id.get<std::uint32_t>());
        }
    }
    return std::unique_ptr<PostProcessor>(new WrapProcessor(std::move(before), std::move(after)));
}

}  // namespace

Expected<std::unique_ptr<PostProcessor>> make_post_processor(const nlohmann::json& j) {
    using Ptr = std::unique_ptr<PostProcessor>;
    if (j.is_null()) return Ptr{};
    std::string type = json_util::str(j, "type");
    if (type == "TemplateProcessing") return make_template(j);
    if (type == "ByteLevel") return Ptr(new IdentityProcessor());
    if (type == "RobertaProcessing" || type == "BertProcessing") {
        auto cls = CORVANE_TRY(token_pair_id(j, "cls"));
        auto sep = CORVANE_TRY(token_pair_id(j, "sep"));
        // The cls id goes in front and the sep id behind.
        return Ptr(new WrapProcessor({cls}, {sep}));
    }
    if (type == "Sequence") {
        auto parts = CORVANE_TRY(json_util::make_parts<PostProcessor>(
            j, "processors", [](const nlohmann::json& item) { return make_post_processor(item); }));
        return Ptr(new SequenceProcessor(std::move(parts)));
    }
    return std::unexpected("unsupported post-processor type " + (type.empty() ? j.dump() : type));
}

}  // namespace corvane::text
