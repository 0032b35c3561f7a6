/*
 * Connects a model session's past/present KV tensors with a paged KV cache. from_session_io pairs
 * each layer's present key and value outputs with their past inputs and records per-layer
 * geometry. The resulting KvBridge copies present outputs into cache pages token by token,
 * rebuilds past inputs from gathered pages or fetched chunks, and shares prefix pages between
 * sequences. rewind_to brings a session's held KV and the cache to the same length, by the
 * session's own rewind, a sliding-window rewind, or a reload from pages through the bridge.
 * PagedSequenceStore and PagedKvMirror forward to the cache and bridge they hold.
 */
#include "engine/kv_bridge.hpp"

#include <algorithm>
#include <cctype>

#include "base/try.hpp"
#include "decode/kv_names.hpp"
#include "engine/embedding.hpp"

namespace corvane::engine {
namespace {

// from_session_io refuses present outputs of any other element type.
bool is_float_kv(ort::TensorElementType t) {
    return t == ort::TensorElementType::Float32 || t == ort::TensorElementType::Float16 ||
           t == ort::TensorElementType::BFloat16;
}

// Serves the case-insensitive "key"/"value" test. Each byte goes through unsigned char because
// std::tolower on a negative char is undefined.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Stable order by the first decimal run of the name; names without one last.
void sort_by_layer_number(std::vector<const ort::IoInfo*>& list) {
    // The order is numeric rather than lexical, so "present.10.key" follows "present.2.key". The
    // stable sort keeps session order for equal or missing numbers. This order is what lets
    // keys[i] and values[i] pair up by layer.
    std::stable_sort(list.begin(), list.end(), [](const ort::IoInfo* a, const ort::IoInfo* b) {
        auto na = first_decimal_number(a->name);
        auto nb = first_decimal_number(b->name);
        if (na && nb) return *na < *nb;
        return na.has_value() && !nb.has_value();
    });
}

// A linear search that returns null when the session has no input of that name; past_dims then
// reports it.
const ort::IoInfo* find_input(const ort::OrtSession& session, std::string_view name) {
    for (const auto& info : session.inputs())
        if (info.name == name) return &info;
    return nullptr;
}

// Keeps the declared shape and sets only the batch (first) and sequence (second-to-last) extents:
// declared [-1, 8, -1, 64] with length 12 gives [1, 8, 12, 64]. Below rank 3 those two axes would
// not be distinct, so such a shape is refused.
Result<std::vector<std::int64_t>> past_dims(const ort::IoInfo* input, std::string_view which, std::uint64_t length) {
    if (input == nullptr) return fail("missing {} past input shape", which);
    if (input->dims.size() < 3) return fail("KV past shape rank must be >= 3, got {}", input->dims.size());
    auto dims = input->dims;
    dims[0] = 1;
    dims[dims.size() - 2] = static_cast<std::int64_t>(length);
    return dims;
}

}  // namespace

// A name containing both "key" and "value" goes to keys, because that test runs first. A session
// with no present outputs yields an empty optional rather than an error, so the caller can run
// without a bridge.
Result<std::optional<KvBridge>> KvBridge::from_session_io(const ort::OrtSession& session, std::uint64_t page_size,
                                                          kv::KvCacheDtype dtype) {
    std::vector<const ort::IoInfo*> keys, values;
    for (const auto& out : session.outputs()) {
        if (!decode::is_present_kv_name(out.name)) continue;
        auto l = lower(out.name);
        if (l.find("key") != std::string::npos)
            keys.push_back(&out);
        else if (l.find("value") != std::string::npos)
            values.push_back(&out);
    }
    if (keys.empty() && values.empty()) return std::optional<KvBridge>();
    sort_by_layer_number(keys);
    sort_by_layer_number(values);
    // The counts are compared only after both lists are sorted, and equal counts are what make
    // keys[i] and values[i] the same layer.
    if (keys.size() != values.size())
        return fail("model exposes mismatched present key/value outputs: {} keys, {} values", keys.size(),
                    values.size());
    KvBridge bridge;
    for (const auto* key : keys) {
        // Geometry is read from the key outputs only, and layer_configs_ keeps the same heads and
        // head_dim for each layer.
        auto geometry = CORVANE_TRY(kv_heads_and_head_dim(*key));
        bridge.geometry_.push_back(geometry);
        bridge.layer_configs_.push_back({geometry.heads, geometry.head_dim});
    }
    std::vector<std::string> past = decode::collect_past_kv_names(session.inputs());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!is_float_kv(keys[i]->element_type) || !is_float_kv(values[i]->element_type))
            return fail("KV present outputs must be Float32, Float16, or BFloat16");
        // Each present name is matched to a past input by decode::find_kv_pair_by_suffix over the
        // session's past KV inputs. A present output without one is an error.
        auto past_key = decode::find_kv_pair_by_suffix(keys[i]->name, past);
        if (!past_key) return fail("missing past input for present output '{}'", keys[i]->name);
        auto past_value = decode::find_kv_pair_by_suffix(values[i]->name, past);
        if (!past_value) return fail("missing past input for present output '{}'", values[i]->name);
        bridge.layers_.push_back({keys[i]->name, values[i]->name, *past_key, *past_value});
    }
    bridge.tensor_config_.num_layers = keys.size();
    // Index 0 exists here: the counts are equal and not both zero, so keys, and with it
    // layer_configs_, has at least one entry. Layer 0's head count and head dimension stand for
    // all layers in the tensor config.
    bridge.tensor_config_.num_kv_heads = bridge.layer_configs_[0].num_kv_heads;
    bridge.tensor_config_.head_dim = bridge.layer_configs_[0].head_dim;
    bridge.tensor_config_.page_size = page_size;
    bridge.tensor_config_.dtype = dtype;
    return std::optional<KvBridge>(std::move(bridge));
}

Result<void> KvBridge::append_present_positions(const ort::OrtSession& session, kv::PagedKvCache& cache,
                                                std::uint64_t sequence, std::span<const ort::OrtTensor> outputs,
                                                std::uint64_t first, std::uint64_t count) const {
    // The map pairs session output names with the outputs span index by index, up to the shorter
    // of the two, so present tensors are found by name.
    std::unordered_map<std::string, std::size_t> positions;
    const auto& names = session.output_names();
    for (std::size_t i = 0; i < names.size() && i < outputs.size(); ++i) positions.emplace(names[i], i);
    std::vector<const ort::OrtTensor*> pointers;
    for (const auto& t : outputs) pointers.push_back(&t);
    auto values = CORVANE_TRY(present_kv_of_layers(layers_, pointers, positions));
    // rows is reused across positions, and each iteration overwrites every layer's entry before
    // appending.
    std::vector<kv::LayerRows> rows(layers_.size());
    // Each position in [first, first + count) is appended as one token across all layers: first 5
    // and count 3 append 5, 6, 7 in order. A failure stops midway, with the earlier positions
    // already appended.
    for (std::uint64_t p = first; p < first + count; ++p) {
        auto layer_rows = CORVANE_TRY(position_rows_of_layers(values, geometry_, p));
        for (std::size_t l = 0; l < layers_.size(); ++l) rows[l] = {layer_rows[l].first, layer_rows[l].second};
        if (auto r = cache.append_token(sequence, rows); !r)
            return fail_with(r.error(), "Failed to mirror present KV into pages");
    }
    return {};
}

Result<void> KvBridge::load_paged_kv(const ort::OrtSession& session, decode::EngineDecodeSession& target,
                                     const kv::GatheredKv& g) const {
    // The past inputs run contiguously from position 0, so gathered KV that starts later or keeps
    // attention-sink positions is refused.
    if (g.first_retained != 0 || g.sink != 0)
        return fail(
            "cannot load paged KV starting at absolute position {} (sink_len {}) into a contiguous past/present graph; "
            "discontinuous attention-sink positions require explicit position_ids support",
            g.first_retained, g.sink);
    std::map<std::string, ort::OrtTensor> kv;
    for (std::size_t l = 0; l < layers_.size(); ++l) {
        if (l >= g.layers.size()) return fail("gathered KV is missing layer {}", l);
        const auto* key_in = find_input(session, layers_[l].past_key);
        const auto* value_in = find_input(session, layers_[l].past_value);
        // past_dims fails on a missing input before element_type is read through its pointer.
        auto kd = CORVANE_TRY(past_dims(key_in, "key", g.count));
        auto vd = CORVANE_TRY(past_dims(value_in, "value", g.count));
        // The float rows are converted to each past input's declared element type, with g.count as
        // the sequence extent.
        kv.insert_or_assign(layers_[l].past_key,
                            CORVANE_TRY(ort::OrtTensor::from_f32_as(g.layers[l].k, kd, key_in->element_type)));
        kv.insert_or_assign(layers_[l].past_value,
                            CORVANE_TRY(ort::OrtTensor::from_f32_as(g.layers[l].v, vd, value_in->element_type)));
    }
    // The session's held KV is replaced as a whole, and g.count becomes its new length.
    return target.replace_held_kv(std::move(kv), g.count);
}

Result<std::vector<LayerKvValues>> KvBridge::collect_present_layers(
    std::span<const decode::KvTensorEntry> exported) const {
    // Looks up each layer's present tensors by name among the exported entries; a missing name
    // reaches exported_kv_of_layers as null.
    return exported_kv_of_layers(layers_, [&](std::string_view name) -> const ort::OrtTensor* {
        auto it = std::find_if(exported.begin(), exported.end(), [&](const auto& e) { return e.name == name; });
        return it == exported.end() ? nullptr : &it->tensor;
    });
}

// Builds one zero-filled [heads, total, dim] buffer per layer and copies each chunk's [heads, d0,
// dim] block to sequence offset chunk.start. Positions no chunk covers stay zero, and a later
// overlapping chunk overwrites an earlier one. The tensors are made with from_f32 over the past
// input shapes.
Result<decode::NamedTensors> KvBridge::load_fetched_payload(const ort::OrtSession& session,
                                                            std::span<const FetchedKvChunk> chunks,
                                                            std::uint64_t total) const {
    const std::uint64_t heads = tensor_config_.num_kv_heads;
    const std::uint64_t dim = tensor_config_.head_dim;
    decode::NamedTensors out;
    for (std::size_t l = 0; l < layers_.size(); ++l) {
        auto kd = CORVANE_TRY(past_dims(find_input(session, layers_[l].past_key), "key", total));
        auto vd = CORVANE_TRY(past_dims(find_input(session, layers_[l].past_value), "value", total));
        std::vector<float> k(heads * total * dim, 0.0F), v(heads * total * dim, 0.0F);
        for (const auto& chunk : chunks) {
            const auto& p = chunk.payload;
            if (l >= p.layers.size()) return fail("fetched payload missing a layer");
            // A payload that does not fit the bridge's geometry or its place is refused, never read past.
            if (p.d1 != heads || p.d2 != dim || chunk.start + p.d0 > total ||
                p.layers[l].k.size() != p.d0 * heads * dim || p.layers[l].v.size() != p.d0 * heads * dim)
                return fail("fetched payload does not match the KV layout");
            // Worked example: heads 2, total 10, dim 4, chunk start 6, d0 3. Source element h 1, t
            // 2, c 0 sits at (1*3 + 2)*4 = 20 and goes to (1*10 + 6 + 2)*4 = 72.
            for (std::uint64_t h = 0; h < heads; ++h)
                for (std::uint64_t t = 0; t < p.d0; ++t)
                    for (std::uint64_t c = 0; c < dim; ++c) {
                        k[(h * total + chunk.start + t) * dim + c] = p.layers[l].k[(h * p.d0 + t) * dim + c];
                        v[(h * total + chunk.start + t) * dim + c] = p.layers[l].v[(h * p.d0 + t) * dim + c];
                    }
        }
        out.emplace_back(layers_[l].past_key, CORVANE_TRY(ort::OrtTensor::from_f32(std::move(k), kd)));
        out.emplace_back(layers_[l].past_value, CORVANE_TRY(ort::OrtTensor::from_f32(std::move(v), vd)));
    }
    return out;
}

// Returns the pages covering the first count tokens, rounded up: count 33 with page size 16 gives
// 3 pages. The result is capped at the pages the sequence owns, and a page size of 0 is treated as
// 1 to avoid dividing by zero.
Result<std::vector<std::uint32_t>> KvBridge::sequence_prefix_pages(const kv::PagedKvCache& cache,
                                                                   std::uint64_t sequence, std::uint64_t count) const {
    auto pages = cache.page_list(sequence);
    if (!pages) return fail("sequence {} not found", sequence);
    std::uint64_t page_size = std::max<std::uint64_t>(1, cache.page_size());
    std::uint64_t n = std::min<std::uint64_t>((count + page_size - 1) / page_size, pages->size());
    return std::vector<std::uint32_t>(pages->begin(), pages->begin() + static_cast<std::ptrdiff_t>(n));
}

// Only an empty sequence may take prefix pages, so the pages become its first positions. The
// length is set as given, not derived from the page count.
Result<void> KvBridge::attach_prefix_pages(kv::PagedKvCache& cache, std::uint64_t sequence,
                                           std::span<const std::uint32_t> pages, std::uint64_t length) const {
    auto list = cache.page_list(sequence);
    if (!list) return fail("sequence not found");
    if (!list->empty()) return fail("cannot attach prefix pages to a non-empty sequence");
    for (auto page : pages) cache.push_page(sequence, page);
    cache.set_length(sequence, length);
    return {};
}

// tracked is the caller's count of positions the session holds, and every successful path updates
// it. A session that keeps no KV has nothing to rewind, so tracked just resets to 0.
Result<void> rewind_to(const ort::OrtSession& session, const KvBridge* bridge, kv::PagedKvCache& cache,
                       std::uint64_t sequence, decode::EngineDecodeSession& s, std::uint64_t& tracked,
                       std::uint64_t target) {
    if (!s.keeps_kv()) {
        tracked = 0;
        return {};
    }
    if (target == tracked) return {};
    auto truncate = [&]() -> Result<void> {
        if (auto r = cache.truncate(sequence, target); !r)
            return fail_with(r.error(), "Failed to rewind KV sequence {} to {}", sequence, target);
        return {};
    };
    // Runners rewind their own buffers.
    if (!std::holds_alternative<decode::NoRunner>(s.runner())) {
        // The cache is truncated before the runner rewinds, so a cache failure returns with the
        // session untouched.
        CORVANE_TRY(truncate());
        CORVANE_TRY(s.rewind(target));
        tracked = target;
        return {};
    }
    if (s.sliding_window()) {
        // The sliding-window rewind needs the old length as well as the target, so it runs before
        // tracked changes; the cache is truncated after it.
        CORVANE_TRY(s.rewind_sliding_window(tracked, target));
        CORVANE_TRY(truncate());
        tracked = target;
        return {};
    }
    // Without a bridge the session's tensors cannot be rebuilt from pages. A rewind to 0 needs no
    // rebuild and is still allowed.
    if (bridge == nullptr && target != 0) return fail("cannot rewind ORT KV tensors without paged KV materialization");
    CORVANE_TRY(truncate());
    tracked = target;
    // A rewind to 0 clears the session without reading the cache.
    if (target == 0) return s.rewind(0);
    // Otherwise the whole remaining sequence is gathered from pages and loaded as the session's
    // past KV, subject to load_paged_kv's start-at-0 rule.
    auto gathered = cache.gather_sequence(sequence);
    if (!gathered) return fail_with(gathered.error(), "Failed to materialize rewound KV sequence {}", sequence);
    return bridge->load_paged_kv(session, s, *gathered);
}

// The cache's result value is dropped; only a failure passes through.
Result<void> PagedSequenceStore::extend_sequence(std::uint64_t sequence, std::uint64_t count) {
    CORVANE_TRY(cache_.extend_sequence(sequence, count));
    return {};
}

Result<void> PagedSequenceStore::evict_sliding_window(std::uint64_t sequence, std::uint64_t window,
                                                      std::uint64_t sink) {
    CORVANE_TRY(cache_.evict_sliding_window(sequence, window, sink));
    return {};
}

// The store argument is ignored: positions go to this mirror's own cache through its bridge.
Result<void> PagedKvMirror::append_present_positions(const ort::OrtSession& session, decode::SequenceKvStore&,
                                                     std::uint64_t sequence, std::span<const ort::OrtTensor> outputs,
                                                     std::uint64_t first, std::uint64_t count) {
    return bridge_.append_present_positions(session, cache_, sequence, outputs, first, count);
}

}  // namespace corvane::engine
