#pragma once
// OrtSession: one ONNX Runtime inference session with what was learned when it was opened.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ort/c_api.hpp"
#include "ort/error.hpp"
#include "ort/memory.hpp"
#include "ort/runtime_config.hpp"
#include "ort/session_options.hpp"
#include "ort/tensor.hpp"

namespace corvane::ort {

class OrtEnvironment;
class IoBinding;

struct IoInfo {
    std::string name;
    TensorElementType element_type;
    std::vector<std::int64_t> dims;  // symbolic dimensions as ONNX Runtime reports them (negative)
    bool operator==(const IoInfo&) const = default;
};

enum class IoSide { Inputs, Outputs };

struct NamedTensor {
    std::string_view name;
    const OrtTensor* tensor;
};

// The bytes of a model, or its path as a NUL-free string.
using ModelSource = std::variant<std::vector<std::uint8_t>, std::string>;

// Converts a text-format model to binary protobuf bytes; the error is the converter's display text.
using TextprotoConverter = std::expected<std::vector<std::uint8_t>, std::string> (*)(std::string_view text);
// Installs the converter used for ".textproto" models (none: such models fail to open).
void set_textproto_converter(TextprotoConverter converter);

// A failed run with a captured-graph id. A captured decode step gives up capturing when the run
// options cannot be prepared, but not when the run itself fails.
struct GraphRunError {
    enum class Stage { RunOptions, Run };
    Stage stage;
    OrtError error;

    std::string to_string() const { return error.to_string(); }
    // Passed up as the plain error where the stage does not matter (CORVANE_TRY).
    operator OrtError() && { return std::move(error); }  // NOLINT(google-explicit-constructor)
};
using GraphRunResult = std::expected<void, GraphRunError>;

// The result with the failure's stage dropped.
inline OrtResult<void> without_stage(GraphRunResult r) {
    if (r) return {};
    return std::unexpected(std::move(r.error().error));
}

class OrtSession {
  public:
    // Opens a model file (a ".textproto" file is converted to binary first). A failure with
    // non-CPU named providers or an auto-selected MLX/Metal provider is retried once on CPU.
    static OrtResult<OrtSession> from_model_file(const OrtEnvironment& env, const std::string& path,
                                                 SessionOptions options,
                                                 const RuntimeConfig& config = runtime_config());

    OrtSession(OrtSession&& other) noexcept;
    OrtSession& operator=(OrtSession&&) = delete;
    OrtSession(const OrtSession&) = delete;
    ~OrtSession();

    const std::string& model_path() const { return model_path_; }
    const std::vector<std::string>& input_names() const { return input_names_; }
    const std::vector<std::string>& output_names() const { return output_names_; }
    const std::vector<IoInfo>& inputs() const { return inputs_; }
    const std::vector<IoInfo>& outputs() const { return outputs_; }
    const std::vector<ExecutionProviderEntry>& execution_providers() const { return execution_providers_; }
    bool graph_capture() const { return graph_capture_; }
    capi::OrtSession* handle() const { return session_; }

    static OrtResult<IoInfo> io_info(const capi::OrtSession* session, IoSide side, std::size_t index);
    OrtResult<std::optional<std::string>> custom_metadata(std::string_view key) const;
    bool past_present_share_buffer() const;
    // Gives a dimension the graph left symbolic a known extent (from the model's own configuration);
    // a known dimension, a missing port or an axis out of range is left alone.
    void resolve_symbolic_dim(IoSide side, std::string_view name, std::size_t axis, std::int64_t extent);
    bool supports_fixed_capacity_present_binding() const;
    std::optional<AllocatorHandle> device_kv_allocator() const;
    bool has_nvidia_gpu_device() const;

    // Runs with named inputs; gives every model output, in output order.
    OrtResult<std::vector<OrtTensor>> run(std::span<const NamedTensor> inputs) const;
    OrtResult<std::vector<OrtTensor>> run(std::initializer_list<NamedTensor> inputs) const {
        return run(std::span<const NamedTensor>(inputs.begin(), inputs.size()));
    }

    OrtResult<void> run_with_binding(const IoBinding& binding) const;
    // Runs with the run configuration entry "gpu_graph_id" set to `graph_id`. Its failure says
    // whether the run options could not be prepared or the run itself failed.
    GraphRunResult run_with_binding_graph_id(const IoBinding& binding, std::int32_t graph_id) const;
    // Releases a captured graph (table slot 421); success when the library lacks that slot.
    OrtResult<void> discard_captured_graph(std::int32_t graph_id) const;

  private:
    OrtSession() = default;
    std::string model_path_;
    std::vector<std::string> input_names_, output_names_;
    std::vector<IoInfo> inputs_, outputs_;
    std::vector<ExecutionProviderEntry> execution_providers_;
    capi::OrtSession* session_ = nullptr;
    bool graph_capture_ = false;
    bool shared_kv_present_binding_ = false;  // runtime settings at creation
    bool device_kv_ = false;
};

// Creates the ONNX Runtime session (the handle may be null); the options object is always released.
OrtResult<capi::OrtSession*> create_ort_session(const OrtEnvironment& env, const ModelSource& source,
                                                const SessionOptions& options,
                                                const RuntimeConfig& config = runtime_config());
OrtResult<std::vector<IoInfo>> session_io_infos(const capi::OrtSession* session, IoSide side);
OrtResult<std::pair<TensorElementType, std::vector<std::int64_t>>> tensor_info_from_type_info(
    const capi::OrtTypeInfo* type_info);
bool ep_devices_include_nvidia_gpu(const std::vector<ExecutionProviderEntry>& entries);

}  // namespace corvane::ort
