#pragma once
// Initializer data of a loaded model: inline tensors, and read-only memory mappings of external
// weight files (one per file) with a checked window per initializer.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "onnx_ir/graph.hpp"
#include "onnx/load_error.hpp"

namespace corvane::onnx {

// A whole regular file mapped read-only; unmapped when destroyed.
class MappedFile {
  public:
    static std::expected<std::unique_ptr<MappedFile>, LoadError> open(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(addr_), length_}; }
    std::uint64_t identity() const { return identity_; }

  private:
    MappedFile() = default;
    void* addr_ = nullptr;
    std::size_t length_ = 0;
    std::uint64_t identity_ = 0;
};

// Takes the next process-unique mapping identity (the first is 1), or nothing when exhausted.
std::optional<std::uint64_t> take_mapping_identity();

class WeightStore {
  public:
    std::map<ValueId, Initializer> initializers;

    // Maps the file unless this store has it already. `real_path` is what is opened (it may
    // differ from `path`, the key, after symbolic links are resolved).
    std::expected<void, LoadError> map_external_file(const std::filesystem::path& path,
                                                     const std::filesystem::path& real_path);
    const MappedFile* file(const std::filesystem::path& path) const;
    std::size_t file_count() const { return files_.size(); }

    // The bytes of an initializer record, or nothing for a window that does not fit or a file
    // that this store has not mapped. Valid while the store lives.
    std::optional<std::span<const std::uint8_t>> initializer_bytes(const Initializer& init) const;

  private:
    std::map<std::filesystem::path, std::unique_ptr<MappedFile>> files_;  // paths compare by component
};

// Checks an external-data location: no absolute or rooted path, no "..". Returns the directory
// joined with the location, or the reason it is refused.
std::expected<std::filesystem::path, std::string> validate_external_location(const std::filesystem::path& dir,
                                                                             std::string_view location);

}  // namespace corvane::onnx
