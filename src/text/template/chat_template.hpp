#pragma once
// A model's chat template: loaded from its directory (chat_template.jinja or
// tokenizer_config.json), rendered into a prompt for a list of messages.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <expected>

#include <nlohmann/json.hpp>

namespace corvane::text {

// The errors of loading and rendering; displayed as the binding layer displays its
// Io and InvalidArgument errors.
struct ChatTemplateError {
    enum class Kind { Io, InvalidArgument };
    Kind kind;
    std::string message;

    std::string to_string() const;
};

// How a rendering that ran out of its operation budget or size cap begins its message.
inline constexpr std::string_view kRenderLimitFailure = "chat template render failed: limit exceeded";

template <typename T>
using ChatResult = std::expected<T, ChatTemplateError>;

class ChatRole {
  public:
    enum class Kind { System, User, Assistant, Tool, Other };

    // Exact, case-sensitive: "system", "user", "assistant", "tool"; anything else is Other.
    static ChatRole parse(std::string_view text);
    Kind kind() const { return kind_; }
    std::string_view as_str() const;

  private:
    Kind kind_ = Kind::Other;
    std::string other_;
};

struct TemplateMessage {
    std::string content;
    ChatRole role;
    std::optional<nlohmann::ordered_json> tool_calls;

    // The message with tool_calls set to `calls` (replacing any earlier value).
    TemplateMessage with_tool_calls(nlohmann::ordered_json calls) &&;
};

class ChatTemplate {
  public:
    // Used when a model directory has no template of its own.
    static constexpr std::string_view kDefaultTemplate =
        "{% for message in messages %}{{ message.role }}: {{ message.content }}\n{% endfor %}"
        "{% if add_generation_prompt %}assistant: {% endif %}";

    ChatTemplate(std::string source, std::optional<std::string> bos_token, std::optional<std::string> eos_token);

    static ChatResult<ChatTemplate> load(const std::filesystem::path& model_dir);

    // Compiles on first use (syntax errors surface here as "invalid chat template: …").
    ChatResult<std::string> render(const std::vector<TemplateMessage>& messages,
                                   const std::optional<std::string>& tools_json, bool add_generation_prompt) const;

    const std::string& source() const { return template_; }
    const std::optional<std::string>& bos_token() const { return bos_token_; }
    const std::optional<std::string>& eos_token() const { return eos_token_; }

  private:
    struct Compiled;

    std::string template_;
    std::optional<std::string> bos_token_;
    std::optional<std::string> eos_token_;
    std::shared_ptr<Compiled> compiled_;
};

}  // namespace corvane::text
