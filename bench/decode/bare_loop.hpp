/*
 * Runs one greedy decode step directly on the ONNX Runtime C API: it binds ids, mask, positions
 * and one past tensor per KV pair, runs the graph, and takes the arg-max of the last position's
 * logits. The constructor makes the starting past tensors and maps each session output to its KV
 * pair, and `step` uses that map to tell logits from present outputs. In shared mode the present
 * outputs are written into the past buffers themselves; otherwise each step's present tensors
 * replace the past ones for the next call. Any failed ORT call prints its message and exits the
 * process.
 */
#pragma once
// The bare decode loop the benchmarks measure against: everything one greedy decode step must do,
// straight on ONNX Runtime's C API (bind ids, mask, positions and the KV, RunWithBinding, arg-max).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/exit_on_error.hpp"
#include "decode/kv_names.hpp"
#include "ort/api.hpp"
#include "ort/session.hpp"

namespace corvane::bench {

// Turns an ORT status into the project's result; a failure is printed and ends the process with
// code 1, so callers never see an error.
inline void check(ort::capi::OrtStatus* status) {
    if (auto s = ort::check_ort_status(status); !s) {
        std::fprintf(stderr, "ORT: %s\n", s.error().to_string().c_str());
        std::exit(1);
    }
}

// The logits of the last position are the final `vocab` floats of the tensor: for a [1, 16, 32000]
// output, count is 512000 and the row starts at 480000. `std::max_element` picks the first index
// on ties.
inline std::uint32_t argmax_last(const ort::capi::OrtApi* api, ort::capi::OrtValue* logits, std::size_t vocab) {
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
    // The session and the pairs are held by reference, so both must outlive the loop.
    BareLoop(const ort::OrtSession& session, const std::vector<decode::KvPair>& pairs, bool shared,
             std::int64_t capacity)
        : session_(session), pairs_(pairs), shared_(shared), api_(value_or_exit(ort::ort_api())) {
        check(api_->CreateIoBinding(session.handle(), &binding_));
        check(api_->CreateCpuMemoryInfo(ort::capi::OrtArenaAllocator, ort::capi::OrtMemTypeDefault, &cpu_));
        check(api_->GetAllocatorWithDefaultOptions(&allocator_));
        for (const auto& pair : pairs_) {
            auto shape = pair.dims;
            shape[0] = 1;
            // Batch is fixed at 1. Without sharing, the sequence axis starts at 0, an empty past
            // for the first step; with sharing it is the whole capacity, written in place by the
            // graph.
            shape[pair.seq_axis] = shared ? capacity : 0;
            ort::capi::OrtValue* v = nullptr;
            check(api_->CreateTensorAsOrtValue(allocator_, shape.data(), shape.size(),
                                               ort::capi::ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v));
            if (shared) {
                float* data = nullptr;
                check(api_->GetTensorMutableData(v, reinterpret_cast<void**>(&data)));
                std::size_t n = 1;
                for (auto d : shape) n *= static_cast<std::size_t>(d);
                // Zeroed because the allocator returns uninitialised memory and the graph reads
                // the whole buffer.
                std::fill(data, data + n, 0.0f);
            }
            past_.push_back(v);
        }
        for (const auto& out : session.outputs()) {
            auto it =
                std::find_if(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.present_name == out.name; });
            // -1 marks an output that is not a present KV tensor, which `step` treats as logits.
            output_pair_.push_back(it == pairs_.end() ? -1 : static_cast<int>(it - pairs_.begin()));
        }
    }
    ~BareLoop() {
        for (auto* v : past_) api_->ReleaseValue(v);
        api_->ReleaseMemoryInfo(cpu_);
        api_->ReleaseIoBinding(binding_);
    }

    std::uint32_t step(const std::vector<std::int64_t>& ids, std::size_t past_len) {
        // For a one-token step at past_len 16, the mask holds 17 ones and positions is {16}.
        std::vector<std::int64_t> mask(past_len + ids.size(), 1), positions;
        for (std::size_t i = 0; i < ids.size(); ++i) positions.push_back(static_cast<std::int64_t>(past_len + i));
        auto make = [&](std::vector<std::int64_t>& data) {
            std::int64_t shape[2] = {1, static_cast<std::int64_t>(data.size())};
            ort::capi::OrtValue* v = nullptr;
            // The tensor wraps the vector's memory without copying, so the vectors must stay alive
            // until the inputs are released at the end of `step`. Each id is 8 bytes.
            check(api_->CreateTensorWithDataAsOrtValue(cpu_, data.data(), data.size() * 8, shape, 2,
                                                       ort::capi::ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v));
            return v;
        };
        ort::capi::OrtValue* inputs[3] = {make(const_cast<std::vector<std::int64_t>&>(ids)), make(mask),
                                          make(positions)};
        // Cleared every step because the input shapes and the past values change between calls.
        api_->ClearBoundInputs(binding_);
        api_->ClearBoundOutputs(binding_);
        check(api_->BindInput(binding_, "input_ids", inputs[0]));
        check(api_->BindInput(binding_, "attention_mask", inputs[1]));
        check(api_->BindInput(binding_, "position_ids", inputs[2]));
        for (std::size_t i = 0; i < pairs_.size(); ++i)
            check(api_->BindInput(binding_, pairs_[i].past_name.c_str(), past_[i]));
        const auto& outputs = session_.outputs();
        for (std::size_t o = 0; o < outputs.size(); ++o) {
            // Shared mode binds each present output to its own past buffer, so the run updates the
            // cache in place; the other outputs are allocated by ORT on the CPU.
            if (shared_ && output_pair_[o] >= 0)
                check(api_->BindOutput(binding_, outputs[o].name.c_str(), past_[output_pair_[o]]));
            else
                check(api_->BindOutputToDevice(binding_, outputs[o].name.c_str(), cpu_));
        }
        check(api_->RunWithBinding(session_.handle(), nullptr, binding_));
        ort::capi::OrtValue** values = nullptr;
        std::size_t count = 0;
        check(api_->GetBoundOutputValues(binding_, allocator_, &values, &count));
        std::uint32_t token = 0;
        // Indexing `output_pair_` by `o` assumes the bound outputs come back in the session's
        // output order.
        for (std::size_t o = 0; o < count; ++o) {
            if (output_pair_[o] < 0) {
                token = argmax_last(api_, values[o], 32000);
                api_->ReleaseValue(values[o]);
            } else if (shared_) {
                api_->ReleaseValue(values[o]);  // another reference to our own buffer
            } else {
                // The new present tensor takes over ownership as the next step's past.
                api_->ReleaseValue(past_[output_pair_[o]]);
                past_[output_pair_[o]] = values[o];
            }
        }
        // The array of output pointers belongs to the allocator; the values it held were already
        // released or adopted above.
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
    // Owned here, one per KV pair in `pairs_` order, and released by the destructor.
    std::vector<ort::capi::OrtValue*> past_;
    std::vector<int> output_pair_;
};

}  // namespace corvane::bench
