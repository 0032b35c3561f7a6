#pragma once
// The event layer under the YAML metadata reader: the first document of a YAML text parsed (by
// libyaml) into node events with their marks, scalar styles, resolved tags and resolved aliases,
// and the error type of the YAML reader with its display text.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::metadata {

// Where an event starts; all counted from 0 (messages print line and column from 1).
struct YamlMark {
    std::size_t index = 0;
    std::size_t line = 0;
    std::size_t column = 0;

    bool at_start() const { return line == 0 && column == 0; }
    // "line {} column {}", counted from 1.
    std::string to_string() const;
};

enum class YamlEventKind : std::uint8_t { Void, Scalar, SequenceStart, SequenceEnd, MappingStart, MappingEnd, Alias };
enum class YamlScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// The core-schema tags as they arrive after the !! shorthand is resolved.
namespace yaml_tag {
inline constexpr std::string_view kNull = "tag:yaml.org,2002:null";
inline constexpr std::string_view kBool = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kInt = "tag:yaml.org,2002:int";
inline constexpr std::string_view kFloat = "tag:yaml.org,2002:float";
}  // namespace yaml_tag

struct YamlEvent {
    YamlEventKind kind = YamlEventKind::Void;
    YamlScalarStyle style = YamlScalarStyle::Plain;
    bool has_tag = false;
    YamlMark mark;
    std::string text;        // a scalar's value (unquoted, unescaped, folded)
    std::string tag;         // scalar, sequence or mapping start, when has_tag
    std::size_t target = 0;  // alias: the index of the anchored event

    bool is_plain_scalar() const { return kind == YamlEventKind::Scalar && style == YamlScalarStyle::Plain; }
    bool tagged(std::string_view t) const { return has_tag && tag == t; }
    // A local tag: "!" followed by a name (a bare "!" is not one).
    bool has_local_tag() const { return has_tag && tag.size() > 1 && tag[0] == '!'; }
};

// A syntax error of the YAML parser, with its problem and context texts.
struct YamlSyntaxError {
    std::string problem;
    std::size_t problem_offset = 0;
    YamlMark problem_mark;
    std::optional<std::string> context;
    YamlMark context_mark;

    std::string to_string() const;
};

// The error of a YAML metadata read.
struct MetadataYamlError {
    enum class Kind : std::uint8_t {
        Message,  // a reader's message, positioned by the first node reader it passes
        Syntax,   // the YAML parser's error
        MoreThanOneDocument,
        RecursionLimitExceeded,   // at the collection that could not be entered
        RepetitionLimitExceeded,  // aliases followed (and replayed) beyond the budget
        UnknownAnchor,            // at the alias
    };
    Kind kind = Kind::Message;
    std::string message;                            // Message
    bool positioned = false;                        // Message: mark and path are set
    YamlMark mark;                                  // Message, RecursionLimitExceeded, UnknownAnchor
    std::string path;                               // Message: the printed key path ("." for the root)
    std::shared_ptr<const YamlSyntaxError> syntax;  // Syntax, shared with the document that recorded it

    static MetadataYamlError of_message(std::string message) {
        MetadataYamlError e;
        e.message = std::move(message);
        return e;
    }
    static MetadataYamlError of_kind(Kind kind, YamlMark mark = {}) {
        MetadataYamlError e;
        e.kind = kind;
        e.mark = mark;
        return e;
    }

    // "{path}: {message} at line {} column {}" (path left out at the root, position at line 1
    // column 1), "recursion limit exceeded at line {} column {}", the parser's problem and context...
    std::string to_string() const;
};

// The first document of a text: its node events in order (a single void event for a text with no
// document), every alias resolved to the latest earlier anchor of its name, and the syntax or
// unknown-anchor error at which collecting stopped, if any.
struct YamlDocument {
    std::vector<YamlEvent> events;
    std::optional<MetadataYamlError> error;
};

// The YAML parser positioned after the first document.
class YamlStream {
  public:
    explicit YamlStream(std::string_view text);
    ~YamlStream();
    YamlStream(YamlStream&&) noexcept;
    YamlStream& operator=(YamlStream&&) noexcept;

  private:
    friend struct YamlLoader;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct LoadedYaml {
    YamlDocument document;
    YamlStream stream;
};

// Parses the first document of `text` (which must outlive the stream).
LoadedYaml load_yaml_document(std::string_view text);
// Succeeds when the stream ends after the first document; a further document, or a syntax error
// while looking for one, is the more-than-one-document error.
std::expected<void, MetadataYamlError> finish_yaml_document(YamlStream& stream);

}  // namespace corvane::metadata
