/*
 * Builds a tokenizer.json document into a JSON tree through a SAX handler, except for the root
 * "model" object's "vocab" and "merges" members, whose entries are passed into ModelTables one at
 * a time instead of being kept in the tree. The parser calls TreeReader's callbacks: values are
 * stored through place(), which writes the root, appends to an open array or fills the member
 * picked by the previous key, and close() pops the open-container stack. When open() meets a
 * streamed member, it leaves an empty placeholder in the tree and switches stream_; each entry is
 * then built in entry_ and handed to take() once complete. Every container counts toward
 * max_depth, streamed or not; going past it stops the parse, which read() reports as TooDeep, and
 * any other failure is Invalid.
 */
#include "text/tokenizer/tokenizer_json.hpp"

#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::text {
namespace {

// Builds the tree as the parser reports values, except for the streamed members: each of their
// entries is built alone (a small tree: a number, a string, a [piece, score] pair) and handed to
// the tables, then dropped.
class TreeReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    // root and tables are held by reference and written during sax_parse, so both must outlive the
    // reader.
    TreeReader(nlohmann::json& root, ModelTables& tables, std::size_t max_depth)
        : root_(root), tables_(tables), max_depth_(max_depth) {}

    // A depth stop and a syntax error both make sax_parse return false; this flag is how read()
    // tells them apart.
    bool too_deep() const { return too_deep_; }

    // Every scalar callback goes through scalar(), which sends the value either to the table being
    // streamed or into the tree.
    bool null() override { return scalar(nullptr); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override { return scalar(value); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
    bool string(string_t& value) override { return scalar(std::move(value)); }
    bool binary(binary_t& value) override { return scalar(nlohmann::json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
    bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // At the entry level of a streamed vocab object, the key is the token text and is kept for the
    // id that follows instead of becoming a tree member.
    bool key(string_t& name) override {
        if (stream_ != Stream::None && entry_depth_ == 0) {
            entry_key_ = std::move(name);  // a vocabulary token
            return true;
        }
        // key_ changes only while at most the root and one child are open, so it holds a key of
        // the root or of "model", the levels open() compares against "model", "vocab" and
        // "merges"; it is copied because name is moved on the next line.
        if (stack_.size() <= 2) key_ = name;
        // operator[] creates the member now and slot_ points at it so place() can assign the
        // coming value; a repeated key points at the existing member and its later value replaces
        // the earlier one.
        slot_ = &(*stack_.back())[std::move(name)];
        return true;
    }

    // Returning false ends the parse at the first syntax error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

  private:
    enum class Stream { None, VocabObject, VocabList, Merges };

    nlohmann::json* place(nlohmann::json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        nlohmann::json* top = stack_.back();
        if (top->is_array()) {
            top->push_back(std::move(value));
            // This pointer into the array is only used while the new value is the innermost open
            // container, so nothing else is appended to this array before it is popped.
            return &top->back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    // At a stream's entry level a scalar is a whole entry (a vocab id or a merge string) and goes
    // straight to take().
    bool scalar(nlohmann::json&& value) {
        if (stream_ != Stream::None && entry_depth_ == 0) return take(std::move(value));
        place(std::move(value));
        return true;
    }

    bool open(nlohmann::json&& container) {
        // Example: with max_depth 2, {"a":[[1]]} fails at the third open, because depth_ reaches
        // 3.
        if (++depth_ > max_depth_) {
            too_deep_ = true;
            return false;
        }
        if (stream_ != Stream::None) {
            // The first container of an entry becomes entry_ and the bottom of the stack for that
            // entry; inner ones are placed inside it, with entry_depth_ counting how many are
            // open.
            if (entry_depth_++ == 0) {
                entry_ = std::move(container);
                stack_.push_back(&entry_);
            } else {
                stack_.push_back(place(std::move(container)));
            }
            return true;
        }
        const bool in_model = stack_.size() == 2 && stack_[0] == &root_ && stack_[1] == model_;
        // "vocab" is streamed as an object or a list; "merges" only when it is a list, otherwise
        // it stays in the tree.
        if (in_model && (key_ == "vocab" || (key_ == "merges" && container.is_array()))) {
            start_stream(container.is_object() ? Stream::VocabObject
                         : key_ == "vocab"     ? Stream::VocabList
                                               : Stream::Merges);
            // The placeholder is not pushed, so the close() for this container finds entry_depth_
            // at 0 and ends the stream without popping.
            place(std::move(container));  // an empty placeholder
            return true;
        }
        const bool is_model =
            stack_.size() == 1 && stack_[0] == &root_ && root_.is_object() && key_ == "model" && container.is_object();
        nlohmann::json* placed = place(std::move(container));
        if (is_model) model_ = placed;
        stack_.push_back(placed);
        return true;
    }

    bool close() {
        --depth_;
        // At entry level the only container that can close is the streamed member itself.
        if (stream_ != Stream::None && entry_depth_ == 0) {
            stream_ = Stream::None;  // the streamed container ends; it was never on the stack
            return true;
        }
        stack_.pop_back();
        // Closing the outermost container of an entry hands the finished entry to take().
        if (stream_ != Stream::None && --entry_depth_ == 0) return take(std::move(entry_));
        return true;
    }

    // Resetting the table here means a repeated "vocab" or "merges" member replaces earlier
    // contents and error markers instead of adding to them.
    void start_stream(Stream kind) {
        stream_ = kind;
        entry_depth_ = 0;
        if (kind == Stream::Merges) {
            tables_.merges_list = true;
            tables_.merge_texts = TextArena();
            tables_.merges.clear();
            tables_.bad_merge.reset();
        } else {
            tables_.vocab_object = kind == Stream::VocabObject;
            tables_.vocab_list = kind == Stream::VocabList;
            tables_.vocab = Vocab();
            tables_.scores.clear();
            tables_.bad_vocab_token.reset();
            tables_.bad_vocab_entry.reset();
        }
    }

    // One entry of a streamed member.
    bool take(nlohmann::json&& entry) {
        switch (stream_) {
            case Stream::VocabObject:
                // Ids must be unsigned integers; only the first token with any other value is
                // recorded, and valid entries keep being added after it.
                if (entry.is_number_unsigned())
                    tables_.vocab.add(entry_key_, entry.get<std::uint32_t>());
                else if (!tables_.bad_vocab_token)
                    tables_.bad_vocab_token = entry_key_;
                break;
            case Stream::VocabList:
                // A list vocab stops at its first malformed entry; ids are list positions, so
                // [["a",-1.5],["b",-2]] gives a as 0 and b as 1, with scores {-1.5, -2}.
                if (tables_.bad_vocab_entry) break;
                if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_number()) {
                    tables_.vocab.add(entry[0].get_ref<const std::string&>(),
                                      static_cast<std::uint32_t>(tables_.scores.size()));
                    tables_.scores.push_back(entry[1].get<double>());
                } else {
                    tables_.bad_vocab_entry = entry.dump();
                }
                break;
            case Stream::Merges: take_merge(entry); break;
            case Stream::None: break;
        }
        return true;
    }

    void take_merge(const nlohmann::json& m) {
        // After the first invalid merge, no later merge is stored.
        if (tables_.bad_merge) return;
        TextArena& texts = tables_.merge_texts;
        if (m.is_string()) {
            const std::string_view s = m.get_ref<const std::string&>();
            // The search starts at byte 1, so a leading space stays in the left piece: " a b"
            // splits into " a" and "b", and "a b c" into "a" and "b c"; "" and "ab" have no space
            // and fail.
            const auto space = s.find(' ', 1);
            if (space == std::string_view::npos) {
                tables_.bad_merge = "invalid BPE merge \"" + std::string(s) + "\"";
                return;
            }
            tables_.merges.emplace_back(texts.put(s.substr(0, space)), texts.put(s.substr(space + 1)));
        } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
            tables_.merges.emplace_back(texts.put(m[0].get_ref<const std::string&>()),
                                        texts.put(m[1].get_ref<const std::string&>()));
        } else {
            tables_.bad_merge = "invalid BPE merge " + m.dump();
        }
    }

    nlohmann::json& root_;
    ModelTables& tables_;
    const std::size_t max_depth_;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
    std::vector<nlohmann::json*> stack_;  // open containers, innermost last
    nlohmann::json* slot_ = nullptr;      // the member the next value of an object fills
    std::string key_;                     // the latest key of the two outer levels
    nlohmann::json* model_ = nullptr;     // the root's "model" object
    Stream stream_ = Stream::None;
    std::size_t entry_depth_ = 0;  // open containers of the entry being built
    // The entry being built; while entry_depth_ is above 0 it is at the bottom of stack_.
    nlohmann::json entry_;
    std::string entry_key_;
};

template <typename Input>
JsonRead read(Input& input, nlohmann::json& tree, ModelTables& tables, std::size_t max_depth) {
    TreeReader reader(tree, tables, max_depth);
    if (nlohmann::json::sax_parse(input, &reader)) return JsonRead::Ok;
    // On failure, tree and tables may already hold part of the document.
    return reader.too_deep() ? JsonRead::TooDeep : JsonRead::Invalid;
}

}  // namespace

JsonRead read_tokenizer_json(std::string_view text, nlohmann::json& tree, ModelTables& tables, std::size_t max_depth) {
    return read(text, tree, tables, max_depth);
}

JsonRead read_tokenizer_json(std::istream& in, nlohmann::json& tree, ModelTables& tables, std::size_t max_depth) {
    return read(in, tree, tables, max_depth);
}

}  // namespace corvane::text
