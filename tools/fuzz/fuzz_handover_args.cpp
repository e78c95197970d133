// Fuzzes handover's command-line parsing. The input, split at NUL bytes, is
// the argument vector (its first word the program name). Checked for every
// input:
//   - classify_arguments decides as the documented rules do: options are
//     whole words, the leftmost help or version option wins, only the first
//     "-debug" is an option, the first other word is the user and the next
//     one starts the path list, after which nothing is an option;
//   - the user it keeps is the argument itself, not a copy;
//   - parse_arguments fills globals as decided and returns the tail of argv,
//     and its debug trace lists exactly the arguments and the paths;
//   - the user-name check accepts "krd" followed only by ASCII digits, and
//     traces exactly the lines documented for the two outcomes it traces.
// Usage, version and "missing user" end the process, so parse_arguments is
// only called when the decision is to hand over with a user named.  The
// target links the command line's part, the checks' (for the user-name
// check) and the run's globals, nothing else of the program.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "checks.h"
#include "fuzz_common.h"
#include "run_state.h"

namespace {

struct model_t {
    request_t request = request_t::hand_over;
    bool debug = false;
    int owner_index = 0;  // 0: no user
    int first_path = 0;
};

bool is_one_of(std::string_view arg, std::initializer_list<std::string_view> options) {
    for (auto o : options)
        if (arg == o)
            return true;
    return false;
}

model_t model_arguments(const std::vector<std::string>& words) {
    model_t m;
    const int argc = static_cast<int>(words.size());
    m.first_path = argc;
    if (argc < 2) {
        m.request = request_t::usage;
        return m;
    }
    for (int i = 1; i < argc; i++) {
        const std::string& w = words[static_cast<size_t>(i)];
        if (is_one_of(w, {"-?", "-h", "-help"})) {
            m.request = request_t::usage;
            return m;
        }
        if (is_one_of(w, {"--version", "-version", "-v"})) {
            m.request = request_t::version;
            return m;
        }
        if (w == "-debug" && !m.debug) {
            m.debug = true;
        } else if (m.owner_index == 0) {
            m.owner_index = i;
        } else {
            m.first_path = i;
            return m;
        }
    }
    return m;
}

bool model_user_matches(std::string_view user) {
    if (user.substr(0, 3) != "krd")
        return false;
    for (char c : user.substr(3))
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string expected_trace(const std::vector<char*>& argv, const char* owner, int first_path) {
    const int argc = static_cast<int>(argv.size()) - 1;
    std::string t = "-- show_args: argc=" + std::to_string(argc) + ", argv=";
    for (int i = 0; i < argc; i++)
        t += std::string(argv[static_cast<size_t>(i)]) + " ";
    t += "\n-- show_args: globals.new_owner=";
    t += owner != nullptr ? owner : "(null)";
    t += "\n-- show_args: paths:\n";
    for (int i = first_path; i < argc; i++)
        t += "\t" + std::string(argv[static_cast<size_t>(i)]) + "\n";
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> words;
    if (size > 0) {
        size_t start = 0;
        for (size_t i = 0; i <= size; i++) {
            if (i == size || data[i] == 0) {
                words.emplace_back(input.substr(start, i - start));
                start = i + 1;
            }
        }
    }
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    globals = globals_t{};
    const arguments_t got = classify_arguments(argc, argv.data());
    const model_t want = model_arguments(words);

    fuzz::require(got.request == want.request, "wrong request", input);
    if (want.request != request_t::hand_over)
        return 0;
    fuzz::require(got.debug == want.debug, "wrong debug flag", input);
    fuzz::require(got.found_new_owner == (want.owner_index != 0), "wrong found_new_owner", input);
    fuzz::require(got.new_owner == (want.owner_index != 0 ? argv[want.owner_index] : nullptr),
                  "new_owner is not the user's own argument", input);
    fuzz::require(got.first_path == want.first_path, "wrong start of the path list", input);

    std::string out;
    if (!got.found_new_owner) {
        // parse_arguments would end with "missing user" here; the trace it
        // prints first comes from show_args alone.
        if (got.debug) {
            fuzz::capture(stdout, out, [&] {
                show_args(argc, argv.data(), argv.data() + got.first_path);
                return 0;
            });
            fuzz::require(out == expected_trace(argv, nullptr, got.first_path),
                          "wrong debug trace without a user", input);
        }
        return 0;
    }

    char* const* args = fuzz::capture(stdout, out, [&] { return parse_arguments(argc, argv.data()); });
    fuzz::require(args == argv.data() + want.first_path, "wrong path list", input);
    fuzz::require(globals.debug == want.debug, "globals.debug not set as decided", input);
    fuzz::require(globals.new_owner == argv[want.owner_index], "globals.new_owner not the user",
                  input);
    fuzz::require(out == (want.debug ? expected_trace(argv, globals.new_owner, want.first_path) : ""),
                  "wrong debug trace", input);

    const std::string_view user = globals.new_owner;
    const bool matches =
        fuzz::capture(stdout, out, [&] { return user_matches_prefix(globals.new_owner, "krd"); });
    fuzz::require(matches == model_user_matches(user), "user name check disagrees", input);
    std::string want_line;
    if (want.debug && user.substr(0, 3) != "krd")
        want_line = "--   user_matches_prefix: no match for user " + std::string(user) +
                    " and prefix krd\n";
    else if (want.debug && matches)
        want_line = "--   user_matches_prefix: user " + std::string(user) + " matches prefix krd\n";
    fuzz::require(out == want_line, "wrong trace of the user name check", input);
    return 0;
}
