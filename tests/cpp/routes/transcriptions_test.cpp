/*
 * Unit checks of the transcription route's building blocks, called directly with no server. They
 * cover multipart boundary and body parsing, reading the transcription form, the decoder prompt
 * built from a tokenizer's special tokens, generation options, the feature tensor, the JSON reply
 * and the joining of per-window texts. Test tokenizers are built in memory from WordLevel JSON so
 * their special-token IDs are known in advance, and expected errors are compared as whole ApiError
 * values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/http/multipart.hpp"
#include "server/api/responses.hpp"
#include "server/routes/transcriptions.hpp"

namespace corvane::routes {
namespace {

using http::MultipartField;

// Each part is raw header-and-content text, wrapped in its boundary line and trailing CRLF; the
// closing --boundary-- line follows the last part.
std::string form(const std::vector<std::string>& parts, const std::string& boundary = "XyZ") {
    std::string out;
    for (const auto& p : parts) out += "--" + boundary + "\r\n" + p + "\r\n";
    return out + "--" + boundary + "--\r\n";
}

std::string field(const std::string& name, const std::string& value) {
    return "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value;
}

std::string file(const std::string& file_name, const std::string& content) {
    return "Content-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
           "\"\r\nContent-Type: audio/wav\r\n\r\n" + content;
}

TEST(Multipart, BoundaryOfContentType) {
    struct Case {
        std::optional<std::string> type;  // owned: one case builds its text
        std::optional<std::string> boundary;
    };
    // Type names match without regard to case, and a quoted boundary loses its quotes but keeps
    // its spaces and colon. No space is needed after the semicolon. An absent or empty boundary, a
    // 71-character one, another multipart subtype, a non-multipart type or no header at all give
    // no boundary.
    const std::vector<Case> cases = {
        {"multipart/form-data; boundary=XyZ", "XyZ"},
        {"Multipart/Form-Data; charset=utf-8; boundary=\"a b:c\"", "a b:c"},
        {"multipart/form-data;boundary=------------------------abc123", "------------------------abc123"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=" + std::string(71, 'a'), std::nullopt},
        {"multipart/mixed; boundary=XyZ", std::nullopt},
        {"application/json", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> type;
        if (c.type) type = *c.type;
        EXPECT_EQ(http::multipart_boundary(type), c.boundary) << c.type.value_or("(none)");
    }
}

TEST(Multipart, FieldsInOrderWithBinaryContent) {
    // Built with an explicit length because of the embedded NULs. Its \r\n--X looks like the start
    // of a delimiter but is not the full --XyZ, so the parser must match the whole boundary to
    // keep all 13 bytes as content.
    const std::string binary("RIFF\0\r\n--X\xff\x00", 13);
    // The preamble before the first boundary is ignored. The later parts cover a part with no
    // name, a lower-case header name with FORM-DATA in capitals, an unquoted name containing a
    // quote, a quoted filename with an escaped quote, and empty content.
    const std::string body =
        "preamble\r\n" +
        form({field("model", "m1"), file("a.wav", binary), "Content-Disposition: form-data\r\n\r\nnameless",
              "content-disposition: FORM-DATA; name=q\"uoted; filename=\"x\\\"y.wav\"\r\n\r\n",
              "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"});
    auto fields = http::parse_multipart(body, "XyZ");
    ASSERT_TRUE(fields.has_value()) << fields.error();
    ASSERT_EQ(fields->size(), 5u);
    EXPECT_EQ((*fields)[0].name, "model");
    EXPECT_EQ((*fields)[0].content, "m1");
    EXPECT_EQ((*fields)[1].name, "file");
    EXPECT_EQ((*fields)[1].file_name, "a.wav");
    EXPECT_EQ((*fields)[1].content_type, "audio/wav");
    EXPECT_EQ((*fields)[1].content, binary);
    EXPECT_EQ((*fields)[2].name, std::nullopt);
    EXPECT_EQ((*fields)[2].content, "nameless");
    EXPECT_EQ((*fields)[3].name, "q\"uoted");
    EXPECT_EQ((*fields)[3].file_name, "x\"y.wav");
    EXPECT_EQ((*fields)[3].content, "");
    EXPECT_EQ((*fields)[4].content, "");
}

TEST(Multipart, MalformedBodiesFail) {
    // Dropping the last 9 characters strips the final --XyZ--\r\n, giving the body with no closing
    // boundary.
    const std::string ok = form({field("model", "m")});
    std::string many;
    // 65 parts, one over the 64-part limit.
    for (int i = 0; i < 65; ++i) many += "--XyZ\r\n" + field("f", "v") + "\r\n";
    many += "--XyZ--";
    // A 9000-byte name pushes the part headers past the 8192-byte limit.
    std::string long_header =
        "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(9000, 'a') + "\"\r\n\r\nv\r\n--XyZ--";
    std::string many_headers = "--XyZ\r\n";
    // 17 extra headers plus Content-Disposition go past the 16 allowed in a part.
    for (int i = 0; i < 17; ++i) many_headers += "X-H: v\r\n";
    many_headers += "Content-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ--";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "no opening boundary"},
        {"hello", "no opening boundary"},
        {ok.substr(0, ok.size() - 9), "missing closing boundary"},
        {"--XyZ\r\n" + field("a", "v"), "missing closing boundary"},
        {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"", "unterminated part headers"},
        {"--XyZ\r\nX-Other: 1\r\n\r\nv\r\n--XyZ--", "part without Content-Disposition"},
        {"--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--XyZ--",
         "part disposition is not form-data"},
        {"--XyZ\r\nno colon here\r\n\r\nv\r\n--XyZ--", "malformed part header"},
        {"--XyZjunk\r\n" + field("a", "v") + "\r\n--XyZ--", "malformed boundary line"},
        {many, "more than 64 parts"},
        {long_header, "part headers exceed 8192 bytes"},
        {many_headers, "more than 16 headers in a part"},
    };
    for (const auto& [body, error] : cases) {
        auto r = http::parse_multipart(body, "XyZ");
        ASSERT_FALSE(r.has_value()) << body.substr(0, 80);
        EXPECT_EQ(r.error(), error) << body.substr(0, 80);
    }
}

TEST(TranscriptionForm, LaterFieldsReplaceEarlierOnesAndUnknownOnesAreSkipped) {
    // The second file part replaces the first, file name and content alike. The unknown field
    // other is skipped even though its value is not valid UTF-8.
    const std::string body =
        form({file("first.wav", "AAA"), field("model", "m"), field("other", "\xff"), file("second.WAV", "BBB"),
              field("response_format", "text"), field("language", "EN")});
    auto f = read_transcription_form("multipart/form-data; boundary=XyZ", body);
    ASSERT_TRUE(f.has_value()) << f.error().message;
    EXPECT_EQ(f->file, "BBB");
    EXPECT_EQ(f->file_name, "second.WAV");
    EXPECT_EQ(f->model, "m");
    EXPECT_EQ(f->language, "EN");
    EXPECT_EQ(f->response_format, "text");

    // A form with only an unknown field reads as defaults: no file, an empty model, no language
    // and json as the format.
    auto defaults = read_transcription_form("multipart/form-data; boundary=XyZ", form({field("x", "y")}));
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->file, std::nullopt);
    EXPECT_EQ(defaults->model, "");
    EXPECT_EQ(defaults->language, std::nullopt);
    EXPECT_EQ(defaults->response_format, "json");
}

TEST(TranscriptionForm, Errors) {
    // Invalid UTF-8 in each known text field is refused with the field named, and a multipart
    // parse error gains the invalid multipart form prefix; all of them are bad requests.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {form({field("language", "\xc3")}), "invalid language field: stream did not contain valid UTF-8"},
        {form({field("model", "a\xff")}), "invalid model field: stream did not contain valid UTF-8"},
        {form({field("response_format", "\xed\xa0\x80")}),
         "invalid response_format field: stream did not contain valid UTF-8"},
        {"--XyZ\r\n" + field("a", "v"), "invalid multipart form: missing closing boundary"},
    };
    for (const auto& [body, message] : cases) {
        auto f = read_transcription_form("multipart/form-data; boundary=XyZ", body);
        ASSERT_FALSE(f.has_value());
        EXPECT_EQ(f.error(), api::ApiError::bad_request(message));
    }
}

// Builds a WordLevel tokenizer over [UNK] = 0 and hello = 1, with each given special added as a
// special token numbered from 10 in the order given, and hands the EOS IDs to ModelTokenizer.
// Throws when the JSON is rejected, because the helper returns by value.
text::ModelTokenizer tokenizer_with(const std::vector<std::string>& specials, std::vector<std::uint32_t> eos) {
    nlohmann::json vocab = {{"[UNK]", 0}, {"hello", 1}};
    nlohmann::json added = nlohmann::json::array();
    std::uint32_t id = 10;
    for (const auto& s : specials) {
        vocab[s] = id;
        added.push_back({{"id", id},
                         {"content", s},
                         {"special", true},
                         {"single_word", false},
                         {"lstrip", false},
                         {"rstrip", false},
                         {"normalized", false}});
        ++id;
    }
    nlohmann::json j = {{"version", "1.0"},
                        {"added_tokens", added},
                        {"normalizer", nullptr},
                        {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
                        {"post_processor", nullptr},
                        {"decoder", nullptr},
                        {"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "[UNK]"}}}};
    auto tokenizer = text::Tokenizer::from_json(j.dump());
    if (!tokenizer) throw std::runtime_error(tokenizer.error().to_string());
    return text::ModelTokenizer(std::move(*tokenizer), std::move(eos));
}

TEST(TranscriptionPrompt, Table) {
    // In whisper, <|startoftranscript|> is 10, <|en|> 11, <|transcribe|> 12 and <|notimestamps|>
    // 13.
    const auto whisper = tokenizer_with({"<|startoftranscript|>", "<|en|>", "<|transcribe|>", "<|notimestamps|>"}, {7});
    const auto bare = tokenizer_with({}, {7, 8});
    const auto no_eos = tokenizer_with({"<|transcribe|>"}, {});
    struct Case {
        const text::ModelTokenizer* tokenizer;
        std::optional<std::string_view> language;
        std::vector<std::uint32_t> prompt;
        std::string error;
    };
    // Without a language the prompt is 10, 12, 13. en and EN both insert 11 after 10, so the
    // language token is looked up without regard to case, and an empty language counts as none. Fr
    // has no token and is refused, with its text echoed as given. A tokenizer with no specials
    // gives just its first EOS ID, 7. One with no EOS IDs and only <|transcribe|> gives 0 then 10.
    const std::vector<Case> cases = {
        {&whisper, std::nullopt, {10, 12, 13}, ""},
        {&whisper, "en", {10, 11, 12, 13}, ""},
        {&whisper, "EN", {10, 11, 12, 13}, ""},
        {&whisper, "", {10, 12, 13}, ""},
        {&whisper, "Fr", {}, "language 'Fr' is not supported by this model tokenizer"},
        {&bare, std::nullopt, {7}, ""},
        {&no_eos, std::nullopt, {0, 10}, ""},
    };
    for (const auto& c : cases) {
        auto prompt = build_transcription_prompt(*c.tokenizer, c.language);
        if (c.error.empty()) {
            ASSERT_TRUE(prompt.has_value()) << prompt.error().message;
            EXPECT_EQ(*prompt, c.prompt);
        } else {
            ASSERT_FALSE(prompt.has_value());
            EXPECT_EQ(prompt.error(), api::ApiError::bad_request(c.error));
        }
    }
}

TEST(TranscriptionRoute, SmallHelpers) {
    // The MP3 check ignores case and looks only at the last suffix; a missing file name is not
    // MP3.
    EXPECT_TRUE(is_mp3_file_name("song.MP3"));
    EXPECT_TRUE(is_mp3_file_name("a.b.mp3"));
    EXPECT_FALSE(is_mp3_file_name("song.mp3.wav"));
    EXPECT_FALSE(is_mp3_file_name(std::nullopt));
    EXPECT_EQ(unsupported_response_format_message("TEXT"),
              "unsupported response_format 'TEXT'; expected 'json' or 'text'");
    auto none = transcription_audio_spec(std::nullopt);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), api::ApiError::bad_request("this model does not support audio transcription"));
    // Empty input fails WAV decoding, and audio_input_error turns that failure into a bad request
    // prefixed with invalid audio input.
    auto bad =
        audio_input_error(media::audio_features_from_wav({}, media::AudioInputSpec{std::nullopt, "x", 80, 3000}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(),
              api::ApiError::bad_request("invalid audio input: failed to decode WAV: not a RIFF/WAVE file"));
}

TEST(TranscriptionRoute, GenerationOptions) {
    const media::AudioInputSpec limited{448, "enc.input_features", 80, 3000};
    const media::AudioInputSpec small{128, "enc.input_features", 80, 3000};
    const media::AudioInputSpec open{std::nullopt, "enc.input_features", 80, 3000};
    // max_new_tokens is the smaller of the requested 256 and the spec's cap: 448 leaves 256, 128
    // lowers it to 128, and no cap keeps 256.
    EXPECT_EQ(build_transcription_generation_request({1}, 256, limited, 1024).options.max_new_tokens, 256u);
    EXPECT_EQ(build_transcription_generation_request({1}, 256, small, 1024).options.max_new_tokens, 128u);
    EXPECT_EQ(build_transcription_generation_request({1}, 256, open, 1024).options.max_new_tokens, 256u);
    // Transcription decodes greedily at temperature 0 and stops on EOS. It passes max_context
    // through as 1024 and sends the prompt as token IDs.
    const auto r = build_transcription_generation_request({5, 6}, 256, open, 1024);
    EXPECT_TRUE(r.options.greedy);
    EXPECT_TRUE(r.options.stop_on_eos);
    EXPECT_EQ(r.options.temperature, 0.0F);
    EXPECT_EQ(r.options.max_context, 1024u);
    EXPECT_EQ(std::get<std::vector<engine::TokenId>>(r.prompt.value), (std::vector<engine::TokenId>{5, 6}));
}

TEST(TranscriptionRoute, FeaturesTravelAsOneFloat32Input) {
    // The declared and actual shapes are both the given 1 x 2 x 1, and the values pass through
    // unchanged as float32 data.
    auto input = audio_feature_input({"encoder.input_features", {0.5F, -1.5F}, {1, 2, 1}});
    EXPECT_EQ(input.model_input_name, "encoder.input_features");
    EXPECT_EQ(input.type, ort::TensorElementType::Float32);
    EXPECT_EQ(input.declared_shape, (std::vector<std::int64_t>{1, 2, 1}));
    EXPECT_EQ(input.shape, input.declared_shape);
    EXPECT_EQ(std::get<std::vector<float>>(input.data), (std::vector<float>{0.5F, -1.5F}));

    // transcription_json escapes quotes and newlines, which is checked by parsing the output back,
    // and writes empty text as an empty string.
    EXPECT_EQ(nlohmann::json::parse(api::transcription_json("a \"quoted\"\nline")),
              (nlohmann::json{{"text", "a \"quoted\"\nline"}}));
    EXPECT_EQ(api::transcription_json(""), R"({"text":""})");
}

TEST(TranscriptionRoute, ChatAudioUsesTheTranscriptionPromptAndTheChatOptions) {
    // The chat path takes the no-language prompt 10, 12, 13 and counts its 3 tokens. It keeps the
    // chat request's max_tokens of 9 and temperature 0.5, where the transcription route uses
    // temperature 0. The EOS ID is the tokenizer's only one, 7.
    const auto whisper = tokenizer_with({"<|startoftranscript|>", "<|en|>", "<|transcribe|>", "<|notimestamps|>"}, {7});
    api::ChatCompletionRequest request;
    request.max_tokens = 9;
    request.temperature = 0.5F;
    const auto built = build_chat_transcription_request(request, whisper);
    EXPECT_EQ(std::get<std::vector<engine::TokenId>>(built.request.prompt.value),
              (std::vector<engine::TokenId>{10, 12, 13}));
    EXPECT_EQ(built.prompt_tokens, 3u);
    EXPECT_EQ(built.request.options.max_new_tokens, 9u);
    EXPECT_EQ(built.request.options.temperature, 0.5F);
    EXPECT_EQ(built.request.options.eos_token_id, 7u);
}

TEST(TranscriptionRoute, WindowTextsJoinWithOneSpace) {
    struct Case {
        std::vector<std::string> windows;
        std::string text;
    };
    // The first non-blank window keeps its leading space as generated. Each later window is
    // trimmed and joined after exactly one space, with whitespace on either side of the seam
    // dropped. Blank or whitespace-only windows add nothing, so the next real window becomes the
    // first and is kept as it came, as " World." and "World" show.
    const std::vector<Case> cases = {
        {{" Hello there."}, " Hello there."},  // one window: as generated
        {{" Hello.", " World."}, " Hello. World."},
        {{" Hello. ", "\n World.\n", " Again"}, " Hello. World. Again"},
        {{" Hello.", "", "  ", " World."}, " Hello. World."},  // windows that heard nothing
        {{"", " World."}, " World."},
        {{"  ", "World"}, "World"},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const auto& w : c.windows) append_window_text(text, w);
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace
}  // namespace corvane::routes
