#include "onnx/weights.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/try.hpp"

namespace corvane::onnx {
namespace fs = std::filesystem;

namespace {
std::atomic<std::uint64_t> g_next_identity{1};
}

// Never reused: the counter refuses to wrap rather than hand out an identity twice.
std::optional<std::uint64_t> take_mapping_identity() {
    std::uint64_t current = g_next_identity.load(std::memory_order_relaxed);
    do {
        if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    } while (!g_next_identity.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
    return current;
}

std::expected<std::unique_ptr<MappedFile>, LoadError> MappedFile::open(const fs::path& path) {
    // The caller passes a resolved path: a symbolic link appearing there since is refused.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(LoadError::external_data_not_found(path.string()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        std::string message = std::strerror(errno);
        ::close(fd);
        return std::unexpected(LoadError::mmap(message));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(LoadError::mmap(path.string() + " is not a regular file"));
    }
    std::unique_ptr<MappedFile> file(new MappedFile());
    file->length_ = static_cast<std::size_t>(st.st_size);
    if (file->length_ > 0) {
        // mmap of length 0 fails with EINVAL, hence the empty file without a mapping. The mapping
        // outlives the descriptor, which is closed once mapped.
        void* addr = ::mmap(nullptr, file->length_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (addr == MAP_FAILED) {
            std::string message = std::strerror(errno);
            ::close(fd);
            file->length_ = 0;
            return std::unexpected(LoadError::mmap(message));
        }
        file->addr_ = addr;
    }
    ::close(fd);
    auto identity = take_mapping_identity();
    if (!identity) return std::unexpected(LoadError::mmap("external mmap identity space exhausted"));
    file->identity_ = *identity;
    return file;
}

MappedFile::~MappedFile() {
    if (addr_ != nullptr) ::munmap(addr_, length_);
}

std::expected<void, LoadError> WeightStore::map_external_file(const fs::path& path, const fs::path& real_path) {
    if (files_.contains(path)) return {};
    auto file = MappedFile::open(real_path);
    // A missing file is reported by the path the model gives, not the resolved one.
    if (!file && file.error().kind == LoadError::Kind::ExternalDataNotFound)
        return std::unexpected(LoadError::external_data_not_found(path.string()));
    files_.emplace(path, CORVANE_TRY(std::move(file)));
    return {};
}

const MappedFile* WeightStore::file(const fs::path& path) const {
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : it->second.get();
}

std::optional<std::span<const std::uint8_t>> WeightStore::initializer_bytes(const Initializer& init) const {
    if (const auto* t = std::get_if<TensorData>(&init)) return std::span<const std::uint8_t>(t->bytes);
    const auto& ext = std::get<ExternalData>(init);
    const MappedFile* f = file(ext.path);
    if (f == nullptr) return std::nullopt;
    std::uint64_t end = 0;
    // The window was checked when the record was built; checking again keeps a stale record harmless.
    if (__builtin_add_overflow(ext.offset, ext.length, &end) || end > f->bytes().size()) return std::nullopt;
    return f->bytes().subspan(ext.offset, ext.length);
}

// ONNX's external-data "location" is a path relative to the model's directory. Absolute paths and
// ".." are refused outright; symbolic links are resolved and checked by the caller.
std::expected<fs::path, std::string> validate_external_location(const fs::path& dir, std::string_view location) {
    fs::path loc{std::string(location)};
    if (!location.empty() && location.front() == '/') return std::unexpected("absolute paths are not allowed");
    for (const auto& part : loc) {
        if (part == "/" || part.has_root_name() || part.has_root_directory()) {
            return std::unexpected("absolute / rooted paths are not allowed");
        }
        if (part == "..") return std::unexpected("parent-directory (`..`) traversal is not allowed");
    }
    return dir / loc;
}

}  // namespace corvane::onnx
