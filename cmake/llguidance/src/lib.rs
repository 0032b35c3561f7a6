//! Links the llguidance crate, whose `#[no_mangle]` C functions (declared in `llguidance.h`)
//! end up in this static library.
pub use llguidance;
