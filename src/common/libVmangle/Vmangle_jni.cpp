// SPDX-License-Identifier: Apache-2.0
// Java binding: the string helpers and the native methods of zorv.common.server.VMangle.
#include "shared/attributes.h"
VMANGLE_USED static const char RCSid[] =
    "@(#)$Source: src/common/libVmangle/Vmangle_jni.cpp $ $Revision: " VMANGLE_RELEASE " $";
VMANGLE_USED static const char QK_STATIC_RELEASE_STR[] = "@(#)\nlibVmangle " VMANGLE_RELEASE;
VMANGLE_USED static const char* const RCSid_ptr = RCSid;
VMANGLE_USED static const char* const QK_STATIC_RELEASE_STR_ptr = QK_STATIC_RELEASE_STR;

#include "vmangle_jni.h"

#include "cipher.h"
#include "keytable.h"
#include "shared/wipe.h"
#include "zorv_common_server_VMangle.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char kNullPointer[] = "java/lang/NullPointerException";
constexpr const char kIllegalState[] = "java/lang/IllegalStateException";
constexpr const char kIllegalArgument[] = "java/lang/IllegalArgumentException";

// A size of vmangle.h as the digits of a string literal.
#define VMANGLE_DECIMAL_DIGITS(n) #n
#define VMANGLE_DECIMAL(n) VMANGLE_DECIMAL_DIGITS(n)

// The string helpers' work is done by throw_by_name, native_chars and new_string_native, which the
// natives call directly, as they call the cipher and the key table by their internal names; the exported
// names are thin wrappers for other native code. A call through an exported name would go through the
// PLT, where a host that defines the same name takes it over.

// The work of ThrowByName.
void throw_by_name(JNIEnv* env, const char* name, const char* msg) noexcept
{
    jclass cls = env->FindClass(name);
    if (cls) env->ThrowNew(cls, msg);
    env->DeleteLocalRef(cls);
}

// Deletes a local reference when it goes out of scope; the reference may be null.
template <typename T>
class LocalRef {
public:
    LocalRef(JNIEnv* env, T ref) noexcept : env_(env), ref_(ref) {}
    ~LocalRef() { env_->DeleteLocalRef(ref_); }
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;

    T get() const noexcept { return ref_; }

private:
    JNIEnv* env_;
    T ref_;
};

// The modified UTF-8 bytes of a String, obtained with GetStringUTFChars.
class UtfChars {
public:
    UtfChars() noexcept = default;
    UtfChars(const UtfChars&) = delete;
    UtfChars& operator=(const UtfChars&) = delete;
    ~UtfChars() { reset(); }

    // Converts `s`; false when the VM could not (its exception is pending).
    bool acquire(JNIEnv* env, jstring s) noexcept
    {
        env_ = env;
        string_ = s;
        chars_ = env->GetStringUTFChars(s, nullptr);
        return chars_ != nullptr;
    }

    void reset() noexcept
    {
        if (chars_) env_->ReleaseStringUTFChars(string_, chars_);
        chars_ = nullptr;
    }

    const char* get() const noexcept { return chars_; }

private:
    JNIEnv* env_ = nullptr;
    jstring string_ = nullptr;
    const char* chars_ = nullptr;
};

// A native string from the heap; it may hold a secret, so all of it is wiped before it is freed.
class NativeChars {
public:
    NativeChars() noexcept = default;
    NativeChars(const NativeChars&) = delete;
    NativeChars& operator=(const NativeChars&) = delete;
    ~NativeChars() { reset(); }

    void adopt(char* chars, std::size_t size) noexcept
    {
        chars_ = chars;
        size_ = size;
    }

    void reset() noexcept
    {
        if (!chars_) return;
        vmangle::wipe(chars_, size_);
        std::free(chars_);
        chars_ = nullptr;
    }

    const char* get() const noexcept { return chars_; }
    std::size_t size() const noexcept { return size_; }

private:
    char* chars_ = nullptr;
    std::size_t size_ = 0;
};

// GetStringNativeChars, also handing back the buffer's size: a text may hold zero bytes, and the
// natives must wipe all of it.
char* native_chars(JNIEnv* env, jstring jstr, std::size_t& size) noexcept
{
    if (!jstr) {
        throw_by_name(env, kNullPointer, "GetStringNativeChars: the string is null");
        return nullptr;
    }
    if (env->EnsureLocalCapacity(2) < 0) return nullptr;

    // Left to the VM: it releases the class reference when the native method returns.
    jclass string = env->FindClass("java/lang/String");
    if (!string) return nullptr;
    jmethodID getBytes = env->GetMethodID(string, "getBytes", "()[B");
    if (!getBytes) return nullptr;

    const LocalRef<jbyteArray> bytes{env, static_cast<jbyteArray>(env->CallObjectMethod(jstr, getBytes))};
    if (jthrowable thrown = env->ExceptionOccurred()) {
        env->DeleteLocalRef(thrown);  // the byte array's reference goes next, with `bytes`
        return nullptr;
    }

    const jsize length = env->GetArrayLength(bytes.get());
    size = static_cast<std::size_t>(length) + 1;
    auto* buffer = static_cast<char*>(std::malloc(size));
    if (!buffer) {
        throw_by_name(env, "java/lang/OutOfMemoryError", nullptr);
        return nullptr;
    }
    env->GetByteArrayRegion(bytes.get(), 0, length, reinterpret_cast<jbyte*>(buffer));
    buffer[length] = '\0';
    return buffer;
}

// The work of NewStringNative.
jstring new_string_native(JNIEnv* env, const char* str) noexcept
{
    if (!str) {
        throw_by_name(env, kNullPointer, "NewStringNative: the string is null");
        return nullptr;
    }
    if (env->EnsureLocalCapacity(2) < 0) return nullptr;

    const auto length = static_cast<jsize>(std::strlen(str));
    // A plain local: on the early returns below it is left to the VM, like the class reference.
    jbyteArray bytes = env->NewByteArray(length);
    if (!bytes) return nullptr;
    env->SetByteArrayRegion(bytes, 0, length, reinterpret_cast<const jbyte*>(str));

    jclass string = env->FindClass("java/lang/String");
    if (!string) return nullptr;
    jmethodID init = env->GetMethodID(string, "<init>", "([B)V");
    if (!init) return nullptr;
    auto result = static_cast<jstring>(env->NewObject(string, init, bytes));
    env->DeleteLocalRef(bytes);
    return result;
}

// The three converted arguments of a native method. They are released in the order they were obtained
// (first, second, the text), not in the reverse order that separate guards would give.
class Arguments {
public:
    // Converts the arguments in order and stops at the first that fails; ok() then is false and the
    // VM's or GetStringNativeChars's exception is pending.
    Arguments(JNIEnv* env, jstring first, jstring second, jstring third) noexcept
    {
        if (!first_.acquire(env, first) || !second_.acquire(env, second)) return;
        std::size_t size = 0;
        char* text = native_chars(env, third, size);
        text_.adopt(text, size);
    }

    ~Arguments()
    {
        first_.reset();
        second_.reset();
        text_.reset();
    }

    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    bool ok() const noexcept { return text_.get() != nullptr; }
    const char* first() const noexcept { return first_.get(); }
    const char* second() const noexcept { return second_.get(); }
    const char* text() const noexcept { return text_.get(); }
    // True when the text's bytes hold a zero byte before their end: C sees only what comes before it.
    // Only after ok().
    bool text_holds_zero() const noexcept { return std::strlen(text_.get()) + 1 != text_.size(); }

private:
    UtfChars first_;
    UtfChars second_;
    NativeChars text_;
};

// True, with a NullPointerException naming the argument thrown, when `arg` is null; nothing is read
// through it.
bool thrown_if_null(JNIEnv* env, jstring arg, const char* message) noexcept
{
    if (arg) return false;
    throw_by_name(env, kNullPointer, message);
    return true;
}

// True, with an IllegalStateException giving the key table's reason thrown, when the table is not in
// place.
bool thrown_if_keys_missing(JNIEnv* env) noexcept
{
    if (vmangle::key_table()) return false;
    // The library never loads the table again, so only a restart takes up a fixed key file.
    constexpr const char kWhatToDo[] =
        "; the table is loaded once per process: fix the key file, then restart the process";
    char message[640] = "libVmangle: no key table: ";
    const std::size_t used = std::strlen(message);
    std::snprintf(message + used, sizeof message - used - (sizeof kWhatToDo - 1), "%s", vmangle::key_table_reason());
    // The reason names the key file, whose path may be in any encoding; the message must be modified
    // UTF-8, so only printable ASCII is kept.
    char* p = message + used;
    for (; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7e) *p = '?';
    }
    std::memcpy(p, kWhatToDo, sizeof kWhatToDo);
    throw_by_name(env, kIllegalState, message);
    return true;
}

}  // namespace

// ---- String helpers ----

extern "C" char* GetStringNativeChars(JNIEnv* env, jstring jstr)
{
    std::size_t size = 0;
    return native_chars(env, jstr, size);
}

extern "C" jstring NewStringNative(JNIEnv* env, const char* str)
{
    return new_string_native(env, str);
}

extern "C" void ThrowByName(JNIEnv* env, const char* name, const char* msg)
{
    throw_by_name(env, name, msg);
}

// ---- Native methods ----

// VMANGLE_API as well: some JDKs' JNIEXPORT is empty, which leaves the natives hidden in this library.

// static native String mangle(String first, String second, String text)
extern "C" JNIEXPORT VMANGLE_API jstring JNICALL Java_zorv_common_server_VMangle_mangle(JNIEnv* env, jclass,
                                                                                        jstring first, jstring second,
                                                                                        jstring text)
{
    if (thrown_if_null(env, first, "first is null") || thrown_if_null(env, second, "second is null") ||
        thrown_if_null(env, text, "text is null") || thrown_if_keys_missing(env))
        return nullptr;

    char out[VMANGLE_MANGLED_CHARS + 1];
    int status;
    {
        const Arguments args{env, first, second, text};
        if (!args.ok()) return nullptr;
        status = vmangle::mangle_text(vmangle::key_table(), args.first(), args.second(), args.text(), out, sizeof out);
    }
    // The cipher fails only without a key table, checked above; should it fail anyway, the caller gets
    // an exception, never a string made from the emptied buffer.
    if (status < 0) {
        if (!thrown_if_keys_missing(env)) throw_by_name(env, kIllegalState, "libVmangle: mangling failed");
        return nullptr;
    }
    return new_string_native(env, out);
}

// static native String unmangle(String first, String second, String hex)
extern "C" JNIEXPORT VMANGLE_API jstring JNICALL Java_zorv_common_server_VMangle_unmangle(JNIEnv* env, jclass,
                                                                                          jstring first, jstring second,
                                                                                          jstring hex)
{
    if (thrown_if_null(env, first, "first is null") || thrown_if_null(env, second, "second is null") ||
        thrown_if_null(env, hex, "hex is null") || thrown_if_keys_missing(env))
        return nullptr;

    char out[VMANGLE_TEXT_MAX + 1];
    int status;
    {
        const Arguments args{env, first, second, hex};
        if (!args.ok()) return nullptr;
        // Decoding only the digits before a zero byte would unmangle a string that is not the one given.
        if (args.text_holds_zero()) {
            throw_by_name(env, kIllegalArgument,
                          "hex is not a mangled string: it holds a zero byte (U+0000 under UTF-8)");
            return nullptr;
        }
        status = vmangle::unmangle_text(vmangle::key_table(), args.first(), args.second(), args.text(), out);
    }
    if (status < 0) {
        // The key table is in place, so the input is what was refused.
        throw_by_name(env, kIllegalArgument,
                      "hex is not a mangled string: expected at most " VMANGLE_DECIMAL(VMANGLE_MANGLED_CHARS)
                      " characters in pairs, each two hexadecimal digits or one after white space, '+' or '-'");
        return nullptr;
    }
    jstring result = new_string_native(env, out);
    vmangle::wipe(out, sizeof out);  // the unmangled text is a secret
    return result;
}
