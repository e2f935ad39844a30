// SPDX-License-Identifier: Apache-2.0
// Digest lines: the parser against an independent model of its rules and reports, on a text held in an
// allocation that ends at its terminator; the formatter's exact write extent for any size.
#include "fuzz_setup.h"
#include "streams.h"

#include <vmangle.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

int reports[2] = {-1, -1};

std::string drain_reports()
{
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(reports[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    return all;
}

void check_parse(const char* line)
{
    const ref::LineOutcome want = ref::parse_line(line);
    testutil::Guarded digest(16);
    const auto before = digest.contents();
    int r = MD5LineToDigest(line, digest.data());
    const std::string got_reports = drain_reports();
    REF_REQUIRE(digest.guards_intact(), "wrote outside the digest");

    switch (want.kind) {
        case ref::LineOutcome::kNotPrefixed:
            REF_REQUIRE(r == -1 && digest.contents() == before, "accepted a text without the prefix");
            REF_REQUIRE(got_reports.empty(), "reported a text without the prefix");
            break;
        case ref::LineOutcome::kRefused: {
            REF_REQUIRE(r == -1, "accepted a malformed line");
            REF_REQUIRE(digest.contents() == before, "changed the digest on failure");
            const std::string report = "md5c.cpp." + std::to_string(want.site) +
                                       ": MD5LineToDigest failed: " + std::to_string(want.value) + "\n";
            REF_REQUIRE(got_reports == report, ("want report " + report + " got " + got_reports).c_str());
            break;
        }
        case ref::LineOutcome::kAccepted: {
            REF_REQUIRE(r == 0, "refused a digest line");
            REF_REQUIRE(std::memcmp(digest.data(), want.digest.data(), 16) == 0, "wrong digest values");
            REF_REQUIRE(got_reports.empty(), "reported an accepted line");
            // Formatting the parsed digest and parsing that again gives the same bytes.
            char again[62];
            REF_REQUIRE(MD5DigestToLine(digest.data(), again, sizeof again) == again, "formatter result");
            REF_REQUIRE(again == testutil::digest_line(want.digest), "formatted line");
            unsigned char back[16];
            REF_REQUIRE(MD5LineToDigest(again, back) == 0 && std::memcmp(back, want.digest.data(), 16) == 0,
                        "re-parse of the formatted line");
            break;
        }
    }
}

// Exactly `size` bytes written, as the line cut to size - 1 characters and zero-filled.
void check_format(const unsigned char digest[16], int size)
{
    std::array<unsigned char, 16> d;
    std::memcpy(d.data(), digest, 16);
    const std::string line = testutil::digest_line(d);
    testutil::Guarded out(size > 0 ? static_cast<std::size_t>(size) : 0);
    const auto before = out.contents();
    char* r = MD5DigestToLine(digest, out.chars(), size);
    REF_REQUIRE(out.guards_intact(), "formatter wrote outside its buffer");
    if (size <= 0) {
        REF_REQUIRE(r == nullptr && out.contents() == before, "formatter with size <= 0");
        return;
    }
    REF_REQUIRE(r == out.chars(), "formatter result");
    std::string want = line.substr(0, static_cast<std::size_t>(size) - 1);
    want.resize(static_cast<std::size_t>(size), '\0');
    REF_REQUIRE(std::memcmp(out.data(), want.data(), want.size()) == 0, "formatted bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (reports[0] < 0) {
        REF_REQUIRE(pipe2(reports, O_NONBLOCK | O_CLOEXEC) == 0, "pipe for the debug channel");
        MD5DebugFD = reports[1];
    }

    // The text up to its first zero byte, in an allocation that ends with the terminator.
    const std::size_t n = strnlen(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<char[]> line(new char[n + 1]);
    std::memcpy(line.get(), data, n);
    line[n] = '\0';
    check_parse(line.get());

    // Any 16 bytes and a size from -8 to 247 through the formatter.
    unsigned char digest[16] = {};
    std::memcpy(digest, data, std::min<std::size_t>(size, 16));
    const int fmt_size = size > 16 ? static_cast<int>(data[16]) - 8 : 62;
    check_format(digest, fmt_size);
    return 0;
}
