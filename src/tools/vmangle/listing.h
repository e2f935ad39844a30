// SPDX-License-Identifier: Apache-2.0
// The listings of verify and digest on standard output, and verify's summary.
#ifndef VMANGLE_TOOL_LISTING_H
#define VMANGLE_TOOL_LISTING_H

#include <cstddef>

namespace tool {

// start_listing tells whether standard output is a terminal. Listings of many files go out in large
// writes; a terminal still sees each line as it comes.
bool start_listing();

// What verify says of a file.
enum class Verdict { kOk, kFailed, kNoLine, kError };

// How a listing is written: as text, its names escaped as a terminal needs them when `terminal`; with
// -z (`zero`), its lines ended by a zero byte and names unescaped; or, for verify, as JSON objects.
struct ListingStyle {
    bool terminal;
    bool zero;
    bool json;
};

// print_listed prints the line of a listing for the file `name`: "NAME: TEXT", the name escaped as the
// terminal needs, with -z ended by a zero byte and unescaped, or with --json a JSON object whose
// "status" is `json` and, when `why` is not null, "error" is `why`.
void print_listed(const ListingStyle& style, const char* name, const char* text, const char* json, const char* why);

// print_verdict prints the line of the file `name` of verify; with kError, `what` tells why, with the
// reason for `err` when it is not 0.
void print_verdict(const ListingStyle& style, const char* name, Verdict v, const char* what, int err);

// print_digests prints the line of the file `name` of digest: its digest, and the digest its last
// digest line holds, `found`, or "-" when `found` is nullptr.
void print_digests(bool terminal, const char* name, const unsigned char digest[16], const unsigned char* found);

// verify_summary reports, when anything failed, how many of `total` files did so and how.
void verify_summary(std::size_t total, std::size_t failed, std::size_t missing, std::size_t unreadable);

}  // namespace tool

#endif
