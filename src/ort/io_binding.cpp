// I/O bindings, and the runs of a session: by name and with a binding.
#include "ort/io_binding.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/try.hpp"
#include "ort/api.hpp"
#include "ort/memory.hpp"
#include "ort/session.hpp"

namespace corvane::ort {
namespace {

// The name as a C string; the message is formatted only on failure (binding runs every step).
OrtResult<std::string> binding_name(std::string_view name) {
    // Rejected rather than passed on, since a C string ends at the first NUL and ONNX Runtime
    // would see a shorter name. The returned copy owns the bytes whose c_str the call uses.
    if (name.find('\0') != std::string_view::npos) return invalid_argument(fmt::format("name contains NUL: {}", name));
    return std::string(name);
}

using BindFn = capi::OrtStatus* (*)(capi::OrtIoBinding*, const char*, const capi::OrtValue*);

// BindInput and BindOutput share one signature, so the member pointer picks the slot and
// `function` names it when the slot is unavailable.
OrtResult<void> bind_value(capi::OrtIoBinding* binding, std::string_view name, const capi::OrtValue* value,
                           BindFn capi::OrtApi::*member, const char* function) {
    auto c_name = CORVANE_TRY(binding_name(name));
    auto fn = CORVANE_TRY(api_fn(member, function));
    return check_ort_status(fn(binding, c_name.c_str(), value));
}

}  // namespace

// A success status with a null handle is still reported as NullPointer, so create never returns an
// IoBinding holding an empty handle.
OrtResult<IoBinding> IoBinding::create(const OrtSession& session) {
    auto create = CORVANE_TRY(CORVANE_ORT_FN(CreateIoBinding));
    capi::OrtIoBinding* binding = nullptr;
    CORVANE_TRY(check_ort_status(create(session.handle(), &binding)));
    if (!binding) return ort_fail(OrtError::null_pointer());
    return IoBinding(binding, session);
}

// The source gives up its handle, so only one object releases it; both keep pointing at the same
// session.
IoBinding::IoBinding(IoBinding&& other) noexcept
    : binding_(std::exchange(other.binding_, nullptr)),
      session_(other.session_),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)) {}

// The binding goes first; the tensors it kept alive are dropped after it.
IoBinding::~IoBinding() { release_io_binding_handle(binding_); }

void release_io_binding_handle(capi::OrtIoBinding* handle) { release_with(&capi::OrtApi::ReleaseIoBinding, handle); }

// The tensor is recorded only after ONNX Runtime accepted the bind, so a failure leaves any
// earlier tensor under that name in place; on success insert_or_assign drops the binding's
// reference to the tensor it replaces.
OrtResult<void> IoBinding::bind_input(std::string_view name, SharedTensor tensor) {
    auto s = bind_value(binding_, name, tensor->value(), &capi::OrtApi::BindInput, "BindInput");
    if (s) inputs_.insert_or_assign(std::string(name), std::move(tensor));
    return s;
}

OrtResult<void> IoBinding::bind_input(std::string_view name, OrtTensor tensor) {
    return bind_input(name, std::make_shared<OrtTensor>(std::move(tensor)));
}

OrtResult<void> IoBinding::bind_output(std::string_view name, SharedTensor tensor) {
    auto s = bind_value(binding_, name, tensor->value(), &capi::OrtApi::BindOutput, "BindOutput");
    if (s) outputs_.insert_or_assign(std::string(name), std::move(tensor));
    return s;
}

OrtResult<void> IoBinding::bind_output(std::string_view name, OrtTensor tensor) {
    return bind_output(name, std::make_shared<OrtTensor>(std::move(tensor)));
}

OrtResult<void> IoBinding::bind_output_to_device(std::string_view name, const MemoryInfo& memory_info) {
    auto c_name = CORVANE_TRY(binding_name(name));
    auto bind = CORVANE_TRY(CORVANE_ORT_FN(BindOutputToDevice));
    auto s = check_ort_status(bind(binding_, c_name.c_str(), memory_info.handle()));
    if (s) outputs_.erase(std::string(name));  // a device output replaces a tensor bound under the name
    return s;
}

namespace {

// Compares pointers only: a handle counts as owned when it is the very OrtValue passed in.
bool is_owned(std::span<capi::OrtValue* const> owned, const capi::OrtValue* handle) {
    return std::find(owned.begin(), owned.end(), handle) != owned.end();
}

// Calls `take` with the handles GetBoundOutputValues returns (new values that `take` keeps or
// releases, except those it knows as owned), then frees ONNX Runtime's array of them.
template <typename Take>
OrtResult<void> with_bound_outputs(capi::OrtIoBinding* binding, Take&& take) {
    // GetBoundOutputValues allocates the handle array with this allocator, and the same allocator
    // frees it once `take` has run.
    auto allocator = CORVANE_TRY(ort_default_allocator());
    auto get = CORVANE_TRY(CORVANE_ORT_FN(GetBoundOutputValues));
    auto free_fn = CORVANE_TRY(CORVANE_ORT_FN(AllocatorFree));
    capi::OrtValue** values = nullptr;
    std::size_t count = 0;
    CORVANE_TRY(check_ort_status((get)(binding, allocator.get(), &values, &count)));
    // No outputs means no array to free and `take` is not called, so bound_output_values gives an
    // empty list and bound_output_value reports the index missing.
    if (count == 0) return {};
    if (!values) return ort_fail(OrtError::null_pointer());
    // Only the pointer array is freed afterwards; the values it pointed to are left to whatever
    // `take` did with them. A failed free is reported even though `take` has already run.
    take(std::span<capi::OrtValue* const>(values, count));
    return check_ort_status(free_fn(allocator.get(), values));
}

}  // namespace

// Handles equal to one in `owned` are outputs we bound ourselves and already hold: they stay
// unwrapped (nullopt). After the first failure to wrap a handle the rest are still released, so an
// error leaks none of the new values.
OrtResult<std::vector<std::optional<OrtTensor>>> IoBinding::bound_output_values(
    std::span<capi::OrtValue* const> owned) const {
    std::vector<std::optional<OrtTensor>> out;
    OrtResult<void> taken;
    auto fetched = with_bound_outputs(binding_, [&](std::span<capi::OrtValue* const> handles) {
        out.reserve(handles.size());
        // Once `taken` holds an error, later handles skip wrapping and fall through to the
        // release, as does the handle that failed to wrap.
        for (auto* handle : handles) {
            if (is_owned(owned, handle)) {
                out.emplace_back(std::nullopt);
                continue;
            }
            if (taken) {
                auto tensor = OrtTensor::from_ort_value(handle);
                if (tensor) {
                    out.emplace_back(std::move(*tensor));
                    continue;
                }
                taken = std::unexpected(tensor.error());
            }
            release_with(&capi::OrtApi::ReleaseValue, handle);  // not owned by any tensor
        }
    });
    // A failure to fetch or free the array is returned ahead of a wrapping error; either way `out`
    // is dropped and its tensors release their values.
    CORVANE_TRY(std::move(fetched));
    CORVANE_TRY(std::move(taken));
    return out;
}

// Indices count every bound output, owned or not. Example: three outputs, index 1, owned holding
// handle 0: handle 0 is skipped, handle 1 is wrapped, handle 2 is released. An owned handle at
// `index` gives nullopt; an index past the count, including any index when nothing is bound,
// fails.
OrtResult<std::optional<OrtTensor>> IoBinding::bound_output_value(std::size_t index,
                                                                  std::span<capi::OrtValue* const> owned) const {
    std::optional<OrtTensor> out;
    bool found = false;
    OrtResult<void> taken;
    auto fetched = with_bound_outputs(binding_, [&](std::span<capi::OrtValue* const> handles) {
        for (std::size_t i = 0; i < handles.size(); ++i) {
            if (is_owned(owned, handles[i])) {
                found = found || i == index;
                continue;
            }
            if (i == index) {
                found = true;
                auto tensor = OrtTensor::from_ort_value(handles[i]);
                if (tensor) {
                    out = std::move(*tensor);
                    continue;
                }
                // The failing handle falls through to the release below, like every handle not
                // asked for.
                taken = std::unexpected(tensor.error());
            }
            release_with(&capi::OrtApi::ReleaseValue, handles[i]);
        }
    });
    CORVANE_TRY(std::move(fetched));
    CORVANE_TRY(std::move(taken));
    if (!found) return ort_fail(OrtError::invalid_argument(fmt::format("no bound output at index {}", index)));
    return out;
}

OrtResult<std::vector<OrtTensor>> IoBinding::output_tensors() const {
    // An empty owned span matches no handle, so every entry holds a tensor and the dereference
    // below always finds a value.
    auto values = CORVANE_TRY(bound_output_values({}));
    std::vector<OrtTensor> out;
    out.reserve(values.size());
    for (auto& v : values) out.push_back(std::move(*v));
    return out;
}

// Both slots are fetched before either call, so a missing slot leaves the binding and the maps as
// they were. The maps are emptied only after ONNX Runtime drops its references, so no tensor is
// freed while still bound.
OrtResult<void> IoBinding::clear() {
    auto clear_inputs_fn = CORVANE_TRY(CORVANE_ORT_FN(ClearBoundInputs));
    auto clear_outputs_fn = CORVANE_TRY(CORVANE_ORT_FN(ClearBoundOutputs));
    clear_inputs_fn(binding_);
    clear_outputs_fn(binding_);
    inputs_.clear();
    outputs_.clear();
    return {};
}

OrtResult<void> IoBinding::clear_inputs() {
    auto clear_inputs_fn = CORVANE_TRY(CORVANE_ORT_FN(ClearBoundInputs));
    clear_inputs_fn(binding_);
    inputs_.clear();
    return {};
}

OrtResult<std::vector<OrtTensor>> OrtSession::run(std::span<const NamedTensor> inputs) const {
    std::vector<std::string> input_names;
    std::vector<const char*> input_ptrs;
    std::vector<const capi::OrtValue*> input_values;
    // All names are copied before any c_str is taken: pushing into input_names may reallocate and
    // move short strings, which would leave earlier pointers dangling, so the pointer arrays are
    // filled in a second loop.
    for (const auto& input : inputs) {
        auto name = CORVANE_TRY(c_string(input.name, fmt::format("input name contains NUL: {}", input.name)));
        input_names.push_back(std::move(name));
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        input_ptrs.push_back(input_names[i].c_str());
        input_values.push_back(inputs[i].tensor->value());
    }
    std::vector<std::string> output_names;
    std::vector<const char*> output_ptrs;
    // Every output the session lists is requested, in that order, so the returned tensors follow
    // the session's output order.
    for (const auto& output : output_names_) {
        auto name = CORVANE_TRY(c_string(output, fmt::format("output name contains NUL: {}", output)));
        output_names.push_back(std::move(name));
    }
    for (const auto& name : output_names) output_ptrs.push_back(name.c_str());
    // Run fills `outputs` with new values that we own.
    std::vector<capi::OrtValue*> outputs(output_names.size(), nullptr);

    auto run_fn = CORVANE_TRY(CORVANE_ORT_FN(Run));
    auto status = run_fn(session_, nullptr, input_ptrs.data(), input_values.data(), input_values.size(),
                         output_ptrs.data(), output_ptrs.size(), outputs.data());
    CORVANE_TRY(check_ort_status(status));
    std::vector<OrtTensor> tensors;
    tensors.reserve(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        auto tensor = OrtTensor::from_ort_value(outputs[i]);
        // The range released below starts at i, so the value that failed to wrap is released too.
        if (!tensor) {
            // The values already wrapped are released by their tensors; the rest here.
            for (std::size_t k = i; k < outputs.size(); ++k) release_with(&capi::OrtApi::ReleaseValue, outputs[k]);
            return std::unexpected(tensor.error());
        }
        tensors.push_back(std::move(*tensor));
    }
    return tensors;
}

// Results stay in the binding; read them afterwards through bound_output_values,
// bound_output_value or output_tensors.
OrtResult<void> OrtSession::run_with_binding(const IoBinding& binding) const {
    auto run = CORVANE_TRY(CORVANE_ORT_FN(RunWithBinding));
    return check_ort_status(run(session_, nullptr, binding.handle()));
}

// "gpu_graph_id" is ONNX Runtime's run option naming which captured graph a run records or
// replays; each id keeps its own graph, so shapes that differ get different ids.
GraphRunResult OrtSession::run_with_binding_graph_id(const IoBinding& binding, std::int32_t graph_id) const {
    using Stage = GraphRunError::Stage;
    // Errors are tagged by stage: making or filling the run options is RunOptions, the run itself
    // is Run. A missing RunWithBinding slot counts as Run and is checked first.
    auto preparing = [](OrtError e) { return std::unexpected(GraphRunError{Stage::RunOptions, std::move(e)}); };
    auto run = CORVANE_ORT_FN(RunWithBinding);
    if (!run) return std::unexpected(GraphRunError{Stage::Run, std::move(run.error())});
    auto create = CORVANE_ORT_FN(CreateRunOptions);
    auto add = CORVANE_ORT_FN(AddRunConfigEntry);
    // Every slot, release included, is fetched before the options exist, so once created they can
    // always be released.
    auto release = CORVANE_ORT_FN(ReleaseRunOptions);
    if (!create) return preparing(std::move(create.error()));
    if (!add) return preparing(std::move(add.error()));
    if (!release) return preparing(std::move(release.error()));
    capi::OrtRunOptions* run_options = nullptr;
    if (auto made = check_ort_status((*create)(&run_options)); !made) return preparing(std::move(made.error()));
    if (!run_options) return preparing(OrtError::null_pointer());
    // Config entries are strings, so graph id 3 becomes "3" and -1 becomes "-1".
    auto id_text = std::to_string(graph_id);
    GraphRunResult result;
    // The run is skipped if adding the entry fails; the options are released on every path after
    // creation, and result keeps its default state when both calls succeed.
    if (auto entry = check_ort_status((*add)(run_options, "gpu_graph_id", id_text.c_str())); !entry)
        result = preparing(std::move(entry.error()));
    else if (auto ran = check_ort_status((*run)(session_, run_options, binding.handle())); !ran)
        result = std::unexpected(GraphRunError{Stage::Run, std::move(ran.error())});
    (*release)(run_options);
    return result;
}

OrtResult<void> OrtSession::discard_captured_graph(std::int32_t graph_id) const {
    auto api = CORVANE_TRY(ort_api());
    // Runtimes older than the slot keep captured graphs until the session goes: nothing to release.
    auto release_graph = api->SessionReleaseCapturedGraph;  // slot 421
    if (!release_graph) return {};
    return check_ort_status(release_graph(session_, graph_id));
}

}  // namespace corvane::ort
