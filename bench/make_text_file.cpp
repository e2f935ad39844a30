// SPDX-License-Identifier: Apache-2.0
// Writes a text file of about the size asked for, in one of the line shapes below, with a few digest
// lines among its lines. The same size and shape give the same bytes.
//   config      sections, comments, blank lines and short key = value lines, in lower case (the default)
//   kib-lines   lines of 1 KiB
//   one-line    a single line of the whole size
//   upper       upper-case KEY_NAME=VALUE lines, in which 6.6% of the bytes are 'V'
//   pem         base64 in PEM blocks of 64-character lines
//   base64-line a single line of base64
//   v-run       lines of nothing but 'V', up to 4 KiB long
//   marks       lines that start with "#V" or hold it several times
//   crlf        the config shape with CR LF line ends
//   vmangle_bench_textfile PATH BYTES [SHAPE]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    static const char* const kShapes[] = {"config",      "kib-lines", "one-line", "upper", "pem",
                                          "base64-line", "v-run",     "marks",    "crlf"};
    enum Shape { kConfig, kKibLines, kOneLine, kUpper, kPem, kBase64Line, kVRun, kMarks, kCrlf, kNone };
    int shape = kNone;
    for (int k = 0; k < kNone; ++k)
        if (argc == 3 ? k == kConfig : argc == 4 && std::strcmp(argv[3], kShapes[k]) == 0) shape = k;
    if (shape == kNone) {
        std::fprintf(stderr,
                     "usage: %s PATH BYTES [SHAPE]: config (the default), kib-lines, one-line, upper, pem, "
                     "base64-line, v-run, marks or crlf\n",
                     argv[0]);
        return 2;
    }
    const bool one_line = shape == kOneLine || shape == kBase64Line;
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
    static const char* const kWords[] = {"server", "port", "timeout", "retry", "path",  "user", "cache",
                                         "limit",  "log",  "level",   "pool",  "queue", "host", "mode"};
    auto word = [&] { return std::string(kWords[next(14)]); };
    static const char* const kKeys[] = {"VERSION", "LEVEL", "SERVER", "DRIVER", "INTERVAL", "VOLUME", "PATH",
                                        "HOST",    "PORT",  "USER",   "MODE",   "TIMEOUT",  "CACHE",  "VALUE"};
    auto key = [&] { return std::string(kKeys[next(14)]); };
    // Words and numbers up to `length` bytes, the last of them cut to fit.
    auto words = [&](std::size_t length) {
        std::string s;
        while (s.size() < length) s += word() + "_" + std::to_string(next(100000)) + " ";
        s.resize(length);
        return s;
    };
    auto base64 = [&](std::size_t length) {
        static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string s(length, '\0');
        for (auto& c : s) c = kDigits[next(64)];
        return s;
    };
    // A config line, ended with `end`.
    auto config_line = [&](const char* end) {
        switch (next(16)) {
            case 0:
                return "[" + word() + "." + std::to_string(next(100)) + "]" + end;
            case 1:
                return "# " + word() + " " + word() + " " + word() + " settings" + end;
            case 2:
                return std::string(end);
            default:
                return word() + "." + word() + "_" + std::to_string(next(1000)) + " = " + word() + "/" +
                       std::to_string(next(100000)) + end;
        }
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
        } else if (one_line) {
            // In pieces of 1 MiB, the line feed after the last.
            std::uint64_t left = target - written;
            const std::size_t n = left < (1u << 20) ? static_cast<std::size_t>(left) : (1u << 20);
            line = shape == kOneLine ? words(n) : base64(n);
            if (left <= (1u << 20)) line.back() = '\n';
        } else {
            switch (shape) {
                case kKibLines:
                    line = words(1023) + "\n";
                    break;
                case kUpper:
                    if (next(8) == 0)
                        line = "# " + key() + " " + key() + "\n";
                    else
                        line = key() + "_" + key() + "=" + key() + "_" + std::to_string(next(1000)) + "\n";
                    break;
                case kPem:
                    line = "-----BEGIN CERTIFICATE-----\n";
                    for (unsigned k = 10 + next(30); k > 0; --k) line += base64(64) + "\n";
                    line += base64(4 * (1 + next(15))) + "\n-----END CERTIFICATE-----\n";
                    break;
                case kVRun:
                    line = std::string(1 + next(4096), 'V') + "\n";
                    break;
                case kMarks:
                    if (next(2) == 0)
                        line = "#V" + key() + "=" + std::to_string(next(100)) + "\n";
                    else
                        line = "tag #V" + std::to_string(next(100)) + " #V" + key() + " #V\n";
                    break;
                case kCrlf:
                    line = config_line("\r\n");
                    break;
                default:
                    line = config_line("\n");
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
