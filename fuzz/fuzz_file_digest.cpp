// SPDX-License-Identifier: Apache-2.0
// File digests: arbitrary contents read through fmemopen against an independent digest of the pieces
// that are not digest lines, alone and at the edge of the reader's first block; appending through a
// memory stream, once whole and once with writes that give out after a budget taken from the input.
#include "fuzz_setup.h"
#include "streams.h"

#include <vmangle.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void check_digest(const std::uint8_t* data, std::size_t size, bool keyed, const ref::FileDigest& want)
{
    // fmemopen refuses a zero size; an empty file is a stream with nothing in it.
    static char none;
    FILE* fp = size ? fmemopen(const_cast<std::uint8_t*>(data), size, "r") : fmemopen(&none, 1, "w+");
    REF_REQUIRE(fp != nullptr, "fmemopen");
    // The whole file is digested wherever the stream stands.
    std::fseek(fp, static_cast<long>(size / 2), SEEK_SET);
    testutil::Guarded digest(16), found_digest(16);
    const auto found_before = found_digest.contents();
    int found = 7;
    int r = MD5TextFileDigest(fp, keyed, digest.data(), found_digest.data(), &found);
    std::fclose(fp);
    REF_REQUIRE(r == 0, "MD5TextFileDigest failed on a memory stream");
    REF_REQUIRE(digest.guards_intact() && found_digest.guards_intact(), "wrote outside the digests");
    REF_REQUIRE(std::memcmp(digest.data(), want.digest.data(), 16) == 0, "digest differs from the model");
    REF_REQUIRE(found == (want.found ? 1 : 0), "found flag");
    if (want.found)
        REF_REQUIRE(std::memcmp(found_digest.data(), want.found_digest.data(), 16) == 0, "found digest");
    else
        REF_REQUIRE(found_digest.contents() == found_before, "found digest changed without a digest line");
}

void check_append(std::string_view file, bool keyed, std::size_t budget)
{
    const auto& keys = fuzz::keys();
    std::string ended(file);
    if (!ended.empty() && ended.back() != '\n') ended += '\n';
    const std::string appended = ended + testutil::digest_line(ref::file_digest(ended, keyed, keys).digest);

    testutil::StreamFaults faults;
    if (budget != SIZE_MAX) faults.write_at = static_cast<long>(file.size() + budget);
    testutil::FailingStream stream{std::string(file), faults};
    int r = MD5AppendDigest(stream.fp(), keyed);
    // A file that ends inside a piece (before its line feed or its 1023rd byte) that starts as a digest
    // line does, a digest line cut short, is refused untouched.
    const auto pieces = ref::pieces(file);
    if (!pieces.empty() && pieces.back().back() != '\n' && pieces.back().size() < 1023 &&
        pieces.back().substr(0, 13) == "#VMD5_DIGEST=") {
        stream.close();
        REF_REQUIRE(r == -1 && stream.data() == file, "append after an unfinished digest line not refused untouched");
        return;
    }
    if (r == 0) {
        REF_REQUIRE(MD5VerifyDigest(stream.fp(), keyed) == 0, "appended file does not verify");
        REF_REQUIRE(MD5VerifyDigest(stream.fp(), !keyed) == 1, "appended file verifies in the other mode");
    }
    stream.close();
    const std::string& bytes = stream.data();
    if (r == 0) {
        REF_REQUIRE(bytes == appended, "appended file differs from the model");
    } else {
        // Only a failing write may stop the append, and it leaves the text before it as it was.
        REF_REQUIRE(r == -1 && budget < appended.size() - file.size(), "append failed without a write fault");
        REF_REQUIRE(bytes.size() <= appended.size() && appended.compare(0, bytes.size(), bytes) == 0,
                    "failed append left more than a prefix of the appended line");
        REF_REQUIRE(bytes.size() >= file.size(), "failed append lost file text");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    const auto& keys = fuzz::keys();
    check_digest(data, size, false, ref::file_digest(file, false, keys));
    check_digest(data, size, true, ref::file_digest(file, true, keys));

    // The same bytes behind a long line that brings them to the edge of the reader's first 28 KiB block,
    // continuing that line (so that its pieces start 1023·k bytes in) or starting a line of their own.
    if (size > 0) {
        std::string behind(28672 - 128 + data[0] % 192, 'x');
        if (data[0] & 1) behind.back() = '\n';
        const std::string both = behind + std::string(file);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(both.data());
        check_digest(bytes, both.size(), data[0] & 2, ref::file_digest(both, data[0] & 2, keys));
    }

    check_append(file, false, SIZE_MAX);
    check_append(file, true, SIZE_MAX);
    check_append(file, size % 2 == 0, size ? data[0] % 80 : 0);
    return 0;
}
