// Command-line probe of the tokenizer engine, used by the differential test and the benchmark.
//   tokenizer_probe run TOKENIZER_JSON TEXTS_JSON    prints a JSON list of results, one per text
//   tokenizer_probe bench TOKENIZER_JSON TEXTS_JSON SECONDS   prints {"bytes":…, "tokens":…, "seconds":…}
//   tokenizer_probe tables TOKENIZER_JSON -                   prints the time to build the per-id tables
//   tokenizer_probe texts TOKENIZER_JSON -                    prints the token-text and raw-byte tables
//   tokenizer_probe memory TOKENIZER_JSON [EXTRA_BYTES]       loads the file and prints the resident
//       memory before, at the peak and after, in bytes; with EXTRA_BYTES the address space is first
//       capped at its current size plus that many bytes (a failed load prints its error, exit 1)
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "text/tokenizer/incremental_decoder.hpp"
#include "text/tokenizer/token_table.hpp"
#include "text/tokenizer/tokenizer.hpp"

using corvane::text::Tokenizer;

namespace {
nlohmann::json read_json(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return nlohmann::json::parse(s.str());
}

// Under AddressSanitizer memory figures and address-space caps mean something else.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// A "Vm…:" line of /proc/self/status, in bytes.
std::uint64_t vm_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
}

int memory(const char* path, const char* extra) {
    const std::uint64_t before = vm_bytes("VmRSS");
    if (extra != nullptr && !kAddressSanitizer) {
        const rlim_t cap = vm_bytes("VmSize") + std::stoull(extra);
        const rlimit limit{cap, cap};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    }
    auto tok = Tokenizer::from_file(path);
    if (!tok) {
        std::printf("%s\n", tok.error().to_string().c_str());
        return 1;
    }
    std::cout << nlohmann::json{{"vocab", tok->vocab_size()},
                                {"rss_before", before},
                                {"rss_peak", vm_bytes("VmHWM")},
                                {"rss_after", vm_bytes("VmRSS")},
                                {"address_sanitizer", kAddressSanitizer}}
                     .dump()
              << "\n";
    return 0;
}

nlohmann::json run(const Tokenizer& tok, const nlohmann::json& texts) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& t : texts) {
        const std::string text = t.get<std::string>();
        nlohmann::json r;
        auto with = tok.encode(text, true);
        auto plain = tok.encode(text, false);
        if (!with || !plain) {
            r["error"] = (!with ? with.error() : plain.error()).to_string();
            out.push_back(r);
            continue;
        }
        r["ids"] = *with;
        r["ids_plain"] = *plain;
        auto keep = tok.decode(*with, false);
        auto skip = tok.decode(*with, true);
        r["decoded"] = keep ? *keep : keep.error().to_string();
        r["decoded_skip"] = skip ? *skip : skip.error().to_string();
        // Streaming the ids one at a time must give the same text as decoding them at once.
        corvane::text::IncrementalDecoder stream(tok, true);
        std::string streamed;
        for (auto id : *with) {
            auto piece = stream.step(id);
            if (piece && *piece) streamed += **piece;
        }
        if (auto rest = stream.flush()) streamed += *rest;
        r["streamed"] = streamed;
        out.push_back(std::move(r));
    }
    return out;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "memory") return memory(argv[2], argc > 3 ? argv[3] : nullptr);
    if (argc < 4) {
        std::fprintf(stderr, "usage: tokenizer_probe run|bench TOKENIZER_JSON TEXTS_JSON [SECONDS]\n");
        return 2;
    }
    std::string mode = argv[1];
    auto tok = Tokenizer::from_file(argv[2]);
    if (!tok) {
        std::fprintf(stderr, "%s\n", tok.error().to_string().c_str());
        return 1;
    }
    // Each id decoded alone, special tokens skipped (the token-text table of constrained decoding).
    auto text_table = [&] {
        nlohmann::json texts = nlohmann::json::array();
        for (std::uint32_t id = 0; id < tok->vocab_size(); ++id) {
            auto text = tok->decode(std::span<const std::uint32_t>(&id, 1), true);
            texts.push_back(text ? nlohmann::json(*text) : nlohmann::json());
        }
        return texts;
    };
    if (mode == "texts") {
        auto table = corvane::text::build_token_byte_table(*tok);
        nlohmann::json out = {
            {"texts", text_table()}, {"bytes", nlohmann::json::array()}, {"special", nlohmann::json::array()}};
        // Raw bytes as lists of numbers: they need not be UTF-8.
        for (const auto& t : table.tokens) {
            out["bytes"].push_back(std::vector<unsigned char>(t.bytes.begin(), t.bytes.end()));
            out["special"].push_back(t.special);
        }
        std::cout << out.dump() << "\n";
        return 0;
    }
    if (mode == "tables") {
        using clock = std::chrono::steady_clock;
        auto t0 = clock::now();
        auto texts = text_table();
        auto t1 = clock::now();
        auto bytes = corvane::text::build_token_byte_table(*tok);
        auto t2 = clock::now();
        std::cout << nlohmann::json{{"vocab", texts.size()},
                                    {"text_table_seconds", std::chrono::duration<double>(t1 - t0).count()},
                                    {"byte_table_seconds", std::chrono::duration<double>(t2 - t1).count()},
                                    {"byte_entries", bytes.tokens.size()}}
                         .dump()
                  << "\n";
        return 0;
    }
    auto texts = read_json(argv[3]);
    if (mode == "run") {
        std::cout << run(*tok, texts).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        return 0;
    }
    std::vector<std::string> strings;
    for (const auto& t : texts) strings.push_back(t.get<std::string>());
    double seconds = argc > 4 ? std::stod(argv[4]) : 2.0;
    std::vector<std::uint32_t> ids;
    std::size_t bytes = 0, tokens = 0;
    auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
        for (const auto& s : strings) {
            ids.clear();
            if (auto r = tok->encode_into(s, true, ids); !r) {
                std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
                return 1;
            }
            bytes += s.size();
            tokens += ids.size();
        }
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < seconds);
    std::cout << nlohmann::json{{"bytes", bytes}, {"tokens", tokens}, {"seconds", elapsed}}.dump() << "\n";
    return 0;
}
