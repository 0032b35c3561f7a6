#pragma once
// A broken internal invariant (an id that is not live in its graph, ...). Thrown, never returned.
#include <stdexcept>

namespace corvane::onnx {

class InvariantError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

}  // namespace corvane::onnx
