// SPDX-License-Identifier: Apache-2.0
// Mangling: arbitrary hex text and key strings unmangled into a 65-byte `out` between guard bytes,
// against an independent model of the pairs rule and the cipher; and text of up to 64 bytes mangled,
// cut to any `out_len`, and unmangled back, whole, by prefixes and with one character changed.
//
// Input: first key, second key, hex text and plain text, separated by zero bytes.
#include "fuzz_setup.h"

#include <vmangle.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> fields(const std::uint8_t* data, std::size_t size, std::size_t count)
{
    std::vector<std::string> out(count);
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (std::size_t i = 0; i < count && !rest.empty(); ++i) {
        std::size_t z = i + 1 < count ? rest.find('\0') : rest.size();
        out[i] = std::string(rest.substr(0, z));
        rest.remove_prefix(z == std::string_view::npos ? rest.size() : z + 1);
    }
    // The last field may hold zero bytes; the library sees it up to the first.
    out[count - 1].resize(std::strlen(out[count - 1].c_str()));
    return out;
}

// return_first_file as the model has it; `out` untouched on -1, nothing outside its 65 bytes.
std::string unmangle_checked(const std::string& first, const std::string& second, const std::string& hex, bool* ok)
{
    std::vector<unsigned char> bytes;
    const bool want_ok = hex.size() <= 128 && ref::decode_pairs(hex, bytes);
    testutil::Guarded out(65);
    const auto before = out.contents();
    int r = return_first_file(first.c_str(), second.c_str(), hex.c_str(), out.chars());
    REF_REQUIRE(out.guards_intact(), "unmangling wrote outside out");
    *ok = r == 0;
    if (!want_ok) {
        REF_REQUIRE(r == -1, "accepted invalid hex");
        REF_REQUIRE(out.contents() == before, "changed out on -1");
        return {};
    }
    REF_REQUIRE(r == 0, "refused valid hex");
    const std::string want = ref::unmangle(first, second, bytes, fuzz::keys());
    REF_REQUIRE(std::memchr(out.chars(), '\0', 65) != nullptr, "out not terminated");
    REF_REQUIRE(out.chars() == want, "unmangled text differs from the model");
    return want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto f = fields(data, size, 4);
    const std::string& first = f[0];
    const std::string& second = f[1];
    const std::string& hex = f[2];
    const std::string text = f[3].substr(0, 64);
    const auto& keys = fuzz::keys();

    bool ok = false;
    const std::string plain = unmangle_checked(first, second, hex, &ok);
    if (ok) {
        // Case does not matter to the decoding.
        std::string upper = hex;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        bool upper_ok = false;
        REF_REQUIRE(unmangle_checked(first, second, upper, &upper_ok) == plain && upper_ok, "upper-case hex");
    }

    // Mangle, whole and cut to an out_len taken from the input, then unmangle back.
    const std::string want = ref::mangle(first, second, text, keys);
    testutil::Guarded whole(129);
    REF_REQUIRE(get_final_config(first.c_str(), second.c_str(), text.c_str(), whole.chars(), 129) == 2, "result 2");
    REF_REQUIRE(whole.guards_intact(), "mangling wrote outside out");
    REF_REQUIRE(std::string(whole.chars(), 129) == want + '\0', "mangled string differs from the model");

    const std::size_t out_len = size ? data[size - 1] % 140 : 0;
    testutil::Guarded cut(out_len);
    const auto cut_before = cut.contents();
    get_final_config(first.c_str(), second.c_str(), text.c_str(), cut.chars(), out_len);
    REF_REQUIRE(cut.guards_intact(), "cut mangling wrote outside out_len");
    if (out_len == 0) {
        REF_REQUIRE(cut.contents() == cut_before, "out_len 0 wrote");
    } else {
        const std::size_t n = std::min<std::size_t>(out_len - 1, 128);
        REF_REQUIRE(
            std::memcmp(cut.chars(), want.data(), n) == 0 && cut.chars()[n] == '\0' && cut.chars()[out_len - 1] == '\0',
            "cut mangled string");
    }

    REF_REQUIRE(unmangle_checked(first, second, want, &ok) == text && ok, "round trip");
    // One character of any value at any position of a whole mangled string: the runs of digits around
    // it are decoded sixteen characters at a time, its pair by itself.
    if (size >= 3) {
        std::string spliced = want;
        spliced[data[1] % 128] = data[2] != 0 ? static_cast<char>(data[2]) : 'g';
        unmangle_checked(first, second, spliced, &ok);
    }
    // The first 2m characters unmangle to the first m bytes of the text.
    const std::size_t m = size ? data[0] % 65 : 0;
    REF_REQUIRE(unmangle_checked(first, second, want.substr(0, 2 * m), &ok) == text.substr(0, m) && ok,
                "prefix round trip");
    return 0;
}
