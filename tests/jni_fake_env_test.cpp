// SPDX-License-Identifier: Apache-2.0
// The natives' failure paths and release order without a JVM: a recording JNIEnv whose function table
// is filled with fakes that fail on demand.
#include <gtest/gtest.h>

#include <vmangle.h>
#include <vmangle_jni.h>
#include <zorv_common_server_VMangle.h>

#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// The fake VM's objects: strings, byte arrays and classes, told apart by their kind.
struct Object {
    enum Kind { kString, kBytes, kClass, kThrowable } kind;
    std::string name;   // a string's or class's name, for the log
    std::string bytes;  // a string's getBytes() or an array's contents
};

struct Faults {
    int capacity_from = 0;          // EnsureLocalCapacity fails from this call on (1: the first; 0: never)
    std::string no_class;           // FindClass of this class gives null
    std::string no_method;          // GetMethodID of this method gives null
    bool get_bytes_throws = false;  // String.getBytes throws
    bool no_byte_array = false;     // NewByteArray gives null
    std::string no_utf;             // GetStringUTFChars of this string gives null
    jsize array_length = -1;        // GetArrayLength's result instead of the real one
};

// What the library did with the VM, in order, and what it holds.
struct Vm {
    Faults faults;
    std::vector<std::string> log;
    std::vector<Object*> objects;
    bool pending = false;
    std::string thrown;
    std::string message;  // of the last ThrowNew

    ~Vm()
    {
        for (Object* o : objects) delete o;
    }
    Object* make(Object::Kind kind, std::string name, std::string bytes = {})
    {
        objects.push_back(new Object{kind, std::move(name), std::move(bytes)});
        return objects.back();
    }
    void fail(const std::string& exception)
    {
        pending = true;
        thrown = exception;
    }
};

Vm* vm;  // the VM of the test that runs

// The text buffer that GetStringNativeChars handed out, watched until it is freed: it may hold a
// secret, so every byte of it must be zero by then.
struct WatchedBuffer {
    const void* at = nullptr;
    std::size_t size = 0;
    int frees = 0;
    bool zero_when_freed = false;
} watched;

// A sanitizer's runtime defines free itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VMANGLE_TEST_WATCHES_FREE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VMANGLE_TEST_WATCHES_FREE 0
#endif
#endif
#ifndef VMANGLE_TEST_WATCHES_FREE
#define VMANGLE_TEST_WATCHES_FREE 1
#endif

}  // namespace

#if VMANGLE_TEST_WATCHES_FREE
// The program's free comes before the C library's, for the library's calls too; it looks at the watched
// buffer, then hands every pointer on.
extern "C" void free(void* p) noexcept
{
    static void (*next)(void*) = nullptr;
    static bool resolving = false;
    if (!p) return;
    if (p == watched.at) {
        const auto* bytes = static_cast<const unsigned char*>(p);
        watched.zero_when_freed = std::all_of(bytes, bytes + watched.size, [](unsigned char b) { return b == 0; });
        ++watched.frees;
        watched.at = nullptr;
    }
    if (!next) {
        if (resolving) return;  // a block that dlsym frees while it looks up free stays
        resolving = true;
        next = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_NEXT, "free"));
        resolving = false;
    }
    next(p);
}
#endif

namespace {

// Whether the library's calls of free reach the program's: memcheck replaces it, as the sanitizers do.
bool free_is_watched()
{
    void* volatile probe = std::malloc(1);
    watched = {probe, 0, 0, false};
    std::free(probe);
    return watched.frees == 1;
}
const bool kFreeWatched = free_is_watched();

Object* obj(const void* ref)
{
    return static_cast<Object*>(const_cast<void*>(ref));
}
jstring str(Object* o)
{
    return reinterpret_cast<jstring>(o);
}

// ---- The fake functions ----

jint JNICALL ensure_local_capacity(JNIEnv*, jint)
{
    vm->log.push_back("EnsureLocalCapacity");
    const auto calls = std::count(vm->log.begin(), vm->log.end(), "EnsureLocalCapacity");
    if (vm->faults.capacity_from == 0 || calls < vm->faults.capacity_from) return 0;
    vm->fail("java/lang/OutOfMemoryError");
    return -1;
}

jclass JNICALL find_class(JNIEnv*, const char* name)
{
    vm->log.push_back(std::string("FindClass ") + name);
    if (vm->faults.no_class == name) {
        vm->fail("java/lang/NoClassDefFoundError");
        return nullptr;
    }
    return reinterpret_cast<jclass>(vm->make(Object::kClass, name));
}

jmethodID JNICALL get_method_id(JNIEnv*, jclass, const char* name, const char*)
{
    vm->log.push_back(std::string("GetMethodID ") + name);
    if (vm->faults.no_method == name) {
        vm->fail("java/lang/NoSuchMethodError");
        return nullptr;
    }
    return reinterpret_cast<jmethodID>(vm->make(Object::kClass, name));
}

// The C++ JNIEnv's CallObjectMethod and NewObject call the va_list forms.
jobject JNICALL call_object_method(JNIEnv*, jobject target, jmethodID, va_list)
{
    vm->log.push_back("getBytes " + obj(target)->name);
    if (vm->faults.get_bytes_throws) {
        vm->fail("java/nio/charset/UnmappableCharacterException");
        return nullptr;
    }
    return reinterpret_cast<jobject>(vm->make(Object::kBytes, "bytes of " + obj(target)->name, obj(target)->bytes));
}

jthrowable JNICALL exception_occurred(JNIEnv*)
{
    return vm->pending ? reinterpret_cast<jthrowable>(vm->make(Object::kThrowable, vm->thrown)) : nullptr;
}

jsize JNICALL get_array_length(JNIEnv*, jarray a)
{
    return vm->faults.array_length >= 0 ? vm->faults.array_length : static_cast<jsize>(obj(a)->bytes.size());
}

void JNICALL get_byte_array_region(JNIEnv*, jbyteArray a, jsize start, jsize len, jbyte* buf)
{
    vm->log.push_back("GetByteArrayRegion");
    watched = {buf, static_cast<std::size_t>(len) + 1, 0, false};
    const std::string& bytes = obj(a)->bytes;
    if (static_cast<std::size_t>(start) + static_cast<std::size_t>(len) <= bytes.size())
        std::memcpy(buf, bytes.data() + start, static_cast<std::size_t>(len));
}

jbyteArray JNICALL new_byte_array(JNIEnv*, jsize)
{
    vm->log.push_back("NewByteArray");
    if (vm->faults.no_byte_array) {
        vm->fail("java/lang/OutOfMemoryError");
        return nullptr;
    }
    return reinterpret_cast<jbyteArray>(vm->make(Object::kBytes, "result bytes"));
}

void JNICALL set_byte_array_region(JNIEnv*, jbyteArray a, jsize start, jsize len, const jbyte* buf)
{
    obj(a)->bytes.assign(reinterpret_cast<const char*>(buf) + start, static_cast<std::size_t>(len));
}

jobject JNICALL new_object(JNIEnv*, jclass, jmethodID, va_list)
{
    vm->log.push_back("NewObject");
    return reinterpret_cast<jobject>(vm->make(Object::kString, "result"));
}

const char* JNICALL get_string_utf_chars(JNIEnv*, jstring s, jboolean*)
{
    vm->log.push_back("GetStringUTFChars " + obj(s)->name);
    if (vm->faults.no_utf == obj(s)->name) {
        vm->fail("java/lang/OutOfMemoryError");
        return nullptr;
    }
    return strdup(obj(s)->bytes.c_str());
}

void JNICALL release_string_utf_chars(JNIEnv*, jstring s, const char* chars)
{
    vm->log.push_back("ReleaseStringUTFChars " + obj(s)->name);
    std::free(const_cast<char*>(chars));
}

jint JNICALL throw_new(JNIEnv*, jclass cls, const char* message)
{
    vm->log.push_back("ThrowNew " + obj(cls)->name);
    vm->message = message ? message : "";
    vm->fail(obj(cls)->name);
    return 0;
}

void JNICALL delete_local_ref(JNIEnv*, jobject ref)
{
    if (ref) vm->log.push_back("DeleteLocalRef " + obj(ref)->name);
}

// A JNIEnv over the fakes; every function the library must not call stays null and crashes the test.
struct FakeEnv {
    JNINativeInterface_ table{};
    JNIEnv env{};

    FakeEnv()
    {
        table.EnsureLocalCapacity = ensure_local_capacity;
        table.FindClass = find_class;
        table.GetMethodID = get_method_id;
        table.CallObjectMethodV = call_object_method;
        table.ExceptionOccurred = exception_occurred;
        table.GetArrayLength = get_array_length;
        table.GetByteArrayRegion = get_byte_array_region;
        table.NewByteArray = new_byte_array;
        table.SetByteArrayRegion = set_byte_array_region;
        table.NewObjectV = new_object;
        table.GetStringUTFChars = get_string_utf_chars;
        table.ReleaseStringUTFChars = release_string_utf_chars;
        table.ThrowNew = throw_new;
        table.DeleteLocalRef = delete_local_ref;
        env.functions = &table;
    }
};

// The entries of `log` that start with one of `prefixes`, in order.
std::vector<std::string> only(const std::vector<std::string>& log, std::initializer_list<const char*> prefixes)
{
    std::vector<std::string> out;
    for (const auto& e : log)
        for (const char* p : prefixes)
            if (e.rfind(p, 0) == 0) out.push_back(e);
    return out;
}

const char* const kConversions[] = {"GetStringUTFChars", "ReleaseStringUTFChars", "getBytes"};

struct Case {
    const char* name;
    Faults faults;
    const char* exception;                 // pending afterwards; null: none, a result
    std::vector<std::string> conversions;  // the conversions and releases, in order
};

// GoogleTest names each case by it, not by the struct's bytes (padding among them).
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<Case> cases()
{
    auto faults = [](auto set) {
        Faults f;
        set(f);
        return f;
    };
    const std::vector<std::string> all = {"GetStringUTFChars first", "GetStringUTFChars second", "getBytes text",
                                          "ReleaseStringUTFChars first", "ReleaseStringUTFChars second"};
    const std::vector<std::string> no_text = {"GetStringUTFChars first", "GetStringUTFChars second",
                                              "ReleaseStringUTFChars first", "ReleaseStringUTFChars second"};
    return {
        {"Succeeds", {}, nullptr, all},
        {"FirstFailsToConvert",
         faults([](Faults& f) { f.no_utf = "first"; }),
         "java/lang/OutOfMemoryError",
         {"GetStringUTFChars first"}},
        {"SecondFailsToConvert",
         faults([](Faults& f) { f.no_utf = "second"; }),
         "java/lang/OutOfMemoryError",
         {"GetStringUTFChars first", "GetStringUTFChars second", "ReleaseStringUTFChars first"}},
        {"NoLocalCapacity", faults([](Faults& f) { f.capacity_from = 1; }), "java/lang/OutOfMemoryError", no_text},
        {"NoLocalCapacityForTheResult", faults([](Faults& f) { f.capacity_from = 2; }), "java/lang/OutOfMemoryError",
         all},
        {"NoStringClass", faults([](Faults& f) { f.no_class = "java/lang/String"; }), "java/lang/NoClassDefFoundError",
         no_text},
        {"NoGetBytes", faults([](Faults& f) { f.no_method = "getBytes"; }), "java/lang/NoSuchMethodError", no_text},
        {"GetBytesThrows", faults([](Faults& f) { f.get_bytes_throws = true; }),
         "java/nio/charset/UnmappableCharacterException", all},
        {"NoResultArray", faults([](Faults& f) { f.no_byte_array = true; }), "java/lang/OutOfMemoryError", all},
        {"NoStringConstructor", faults([](Faults& f) { f.no_method = "<init>"; }), "java/lang/NoSuchMethodError", all},
    };
}

class Natives : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(VMangleKeysReady(nullptr, 0), 0) << "the tests need VMANGLE_KEY_FILE";
        vm_.faults = GetParam().faults;
        vm = &vm_;
        first_ = str(vm_.make(Object::kString, "first", "key one"));
        second_ = str(vm_.make(Object::kString, "second", "key two"));
    }
    void TearDown() override { vm = nullptr; }

    // Checks the outcome of a native call that gave `result`.
    void expect_outcome(jstring result)
    {
        const Case& c = GetParam();
        if (c.exception) {
            EXPECT_EQ(result, nullptr);
            EXPECT_TRUE(vm_.pending);
            EXPECT_EQ(vm_.thrown, c.exception);
        } else {
            EXPECT_NE(result, nullptr);
            EXPECT_FALSE(vm_.pending);
        }
        // First, then second, then the text; released in the order obtained, before the result exists.
        EXPECT_EQ(only(vm_.log, {kConversions[0], kConversions[1], kConversions[2]}), c.conversions);
        const auto last_release = std::find(vm_.log.rbegin(), vm_.log.rend(), "ReleaseStringUTFChars second");
        const auto array = std::find(vm_.log.begin(), vm_.log.end(), "NewByteArray");
        if (array != vm_.log.end()) {
            EXPECT_LE(last_release.base() - vm_.log.begin(), array - vm_.log.begin());
        }
        // The text's copy is wiped before it is freed, once.
        if (kFreeWatched && std::find(vm_.log.begin(), vm_.log.end(), "GetByteArrayRegion") != vm_.log.end()) {
            EXPECT_EQ(watched.frees, 1);
            EXPECT_TRUE(watched.zero_when_freed);
        }
        // The result's byte array is deleted once the string is made of it.
        if (std::find(vm_.log.begin(), vm_.log.end(), "NewObject") != vm_.log.end()) {
            const auto deleted = std::find(vm_.log.begin(), vm_.log.end(), "DeleteLocalRef result bytes");
            EXPECT_NE(deleted, vm_.log.end());
        }
        // The byte array of getBytes is deleted, after the throwable's reference when one was pending.
        if (std::find(vm_.log.begin(), vm_.log.end(), "getBytes text") != vm_.log.end()) {
            const auto deleted = only(vm_.log, {"DeleteLocalRef"});
            ASSERT_FALSE(deleted.empty());
            if (c.faults.get_bytes_throws)
                EXPECT_EQ(deleted.front(), std::string("DeleteLocalRef ") + c.exception);
            else
                EXPECT_EQ(deleted.front(), "DeleteLocalRef bytes of text");
        }
    }

    Vm vm_;
    FakeEnv fake_;
    jstring first_ = nullptr;
    jstring second_ = nullptr;
};

TEST_P(Natives, MangleReleasesInOrderAndLeavesTheExceptionPending)
{
    const jstring text = str(vm_.make(Object::kString, "text", "secret text"));
    const jstring result = Java_zorv_common_server_VMangle_mangle(&fake_.env, nullptr, first_, second_, text);
    expect_outcome(result);
}

TEST_P(Natives, UnmangleReleasesInOrderAndLeavesTheExceptionPending)
{
    char hex[129];
    ASSERT_EQ(get_final_config("key one", "key two", "secret text", hex, sizeof hex), 2);
    const jstring text = str(vm_.make(Object::kString, "text", hex));
    const jstring result = Java_zorv_common_server_VMangle_unmangle(&fake_.env, nullptr, first_, second_, text);
    expect_outcome(result);
}

// The exported helper deletes the class reference that it looked up, so a caller that throws in a loop
// does not fill its local frame.
TEST(Helpers, ThrowByNameDeletesTheClassReference)
{
    Vm v;
    vm = &v;
    FakeEnv fake;
    for (int i = 0; i < 3; ++i) ThrowByName(&fake.env, "java/lang/IllegalStateException", "message");
    EXPECT_EQ(only(v.log, {"FindClass", "ThrowNew", "DeleteLocalRef"}),
              (std::vector<std::string>{
                  "FindClass java/lang/IllegalStateException", "ThrowNew java/lang/IllegalStateException",
                  "DeleteLocalRef java/lang/IllegalStateException", "FindClass java/lang/IllegalStateException",
                  "ThrowNew java/lang/IllegalStateException", "DeleteLocalRef java/lang/IllegalStateException",
                  "FindClass java/lang/IllegalStateException", "ThrowNew java/lang/IllegalStateException",
                  "DeleteLocalRef java/lang/IllegalStateException"}));
    vm = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Faults, Natives, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A text too long for the heap: GetStringNativeChars raises OutOfMemoryError and deletes the array.
TEST(NativeChars, AllocationFailureRaisesOutOfMemoryError)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator reports the failure itself";
#endif
    // In a child: the address-space limit stays there.
    auto run = [] {
        Vm v;
        vm = &v;
        v.faults.array_length = 0x7ffffffe;
        FakeEnv fake;
        const rlimit r{512u << 20, 512u << 20};
        setrlimit(RLIMIT_AS, &r);
        char* chars = GetStringNativeChars(&fake.env, str(v.make(Object::kString, "text", "x")));
        const bool ok = chars == nullptr && v.thrown == "java/lang/OutOfMemoryError" &&
                        only(v.log, {"DeleteLocalRef bytes"}).size() == 1;
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// The exception's message must be modified UTF-8, and the key file's path may be in any encoding: its
// bytes past ASCII show as '?', its control bytes escaped.
TEST(KeysMissing, ThePathInTheExceptionIsPrintableAscii)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        Vm v;
        vm = &v;
        FakeEnv fake;
        ::setenv("VMANGLE_KEY_FILE", "/nonexistent/caf\xc3\xa9\t\x7f/keyblocks", 1);
        const jstring result = Java_zorv_common_server_VMangle_mangle(
            &fake.env, nullptr, str(v.make(Object::kString, "first", "a")), str(v.make(Object::kString, "second", "b")),
            str(v.make(Object::kString, "text", "c")));
        const std::string want =
            "libVmangle: no key table: key file /nonexistent/caf??\\t\\177/keyblocks: cannot open: "
            "No such file or directory; the table is loaded once per process: fix the key file, "
            "then restart the process";
        if (result == nullptr && v.thrown == "java/lang/IllegalStateException" && v.message == want) std::_Exit(0);
        std::fprintf(stderr, "thrown %s: %s\n", v.thrown.c_str(), v.message.c_str());
        std::_Exit(1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
