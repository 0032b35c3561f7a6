#pragma once
// Registration functions of the built-in handler families.
namespace corvane::shape {

class HandlerRegistry;

// Identity: the output is the input (shape and known data).
void register_passthrough_handlers(HandlerRegistry& registry);

}  // namespace corvane::shape
