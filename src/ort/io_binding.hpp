#pragma once
// IoBinding: inputs and outputs bound once to an ONNX Runtime I/O binding and reused across runs.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ort/c_api.hpp"
#include "ort/error.hpp"
#include "ort/tensor.hpp"

namespace corvane::ort {

class MemoryInfo;
class OrtSession;

// The binding must not outlive its session. Bound tensors are kept alive by the binding until they
// are replaced under the same name or cleared, since ONNX Runtime reads and writes their memory.
class IoBinding {
  public:
    static OrtResult<IoBinding> create(const OrtSession& session);

    IoBinding(IoBinding&& other) noexcept;
    IoBinding& operator=(IoBinding&&) = delete;
    IoBinding(const IoBinding&) = delete;
    ~IoBinding();

    OrtResult<void> bind_input(std::string_view name, SharedTensor tensor);
    OrtResult<void> bind_input(std::string_view name, OrtTensor tensor);
    OrtResult<void> bind_output(std::string_view name, SharedTensor tensor);
    OrtResult<void> bind_output(std::string_view name, OrtTensor tensor);
    // ONNX Runtime allocates the output on that device at run time.
    OrtResult<void> bind_output_to_device(std::string_view name, const MemoryInfo& memory_info);

    // One entry per bound output in binding order: none where the handle is one of `owned`
    // (the caller holds that tensor already), else a new tensor owning ONNX Runtime's value.
    OrtResult<std::vector<std::optional<OrtTensor>>> bound_output_values(std::span<capi::OrtValue* const> owned) const;
    OrtResult<std::vector<OrtTensor>> output_tensors() const;
    // The output bound at `index` alone, as bound_output_values would give it, without building
    // the others (the handles ONNX Runtime returns for them are released).
    OrtResult<std::optional<OrtTensor>> bound_output_value(std::size_t index,
                                                           std::span<capi::OrtValue* const> owned) const;

    OrtResult<void> clear();
    // Clears the inputs only; outputs stay bound for the next run.
    OrtResult<void> clear_inputs();

    capi::OrtIoBinding* handle() const { return binding_; }
    const OrtSession& session() const { return *session_; }

  private:
    IoBinding(capi::OrtIoBinding* binding, const OrtSession& session) : binding_(binding), session_(&session) {}
    capi::OrtIoBinding* binding_ = nullptr;
    const OrtSession* session_;
    std::map<std::string, SharedTensor, std::less<>> inputs_, outputs_;
};

// Releases a raw binding handle not yet wrapped in an IoBinding (silent when unavailable).
void release_io_binding_handle(capi::OrtIoBinding* handle);

}  // namespace corvane::ort
