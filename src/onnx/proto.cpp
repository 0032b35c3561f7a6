// Model decoding with the recursion limit, and a small wire-format walker that names the reason
// when libprotobuf rejects the bytes without saying why.
#include "onnx/proto.hpp"

#include <optional>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include "base/utf8.hpp"
#include "onnx_ir/invariant.hpp"

namespace corvane::onnx {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Mutes libprotobuf's own error log lines; their content is re-derived by the walker.
void quiet_protobuf_log() {
    // The static initializer runs once even with concurrent callers, so the handler is installed
    // on the first decode only; it is process-wide, dropping every non-fatal libprotobuf log line
    // and aborting on a fatal one.
    static const bool installed = [] {
        google::protobuf::SetLogHandler([](google::protobuf::LogLevel level, const char*, int, const std::string&) {
            if (level == google::protobuf::LOGLEVEL_FATAL) std::abort();
        });
        return true;
    }();
    (void)installed;
}

// Walks the protobuf wire format against the ONNX descriptors only to name the first fault:
// wire types 0 (varint), 1 (fixed64), 2 (length-delimited), 3 and 4 (group start and end) and
// 5 (fixed32). It decides nothing itself; libprotobuf has already rejected the bytes.
class Walker {
  public:
    // limit is the deepest nesting allowed: the top message is depth 0 and a nested message or
    // group is refused once depth + 1 would exceed it.
    explicit Walker(int limit) : limit_(limit) {}

    // Returns the reason of the first fault, or nothing.
    std::optional<std::string> message(const std::uint8_t* p, const std::uint8_t* end, const Descriptor* d, int depth,
                                       std::optional<int> group_field) {
        while (p < end) {
            std::uint64_t key = 0;
            if (!varint(p, end, key)) return "invalid varint";
            // A tag is a 32-bit value, so a key such as 4294967296 is refused before it is split.
            if (key > 0xFFFFFFFFu) return fmt::format("invalid key value: {}", key);
            // The low three bits are the wire type and the rest the field number: key 18 gives
            // wire type 2 and field 2.
            int wire = static_cast<int>(key & 7);
            std::uint64_t number = key >> 3;
            if (wire > 5) return fmt::format("invalid wire type value: {}", wire);
            if (number == 0) return "invalid tag value: 0";
            if (wire == 4) {
                if (group_field && static_cast<std::uint64_t>(*group_field) == number) return std::nullopt;
                return "unexpected end group tag";
            }
            // Unknown field numbers, or a null descriptor, leave f null: the bytes are still
            // checked but the reason gets no prefix, and length-delimited bodies are skipped
            // unread.
            const FieldDescriptor* f = d != nullptr ? d->FindFieldByNumber(static_cast<int>(number)) : nullptr;
            // at prefixes the message and field names, as in "ModelProto.graph: invalid varint".
            auto at = [&](std::string reason) {
                return f != nullptr ? fmt::format("{}.{}: {}", d->name(), f->name(), reason) : reason;
            };
            switch (wire) {
                case 0: {
                    std::uint64_t v = 0;
                    if (!varint(p, end, v)) return at("invalid varint");
                    break;
                }
                case 1:
                    if (end - p < 8) return at("buffer underflow");
                    p += 8;
                    break;
                case 5:
                    if (end - p < 4) return at("buffer underflow");
                    p += 4;
                    break;
                case 3: {
                    // The depth check comes before skipping, so a group at the limit is refused
                    // without reading its body.
                    if (depth + 1 > limit_) return at("recursion limit reached");
                    const std::uint8_t* start = p;
                    // skip_group moves start just past the matching end tag only on success, so p
                    // is taken from it afterwards.
                    auto r = skip_group(start, end, static_cast<int>(number), depth + 1);
                    if (r) return at(*r);
                    p = start;
                    break;
                }
                case 2: {
                    std::uint64_t len = 0;
                    if (!varint(p, end, len)) return at("invalid varint");
                    // The length is compared with the bytes left before p moves, so p never passes
                    // end: with 3 bytes left, a length of 5 is refused.
                    if (len > static_cast<std::uint64_t>(end - p)) return at("delimited length exceeded");
                    const std::uint8_t* body = p;
                    p += len;
                    if (f == nullptr) break;
                    if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
                        if (depth + 1 > limit_) return at("recursion limit reached");
                        // The submessage is walked only within its own bytes and its reason gains
                        // this level's prefix, giving chains such as "ModelProto.graph:
                        // GraphProto.node: invalid varint".
                        if (auto r = message(body, p, f->message_type(), depth + 1, std::nullopt)) return at(*r);
                    } else if (f->type() == FieldDescriptor::TYPE_STRING) {
                        std::string_view text(reinterpret_cast<const char*>(body), len);
                        // Only string fields need valid UTF-8; bytes fields fall to the packable
                        // test, which is false for them, and pass unchecked.
                        if (!is_valid_utf8(text)) return at("invalid string value: data is not UTF-8 encoded");
                    } else if (f->is_packable()) {
                        // A length-delimited payload for a packable field is read as a packed run
                        // of elements.
                        if (auto r = packed(body, p, f)) return at(*r);
                    }
                    break;
                }
                default: break;
            }
        }
        if (group_field) return "buffer underflow";
        return std::nullopt;
    }

  private:
    // Seven value bits per byte, least significant group first, the top bit marking continuation:
    // bytes 0x96 0x01 give 0x16 + (1 << 7) = 150. p advances even on failure; a missing final byte
    // or more than ten bytes returns false.
    static bool varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
        out = 0;
        for (int i = 0; i < 10; ++i) {
            if (p == end) return false;
            std::uint8_t b = *p++;
            // The tenth byte of a 64-bit varint may carry only the top bit.
            if (i == 9 && b > 1) return false;
            out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if ((b & 0x80) == 0) return true;
        }
        return false;
    }

    // The scan runs on a copy q and writes p back only at the matching end tag, so on any error
    // the caller's cursor is unchanged; running out of bytes first is buffer underflow.
    std::optional<std::string> skip_group(const std::uint8_t*& p, const std::uint8_t* end, int number, int depth) {
        // Groups carry no schema here: walk them as unknown fields up to the matching end tag.
        const std::uint8_t* q = p;
        while (q < end) {
            std::uint64_t key = 0;
            if (!varint(q, end, key)) return "invalid varint";
            int wire = static_cast<int>(key & 7);
            std::uint64_t n = key >> 3;
            if (n == 0) return "invalid tag value: 0";
            if (wire > 5) return fmt::format("invalid wire type value: {}", wire);
            if (wire == 4) {
                // An end tag for another number, such as group 5 closed by end tag 6, is refused.
                if (n != static_cast<std::uint64_t>(number)) return "unexpected end group tag";
                p = q;
                return std::nullopt;
            }
            std::uint64_t v = 0;
            switch (wire) {
                case 0:
                    if (!varint(q, end, v)) return "invalid varint";
                    break;
                case 1:
                    if (end - q < 8) return "buffer underflow";
                    q += 8;
                    break;
                case 5:
                    if (end - q < 4) return "buffer underflow";
                    q += 4;
                    break;
                case 2:
                    if (!varint(q, end, v)) return "invalid varint";
                    if (v > static_cast<std::uint64_t>(end - q)) return "delimited length exceeded";
                    q += v;
                    break;
                case 3:
                    if (depth + 1 > limit_) return "recursion limit reached";
                    if (auto r = skip_group(q, end, static_cast<int>(n), depth + 1)) return r;
                    break;
            }
        }
        return "buffer underflow";
    }

    // Fixed-width payloads must be a whole number of elements: 10 bytes of packed floats leave 2
    // over and are refused. Every other packable type, such as enums and bools, is walked varint
    // by varint; an empty payload passes.
    static std::optional<std::string> packed(const std::uint8_t* p, const std::uint8_t* end, const FieldDescriptor* f) {
        switch (f->type()) {
            case FieldDescriptor::TYPE_FIXED32:
            case FieldDescriptor::TYPE_SFIXED32:
            case FieldDescriptor::TYPE_FLOAT:
                if ((end - p) % 4 != 0) return "buffer underflow";
                return std::nullopt;
            case FieldDescriptor::TYPE_FIXED64:
            case FieldDescriptor::TYPE_SFIXED64:
            case FieldDescriptor::TYPE_DOUBLE:
                if ((end - p) % 8 != 0) return "buffer underflow";
                return std::nullopt;
            default:
                while (p < end) {
                    std::uint64_t v = 0;
                    if (!varint(p, end, v)) return "invalid varint";
                }
                return std::nullopt;
        }
    }

    int limit_;
};

}  // namespace

// The pool is the one the generated ModelProto belongs to, checked once; if the check throws, the
// static stays uninitialized and the next call checks again.
const google::protobuf::DescriptorPool& onnx_descriptor_pool() {
    static const google::protobuf::DescriptorPool* pool = [] {
        const auto* pool = pb::ModelProto::descriptor()->file()->pool();
        if (pool->FindMessageTypeByName("onnx.ModelProto") == nullptr) {
            throw InvariantError("the ONNX descriptor set must define onnx.ModelProto");
        }
        return pool;
    }();
    return *pool;
}

std::string wire_failure_reason(std::span<const std::uint8_t> bytes, const Descriptor* descriptor,
                                int recursion_limit) {
    Walker walker(recursion_limit);
    auto r = walker.message(bytes.data(), bytes.data() + bytes.size(), descriptor, 0, std::nullopt);
    return r.value_or(std::string());
}

std::expected<pb::ModelProto, LoadError> decode_model_proto(std::span<const std::uint8_t> bytes) {
    // The check comes before the int cast below, where a size of 2^31 or more would not fit;
    // exactly 2^31 bytes is already refused.
    if (bytes.size() >= kMaxModelBytes) {
        return std::unexpected(LoadError::protobuf_parse(
            fmt::format("message of {} bytes is 2 GiB or larger, beyond what protobuf can decode", bytes.size())));
    }
    quiet_protobuf_log();
    pb::ModelProto model;
    google::protobuf::io::CodedInputStream input(bytes.data(), static_cast<int>(bytes.size()));
    // The walker below gets the same limit, so both stop nesting at the same depth.
    input.SetRecursionLimit(kProtobufRecursionLimit);
    // ConsumedEntireMessage is false when parsing stopped at a stray end-group tag, which counts
    // as failure even though the merge returned true.
    if (model.MergeFromCodedStream(&input) && input.ConsumedEntireMessage()) return model;
    std::string reason = wire_failure_reason(bytes, pb::ModelProto::descriptor(), kProtobufRecursionLimit);
    if (reason.empty()) reason = "failed to decode message";
    return std::unexpected(LoadError::protobuf_parse(reason));
}

}  // namespace corvane::onnx
