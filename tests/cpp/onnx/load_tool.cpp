// Loads each model file named on the command line and prints "OK <path>" or "ERR <path>: <message>".
// With "--encode DIR" first, each loaded model is also written back by the model encoder to
// DIR/<name of the model's directory>.onnx.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "onnx/onnx_model.hpp"

int main(int argc, char** argv) {
    int first = 1;
    const char* encode_dir = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--encode") == 0) {
        encode_dir = argv[2];
        first = 3;
    }
    for (int i = first; i < argc; ++i) {
        auto loaded = corvane::onnx::load_model_file(argv[i]);
        if (!loaded) {
            std::printf("ERR %s: %s\n", argv[i], loaded.error().to_string().c_str());
            continue;
        }
        if (encode_dir != nullptr) {
            auto model = corvane::onnx::OnnxModel::from_file(argv[i]);
            if (!model) {
                std::printf("ERR %s: %s\n", argv[i], model.error().to_string().c_str());
                continue;
            }
            model->proto.reset();
            auto bytes = model->to_model_bytes();
            if (!bytes) {
                std::printf("ERR %s: encode: %s\n", argv[i], bytes.error().to_string().c_str());
                continue;
            }
            auto out = std::filesystem::path(encode_dir) /
                       (std::filesystem::path(argv[i]).parent_path().filename().string() + ".onnx");
            std::ofstream(out, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        }
        std::printf("OK %s\n", argv[i]);
    }
    return 0;
}
