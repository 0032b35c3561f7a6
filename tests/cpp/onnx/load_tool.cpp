// Loads each model file named on the command line and prints "OK <path>" or "ERR <path>: <message>".
#include <cstdio>

#include "onnx/load.hpp"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        auto model = corvane::onnx::load_model_file(argv[i]);
        if (model) {
            std::printf("OK %s\n", argv[i]);
        } else {
            std::printf("ERR %s: %s\n", argv[i], model.error().to_string().c_str());
        }
    }
    return 0;
}
