// Tensor data decoding and the weight store of a model's main-graph initializers.
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/try.hpp"
#include "onnx/internal.hpp"

namespace corvane::onnx {
namespace fs = std::filesystem;

namespace {

// Grows out once by count * sizeof(T), then narrows each repeated-field entry to T and copies its
// object bytes into place; int32_data {1, 300} read as uint8 gives the two bytes 1 and 44.
template <typename T, typename Source>
void append_le(std::vector<std::uint8_t>& out, const Source& values) {
    std::size_t base = out.size();
    out.resize(base + values.size() * sizeof(T));
    for (int i = 0; i < values.size(); ++i) {
        T v = static_cast<T>(values.Get(i));
        std::memcpy(out.data() + base + static_cast<std::size_t>(i) * sizeof(T), &v, sizeof(T));
    }
}

// An unsigned decimal with an optional leading "+", or nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    // A leading + is dropped first; an empty rest, a sign, trailing characters or a value past 64
    // bits give nothing, so "+42" is 42 while "-5", "12x" and "" are refused.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Compares whole path components, so root /m holds /m/w.bin but not /mx/w.bin, and a path equal to
// root counts as inside; the callers here pass canonical paths.
bool is_inside(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // trailing separator
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

}  // namespace

// A negative dimension in a stored tensor is malformed; it counts as 0 so that size arithmetic stays
// unsigned and the tensor reads as empty.
std::vector<std::uint64_t> clamped_dims(const pb::TensorProto& tensor) {
    std::vector<std::uint64_t> dims;
    dims.reserve(tensor.dims_size());
    // dims {2, -1, 3} become {2, 0, 3}.
    for (std::int64_t d : tensor.dims()) dims.push_back(d < 0 ? 0 : static_cast<std::uint64_t>(d));
    return dims;
}

std::expected<TensorData, LoadError> decode_tensor(const pb::TensorProto& tensor, DataType dtype,
                                                   std::vector<std::uint64_t> dims) {
    TensorData out;
    out.dims = std::move(dims);
    out.dtype = dtype;
    if (!tensor.name().empty()) out.name = tensor.name();
    if (dtype == DataType::String) {
        // String tensors read only string_data; raw_data and the numeric fields are ignored for
        // them.
        out.strings.assign(tensor.string_data().begin(), tensor.string_data().end());
        return out;
    }
    // raw_data, when present, holds the elements little-endian and wins over the typed fields.
    if (!tensor.raw_data().empty()) {
        const auto& raw = tensor.raw_data();
        // The raw bytes are copied as they are, with no check against dims or element size.
        out.bytes.assign(raw.begin(), raw.end());
        return out;
    }
    switch (dtype) {
        case DataType::Float32:
        // Each float_data entry becomes four bytes whatever the element type, so Complex64 data
        // reads as one plain run of floats.
        case DataType::Complex64: append_le<float>(out.bytes, tensor.float_data()); break;
        case DataType::Float64:
        case DataType::Complex128: append_le<double>(out.bytes, tensor.double_data()); break;
        case DataType::Int32: append_le<std::int32_t>(out.bytes, tensor.int32_data()); break;
        case DataType::Int64: append_le<std::int64_t>(out.bytes, tensor.int64_data()); break;
        case DataType::Uint16:
        case DataType::Int16:
        case DataType::Float16:
        // ONNX stores 16-bit types (and 8-bit ones, below) one element per int32_data entry, the low bits
        // holding the value; uint32 and uint64 live in uint64_data.
        case DataType::BFloat16: append_le<std::uint16_t>(out.bytes, tensor.int32_data()); break;
        case DataType::Uint32: append_le<std::uint32_t>(out.bytes, tensor.uint64_data()); break;
        case DataType::Uint64: append_le<std::uint64_t>(out.bytes, tensor.uint64_data()); break;
        case DataType::Undefined:
            return std::unexpected(LoadError::unsupported_data_type(0, fmt::format("tensor {}", tensor.name())));
        default:  // one byte per entry: 8-bit types and packed sub-byte types
            // Each int32_data entry keeps only its low byte; sub-byte types are copied one stored
            // entry per byte, not repacked.
            append_le<std::uint8_t>(out.bytes, tensor.int32_data());
            break;
    }
    return out;
}

namespace {

// Later entries with the same key replace earlier ones; an unparsable offset falls back to 0, and
// an unparsable length counts as absent, so the window size is then derived from dims.
std::expected<ExternalData, LoadError> external_record(const pb::TensorProto& tensor, DataType dtype,
                                                       std::vector<std::uint64_t> dims, const fs::path& dir,
                                                       const fs::path& real_dir, WeightStore& store) {
    std::optional<std::string> location;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> length;
    for (const auto& entry : tensor.external_data()) {
        if (entry.key() == "location")
            location = entry.value();
        else if (entry.key() == "offset")
            offset = parse_u64(entry.value()).value_or(0);
        else if (entry.key() == "length")
            length = parse_u64(entry.value());
    }
    if (!location) {
        return std::unexpected(
            LoadError::graph_build(fmt::format("external initializer {} missing 'location'", tensor.name())));
    }
    // The lexical check yields the joined path used as the store's key and in messages, or the
    // reason it is refused.
    auto joined = validate_external_location(dir, *location);
    if (!joined) return std::unexpected(LoadError::external_data_path(*location, joined.error()));

    // (The lexical check above cannot see a link inside the directory pointing out of it.)
    // Resolve symbolic links: the file must be a regular file inside the real model directory.
    std::error_code ec;
    // Resolved against the canonical directory, not dir; a missing file fails here and is reported
    // by its joined path.
    fs::path real = fs::canonical(real_dir / fs::path(*location), ec);
    if (ec) return std::unexpected(LoadError::external_data_not_found(joined->string()));
    if (!is_inside(real_dir, real)) {
        return std::unexpected(LoadError::external_data_path(*location, "path leaves the model directory"));
    }
    if (!fs::is_regular_file(real, ec)) {
        return std::unexpected(LoadError::external_data_path(*location, "not a regular file"));
    }
    // The file is mapped before the window is checked, and the store keys it by the joined path
    // that store.file reads back below.
    CORVANE_TRY(store.map_external_file(*joined, real));

    std::uint64_t byte_count = 0;
    // Without a "length", the window is the tensor's storage size from its dims and element type.
    if (length) {
        byte_count = *length;
    } else {
        std::uint64_t count = 1;
        bool overflow = false;
        // Once a product overflows, later multiplications are skipped by short-circuit; dims {2,
        // 3} give count 6, and empty dims give 1 for a scalar.
        for (std::uint64_t d : dims) overflow = overflow || __builtin_mul_overflow(count, d, &count);
        // A null result from checked_storage_bytes is reported with the same overflow message.
        auto bytes = overflow ? std::nullopt : checked_storage_bytes(dtype, count);
        if (!bytes) {
            return std::unexpected(LoadError::mmap(
                fmt::format("external initializer {}: element count of dims overflows 64 bits", tensor.name())));
        }
        byte_count = *bytes;
    }
    const MappedFile* file = store.file(*joined);
    std::uint64_t end = 0;
    // With offset 100, length 50 and a 120-byte file, end is 150 and the error shows "window [100,
    // Some(150))" and "(120 bytes)"; an overflowing sum shows None instead of the end.
    bool overflow = __builtin_add_overflow(offset, byte_count, &end);
    if (overflow || end > file->bytes().size()) {
        std::string shown = overflow ? std::string("None") : fmt::format("Some({})", end);
        return std::unexpected(
            LoadError::mmap(fmt::format("external initializer {}: window [{}, {}) exceeds file {} ({} bytes)",
                                        tensor.name(), offset, shown, joined->string(), file->bytes().size())));
    }
    // Only the location and window are recorded; the bytes stay in the mapped file.
    return ExternalData{joined->string(), std::move(dims), offset, byte_count, dtype};
}

}  // namespace

std::expected<WeightStore, LoadError> build_weight_store(const pb::ModelProto& model, const fs::path& dir,
                                                         const NameMap& names) {
    WeightStore store;
    // An empty name map returns an empty store even when the graph has initializers.
    if (!model.has_graph() || model.graph().initializer_size() == 0 || names.empty()) return store;
    std::optional<fs::path> real_dir;
    for (const auto& tensor : model.graph().initializer()) {
        auto id = names.find(tensor.name());
        if (id == names.end()) continue;
        auto dtype = data_type_from_code(tensor.data_type());
        // The type code is checked before the data location, so an unknown code fails for external
        // and inline tensors alike.
        if (!dtype) {
            return std::unexpected(
                LoadError::unsupported_data_type(tensor.data_type(), fmt::format("initializer {}", tensor.name())));
        }
        auto dims = clamped_dims(tensor);
        if (tensor.data_location() == pb::TensorProto::EXTERNAL) {
            // The canonical model directory is resolved once, on the first external initializer;
            // an empty dir means the working directory, and a failure is ExternalDataNotFound for
            // dir.
            if (!real_dir) {
                std::error_code ec;
                real_dir = fs::canonical(dir.empty() ? fs::path(".") : dir, ec);
                if (ec) return std::unexpected(LoadError::external_data_not_found(dir.string()));
            }
            auto record = CORVANE_TRY(external_record(tensor, *dtype, std::move(dims), dir, *real_dir, store));
            // A second initializer with the same name overwrites the entry for that id.
            store.initializers[id->second] = std::move(record);
        } else {
            auto data = CORVANE_TRY(decode_tensor(tensor, *dtype, std::move(dims)));
            store.initializers[id->second] = std::move(data);
        }
    }
    return store;
}

}  // namespace corvane::onnx
