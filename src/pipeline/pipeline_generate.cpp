// PipelineEngine::generate: the autoregressive road (prologue encoders, then the routed decode
// loop, streamed) and the dispatch to the nested audio-code road.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

#include "base/try.hpp"
#include "engine/collections.hpp"
#include "engine/decode_loop.hpp"
#include "engine/error.hpp"
#include "engine/model_tokenizer_view.hpp"
#include "pipeline/grid_positions.hpp"
#include "pipeline/pipeline_engine.hpp"

namespace corvane::pipeline {
namespace {

// The decode loop's view of a pipeline request: each forward pass is one routed pipeline step.
class PipelineForwardStep final : public engine::ForwardStep {
  public:
    // Keeps a reference, so the context must outlive the step. In generate_autoregressive both are
    // locals in the same scope.
    explicit PipelineForwardStep(PipelineDecodeContext& context) : context_(context) {}

    std::span<const engine::TokenId> history() const override { return context_.token_ids; }
    engine::EngineResult<std::span<float>> next_logits() override {
        // Each call runs one routed pipeline step over the current context.
        auto row = CORVANE_TRY(run_pipeline_step(context_));
        // The row is kept in row_ so the returned span stays valid until the next call overwrites
        // it.
        row_ = std::move(row);
        return std::span<float>(row_);
    }
    void append_token(engine::TokenId token) override {
        // Bumping step together with the token lets the next run_pipeline_step see both the grown
        // history and the new step count.
        context_.token_ids.push_back(token);
        ++context_.step;
    }

  private:
    PipelineDecodeContext& context_;
    std::vector<float> row_;
};

// For inputs named a and b this yields ["a", "b"], used in error text.
std::string quoted_names(const std::vector<ort::IoInfo>& inputs) {
    std::vector<std::string> names;
    for (const auto& input : inputs) names.push_back(fmt::format("\"{}\"", input.name));
    return fmt::format("[{}]", fmt::join(names, ", "));
}

// Replaces the single placeholder with tokens_per_tile × tiles copies of itself. Example: prompt
// [5, 9, 7], placeholder 9, tokens_per_tile 4, tiles 2 gives n = 8 and length = 2 + 8 = 10, so the
// result is 5, then eight 9s, then 7.
Result<std::vector<engine::TokenId>> expand_image_placeholder(
    std::vector<engine::TokenId> prompt, std::uint64_t tiles,
    const std::optional<metadata::PipelineVisionConfig>& vision) {
    if (tiles == 0) return fail("image tile count must be greater than zero");
    if (!vision)
        return fail(
            "image tile count supplied but pipeline metadata declares no vision section; add pipeline.vision with "
            "image_placeholder_token_id and tokens_per_tile");
    if (!vision->image_placeholder_token_id || !vision->tokens_per_tile)
        return fail(
            "image tile count supplied but pipeline metadata vision contract is incomplete: both "
            "image_placeholder_token_id and tokens_per_tile must be set");
    if (*vision->tokens_per_tile == 0) return fail("pipeline metadata tokens_per_tile is 0; must be at least 1");
    const auto id = *vision->image_placeholder_token_id;
    // The id must lie in the u32 range named in the error before it is narrowed to TokenId.
    if (id < 0 || id > static_cast<std::int64_t>(UINT32_MAX))
        return fail("image_placeholder_token_id {} is out of range for token ID (u32)", id);
    const auto placeholder = static_cast<engine::TokenId>(id);
    const auto count = static_cast<std::uint64_t>(std::count(prompt.begin(), prompt.end(), placeholder));
    // Exactly one placeholder is required, because only one aggregate tile count is known and it
    // cannot be split between several images.
    if (count == 0)
        return fail(
            "num_image_tiles supplied but prompt contains no image placeholder token (id={}); the prompt must "
            "contain exactly one placeholder",
            id);
    if (count > 1)
        return fail(
            "multi-image count-based expansion is not supported: found {} image placeholders (id={}) but only an "
            "aggregate tile count is available; supply a single image or thread per-image tile counts",
            count, id);
    std::uint64_t n = 0, length = 0;
    // Both the copy count and the final length are checked for overflow before anything is
    // reserved.
    if (__builtin_mul_overflow(*vision->tokens_per_tile, tiles, &n))
        return fail("image token expansion overflow: tokens_per_tile * num_image_tiles is too large");
    // The minus one drops the placeholder that gets replaced. prompt.size() is at least 1 here,
    // since one placeholder was counted.
    if (__builtin_add_overflow(prompt.size() - 1, n, &length))
        return fail("expanded prompt token sequence length overflows");
    std::vector<engine::TokenId> expanded;
    // reserve can throw for a huge length; the exception is turned into an error result instead of
    // escaping.
    try {
        expanded.reserve(length);
    } catch (const std::exception&) {
        return fail("failed to allocate expanded prompt token sequence");
    }
    for (auto token : prompt) {
        if (token == placeholder)
            expanded.insert(expanded.end(), n, placeholder);
        else
            expanded.push_back(token);
    }
    return expanded;
}

// The prompt ids of a request: copied or encoded, never empty.
Result<std::vector<engine::TokenId>> prompt_ids(const engine::PromptInput& prompt,
                                                const text::ModelTokenizer& tokenizer) {
    std::vector<engine::TokenId> ids;
    // A text prompt is encoded with the tokenizer; an id prompt is copied out of the variant.
    if (const auto* text = std::get_if<std::string>(&prompt.value)) {
        auto encoded = tokenizer.encode(*text);
        if (!encoded)
            return std::unexpected(
                engine::step_failure(engine::FailureStep::PipelineTokenizePrompt, Error(encoded.error())));
        ids = std::move(*encoded);
    } else {
        ids = std::get<std::vector<engine::TokenId>>(prompt.value);
    }
    if (ids.empty()) return fail("prompt must contain at least one token");
    return ids;
}

// The patch merge size of the image program's patchify transform, when it has one.
std::optional<std::int64_t> program_merge_size(const std::optional<metadata::PreprocessingSpec>& preprocessing) {
    if (!preprocessing || !preprocessing->image) return std::nullopt;
    // The first patchify transform whose merge_size lies in 1..INT32_MAX wins. A patchify
    // transform with a missing or out-of-range merge size is skipped, and later transforms are
    // still checked.
    for (const auto& transform : preprocessing->image->transforms)
        if (transform.op == "patchify" && transform.merge_size && *transform.merge_size > 0 &&
            *transform.merge_size <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return static_cast<std::int64_t>(*transform.merge_size);
    return std::nullopt;
}

// A "from_grid" position program gets its prompt positions from the prompt's image runs and the grid summary
// the request carries (none for a text-only prompt); later steps continue from them.
Result<void> route_grid_positions(const metadata::PipelineSpec& spec, std::optional<std::int64_t> merge,
                                  const std::string& decoder, std::span<const std::uint32_t> prompt,
                                  const std::set<std::string>& bound, TensorMap& routed,
                                  std::vector<DecoderRoute>& routes) {
    const auto& positions = spec.positions;
    // Nothing is routed unless the continuation is "from_grid", no dataflow edge already binds the
    // positions input, the rank is 3 and exactly one processor summary is named.
    if (!positions || positions->continuation != "from_grid" || bound.contains(positions->input)) return {};
    if (positions->rank != 3 || !positions->processor_summaries || positions->processor_summaries->size() != 1)
        return {};
    // image_token_id is preferred, and image_placeholder_token_id is the fallback. Without a
    // usable id in the u32 range the program is silently skipped.
    const std::optional<std::int64_t> token =
        spec.vision
            ? (spec.vision->image_token_id ? spec.vision->image_token_id : spec.vision->image_placeholder_token_id)
            : std::nullopt;
    if (!token || *token < 0 || *token > std::numeric_limits<std::uint32_t>::max()) return {};
    const std::string& summary = positions->processor_summaries->front();
    std::vector<std::int64_t> grids;
    // The summary is matched by its bare name or by any "component.summary" key, and the first
    // match in iteration order is used. If nothing matches, grids stays empty, as for a text-only
    // prompt.
    for (const auto& [key, tensor] : routed) {
        if (key != summary && !key.ends_with("." + summary)) continue;
        auto values = tensor.i64_data();
        if (!values) return fail_with(values.error(), "image grid summary '{}' could not be read as int64", key);
        grids = std::move(*values);
        break;
    }
    auto values = CORVANE_TRY(grid_prompt_positions(prompt, static_cast<std::uint32_t>(*token), grids, merge));
    // The shape is [3, 1, prompt_len]: three position rows per prompt token, so a 12-token prompt
    // yields 36 values.
    auto tensor = ort::OrtTensor::from_i64(std::move(values), {3, 1, static_cast<std::int64_t>(prompt.size())});
    if (!tensor) return fail_with(tensor.error(), "failed to build prompt positions '{}'", positions->input);
    const std::string endpoint = decoder + "." + positions->input;
    // Stored under "decoder.input", replacing any tensor already there. The route is added with
    // its third field set, unlike the edge and optional routes.
    routed.insert_or_assign(endpoint, std::move(*tensor));
    routes.push_back({endpoint, positions->input, true});
    return {};
}

// The decoder's routes: dataflow edges into it from active components (the routed tensor under the
// edge's destination if the request supplied one, else its source), grid positions, then supplied
// optional inputs no edge binds.
Result<std::vector<DecoderRoute>> decoder_routes(const PipelineEngine& engine, const AutoregressivePlan& plan,
                                                 const PhaseView& view, std::span<const engine::TokenId> prompt,
                                                 TensorMap& routed) {
    std::vector<DecoderRoute> routes;
    std::set<std::string> bound;
    // Only edges that end at the decoder and start at an active, different component are kept. A
    // tensor the request put under the edge's destination takes precedence over the edge's source.
    for (const auto& edge : plan.dataflow) {
        auto to = parse_endpoint(edge.to);
        if (!to || to->first != plan.decoder) continue;
        auto from = endpoint_component(edge.from);
        if (!from || *from == plan.decoder || !view.active(*from)) continue;
        routes.push_back({routed.contains(edge.to) ? edge.to : edge.from, to->second});
        bound.insert(to->second);
    }
    // Runs after the edges, so that bound already holds every input an edge supplies.
    CORVANE_TRY(route_grid_positions(engine.spec(), program_merge_size(engine.components().package.preprocessing),
                                     plan.decoder, prompt, bound, routed, routes));
    const auto& decoder_spec = engine.spec().models.at(plan.decoder);
    if (decoder_spec.io) {
        // An optional input gets a route only if no edge bound it and a tensor exists at
        // "decoder.input". An absent optional input produces no route rather than an error.
        for (const auto& [input, optional] : decoder_spec.io->optional_inputs) {
            const auto endpoint = plan.decoder + "." + input;
            if (!bound.contains(input) && routed.contains(endpoint)) routes.push_back({endpoint, input});
        }
    }
    return routes;
}

// The active every-step components, each input's source planned once so the decode loop only looks
// tensors up; an input that will be missing carries its error text ready.
Result<std::vector<EveryStepComponent>> plan_every_step_components(const PipelineEngine& engine,
                                                                   const AutoregressivePlan& plan,
                                                                   const PhaseView& view, const PresenceKeys& keys) {
    std::vector<EveryStepComponent> every_step;
    for (const auto& name : plan.every_step_components) {
        // Components that are gated off are skipped, but each active one must have a loaded
        // session.
        if (!view.active(name)) continue;
        const auto* session = engine.component(name);
        if (!session) return fail("pipeline every_step component '{}' was not loaded", name);
        EveryStepComponent planned_component{name, {}, std::nullopt, session};
        const auto& model = engine.spec().models.at(name);
        // A declared token_input must be a real graph input. It is then left out of the planned
        // inputs because the decode loop feeds the token itself.
        if (model.io && model.io->token_input) {
            const auto& token = *model.io->token_input;
            const bool exposed = std::any_of(session->inputs().begin(), session->inputs().end(),
                                             [&](const ort::IoInfo& i) { return i.name == token; });
            if (!exposed)
                return fail(
                    "every_step component '{}' declares io.token_input '{}' but the graph does not expose it; "
                    "graph inputs: {}",
                    name, token, quoted_names(session->inputs()));
            planned_component.token_input = token;
        }
        // Every other graph input records its endpoint, a ready-made missing-input message, the
        // source of an active edge into it when there is one, and its element type.
        for (const auto& input : session->inputs()) {
            if (planned_component.token_input && input.name == *planned_component.token_input) continue;
            const auto endpoint = name + "." + input.name;
            std::optional<std::string> source;
            if (const auto* edge = view.active_edge_into(endpoint)) source = edge->from;
            planned_component.inputs.push_back({input.name, endpoint,
                                                missing_pipeline_input_error(engine, name, input.name, &keys).message(),
                                                std::move(source), input.element_type});
        }
        every_step.push_back(std::move(planned_component));
    }
    return every_step;
}

}  // namespace

Result<std::shared_ptr<const text::ModelTokenizer>> PipelineEngine::primary_tokenizer() const {
    auto tokenizer = component_tokenizer(primary_component_);
    if (!tokenizer) return fail("no tokenizer available for '{}'", primary_component_);
    return tokenizer;
}

Result<engine::GenerationOutput> PipelineEngine::generate(PipelineRunState state, const engine::TokenSink* sink) {
    // A nested plan goes to generate_nested; any other plan goes to generate_autoregressive, which
    // refuses non-autoregressive plans. The routed tensors returned by either road are dropped
    // here.
    if (std::holds_alternative<NestedAutoregressivePlan>(plan_.value)) {
        auto nested = CORVANE_TRY(generate_nested(std::move(state)));
        return std::move(nested.first);
    }
    auto generated = CORVANE_TRY(generate_autoregressive(std::move(state), sink));
    return std::move(generated.first);
}

Result<std::pair<engine::GenerationOutput, TensorMap>> PipelineEngine::generate_autoregressive(
    PipelineRunState state, const engine::TokenSink* sink) {
    const auto* planned = std::get_if<AutoregressivePlan>(&plan_.value);
    if (!planned)
        return std::unexpected(Error("pipeline strategy is not autoregressive")
                                   .context("generate() requires an autoregressive pipeline; use run_pipeline() for "
                                            "single-pass or iterative (diffusion) pipelines"));
    const AutoregressivePlan plan = *planned;
    const PresenceKeys keys = state.presence_keys;
    // The view is built from the local copies of the plan and the presence keys.
    const PhaseView view{plan.dataflow, plan.component_gates, keys};
    if (auto gated = gated_off_error(view, "autoregressive decoder", plan.decoder))
        return std::unexpected(std::move(*gated));

    engine::GenerateOptions options = state.request.options;
    CORVANE_TRY(options.validate());
    auto tokenizer = CORVANE_TRY(primary_tokenizer());
    // When the request sets no EOS id, the tokenizer's first EOS id is used. If the tokenizer has
    // none, the option stays unset.
    if (!options.eos_token_id) {
        const auto eos = tokenizer->eos_token_ids();
        if (!eos.empty()) options.eos_token_id = eos.front();
    }
    auto prompt = CORVANE_TRY(prompt_ids(state.request.prompt, *tokenizer));
    // Expansion happens before prompt seeding and routing, so that grid positions and the prompt
    // inputs both see the expanded prompt.
    if (state.num_image_tiles) {
        auto expanded = CORVANE_TRY(expand_image_placeholder(std::move(prompt), *state.num_image_tiles, spec().vision));
        prompt = std::move(expanded);
    }
    // The order matters: optional inputs are applied, the prompt ids are seeded into prologue
    // inputs, and then the prologue runs. The decoder routes that follow read the prologue's
    // outputs out of routed.
    auto routed = CORVANE_TRY(apply_optional_inputs(*this, std::move(state.tensors), keys));
    CORVANE_TRY(seed_prompt_token_inputs(*this, plan.prologue_components, view, prompt, routed));
    CORVANE_TRY(run_phase_components(*this, plan.prologue_components, view, routed));

    auto routes = CORVANE_TRY(decoder_routes(*this, plan, view, prompt, routed));
    auto every_step = CORVANE_TRY(plan_every_step_components(*this, plan, view, keys));
    const auto& decoder_spec = spec().models.at(plan.decoder);
    engine::ModelTokenizerView tokenizer_view(*tokenizer);
    auto chain = CORVANE_TRY(engine::build_logits_processors(options, &tokenizer_view));
    const auto* decoder = component(plan.decoder);
    if (!decoder) return fail("pipeline decoder '{}' was not loaded", plan.decoder);
    // The decode session is rebuilt for every request from the budget fixed at build. The old
    // session is released before the new one is created.
    decoder_session_.reset();
    auto session = CORVANE_TRY(
        decode::EngineDecodeSession::create(*decoder, decoder_spec.io ? &*decoder_spec.io : nullptr,
                                            spec().positions ? &*spec().positions : nullptr, fixed_state_budget_));
    decoder_session_.emplace(std::move(session));

    engine::DecodeLoopState loop_state(0, options.seed, options.logprobs);
    PipelineDecodeContext context;
    context.every_step = std::move(every_step);
    context.routes = std::move(routes);
    // Recorded before the prompt is moved into token_ids.
    context.prompt_length = prompt.size();
    context.token_ids = std::move(prompt);
    context.decoder = decoder;
    context.session = &*decoder_session_;
    context.routed = std::move(routed);
    PipelineForwardStep step(context);
    engine::DecodeLoopInputs inputs{step, options, chain, tokenizer_view, std::nullopt, sink};
    // The greedy fast path is turned off, so every token goes through
    // PipelineForwardStep::next_logits and the processor chain.
    inputs.allow_greedy_fast_path = false;
    auto output = CORVANE_TRY(engine::run_decode_loop(inputs, loop_state));
    // The routed tensors, prologue outputs included, are handed back alongside the decode output.
    return std::pair{std::move(output), std::move(context.routed)};
}

}  // namespace corvane::pipeline
