#pragma once
// Memory descriptions (CPU, WebGPU buffers) and allocator handles.
#include <string>

#include "ort/c_api.hpp"
#include "ort/error.hpp"

namespace corvane::ort {

// Owns an ONNX Runtime memory-info handle.
class MemoryInfo {
  public:
    // CPU memory: arena allocator, default memory type.
    static OrtResult<MemoryInfo> cpu();
    // WebGPU device buffers ("WebGPU_Buffer", GPU device 0, device allocator).
    static OrtResult<MemoryInfo> webgpu_buffer();

    MemoryInfo(MemoryInfo&& other) noexcept;
    MemoryInfo& operator=(MemoryInfo&& other) noexcept;
    ~MemoryInfo();

    const std::string& name() const { return name_; }
    const capi::OrtMemoryInfo* handle() const { return handle_; }

  private:
    MemoryInfo(std::string name, capi::OrtMemoryInfo* handle) : name_(std::move(name)), handle_(handle) {}
    std::string name_;
    capi::OrtMemoryInfo* handle_ = nullptr;
};

// An allocator with the memory description of where its memory lives. `owned` allocators were
// created by us and are released with the handle; the default allocator never is.
class AllocatorHandle {
  public:
    AllocatorHandle(MemoryInfo memory_info, capi::OrtAllocator* allocator, bool owned)
        : memory_info_(std::move(memory_info)), allocator_(allocator), owned_(owned) {}
    AllocatorHandle(AllocatorHandle&& other) noexcept;
    AllocatorHandle& operator=(AllocatorHandle&& other) noexcept;
    ~AllocatorHandle();

    const MemoryInfo& memory_info() const { return memory_info_; }
    capi::OrtAllocator* get() const { return allocator_; }
    bool owned() const { return owned_; }

  private:
    void reset();
    MemoryInfo memory_info_;
    capi::OrtAllocator* allocator_ = nullptr;
    bool owned_ = false;
};

// ONNX Runtime's default allocator with a CPU description (not owned).
OrtResult<AllocatorHandle> ort_default_allocator();
// A new allocator for `session` and `memory_info` (owned).
OrtResult<AllocatorHandle> ort_create_allocator(const capi::OrtSession* session, MemoryInfo memory_info);

}  // namespace corvane::ort
