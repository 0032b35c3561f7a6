// Session creation and introspection. A model file is handed to ONNX Runtime by path, except a
// text-format model, which is converted to bytes first (by the converter the command line installs
// from the onnx component: this one cannot see protobuf). Providers are appended in the order asked; when the
// session cannot be created with them, a CPU retry is made only where the user did not insist on
// a device (cpu_retry_allowed). The ports are read once, at creation.
// Session creation and introspection.
#include "ort/session.hpp"

#include <utility>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/try.hpp"
#include "ort/api.hpp"
#include "ort/cpu_set.hpp"
#include "ort/environment.hpp"
#include "ort/text_util.hpp"
#include "ort/type_shape.hpp"

namespace corvane::ort {
namespace {

// This stays null until set_textproto_converter stores one; the release store there pairs with the
// acquire load in convert_textproto.
std::atomic<TextprotoConverter> g_textproto_converter{nullptr};

auto session_log() { return logging::logger("corvane_ort::session"); }

// ".textproto" is 10 characters, and substr(1) drops its dot. "m.TextProto" matches, while
// "m.textproto.gz" has extension ".gz" and does not.
bool is_textproto(const std::string& path) {
    auto ext = std::filesystem::path(path).extension().string();
    // ".textproto", any case.
    return ext.size() == 10 && detail::iequals_ascii(ext.substr(1), "textproto");
}

// Reads the whole file as bytes and requires valid UTF-8 before handing the text to the installed
// converter.
OrtResult<std::vector<std::uint8_t>> convert_textproto(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    if (!in || !(buffer << in.rdbuf()) || in.bad())
        return ort_fail(OrtError::io(std::error_code(errno ? errno : EIO, std::generic_category())));
    std::string text = std::move(buffer).str();
    if (!corvane::is_valid_utf8(text))
        return ort_fail(OrtError::io_custom(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"));
    auto converter = g_textproto_converter.load(std::memory_order_acquire);
    if (!converter)
        return invalid_argument(
            fmt::format("failed to convert textproto model {}: no text-format model converter is "
                        "available in this build",
                        utf8_lossy(path)));
    // The converter's error text is embedded in the message together with the path.
    auto bytes = converter(text);
    if (!bytes)
        return invalid_argument(
            fmt::format("failed to convert textproto model {}: {}", utf8_lossy(path), bytes.error()));
    return std::move(*bytes);
}

// A retry on CPU is allowed for an auto-selected MLX/Metal provider, or for non-CPU providers
// when none of them is an explicit CUDA or plug-in entry.
bool cpu_retry_allowed(const SessionOptions& options) {
    // An auto-selected set always allows the retry. Otherwise, for example, [webgpu] retries,
    // [cpu] does not (nothing non-CPU failed), and [webgpu, plugin] does not.
    if (options.auto_selected) return true;
    const auto& eps = options.execution_providers;
    bool non_cpu = std::ranges::any_of(eps, [](const auto& e) { return e.profile.device_class != DeviceClass::Cpu; });
    bool explicit_kind = std::ranges::any_of(eps, [](const auto& e) {
        return std::holds_alternative<CudaProvider>(e.kind) || std::holds_alternative<PluginProvider>(e.kind);
    });
    return non_cpu && !explicit_kind;
}

// Lower-cased but not trimmed, so " 1" is false, unlike flag_var in runtime_config.cpp.
bool truthy(const std::optional<std::string>& value) {
    if (!value) return false;
    auto v = detail::ascii_lower(*value);
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

// Copies a string ONNX Runtime allocated, then frees it with AllocatorFree.
OrtResult<std::string> take_ort_string(const AllocatorHandle& allocator, char* text) {
    // The copy is made before the free. If the free fails, the copy is discarded and the error
    // returned.
    std::string copy = utf8_lossy(text);
    auto free_fn = CORVANE_TRY(CORVANE_ORT_FN(AllocatorFree));
    CORVANE_TRY(check_ort_status(free_fn(allocator.get(), text)));
    return copy;
}

}  // namespace

void set_textproto_converter(TextprotoConverter converter) {
    g_textproto_converter.store(converter, std::memory_order_release);
}

// The flow is: check that the file exists, build the model source, create the session (with at
// most one CPU retry), then read the port descriptions. Settings from config are copied into the
// session at the end.
OrtResult<OrtSession> OrtSession::from_model_file(const OrtEnvironment& env, const std::string& path,
                                                  SessionOptions options, const RuntimeConfig& config) {
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    // A status error is reported as file-not-found as well, not as the underlying error code.
    if (ec || !std::filesystem::exists(status))
        return ort_fail(OrtError::io_custom(std::errc::no_such_file_or_directory,
                                            fmt::format("Model file not found: {}", utf8_lossy(path))));
    // source starts as the path alternative and becomes converted bytes for a text-format model.
    ModelSource source{std::in_place_type<std::string>};
    if (is_textproto(path)) {
        auto bytes = CORVANE_TRY(convert_textproto(path));
        source = std::move(bytes);
    }
    std::string path_text = utf8_lossy(path);
    auto c_path = CORVANE_TRY(c_string(path_text, "model path contains NUL"));
    // The path is checked for NUL even when the model goes in as bytes, because path_text is also
    // kept as model_path_.
    if (std::holds_alternative<std::string>(source)) source = c_path;
    // Only the availability of the API is checked here; the returned value is not used.
    CORVANE_TRY(ort_api());

    OrtSession session;
    // These are the requested providers, and they are replaced by the CPU defaults only when the
    // retry succeeds.
    session.execution_providers_ = options.execution_providers;
    session.graph_capture_ = options.graph_capture;
    auto handle = create_ort_session(env, source, options, config);
    // When the retry also fails, the retry's error is the one returned; the first error appears
    // only in the warning.
    if (!handle && cpu_retry_allowed(options)) {
        session_log()->warn("ORT session creation failed with requested execution provider(s): {}; retrying with CPU",
                            handle.error().to_string());
        auto fallback = SessionOptions::defaults(config);
        handle = create_ort_session(env, source, fallback, config);
        if (handle) session.execution_providers_ = fallback.execution_providers;
    }
    auto* created = CORVANE_TRY(std::move(handle));
    if (!created) return ort_fail(OrtError::null_pointer());
    session.session_ = created;  // released by the destructor if the description below fails

    // Inputs are described before outputs, and any failure here drops the session, which the
    // destructor then releases.
    auto inputs = CORVANE_TRY(session_io_infos(session.session_, IoSide::Inputs));
    auto outputs = CORVANE_TRY(session_io_infos(session.session_, IoSide::Outputs));
    session_log()->info("Loading model: {}", path_text);

    session.model_path_ = std::move(path_text);
    session.inputs_ = std::move(inputs);
    session.outputs_ = std::move(outputs);
    // The name lists follow port order, index for index.
    for (const auto& info : session.inputs_) session.input_names_.push_back(info.name);
    for (const auto& info : session.outputs_) session.output_names_.push_back(info.name);
    session.shared_kv_present_binding_ = config.shared_kv_present_binding;
    session.device_kv_ = config.device_kv;
    return session;
}

// Builds a fresh options object for each attempt. The order is: optimization level, thread counts,
// providers, WebGPU config, then session creation from bytes or path.
OrtResult<capi::OrtSession*> create_ort_session(const OrtEnvironment& env, const ModelSource& source,
                                                const SessionOptions& options, const RuntimeConfig& config) {
    auto api_result = CORVANE_TRY(ort_api());
    const capi::OrtApi* api = api_result;
    if (!api->CreateSessionOptions) return ort_fail(OrtError::api_unavailable("CreateSessionOptions"));
    capi::OrtSessionOptions* ort_options = nullptr;
    CORVANE_TRY(check_ort_status(api->CreateSessionOptions(&ort_options)));
    if (!ort_options) return ort_fail(OrtError::null_pointer());

    auto configure_and_create = [&]() -> OrtResult<capi::OrtSession*> {
        // Setters that the loaded API lacks are skipped rather than treated as errors.
        if (auto set_level = api->SetSessionGraphOptimizationLevel) {
            // ONNX Runtime's levels are 0, 1, 2 and 99 (ORT_ENABLE_ALL); anything above 2 means all.
            auto level = options.graph_optimization_level <= 2 ? options.graph_optimization_level : 99u;
            CORVANE_TRY(check_ort_status(set_level(ort_options, static_cast<capi::GraphOptimizationLevel>(level))));
        }
        // A positive value is used as given; otherwise CORVANE_INTRA_OP_THREADS is used when it is
        // 1 or more, and the computed default in all other cases.
        std::int32_t intra = options.intra_op_threads;
        if (intra <= 0) {
            // Never left to ONNX Runtime, whose default pins threads to every core of the machine,
            // also outside the process's CPU set (ort/cpu_set.hpp).
            auto t = intra_op_threads_from_settings(config);
            intra = t && *t >= 1 ? *t : default_intra_op_threads();
        }
        if (auto set_intra = api->SetIntraOpNumThreads) CORVANE_TRY(check_ort_status(set_intra(ort_options, intra)));
        // The inter-op count is set only when it is positive; otherwise ONNX Runtime's own default
        // stays.
        if (auto set_inter = api->SetInterOpNumThreads; set_inter && options.inter_op_threads > 0)
            CORVANE_TRY(check_ort_status(set_inter(ort_options, options.inter_op_threads)));
        CORVANE_TRY(append_execution_providers(env, ort_options, options.execution_providers));
        CORVANE_TRY(apply_webgpu_session_config(ort_options, options));

        capi::OrtSession* session = nullptr;
        // A text-format model arrives as converted bytes, and every other model arrives as a path.
        if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&source)) {
            auto create = CORVANE_TRY(CORVANE_ORT_FN(CreateSessionFromArray));
            CORVANE_TRY(check_ort_status(create(env.handle(), bytes->data(), bytes->size(), ort_options, &session)));
        } else {
            auto create = CORVANE_TRY(CORVANE_ORT_FN(CreateSession));
            CORVANE_TRY(
                check_ort_status(create(env.handle(), std::get<std::string>(source).c_str(), ort_options, &session)));
        }
        return session;
    };
    // The session keeps its own copy of the options, so they are released whether creation worked
    // or not.
    auto result = configure_and_create();
    release_with(&capi::OrtApi::ReleaseSessionOptions, ort_options);
    return result;
}

// Any failure while describing one index fails the whole list.
OrtResult<std::vector<IoInfo>> session_io_infos(const capi::OrtSession* session, IoSide side) {
    auto count_fn = CORVANE_TRY(side == IoSide::Inputs ? CORVANE_ORT_FN(SessionGetInputCount)
                                                       : CORVANE_ORT_FN(SessionGetOutputCount));
    std::size_t count = 0;
    CORVANE_TRY(check_ort_status(count_fn(session, &count)));
    std::vector<IoInfo> infos;
    for (std::size_t i = 0; i < count; ++i) {
        auto info = CORVANE_TRY(OrtSession::io_info(session, side, i));
        infos.push_back(std::move(info));
    }
    return infos;
}

OrtResult<IoInfo> OrtSession::io_info(const capi::OrtSession* session, IoSide side, std::size_t index) {
    // Names are allocated by ONNX Runtime through the default allocator and freed by
    // take_ort_string after copying.
    auto allocator = CORVANE_TRY(ort_default_allocator());
    bool inputs = side == IoSide::Inputs;
    auto name_fn = CORVANE_TRY(inputs ? CORVANE_ORT_FN(SessionGetInputName) : CORVANE_ORT_FN(SessionGetOutputName));
    char* raw_name = nullptr;
    CORVANE_TRY(check_ort_status(name_fn(session, index, allocator.get(), &raw_name)));
    if (!raw_name) return ort_fail(OrtError::null_pointer());
    auto name = CORVANE_TRY(take_ort_string(allocator, raw_name));

    auto type_fn =
        CORVANE_TRY(inputs ? CORVANE_ORT_FN(SessionGetInputTypeInfo) : CORVANE_ORT_FN(SessionGetOutputTypeInfo));
    capi::OrtTypeInfo* type_info = nullptr;
    CORVANE_TRY(check_ort_status(type_fn(session, index, &type_info)));
    auto tensor_info = tensor_info_from_type_info(type_info);
    // The type info is released before tensor_info is checked, so it is freed on both success and
    // failure.
    release_with(&capi::OrtApi::ReleaseTypeInfo, type_info);
    auto [type, dims] = CORVANE_TRY(std::move(tensor_info));
    return IoInfo{std::move(name), type, std::move(dims)};
}

OrtResult<std::pair<TensorElementType, std::vector<std::int64_t>>> tensor_info_from_type_info(
    const capi::OrtTypeInfo* type_info) {
    // A port whose type info does not cast to tensor info, such as a sequence or map, yields
    // invalid_argument.
    if (!type_info) return ort_fail(OrtError::null_pointer());
    auto cast = CORVANE_TRY(CORVANE_ORT_FN(CastTypeInfoToTensorInfo));
    auto reader = CORVANE_TRY(detail::TypeShapeReader::load());
    const capi::OrtTensorTypeAndShapeInfo* info = nullptr;
    CORVANE_TRY(check_ort_status(cast(type_info, &info)));
    if (!info) return invalid_argument("model input/output is not a tensor");
    return reader.read(info);
}

// All needed functions are resolved before the metadata is fetched, including AllocatorFree used
// later by take_ort_string. A missing one therefore fails while nothing is held that would need
// releasing.
OrtResult<std::optional<std::string>> OrtSession::custom_metadata(std::string_view key) const {
    auto c_key = CORVANE_TRY(c_string(key, "metadata key contains NUL"));
    auto allocator = CORVANE_TRY(ort_default_allocator());
    auto get_metadata = CORVANE_TRY(CORVANE_ORT_FN(SessionGetModelMetadata));
    auto lookup = CORVANE_TRY(CORVANE_ORT_FN(ModelMetadataLookupCustomMetadataMap));
    auto release = CORVANE_TRY(CORVANE_ORT_FN(ReleaseModelMetadata));
    CORVANE_TRY(CORVANE_ORT_FN(AllocatorFree));

    capi::OrtModelMetadata* metadata = nullptr;
    CORVANE_TRY(check_ort_status(get_metadata(session_, &metadata)));
    // A null metadata handle is reported as an absent key.
    if (!metadata) return std::optional<std::string>{};
    char* raw = nullptr;
    OrtResult<std::optional<std::string>> result = std::optional<std::string>{};
    // A lookup or copy failure is kept in result so that the metadata is still released before
    // returning.
    if (auto s = check_ort_status(lookup(metadata, allocator.get(), c_key.c_str(), &raw)); !s) {
        result = std::unexpected(s.error());
    } else if (raw) {
        auto text = take_ort_string(allocator, raw);
        result = text ? OrtResult<std::optional<std::string>>(std::move(*text))
                      : OrtResult<std::optional<std::string>>(std::unexpected(text.error()));
    }
    release(metadata);
    return result;
}

// The underscore key is checked first, then the dotted one. A lookup error on either key counts as
// false.
bool OrtSession::past_present_share_buffer() const {
    auto first = custom_metadata("past_present_share_buffer");
    if (first && truthy(*first)) return true;
    auto second = custom_metadata("past.present.share_buffer");
    return second && truthy(*second);
}

// Every port with this exact name has its axis set, but only where the extent is negative
// (symbolic). An out-of-range axis is ignored. For example, dims [-1, 32] with axis 0 and extent 8
// become [8, 32].
void OrtSession::resolve_symbolic_dim(IoSide side, std::string_view name, std::size_t axis, std::int64_t extent) {
    auto& ports = side == IoSide::Inputs ? inputs_ : outputs_;
    for (auto& port : ports)
        if (port.name == name && axis < port.dims.size() && port.dims[axis] < 0) port.dims[axis] = extent;
}

// The CORVANE_SHARED_KV_PRESENT_BINDING setting overrides the check; otherwise every provider's
// profile must carry the capability, and an empty list gives false.
bool OrtSession::supports_fixed_capacity_present_binding() const {
    if (shared_kv_present_binding_) return true;
    return !execution_providers_.empty() && std::ranges::all_of(execution_providers_, [](const auto& e) {
        return e.profile.has("fixed_capacity_present_binding");
    });
}

// Needs both a provider whose profile has "device_kv" and the CORVANE_DEVICE_KV setting. Failing
// to build the WebGPU memory info or allocator only warns, and callers receive nullopt for CPU
// buffers.
std::optional<AllocatorHandle> OrtSession::device_kv_allocator() const {
    auto entry = std::ranges::find_if(execution_providers_, [](const auto& e) { return e.profile.has("device_kv"); });
    if (entry == execution_providers_.end() || !device_kv_) return std::nullopt;
    auto memory = MemoryInfo::webgpu_buffer();
    if (!memory) {
        session_log()->warn("WebGPU device memory info unavailable ({}); using CPU KV buffers",
                            memory.error().to_string());
        return std::nullopt;
    }
    auto allocator = ort_create_allocator(session_, std::move(*memory));
    if (!allocator) {
        session_log()->warn("Could not create WebGPU device KV allocator ({}); falling back to CPU KV buffers",
                            allocator.error().to_string());
        return std::nullopt;
    }
    session_log()->warn(
        "CORVANE_DEVICE_KV=1: allocating shared GQA KV on the WebGPU device allocator (EXPERIMENTAL; ORT 1.27 WebGPU "
        "may segfault during multi-step decode)");
    return std::move(*allocator);
}

// True when any entry is a GPU-class provider whose profile vendor is NVIDIA.
bool ep_devices_include_nvidia_gpu(const std::vector<ExecutionProviderEntry>& entries) {
    return std::ranges::any_of(entries, [](const auto& e) {
        return e.profile.device_class == DeviceClass::Gpu && vendor_is_nvidia(e.profile);
    });
}

// This checks the providers actually in use, which after a CPU retry are the fallback ones.
bool OrtSession::has_nvidia_gpu_device() const { return ep_devices_include_nvidia_gpu(execution_providers_); }

// session_ is exchanged for null so that the moved-from object's destructor has no handle to
// release.
OrtSession::OrtSession(OrtSession&& other) noexcept
    : model_path_(std::move(other.model_path_)),
      input_names_(std::move(other.input_names_)),
      output_names_(std::move(other.output_names_)),
      inputs_(std::move(other.inputs_)),
      outputs_(std::move(other.outputs_)),
      execution_providers_(std::move(other.execution_providers_)),
      session_(std::exchange(other.session_, nullptr)),
      graph_capture_(other.graph_capture_),
      shared_kv_present_binding_(other.shared_kv_present_binding_),
      device_kv_(other.device_kv_) {}

OrtSession::~OrtSession() { release_with(&capi::OrtApi::ReleaseSession, session_); }

}  // namespace corvane::ort
