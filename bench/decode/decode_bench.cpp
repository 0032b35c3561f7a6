// Per-token decode time of DecodeSession against a bare loop over ONNX Runtime's C API that binds the
// same inputs and runs RunWithBinding, on the ~100M-parameter bench decoders, in the same run.
//
//   decode_bench DIR [steps] [rounds]   (DIR holds bench_decoder.onnx and bench_decoder_shared.onnx)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "decode/decode_session.hpp"
#include "ort/api.hpp"
#include "ort/environment.hpp"
#include "ort/session.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

void check(ort::capi::OrtStatus* status) {
    if (auto s = ort::check_ort_status(status); !s) {
        std::fprintf(stderr, "ORT: %s\n", s.error().to_string().c_str());
        std::exit(1);
    }
}

template <typename T>
T value_or_exit(ort::OrtResult<T> r) {
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
        std::exit(1);
    }
    return std::move(*r);
}

std::uint32_t argmax_last(const ort::capi::OrtApi* api, ort::capi::OrtValue* logits, std::size_t vocab) {
    float* data = nullptr;
    check(api->GetTensorMutableData(logits, reinterpret_cast<void**>(&data)));
    ort::capi::OrtTensorTypeAndShapeInfo* info = nullptr;
    check(api->GetTensorTypeAndShape(logits, &info));
    std::size_t count = 0;
    check(api->GetTensorShapeElementCount(info, &count));
    api->ReleaseTensorTypeAndShapeInfo(info);
    const float* row = data + count - vocab;
    return static_cast<std::uint32_t>(std::max_element(row, row + vocab) - row);
}

// The bare loop: everything a decode step must do, straight on the C API.
class BareLoop {
public:
    BareLoop(const ort::OrtSession& session, const std::vector<decode::KvPair>& pairs, bool shared, std::int64_t capacity)
        : session_(session), pairs_(pairs), shared_(shared), api_(value_or_exit(ort::ort_api())) {
        check(api_->CreateIoBinding(session.handle(), &binding_));
        check(api_->CreateCpuMemoryInfo(ort::capi::OrtArenaAllocator, ort::capi::OrtMemTypeDefault, &cpu_));
        check(api_->GetAllocatorWithDefaultOptions(&allocator_));
        for (const auto& pair : pairs_) {
            auto shape = pair.dims;
            shape[0] = 1;
            shape[pair.seq_axis] = shared ? capacity : 0;
            ort::capi::OrtValue* v = nullptr;
            check(api_->CreateTensorAsOrtValue(allocator_, shape.data(), shape.size(),
                                               ort::capi::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v));
            if (shared) {
                float* data = nullptr;
                check(api_->GetTensorMutableData(v, reinterpret_cast<void**>(&data)));
                std::size_t n = 1;
                for (auto d : shape) n *= static_cast<std::size_t>(d);
                std::fill(data, data + n, 0.0f);
            }
            past_.push_back(v);
        }
        for (const auto& out : session.outputs()) {
            auto it = std::find_if(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.present_name == out.name; });
            output_pair_.push_back(it == pairs_.end() ? -1 : static_cast<int>(it - pairs_.begin()));
        }
    }
    ~BareLoop() {
        for (auto* v : past_) api_->ReleaseValue(v);
        api_->ReleaseMemoryInfo(cpu_);
        api_->ReleaseIoBinding(binding_);
    }

    std::uint32_t step(const std::vector<std::int64_t>& ids, std::size_t past_len) {
        std::vector<std::int64_t> mask(past_len + ids.size(), 1), positions;
        for (std::size_t i = 0; i < ids.size(); ++i) positions.push_back(static_cast<std::int64_t>(past_len + i));
        auto make = [&](std::vector<std::int64_t>& data) {
            std::int64_t shape[2] = {1, static_cast<std::int64_t>(data.size())};
            ort::capi::OrtValue* v = nullptr;
            check(api_->CreateTensorWithDataAsOrtValue(cpu_, data.data(), data.size() * 8, shape, 2,
                                                       ort::capi::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v));
            return v;
        };
        ort::capi::OrtValue* inputs[3] = {make(const_cast<std::vector<std::int64_t>&>(ids)), make(mask), make(positions)};
        api_->ClearBoundInputs(binding_);
        api_->ClearBoundOutputs(binding_);
        check(api_->BindInput(binding_, "input_ids", inputs[0]));
        check(api_->BindInput(binding_, "attention_mask", inputs[1]));
        check(api_->BindInput(binding_, "position_ids", inputs[2]));
        for (std::size_t i = 0; i < pairs_.size(); ++i) check(api_->BindInput(binding_, pairs_[i].past_name.c_str(), past_[i]));
        const auto& outputs = session_.outputs();
        for (std::size_t o = 0; o < outputs.size(); ++o) {
            if (shared_ && output_pair_[o] >= 0) check(api_->BindOutput(binding_, outputs[o].name.c_str(), past_[output_pair_[o]]));
            else check(api_->BindOutputToDevice(binding_, outputs[o].name.c_str(), cpu_));
        }
        check(api_->RunWithBinding(session_.handle(), nullptr, binding_));
        ort::capi::OrtValue** values = nullptr;
        std::size_t count = 0;
        check(api_->GetBoundOutputValues(binding_, allocator_, &values, &count));
        std::uint32_t token = 0;
        for (std::size_t o = 0; o < count; ++o) {
            if (output_pair_[o] < 0) {
                token = argmax_last(api_, values[o], 32000);
                api_->ReleaseValue(values[o]);
            } else if (shared_) {
                api_->ReleaseValue(values[o]);  // another reference to our own buffer
            } else {
                api_->ReleaseValue(past_[output_pair_[o]]);
                past_[output_pair_[o]] = values[o];
            }
        }
        check(api_->AllocatorFree(allocator_, values));
        for (auto* v : inputs) api_->ReleaseValue(v);
        return token;
    }

private:
    const ort::OrtSession& session_;
    const std::vector<decode::KvPair>& pairs_;
    bool shared_;
    const ort::capi::OrtApi* api_;
    ort::capi::OrtIoBinding* binding_ = nullptr;
    ort::capi::OrtMemoryInfo* cpu_ = nullptr;
    ort::capi::OrtAllocator* allocator_ = nullptr;
    std::vector<ort::capi::OrtValue*> past_;
    std::vector<int> output_pair_;
};

std::vector<std::int64_t> prompt_ids() { return {1, 450, 4996, 17354, 1701, 432, 17204, 975, 278, 17366, 11203, 29889, 450, 4996, 17354, 1701}; }

// Both loops decode the same prompt greedily in lockstep, one step each in alternating order, so that
// a busy machine slows both alike. Seconds per decode step (prompt excluded) of each, and their tokens.
struct Lockstep {
    double ours = 0, bare = 0;
    std::vector<std::uint32_t> ours_tokens, bare_tokens;
};
template <typename Ours, typename Bare>
Lockstep time_lockstep(Ours&& ours, Bare&& bare, std::size_t steps) {
    auto ids = prompt_ids();
    Lockstep r;
    r.ours_tokens.push_back(ours(ids, 0));
    r.bare_tokens.push_back(bare(ids, 0));
    std::size_t length = ids.size();
    auto timed = [](auto&& fn) {
        auto start = Clock::now();
        auto token = fn();
        return std::pair{std::chrono::duration<double>(Clock::now() - start).count(), token};
    };
    for (std::size_t i = 0; i < steps; ++i) {
        std::vector<std::int64_t> mine{r.ours_tokens.back()}, theirs{r.bare_tokens.back()};
        auto run_ours = [&] {
            auto [t, token] = timed([&] { return ours(mine, length); });
            r.ours += t;
            r.ours_tokens.push_back(token);
        };
        auto run_bare = [&] {
            auto [t, token] = timed([&] { return bare(theirs, length); });
            r.bare += t;
            r.bare_tokens.push_back(token);
        };
        if (i % 2 == 0) run_ours(), run_bare();
        else run_bare(), run_ours();
        length += 1;
    }
    r.ours /= static_cast<double>(steps);
    r.bare /= static_cast<double>(steps);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void run_mode(const ort::OrtEnvironment& env, const std::string& path, bool shared, std::size_t steps, std::size_t rounds) {
    auto options = ort::SessionOptions::defaults();
    auto session = value_or_exit(ort::OrtSession::from_model_file(env, path, options));
    auto pairs = value_or_exit(decode::discover_kv_pairs(session));
    std::uint64_t max_length = 512;
    std::vector<double> ours, bare, ratios;
    bool reallocated = false, same_tokens = true;
    for (std::size_t r = 0; r < rounds; ++r) {
        auto s = value_or_exit(decode::DecodeSession::create(
            session, {.max_length = max_length,
                      .batch = 1,
                      .mode = shared ? decode::KvBindingRequest::SharedBuffer : decode::KvBindingRequest::ZeroCopyRebind}));
        BareLoop loop(session, pairs, shared, static_cast<std::int64_t>(decode::kv_capacity_bucket(0, max_length)));
        void* first_buffer = nullptr;
        auto ours_step = [&](const std::vector<std::int64_t>& ids, std::size_t past) {
            std::vector<std::int64_t> mask(past + ids.size(), 1), positions;
            for (std::size_t i = 0; i < ids.size(); ++i) positions.push_back(static_cast<std::int64_t>(past + i));
            auto token = value_or_exit(s.step_greedy(ids, mask, positions));
            if (shared) {
                void* now = value_or_exit(s.past(0)->data_ptr());
                if (first_buffer && now != first_buffer) reallocated = true;
                first_buffer = now;
            }
            return token;
        };
        auto bare_step = [&](const std::vector<std::int64_t>& ids, std::size_t past) { return loop.step(ids, past); };
        auto result = time_lockstep(ours_step, bare_step, steps);
        ours.push_back(result.ours);
        bare.push_back(result.bare);
        ratios.push_back(result.ours / result.bare);
        same_tokens = same_tokens && result.ours_tokens == result.bare_tokens;
    }
    double ratio = median(ratios);
    std::printf("%-14s steps=%zu rounds=%zu  session %.3f ms/token  bare loop %.3f ms/token  ratio %.4f  (overhead %+.2f%%)%s\n",
                shared ? "SharedBuffer" : "ZeroCopyRebind", steps, rounds, median(ours) * 1e3, median(bare) * 1e3, ratio,
                (ratio - 1) * 100, same_tokens ? "" : "  TOKENS DIFFER");
    if (shared) std::printf("  shared KV buffers reallocated during decode: %s\n", reallocated ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: decode_bench DIR [steps] [rounds]\n");
        return 2;
    }
    std::string dir = argv[1];
    std::size_t steps = argc > 2 ? std::stoul(argv[2]) : 64;
    std::size_t rounds = argc > 3 ? std::stoul(argv[3]) : 5;
    auto env = value_or_exit(ort::OrtEnvironment::create("corvane-decode-bench"));
    run_mode(env, dir + "/bench_decoder.onnx", false, steps, rounds);
    run_mode(env, dir + "/bench_decoder_shared.onnx", true, steps, rounds);
    return 0;
}
