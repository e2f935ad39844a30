// SPDX-License-Identifier: Apache-2.0
// Writes a text file of about the size asked for, in one of three line shapes, with a few digest lines
// among its lines: `config` (the default) has sections, comments, blank lines and short key = value
// lines; `kib-lines` has lines of 1 KiB; `one-line` is a single line of the whole size. The same size
// and shape give the same bytes.
//   vmangle_bench_textfile PATH BYTES [config|kib-lines|one-line]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    const char* shape = argc == 4 ? argv[3] : "config";
    const bool config = std::strcmp(shape, "config") == 0;
    const bool kib_lines = std::strcmp(shape, "kib-lines") == 0;
    const bool one_line = std::strcmp(shape, "one-line") == 0;
    if ((argc != 3 && argc != 4) || !(config || kib_lines || one_line)) {
        std::fprintf(stderr, "usage: %s PATH BYTES [config|kib-lines|one-line]\n", argv[0]);
        return 2;
    }
    const std::uint64_t target = std::strtoull(argv[2], nullptr, 10);
    FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::uint64_t x = 88172645463325252ULL;
    auto next = [&x](unsigned n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<unsigned>(x % n);
    };
    static const char* const kWords[] = {"server", "port", "timeout", "retry", "path", "user", "cache",
                                         "limit", "log", "level", "pool", "queue", "host", "mode"};
    auto word = [&] { return std::string(kWords[next(14)]); };
    // Words and numbers up to `length` bytes, the last of them cut to fit.
    auto words = [&](std::size_t length) {
        std::string s;
        while (s.size() < length) s += word() + "_" + std::to_string(next(100000)) + " ";
        s.resize(length);
        return s;
    };
    // Spread over the file: at its start, at a third, at two thirds and at its end.
    const std::uint64_t digest_at[] = {0, target / 3, 2 * target / 3};
    unsigned next_digest = one_line ? 3 : 0;
    std::uint64_t written = 0;
    std::string line;
    while (written < target) {
        if (next_digest < 3 && written >= digest_at[next_digest]) {
            line = "#VMD5_DIGEST=";
            for (int k = 0; k < 16; ++k) {
                char hex[4];
                std::snprintf(hex, sizeof hex, k < 15 ? "%02x " : "%02x", next(256));
                line += hex;
            }
            line += '\n';
            ++next_digest;
        } else if (kib_lines) {
            line = words(1023) + "\n";
        } else if (one_line) {
            // In pieces of 1 MiB, the line feed after the last.
            std::uint64_t left = target - written;
            line = words(left < (1u << 20) ? static_cast<std::size_t>(left) : (1u << 20));
            if (left <= (1u << 20)) line.back() = '\n';
        } else {
            switch (next(16)) {
            case 0: line = "[" + word() + "." + std::to_string(next(100)) + "]\n"; break;
            case 1: line = "# " + word() + " " + word() + " " + word() + " settings\n"; break;
            case 2: line = "\n"; break;
            default:
                line = word() + "." + word() + "_" + std::to_string(next(1000)) + " = " + word() + "/" +
                       std::to_string(next(100000)) + "\n";
                break;
            }
        }
        if (std::fputs(line.c_str(), out) < 0) break;
        written += line.size();
    }
    const char* last = "#VMD5_DIGEST=00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\n";
    if (std::fputs(last, out) < 0 || std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
