// Helpers shared by the fuzz targets: capturing what the code under test
// prints on stderr, and failing loudly when an invariant breaks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace fuzz {

// The code under test reports on the stdio streams stderr and stdout.
// Pointing one of them at a memory stream for the length of one call keeps
// the run fast and lets us check the exact text, while the file descriptors
// that libFuzzer and the sanitizers write to stay untouched.
template <typename Fn>
auto capture(FILE*& stream, std::string& captured, Fn&& fn) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    if (mem == nullptr)
        std::abort();
    FILE* saved = stream;
    stream = mem;
    auto result = fn();
    stream = saved;
    std::fclose(mem);
    captured.assign(buf, len);
    std::free(buf);
    return result;
}

template <typename Fn>
auto capture_stderr(std::string& captured, Fn&& fn) {
    return capture(stderr, captured, std::forward<Fn>(fn));
}

// Prints the broken invariant and the input that broke it, then aborts so
// that libFuzzer keeps the input as a crash artifact.
[[noreturn]] inline void fail(const char* what, std::string_view input) {
    std::fprintf(stderr, "invariant broken: %s\ninput (%zu bytes): \"", what, input.size());
    for (unsigned char c : input) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
            std::fputc(c, stderr);
        else
            std::fprintf(stderr, "\\x%02x", c);
    }
    std::fputs("\"\n", stderr);
    std::abort();
}

inline void require(bool ok, const char* what, std::string_view input) {
    if (!ok)
        fail(what, input);
}

// Command-line words and environment values are C strings: whatever follows
// a NUL byte never reaches the program.
inline std::string c_string_of(const unsigned char* data, size_t size) {
    std::string s(reinterpret_cast<const char*>(data), size);
    s.resize(std::char_traits<char>::length(s.c_str()));
    return s;
}

}  // namespace fuzz
