// SPDX-License-Identifier: Apache-2.0
// Key-file text: accepted exactly when it holds 256 hex digits under the format's rules, with the
// model's bytes; a refusal gives one printable line within the reason buffer, whatever its size.
#include "fuzz_setup.h"

#include "keytable.h"

#include <cstring>
#include <memory>
#include <string_view>

namespace {

// One parse with a reason buffer of `why_len` bytes.
void check(const char* text, std::size_t size, bool want_ok, const std::array<unsigned char, 128>& want,
           std::size_t why_len)
{
    testutil::Guarded table(vmangle::kKeyTableSize), why(why_len);
    const auto why_before = why.contents();
    int r = vmangle::parse_key_text(text, size, table.data(), why.chars(), why_len);
    REF_REQUIRE(table.guards_intact() && why.guards_intact(), "wrote outside the table or the reason");
    if (want_ok) {
        REF_REQUIRE(r == 0, "refused a valid key text");
        REF_REQUIRE(std::memcmp(table.data(), want.data(), want.size()) == 0, "key bytes differ");
        return;
    }
    REF_REQUIRE(r == -1, "accepted an invalid key text");
    if (why_len == 0) {
        REF_REQUIRE(why.contents() == why_before, "wrote a reason into no room");
        return;
    }
    const std::size_t len = strnlen(why.chars(), why_len);
    REF_REQUIRE(len < why_len, "reason not terminated");
    REF_REQUIRE(why_len < 2 || len > 0, "empty reason");
    for (std::size_t i = 0; i < len; ++i)
        REF_REQUIRE(why.chars()[i] >= 0x20 && why.chars()[i] < 0x7f, "reason is not one printable line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The text in an allocation of exactly its size: it has no terminator to stop at.
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    std::memcpy(text.get(), data, size);

    std::array<unsigned char, 128> want{};
    const bool want_ok = ref::key_text(std::string_view(text.get(), size), want);
    check(text.get(), size, want_ok, want, 256);
    check(text.get(), size, want_ok, want, size % 48);
    return 0;
}
