// PipelineEngine::generate_nested: audio-code frames from an outer decoder (one frame per step)
// and an inner decoder (the frame's code groups), arg-max at every level.
#include <fmt/format.h>

#include "base/try.hpp"
#include "decode/tensor_ops.hpp"
#include "engine/collections.hpp"
#include "engine/error.hpp"
#include "pipeline/pipeline_engine.hpp"

namespace corvane::pipeline {
namespace {

// Ports of an active pre-embedder, already checked against its graph, together with the hidden
// width of the text embedding it takes.
struct PreEmbedderRun {
    std::string feed_input;
    std::string feed_output;
    std::string frame_codes_input;
    std::optional<std::string> text_embed_input;
    const ort::OrtSession* session = nullptr;
    std::uint64_t hidden = 0;
};

bool has_input(const ort::OrtSession& session, const std::string& name) {
    for (const auto& input : session.inputs())
        if (input.name == name) return true;
    return false;
}

const ort::IoInfo* find_io(const std::vector<ort::IoInfo>& list, const std::string& name) {
    for (const auto& io : list)
        if (io.name == name) return &io;
    return nullptr;
}

// Each call makes owned copies of the fixed tensors, so every forward pass gets fresh inputs. The
// extra reserved slot is for the per-step tensor each caller appends.
Result<decode::NamedTensors> copy_inputs(const decode::NamedTensors& fixed) {
    decode::NamedTensors out;
    out.reserve(fixed.size() + 1);
    for (const auto& [name, tensor] : fixed) {
        auto copy = CORVANE_TRY(decode::copy_to_owned_tensor(tensor));
        out.emplace_back(name, std::move(copy));
    }
    return out;
}

// Feeds the frame codes as an int64 [1, groups] tensor. When a text-embed port is declared, it
// also feeds a [1, 1, hidden] tensor: the given text vector, or zeros, in the port's element type
// (Float32 if the port is not found).
Result<ort::OrtTensor> run_pre_embedder(const PreEmbedderRun& run, std::span<const std::int64_t> codes,
                                        const std::vector<float>* text_embedding) {
    decode::NamedTensors inputs;
    inputs.emplace_back(run.frame_codes_input, CORVANE_TRY(ort::OrtTensor::from_i64_slice(
                                                   codes, {1, static_cast<std::int64_t>(codes.size())})));
    if (run.text_embed_input) {
        const auto* info = find_io(run.session->inputs(), *run.text_embed_input);
        std::vector<float> values = text_embedding ? *text_embedding : std::vector<float>(run.hidden, 0.0F);
        auto embed = ort::OrtTensor::from_f32_as(values, {1, 1, static_cast<std::int64_t>(run.hidden)},
                                                 info ? info->element_type : ort::TensorElementType::Float32);
        if (!embed)
            return std::unexpected(engine::step_failure(engine::FailureStep::BuildTextEmbed, Error(embed.error())));
        inputs.emplace_back(*run.text_embed_input, std::move(*embed));
    }
    std::vector<ort::NamedTensor> named;
    for (const auto& [name, tensor] : inputs) named.push_back({name, &tensor});
    auto outputs = run.session->run(named);
    if (!outputs)
        return std::unexpected(engine::step_failure(engine::FailureStep::PreEmbedderRun, Error(outputs.error())));
    // Outputs are matched to output_names by position, so the feed output's index in the names
    // picks its tensor.
    const auto& names = run.session->output_names();
    auto it = std::find(names.begin(), names.end(), run.feed_output);
    if (it == names.end()) return fail("pre-embedder has no declared output port '{}'", run.feed_output);
    const auto index = static_cast<std::size_t>(it - names.begin());
    if (index >= outputs->size()) return fail("pre-embedder produced no output for its declared port");
    return decode::copy_to_owned_tensor((*outputs)[index]);
}

// Collects the tensors a nested decoder takes unchanged on every step, as owned copies. These are
// edges from active components (destination tensor first, else source) and then its optional
// inputs. The skip input is left out because the frame loop supplies it on each step.
Result<decode::NamedTensors> resolve_nested_fixed_inputs(const PipelineEngine& engine, const std::string& decoder,
                                                         const TensorMap& tensors,
                                                         const std::optional<std::string>& skip,
                                                         const PhaseView& view) {
    decode::NamedTensors out;
    std::set<std::string> bound;
    for (const auto& edge : view.dataflow) {
        auto to = parse_endpoint(edge.to);
        if (!to || to->first != decoder) continue;
        auto from = endpoint_component(edge.from);
        if (!from || *from == decoder || !view.active(*from)) continue;
        if (skip && to->second == *skip) continue;
        const ort::OrtTensor* found = nullptr;
        if (auto it = tensors.find(edge.to); it != tensors.end())
            found = &it->second;
        else if (auto src = tensors.find(edge.from); src != tensors.end())
            found = &src->second;
        // Unlike the autoregressive routes, an edge whose tensor is missing under both its
        // destination and its source is an error here.
        if (!found) return fail("missing pipeline tensor '{}' and routed source '{}'", edge.to, edge.from);
        auto copy = CORVANE_TRY(decode::copy_to_owned_tensor(*found));
        out.emplace_back(to->second, std::move(copy));
        bound.insert(to->second);
    }
    const auto& model = engine.spec().models.at(decoder);
    if (model.io) {
        const auto* session = engine.component(decoder);
        if (!session) return fail("pipeline decoder '{}' was not loaded", decoder);
        for (const auto& [input, optional] : model.io->optional_inputs) {
            if ((skip && input == *skip) || bound.contains(input)) continue;
            const auto endpoint = decoder + "." + input;
            auto it = tensors.find(endpoint);
            // An optional input that no edge bound must have a tensor; otherwise this returns the
            // missing-input error built from the presence keys.
            if (it == tensors.end())
                return std::unexpected(missing_pipeline_input_error(engine, decoder, input, &view.keys));
            const auto* info = find_io(session->inputs(), input);
            if (!info) return fail("optional pipeline input '{}' is not exposed by its graph", endpoint);
            // The value is coerced to the element type the graph declares for that input.
            auto value = CORVANE_TRY(coerce_value(it->second, info->element_type));
            out.emplace_back(input, std::move(value));
        }
    }
    return out;
}

// What the prologue's prefill embedder left for the frame loop.
struct PrefillEmbeddings {
    std::optional<ort::OrtTensor> pooled;  // the prompt, fed to the outer decoder in place of frame 0's embedding
    // Equals prefill_len, the number of positions the outer decoder advances at frame 0.
    std::uint64_t pooled_positions = 0;
    std::vector<std::vector<float>> trailing;  // text vectors for frames 1, 2, …; zeros once they run out
};

// Everything the frame loop reads, settled before its first step.
struct NestedLoop {
    // Both sessions are non-null once generate_nested has checked them, before the loop starts.
    const ort::OrtSession* outer = nullptr;
    const ort::OrtSession* inner = nullptr;
    // Copied afresh for each outer step and each inner step by copy_inputs.
    decode::NamedTensors outer_fixed;
    decode::NamedTensors inner_fixed;
    std::optional<PreEmbedderRun> pre;
    std::optional<PrefillEmbeddings> prefill;
    // Name of the inner decoder's output that seeds its next inner step.
    std::string per_code_output;
};

// Same contract as the autoregressive prompt: text is encoded, ids are copied, and an empty prompt
// fails.
Result<std::vector<engine::TokenId>> nested_prompt(const engine::PromptInput& input,
                                                   const text::ModelTokenizer& tokenizer) {
    std::vector<engine::TokenId> prompt;
    if (const auto* text = std::get_if<std::string>(&input.value)) {
        auto encoded = tokenizer.encode(*text);
        if (!encoded)
            return std::unexpected(
                engine::step_failure(engine::FailureStep::PipelineTokenizePrompt, Error(encoded.error())));
        prompt = std::move(*encoded);
    } else {
        prompt = std::get<std::vector<engine::TokenId>>(input.value);
    }
    if (prompt.empty()) return fail("prompt must contain at least one token");
    return prompt;
}

// The prologue: optional inputs, prompt ids for the components that take them (the prefill
// embedder's prompt input included, unless dataflow feeds it), then the prompt_only components.
Result<void> run_nested_prologue(const PipelineEngine& engine, const NestedAutoregressivePlan& plan,
                                 const PhaseView& view, bool prefill_active, std::span<const engine::TokenId> prompt,
                                 TensorMap& tensors) {
    CORVANE_TRY(seed_prompt_token_inputs(engine, plan.prologue_components, view, prompt, tensors));
    if (prefill_active) {
        // When no dataflow edge feeds it and the request gave no tensor, the prefill embedder's
        // prompt input gets the prompt ids widened to int64, shaped [1, prompt_len].
        const auto endpoint = plan.prefill_embedder->component + "." + plan.prefill_embedder->prompt_input;
        const bool fed = std::any_of(plan.dataflow.begin(), plan.dataflow.end(),
                                     [&](const metadata::DataflowEdge& e) { return e.to == endpoint; });
        if (!fed && !tensors.contains(endpoint)) {
            tensors.insert_or_assign(
                endpoint, CORVANE_TRY(ort::OrtTensor::from_i64(engine::widen_u32_to_i64(prompt),
                                                               {1, static_cast<std::int64_t>(prompt.size())})));
        }
    }
    // The prologue runs only after seeding, so the prompt_only components see every prompt input.
    return run_phase_components(engine, plan.prologue_components, view, tensors);
}

// The pre-embedder's ports, checked against its graph, and the hidden size of the embedding it
// feeds: the outer decoder's static last input dim, else the pre-embedder's static output dim.
Result<std::optional<PreEmbedderRun>> bind_pre_embedder(const PipelineEngine& engine,
                                                        const NestedAutoregressivePlan& plan, const PhaseView& view,
                                                        const ort::OrtSession& outer) {
    // Returns no pre-embedder when none is planned or its component is gated off; outer_step then
    // feeds tokens.
    if (!plan.pre_embedder || !view.active(plan.pre_embedder->component)) return std::nullopt;
    const auto& p = *plan.pre_embedder;
    const auto* session = engine.component(p.component);
    if (!session) return fail("nested pre_embedder '{}' was not loaded", p.component);
    if (!has_input(*session, p.frame_codes_input))
        return fail("nested pre_embedder '{}' has no declared frame_codes input '{}'", p.component,
                    p.frame_codes_input);
    if (p.text_embed_input && !has_input(*session, *p.text_embed_input))
        return fail("nested pre_embedder '{}' has no declared text_embed input '{}'", p.component, *p.text_embed_input);
    const auto* output = find_io(session->outputs(), p.feed_output);
    if (!output) return fail("nested pre_embedder '{}' has no declared output port '{}'", p.component, p.feed_output);
    std::int64_t hidden = 0;
    // Example: if the outer feed input's dims are [1, -1, 1024], hidden is 1024. If that last dim
    // is dynamic, the pre-embedder output's static last dim is used instead.
    if (const auto* feed = find_io(outer.inputs(), p.feed_input); feed && !feed->dims.empty() && feed->dims.back() > 0)
        hidden = feed->dims.back();
    else if (!output->dims.empty() && output->dims.back() > 0)
        hidden = output->dims.back();
    else
        return fail(
            "could not determine hidden size for nested pre_embedder '{}' (outer '{}' input '{}' has no static "
            "last dim)",
            p.component, plan.outer, p.feed_input);
    return PreEmbedderRun{p.feed_input,       p.feed_output, p.frame_codes_input,
                          p.text_embed_input, session,       static_cast<std::uint64_t>(hidden)};
}

// The prefill embedder's two prologue outputs: the pooled prompt [1, prefill_len, hidden] and the
// trailing text embeddings [1, trailing_len, hidden], hidden being the pre-embedder's.
Result<PrefillEmbeddings> read_prefill_embeddings(const PipelineEngine& engine, const NestedPrefillEmbedder& p,
                                                  const std::optional<PreEmbedderRun>& pre, const TensorMap& tensors) {
    // A prefill embedder needs the pre-embedder, whose hidden size fixes the width of the trailing
    // vectors.
    if (!pre) return fail("nested prefill_embedder '{}' requires a pre_embedder to be set", p.component);
    if (!engine.component(p.component)) return fail("nested prefill_embedder '{}' was not loaded", p.component);
    PrefillEmbeddings out;
    auto it = tensors.find(p.component + "." + p.prefill_output);
    if (it == tensors.end())
        return fail("nested prefill_embedder '{}' produced no pooled '{}' output (did it run in the prompt phase?)",
                    p.component, p.prefill_output);
    const auto& ps = it->second.shape();
    // The pooled tensor must be rank 3 with batch 1 and at least one position; its hidden width is
    // not checked here.
    if (ps.size() != 3 || ps[0] != 1 || ps[1] < 1)
        return fail("nested prefill_embedder '{}' '{}' must be [1, prefill_len, hidden]; got {}", p.component,
                    p.prefill_output, shape_text(ps));
    out.pooled.emplace(CORVANE_TRY(decode::copy_to_owned_tensor(it->second)));
    out.pooled_positions = static_cast<std::uint64_t>(ps[1]);
    auto tt = tensors.find(p.component + "." + p.trailing_output);
    if (tt == tensors.end())
        return fail("nested prefill_embedder '{}' produced no pooled '{}' output (did it run in the prompt phase?)",
                    p.component, p.trailing_output);
    const auto& ts = tt->second.shape();
    // The trailing width must equal the pre-embedder's hidden size. trailing_len may be 0, and
    // then every frame after the first gets a zero text vector.
    if (ts.size() != 3 || ts[0] != 1 || ts[2] != static_cast<std::int64_t>(pre->hidden) || ts[1] < 0)
        return fail("nested prefill_embedder '{}' '{}' must be [1, trailing_len, {}]; got {}", p.component,
                    p.trailing_output, pre->hidden, shape_text(ts));
    auto values = tt->second.to_f32_vec();
    if (!values)
        return std::unexpected(
            engine::step_failure(engine::FailureStep::ReadTrailingTextEmbeds, Error(values.error())));
    // Splits the flat values into one vector per row. For shape [1, 3, 8], row r takes values r·8
    // up to (r+1)·8.
    for (std::int64_t r = 0; r < ts[1]; ++r)
        out.trailing.emplace_back(values->begin() + r * ts[2], values->begin() + (r + 1) * ts[2]);
    return out;
}

// Frame f's step of the outer decoder. Without a pre-embedder it takes tokens: the prompt, then
// its own arg-max code of the frame before. With one it takes an embedding instead (its token ids are
// zeros): the pooled prompt at frame 0 when a prefill embedder ran, otherwise the pre-embedder's
// embedding of the previous frame's codes (zeros before the first) and, with a prefill embedder,
// of frame f's trailing text vector. `fed` is the number of positions the step advances.
Result<std::vector<ort::OrtTensor>> outer_step(const NestedLoop& loop, decode::EngineDecodeSession& session,
                                               std::uint64_t f, std::uint64_t groups,
                                               std::span<const engine::TokenId> tokens, std::uint64_t past,
                                               const std::optional<std::vector<std::int64_t>>& previous,
                                               std::uint64_t& fed) {
    // Without a pre-embedder, tokens are fed directly: the whole prompt at frame 0, then the
    // single code chosen on the frame before.
    if (!loop.pre) {
        fed = tokens.size();
        return session.forward(*loop.outer, tokens, past, loop.outer_fixed);
    }
    const PreEmbedderRun& pre = *loop.pre;
    std::optional<ort::OrtTensor> embedding;
    // With a prefill embedder, frame 0 feeds the pooled prompt and advances by its position count.
    if (f == 0 && loop.prefill && loop.prefill->pooled) {
        embedding.emplace(CORVANE_TRY(decode::copy_to_owned_tensor(*loop.prefill->pooled)));
        fed = loop.prefill->pooled_positions;
    } else {
        // Before any frame has produced codes, the pre-embedder sees groups zeros.
        std::vector<std::int64_t> frame_codes = previous ? *previous : std::vector<std::int64_t>(groups, 0);
        std::optional<std::vector<float>> text;
        if (loop.prefill) {
            const auto& trailing = loop.prefill->trailing;
            // Frame f takes trailing row f−1. With two trailing rows, frames 1 and 2 use rows 0
            // and 1, and from frame 3 on the vector is zeros.
            text = (f >= 1 && f - 1 < trailing.size()) ? trailing[f - 1] : std::vector<float>(pre.hidden, 0.0F);
        }
        embedding.emplace(CORVANE_TRY(run_pre_embedder(pre, frame_codes, text ? &*text : nullptr)));
        fed = 1;
    }
    auto extra = CORVANE_TRY(copy_inputs(loop.outer_fixed));
    extra.emplace_back(pre.feed_input, std::move(*embedding));
    // The zero token ids only set the step's length to fed positions; the content comes from the
    // embedding under feed_input.
    std::vector<engine::TokenId> zeros(fed, 0);
    return session.forward(*loop.outer, zeros, past, extra);
}

// One frame's code groups from the inner decoder: each step is seeded with an embedding (the outer
// decoder's last hidden state, then the previous step's per-code embedding) and picks a code by
// arg-max. The inner decoder starts a fresh session every frame.
Result<std::vector<std::int64_t>> inner_code_groups(const NestedLoop& loop, const NestedAutoregressivePlan& plan,
                                                    ort::OrtTensor seed) {
    // A fresh session per frame starts the inner decoder at position 0 for every frame. It has no
    // io or positions spec and an unbounded budget.
    auto session = CORVANE_TRY(decode::EngineDecodeSession::create(*loop.inner, nullptr, nullptr, UINT64_MAX));
    std::vector<std::int64_t> frame_codes;
    ort::OrtTensor current = std::move(seed);
    const engine::TokenId zero_token = 0;
    // Step k runs at past length k with one dummy token, while hidden_input carries the current
    // embedding.
    for (std::uint64_t k = 0; k < plan.num_code_groups; ++k) {
        auto extra = CORVANE_TRY(copy_inputs(loop.inner_fixed));
        extra.emplace_back(plan.hidden_input, CORVANE_TRY(decode::copy_to_owned_tensor(current)));
        auto outputs =
            CORVANE_TRY(session.forward(*loop.inner, std::span<const engine::TokenId>(&zero_token, 1), k, extra));
        const auto& names = loop.inner->output_names();
        const auto* logits = CORVANE_TRY(find_named_output(names, outputs, "logits", true));
        // The arg-max of the last logits row is the code for group k.
        frame_codes.push_back(static_cast<std::int64_t>(CORVANE_TRY(argmax_last_logits_row(*logits))));
        const auto* next = CORVANE_TRY(find_named_output(names, outputs, loop.per_code_output, false));
        current = CORVANE_TRY(decode::copy_to_owned_tensor(*next));
    }
    return frame_codes;
}

// The frame loop: per frame one outer step, whose arg-max is the frame's outer code, then the inner
// code groups. Codes are laid out frame by frame, groups innermost.
Result<std::vector<std::int64_t>> run_frames(const NestedLoop& loop, const NestedAutoregressivePlan& plan,
                                             std::vector<engine::TokenId> outer_tokens) {
    // The loop always runs max_tokens frames, with no stop on an end token.
    const std::uint64_t frames = plan.max_tokens, groups = plan.num_code_groups;
    auto outer_session = CORVANE_TRY(decode::EngineDecodeSession::create(*loop.outer, nullptr, nullptr, UINT64_MAX));
    std::vector<std::int64_t> codes;
    codes.reserve(frames * groups);
    std::uint64_t outer_past = 0;
    std::optional<std::vector<std::int64_t>> previous;
    for (std::uint64_t f = 0; f < frames; ++f) {
        std::uint64_t fed = 0;
        auto outputs = CORVANE_TRY(outer_step(loop, outer_session, f, groups, outer_tokens, outer_past, previous, fed));
        const auto& names = loop.outer->output_names();
        const auto* logits = CORVANE_TRY(find_named_output(names, outputs, "logits", true));
        const auto outer_code = CORVANE_TRY(argmax_last_logits_row(*logits));
        const auto* hidden = CORVANE_TRY(find_named_output(names, outputs, plan.hidden_output, false));
        auto seed = CORVANE_TRY(last_hidden_state_seed(*hidden));
        // The next outer step is fed the frame's arg-max code, or 0 when the code does not fit in
        // u32.
        outer_tokens.assign(1, outer_code <= UINT32_MAX ? static_cast<engine::TokenId>(outer_code) : 0U);
        auto frame_codes = CORVANE_TRY(inner_code_groups(loop, plan, std::move(seed)));
        // Codes are appended frame by frame. With 4 groups, frame 1 group 2 lands at index 1·4 + 2
        // = 6.
        codes.insert(codes.end(), frame_codes.begin(), frame_codes.end());
        // The pre-embedder sees the frame with the outer decoder's code in place of the first group's.
        if (loop.pre) {
            frame_codes[0] = static_cast<std::int64_t>(outer_code);
            previous = std::move(frame_codes);
        }
        // The outer past grows by what the step fed: the prompt length or the pooled positions at
        // frame 0, then 1 per frame.
        outer_past += fed;
    }
    return codes;
}

}  // namespace

// Validates the plan and both decoders' gates, encodes the prompt, runs the prologue, then settles
// the NestedLoop before any frame runs: fixed inputs, sessions, pre-embedder, prefill embeddings
// and per-code output. It then runs the frames and stores the code grid.
Result<std::pair<engine::GenerationOutput, TensorMap>> PipelineEngine::generate_nested(PipelineRunState state) {
    const auto* planned = std::get_if<NestedAutoregressivePlan>(&plan_.value);
    if (!planned) return fail("synthesize()/generate() on a nested pipeline requires a nested_autoregressive plan");
    const NestedAutoregressivePlan plan = *planned;
    const PresenceKeys keys = state.presence_keys;
    const PhaseView view{plan.dataflow, plan.component_gates, keys};
    if (auto gated = gated_off_error(view, "nested outer decoder", plan.outer))
        return std::unexpected(std::move(*gated));
    if (auto gated = gated_off_error(view, "nested inner decoder", plan.inner))
        return std::unexpected(std::move(*gated));
    CORVANE_TRY(state.request.options.validate());
    auto tokenizer = CORVANE_TRY(primary_tokenizer());
    auto prompt = CORVANE_TRY(nested_prompt(state.request.prompt, *tokenizer));

    auto tensors = CORVANE_TRY(apply_optional_inputs(*this, std::move(state.tensors), keys));
    // The prefill embedder counts only when it is declared and its component is not gated off.
    const bool prefill_active = plan.prefill_embedder && view.active(plan.prefill_embedder->component);
    CORVANE_TRY(run_nested_prologue(*this, plan, view, prefill_active, prompt, tensors));

    NestedLoop loop;
    std::optional<std::string> outer_skip;
    // The outer decoder skips the pre-embedder's feed input and the inner decoder skips
    // hidden_input, because outer_step and inner_code_groups supply those inputs on each step.
    if (plan.pre_embedder) outer_skip = plan.pre_embedder->feed_input;
    loop.outer_fixed = CORVANE_TRY(resolve_nested_fixed_inputs(*this, plan.outer, tensors, outer_skip, view));
    loop.inner_fixed = CORVANE_TRY(resolve_nested_fixed_inputs(*this, plan.inner, tensors, plan.hidden_input, view));
    loop.outer = component(plan.outer);
    if (!loop.outer) return fail("nested outer decoder '{}' was not loaded", plan.outer);
    loop.inner = component(plan.inner);
    if (!loop.inner) return fail("nested inner decoder '{}' was not loaded", plan.inner);
    loop.pre = CORVANE_TRY(bind_pre_embedder(*this, plan, view, *loop.outer));
    if (prefill_active)
        loop.prefill = CORVANE_TRY(read_prefill_embeddings(*this, *plan.prefill_embedder, loop.pre, tensors));
    auto per_code = find_per_code_embedding_output(loop.inner->output_names());
    if (!per_code)
        return fail(
            "nested inner decoder '{}' must expose a per-code embedding output (a non-logits, non-KV output) to "
            "thread across inner steps",
            plan.inner);
    loop.per_code_output = *per_code;

    // The prompt ids are the outer decoder's first tokens when no pre-embedder is used.
    auto codes = CORVANE_TRY(run_frames(loop, plan, prompt));
    const auto endpoint = fmt::format("{}.output_codes", plan.outer);
    // The codes are shaped [1, max_tokens, num_code_groups] and stored under "outer.output_codes"
    // in the returned tensors.
    auto grid = CORVANE_TRY(decode::generated_codes_tensor_context(
        ort::OrtTensor::from_i64_slice(
            codes, {1, static_cast<std::int64_t>(plan.max_tokens), static_cast<std::int64_t>(plan.num_code_groups)}),
        endpoint));
    tensors.insert_or_assign(endpoint, std::move(grid));
    engine::GenerationOutput output;
    // The finish reason is always length, since every frame up to max_tokens is generated.
    output.finish_reason = engine::FinishReason::length();
    // The token ids of the output are the flat codes narrowed to u32.
    output.token_ids = engine::narrow_i64_to_u32(codes);
    return std::pair{std::move(output), std::move(tensors)};
}

}  // namespace corvane::pipeline
