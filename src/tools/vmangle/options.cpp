// SPDX-License-Identifier: Apache-2.0
// The parsing of a command's options.
#include "options.h"

#include "messages.h"

#include <cstddef>
#include <cstring>

#include <getopt.h>

namespace tool {

std::string refused_option(char** argv)
{
    if (optopt > 0 && optopt < 256) {
        const char letter[] = {'-', static_cast<char>(optopt), '\0'};
        return shown(letter);
    }
    return shown(argv[optind - 1]);
}

int usage_error(const Command& cmd, const char* what)
{
    error("%s: %s; try 'vmangle %s --help'", cmd.name, what, cmd.name);
    return kExitError;
}

namespace {

// parse_count reads a whole number, digits only, of at most `max`.
bool parse_count(const char* s, long max, long* out)
{
    if (!*s) return false;
    long n = 0;
    for (const char* p = s; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + (*p - '0');
        if (n > max) return false;
    }
    *out = n;
    return true;
}

// The longest wait for a lock that --wait takes, in seconds: what every system's interval timer holds.
constexpr long kMaxWait = 100000000;

// One option: its long name and letter (0: none), whether it takes an argument, and what it does. A
// switch sets the field `on` points at; any other option is taken by `take`, which returns what is
// wrong with its argument, or nothing.
struct Row {
    const char* name;
    char letter;
    int has_arg;
    bool weakens;  // weakens a check: no letter and no abbreviation, so that it is never given by a slip
    bool Options::*on;
    std::string (*take)(Options& opt, const char* arg);
};

const Row kRows[] = {
    {"keyed", 'k', no_argument, false, &Options::keyed, nullptr},
    {"quiet", 'q', no_argument, false, &Options::quiet, nullptr},
    {"status", 's', no_argument, false, &Options::status, nullptr},
    {"truncate", 't', no_argument, false, &Options::truncate, nullptr},
    {"allow-empty", 0, no_argument, true, &Options::allow_empty, nullptr},
    {"keep-cr", 0, no_argument, true, &Options::keep_cr, nullptr},
    {"force", 0, no_argument, true, &Options::force, nullptr},
    {"replace", 0, no_argument, true, &Options::replace, nullptr},
    {"plain", 0, no_argument, true, &Options::plain, nullptr},
    {"files-from", 0, required_argument, false, nullptr,
     [](Options& opt, const char* arg) {
         opt.files_from = arg;
         return std::string();
     }},
    {"null", '0', no_argument, false, &Options::null, nullptr},
    {"ignore-missing", 0, no_argument, true, &Options::ignore_missing, nullptr},
    {"warn", 'w', no_argument, false, &Options::warn, nullptr},
    {"strict", 0, no_argument, false, &Options::strict, nullptr},
    {"zero", 'z', no_argument, false, &Options::zero, nullptr},
    {"json", 0, no_argument, false, &Options::json, nullptr},
    // --jobs alone is 0: one job per processor.
    {"jobs", 'j', optional_argument, false, nullptr,
     [](Options& opt, const char* arg) {
         if (!arg) opt.jobs = 0;
         if (!arg || parse_count(arg, 1024, &opt.jobs)) return std::string();
         return "invalid number of jobs '" + shown(arg) + "': from 0 (one per processor) to 1024";
     }},
    {"key-file", 'K', required_argument, false, nullptr,
     [](Options& opt, const char* arg) {
         opt.key_file = arg;
         return std::string(*arg ? "" : "--key-file needs a file name");
     }},
    {"from-key-file", 0, required_argument, false, nullptr,
     [](Options& opt, const char* arg) {
         opt.from_key_file = arg;
         return std::string(*arg ? "" : "--from-key-file needs a file name");
     }},
    {"expect", 0, required_argument, false, nullptr,
     [](Options& opt, const char* arg) {
         opt.expect = arg;
         return std::string();
     }},
    {"wait", 0, required_argument, false, nullptr,
     [](Options& opt, const char* arg) {
         if (parse_count(arg, kMaxWait, &opt.wait)) return std::string();
         return "--wait takes a whole number of seconds up to " + std::to_string(kMaxWait) + ", not '" + shown(arg) +
                "'";
     }},
    {"no-wait", 0, no_argument, false, nullptr,
     [](Options& opt, const char*) {
         opt.wait = 0;
         return std::string();
     }},
    {"create", 0, no_argument, false, &Options::create, nullptr},
    {"check", 0, required_argument, false, nullptr,
     [](Options& opt, const char* arg) {
         opt.check = arg;
         return std::string();
     }},
};
constexpr std::size_t kRowCount = sizeof kRows / sizeof kRows[0];
constexpr int kFirstRow = kLongVersion + 1;  // getopt_long's value for kRows[0]

// takes tells whether `cmd` lists the option `name` in its help, at the start of a line.
bool takes(const Command& cmd, const char* name)
{
    const std::size_t len = std::strlen(name);
    for (const char* line = cmd.options; *line;) {
        const char* p = line;
        while (*p == ' ') ++p;
        if (p[0] == '-' && p[1] != '-' && p[2] == ',') p += 3;  // "-k, "
        while (*p == ' ') ++p;
        if (p - line == 6 && std::strncmp(p, "--", 2) == 0 && std::strncmp(p + 2, name, len) == 0 &&
            std::strchr("=[ \n", p[2 + len]))
            return true;
        const char* end = std::strchr(line, '\n');
        line = end ? end + 1 : line + std::strlen(line);
    }
    return false;
}

// row_of returns the row of what getopt_long returned, a row's value or letter, or nullptr for none.
const Row* row_of(int c)
{
    if (c >= kFirstRow && c < kFirstRow + static_cast<int>(kRowCount)) return &kRows[c - kFirstRow];
    for (const Row& r : kRows)
        if (r.letter && r.letter == c) return &r;
    return nullptr;
}

}  // namespace

int parse_options(const Command& cmd, int argc, char** argv, Options& opt, std::vector<char*>& operands)
{
    option longopts[kRowCount + 2] = {long_option("help", no_argument, kLongHelp)};
    // '+': getopt stops at each operand, which the loop below takes; ':' tells a missing argument.
    std::string shortopts = "+:h";
    std::size_t n = 1;
    for (std::size_t i = 0; i < kRowCount; ++i) {
        const Row& r = kRows[i];
        if (!takes(cmd, r.name)) continue;
        longopts[n++] = long_option(r.name, r.has_arg, kFirstRow + static_cast<int>(i));
        if (r.letter) shortopts += r.letter;
        if (r.letter && r.has_arg != no_argument) shortopts += ':';  // -j N: the letter's argument is not optional
    }
    longopts[n] = {nullptr, 0, nullptr, 0};

    opterr = 0;
    optind = 1;
    while (optind < argc) {
        char* word = argv[optind];
        if (std::strcmp(word, "--") == 0) {
            operands.insert(operands.end(), argv + optind + 1, argv + argc);
            break;
        }
        if (word[0] != '-' || word[1] == '\0') {  // "-" names standard input
            operands.push_back(word);
            ++optind;
            continue;
        }
        int c = getopt_long(argc, argv, shortopts.c_str(), longopts, nullptr);
        if (c == -1) break;
        if (c == 'h' || c == kLongHelp) return 0;
        if (c == ':') {
            usage_error(cmd, ("option '" + refused_option(argv) + "' needs an argument").c_str());
            return -1;
        }
        const Row* r = row_of(c);
        if (!r) {
            usage_error(cmd, ("invalid option '" + refused_option(argv) + "'").c_str());
            return -1;
        }
        // getopt_long takes any unambiguous start of a long option: these must be written in full.
        if (r->weakens && std::strcmp(word + 2, r->name) != 0) {
            usage_error(cmd, ("option '" + shown(word) + "' must be written in full: --" + r->name).c_str());
            return -1;
        }
        if (r->on) {
            opt.*(r->on) = true;
            continue;
        }
        std::string wrong = r->take(opt, optarg);
        if (!wrong.empty()) {
            usage_error(cmd, wrong.c_str());
            return -1;
        }
    }
    if (opt.json && opt.zero) {
        usage_error(cmd, "--json and --zero exclude each other");
        return -1;
    }
    if (opt.keyed && opt.plain) {
        usage_error(cmd, "--keyed and --plain exclude each other");
        return -1;
    }
    return 1;
}

}  // namespace tool
