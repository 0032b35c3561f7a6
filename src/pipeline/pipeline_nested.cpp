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

Result<decode::NamedTensors> copy_inputs(const decode::NamedTensors& fixed) {
    decode::NamedTensors out;
    out.reserve(fixed.size() + 1);
    for (const auto& [name, tensor] : fixed) {
        auto copy = decode::copy_to_owned_tensor(tensor);
        if (!copy) return std::unexpected(std::move(copy.error()));
        out.emplace_back(name, std::move(*copy));
    }
    return out;
}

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
            return std::unexpected(
                engine::step_failure(engine::FailureStep::BuildTextEmbed, embed.error().to_string()));
        inputs.emplace_back(*run.text_embed_input, std::move(*embed));
    }
    std::vector<ort::NamedTensor> named;
    for (const auto& [name, tensor] : inputs) named.push_back({name, &tensor});
    auto outputs = run.session->run(named);
    if (!outputs)
        return std::unexpected(engine::step_failure(engine::FailureStep::PreEmbedderRun, outputs.error().to_string()));
    const auto& names = run.session->output_names();
    auto it = std::find(names.begin(), names.end(), run.feed_output);
    if (it == names.end()) return fail("pre-embedder has no declared output port '{}'", run.feed_output);
    const auto index = static_cast<std::size_t>(it - names.begin());
    if (index >= outputs->size()) return fail("pre-embedder produced no output for its declared port");
    return decode::copy_to_owned_tensor((*outputs)[index]);
}

}  // namespace

namespace {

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
        if (!found) return fail("missing pipeline tensor '{}' and routed source '{}'", edge.to, edge.from);
        auto copy = decode::copy_to_owned_tensor(*found);
        if (!copy) return std::unexpected(std::move(copy.error()));
        out.emplace_back(to->second, std::move(*copy));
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
            if (it == tensors.end())
                return std::unexpected(missing_pipeline_input_error(engine, decoder, input, &view.keys));
            const auto* info = find_io(session->inputs(), input);
            if (!info) return fail("optional pipeline input '{}' is not exposed by its graph", endpoint);
            auto value = coerce_value(it->second, info->element_type);
            if (!value) return std::unexpected(std::move(value.error()));
            out.emplace_back(input, std::move(*value));
        }
    }
    return out;
}

}  // namespace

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
    if (auto valid = state.request.options.validate(); !valid) return std::unexpected(std::move(valid.error()));
    auto tokenizer = primary_tokenizer();
    if (!tokenizer) return std::unexpected(std::move(tokenizer.error()));

    std::vector<engine::TokenId> prompt;
    if (const auto* text = std::get_if<std::string>(&state.request.prompt.value)) {
        auto encoded = (*tokenizer)->encode(*text);
        if (!encoded)
            return std::unexpected(
                engine::step_failure(engine::FailureStep::PipelineTokenizePrompt, encoded.error().to_string()));
        prompt = std::move(*encoded);
    } else {
        prompt = std::get<std::vector<engine::TokenId>>(state.request.prompt.value);
    }
    if (prompt.empty()) return fail("prompt must contain at least one token");

    auto routed = apply_optional_inputs(*this, std::move(state.tensors), keys);
    if (!routed) return std::unexpected(std::move(routed.error()));
    TensorMap& tensors = *routed;
    if (auto r = seed_prompt_token_inputs(*this, plan.prologue_components, view, prompt, tensors); !r)
        return std::unexpected(std::move(r.error()));
    const bool prefill_active = plan.prefill_embedder && view.active(plan.prefill_embedder->component);
    if (prefill_active) {
        const auto endpoint = plan.prefill_embedder->component + "." + plan.prefill_embedder->prompt_input;
        const bool fed = std::any_of(plan.dataflow.begin(), plan.dataflow.end(),
                                     [&](const metadata::DataflowEdge& e) { return e.to == endpoint; });
        if (!fed && !tensors.contains(endpoint)) {
            tensors.insert_or_assign(
                endpoint, CORVANE_TRY(ort::OrtTensor::from_i64(engine::widen_u32_to_i64(prompt),
                                                               {1, static_cast<std::int64_t>(prompt.size())})));
        }
    }
    if (auto r = run_phase_components(*this, plan.prologue_components, view, tensors); !r)
        return std::unexpected(std::move(r.error()));

    std::optional<std::string> outer_skip;
    if (plan.pre_embedder) outer_skip = plan.pre_embedder->feed_input;
    auto outer_fixed = resolve_nested_fixed_inputs(*this, plan.outer, tensors, outer_skip, view);
    if (!outer_fixed) return std::unexpected(std::move(outer_fixed.error()));
    auto inner_fixed = resolve_nested_fixed_inputs(*this, plan.inner, tensors, plan.hidden_input, view);
    if (!inner_fixed) return std::unexpected(std::move(inner_fixed.error()));
    const auto* outer = component(plan.outer);
    if (!outer) return fail("nested outer decoder '{}' was not loaded", plan.outer);
    const auto* inner = component(plan.inner);
    if (!inner) return fail("nested inner decoder '{}' was not loaded", plan.inner);

    std::optional<PreEmbedderRun> pre;
    if (plan.pre_embedder && view.active(plan.pre_embedder->component)) {
        const auto& p = *plan.pre_embedder;
        const auto* session = component(p.component);
        if (!session) return fail("nested pre_embedder '{}' was not loaded", p.component);
        if (!has_input(*session, p.frame_codes_input))
            return fail("nested pre_embedder '{}' has no declared frame_codes input '{}'", p.component,
                        p.frame_codes_input);
        if (p.text_embed_input && !has_input(*session, *p.text_embed_input))
            return fail("nested pre_embedder '{}' has no declared text_embed input '{}'", p.component,
                        *p.text_embed_input);
        const auto* output = find_io(session->outputs(), p.feed_output);
        if (!output)
            return fail("nested pre_embedder '{}' has no declared output port '{}'", p.component, p.feed_output);
        std::int64_t hidden = 0;
        if (const auto* feed = find_io(outer->inputs(), p.feed_input);
            feed && !feed->dims.empty() && feed->dims.back() > 0)
            hidden = feed->dims.back();
        else if (!output->dims.empty() && output->dims.back() > 0)
            hidden = output->dims.back();
        else
            return fail(
                "could not determine hidden size for nested pre_embedder '{}' (outer '{}' input '{}' has no static "
                "last dim)",
                p.component, plan.outer, p.feed_input);
        pre = PreEmbedderRun{p.feed_input,       p.feed_output, p.frame_codes_input,
                             p.text_embed_input, session,       static_cast<std::uint64_t>(hidden)};
    }

    std::optional<ort::OrtTensor> pooled;
    std::vector<std::vector<float>> trailing;
    std::uint64_t pooled_positions = 0;
    if (prefill_active) {
        const auto& p = *plan.prefill_embedder;
        if (!pre) return fail("nested prefill_embedder '{}' requires a pre_embedder to be set", p.component);
        if (!component(p.component)) return fail("nested prefill_embedder '{}' was not loaded", p.component);
        auto it = tensors.find(p.component + "." + p.prefill_output);
        if (it == tensors.end())
            return fail("nested prefill_embedder '{}' produced no pooled '{}' output (did it run in the prompt phase?)",
                        p.component, p.prefill_output);
        const auto& ps = it->second.shape();
        if (ps.size() != 3 || ps[0] != 1 || ps[1] < 1)
            return fail("nested prefill_embedder '{}' '{}' must be [1, prefill_len, hidden]; got {}", p.component,
                        p.prefill_output, shape_text(ps));
        auto copy = decode::copy_to_owned_tensor(it->second);
        if (!copy) return std::unexpected(std::move(copy.error()));
        pooled.emplace(std::move(*copy));
        pooled_positions = static_cast<std::uint64_t>(ps[1]);
        auto tt = tensors.find(p.component + "." + p.trailing_output);
        if (tt == tensors.end())
            return fail("nested prefill_embedder '{}' produced no pooled '{}' output (did it run in the prompt phase?)",
                        p.component, p.trailing_output);
        const auto& ts = tt->second.shape();
        if (ts.size() != 3 || ts[0] != 1 || ts[2] != static_cast<std::int64_t>(pre->hidden) || ts[1] < 0)
            return fail("nested prefill_embedder '{}' '{}' must be [1, trailing_len, {}]; got {}", p.component,
                        p.trailing_output, pre->hidden, shape_text(ts));
        auto values = tt->second.to_f32_vec();
        if (!values)
            return std::unexpected(
                engine::step_failure(engine::FailureStep::ReadTrailingTextEmbeds, values.error().to_string()));
        for (std::int64_t r = 0; r < ts[1]; ++r)
            trailing.emplace_back(values->begin() + r * ts[2], values->begin() + (r + 1) * ts[2]);
    }

    auto per_code = find_per_code_embedding_output(inner->output_names());
    if (!per_code)
        return fail(
            "nested inner decoder '{}' must expose a per-code embedding output (a non-logits, non-KV output) to "
            "thread across inner steps",
            plan.inner);

    const std::uint64_t frames = plan.max_tokens, groups = plan.num_code_groups;
    auto outer_session = decode::EngineDecodeSession::create(*outer, nullptr, nullptr, UINT64_MAX);
    if (!outer_session) return std::unexpected(std::move(outer_session.error()));
    std::vector<std::int64_t> codes;
    codes.reserve(frames * groups);
    std::vector<engine::TokenId> outer_tokens = prompt;
    std::uint64_t outer_past = 0;
    std::optional<std::vector<std::int64_t>> previous;

    for (std::uint64_t f = 0; f < frames; ++f) {
        Result<std::vector<ort::OrtTensor>> outputs = fail("no outer step");
        std::uint64_t fed = 0;
        if (!pre) {
            fed = outer_tokens.size();
            outputs = outer_session->forward(*outer, outer_tokens, outer_past, *outer_fixed);
        } else {
            std::optional<ort::OrtTensor> embedding;
            if (f == 0 && pooled) {
                auto copy = decode::copy_to_owned_tensor(*pooled);
                if (!copy) return std::unexpected(std::move(copy.error()));
                embedding.emplace(std::move(*copy));
                fed = pooled_positions;
            } else {
                std::vector<std::int64_t> frame_codes = previous ? *previous : std::vector<std::int64_t>(groups, 0);
                std::optional<std::vector<float>> text;
                if (prefill_active) {
                    text =
                        (f >= 1 && f - 1 < trailing.size()) ? trailing[f - 1] : std::vector<float>(pre->hidden, 0.0F);
                }
                auto run = run_pre_embedder(*pre, frame_codes, text ? &*text : nullptr);
                if (!run) return std::unexpected(std::move(run.error()));
                embedding.emplace(std::move(*run));
                fed = 1;
            }
            auto extra = copy_inputs(*outer_fixed);
            if (!extra) return std::unexpected(std::move(extra.error()));
            extra->emplace_back(pre->feed_input, std::move(*embedding));
            std::vector<engine::TokenId> zeros(fed, 0);
            outputs = outer_session->forward(*outer, zeros, outer_past, *extra);
        }
        if (!outputs) return std::unexpected(std::move(outputs.error()));
        auto logits = find_named_output(outer->output_names(), *outputs, "logits", true);
        if (!logits) return std::unexpected(std::move(logits.error()));
        auto outer_code = argmax_last_logits_row(**logits);
        if (!outer_code) return std::unexpected(std::move(outer_code.error()));
        auto hidden = find_named_output(outer->output_names(), *outputs, plan.hidden_output, false);
        if (!hidden) return std::unexpected(std::move(hidden.error()));
        auto seed = last_hidden_state_seed(**hidden);
        if (!seed) return std::unexpected(std::move(seed.error()));
        outer_tokens.assign(1, *outer_code <= UINT32_MAX ? static_cast<engine::TokenId>(*outer_code) : 0U);

        auto inner_session = decode::EngineDecodeSession::create(*inner, nullptr, nullptr, UINT64_MAX);
        if (!inner_session) return std::unexpected(std::move(inner_session.error()));
        std::vector<std::int64_t> frame_codes;
        ort::OrtTensor current = std::move(*seed);
        const engine::TokenId zero_token = 0;
        for (std::uint64_t k = 0; k < groups; ++k) {
            auto extra = copy_inputs(*inner_fixed);
            if (!extra) return std::unexpected(std::move(extra.error()));
            auto seed_copy = decode::copy_to_owned_tensor(current);
            if (!seed_copy) return std::unexpected(std::move(seed_copy.error()));
            extra->emplace_back(plan.hidden_input, std::move(*seed_copy));
            auto inner_out =
                inner_session->forward(*inner, std::span<const engine::TokenId>(&zero_token, 1), k, *extra);
            if (!inner_out) return std::unexpected(std::move(inner_out.error()));
            auto inner_logits = find_named_output(inner->output_names(), *inner_out, "logits", true);
            if (!inner_logits) return std::unexpected(std::move(inner_logits.error()));
            auto code = argmax_last_logits_row(**inner_logits);
            if (!code) return std::unexpected(std::move(code.error()));
            codes.push_back(static_cast<std::int64_t>(*code));
            frame_codes.push_back(static_cast<std::int64_t>(*code));
            auto next = find_named_output(inner->output_names(), *inner_out, *per_code, false);
            if (!next) return std::unexpected(std::move(next.error()));
            auto next_copy = decode::copy_to_owned_tensor(**next);
            if (!next_copy) return std::unexpected(std::move(next_copy.error()));
            current = std::move(*next_copy);
        }
        if (pre) {
            frame_codes[0] = static_cast<std::int64_t>(*outer_code);
            previous = std::move(frame_codes);
        }
        outer_past += fed;
    }

    const auto endpoint = fmt::format("{}.output_codes", plan.outer);
    auto grid = decode::generated_codes_tensor_context(
        ort::OrtTensor::from_i64_slice(codes,
                                       {1, static_cast<std::int64_t>(frames), static_cast<std::int64_t>(groups)}),
        endpoint);
    if (!grid) return std::unexpected(std::move(grid.error()));
    tensors.insert_or_assign(endpoint, std::move(*grid));
    engine::GenerationOutput output;
    output.finish_reason = engine::FinishReason::length();
    output.token_ids = engine::narrow_i64_to_u32(codes);
    return std::pair{std::move(output), std::move(tensors)};
}

}  // namespace corvane::pipeline
