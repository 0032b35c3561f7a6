/*
 * Reads just enough of a binary ONNX ModelProto to answer a few questions about its main graph
 * without building it. It reports whether the graph holds If, Loop or Scan nodes, the declared
 * dims of the token input and the logits output, and how many positions its position-indexed
 * tables allow. A small protobuf wire-format Reader walks the bytes, and each_field and nested
 * descend field by field, skipping unknown fields. A depth budget bounds both message nesting and
 * group skipping. Decode failures gather a path of (message, field) frames as they propagate
 * outward. The model_file_ entry points map the file, or convert a text-format one, and turn any
 * read or decode failure into a fixed answer.
 */
#include "engine/model_scan.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/file.hpp"
#include "base/try.hpp"

namespace corvane::engine {
namespace {

// Protobuf wire types, numbered as they appear in the low three bits of a field key.
enum Wire : std::uint8_t { Varint = 0, Fixed64 = 1, Delimited = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

using Unexpected = std::unexpected<ScanDecodeError>;

Unexpected error(std::string message) { return Unexpected(ScanDecodeError{std::move(message), {}}); }

class Reader {
  public:
    Reader(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}
    bool at_end() const { return p_ == end_; }

    // Base-128, low group first: each byte gives 7 bits, and a byte with a clear high bit ends the
    // value. Example: 0x96 0x01 gives 0x16 | (1 << 7) = 150.
    std::expected<std::uint64_t, ScanDecodeError> varint() {
        std::uint64_t value = 0;
        for (int i = 0; i < 10; ++i) {
            if (p_ == end_) return error("truncated varint");
            const std::uint8_t byte = *p_++;
            // Nine bytes supply 63 bits, so the tenth byte may only add bit 63 and must be 0 or 1.
            if (i == 9 && byte > 1) return error("varint longer than 64 bits");
            value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
            if ((byte & 0x80) == 0) return value;
        }
        return error("varint longer than 10 bytes");
    }

    struct Key {
        std::uint32_t field;
        Wire wire;
    };
    std::expected<Key, ScanDecodeError> key() {
        auto raw = CORVANE_TRY(varint());
        // Keys must fit 32 bits. The low three bits are the wire type and the rest is the field
        // number. Example: 0x3A is field 7 with wire type 2 (delimited).
        if (raw > 0xFFFFFFFFULL) return error("invalid key value");
        const auto wire = static_cast<std::uint8_t>(raw & 7);
        if (wire > 5) return error("invalid wire type");
        const auto field = static_cast<std::uint32_t>(raw >> 3);
        if (field == 0) return error("invalid field number 0");
        return Key{field, static_cast<Wire>(wire)};
    }

    // A length-delimited value as a sub-reader.
    std::expected<Reader, ScanDecodeError> delimited() {
        auto length = CORVANE_TRY(varint());
        // The sub-reader views the same buffer without copying. The outer reader moves past the
        // whole value at once, so it is positioned at the next key however much the sub-reader
        // consumes.
        if (length > static_cast<std::uint64_t>(end_ - p_)) return error("buffer underflow");
        Reader inner(p_, p_ + length);
        p_ += length;
        return inner;
    }

    std::expected<void, ScanDecodeError> advance(std::size_t bytes) {
        if (bytes > static_cast<std::size_t>(end_ - p_)) return error("buffer underflow");
        p_ += bytes;
        return {};
    }

    // The unread bytes as text without copying, valid only while the underlying buffer lives.
    std::string_view rest() const { return {reinterpret_cast<const char*>(p_), static_cast<std::size_t>(end_ - p_)}; }

    // Skips an unknown field by its wire type.
    std::expected<void, ScanDecodeError> skip(Key key, int depth) {
        switch (key.wire) {
            case Varint: {
                CORVANE_TRY(varint());
                return {};
            }
            case Fixed64: return advance(8);
            case Fixed32: return advance(4);
            case Delimited: {
                CORVANE_TRY(delimited());
                return {};
            }
            // A group is skipped by reading keys until an EndGroup with the same field number.
            // Nested groups recurse with one less depth, so deeply nested or unterminated groups
            // fail instead of running on.
            case StartGroup: {
                if (depth <= 0) return error("recursion limit reached");
                for (;;) {
                    auto inner_key = CORVANE_TRY(this->key());
                    if (inner_key.wire == EndGroup) {
                        if (inner_key.field != key.field) return error("unmatched end group");
                        return {};
                    }
                    CORVANE_TRY(skip(inner_key, depth - 1));
                }
            }
            case EndGroup: return error("end group without start group");
        }
        return error("invalid wire type");
    }

  private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

std::expected<void, ScanDecodeError> wrap(std::expected<void, ScanDecodeError> result, std::string_view message,
                                          std::string_view field) {
    // Frames are added only on failure, in the order the error passes outward, so path[0] names
    // the innermost message.
    if (!result) result.error().path.emplace_back(message, field);
    return result;
}

std::expected<void, ScanDecodeError> read_text(Reader& reader, std::string& out) {
    auto inner = CORVANE_TRY(reader.delimited());
    const std::string_view text = inner.rest();
    if (!is_valid_utf8(text)) {
        // The target is cleared on failure so it never keeps stale text.
        out.clear();
        return error("invalid UTF-8 text");
    }
    out.assign(text);
    return {};
}

std::expected<void, ScanDecodeError> decode_node(Reader reader, ScanNode& node, int depth) {
    while (!reader.at_end()) {
        auto key = CORVANE_TRY(reader.key());
        // In NodeProto, op_type is field 4 and domain is field 7. Every other field is skipped,
        // including attributes and any subgraphs inside them, so nodes of subgraphs are never
        // collected. A repeated op_type or domain overwrites the earlier value.
        if (key.field == 4 || key.field == 7) {
            const std::string_view field = key.field == 4 ? "op_type" : "domain";
            if (key.wire != Delimited) return wrap(error("wrong wire type"), "ScanNodeProto", field);
            auto read = read_text(reader, key.field == 4 ? node.op_type : node.domain);
            if (!read) return wrap(std::move(read), "ScanNodeProto", field);
        } else {
            CORVANE_TRY(reader.skip(key, depth));
        }
    }
    return {};
}

std::expected<void, ScanDecodeError> decode_graph(Reader reader, std::vector<ScanNode>& nodes, int depth) {
    while (!reader.at_end()) {
        auto key = CORVANE_TRY(reader.key());
        if (key.field == 1) {
            if (key.wire != Delimited) return wrap(error("wrong wire type"), "ScanGraphProto", "node");
            // Each nested message costs one unit of the depth budget.
            if (depth <= 0) return wrap(error("recursion limit reached"), "ScanGraphProto", "node");
            auto inner = reader.delimited();
            if (!inner) return wrap(Unexpected(inner.error()), "ScanGraphProto", "node");
            ScanNode node;
            if (auto done = decode_node(*inner, node, depth - 1); !done) {
                return wrap(std::move(done), "ScanGraphProto", "node");
            }
            nodes.push_back(std::move(node));
        } else {
            CORVANE_TRY(reader.skip(key, depth));
        }
    }
    return {};
}

// Calls `field(key, reader)` for every field of a message; unknown ones are skipped when it
// answers false.
template <typename Field>
std::expected<void, ScanDecodeError> each_field(Reader reader, int depth, Field field) {
    while (!reader.at_end()) {
        auto key = CORVANE_TRY(reader.key());
        // The callback returns true only after consuming the field's value itself; false hands the
        // field to skip.
        auto handled = CORVANE_TRY(field(key, reader));
        if (handled) continue;
        CORVANE_TRY(reader.skip(key, depth));
    }
    return {};
}

// A nested message of a delimited field, as a reader.
std::expected<Reader, ScanDecodeError> nested(Reader::Key key, Reader& reader, int depth) {
    if (key.wire != Delimited) return error("wrong wire type");
    if (depth <= 0) return error("recursion limit reached");
    return reader.delimited();
}

// Calls `graph(reader)` with the model's graph (ModelProto field 7); other fields are skipped.
template <typename Graph>
std::expected<void, ScanDecodeError> each_graph(std::span<const std::uint8_t> bytes, int depth, Graph graph) {
    return each_field(Reader(bytes.data(), bytes.data() + bytes.size()), depth,
                      [&](Reader::Key key, Reader& in) -> std::expected<bool, ScanDecodeError> {
                          // Every occurrence of field 7 is passed to `graph`, so repeated graph
                          // fields are all visited.
                          if (key.field != 7) return false;
                          auto inner = CORVANE_TRY(nested(key, in, depth));
                          CORVANE_TRY(graph(inner));
                          return true;
                      });
}

bool is_token_input_name(std::string_view name) {
    std::string lower(name);
    // ASCII-only case folding. "input_ids" must be the whole name or follow a dot, so
    // "my_input_ids" does not match.
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "input_ids" || lower.ends_with(".input_ids");
}

// ValueInfoProto: name (1), type (2) -> TypeProto.tensor_type (1) -> shape (2) -> dim (1) ->
// dim_value (1) or dim_param (2).
// Logits output names, as the decoders' output matching reads them.
bool is_logits_output_name(std::string_view name) {
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Any name containing "logits" in any ASCII case matches, such as "LOGITS" or "next_logits".
    return lower.find("logits") != std::string::npos;
}

// The dims of a ValueInfoProto whose name `wanted` accepts, else none.
std::expected<std::optional<std::vector<std::int64_t>>, ScanDecodeError> decode_value_info(
    Reader reader, int depth, bool (*wanted)(std::string_view)) {
    std::string name;
    std::vector<std::int64_t> dims;
    // Each nested level steps the depth down by one: value info, TypeProto, tensor type, shape,
    // dim.
    auto read_dim = [&](Reader dim) -> std::expected<void, ScanDecodeError> {
        // A dim given by dim_param, or with no dim_value, stays -1 in its place. Example:
        // dim_param "batch" followed by dim_value 16 gives [-1, 16].
        std::int64_t value = -1;
        CORVANE_TRY(each_field(dim, depth - 4, [&](Reader::Key key, Reader& r) -> std::expected<bool, ScanDecodeError> {
            if (key.field != 1 || key.wire != Varint) return false;
            auto v = CORVANE_TRY(r.varint());
            value = static_cast<std::int64_t>(v);
            return true;
        }));
        dims.push_back(value);
        return {};
    };
    auto shape = [&](Reader r) {
        return each_field(r, depth - 3, [&](Reader::Key key, Reader& in) -> std::expected<bool, ScanDecodeError> {
            if (key.field != 1) return false;
            auto dim = CORVANE_TRY(nested(key, in, depth - 3));
            CORVANE_TRY(read_dim(dim));
            return true;
        });
    };
    auto tensor = [&](Reader r) {
        return each_field(r, depth - 2, [&](Reader::Key key, Reader& in) -> std::expected<bool, ScanDecodeError> {
            if (key.field != 2) return false;
            auto inner = CORVANE_TRY(nested(key, in, depth - 2));
            CORVANE_TRY(shape(inner));
            return true;
        });
    };
    auto type = [&](Reader r) {
        return each_field(r, depth - 1, [&](Reader::Key key, Reader& in) -> std::expected<bool, ScanDecodeError> {
            if (key.field != 1) return false;
            auto inner = CORVANE_TRY(nested(key, in, depth - 1));
            CORVANE_TRY(tensor(inner));
            return true;
        });
    };
    // The name is tested only after the whole message is read, because name and type may come in
    // any order. A wanted value with no declared shape gives an empty vector rather than none.
    CORVANE_TRY(each_field(reader, depth, [&](Reader::Key key, Reader& in) -> std::expected<bool, ScanDecodeError> {
        if (key.field == 1 && key.wire == Delimited) {
            CORVANE_TRY(read_text(in, name));
            return true;
        }
        if (key.field != 2) return false;
        auto inner = CORVANE_TRY(nested(key, in, depth));
        CORVANE_TRY(type(inner));
        return true;
    }));
    if (!wanted(name)) return std::nullopt;
    return dims;
}

// Maps a model file's bytes (a text-format model through the converter) for `scan`.
template <typename Scan>
auto with_model_bytes(const std::filesystem::path& path, const TextModelConverter& converter, Scan scan)
    -> std::optional<decltype(scan(std::span<const std::uint8_t>{}))> {
    if (is_textproto_path(path)) {
        // The converted bytes live in this local string, and a mapped file is unmapped right after
        // `scan`, so whatever `scan` returns must own its data.
        auto bytes = read_model_text_or_binary(path, converter);
        if (!bytes) return std::nullopt;
        return scan(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        // The descriptor is closed before giving up; failed opens and mappings also give none.
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size == 0) {
        ::close(fd);
        // mmap cannot map zero bytes, so an empty file is scanned as an empty span without
        // mapping.
        return scan(std::span<const std::uint8_t>());
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return std::nullopt;
    auto result = scan(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(mapped), size));
    ::munmap(mapped, size);
    return result;
}

}  // namespace

std::string ScanDecodeError::to_string() const {
    // Example: a wrong wire type on op_type gives "wrong wire type (while decoding
    // ScanNodeProto.op_type <- ScanGraphProto.node <- ScanModelProto.graph)".
    std::string text = message;
    for (std::size_t i = 0; i < path.size(); ++i) {
        text += i == 0 ? " (while decoding " : " <- ";
        text += std::string(path[i].first) + "." + std::string(path[i].second);
    }
    if (!path.empty()) text += ")";
    return text;
}

std::expected<std::vector<ScanNode>, ScanDecodeError> scan_model_control_flow(std::span<const std::uint8_t> bytes) {
    // The budget bounds nesting from the model down; the graph starts with one less.
    constexpr int kDepthBudget = 100;
    Reader reader(bytes.data(), bytes.data() + bytes.size());
    std::vector<ScanNode> nodes;
    while (!reader.at_end()) {
        auto key = CORVANE_TRY(reader.key());
        if (key.field == 7) {
            if (key.wire != Delimited) {
                return Unexpected(ScanDecodeError{"wrong wire type", {{"ScanModelProto", "graph"}}});
            }
            auto inner = reader.delimited();
            // A failed length read keeps the message and records only the ScanModelProto.graph
            // frame.
            if (!inner) return Unexpected(ScanDecodeError{inner.error().message, {{"ScanModelProto", "graph"}}});
            // A repeated graph field merges into the same graph.
            CORVANE_TRY(wrap(decode_graph(*inner, nodes, kDepthBudget - 1), "ScanModelProto", "graph"));
        } else {
            CORVANE_TRY(reader.skip(key, kDepthBudget));
        }
    }
    return nodes;
}

bool has_control_flow(std::span<const ScanNode> nodes) {
    for (const auto& node : nodes) {
        // An empty domain is the default ONNX domain and is treated like "ai.onnx". Ops of the
        // same name in other domains do not count.
        const bool onnx_domain = node.domain.empty() || node.domain == "ai.onnx";
        if (onnx_domain && (node.op_type == "If" || node.op_type == "Loop" || node.op_type == "Scan")) return true;
    }
    return false;
}

bool model_file_has_control_flow(const std::filesystem::path& path, const TextModelConverter& converter) {
    // An unreadable or undecodable model counts as having control flow; an empty one has no graph.
    auto found = with_model_bytes(path, converter, [](std::span<const std::uint8_t> bytes) {
        auto nodes = scan_model_control_flow(bytes);
        return !nodes || has_control_flow(*nodes);
    });
    return found.value_or(true);
}

namespace {

// The dims of the first main-graph value in `field` (11 inputs, 12 outputs) that `wanted` accepts.
std::expected<std::optional<std::vector<std::int64_t>>, ScanDecodeError> scan_graph_value_dims(
    std::span<const std::uint8_t> bytes, std::uint32_t field, bool (*wanted)(std::string_view)) {
    constexpr int kDepthBudget = 100;
    std::optional<std::vector<std::int64_t>> found;
    auto graph = [&](Reader r) {
        return each_field(r, kDepthBudget - 1,
                          [&](Reader::Key key, Reader& in) -> std::expected<bool, ScanDecodeError> {
                              // The GraphProto field is 11 for inputs and 12 for outputs; other
                              // graph fields are skipped.
                              if (key.field != field) return false;
                              auto info = CORVANE_TRY(nested(key, in, kDepthBudget - 1));
                              auto dims = CORVANE_TRY(decode_value_info(info, kDepthBudget - 2, wanted));
                              // Only the first accepted value is kept, but every later entry of
                              // the field is still decoded, so a malformed one fails the whole
                              // scan.
                              if (dims && !found) found = std::move(dims);
                              return true;
                          });
    };
    CORVANE_TRY(each_graph(bytes, kDepthBudget, graph));
    return found;
}

}  // namespace

std::expected<std::optional<std::vector<std::int64_t>>, ScanDecodeError> scan_token_input_dims(
    std::span<const std::uint8_t> bytes) {
    return scan_graph_value_dims(bytes, 11, is_token_input_name);
}

std::expected<std::optional<std::vector<std::int64_t>>, ScanDecodeError> scan_logits_output_dims(
    std::span<const std::uint8_t> bytes) {
    return scan_graph_value_dims(bytes, 12, is_logits_output_name);
}

std::optional<std::vector<std::int64_t>> model_file_token_input_dims(const std::filesystem::path& path,
                                                                     const TextModelConverter& converter) {
    auto found = with_model_bytes(path, converter, [](std::span<const std::uint8_t> bytes) {
        auto dims = scan_token_input_dims(bytes);
        // A decode error and a missing value both become none, and the caller also turns an
        // unreadable file into none.
        return dims ? *dims : std::nullopt;
    });
    return found ? *found : std::nullopt;
}

std::optional<std::vector<std::int64_t>> model_file_logits_output_dims(const std::filesystem::path& path,
                                                                       const TextModelConverter& converter) {
    auto found = with_model_bytes(path, converter, [](std::span<const std::uint8_t> bytes) {
        auto dims = scan_logits_output_dims(bytes);
        return dims ? *dims : std::nullopt;
    });
    return found ? *found : std::nullopt;
}

namespace {

// What the position scan needs of a graph: its nodes' wiring and its initializers' shapes.
struct WiredNode {
    std::string op_type, domain;
    std::vector<std::string> inputs, outputs;
    // The integer attributes of those names; empty when the node has no such attribute.
    std::optional<std::int64_t> axis, do_rotary;
};

struct PositionGraph {
    std::vector<WiredNode> nodes;
    // Initializer shapes by name; a duplicate name keeps the last one read.
    std::unordered_map<std::string, std::vector<std::int64_t>> initializer_dims;
    // Names of the graph inputs, in declaration order.
    std::vector<std::string> inputs;
};

std::expected<void, ScanDecodeError> read_attribute(Reader reader, WiredNode& node, int depth) {
    std::string name;
    std::optional<std::int64_t> value;
    // In AttributeProto, the name is field 1 and the integer value is field 3. Other kinds of
    // value are skipped, so an "axis" attribute without an integer leaves node.axis empty.
    CORVANE_TRY(each_field(reader, depth, [&](Reader::Key key, Reader& in) -> std::expected<bool, ScanDecodeError> {
        if (key.field == 1 && key.wire == Delimited) {
            CORVANE_TRY(read_text(in, name));
            return true;
        }
        if (key.field == 3 && key.wire == Varint) {
            auto v = CORVANE_TRY(in.varint());
            value = static_cast<std::int64_t>(v);
            return true;
        }
        return false;
    }));
    if (name == "axis") node.axis = value;
    if (name == "do_rotary") node.do_rotary = value;
    return {};
}

std::expected<void, ScanDecodeError> read_wired_node(Reader reader, WiredNode& node, int depth) {
    return each_field(reader, depth, [&](Reader::Key key, Reader& in) -> std::expected<bool, ScanDecodeError> {
        // Empty input names are kept as empty strings, so each index still matches the operator's
        // positional input and an omitted optional input reads as "".
        if (key.wire != Delimited) return false;
        std::string* text = nullptr;
        if (key.field == 1) text = &node.inputs.emplace_back();
        if (key.field == 2) text = &node.outputs.emplace_back();
        if (key.field == 4) text = &node.op_type;
        if (key.field == 7) text = &node.domain;
        if (text != nullptr) {
            CORVANE_TRY(read_text(in, *text));
            return true;
        }
        // Field 5 is an attribute, decoded one depth lower.
        if (key.field != 5) return false;
        auto inner = CORVANE_TRY(nested(key, in, depth - 1));
        CORVANE_TRY(read_attribute(inner, node, depth - 1));
        return true;
    });
}

// TensorProto: dims (1, packed or not), name (8); the data is stepped over.
std::expected<void, ScanDecodeError> read_initializer(Reader reader, PositionGraph& graph, int depth) {
    std::string name;
    std::vector<std::int64_t> dims;
    CORVANE_TRY(each_field(reader, depth, [&](Reader::Key key, Reader& in) -> std::expected<bool, ScanDecodeError> {
        // dims may come unpacked, one varint per key, or packed in one delimited run, and both
        // append in order. Example: packed bytes 0x80 0x10 0x40 give [2048, 64]. The tensor data
        // and other fields are skipped by their length.
        if (key.field == 1 && key.wire == Varint) {
            auto v = CORVANE_TRY(in.varint());
            dims.push_back(static_cast<std::int64_t>(v));
            return true;
        }
        if (key.field == 1 && key.wire == Delimited) {
            auto packed = CORVANE_TRY(in.delimited());
            while (!packed.at_end()) {
                auto v = CORVANE_TRY(packed.varint());
                dims.push_back(static_cast<std::int64_t>(v));
            }
            return true;
        }
        if (key.field == 8 && key.wire == Delimited) {
            CORVANE_TRY(read_text(in, name));
            return true;
        }
        return false;
    }));
    // An initializer with no name is stored under the empty name.
    graph.initializer_dims[name] = std::move(dims);
    return {};
}

std::expected<PositionGraph, ScanDecodeError> read_position_graph(std::span<const std::uint8_t> bytes) {
    constexpr int kDepthBudget = 100;
    PositionGraph graph;
    auto graph_fields = [&](Reader r) {
        return each_field(
            r, kDepthBudget - 1, [&](Reader::Key key, Reader& in) -> std::expected<bool, ScanDecodeError> {
                // The GraphProto fields read are node (1), initializer (5) and input (11). For
                // inputs, only the ValueInfoProto name is kept.
                if (key.field != 1 && key.field != 5 && key.field != 11) return false;
                auto inner = CORVANE_TRY(nested(key, in, kDepthBudget - 1));
                std::expected<void, ScanDecodeError> read;
                if (key.field == 1) {
                    read = read_wired_node(inner, graph.nodes.emplace_back(), kDepthBudget - 2);
                } else if (key.field == 5) {
                    read = read_initializer(inner, graph, kDepthBudget - 2);
                } else {
                    std::string name;
                    read = each_field(inner, kDepthBudget - 2,
                                      [&](Reader::Key k, Reader& v) -> std::expected<bool, ScanDecodeError> {
                                          if (k.field != 1 || k.wire != Delimited) return false;
                                          CORVANE_TRY(read_text(v, name));
                                          return true;
                                      });
                    graph.inputs.push_back(std::move(name));
                }
                // Inner errors pass through without a path frame.
                if (!read) return Unexpected(read.error());
                return true;
            });
    };
    CORVANE_TRY(each_graph(bytes, kDepthBudget, graph_fields));
    return graph;
}

bool is_position_input_name(std::string_view name) {
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // The same matching rule as for input_ids: the whole name or a suffix after a dot, ASCII case
    // ignored.
    return lower == "position_ids" || lower.ends_with(".position_ids");
}

bool onnx_domain(const WiredNode& n) { return n.domain.empty() || n.domain == "ai.onnx"; }

}  // namespace

std::expected<std::optional<std::uint64_t>, ScanDecodeError> scan_position_limit(std::span<const std::uint8_t> bytes) {
    auto read = CORVANE_TRY(read_position_graph(bytes));
    const PositionGraph& graph = read;
    // Rows of a table that the positions index: a 2-D initializer's first dimension.
    std::optional<std::uint64_t> limit;
    // Each table narrows the limit to the smallest row count seen. Only 2-D initializers with a
    // positive first dim count, so a table computed at run time contributes nothing. Example: a
    // position embedding of [2048, 64] and a cos cache of [4096, 32] give 2048.
    auto table = [&](const std::vector<std::string>& inputs, std::size_t index) {
        if (index >= inputs.size()) return;
        auto it = graph.initializer_dims.find(inputs[index]);
        if (it == graph.initializer_dims.end() || it->second.size() != 2 || it->second[0] <= 0) return;
        const auto rows = static_cast<std::uint64_t>(it->second[0]);
        limit = limit ? std::min(*limit, rows) : rows;
    };
    // Values carrying the position ids unchanged in meaning (casts and reshapes of them).
    std::unordered_set<std::string> positions;
    for (const auto& name : graph.inputs)
        if (is_position_input_name(name)) positions.insert(name);
    static constexpr std::string_view kCarriers[] = {"Cast", "Reshape", "Unsqueeze", "Squeeze", "Identity", "Flatten"};
    // Runs to a fixed point: any pass that adds a name triggers another, so a chain such as
    // position_ids -> Cast -> Unsqueeze is followed whatever the node order. With no position
    // input the loop never runs, and then no Gather can match.
    for (bool grew = !positions.empty(); grew;) {
        grew = false;
        for (const auto& n : graph.nodes) {
            // Only the first input is followed, so a node that takes positions as a later input
            // does not pass them on.
            if (!onnx_domain(n) || n.inputs.empty() || !positions.contains(n.inputs[0])) continue;
            if (std::ranges::find(kCarriers, n.op_type) == std::end(kCarriers)) continue;
            for (const auto& out : n.outputs) grew = positions.insert(out).second || grew;
        }
    }
    for (const auto& n : graph.nodes) {
        const bool ms = n.domain == "com.microsoft";
        // A Gather counts only on axis 0 with the position ids as its indices (input 1), and its
        // data input 0 is the table. The com.microsoft RotaryEmbedding and GroupQueryAttention
        // cases take their cache without checking that positions reach them.
        if (onnx_domain(n) && n.op_type == "Gather" && n.inputs.size() >= 2 && positions.contains(n.inputs[1]) &&
            n.axis.value_or(0) == 0)
            table(n.inputs, 0);  // a position embedding, or a rotary cos/sin table gathered by position
        else if (ms && n.op_type == "RotaryEmbedding")
            table(n.inputs, 2);  // cos_cache [max positions, rotary dim / 2]
        else if (onnx_domain(n) && n.op_type == "RotaryEmbedding" && n.inputs.size() >= 4 && !n.inputs[3].empty())
            table(n.inputs, 1);  // cos_cache indexed by position_ids
        else if (ms && n.op_type == "GroupQueryAttention" && n.do_rotary.value_or(0) != 0)
            table(n.inputs, 7);  // cos_cache
    }
    // None when no table qualified.
    return limit;
}

std::optional<std::uint64_t> model_file_position_limit(const std::filesystem::path& path,
                                                       const TextModelConverter& converter) {
    auto found = with_model_bytes(path, converter, [](std::span<const std::uint8_t> bytes) {
        auto limit = scan_position_limit(bytes);
        // Decode errors and unreadable files both give none.
        return limit ? *limit : std::nullopt;
    });
    return found ? *found : std::nullopt;
}

}  // namespace corvane::engine
