#pragma once
// Storage of KV rows inside one page: the storage dtype, per-layer geometry and the page buffers.
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kv/cache_error.hpp"
#include "kv/quantize.hpp"

namespace corvane::kv {

// KV storage dtype; codes are fixed (0 F32, 1 Int8, 2 Fp8E4m3, 3 Fp8E5m2).
class KvCacheDtype {
  public:
    enum Value : std::uint8_t { F32 = 0, Int8 = 1, Fp8E4m3 = 2, Fp8E5m2 = 3 };

    constexpr KvCacheDtype(Value v = F32) : value_(v) {}  // NOLINT(google-explicit-constructor)
    constexpr operator Value() const { return value_; }   // NOLINT(google-explicit-constructor)

    // Accepts the names of f32 (and 16-bit names, stored as f32), int8 and both FP8 formats,
    // ignoring surrounding white space, ASCII case and '-' versus '_'.
    static KvResult<KvCacheDtype> parse(std::string_view text);
    // From a code byte; nullopt for an unknown code.
    static std::optional<KvCacheDtype> from_code(std::uint8_t code);

    constexpr std::uint8_t code() const { return value_; }
    constexpr bool is_quantized() const { return value_ != F32; }
    // Bytes of one stored element (4 or 1).
    constexpr std::uint64_t element_bytes() const { return value_ == F32 ? 4 : 1; }
    std::string_view name() const;

  private:
    Value value_;
};

struct LayerKvConfig {
    std::uint64_t num_kv_heads = 0;
    std::uint64_t head_dim = 0;
    bool operator==(const LayerKvConfig&) const = default;
};

// A uniform geometry for every layer.
struct PageTensorConfig {
    std::uint64_t num_layers = 0;
    std::uint64_t num_kv_heads = 0;
    std::uint64_t head_dim = 0;
    std::uint64_t page_size = 0;
    KvCacheDtype dtype = KvCacheDtype::F32;
    bool operator==(const PageTensorConfig&) const = default;
};

// Allocator aligning page buffers to cache lines, so that whole rows can be streamed.
template <typename T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlign{64};
    CacheLineAllocator() = default;
    template <typename U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, kAlign); }
    template <typename U>
    bool operator==(const CacheLineAllocator<U>&) const {
        return true;
    }
};

template <typename T>
using PageBuffer = std::vector<T, CacheLineAllocator<T>>;

// One K or V plane of a layer; offsets are in elements of the respective buffer.
struct KvPlane {
    std::uint64_t f32_offset = 0;
    std::uint64_t i8_offset = 0;
    std::uint64_t fp8_offset = 0;
    std::uint64_t scale_offset = 0;
    KvCacheDtype dtype = KvCacheDtype::F32;
};

// The buffers of one page. Planes 2i and 2i+1 are the K and V of layer i; element (slot s,
// head h, component d) of a plane sits at offset + (h * page_size + s) * head_dim + d and its
// scale at scale_offset + h * page_size + s. Wiped state: values 0, scales 1.
// Orders streamed row stores before later stores (a no-op where rows are not streamed).
void store_fence();

class PageStorage {
  public:
    PageStorage() = default;
    // plane_dtypes: one per plane (two per layer), or nullopt for a page without tensor storage.
    PageStorage(std::uint64_t page_size, std::span<const LayerKvConfig> layers,
                std::optional<std::span<const KvCacheDtype>> plane_dtypes);

    void wipe();

    // Writes one head's row of one token slot (quantised rows get a fresh scale for that slot).
    // f32 rows are written with streaming stores: call store_fence() before the rows are read
    // from another thread.
    void store_row(std::uint64_t page_size, std::uint64_t head_dim, std::size_t plane, std::uint64_t head,
                   std::uint64_t slot, std::span<const float> values);
    float load_element(std::uint64_t page_size, std::uint64_t head_dim, std::size_t plane, std::uint64_t head,
                       std::uint64_t slot, std::uint64_t d) const;
    // Dequantises `slots` consecutive slots of one head, starting at `slot`, into out
    // (slots * head_dim values, slot-major).
    void load_rows(std::uint64_t page_size, std::uint64_t head_dim, std::size_t plane, std::uint64_t head,
                   std::uint64_t slot, std::uint64_t slots, float* out) const;

    const std::vector<KvPlane>& planes() const { return planes_; }
    std::span<const float> f32_values() const { return f32_; }
    std::span<const std::int8_t> i8_values() const { return i8_; }
    std::span<const std::uint8_t> fp8_codes() const { return fp8_; }
    std::span<const float> scales() const { return scales_; }
    // Bytes held by the four buffers.
    std::uint64_t byte_size() const;

    // Copies the buffers of another page of the same geometry, without reallocating.
    void copy_from(const PageStorage& other);

  private:
    std::vector<KvPlane> planes_;
    PageBuffer<float> f32_;
    PageBuffer<std::int8_t> i8_;
    PageBuffer<std::uint8_t> fp8_;
    PageBuffer<float> scales_;
};

}  // namespace corvane::kv
