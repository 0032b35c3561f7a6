// Prints the shape-inference conformance figure over the ONNX node tests. --missing also lists
// every output not inferred fully; --write-baseline records the models that match fully and the
// report in the source tree.
#include <cstdio>
#include <fstream>
#include <string_view>

#include "conformance.hpp"

int main(int argc, char** argv) {
    namespace c = corvane::shape::conformance;
    std::filesystem::path dir = std::filesystem::path(CORVANE_SOURCE_DIR) / "tests" / "cpp" / "shape" / "conformance";
    std::string_view flag = argc > 1 ? argv[1] : "";
    bool write = flag == "--write-baseline";
    auto report = c::run(c::node_test_root(CORVANE_ONNX_PKG_DIR));
    std::string text = c::format_report(report, c::read_reference_counts(dir / "onnx_reference.txt"));
    std::fputs(text.c_str(), stdout);
    for (const auto& line : report.contradictions()) std::printf("CONTRADICTION %s\n", line.c_str());
    if (flag == "--missing") {
        // Every output that is not inferred fully, by model.
        const char* names[] = {"full", "partial", "unknown", "contradiction"};
        for (const auto& m : report.models) {
            if (m.load_error) std::printf("MISSING %s: load error %s\n", m.name.c_str(), m.load_error->c_str());
            for (std::size_t i = 0; i < m.outputs.size(); ++i) {
                const auto& o = m.outputs[i];
                if (o.result == c::OutputResult::Full) continue;
                std::printf("MISSING %s #%zu %s %s\n", m.name.c_str(), i, o.op.c_str(),
                            names[static_cast<int>(o.result)]);
            }
        }
    }
    if (write) {
        std::ofstream baseline(dir / "baseline.txt");
        baseline
            << "# Node-test models whose every tensor output is inferred fully (shape_conformance --write-baseline)\n";
        for (const auto& name : report.matching_models()) baseline << name << '\n';
        std::ofstream(dir / "report.txt") << text;
    }
    return report.contradictions().empty() ? 0 : 1;
}
