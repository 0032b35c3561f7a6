/*
 * Builds the parser with one subcommand per command, parses the arguments and runs the one
 * subcommand given. Help, version and argument errors end the process inside cli_main with status
 * 0 or 2; a failing subcommand returns its error instead, which run_cli prints before returning 1.
 */
#include "server/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>

#include "base/logging.hpp"
#include "onnx/text_format.hpp"
#include "ort/session.hpp"
#include "server/args.hpp"
#include "server/commands.hpp"
#include "server/serve.hpp"

namespace corvane::server {
namespace {

[[noreturn]] void exit_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}

// Help and version requests print to standard output and exit 0; every other parse
// failure prints the error and a usage hint to standard error and exits 2.
[[noreturn]] void exit_for_parse_error(CLI::App& app, const CLI::ParseError& e) {
    // CLI11 raises help and version requests as ParseError subclasses with these names; app.exit
    // prints them, and only the exit status differs from a real error.
    if (e.get_name() == "CallForHelp" || e.get_name() == "CallForAllHelp" || e.get_name() == "CallForVersion") {
        app.exit(e, std::cout, std::cerr);
        exit_process(0);
    }
    app.exit(e, std::cout, std::cerr);
    exit_process(2);
}

}  // namespace

Result<void> cli_main(std::vector<std::string> args) {
    logging::install(logging::settings_from_env());
    ort::set_textproto_converter(&onnx::textproto_converter);

    // The basename of the first argument names the program in help and version text:
    // /usr/local/bin/corvane gives corvane.
    std::string program =
        args.empty() ? std::string("corvane") : std::filesystem::path(args.front()).filename().string();
    CLI::App app{"Run generative AI models with ONNX Runtime", program};
    app.set_version_flag("-V,--version", std::string(program) + " " + kVersion);
    app.set_help_all_flag("");
    app.require_subcommand(1);

    ServeArgs serve_args;
    auto* serve = app.add_subcommand("serve", "Start an OpenAI-compatible HTTP server");
    add_serve_flags(*serve, serve_args);
    GenerateArgs generate_args;
    auto* generate = app.add_subcommand("generate", "Generate text from a single prompt and exit");
    add_generate_flags(*generate, generate_args);
    RunArgs run_args;
    auto* run = app.add_subcommand("run", "Start an interactive generation REPL (one prompt per line)");
    add_run_flags(*run, run_args);
    ShowArgs show_args;
    auto* show = app.add_subcommand("show", "Show a model's resolved files and metadata");
    add_show_flags(*show, show_args);
    ListArgs list_args;
    auto* list = app.add_subcommand("list", "List model directories under a models directory");
    list->alias("ls");
    add_list_flags(*list, list_args);
    auto* version = app.add_subcommand("version", "Print version and available execution providers");
    auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    // Words after help are kept for remaining() instead of failing the parse, so help serve can
    // name a subcommand.
    help->allow_extras();

    // With only the program name, or nothing at all, the full help goes to standard error and the
    // process exits 2.
    if (args.size() <= 1) {
        std::cerr << app.help();
        exit_process(2);
    }

    // CLI11's vector parse consumes its arguments from the back, so they are passed reversed and
    // without the program name: {corvane, serve, --addr, x} becomes {x, --addr, serve}.
    std::vector<std::string> reversed(args.rbegin(), std::prev(args.rend()));
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        exit_for_parse_error(app, e);
    }

    if (help->parsed()) {
        auto rest = help->remaining();
        if (!rest.empty()) {
            // Only the first name after help counts; check_name also matches aliases, so help ls
            // shows the list help, and an unknown name falls through to the top-level help.
            for (auto* sub : app.get_subcommands({})) {
                if (sub->check_name(rest.front())) {
                    std::cout << sub->help();
                    exit_process(0);
                }
            }
        }
        std::cout << app.help();
        exit_process(0);
    }
    if (version->parsed()) return version_command();
    if (serve->parsed()) {
        // Checks that need the parsed values run only now; their errors get the same usage hint
        // and exit status 2 as parser errors.
        if (auto problem = finish_serve_args(*serve, serve_args)) {
            std::cerr << "error: " << *problem << "\n\nUsage: " << program << " serve [OPTIONS]\n\n"
                      << "For more information, try '--help'.\n";
            exit_process(2);
        }
        return serve_command(serve_args);
    }
    if (generate->parsed()) return generate_command(generate_args);
    if (run->parsed()) return run_command(run_args);
    if (show->parsed()) return show_command(show_args);
    if (list->parsed()) return list_command(list_args);
    return {};
}

int run_cli(std::vector<std::string> args) {
    auto result = cli_main(std::move(args));
    if (result) return 0;
    std::fprintf(stderr, "error: %s\n", result.error().to_string().c_str());
    std::fflush(stderr);
    return 1;
}

}  // namespace corvane::server
