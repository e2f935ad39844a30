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

// parse_jobs reads the number of --jobs; none (--jobs alone) is 0, one job per processor.
bool parse_jobs(const char* arg, long* jobs)
{
    if (!arg) {
        *jobs = 0;
        return true;
    }
    return parse_count(arg, 1024, jobs);
}

}  // namespace

int parse_options(const Command& cmd, int argc, char** argv, Options& opt, std::vector<char*>& operands)
{
    struct Known {
        unsigned flag;
        option opt;
        char letter;
        bool weakens;  // weakens a check: no letter and no abbreviation, so that it is never given by a slip
    };
    static const Known kKnown[] = {
        {kKeyed, long_option("keyed", no_argument, kLongKeyed), 'k', false},
        {kQuiet, long_option("quiet", no_argument, kLongQuiet), 'q', false},
        {kStatus, long_option("status", no_argument, kLongStatus), 's', false},
        {kTruncate, long_option("truncate", no_argument, kLongTruncate), 't', false},
        {kAllowEmpty, long_option("allow-empty", no_argument, kLongAllowEmpty), 0, true},
        {kKeepCr, long_option("keep-cr", no_argument, kLongKeepCr), 0, true},
        {kForce, long_option("force", no_argument, kLongForce), 0, true},
        {kReplace, long_option("replace", no_argument, kLongReplace), 0, true},
        {kPlain, long_option("plain", no_argument, kLongPlain), 0, true},
        {kFilesFrom, long_option("files-from", required_argument, kLongFilesFrom), 0, false},
        {kFilesFrom, long_option("null", no_argument, kLongNull), '0', false},
        {kChecks, long_option("ignore-missing", no_argument, kLongIgnoreMissing), 0, true},
        {kChecks, long_option("warn", no_argument, kLongWarn), 'w', false},
        {kChecks, long_option("strict", no_argument, kLongStrict), 0, false},
        {kChecks, long_option("zero", no_argument, kLongZero), 'z', false},
        {kChecks, long_option("json", no_argument, kLongJson), 0, false},
        {kJobs, long_option("jobs", optional_argument, kLongJobs), 'j', false},
        {kKeyFile, long_option("key-file", required_argument, kLongKeyFile), 'K', false},
        {kWait, long_option("wait", required_argument, kLongWait), 0, false},
        {kWait, long_option("no-wait", no_argument, kLongNoWait), 0, false},
        {kCreate, long_option("create", no_argument, kLongCreate), 0, false},
        {kCheck, long_option("check", required_argument, kLongCheck), 0, false},
    };
    option longopts[sizeof kKnown / sizeof kKnown[0] + 2] = {long_option("help", no_argument, kLongHelp)};
    // '+': getopt stops at each operand, which the loop below takes; ':' tells a missing argument.
    std::string shortopts = "+:h";
    std::size_t n = 1;
    for (const Known& k : kKnown) {
        if (!(cmd.flags & k.flag)) continue;
        longopts[n++] = k.opt;
        if (k.letter) shortopts += k.letter;
        if (k.letter && k.opt.has_arg != no_argument) shortopts += ':';  // -j N: the letter's argument is not optional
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
        for (const Known& k : kKnown) {
            // getopt_long takes any unambiguous start of a long option: these must be written in full.
            if (k.opt.val != c || !k.weakens || std::strcmp(word + 2, k.opt.name) == 0) continue;
            usage_error(cmd, ("option '" + shown(word) + "' must be written in full: --" + k.opt.name).c_str());
            return -1;
        }
        switch (c) {
        case 'h': case kLongHelp: return 0;
        case 'k': case kLongKeyed: opt.keyed = true; break;
        case 'q': case kLongQuiet: opt.quiet = true; break;
        case 's': case kLongStatus: opt.status = true; break;
        case 't': case kLongTruncate: opt.truncate = true; break;
        case kLongAllowEmpty: opt.allow_empty = true; break;
        case kLongKeepCr: opt.keep_cr = true; break;
        case kLongForce: opt.force = true; break;
        case kLongReplace: opt.replace = true; break;
        case kLongPlain: opt.plain = true; break;
        case kLongFilesFrom: opt.files_from = optarg; break;
        case '0': case kLongNull: opt.null = true; break;
        case kLongIgnoreMissing: opt.ignore_missing = true; break;
        case 'w': case kLongWarn: opt.warn = true; break;
        case kLongStrict: opt.strict = true; break;
        case 'z': case kLongZero: opt.zero = true; break;
        case kLongJson: opt.json = true; break;
        case 'j': case kLongJobs:
            if (!parse_jobs(optarg, &opt.jobs)) {
                usage_error(cmd, ("invalid number of jobs '" + shown(optarg) + "': from 0 (one per processor) to 1024").c_str());
                return -1;
            }
            break;
        case 'K': case kLongKeyFile:
            if (!*optarg) {
                usage_error(cmd, "--key-file needs a file name");
                return -1;
            }
            opt.key_file = optarg;
            break;
        case kLongWait:
            if (!parse_count(optarg, kMaxWait, &opt.wait)) {
                usage_error(cmd, ("--wait takes a whole number of seconds up to " + std::to_string(kMaxWait) + ", not '" +
                                 shown(optarg) + "'")
                                    .c_str());
                return -1;
            }
            break;
        case kLongNoWait: opt.wait = 0; break;
        case kLongCreate: opt.create = true; break;
        case kLongCheck: opt.check = optarg; break;
        case ':':
            usage_error(cmd, ("option '" + refused_option(argv) + "' needs an argument").c_str());
            return -1;
        default:
            usage_error(cmd, ("invalid option '" + refused_option(argv) + "'").c_str());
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
