// The one-shot `generate` and interactive `run` commands: an Engine on the calling thread.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "engine/entry/engine.hpp"
#include "pipeline/pipeline_engine.hpp"
#include "server/commands.hpp"
#include "server/http/sse.hpp"

namespace corvane::server {
namespace {

// Empty text is skipped. A short write throws instead of returning a Result.
void write_stdout(std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        throw std::runtime_error("failed printing to stdout");
}

// Reports the C library's errno text when stdout cannot be flushed.
Result<void> flush_stdout() {
    if (std::fflush(stdout) != 0) return fail("failed to flush stdout: {}", std::strerror(errno));
    return {};
}

// The model a command generates with: a single engine, or a pipeline package's engine.
struct CliModel {
    // load_cli_engine sets exactly one of these two engines. generate uses the pipeline when it is
    // present.
    std::unique_ptr<engine::Engine> single;
    std::unique_ptr<pipeline::PipelineEngine> pipeline;

    // A pipeline runs a run state built from the request. A single engine streams the request
    // directly. The sink may be null when nothing is printed as it arrives.
    Result<engine::GenerationOutput> generate(const engine::GenerationRequest& request, const engine::TokenSink* sink) {
        if (pipeline) return pipeline->generate(pipeline::PipelineRunState::create(request), sink);
        return single->generate_streaming(request, sink);
    }
};

// The resolved directory decides the engine kind. A pipeline loads with the default F32
// configuration and never sees the speculation arguments.
Result<CliModel> load_cli_engine(const std::string& model, const SpeculationArgs& speculation) {
    const auto dir = resolve_cli_model_dir(model);
    CliModel loaded;
    if (pipeline::loads_as_pipeline(dir)) {
        loaded.pipeline =
            CORVANE_TRY(pipeline::PipelineEngine::load(dir, default_engine_config(kv::KvCacheDtype::F32)));
        return loaded;
    }
    loaded.single = CORVANE_TRY(engine::Engine::load(dir, engine_config_with(kv::KvCacheDtype::F32, speculation)));
    return loaded;
}

// Prints a generation's pieces as they arrive. Text that could begin a stop string waits until
// the next pieces show that it does not, so that what is printed is the output's text, which ends
// where a stop string begins.
class PiecePrinter {
  public:
    // Each piece's text enters the holdback, and only what it releases is printed and recorded in
    // printed_. The sink captures this, which is why copying is deleted.
    explicit PiecePrinter(const std::vector<std::string>& stops) : holdback_(stops) {
        sink_ = [this](const engine::TokenPiece& piece) -> engine::EngineResult<void> {
            std::string released = holdback_.push(piece.text);
            write_stdout(released);
            printed_ += released;
            return flush_stdout();
        };
    }
    PiecePrinter(const PiecePrinter&) = delete;
    PiecePrinter& operator=(const PiecePrinter&) = delete;

    const engine::TokenSink* sink() const { return &sink_; }

    // The rest of the output's text, after the generation has ended.
    void finish(const engine::GenerationOutput& output) {
        // When the printed text is a prefix of the final text, the rest is printed: printed "Hello
        // wor" with output "Hello world" prints "ld". Otherwise, held text is flushed only when no
        // stop sequence ended the generation, because in that case the held text is the stop
        // string's start.
        if (output.text.starts_with(printed_))
            write_stdout(std::string_view(output.text).substr(printed_.size()));
        else if (!std::holds_alternative<engine::FinishReason::StopSequence>(output.finish_reason.value))
            write_stdout(holdback_.take_pending());
    }

  private:
    http::StopHoldback holdback_;
    std::string printed_;
    engine::TokenSink sink_;
};

Result<void> generate_printing(CliModel& model, std::string prompt, const SamplingArgs& sampling) {
    PiecePrinter printer(sampling.stop);
    const auto output =
        CORVANE_TRY(model.generate(build_cli_generation_request(std::move(prompt), sampling), printer.sink()));
    printer.finish(output);
    write_stdout("\n");
    return {};
}

}  // namespace

engine::EngineConfig default_engine_config(kv::KvCacheDtype dtype) {
    engine::EngineConfig config;
    config.admission.max_running = 32;
    config.kv_pages = 1024;
    config.kv_page_size = 16;
    config.num_speculative_tokens = 4;
    config.allow_runtime_override = false;
    config.decode_backend = engine::EngineDecodeBackend::Auto;
    config.kv_cache_dtype = dtype;
    return config;
}

engine::EngineConfig engine_config_with(kv::KvCacheDtype dtype, const SpeculationArgs& speculation) {
    auto config = default_engine_config(dtype);
    if (speculation.draft_model) config.draft_model_dir = *speculation.draft_model;
    if (speculation.prompt_lookup)
        config.speculation = engine::SpeculationMethod{engine::SpeculationMethod::PromptLookup{
            speculation.prompt_lookup->first, speculation.prompt_lookup->second}};
    if (speculation.num_speculative_tokens) config.num_speculative_tokens = *speculation.num_speculative_tokens;
    return config;
}

// Unset sampling values fall back to 128 new tokens, temperature 1.0, top_p 1.0 and top_k 0. Each
// stop string becomes a text stop sequence.
engine::GenerationRequest build_cli_generation_request(std::string prompt, const SamplingArgs& sampling) {
    engine::GenerateOptions options;
    options.max_new_tokens = sampling.max_new_tokens.value_or(128);
    options.temperature = sampling.temperature.value_or(1.0F);
    options.top_p = sampling.top_p.value_or(1.0F);
    options.top_k = sampling.top_k.value_or(0);
    options.min_p = 0.0F;
    options.repetition_penalty = 1.0F;
    options.frequency_penalty = 0.0F;
    options.presence_penalty = 0.0F;
    options.greedy = true;
    options.stop_on_eos = true;
    for (const auto& text : sampling.stop) options.stop.push_back(engine::StopSequence::text(text));
    return {engine::PromptInput::text(prompt), std::move(options)};
}

// With streaming on, pieces print as they arrive. Without it, no sink is passed and the whole text
// prints at the end.
Result<void> generate_command(const GenerateArgs& args) {
    auto engine = CORVANE_TRY(load_cli_engine(args.model, args.speculation));
    if (args.stream) {
        CORVANE_TRY(generate_printing(engine, args.prompt, args.sampling));
    } else {
        const auto output =
            CORVANE_TRY(engine.generate(build_cli_generation_request(args.prompt, args.sampling), nullptr));
        write_stdout(output.text);
        write_stdout("\n");
    }
    return flush_stdout();
}

// Reads prompts until EOF, a read error, invalid UTF-8 or an empty line. Each prompt's output
// streams before the next prompt is shown.
Result<void> run_command(const RunArgs& args) {
    auto engine = CORVANE_TRY(load_cli_engine(args.model, args.speculation));
    std::fputs("corvane interactive session. Enter a prompt, or an empty line / Ctrl-D to exit.\n", stderr);
    std::string line;
    for (;;) {
        write_stdout(">>> ");
        CORVANE_TRY(flush_stdout());
        line.clear();
        bool got_any = false;
        int c;
        // Reads one line byte by byte, keeping its newline. At EOF a partial line is kept, and the
        // next pass sees nothing and exits.
        while ((c = std::fgetc(stdin)) != EOF) {
            got_any = true;
            line.push_back(static_cast<char>(c));
            if (c == '\n') break;
        }
        if (std::ferror(stdin)) return fail("failed to read stdin: {}", std::strerror(errno));
        if (!got_any) {
            std::fputc('\n', stderr);
            return {};
        }
        if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.empty()) return {};
        CORVANE_TRY(generate_printing(engine, line, args.sampling));
    }
}

}  // namespace corvane::server
