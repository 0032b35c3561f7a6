/*
 * Implements the version, show and list commands, each printing plain lines to stdout through
 * write_line, which throws if a write or flush fails. show turns a file path into its directory
 * and then describes one of two things. A pipeline package gets its components, its plan and its
 * image program, without opening a session. A single decoder model gets its files, how a
 * continuous batch would prefill prompts (judged from the decoder's token-input and logits
 * shapes), and fields of its inference metadata, read from a file or synthesized from
 * genai_config.json. list prints the specs found by scanning a models directory.
 */
#include <cstdio>
#include <stdexcept>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/try.hpp"
#include "server/cli.hpp"
#include "server/commands.hpp"
#include "engine/engine_config.hpp"
#include "engine/model_files.hpp"
#include "engine/model_scan.hpp"
#include "genai/reader.hpp"
#include "genai/synthesis.hpp"
#include "metadata/debug_form.hpp"
#include "metadata/loader.hpp"
#include "server/model_sources.hpp"
#include "pipeline/package.hpp"
#include "pipeline/plan.hpp"

namespace corvane::server {
namespace {

// Execution providers compiled into this build.
constexpr const char* kBuiltInProviders[] = {"cpu"};

void write_line(const std::string& line) {
    // Flushing after each line means an output error is caught at the line that hit it.
    if (std::fputs(line.c_str(), stdout) < 0 || std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0)
        throw std::runtime_error("failed printing to stdout");
}

// Example: {0.5, 0.25} prints as "[0.5, 0.25]".
std::string number_list(const std::vector<float>& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

// One image transform: its operation and the settings it was given.
std::string transform_line(const metadata::ImageTransform& t) {
    // The operation name comes first and only the settings that are present follow,
    // space-separated; a size is either one edge ("size=224") or width and height
    // ("size=224x448").
    std::vector<std::string> parts{t.op};
    if (t.size) {
        if (const auto* edge = std::get_if<std::uint32_t>(&t.size->value))
            parts.push_back(fmt::format("size={}", *edge));
        else {
            const auto& d = std::get<metadata::ImageSizeSpec::Dimensions>(t.size->value);
            parts.push_back(fmt::format("size={}x{}", d.width, d.height));
        }
    }
    auto text = [&](const char* key, const std::optional<std::string>& v) {
        if (v) parts.push_back(fmt::format("{}={}", key, *v));
    };
    auto count = [&](const char* key, const std::optional<std::uint64_t>& v) {
        if (v) parts.push_back(fmt::format("{}={}", key, *v));
    };
    text("mode", t.mode);
    text("interpolation", t.interpolation);
    if (t.scale) parts.push_back(fmt::format("scale={}", *t.scale));
    if (t.mean) parts.push_back("mean=" + number_list(*t.mean));
    if (t.std) parts.push_back("std=" + number_list(*t.std));
    count("patch_size", t.patch_size);
    count("temporal_patch_size", t.temporal_patch_size);
    count("merge_size", t.merge_size);
    count("tile_size", t.tile_size);
    count("max_tiles", t.max_tiles);
    return fmt::format("{}", fmt::join(parts, " "));
}

// A pipeline package: admitted and planned, no session opened.
Result<void> show_pipeline(const std::filesystem::path& dir) {
    auto package = CORVANE_TRY(pipeline::load_pipeline_package(dir));
    write_line(fmt::format("model directory: {}", package.model_dir.string()));
    write_line(
        fmt::format("metadata:        {}", package.metadata_file ? package.metadata_file->string() : "(synthesized)"));
    if (!package.metadata_file) {
        // A genai config is looked for only when no metadata file exists, the case printed as
        // "(synthesized)".
        if (auto genai = genai::find_genai_config(dir)) write_line(fmt::format("genai config:    {}", genai->string()));
    }
    write_line(
        fmt::format("tokenizer:       {}", package.default_tokenizer ? package.default_tokenizer->string() : "(none)"));
    write_line("components:");
    for (const auto& [name, path] : package.component_models) {
        // at() throws if a component has no matching model in the pipeline description.
        write_line(fmt::format("  {} ({}): {}", name, package.pipeline.models.at(name).type, path.string()));
    }
    // Components are printed before the plan is built, so a planning failure returns its error
    // after partial output.
    auto plan = CORVANE_TRY(pipeline::PipelinePlan::build(package.pipeline, pipeline::diffusion_scheduler_registry()));
    write_line(fmt::format("plan:            {}", plan.kind_name()));
    for (const auto& line : plan.describe()) write_line("  " + line);
    if (package.preprocessing && package.preprocessing->image) {
        const auto& program = *package.preprocessing->image;
        write_line("image program:");
        for (const auto& transform : program.transforms) write_line("  " + transform_line(transform));
        for (const auto& output : program.outputs)
            write_line(fmt::format("  output: {} ({}, {})", output.name, output.content, output.dtype));
    }
    return {};
}

}  // namespace

Result<void> version_command() {
    write_line(fmt::format("corvane {}", kVersion));
    write_line(fmt::format("execution providers: {}", fmt::join(kBuiltInProviders, ", ")));
    write_line("select an execution provider at runtime with CORVANE_EP (e.g. cpu, cuda).");
    return {};
}

// The error_code overload makes a missing or unreadable path count as not a file, so the path is
// returned unchanged; a bare file name with no parent is returned as is too.
std::filesystem::path resolve_cli_model_dir(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec) && path.has_parent_path()) return path.parent_path();
    return path;
}

Result<void> show_command(const ShowArgs& args) {
    auto dir = resolve_cli_model_dir(args.model);
    // Pipeline packages are checked first; anything else must yield a decoder model and tokenizer
    // through find_model_files.
    if (pipeline::loads_as_pipeline(dir)) return show_pipeline(dir);
    auto files = CORVANE_TRY(engine::find_model_files(dir));
    write_line(fmt::format("model directory: {}", files.model_dir.string()));
    write_line(fmt::format("model file:      {}", files.decoder_model.string()));
    write_line(fmt::format("tokenizer:       {}", files.tokenizer.string()));
    if (files.inference_metadata)
        write_line(fmt::format("metadata:        {}", files.inference_metadata->string()));
    else
        write_line("metadata:        (none)");
    std::error_code ec;
    if (auto genai = files.model_dir / "genai_config.json"; std::filesystem::is_regular_file(genai, ec))
        write_line(fmt::format("genai config:    {}", genai.string()));
    if (files.speculator) write_line("speculator:      detected");
    // How a continuous batch runs an admitted prompt: in chunks when the decoder's token input takes
    // a sequence per row; prompts admitted together share a pass, padded to the longest when the
    // logits keep every position (each row's last token is read at its own place), else only when
    // their chunks are equally long.
    if (auto dims = engine::model_file_token_input_dims(files.decoder_model)) {
        // Example: token-input dims [-1, -1] (dynamic sequence length) mean chunked prefill, while
        // [-1, 1] or a rank other than 2 mean one token per pass.
        const bool chunks = dims->size() == 2 && (*dims)[1] < 0;
        // The chunk size is the override when one is set, otherwise the EngineConfig default.
        const auto chunk = engine::prefill_chunk_override().value_or(engine::EngineConfig{}.prefill_chunk_tokens);
        const auto logits = engine::model_file_logits_output_dims(files.decoder_model);
        // Logits of rank 3 whose middle dim is anything but 1, a dynamic -1 included, keep every
        // position and so allow padding.
        const bool padded = logits && logits->size() == 3 && (*logits)[1] != 1;
        write_line(
            !chunks  ? std::string("batch prefill:   one prompt token per pass (the decoder takes one token at a time)")
            : padded ? fmt::format("batch prefill:   up to {} prompt tokens per pass; prompts admitted together share "
                                   "a pass, padded to the longest",
                                   chunk)
                     : fmt::format("batch prefill:   up to {} prompt tokens per pass; prompts admitted together share "
                                   "a pass only in chunks of equal length (the logits hold the last position only)",
                                   chunk));
    }

    metadata::InferenceMetadata document;
    if (files.inference_metadata) {
        // A metadata file that fails to load ends the command with its error, after the file lines
        // have already been printed.
        document = CORVANE_TRY(metadata::load_inference_metadata(*files.inference_metadata));
    } else if (auto synthesized = genai::synthesize_inference_metadata(files.model_dir, std::nullopt, {})) {
        // A GenAI package: the metadata derived from its genai_config.json.
        if (!*synthesized)
            return std::unexpected(Error(synthesized->error()).context("Failed to convert genai_config.json"));
        // synthesize_inference_metadata yields an optional result: empty means no GenAI package, a
        // held error is returned with context, and a value becomes the document.
        document = std::move(**synthesized);
    } else {
        // With neither a metadata file nor a GenAI config there is nothing more to show.
        return {};
    }
    // Each line below appears only when its field is set.
    if (!document.required_capabilities.empty())
        write_line(fmt::format("capabilities:    {}", fmt::join(document.required_capabilities, ", ")));
    if (document.model && document.model->max_sequence_length)
        write_line(fmt::format("max sequence:    {}", *document.model->max_sequence_length));
    if (document.model && document.model->attention)
        write_line(fmt::format("attention:       {}", metadata::debug_form(*document.model->attention)));
    if (document.quantization)
        write_line(fmt::format("quantization:    {}", metadata::debug_form(*document.quantization)));
    return {};
}

Result<void> list_command(const ListArgs& args) {
    auto specs = CORVANE_TRY(scan_models_dir(args.models_dir));
    // One tab-separated line per spec, in the id order scan_models_dir returns; a scan error is
    // returned before anything is printed.
    for (const auto& spec : specs) write_line(fmt::format("{}\t{}", spec.id, spec.path.string()));
    return {};
}

}  // namespace corvane::server
