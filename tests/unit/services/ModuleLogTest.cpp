// The module's log: lines queued from any thread without waiting, written in order by a
// flush, the file moved aside before it passes 1 MiB, and a full queue said so.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "platform/ModuleLog.h"
#include "Win.h"

namespace {

// The log writes this class ID as {12345678-9ABC-DEF0-0102-030405060708}.
const GUID kClass = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

// LOCALAPPDATA is pointed at a temporary directory named for this process, so the log is written
// under it; TearDown puts the variable back.
class ModuleLog : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        home = std::wstring(temp) + L"pal-module-log-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(home.c_str(), nullptr);
        GetEnvironmentVariableW(L"LOCALAPPDATA", saved, MAX_PATH);
        SetEnvironmentVariableW(L"LOCALAPPDATA", home.c_str());
        modulelog::flush();  // nothing of an earlier test's left in the queue
        file = home + L"\\Palisander\\palisander.log";
        // Both the log and its moved-aside .1 copy are removed, so each test starts with neither.
        DeleteFileW(file.c_str());
        DeleteFileW((file + L".1").c_str());
    }
    // If the variable was unset before, it is removed rather than set to an empty string.
    void TearDown() override { SetEnvironmentVariableW(L"LOCALAPPDATA", saved[0] ? saved : nullptr); }
    // The file is opened with read and write sharing so the log can still hold it open, a missing
    // file reads as empty, and at most 4 MiB is read.
    std::string read(const std::wstring& path) {
        UniqueHandle f(
            CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
        if (!f) return "";
        std::string text(4 << 20, '\0');
        DWORD got = 0;
        ReadFile(f.get(), &text[0], DWORD(text.size()), &got, nullptr);
        text.resize(got);
        return text;
    }
    std::wstring home, file;
    wchar_t saved[MAX_PATH] = {};
};

// path() must name the same file, and each line carries the pid, name, class ID, description and
// message, each after a tab, then CRLF.
TEST_F(ModuleLog, LinesReachTheFileInOrderWithEveryField) {
    wchar_t where[MAX_PATH * 2];
    ASSERT_TRUE(modulelog::path(where, MAX_PATH * 2));
    EXPECT_EQ(std::wstring(where), file);
    modulelog::line("Echo", kClass, "bridged from x86", "stopped: first");
    modulelog::line("Echo", kClass, "bridged from x86", "started again with its settings");
    EXPECT_EQ(read(file), "");  // queued, not written
    modulelog::flush();
    const std::string text = read(file);
    const size_t first = text.find("stopped: first"), second = text.find("started again");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    const std::string fields = "\tpid " + std::to_string(GetCurrentProcessId()) +
                               "\tEcho\t{12345678-9ABC-DEF0-0102-030405060708}\tbridged from x86\tstopped: first\r\n";
    EXPECT_NE(text.find(fields), std::string::npos) << text;
}

TEST_F(ModuleLog, AFullLogIsMovedAsideAndAFullQueueSaysWhatWasDropped) {
    // Nearly 1 MiB already: the next lines start a new file, the old one kept as .1.
    modulelog::line("Echo", kClass, "isolated", "one");
    modulelog::flush();
    {
        UniqueHandle f(CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(f);
        // The filler leaves the file 10 bytes under kMaxBytes, so the next flush moves it aside to
        // .1 before writing.
        const std::string filler(modulelog::kMaxBytes - 10, 'x');
        DWORD written = 0;
        WriteFile(f.get(), filler.data(), DWORD(filler.size()), &written, nullptr);
    }
    // More lines than the queue holds, from a thread of their own.
    struct Many {
        static DWORD WINAPI run(void*) {
            for (int i = 0; i < 1000; ++i) modulelog::line("Echo", kClass, "isolated", "many");
            return 0;
        }
    };
    UniqueHandle thread(CreateThread(nullptr, 0, &Many::run, nullptr, 0, nullptr));
    ASSERT_TRUE(thread);
    // Waiting for the thread means all 1000 lines were either queued or dropped before the flush.
    WaitForSingleObject(thread.get(), INFINITE);
    modulelog::flush();
    const std::string older = read(file + L".1"), now = read(file);
    EXPECT_NE(older.find("\tone\r\n"), std::string::npos);
    EXPECT_EQ(now.find("\tone\r\n"), std::string::npos);
    // The new file stays under the limit, names the drop, and keeps some of the 1000 lines but not
    // all.
    EXPECT_LT(now.size(), size_t(modulelog::kMaxBytes));
    EXPECT_NE(now.find("lines of the module's log were dropped"), std::string::npos);
    size_t kept = 0;
    for (size_t at = now.find("\tmany\r\n"); at != std::string::npos; at = now.find("\tmany\r\n", at + 1)) ++kept;
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 1000u);
}

}  // namespace
