/*
 * Exercises RegistryKey against the live HKEY_LOCAL_MACHINE registry, below a scratch key that the
 * fixture deletes in both 32-bit and 64-bit views before and after every test. Values of exact
 * types and sizes, including text stored without a terminator, are planted through RegKey so that
 * each RegistryKey read can be checked for what it accepts and refuses. The fixture's registry
 * member works in the view native to this build, and the last test compares it with keys bound to
 * an explicit view. Every read is expected to return false, not throw or crash, on a wrong type, a
 * missing value or key, a null argument or too small a buffer.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <cstring>
#include <string>

#include "RegistryKey.h"
#include "Win.h"

namespace {

// Written relative to HKEY_LOCAL_MACHINE; clear strips the leading "Software\\" because it opens
// the Software key first and deletes below it.
const char* const testRoot = "Software\\PalisanderTest";

// Works against the real registry of the prefix, below a key of its own.
class RegistryKeyTest : public ::testing::Test {
protected:
    // Clearing before each test as well as after means a run that died mid-test cannot leave
    // values that change the next run's results.
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    // Below the test's key in both views of a 64-bit registry.
    static void clear() {
        // A key written through one view is not visible through the other on a 64-bit system, so
        // each view is opened and cleared on its own; a view that cannot be opened with full
        // access is skipped.
        for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
            RegKey software;
            if (software.open(HKEY_LOCAL_MACHINE, "Software", KEY_ALL_ACCESS | view) != ERROR_SUCCESS) continue;
            // Both deletions ignore their results, since on a fresh run the key is simply absent;
            // RegDeleteKeyExA is given the same view flag the Software key was opened with.
            RegDeleteTreeA(software.get(), testRoot + std::strlen("Software\\"));
            RegDeleteKeyExA(software.get(), testRoot + std::strlen("Software\\"), view, 0);
        }
    }

    // Joins a part below the scratch root, e.g. path("K") gives "Software\\PalisanderTest\\K".
    static std::string path(const char* below) { return std::string(testRoot) + "\\" + below; }

    // A raw value, written past the class.
    static void setRaw(const char* below, const char* name, DWORD type, const void* data, DWORD size) {
        RegKey key;
        // ASSERT_EQ in a void helper returns only from setRaw, so the calling test goes on after a
        // failed create and fails later on its own checks.
        ASSERT_EQ(key.create(HKEY_LOCAL_MACHINE, path(below), KEY_WRITE), ERROR_SUCCESS);
        EXPECT_EQ(key.setValue(name, type, data, size), ERROR_SUCCESS);
    }

    // No view is given here, so this key uses the build's own view; the views test relies on that
    // to show the other view is kept apart.
    RegistryKey registry{HKEY_LOCAL_MACHINE};
};

TEST_F(RegistryKeyTest, WriteTextCreatesMissingKeysAndReadsBack) {
    const std::string deep = path("A\\B\\C");
    // Three missing levels must all be created by one write.
    ASSERT_TRUE(registry.writeText(deep.c_str(), "Name", "hello"));
    // A null value name addresses the key's default value.
    ASSERT_TRUE(registry.writeText(deep.c_str(), nullptr, "default"));
    char buffer[64];
    // Filling with 'x' means the string comparison can pass only if readText wrote its own
    // terminator.
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_TRUE(registry.readText(deep.c_str(), "Name", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "hello");
    ASSERT_TRUE(registry.readText(deep.c_str(), nullptr, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "default");
    // Writing to a key that now exists must open it rather than fail on creation.
    EXPECT_TRUE(registry.writeText(deep.c_str(), "Name", "again")) << "an existing key is opened";
}

TEST_F(RegistryKeyTest, ReadTextGivesOnlyTerminatedText) {
    // The sizes here are exact: "Bare" is 4 bytes of REG_SZ text with no terminator stored.
    setRaw("K", "Dword", REG_DWORD, "\x05\0\0\0", 4);
    setRaw("K", "Bare", REG_SZ, "abcd", 4);
    registry.writeText(path("K").c_str(), "Abc", "abc");
    const std::string k = path("K");
    struct Case {
        const char* subkey;
        const char* name;
        uint32_t size;
        bool expected;
    } cases[] = {
        {k.c_str(), "Abc", 4, true},  // text and terminator fill the buffer
        {k.c_str(), "Abc", 3, false},
        {k.c_str(), "Dword", 64, false},
        {k.c_str(), "Missing", 64, false},
        {"Software\\PalisanderTest\\Missing", "Abc", 64, false},
    };
    // "abc" needs 4 bytes with its terminator, so a size of 3 fails; a wrong type, a missing value
    // and a missing key must all fail too, whatever the size.
    for (const Case& c : cases) {
        char buffer[64];
        EXPECT_EQ(registry.readText(c.subkey, c.name, buffer, c.size), c.expected) << c.name << " " << c.size;
        if (c.expected) {
            EXPECT_STREQ(buffer, "abc");
        }
    }
    // Stored without a terminator: refused, or handed back terminated where the
    // registry adds the terminator itself (Wine does, given room).
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    if (registry.readText(k.c_str(), "Bare", buffer, sizeof buffer)) {
        EXPECT_STREQ(buffer, "abcd");
    }
    std::memset(buffer, 'x', sizeof buffer);
    // With only 4 bytes of room there is no place for a terminator after the 4 stored bytes, so
    // this fails whatever the registry does with unterminated text.
    EXPECT_FALSE(registry.readText(k.c_str(), "Bare", buffer, 4));
    // A null buffer and a null subkey are refused with false.
    EXPECT_FALSE(registry.readText(k.c_str(), "Abc", nullptr, 4));
    EXPECT_FALSE(registry.readText(nullptr, "Abc", buffer, 4));
}

TEST_F(RegistryKeyTest, ReadPathPutsTheEnvironmentIntoExpandableTextOnly) {
    // Set only in this process's environment, which is what expansion reads.
    SetEnvironmentVariableA("PAL_REGISTRY_TEST_DIR", "C:\\filters");
    const char expandable[] = "%PAL_REGISTRY_TEST_DIR%\\echo.dll";
    // sizeof includes the terminator, so the stored value is properly terminated.
    setRaw("P", "Expand", REG_EXPAND_SZ, expandable, sizeof expandable);
    // The same text stored as REG_SZ must come back unexpanded, percent signs and all.
    setRaw("P", "Plain", REG_SZ, expandable, sizeof expandable);
    setRaw("P", "Dword", REG_DWORD, "\x05\0\0\0", 4);
    const std::string k = path("P");
    char buffer[64];
    ASSERT_TRUE(registry.readPath(k.c_str(), "Expand", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "C:\\filters\\echo.dll");
    ASSERT_TRUE(registry.readPath(k.c_str(), "Plain", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, expandable);
    // readPath accepts both REG_SZ and REG_EXPAND_SZ, but readText refuses the expandable type.
    EXPECT_FALSE(registry.readText(k.c_str(), "Expand", buffer, sizeof buffer)) << "text is REG_SZ only";
    EXPECT_FALSE(registry.readPath(k.c_str(), "Dword", buffer, sizeof buffer));
    // The expanded path is now longer than the 64-byte buffer, while the stored text still fits,
    // so failure comes from the expansion itself.
    SetEnvironmentVariableA("PAL_REGISTRY_TEST_DIR", "C:\\a folder whose name is much longer than the room the caller gave for it");
    EXPECT_FALSE(registry.readPath(k.c_str(), "Expand", buffer, sizeof buffer)) << "no room for the expanded path";
    // A null value removes the variable again, leaving the process environment as it was.
    SetEnvironmentVariableA("PAL_REGISTRY_TEST_DIR", nullptr);
}

// Like %d: leading spaces are skipped, a sign is accepted, reading stops at the first non-digit,
// and text with no digits fails.
TEST_F(RegistryKeyTest, ReadIntConvertsAsPercentD) {
    const std::string k = path("Ints");
    setRaw("Ints", "Dword", REG_DWORD, "\x05\0\0\0", 4);
    struct Case {
        const char* text;
        bool expected;
        int32_t value;
    } cases[] = {
        {" 12abc", true, 12}, {"-7", true, -7}, {"+3", true, 3}, {"abc", false, 0}, {"", false, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(registry.writeText(k.c_str(), "V", c.text));
        // The sentinel proves that a failed read leaves the output untouched.
        int32_t value = int32_t(0xCAFECAFE);
        EXPECT_EQ(registry.readInt(k.c_str(), "V", &value), c.expected) << '"' << c.text << '"';
        EXPECT_EQ(value, c.expected ? c.value : int32_t(0xCAFECAFE)) << '"' << c.text << '"';
    }
    int32_t value = int32_t(0xCAFECAFE);
    EXPECT_FALSE(registry.readInt(k.c_str(), "Dword", &value));
    EXPECT_FALSE(registry.readInt(k.c_str(), "Missing", &value));
    EXPECT_EQ(value, int32_t(0xCAFECAFE));
    EXPECT_FALSE(registry.readInt(k.c_str(), "V", nullptr));
}

TEST_F(RegistryKeyTest, WriteIntStoresDecimalText) {
    const std::string k = path("Ints");
    ASSERT_TRUE(registry.writeInt(k.c_str(), "Zero", 0));
    // INT32_MIN is written as an expression because the literal 2147483648 does not fit in an int.
    ASSERT_TRUE(registry.writeInt(k.c_str(), "Negative", -2147483647 - 1));
    RegKey key;
    ASSERT_EQ(key.open(HKEY_LOCAL_MACHINE, k, KEY_QUERY_VALUE), ERROR_SUCCESS);
    char data[32];
    DWORD type = 0, size = sizeof data;
    EXPECT_EQ(RegQueryValueExA(key.get(), "Zero", nullptr, &type, reinterpret_cast<BYTE*>(data), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_SZ));
    // 2 bytes is "0" plus its terminator, so writeInt stores the terminator as part of a REG_SZ
    // value.
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(0, std::memcmp(data, "0", 2));
    int32_t value = 0;
    ASSERT_TRUE(registry.readInt(k.c_str(), "Negative", &value));
    EXPECT_EQ(value, -2147483647 - 1);
}

TEST_F(RegistryKeyTest, CountsAndEnumeratesSubkeys) {
    const std::string k = path("List");
    // A missing key counts as zero subkeys, not as an error.
    EXPECT_EQ(registry.countSubkeys(k.c_str()), 0) << "missing key";
    // Writing a value under each name is what creates the three subkeys.
    for (const char* name : {"One", "Two", "ThreeIsLonger"}) registry.writeText((k + "\\" + name).c_str(), "v", "1");
    EXPECT_EQ(registry.countSubkeys(k.c_str()), 3);

    char name[40];
    std::string seen;
    // The registry's enumeration order is not assumed; only the set of names is checked.
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(registry.enumSubkey(k.c_str(), i, name, sizeof name)) << i;
        seen += std::string(name) + ";";
    }
    EXPECT_NE(seen.find("One;"), std::string::npos);
    EXPECT_NE(seen.find("ThreeIsLonger;"), std::string::npos);
    EXPECT_FALSE(registry.enumSubkey(k.c_str(), 3, name, sizeof name));
    EXPECT_FALSE(registry.enumSubkey(k.c_str(), 100, name, sizeof name));

    // "ThreeIsLonger" needs 14 characters with its terminator.
    int32_t fitted = 0;
    // Whatever order the names come back in, exactly one index fails with 13 bytes of room.
    for (uint32_t i = 0; i < 3; ++i) fitted += registry.enumSubkey(k.c_str(), i, name, 13) ? 1 : 0;
    EXPECT_EQ(fitted, 2);
    fitted = 0;
    for (uint32_t i = 0; i < 3; ++i) fitted += registry.enumSubkey(k.c_str(), i, name, 14) ? 1 : 0;
    EXPECT_EQ(fitted, 3);
    EXPECT_FALSE(registry.enumSubkey(path("Missing").c_str(), 0, name, sizeof name));
    EXPECT_FALSE(registry.enumSubkey(k.c_str(), 0, nullptr, sizeof name));
}

// A module reads its own architecture's view of a 64-bit registry, whichever view
// its process would see by default, and a key may be told to read the other one.
TEST_F(RegistryKeyTest, EachArchitectureReadsItsOwnViewUnlessToldOtherwise) {
    // The own view follows pointer size: 64-bit for an 8-byte build.
    const bool own64 = RegistryKey::ownView() == RegistryView::View64;
    EXPECT_EQ(own64, sizeof(void*) == 8);
    BOOL wow64 = FALSE;
    // A 32-bit process that is not running under WOW64 is on a 32-bit system, where both view
    // flags reach the same keys.
    if (!own64 && (!IsWow64Process(GetCurrentProcess(), &wow64) || !wow64))
        GTEST_SKIP() << "a 32-bit system has one registry view";
    RegistryKey other(HKEY_LOCAL_MACHINE, own64 ? RegistryView::View32 : RegistryView::View64);
    RegistryKey explicitOwn(HKEY_LOCAL_MACHINE, RegistryKey::ownView());
    const std::string k = path("Views");
    ASSERT_TRUE(other.writeText(k.c_str(), "Where", "other"));
    char buffer[16] = "sentinel";
    // Nothing has been written to the own view yet, so the read fails and the buffer keeps its
    // sentinel.
    EXPECT_FALSE(registry.readText(k.c_str(), "Where", buffer, sizeof buffer)) << "the other view is apart";
    EXPECT_STREQ(buffer, "sentinel");
    ASSERT_TRUE(registry.writeText(k.c_str(), "Where", "own"));
    ASSERT_TRUE(explicitOwn.readText(k.c_str(), "Where", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "own");
    ASSERT_TRUE(other.readText(k.c_str(), "Where", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "other");
    // SetUp cleared both views, so the other view's root holds only the "Views" key just written.
    EXPECT_EQ(other.countSubkeys(testRoot), 1);
}

}  // namespace
